/*
 * Routes requests to the update server and help desk and answers them from in-memory state.
 * routeOf turns the method and the query-free path into one of three route keys, and handle
 * dispatches on that key: it serves the manifest or a named artifact, or records a multipart form
 * through parseForm and answers with the configured or default reply. The setters fill the state
 * that handle reads, and each help desk request appends to the list that reports exposes.
 */
#include "backend/WebServers.h"

#include <QUrl>

namespace kivanto::test {

namespace {

// Kept with its trailing slash so the prefix test in routeOf and the name cut in handle agree on
// where the artifact name starts.
const QByteArray DownloadPrefix = "/download/";

QByteArray targetPath(const QByteArray& target)
{
    // The target is cut at the first '?', so "/download/a.bin?v=2" yields "/download/a.bin"; a
    // target without one is returned whole.
    const qsizetype query = target.indexOf('?');
    return query < 0 ? target : target.left(query);
}

// A parameter of a header value such as `form-data; name="x"; filename="y"`, quotes removed.
QByteArray headerParameter(const QByteArray& value, const QByteArray& parameter)
{
    for (QByteArray item : value.split(';')) {
        item = item.trimmed();
        // The item must begin with the parameter name followed by '=', so asking for "name" does
        // not match a "filename=" item; matching is case-sensitive and the first match wins.
        if (item.startsWith(parameter + '=')) {
            QByteArray text = item.mid(parameter.size() + 1);
            if (text.size() >= 2 && text.startsWith('"') && text.endsWith('"')) {
                text = text.mid(1, text.size() - 2);
            }
            return text;
        }
    }
    return {};
}

} // namespace

QString WebServers::routeOf(const QByteArray& method, const QByteArray& target)
{
    const QByteArray path = targetPath(target);
    if (method == "POST" && path == "/HelpDesk/PrefillTicket/1/496/") {
        return HelpDeskRoute;
    }
    if (method == "GET" && path == DownloadPrefix + "KivantoLinux.json") {
        return ManifestRoute;
    }
    // Checked after the manifest route, so an artifact registered under the manifest's name is
    // never served; the size test gives a bare "/download/" no route.
    if (method == "GET" && path.startsWith(DownloadPrefix) && path.size() > DownloadPrefix.size()) {
        return ArtifactRoute;
    }
    return {};
}

std::optional<QList<WebServers::FormPart>> WebServers::parseForm(const HttpRequest& request)
{
    const QByteArray contentType = request.header("Content-Type");
    const QByteArray boundary = headerParameter(contentType, "boundary");
    if (!contentType.trimmed().startsWith("multipart/form-data") || boundary.isEmpty()) {
        return std::nullopt;
    }
    const QByteArray delimiter = "--" + boundary;
    const QByteArray& body = request.body;
    QList<FormPart> parts;
    // Any preamble before the first delimiter is skipped; a body with no delimiter at all falls
    // through to nullopt.
    qsizetype position = body.indexOf(delimiter);
    while (position >= 0) {
        position += delimiter.size();
        // After a delimiter comes either "--", which ends the body and returns every part read so
        // far, or CRLF and the part's headers; anything else makes the whole body unparsable.
        if (body.mid(position, 2) == "--") {
            return parts; // the closing delimiter
        }
        if (body.mid(position, 2) != "\r\n") {
            return std::nullopt;
        }
        position += 2;
        const qsizetype headersEnd = body.indexOf("\r\n\r\n", position);
        const qsizetype next = body.indexOf("\r\n" + delimiter, position);
        if (headersEnd < 0 || next < 0 || headersEnd > next) {
            return std::nullopt;
        }
        FormPart part;
        for (const QByteArray& line : body.mid(position, headersEnd - position).split('\n')) {
            const qsizetype colon = line.indexOf(':');
            const QByteArray name = line.left(colon).trimmed().toLower();
            const QByteArray value = line.mid(colon + 1).trimmed();
            if (name == "content-disposition") {
                part.name = QString::fromUtf8(headerParameter(value, "name"));
                part.fileName = QString::fromUtf8(headerParameter(value, "filename"));
            } else if (name == "content-type") {
                part.contentType = value;
            }
        }
        // For a part "...\r\n\r\nhello\r\n--B", the body is the bytes between the blank line and
        // the CRLF before the next delimiter, here "hello"; position then moves past that CRLF
        // onto the delimiter for the next round.
        part.body = body.mid(headersEnd + 4, next - headersEnd - 4);
        parts.append(part);
        position = next + 2;
    }
    return std::nullopt;
}

HttpResponse WebServers::handle(const HttpRequest& request, const QString& ownUrl)
{
    const QString route = routeOf(request.method, request.target);
    HttpResponse response;
    if (route == ManifestRoute) {
        if (!manifest) {
            return HttpResponse::detail(404, QStringLiteral("Not Found"));
        }
        response.body = *manifest;
        return response;
    }
    if (route == ArtifactRoute) {
        const QString name = QUrl::fromPercentEncoding(targetPath(request.target).mid(DownloadPrefix.size()));
        const auto artifact = artifacts.constFind(name);
        if (artifact == artifacts.constEnd()) {
            return HttpResponse::detail(404, QStringLiteral("Not Found"));
        }
        response.contentType = "application/octet-stream";
        response.body = *artifact;
        return response;
    }
    if (route == HelpDeskRoute) {
        // The form is recorded before the reply is chosen, so a custom reply or an unparsable body
        // still counts; the first request gets n = 1 in the default URL.
        forms.append(parseForm(request).value_or(QList<FormPart>()));
        if (helpDeskReply) {
            return *helpDeskReply;
        }
        return HttpResponse::json(
            200, {{"success", true},
                  {"url", (ownUrl + QStringLiteral("/HelpDesk/Ticket/%1").arg(forms.size())).toStdString()}});
    }
    return HttpResponse::detail(404, QStringLiteral("Not Found"));
}

} // namespace kivanto::test
