/*
 * Builds and sends a help-desk report. submitHelpDeskReport supplies the configured server, the
 * three default logs and the current time to submitReport. submitReport writes the last two hours
 * of each log, as cut by logExcerpt, into a temporary directory. It posts a multipart form with a
 * subject and those files to the prefill address. When the reply finishes, it opens either the
 * page the JSON answer names (pageFromReply) or the new-ticket page, with a language from
 * pickLanguage. The temporary directory outlives submitReport and is removed in the reply's
 * handler, after `done` has run.
 */
#include "ui/HelpDeskReporter.h"

#include "core/BuildConfig.h"
#include "core/LogText.h"
#include "core/QtFormat.h"
#include "ui/ClientVersion.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QHttpMultiPart>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSettings>
#include <QTemporaryDir>
#include <QUrl>

#include <spdlog/spdlog.h>

namespace kivanto {

namespace {

const QString PREFILL_URL =
    QString::fromUtf8(buildconfig::HelpDeskUrl) + QStringLiteral("/HelpDesk/PrefillTicket/1/496/");
const QString FALLBACK_URL =
    QString::fromUtf8(buildconfig::HelpDeskUrl) + QStringLiteral("/HelpDesk/AddNewTicket/1/496/Kivanto/");

// Only the path parts, without a server. submitReport appends them to the `baseUrl` it is given,
// so the same code can address a server other than the built-in one.
const QString PrefillPath = QStringLiteral("/HelpDesk/PrefillTicket/1/496/");
const QString FallbackPath = QStringLiteral("/HelpDesk/AddNewTicket/1/496/Kivanto/");

// The stored setting comes from the client's own settings store. A missing key reads as an empty
// string, which pickLanguage takes as "use the system locale".
QString helpDeskLang()
{
    const QSettings store(QStringLiteral("Kivanto"), QStringLiteral("KivantoClient"));
    return helpdesk::pickLanguage(store.value(QStringLiteral("general/language"), QString()).toString(),
                                  QLocale::system().name());
}

// One plain form field. `name` is placed between the quotes of the Content-Disposition header as
// given, and the value is sent as UTF-8.
QHttpPart textPart(const QString& name, const QString& value)
{
    QHttpPart part;
    part.setHeader(QNetworkRequest::ContentDispositionHeader, QStringLiteral("form-data; name=\"%1\"").arg(name));
    part.setBody(value.toUtf8());
    return part;
}

// The page the reply names, or empty when it names none.
QString pageFromReply(QNetworkReply* reply, const QString& language)
{
    // A network or HTTP error yields an empty page, and the caller then opens the new-ticket page
    // instead.
    if (reply->error() != QNetworkReply::NoError) {
        spdlog::warn("HelpDesk POST failed: {}", reply->errorString());
        return {};
    }
    // The body can be read only once, so the same bytes are both logged (escaped) and parsed.
    const QByteArray body = reply->readAll();
    spdlog::info("HelpDesk response: status={}, body='{}'",
                 reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), escapeForLog(body.toStdString()));
    // The branches check the shape in order: JSON that doesn't parse, a top level that isn't an
    // object, a "success" present but not boolean, and a "url" present but not a string. The first
    // that fails is logged, and the result is empty.
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    QString error;
    if (parseError.error != QJsonParseError::NoError) {
        error = parseError.errorString();
    } else if (!document.isObject()) {
        error = QStringLiteral("the response is not a JSON object");
    } else if (const QJsonValue success = document.object().value(QLatin1String("success"));
               !success.isUndefined() && !success.isBool()) {
        error = QStringLiteral("\"success\" is not a boolean");
    } else if (const QJsonValue url = document.object().value(QLatin1String("url"));
               !url.isUndefined() && !url.isString()) {
        error = QStringLiteral("\"url\" is not a string");
    }
    if (!error.isEmpty()) {
        spdlog::warn("HelpDesk: failed to parse response JSON: {}", error);
        return {};
    }
    const QJsonObject object = document.object();
    // Both fields may be absent after the checks above. An absent "success" reads as false through
    // toBool, so a reply needs "success": true and a "url" to name a page.
    if (!object.value(QLatin1String("success")).toBool() || !object.contains(QLatin1String("url"))) {
        spdlog::warn("HelpDesk: response JSON missing success/url fields");
        return {};
    }
    QString page = object.value(QLatin1String("url")).toString();
    // The page opens in whatever handles its scheme on this desktop: a file, a program's own scheme or a
    // plain-text page is not what a help desk hands out.
    if (QUrl(page).scheme() != QLatin1String("https")) {
        spdlog::warn("HelpDesk: the reply's page is not an https address; opening the default page");
        return {};
    }
    if (!page.contains(QLatin1String("lang="))) {
        page += (page.contains(QLatin1Char('?')) ? QStringLiteral("&lang=") : QStringLiteral("?lang=")) + language;
    }
    spdlog::info("HelpDesk: ticket prefilled, opening URL");
    return page;
}

} // namespace

namespace helpdesk {

// The client's log sits under $XDG_STATE_HOME, or ~/.local/state when that variable is unset or
// empty. The service's and the headless program's logs sit at one fixed system folder.
QList<LogFile> defaultLogs()
{
    QString stateHome = qEnvironmentVariable("XDG_STATE_HOME");
    if (stateHome.isEmpty()) {
        stateHome = QDir::homePath() + QStringLiteral("/.local/state");
    }
    return {
        {QStringLiteral("KivantoClient.log"), stateHome + QStringLiteral("/kivanto/KivantoClient.log")},
        {QStringLiteral("service.log"), QStringLiteral("/var/log/kivanto") + QStringLiteral("/service.log")},
        {QStringLiteral("headless.log"), QStringLiteral("/var/log/kivanto") + QStringLiteral("/headless.log")},
    };
}

// A file that can't be opened gives an empty excerpt, and submitReport then attaches nothing for
// it.
QByteArray logExcerpt(const QString& path, const QDateTime& cutOff)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        return {};
    }
    QByteArray excerpt;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine();
        // At least 20 bytes are needed so that the '[' and the 19 characters of the stamp are all
        // there before parsing them.
        if (line.size() >= 20 && line.startsWith('[')) {
            // Both programs' lines start with "[yyyy-MM-dd HH:mm:ss"; an entry's continuation lines carry no stamp.
            const QDateTime stamp =
                QDateTime::fromString(QString::fromLatin1(line.mid(1, 19)), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
            // A line whose stamp doesn't parse, or is older than `cutOff`, is left out. Unstamped
            // lines before the first included line are dropped because `excerpt` is still empty.
            // Once anything has been taken, every unstamped line is kept.
            if (stamp.isValid() && stamp >= cutOff) {
                excerpt += line;
            }
        } else if (!excerpt.isEmpty()) {
            excerpt += line;
        }
    }
    return excerpt;
}

// For example, an empty setting with locale "de_DE" gives "de", and "fr_FR" gives "en". A
// non-empty setting is compared whole, not cut to two letters, so "en_US" falls back to "en".
QString pickLanguage(const QString& setting, const QString& systemLocaleName)
{
    static const QStringList supported = {
        QStringLiteral("cs"), QStringLiteral("en"), QStringLiteral("de"), QStringLiteral("hu"),
        QStringLiteral("pl"), QStringLiteral("sk"), QStringLiteral("es"),
    };
    const QString language = setting.isEmpty() ? systemLocaleName.left(2) : setting;
    return supported.contains(language) ? language : QStringLiteral("en");
}

// The window is two hours: 7200 seconds before `now`.
void submitReport(const QString& clientId, QObject* parent, std::function<void()> done, const QString& baseUrl,
                  const QList<LogFile>& logs, const QDateTime& now)
{
    spdlog::info("Reporting issue to HelpDesk");
    const QDateTime cutOff = now.addSecs(-7200);

    // Without a directory, no request is sent, but `done` still runs so that the caller can
    // restore what it changed before the report.
    QTemporaryDir tempDir;
    if (!tempDir.isValid()) {
        spdlog::error("HelpDesk: failed to create temp directory");
        if (done) {
            done();
        }
        return;
    }
    // The directory must survive this function: the files are read while the request is sent, and
    // the finish handler removes it.
    tempDir.setAutoRemove(false);
    const QString tempPath = tempDir.path();

    QList<LogFile> attachments;
    for (const LogFile& log : logs) {
        const QByteArray excerpt = logExcerpt(log.path, cutOff);
        // A log with nothing from the last two hours, or one that couldn't be read, gets no
        // attachment.
        if (excerpt.isEmpty()) {
            continue;
        }
        QFile file(QDir(tempPath).filePath(log.name));
        // A file is attached only when its whole excerpt was written. The QFile closes at the end
        // of the loop body, before it is opened again for reading below.
        if (file.open(QIODevice::WriteOnly) && file.write(excerpt) == excerpt.size()) {
            attachments.append({log.name, file.fileName()});
        }
    }

    // The subject carries the client's version and the ID it was given, for example "Kivanto
    // v<version> - Client <id>".
    const QString version = QString::fromUtf8(ClientVersion);
    const QString subject = QStringLiteral("Kivanto v%1 - Client %2").arg(version, clientId);

    // One network manager per report, parented to `parent`. The finish handler schedules its
    // deletion.
    auto* manager = new QNetworkAccessManager(parent);
    auto* form = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    form->append(textPart(QStringLiteral("prefill"), QStringLiteral("1")));
    form->append(textPart(QStringLiteral("Subject"), subject));
    form->append(textPart(QStringLiteral("CreatorEmail"), QString()));
    form->append(textPart(QStringLiteral("CreatorName"), QString()));
    for (const LogFile& attachment : attachments) {
        // Each attachment's QFile is a child of the form, so it lives exactly as long as the form.
        // A file that no longer opens is skipped.
        auto* file = new QFile(attachment.path, form);
        if (!file->open(QIODevice::ReadOnly)) {
            delete file;
            continue;
        }
        QHttpPart part;
        part.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("text/plain"));
        part.setHeader(QNetworkRequest::ContentDispositionHeader,
                       QStringLiteral("form-data; name=\"attachments[]\"; filename=\"%1\"").arg(attachment.name));
        part.setBodyDevice(file);
        form->append(part);
    }

    const QString language = helpDeskLang();
    // The request goes to `baseUrl` plus the prefill path, whatever server `baseUrl` names.
    QNetworkRequest request{QUrl(baseUrl + PrefillPath)};
    request.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("Kivanto/%1").arg(version));
    QNetworkReply* reply = manager->post(request, form);
    // From here, the reply owns the form and, through it, the attachment files. All of them go
    // when the handler deletes the reply.
    form->setParent(reply);
    // `parent` is the handler's context object, so the handler runs only while `parent` is alive.
    // Every value it needs is captured by copy, because the function has returned by then.
    QObject::connect(reply, &QNetworkReply::finished, parent, [reply, manager, language, done, tempPath, baseUrl] {
        QString page = pageFromReply(reply, language);
        if (page.isEmpty()) {
            // The fallback is always the new-ticket page on the same base, with "?lang=" and the
            // chosen language.
            page = baseUrl + FallbackPath + QStringLiteral("?lang=") + language;
        }
        // The page opens before `done` runs and before the temporary files are removed.
        QDesktopServices::openUrl(QUrl(page));
        if (done) {
            done();
        }
        QDir(tempPath).removeRecursively();
        reply->deleteLater();
        manager->deleteLater();
    });
}

} // namespace helpdesk

void submitHelpDeskReport(const QString& clientId, QObject* parent, std::function<void()> done)
{
    // PREFILL_URL and FALLBACK_URL share the configured server; the report is addressed through it.
    Q_ASSERT(PREFILL_URL.endsWith(PrefillPath) && FALLBACK_URL.endsWith(FallbackPath));
    // The built-in values for the testable form: the configured server, the default logs and the
    // clock's current time.
    helpdesk::submitReport(clientId, parent, std::move(done), QString::fromUtf8(buildconfig::HelpDeskUrl),
                           helpdesk::defaultLogs(), QDateTime::currentDateTime());
}

} // namespace kivanto
