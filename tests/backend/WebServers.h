#pragma once

#include "backend/HttpMessage.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include <optional>

namespace kivanto::test {

// The update web server and the help desk, served on the backend's own port: the manifest and the artifacts
// under "/download/", the help desk's prefill form, which is recorded part by part.
class WebServers {
public:
    static inline const QString ManifestRoute = QStringLiteral("GET /download/KivantoLinux.json");
    static inline const QString ArtifactRoute = QStringLiteral("GET /download/{name}");
    static inline const QString HelpDeskRoute = QStringLiteral("POST /HelpDesk/PrefillTicket/1/496/");

    struct FormPart {
        QString name;
        QString fileName; // empty when the part has none
        QByteArray contentType;
        QByteArray body;
    };

    // The route key of a request to these servers, or empty.
    static QString routeOf(const QByteArray& method, const QByteArray& target);
    // The parts of a multipart/form-data body in order; empty when it is not one.
    static std::optional<QList<FormPart>> parseForm(const HttpRequest& request);

    // The manifest's bytes; unset, the manifest route answers 404.
    void setManifest(const std::optional<QByteArray>& bytes) { manifest = bytes; }
    // An artifact under its (decoded) name; served with Content-Length.
    void setArtifact(const QString& name, const QByteArray& bytes) { artifacts.insert(name, bytes); }
    // The help desk's answer; by default {"success": true, "url": "<ownUrl>/HelpDesk/Ticket/<n>"}.
    void setHelpDeskReply(const std::optional<HttpResponse>& reply) { helpDeskReply = reply; }
    // Every form the help desk received, in arrival order (an unparsable body is an empty form).
    const QList<QList<FormPart>>& reports() const { return forms; }

    HttpResponse handle(const HttpRequest& request, const QString& ownUrl);

private:
    std::optional<QByteArray> manifest;
    QHash<QString, QByteArray> artifacts;
    std::optional<HttpResponse> helpDeskReply;
    QList<QList<FormPart>> forms;
};

} // namespace kivanto::test
