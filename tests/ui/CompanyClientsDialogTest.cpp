// The company clients dialog on its own (rows, filter, times, picking) and the window's picker against the fake
// service.

#include "MainWindowFixture.h"

#include "ui/CompanyClientsDialog.h"

#include "support/QtPrinters.h"
#include "support/WaitFor.h"

#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QTimeZone>
#include <QVBoxLayout>

namespace kivanto {

// Reads the dialog's own members directly: rows, the two headers, the search edit and the two
// lists. It holds a reference, so the dialog must outlive the probe.
class CompanyClientsDialogProbe {
public:
    explicit CompanyClientsDialogProbe(CompanyClientsDialog& dialog)
        : dialog(dialog)
    {
    }
    const std::vector<CompanyClientsDialog::ClientRow>& rows() const { return dialog.rows; }
    QLabel* onlineHeader() const { return dialog.onlineHeader; }
    QLabel* offlineHeader() const { return dialog.offlineHeader; }
    QLineEdit* search() const { return dialog.searchEdit; }

    // The raw IDs of one group's visible rows, top to bottom.
    QStringList visibleIds(bool online) const
    {
        QStringList ids;
        // The order comes from the group's layout, not from the rows vector. Each layout item is
        // matched against every row, and layout items that are no row widget match nothing.
        QLayout* list = online ? dialog.onlineList : dialog.offlineList;
        for (int i = 0; i < list->count(); ++i) {
            for (const auto& row : dialog.rows) {
                // isHidden reflects only explicit hiding by the filter, so a row counts as visible
                // even before the dialog is shown.
                if (row.widget == list->itemAt(i)->widget() && !row.widget->isHidden()) {
                    ids.append(row.clientId);
                }
            }
        }
        return ids;
    }
    // The header's text when it is shown, else empty.
    static QString shown(QLabel* header) { return header->isHidden() ? QString() : header->text(); }

private:
    CompanyClientsDialog& dialog;
};

namespace test {
namespace {

using json = nlohmann::json;

json clientEntry(const char* id, bool online, const char* label = "", const char* name = "")
{
    // The label and name are always present, as empty strings when not given, so only the id and
    // online flag vary.
    return {{"id", id}, {"label", label}, {"client_name", name}, {"is_online", online}};
}

struct PopulationRow {
    const char* what;
    json clients;
    QStringList online;
    QStringList offline;
    const char* onlineHeader; // empty: hidden
    // Same as onlineHeader; both show the group's count.
    const char* offlineHeader;
};

TEST(CompanyClientsDialogTest, PopulatesBothGroupsInListOrder)
{
    // The middle entry is offline, so the online group keeps list order 111111111 and 333333333
    // with a gap between them in the input.
    const json mixed =
        json::array({clientEntry("111111111", true), clientEntry("222222222", false), clientEntry("333333333", true)});
    // clang-format off
    const PopulationRow rows[] = {
        {"two online, one offline", mixed, {"111111111", "333333333"}, {"222222222"}, "● ONLINE (2)", "● OFFLINE (1)"},
        {"only offline", json::array({clientEntry("1", false), clientEntry("2", false)}), {}, {"1", "2"}, "", "● OFFLINE (2)"},
        {"no is_online: offline", json::array({{{"id", "5"}}}), {}, {"5"}, "", "● OFFLINE (1)"},
        {"an object of objects: its values", json({{"a", clientEntry("7", true)}, {"b", clientEntry("8", false)}}), {"7"}, {"8"}, "● ONLINE (1)", "● OFFLINE (1)"},
        {"a single string: one empty row", json("text"), {}, {""}, "", "● OFFLINE (1)"},
        {"a number", json(42), {}, {""}, "", "● OFFLINE (1)"},
        {"true", json(true), {}, {""}, "", "● OFFLINE (1)"},
        {"null: nothing", json(nullptr), {}, {}, "", ""},
        {"items that are no objects", json::array({1, "x", nullptr}), {}, {"", "", ""}, "", "● OFFLINE (3)"},
        {"other members ignored", json::array({{{"id", "9"}, {"is_online", true}, {"extra", {1, 2}}}}), {"9"}, {}, "● ONLINE (1)", ""},
    };
    // clang-format on
    for (const PopulationRow& row : rows) {
        SCOPED_TRACE(row.what);
        // The rows cover an array, an object whose values are taken as entries, scalars that give
        // one empty row, null that gives none, and items that are not objects, which give empty
        // offline rows.
        CompanyClientsDialog dialog(QStringLiteral("ACME"), row.clients);
        CompanyClientsDialogProbe probe(dialog);
        // Shown before the headers are read.
        dialog.show();
        EXPECT_EQ(probe.visibleIds(true), row.online);
        EXPECT_EQ(probe.visibleIds(false), row.offline);
        EXPECT_EQ(CompanyClientsDialogProbe::shown(probe.onlineHeader()), QString::fromUtf8(row.onlineHeader));
        EXPECT_EQ(CompanyClientsDialogProbe::shown(probe.offlineHeader()), QString::fromUtf8(row.offlineHeader));
    }
}

TEST(CompanyClientsDialogTest, MembersOfTheWrongTypeThrow)
{
    // clang-format off
    const json bad[] = {
        json::array({{{"id", "1"}, {"label", nullptr}}}),
        json::array({{{"id", 123456789}}}),
        json::array({{{"id", "1"}, {"is_online", "yes"}}}),
        json::array({{{"id", "1"}, {"last_heartbeat", 5}}}),
        json::array({clientEntry("1", true), {{"client_name", false}}}),
    };
    // clang-format on
    for (const json& clients : bad) {
        SCOPED_TRACE(clients.dump());
        EXPECT_THROW(CompanyClientsDialog(QStringLiteral("ACME"), clients), json::type_error);
    }
}

TEST(CompanyClientsDialogTest, ShowsTheTextsAsTheyCame)
{
    const json clients = json::array({
        {{"id", "123456789"},
         {"label", "<b>Office</b>"},
         {"client_name", "<i>pc</i>"},
         {"is_online", true},
         {"last_heartbeat", "never"}},
    });
    CompanyClientsDialog dialog(QStringLiteral("<u>ACME</u>"), clients);
    // The title is fixed and does not include the company name.
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Company Clients"));
    QStringList texts;
    // The labels are read in child order: ID, label, name, last heartbeat. The ID is grouped in
    // threes, and the other texts are shown literally as plain text.
    for (QLabel* label : CompanyClientsDialogProbe(dialog).rows()[0].widget->findChildren<QLabel*>()) {
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        texts.append(label->text());
    }
    EXPECT_EQ(texts, QStringList({"123 456 789", "<b>Office</b>", "<i>pc</i>", "never"}));
    bool companyShown = false;
    // The company name must appear as plain text in some label of the dialog.
    for (QLabel* label : dialog.findChildren<QLabel*>()) {
        companyShown =
            companyShown || (label->text() == QStringLiteral("<u>ACME</u>") && label->textFormat() == Qt::PlainText);
    }
    EXPECT_TRUE(companyShown);
}

TEST(CompanyClientsDialogTest, FiltersByIdFormattedIdLabelAndName)
{
    const json clients = json::array({
        {{"id", "123456789"}, {"label", "Reception"}, {"is_online", true}},
        {{"id", "987654321"}, {"label", "Office abc"}, {"is_online", false}},
        {{"id", "555000111"}, {"client_name", "Laptop"}, {"is_online", true}},
    });
    // The cases run one after another on the same dialog; each setText replaces the filter, and
    // the last, empty one brings every row back.
    CompanyClientsDialog dialog(QStringLiteral("ACME"), clients);
    CompanyClientsDialogProbe probe(dialog);
    dialog.show();
    struct Case {
        const char* search;
        QStringList online;
        QStringList offline;
        const char* onlineHeader;
        const char* offlineHeader;
    };
    // clang-format off
    const Case cases[] = {
        {"123 456", {"123456789"}, {}, "● ONLINE (1)", ""},                  // through the formatted ID
        {"ABC", {}, {"987654321"}, "", "● OFFLINE (1)"},                     // the label, without regard to case
        {"  laptop ", {"555000111"}, {}, "● ONLINE (1)", ""},                // the name, trimmed
        {"5", {"123456789", "555000111"}, {"987654321"}, "● ONLINE (2)", "● OFFLINE (1)"},
        {"nothing like it", {}, {}, "", ""},
        {"", {"123456789", "555000111"}, {"987654321"}, "● ONLINE (2)", "● OFFLINE (1)"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.search);
        // The checks follow setText at once, without running the event loop, so filtering happens
        // synchronously on the text change.
        probe.search()->setText(QString::fromUtf8(c.search));
        EXPECT_EQ(probe.visibleIds(true), c.online);
        EXPECT_EQ(probe.visibleIds(false), c.offline);
        EXPECT_EQ(CompanyClientsDialogProbe::shown(probe.onlineHeader()), QString::fromUtf8(c.onlineHeader));
        EXPECT_EQ(CompanyClientsDialogProbe::shown(probe.offlineHeader()), QString::fromUtf8(c.offlineHeader));
    }
}

TEST(CompanyClientsDialogTest, FormatsRelativeTimes)
{
    // The current time is passed in explicitly, so the results do not depend on the clock.
    const QDateTime now(QDate(2024, 6, 1), QTime(12, 0, 0), QTimeZone::utc());
    struct Case {
        const char* time;
        const char* shown;
    };
    // clang-format off
    const Case cases[] = {
        {"2024-06-01T11:58:30Z", "1 min ago"},          // 90 s
        {"2024-06-01T09:55:00Z", "2 h ago"},            // 2 h 5 min
        {"2024-06-01T12:00:10Z", "0 s ago"},            // 10 s in the future
        {"2999-01-01T00:00:00Z", "0 s ago"},            // far in the future
        {"2024-06-01T11:59:01Z", "59 s ago"},
        {"2024-06-01T11:00:00Z", "1 h ago"},
        {"2024-05-29T11:59:59.750Z", "3 d ago"},        // milliseconds
        {"2024-06-01T11:58:30", "1 min ago"},           // no zone: UTC
        {"2024-06-01T13:58:30+02:00", "1 min ago"},     // an offset
        {"2024-06-01T06:58:30-05:00", "1 min ago"},
        {"never", "never"},
        {"", ""},
        {"2024-13-01T00:00:00", "2024-13-01T00:00:00"}, // no such month: as received
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.time);
        // Called as a static function, with no dialog built.
        EXPECT_EQ(CompanyClientsDialog::formatRelativeTime(QString::fromUtf8(c.time), now), QString::fromUtf8(c.shown));
    }
}

TEST(CompanyClientsDialogTest, ADoubleClickOnARowOrItsLabelPicksTheRawId)
{
    const json clients = json::array({clientEntry("123456789", true, "Office"), {{"label", "no id"}}});
    struct Case {
        int row;
        int label; // -1: the row itself
        const char* picked;
    };
    const Case cases[] = {{0, 1, "123456789"}, {0, -1, "123456789"}, {1, 0, ""}};
    for (const Case& c : cases) {
        // Gives traces 1, -1 and 10 for the three cases.
        SCOPED_TRACE(c.row * 10 + c.label);
        CompanyClientsDialog dialog(QStringLiteral("ACME"), clients);
        dialog.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
        QWidget* frame = CompanyClientsDialogProbe(dialog).rows()[static_cast<std::size_t>(c.row)].widget;
        // Child label 1 of the first row is its label text; label 0 of the second row is its empty
        // ID.
        QWidget* target = c.label < 0 ? frame : frame->findChildren<QLabel*>()[c.label];
        QTest::mouseDClick(target, Qt::LeftButton);
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
        EXPECT_FALSE(dialog.isVisible());
        // The picked ID is raw, without the spaces shown in the row; a row without an ID accepts
        // with an empty one.
        EXPECT_EQ(dialog.selectedClientId(), QString::fromUtf8(c.picked));
    }
}

// ---- The window's picker

class CompanyPickerTest : public MainWindowFixture {
protected:
    void SetUp() override
    {
        MainWindowFixture::SetUp();
        openWindow();
        // The Idle state carries a company name, as the picker's messages do.
        playStates({stateMessage("Idle", "none", {{"company_name", "ACME"}})});
    }

    void sendClients(const json& clients)
    {
        // The company name in the message matches the one in the state played at setup.
        fake.send({{"type", "COMPANY_CLIENTS"}, {"company_name", "ACME"}, {"clients", clients}});
        ASSERT_TRUE(sync());
    }

    CompanyClientsDialog* openDialog(std::chrono::milliseconds bound = std::chrono::seconds(10)) const
    {
        // On timeout this returns whatever was last found, which may be nullptr or a dialog that
        // is not yet visible; callers assert on it.
        CompanyClientsDialog* found = nullptr;
        waitFor(
            [&] {
                const auto all = window->findChildren<CompanyClientsDialog*>();
                found = all.isEmpty() ? nullptr : all.first();
                return found != nullptr && found->isVisible();
            },
            bound);
        return found;
    }
};

TEST_F(CompanyPickerTest, EmptyListsOpenNothing)
{
    // Null, an empty array and an empty object all open no dialog.
    for (const json& clients : {json(nullptr), json::array(), json::object()}) {
        SCOPED_TRACE(clients.dump());
        sendClients(clients);
        ASSERT_TRUE(sync()); // a queued dialog would have been made by now
        EXPECT_TRUE(window->findChildren<CompanyClientsDialog*>().isEmpty());
    }
}

TEST_F(CompanyPickerTest, APickFillsThePartnerFieldAndConnectsNothing)
{
    // A different ID typed beforehand shows that the pick overwrites the field.
    probe->partnerIdCombo()->setEditText(QStringLiteral("111 111 111"));
    sendClients(json::array({clientEntry("987654321", true, "Office")}));
    CompanyClientsDialog* dialog = openDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isModal());
    EXPECT_TRUE(dialog->testAttribute(Qt::WA_DeleteOnClose));
    QTest::mouseDClick(CompanyClientsDialogProbe(*dialog).rows()[0].widget, Qt::LeftButton);
    // The raw ID picked is shown formatted in the partner field.
    EXPECT_EQ(probe->partnerIdCombo()->currentText(), QStringLiteral("987 654 321"));
    ASSERT_TRUE(sync());
    // A pick only fills the field; no command reaches the service.
    EXPECT_TRUE(fake.commands().empty());
    EXPECT_TRUE(waitFor([&] {
        // The close posted a deferred delete because of WA_DeleteOnClose; this flushes it so the
        // dialog disappears from the window's children.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return window->findChildren<CompanyClientsDialog*>().isEmpty();
    }));

    // A row without an ID accepts with an empty one: the field stays.
    sendClients(json::array({{{"label", "no id"}}}));
    dialog = openDialog();
    ASSERT_NE(dialog, nullptr);
    QTest::mouseDClick(CompanyClientsDialogProbe(*dialog).rows()[0].widget, Qt::LeftButton);
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    EXPECT_EQ(probe->partnerIdCombo()->currentText(), QStringLiteral("987 654 321"));
}

TEST_F(CompanyPickerTest, ATypeErrorIsLoggedAndTheLinkGoesOn)
{
    // A numeric ID makes the dialog's constructor throw inside the client's message handling.
    sendClients(json::array({{{"id", 123456789}}}));
    ASSERT_TRUE(sync());
    EXPECT_TRUE(
        log.hasLineStartingWith(spdlog::level::warn, "ServiceIpcClient: invalid JSON: [json.exception.type_error"));
    EXPECT_TRUE(window->findChildren<CompanyClientsDialog*>().isEmpty());
    // A later state still goes through, so the link to the service outlived the error.
    playStates({stateMessage("Connected", "target")});
    EXPECT_EQ(statusText(), QStringLiteral("Connected"));
}

TEST_F(CompanyPickerTest, StateAndFramesFlowWhileTheDialogIsOpen)
{
    sendClients(json::array({clientEntry("987654321", true)}));
    CompanyClientsDialog* dialog = openDialog();
    ASSERT_NE(dialog, nullptr);
    // Frames need a shared segment before any picture can be written.
    ASSERT_TRUE(fake.createFrameSegment(1 << 20));
    QSignalSpy frames(client.get(), &ServiceIpcClient::frameDecoded);
    fake.send(stateMessage("Connected", "target"));
    ASSERT_TRUE(fake.writePicture(16, 8, 16, 16, std::vector<std::uint8_t>(16 * 8 + 16 * 4, 0x80)));
    fake.send({{"type", "FRAME"}, {"frame_id", 1}, {"width", 16}, {"height", 8}});
    ASSERT_TRUE(sync());
    // Exactly one frame is decoded while the modal dialog is open.
    EXPECT_EQ(frames.size(), 1);
    EXPECT_EQ(statusText(), QStringLiteral("Connected"));
    EXPECT_TRUE(dialog->isVisible());
    // Closed so the fixture's teardown does not meet an open modal dialog.
    dialog->reject();
}

TEST_F(CompanyPickerTest, FiveThousandClients)
{
    json clients = json::array();
    for (int i = 0; i < 5000; ++i) {
        // IDs from 100000000 upwards; every third one, starting with the first, is online. For i
        // from 0 to 4998 in steps of 3 that is 1667 online clients.
        clients.push_back(clientEntry(std::to_string(100000000 + i).c_str(), i % 3 == 0));
    }
    fake.send({{"type", "COMPANY_CLIENTS"}, {"company_name", "ACME"}, {"clients", clients}});
    // Five thousand rows take many seconds to build (each widget parses its style sheet).
    CompanyClientsDialog* dialog = openDialog(std::chrono::minutes(2));
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(CompanyClientsDialogProbe(*dialog).rows().size(), 5000U);
    EXPECT_EQ(CompanyClientsDialogProbe(*dialog).onlineHeader()->text(), QStringLiteral("● ONLINE (1667)"));
    dialog->reject();
}

} // namespace
} // namespace test
} // namespace kivanto
