#pragma once

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>

namespace kivanto {

// Sends the help desk a prefilled ticket with the client's version, `clientId` and the last two hours of the
// client's and the service's logs, then opens the ticket page (or the new-ticket page) in the browser. `parent`
// owns the request; `done` runs once the report is over.
void submitHelpDeskReport(const QString& clientId, QObject* parent, std::function<void()> done);

namespace helpdesk {

struct LogFile {
    QString name; // the attachment's file name
    QString path;
};

// The three logs a report reads, in order.
QList<LogFile> defaultLogs();

// The lines of the log at `path` from `cutOff` on, with the continuation lines that follow an included one.
QByteArray logExcerpt(const QString& path, const QDateTime& cutOff);

// The help desk's language: the stored setting, else the system locale's first two letters; "en" unless supported.
QString pickLanguage(const QString& setting, const QString& systemLocaleName);

// The report against the help desk at `baseUrl`, with these logs and this current time.
void submitReport(const QString& clientId, QObject* parent, std::function<void()> done, const QString& baseUrl,
                  const QList<LogFile>& logs, const QDateTime& now);

} // namespace helpdesk

} // namespace kivanto
