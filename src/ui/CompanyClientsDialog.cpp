/*
 * Lists a company's clients, read from a JSON value, as rows in a scrolling area. Every online row
 * sits in a group above every offline row, and each group has a header giving its count. The
 * constructor lays out the fixed widgets first, then turns each JSON element into a record and
 * each record into a framed row, keeping one ClientRow per frame in rows. The search filter and
 * the double-click handler work only through rows: the filter hides rows and recounts the headers,
 * and a double-click stores the row's ID and accepts. formatRelativeTime turns each row's last
 * heartbeat into the age text at its right edge.
 */
#include "ui/CompanyClientsDialog.h"

#include "core/ClientId.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QTimeZone>
#include <QVBoxLayout>

#include <algorithm>

namespace kivanto {

namespace {

using json = nlohmann::json;

// Bucket limits for formatRelativeTime: a difference below one minute is shown in seconds, below
// one hour in minutes, below one day in hours, and anything longer in days.
constexpr qint64 SecondsPerMinute = 60;
constexpr qint64 SecondsPerHour = 3600;
constexpr qint64 SecondsPerDay = 86400;

// One client as read from JSON; a member absent from the element leaves its field empty or false,
// so every element yields a record.
struct ClientRecord {
    QString id;
    QString label;
    QString clientName;
    bool online = false;
    QString lastHeartbeat;
};

// A member of the wrong type throws the library's type error, which ends the construction.
QString stringMember(const json& element, const char* name)
{
    const auto member = element.find(name);
    // An absent member gives an empty string rather than an error; only a present member is
    // converted.
    return member == element.end() ? QString() : QString::fromStdString(member->get<std::string>());
}

ClientRecord readClient(const json& element)
{
    ClientRecord record;
    // A non-object element, such as a number or a string inside the array, yields an empty offline
    // record rather than being skipped, so it still gets a row.
    if (!element.is_object()) {
        return record;
    }
    record.id = stringMember(element, "id");
    record.label = stringMember(element, "label");
    record.clientName = stringMember(element, "client_name");
    // "is_online" is optional and leaves the client offline when absent; a non-boolean value
    // throws like a mistyped string member.
    if (const auto online = element.find("is_online"); online != element.end()) {
        record.online = online->get<bool>();
    }
    record.lastHeartbeat = stringMember(element, "last_heartbeat");
    return record;
}

// Array items, object values, a lone scalar; nothing for null.
std::vector<ClientRecord> readClients(const json& clients)
{
    std::vector<ClientRecord> records;
    if (clients.is_array() || clients.is_object()) {
        // For an object this visits its values in the library's iteration order, one record per
        // value; the keys themselves are not read.
        for (const json& element : clients) {
            records.push_back(readClient(element));
        }
    } else if (!clients.is_null()) {
        // The scalar still goes through readClient, which returns an empty record for it: the
        // number 5 gives one blank offline row.
        records.push_back(readClient(clients));
    }
    return records;
}

// Texts from the backend: never read as markup.
QLabel* makeRowLabel(const QString& text, const QString& style)
{
    // Created without a parent; the layout the caller adds it to places it in the dialog's widget
    // tree, which then owns it.
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet(style);
    return label;
}

// Set on the dialog, these rules reach its child widgets too, so the search field and scroll area
// need no styles of their own.
const char* const DialogStyle =
    "QDialog { background-color: #0d1b2a; }"
    "QLabel { color: #ccd6f6; }"
    "QLineEdit { background-color: #16213e; border: 1px solid #2a3a5e; border-radius: 4px; padding: 6px 10px;"
    " color: #ccd6f6; font-size: 13px; }"
    "QScrollArea { border: none; background: transparent; }"
    "QScrollBar:vertical { width: 8px; background: #0d1b2a; }"
    "QScrollBar::handle:vertical { background: #2a3a5e; border-radius: 4px; }"
    "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0px; }";

// Given to each row frame; the hover rule marks the row under the pointer.
const char* const RowStyle = "QFrame { background-color: #16213e; border-radius: 4px; padding: 5px 8px; }"
                             "QFrame:hover { background-color: #1a2744; }";

} // namespace

CompanyClientsDialog::CompanyClientsDialog(const QString& companyName, const json& clients, QWidget* parent)
    : QDialog(parent)
{
    // setupUi must run first: populate adds frames to the two lists and writes the headers, which
    // exist only after it. An exception from populate leaves the constructor, so the caller gets
    // no dialog.
    setupUi(companyName);
    populate(clients);
}

CompanyClientsDialog::~CompanyClientsDialog() = default;

void CompanyClientsDialog::setupUi(const QString& companyName)
{
    setWindowTitle(tr("Company Clients"));
    resize(700, 450);
    setStyleSheet(QString::fromLatin1(DialogStyle));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(12);

    auto* header = new QHBoxLayout;
    auto* title = new QLabel(tr("Company Clients"));
    title->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: bold; color: #4da6ff;"));
    header->addWidget(title);
    header->addStretch();
    // The company name goes through makeRowLabel so it is shown as plain text, like the row texts.
    header->addWidget(makeRowLabel(companyName, QStringLiteral("font-size: 12px; color: #8892b0;")));
    layout->addLayout(header);

    searchEdit = new QLineEdit;
    searchEdit->setPlaceholderText(tr("Search by ID, name or label..."));
    // Every change of the text reruns the filter over all rows.
    connect(searchEdit, &QLineEdit::textChanged, this, &CompanyClientsDialog::applyFilter);
    layout->addWidget(searchEdit);

    scrollArea = new QScrollArea;
    // The content widget is resized to the viewport, so each row spans the visible width.
    scrollArea->setWidgetResizable(true);
    auto* content = new QWidget;
    content->setStyleSheet(QStringLiteral("background: transparent;"));
    auto* contentLayout = new QVBoxLayout(content);
    contentLayout->setContentsMargins(0, 0, 0, 0);
    contentLayout->setSpacing(4);
    onlineHeader = new QLabel;
    onlineHeader->setStyleSheet(QStringLiteral("font-size: 11px; font-weight: bold; color: #4caf50; padding: 4px 0;"));
    contentLayout->addWidget(onlineHeader);
    onlineList = new QVBoxLayout;
    onlineList->setSpacing(2);
    contentLayout->addLayout(onlineList);
    offlineHeader = new QLabel;
    offlineHeader->setStyleSheet(
        QStringLiteral("font-size: 11px; font-weight: bold; color: #ff5252; padding: 8px 0 4px 0;"));
    contentLayout->addWidget(offlineHeader);
    offlineList = new QVBoxLayout;
    offlineList->setSpacing(2);
    contentLayout->addLayout(offlineList);
    // Keeps the groups packed at the top when they are shorter than the viewport.
    contentLayout->addStretch();
    scrollArea->setWidget(content);
    // Stretch factor 1 gives the list all the height the header and search field leave.
    layout->addWidget(scrollArea, 1);
}

void CompanyClientsDialog::populate(const json& clients)
{
    // Every element is read before a row is built: a type error leaves nothing half made.
    const std::vector<ClientRecord> records = readClients(clients);
    // Read once, so every row's age is measured from the same instant.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    rows.reserve(records.size());
    int online = 0;
    for (const ClientRecord& record : records) {
        auto* frame = new QFrame;
        frame->setStyleSheet(QString::fromLatin1(RowStyle));
        auto* rowLayout = new QHBoxLayout(frame);
        rowLayout->setContentsMargins(8, 4, 8, 4);
        rowLayout->setSpacing(8);

        // The two states differ only in these colours; the group a row joins is chosen at the end
        // of the loop.
        const QString idColour = record.online ? QStringLiteral("#4da6ff") : QStringLiteral("#3a7abf");
        const QString textColour = record.online ? QStringLiteral("#ccd6f6") : QStringLiteral("#8892b0");
        // The ID is displayed through formatClientId, while the row keeps the raw ID that
        // selectedClientId returns.
        auto* idLabel =
            makeRowLabel(formatClientId(record.id),
                         QStringLiteral("font-family: monospace; font-size: 12px; color: %1;").arg(idColour));
        // The ID and time columns have fixed widths so they line up from row to row.
        idLabel->setFixedWidth(100);
        rowLayout->addWidget(idLabel);
        // Label and client name get equal stretch and share the width the fixed columns leave; an
        // empty text still takes its column.
        for (const QString& text : {record.label, record.clientName}) {
            auto* label = makeRowLabel(text, QStringLiteral("font-size: 12px; color: %1;").arg(textColour));
            label->setMinimumWidth(80);
            rowLayout->addWidget(label, 1);
        }
        auto* timeLabel = makeRowLabel(formatRelativeTime(record.lastHeartbeat, now),
                                       QStringLiteral("font-size: 11px; color: #8892b0;"));
        timeLabel->setFixedWidth(100);
        timeLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        rowLayout->addWidget(timeLabel);

        frame->setCursor(Qt::PointingHandCursor);
        // The dialog watches each frame's events; eventFilter finds the frame again by pointer in
        // rows.
        frame->installEventFilter(this);
        rows.push_back({frame, record.id, record.label, record.clientName, record.online});
        if (record.online) {
            onlineList->addWidget(frame);
            ++online;
        } else {
            offlineList->addWidget(frame);
        }
    }
    // The offline count is what remains: 5 rows with 2 online give ONLINE (2) and OFFLINE (3).
    updateHeaders(online, static_cast<int>(rows.size()) - online);
}

void CompanyClientsDialog::updateHeaders(int online, int offline)
{
    onlineHeader->setText(QStringLiteral("● ") + tr("ONLINE (%1)").arg(online));
    offlineHeader->setText(QStringLiteral("● ") + tr("OFFLINE (%1)").arg(offline));
    // A group with a count of zero shows no title, so with no clients, or none matching, neither
    // header is visible.
    onlineHeader->setVisible(online > 0);
    offlineHeader->setVisible(offline > 0);
}

void CompanyClientsDialog::applyFilter(const QString& text)
{
    // Trimmed and lower-cased once, and each field is lower-cased below, so matching is a
    // case-insensitive substring test: " PC " becomes "pc" and matches a client named "Office-PC".
    const QString needle = text.trimmed().toLower();
    int online = 0;
    int offline = 0;
    for (const ClientRow& row : rows) {
        // The raw and the formatted ID are both tested, so an ID typed either way is found.
        const bool visible = needle.isEmpty() || row.clientId.toLower().contains(needle)
                             || formatClientId(row.clientId).toLower().contains(needle)
                             || row.label.toLower().contains(needle) || row.clientName.toLower().contains(needle);
        row.widget->setVisible(visible);
        if (visible) {
            // Only visible rows are counted, so the headers give the filtered numbers and a group
            // with no match loses its title.
            ++(row.online ? online : offline);
        }
    }
    updateHeaders(online, offline);
}

bool CompanyClientsDialog::eventFilter(QObject* watched, QEvent* event)
{
    // A double-click on a row's label reaches the row through the label, which ignores it.
    if (event->type() == QEvent::MouseButtonDblClick) {
        // Only frames held in rows are matched; any other object falls through to the base filter.
        for (const ClientRow& row : rows) {
            if (row.widget == watched) {
                selectedId = row.clientId;
                // The ID is stored before accept, so a caller that sees the dialog accepted can
                // read it; returning true consumes the event.
                accept();
                return true;
            }
        }
    }
    return QDialog::eventFilter(watched, event);
}

QString CompanyClientsDialog::formatRelativeTime(const QString& isoTime)
{
    // Measures against the current UTC time; the two-argument form takes a fixed time instead.
    return formatRelativeTime(isoTime, QDateTime::currentDateTimeUtc());
}

QString CompanyClientsDialog::formatRelativeTime(const QString& isoTime, const QDateTime& now)
{
    if (isoTime.isEmpty()) {
        return QString();
    }
    // Fractional seconds are accepted; text that does not parse gives an invalid time and is
    // returned as received.
    QDateTime time = QDateTime::fromString(isoTime, Qt::ISODateWithMs);
    if (!time.isValid()) {
        return isoTime;
    }
    if (time.timeSpec() == Qt::LocalTime) {
        // No zone given: the same date and clock time in UTC.
        time = QDateTime(time.date(), time.time(), QTimeZone::utc());
    }
    // Positive when the heartbeat lies before now.
    const qint64 seconds = time.secsTo(now);
    // A heartbeat ahead of now gives a negative difference, shown as 0 s. Integer division
    // truncates: 90 s gives "1 min ago", 7200 s "2 h ago", 200000 s "2 d ago".
    if (seconds < SecondsPerMinute) {
        return QObject::tr("%1 s ago").arg(std::max<qint64>(seconds, 0));
    }
    if (seconds < SecondsPerHour) {
        return QObject::tr("%1 min ago").arg(seconds / SecondsPerMinute);
    }
    if (seconds < SecondsPerDay) {
        return QObject::tr("%1 h ago").arg(seconds / SecondsPerHour);
    }
    return QObject::tr("%1 d ago").arg(seconds / SecondsPerDay);
}

} // namespace kivanto
