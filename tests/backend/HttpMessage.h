#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>

namespace kivanto::test {

// One HTTP/1.1 request as it came off the wire, with its body undecoded.
struct HttpRequest {
    quint64 connectionId = 0; // which connection of the server carried it, numbered from 1
    QString peerAddress;      // the client's address, as an echo service sees it
    QByteArray method;
    QByteArray target;  // the request target exactly as sent (path and query, still percent-encoded)
    QString path;       // the decoded path, without the query
    QByteArray version; // "HTTP/1.1" or "HTTP/1.0"
    QList<QPair<QByteArray, QByteArray>> headers; // in arrival order, names as sent
    QByteArray body;
    QString route; // the backend route it matched ("POST /sessions/{id}/close"), set by the backend; empty when none

    // The first header of that name (compared without case), or an empty array.
    QByteArray header(const QByteArray& name) const;
    bool hasHeader(const QByteArray& name) const;
    // The body parsed as JSON; null when empty or not JSON.
    nlohmann::json json() const;
};

struct HttpResponse {
    int status = 200;
    QByteArray body;
    QByteArray contentType = "application/json";
    QList<QPair<QByteArray, QByteArray>> headers; // besides Content-Type, Content-Length and Connection

    static HttpResponse json(int status, const nlohmann::json& body);
    static HttpResponse detail(int status, const QString& text); // {"detail": text}
};

QByteArray reasonPhrase(int status);

// A member of a JSON body as text: only when the body is an object and the member a string.
std::optional<QString> stringMember(const nlohmann::json& body, const char* name);

} // namespace kivanto::test
