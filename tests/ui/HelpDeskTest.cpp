/*
 * Tests the help-desk reporter on three points. logExcerpt cuts a log down to the lines stamped in
 * the two hours before a given time. pickLanguage chooses a page language from a setting or a
 * locale. submitReport posts a multipart form to a local HTTPS test backend, removes its temporary
 * folder, calls its done callback once and asks the desktop to open a page chosen from the reply.
 * The fixture stores the language setting "de", maps three report names to files in a temporary
 * directory and points TMPDIR at a private folder. report() drives one submission and returns the
 * page that was opened.
 */
#include "ui/HelpDeskReporter.h"

#include "backend/TestBackend.h"
#include "support/LogCapture.h"
#include "support/QtPrinters.h"
#include "support/ScopedEnvironmentVariable.h"
#include "support/TestPki.h"
#include "support/TrustTestCa.h"
#include "support/UrlHandlerSpy.h"
#include "support/WaitFor.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QUrlQuery>

#include <gtest/gtest.h>

namespace kivanto::test {
namespace {

// A fixed time keeps every stamp and the cut-off independent of the clock.
const QDateTime Now(QDate(2026, 3, 14), QTime(12, 0, 0));

QByteArray stamped(const QDateTime& time, const QByteArray& text)
{
    // The caller supplies the newline, or none, as part of the text.
    return "[" + time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")).toLatin1() + "] [kivanto] [info] " + text;
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    // An ASSERT inside a void helper returns only from the helper, so the calling test goes on.
    // WriteOnly truncates, so each call replaces the whole file.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

TEST(HelpDeskExcerpt, KeepsTheLastTwoHoursWithTheirContinuationLines)
{
    // The cut-off is 10:00:00 on the fixed date. A line stamped exactly then is kept and one a
    // second earlier is dropped, so the bound is inclusive.
    const QDateTime cutOff = Now.addSecs(-7200);
    struct Case {
        const char* what;
        QByteArray log;
        QByteArray excerpt;
    };
    const QByteArray atCutOff = stamped(cutOff, "at the cut-off\n");
    const QByteArray secondEarlier = stamped(cutOff.addSecs(-1), "a second earlier\n");
    const QByteArray recent = stamped(Now.addSecs(-60), "recent\n");
    const QByteArray old = stamped(Now.addDays(-1), "old\n");
    // A stamp with month 13 cannot be a valid date. Its own line is dropped, but the unstamped
    // lines after it still follow the last included line.
    const QByteArray month13 = "[2026-13-14 11:59:00.000] [kivanto] [info] month 13\n";
    // clang-format off
    const Case cases[] = {
        {"cut-off in, a second earlier out", secondEarlier + atCutOff, atCutOff},
        {"leading unstamped lines out", "  continued\nshort\n" + recent, recent},
        {"unstamped after an included line in", recent + "  trace line\n", recent + "  trace line\n"},
        {"even after an old stamp", recent + old + "  after old\n", recent + "  after old\n"},
        {"even after an invalid stamp", recent + month13 + "  after invalid\n", recent + "  after invalid\n"},
        {"month 13 dropped", month13, ""},
        {"shorter than 20 bytes", "[2026-03-14 11:59]\n" + recent, recent},
        {"invalid UTF-8 kept byte for byte", stamped(Now, "\xff\xfe bytes\n"), stamped(Now, "\xff\xfe bytes\n")},
        {"nothing recent", old + secondEarlier, ""},
    };
    // clang-format on
    QTemporaryDir dir;
    // Once any stamped line is included, later unstamped lines are kept even after an old or
    // invalid stamp. Unstamped lines before the first included line are dropped, as is the 18-byte
    // bracketed line. The excerpt is raw bytes, so invalid UTF-8 passes unchanged.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString path = dir.filePath(QStringLiteral("log"));
        writeFile(path, c.log);
        EXPECT_EQ(helpdesk::logExcerpt(path, cutOff), c.excerpt);
    }
    // A missing file gives an empty excerpt, not an error.
    EXPECT_TRUE(helpdesk::logExcerpt(dir.filePath(QStringLiteral("absent")), cutOff).isEmpty());
}

// With no setting, the locale's language is used if supported: cs_CZ gives cs and de_AT gives de.
// fr and C fall back to en. A setting that is present but unsupported, such as pt_BR or upper-case
// DE, gives en rather than the locale.
TEST(HelpDeskLanguage, TakesTheSettingOrTheLocaleWhenSupported)
{
    struct Case {
        const char* setting;
        const char* locale;
        const char* language;
    };
    // clang-format off
    const Case cases[] = {
        {"", "cs_CZ", "cs"}, {"", "fr_FR", "en"}, {"pt_BR", "de_DE", "en"}, {"", "de_AT", "de"}, {"sk", "fr_FR", "sk"},
        {"", "C", "en"}, {"DE", "de_DE", "en"},
    };
    // clang-format on
    for (const Case& c : cases) {
        EXPECT_EQ(helpdesk::pickLanguage(QString::fromUtf8(c.setting), QString::fromUtf8(c.locale)),
                  QString::fromUtf8(c.language))
            << c.setting << " " << c.locale;
    }
}

class HelpDeskTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        trustTestCaByDefault();
        const TestPki& pki = TestPki::shared();
        ASSERT_TRUE(backend.start(pki.server.certificatePem, pki.server.privateKeyPem));
        // This stored "de" is where every opened page's lang=de comes from. TearDown clears the
        // whole settings store.
        QSettings(QStringLiteral("Kivanto"), QStringLiteral("KivantoClient"))
            .setValue(QStringLiteral("general/language"), QStringLiteral("de"));
        // The order is relied on: logs[0] is the client, logs[1] the service and logs[2] headless.
        // The report name differs from the file on disk, and the expected attachment name follows
        // the report name.
        logs = {{QStringLiteral("KivantoClient.log"), logDir.filePath(QStringLiteral("client.log"))},
                {QStringLiteral("service.log"), logDir.filePath(QStringLiteral("service.log"))},
                {QStringLiteral("headless.log"), logDir.filePath(QStringLiteral("headless.log"))}};
        // The snapshot lets temporaryFolders count only what submitReport leaves behind.
        baseline = temporaryFolders(); // the test PKI may have made its folder here
    }
    void TearDown() override { QSettings(QStringLiteral("Kivanto"), QStringLiteral("KivantoClient")).clear(); }

    // Sends one report and waits for `done`; the URL the desktop was asked to open.
    QUrl report()
    {
        // The test waits for done, then for the reporter's folder to vanish, and then checks that
        // done ran exactly once. A new URL is returned only if one was opened during this call,
        // otherwise an empty QUrl.
        int doneCalls = 0;
        const qsizetype before = urls.opened().size();
        helpdesk::submitReport(
            QStringLiteral("123456789"), &context, [&] { ++doneCalls; }, backend.url().toString(), logs, Now);
        EXPECT_TRUE(waitFor([&] { return doneCalls == 1; }));
        EXPECT_TRUE(waitFor([&] { return temporaryFolders().isEmpty(); }));
        EXPECT_EQ(doneCalls, 1);
        return urls.opened().size() > before ? urls.opened().last() : QUrl();
    }
    QStringList temporaryFolders() const
    {
        // Hidden entries are listed too, so a dot-named temporary folder would still be caught.
        QStringList entries = QDir(tmp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        for (const QString& entry : baseline) {
            entries.removeAll(entry);
        }
        return entries;
    }

    TestBackend backend;
    QObject context;
    QTemporaryDir logDir;
    QTemporaryDir tmp;
    ScopedEnvironmentVariable tmpVariable{"TMPDIR", tmp.path().toUtf8()};
    QList<helpdesk::LogFile> logs;
    QStringList baseline;
    UrlHandlerSpy urls;
    LogCapture log;
};

TEST_F(HelpDeskTest, SendsTheFormPartByPartAndRemovesItsFolder)
{
    const QByteArray clientLog = stamped(Now.addSecs(-30), "client line\r\n") + "  continued\r\n";
    writeFile(logs[0].path, stamped(Now.addDays(-1), "old\n") + clientLog);
    // The service log is left unwritten, so it adds no attachment.
    writeFile(logs[2].path, stamped(Now.addSecs(-5), "headless\n"));
    const QUrl opened = report();
    EXPECT_TRUE(temporaryFolders().isEmpty());

    ASSERT_EQ(backend.web().reports().size(), 1);
    const auto& parts = backend.web().reports().first();
    const QList<HttpRequest> requests = backend.requestsTo(WebServers::HelpDeskRoute);
    ASSERT_EQ(requests.size(), 1);
    // The request carries a fixed User-Agent and a Content-Length header.
    EXPECT_EQ(requests.first().header("User-Agent"), QByteArray("Kivanto/1.12"));
    EXPECT_TRUE(requests.first().hasHeader("Content-Length"));
    struct Expected {
        const char* name;
        const char* fileName;
        QByteArray contentType;
        QByteArray body;
    };
    const QByteArray clientExcerpt = helpdesk::logExcerpt(logs[0].path, Now.addSecs(-7200));
    // The four text fields come first, then one attachment per log that has recent lines, in the
    // order of logs.
    const Expected expected[] = {
        {"prefill", "", "", "1"},
        {"Subject", "", "", "Kivanto v1.12 - Client 123456789"},
        {"CreatorEmail", "", "", ""},
        {"CreatorName", "", "", ""},
        {"attachments[]", "KivantoClient.log", "text/plain", clientExcerpt},
        {"attachments[]", "headless.log", "text/plain", stamped(Now.addSecs(-5), "headless\n")},
    };
    ASSERT_EQ(parts.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(parts[i].name, QString::fromUtf8(expected[i].name));
        EXPECT_EQ(parts[i].fileName, QString::fromUtf8(expected[i].fileName));
        EXPECT_EQ(parts[i].contentType, expected[i].contentType);
        EXPECT_EQ(parts[i].body, expected[i].body);
    }
    EXPECT_TRUE(clientExcerpt.contains("client line"));
    EXPECT_EQ(opened, QUrl(backend.url().toString() + "/HelpDesk/Ticket/1?lang=de"));
}

TEST_F(HelpDeskTest, NoRecentLineSendsTheFourTextParts)
{
    // 7201 seconds is one second before the cut-off, so the service log yields nothing. The other
    // two files are absent, so only the text fields remain.
    writeFile(logs[1].path, stamped(Now.addSecs(-7201), "too old\n"));
    report();
    ASSERT_EQ(backend.web().reports().size(), 1);
    QStringList names;
    for (const auto& part : backend.web().reports().first()) {
        names.append(part.name);
    }
    EXPECT_EQ(names, (QStringList{"prefill", "Subject", "CreatorEmail", "CreatorName"}));
}

TEST_F(HelpDeskTest, RepliesChooseThePageToOpen)
{
    // This default page is opened whenever the reply cannot be used.
    const QString fallback = backend.url().toString() + "/HelpDesk/AddNewTicket/1/496/Kivanto/?lang=de";
    const char* notHttps = "HelpDesk: the reply's page is not an https address; opening the default page";
    struct Case {
        const char* what;
        int status;
        QByteArray body;
        QString page;
        const char* logged;
    };
    // clang-format off
    const Case cases[] = {
        {"URL without query", 200, R"({"success":true,"url":"https://desk.example/t/1"})", "https://desk.example/t/1?lang=de",
         "HelpDesk: ticket prefilled, opening URL"},
        {"URL with query", 200, R"({"success":true,"url":"https://desk.example/t?id=1"})", "https://desk.example/t?id=1&lang=de",
         "HelpDesk: ticket prefilled, opening URL"},
        {"URL with lang=", 200, R"({"success":true,"url":"https://desk.example/t?lang=cs"})", "https://desk.example/t?lang=cs",
         "HelpDesk: ticket prefilled, opening URL"},
        {"success as text", 200, R"({"success":"true","url":"https://desk.example/t"})", fallback,
         "HelpDesk: failed to parse response JSON: "},
        {"HTTP 500", 500, R"({"success":true,"url":"https://desk.example/t"})", fallback, "HelpDesk POST failed: "},
        {"not JSON", 200, "<html>", fallback, "HelpDesk: failed to parse response JSON: "},
        {"no url", 200, R"({"success":true})", fallback, "HelpDesk: response JSON missing success/url fields"},
        {"success false", 200, R"({"success":false,"url":"https://desk.example/t"})", fallback,
         "HelpDesk: response JSON missing success/url fields"},
        // Only an https page is opened; anything else gives the default page.
        {"http", 200, R"({"success":true,"url":"http://desk.example/t"})", fallback, notHttps},
        {"file", 200, R"({"success":true,"url":"file:///etc/passwd"})", fallback, notHttps},
        {"a program's scheme", 200, R"({"success":true,"url":"x-terminal:run?cmd=id"})", fallback, notHttps},
        {"relative", 200, R"({"success":true,"url":"/t/1"})", fallback, notHttps},
        {"upper-case HTTPS", 200, R"({"success":true,"url":"HTTPS://desk.example/t"})", "https://desk.example/t?lang=de",
         "HelpDesk: ticket prefilled, opening URL"},
        {"1 MB", 200, "{\"success\":true,\"url\":\"https://desk.example/" + QByteArray(1 << 20, 'a') + "\"}",
         "https://desk.example/" + QString(1 << 20, 'a') + "?lang=de", "HelpDesk: ticket prefilled, opening URL"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The reply and the captured log are reset for each case, and each run must also leave no
        // temporary folder.
        HttpResponse reply;
        reply.status = c.status;
        reply.body = c.body;
        backend.web().setHelpDeskReply(reply);
        log.clear();
        EXPECT_EQ(report(), QUrl(c.page));
        EXPECT_TRUE(log.hasLineStartingWith(c.logged));
        EXPECT_TRUE(temporaryFolders().isEmpty());
    }
}

TEST_F(HelpDeskTest, AnUnwritableTemporaryLocationSendsNothing)
{
    // /proc does not accept new directories, so the temporary folder cannot be made.
    ScopedEnvironmentVariable unwritable("TMPDIR", QByteArray("/proc"));
    int doneCalls = 0;
    helpdesk::submitReport(
        QStringLiteral("123456789"), &context, [&] { ++doneCalls; }, backend.url().toString(), logs, Now);
    // Done is checked without waiting, so on this failure it must already have run once before
    // submitReport returns. Nothing is sent and no page is opened.
    EXPECT_EQ(doneCalls, 1);
    EXPECT_TRUE(log.contains(spdlog::level::err, "HelpDesk: failed to create temp directory"));
    EXPECT_TRUE(backend.requests().isEmpty());
    EXPECT_TRUE(urls.opened().isEmpty());
}

} // namespace
} // namespace kivanto::test
