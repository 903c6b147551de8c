/*
 * Holds the test-only control handlers for the backend. Each handler takes the parsed request body
 * and acts on one part of TestBackend: the request log and injected faults, the session model, the
 * signaling endpoint, the STUN responder, the relay node, or the update and help-desk web servers.
 * Handlers that change state check every member before their first call into the backend. Handlers
 * that read state turn recorded data into JSON arrays. Both kinds answer 200, either with ok() or
 * with a small object. The AdminRoutes table binds each handler to a method and path, and
 * handleAdminRequest walks that table in order.
 */
#include "backend/AdminRoutes.h"

#include "backend/TestBackend.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>

namespace kivanto::test {

namespace {

using nlohmann::json;

// The common 200 reply of handlers that only change state.
HttpResponse ok()
{
    return HttpResponse::json(200, {{"status", "ok"}});
}

// A member that is an integer within [min, max]; empty when the body is no object or the member is missing,
// of another type or out of range.
std::optional<qint64> integerMember(const json& body, const char* name, qint64 min, qint64 max)
{
    const json member = body.is_object() ? body.value(name, json()) : json();
    // An unsigned value is first compared as unsigned against max, so a huge number never reaches
    // the signed read. Both bounds are inclusive: frames 0 against [1, INT_MAX] is refused, and
    // frames 1 passes.
    if (!member.is_number_integer() || (member.is_number_unsigned() && member.get<quint64>() > quint64(max))
        || member.get<qint64>() < min || member.get<qint64>() > max) {
        return std::nullopt;
    }
    return member.get<qint64>();
}

std::optional<bool> booleanMember(const json& body, const char* name)
{
    const json member = body.is_object() ? body.value(name, json()) : json();
    // Only a real JSON boolean counts; 1 or "true" give nothing.
    return member.is_boolean() ? std::optional(member.get<bool>()) : std::nullopt;
}

// A non-empty array of byte strings, each written as pairs of hex digits (QByteArray::fromHex alone would skip
// what it cannot read).
std::optional<QList<QByteArray>> hexWrites(const json& value)
{
    // An empty array is refused like a non-array, so every accepted list carries at least one
    // write.
    if (!value.is_array() || value.empty()) {
        return std::nullopt;
    }
    QList<QByteArray> writes;
    for (const json& write : value) {
        const std::string* text = write.is_string() ? &write.get_ref<const std::string&>() : nullptr;
        // Each element must be a string of even length made only of hex digits. For example,
        // "0aff" gives the bytes 0x0A 0xFF, while "0af" or "0g" fails the whole list.
        if (!text || text->size() % 2 != 0 || !std::all_of(text->begin(), text->end(), [](char c) {
                return std::isxdigit(static_cast<unsigned char>(c)) != 0;
            })) {
            return std::nullopt;
        }
        writes.append(QByteArray::fromHex(QByteArray::fromStdString(*text)));
    }
    return writes;
}

// ---- Requests and faults

json requestJson(const HttpRequest& request)
{
    // Headers become an array of [name, value] pairs rather than an object, which keeps their
    // order and any repeated names.
    json headers = json::array();
    for (const auto& [name, value] : request.headers) {
        headers.push_back({name.toStdString(), value.toStdString()});
    }
    return {{"connection", request.connectionId},     {"method", request.method.toStdString()},
            {"target", request.target.toStdString()}, {"path", request.path.toStdString()},
            {"route", request.route.toStdString()},   {"headers", headers},
            {"body", request.body.toStdString()}};
}

HttpResponse listRequests(TestBackend& backend, const json&)
{
    json all = json::array();
    // Every recorded request is returned in full, body included, in the order the backend lists
    // them.
    for (const HttpRequest& recordedRequest : backend.requests()) {
        all.push_back(requestJson(recordedRequest));
    }
    return HttpResponse::json(200, {{"requests", all}});
}

HttpResponse clearRequests(TestBackend& backend, const json&)
{
    backend.clearRequests();
    return ok();
}

HttpResponse setFault(TestBackend& backend, const json& body)
{
    const std::optional<QString> route = stringMember(body, "route");
    // A fault may only target a route the backend serves: one of the model's routes, or the
    // public-IP, manifest, artifact or help-desk route.
    if (!route
        || (!BackendModel::Routes.contains(*route) && *route != TestBackend::PublicIpRoute
            && *route != WebServers::ManifestRoute && *route != WebServers::ArtifactRoute
            && *route != WebServers::HelpDeskRoute)) {
        return HttpResponse::detail(422, QStringLiteral("route must be one of the backend's routes"));
    }
    // Fault::fromJson reads the rest of the body. Its result is checked together with session_id,
    // so both failures share one 422 message.
    const std::optional<TestBackend::Fault> fault = TestBackend::Fault::fromJson(body);
    // A missing session_id is passed on as an empty string; a present session_id that is not a
    // string is refused.
    const json sessionId = body.value("session_id", json(""));
    if (!fault || !sessionId.is_string()) {
        return HttpResponse::detail(422, QStringLiteral("malformed fault"));
    }
    backend.setFault(*route, *fault, QString::fromStdString(sessionId.get<std::string>()));
    return ok();
}

HttpResponse releaseHeld(TestBackend& backend, const json& body)
{
    // A body that is not an object leaves all three members null, which fails the type checks.
    // Absent members default to an empty route, an empty session_id and a count of -1, all passed
    // on unchanged.
    const json route = body.is_object() ? body.value("route", json("")) : json();
    const json sessionId = body.is_object() ? body.value("session_id", json("")) : json();
    const json count = body.is_object() ? body.value("count", json(-1)) : json();
    if (!route.is_string() || !sessionId.is_string() || !count.is_number_integer()) {
        return HttpResponse::detail(422, QStringLiteral("route and session_id must be text, count an integer"));
    }
    return HttpResponse::json(
        200,
        {{"released", backend.releaseHeld(QString::fromStdString(route.get<std::string>()),
                                          QString::fromStdString(sessionId.get<std::string>()), count.get<int>())}});
}

HttpResponse clearFaults(TestBackend& backend, const json&)
{
    backend.clearFaults();
    return ok();
}

HttpResponse setPublicIp(TestBackend& backend, const json& body)
{
    // A missing or null answer, or a body that is not an object, passes nullopt on; only a string
    // sets the answer bytes.
    const json answer = body.is_object() ? body.value("answer", json()) : json();
    if (!answer.is_null() && !answer.is_string()) {
        return HttpResponse::detail(422, QStringLiteral("answer must be text"));
    }
    backend.setPublicIpAnswer(answer.is_string() ? std::optional(QByteArray::fromStdString(answer.get<std::string>()))
                                                 : std::nullopt);
    return ok();
}

HttpResponse expireTokens(TestBackend& backend, const json& body)
{
    // A missing client_id becomes an empty string, which BackendModel::expireTokens treats as
    // every client.
    backend.model().expireTokens(stringMember(body, "client_id").value_or(QString()));
    return ok();
}

// ---- Sessions

HttpResponse listSessions(TestBackend& backend, const json&)
{
    // Sessions and the recorded SESSION_HEARTBEAT messages are returned together in one reply.
    json sessions = json::array();
    for (const BackendModel::Session& session : backend.model().sessions()) {
        sessions.push_back({{"session_id", session.id.toStdString()},
                            {"state", session.state.toStdString()},
                            {"master_client_id", session.masterClientId.toStdString()},
                            {"target_client_id", session.targetClientId.toStdString()},
                            {"connection_method", session.connectionMethod.toStdString()},
                            {"close_reason", session.closeReason.toStdString()}});
    }
    json heartbeats = json::array();
    for (const BackendModel::Heartbeat& heartbeat : backend.model().heartbeats()) {
        heartbeats.push_back(
            {{"client_id", heartbeat.clientId.toStdString()}, {"session_id", heartbeat.sessionId.toStdString()}});
    }
    return HttpResponse::json(200, {{"sessions", sessions}, {"heartbeats", heartbeats}});
}

HttpResponse dropIce(TestBackend& backend, const json& body)
{
    const std::optional<bool> drop = booleanMember(body, "drop");
    // An absent session_id defaults to empty, which BackendModel::dropIce takes as all sessions;
    // drop itself has no default.
    const json sessionId = body.is_object() ? body.value("session_id", json("")) : json();
    if (!drop || !sessionId.is_string()) {
        return HttpResponse::detail(422, QStringLiteral("drop (a boolean) is required, session_id is text"));
    }
    backend.model().dropIce(*drop, QString::fromStdString(sessionId.get<std::string>()));
    return ok();
}

// ---- Signaling

HttpResponse signalingConnections(TestBackend& backend, const json&)
{
    json all = json::array();
    for (const SignalingEndpoint::Connection& connection : backend.signaling().connections()) {
        all.push_back({{"connection", connection.id},
                       {"client_id", connection.clientId.toStdString()},
                       {"authenticated", connection.authenticated},
                       {"open", connection.open},
                       {"close_code", connection.open ? json(nullptr) : json(connection.closeCode)},
                       {"close_reason", connection.closeReason.toStdString()}});
    }
    return HttpResponse::json(200, {{"connections", all}});
}

HttpResponse signalingReceived(TestBackend& backend, const json&)
{
    json all = json::array();
    // Messages are returned with their raw text, without parsing it.
    for (const SignalingEndpoint::Message& message : backend.signaling().received()) {
        all.push_back({{"connection", message.connection},
                       {"client_id", message.clientId.toStdString()},
                       {"text", message.text.toStdString()}});
    }
    return HttpResponse::json(200, {{"messages", all}});
}

HttpResponse clearSignalingReceived(TestBackend& backend, const json&)
{
    backend.signaling().clearReceived();
    return ok();
}

HttpResponse setSignalingBehaviour(TestBackend& backend, const json& body)
{
    const std::optional<SignalingEndpoint::Behaviour> behaviour = SignalingEndpoint::Behaviour::fromJson(body);
    if (!behaviour) {
        return HttpResponse::detail(422, QStringLiteral("malformed behaviour"));
    }
    backend.signaling().setBehaviour(*behaviour);
    return ok();
}

HttpResponse signalingPush(TestBackend& backend, const json& body)
{
    // "text" goes out exactly as given (it need not be JSON); "message" is any JSON value, sent compact.
    const std::optional<QString> clientId = stringMember(body, "client_id");
    std::optional<QString> text = stringMember(body, "text");
    // text wins when both members are given; message is used only when no text was read. For
    // example, {"message": {"a": 1}} sends {"a":1}.
    if (!text && body.is_object() && body.contains("message")) {
        text = QString::fromStdString(body["message"].dump());
    }
    if (!clientId || !text) {
        return HttpResponse::detail(422, QStringLiteral("client_id and text or message are required"));
    }
    return HttpResponse::json(200, {{"delivered", backend.signaling().push(*clientId, *text)}});
}

HttpResponse signalingClose(TestBackend& backend, const json& body)
{
    const std::optional<QString> clientId = stringMember(body, "client_id");
    // A missing code means 1000; closeCodeFromJson decides which other values pass.
    const std::optional<QWebSocketProtocol::CloseCode> code =
        SignalingEndpoint::closeCodeFromJson(body.is_object() ? body.value("code", json(1000)) : json());
    if (!clientId || !code) {
        return HttpResponse::detail(422, QStringLiteral("client_id and a code from 1000 to 1015 are required"));
    }
    // reason is optional and defaults to empty.
    const QString reason = stringMember(body, "reason").value_or(QString());
    return HttpResponse::json(200, {{"closed", backend.signaling().close(*clientId, *code, reason)}});
}

// ---- STUN

HttpResponse stunRequests(TestBackend& backend, const json&)
{
    json all = json::array();
    for (const StunResponder::Request& request : backend.stun().requests()) {
        // Servers are numbered from 1 in the reply, one more than the enum value, which matches
        // the numbering scriptStun accepts. The transaction id is shown as hex.
        all.push_back({{"server", static_cast<int>(request.server) + 1},
                       {"from", request.from.toString().toStdString()},
                       {"from_port", request.fromPort},
                       {"transaction_id", request.transactionId.toHex().toStdString()}});
    }
    return HttpResponse::json(200, {{"requests", all}});
}

HttpResponse clearStun(TestBackend& backend, const json&)
{
    // Clearing drops both the scripted answers and the recorded requests.
    backend.stun().clearScripts();
    backend.stun().clearRequests();
    return ok();
}

HttpResponse scriptStun(TestBackend& backend, const json& body)
{
    const json server = body.is_object() ? body.value("server", json()) : json();
    const json datagrams = body.is_object() ? body.value("datagrams", json()) : json();
    // server must be an integer from 1 to ServerCount; for example, 2 becomes enum value 1 at the
    // script call below.
    if (!server.is_number_integer() || server.get<int>() < 1 || server.get<int>() > StunResponder::ServerCount
        || !datagrams.is_array()) {
        return HttpResponse::detail(422, QStringLiteral("server (1 or 2) and datagrams (an array) are required"));
    }
    StunResponder::Answer answer;
    // All datagrams are parsed before anything is scripted, so one bad entry rejects the call and
    // leaves the previous script in place.
    for (const json& entry : datagrams) {
        const std::optional<StunResponder::Datagram> datagram = StunResponder::Datagram::fromJson(entry);
        if (!datagram) {
            return HttpResponse::detail(422, QStringLiteral("malformed datagram"));
        }
        answer.append(*datagram);
    }
    backend.stun().script(static_cast<StunResponder::Server>(server.get<int>() - 1), answer);
    return ok();
}

// ---- Relay node

HttpResponse relayCloseAfterFrames(TestBackend& backend, const json& body)
{
    const std::optional<QString> sessionId = stringMember(body, "session_id");
    // The upper bound is the int maximum, so the cast to int at the call cannot overflow; frames
    // must be at least 1.
    const std::optional<qint64> frames = integerMember(body, "frames", 1, std::numeric_limits<int>::max());
    if (!sessionId || !frames) {
        return HttpResponse::detail(422, QStringLiteral("session_id and frames (1 or more) are required"));
    }
    backend.relay().closeAfterFrames(*sessionId, int(*frames));
    return ok();
}

HttpResponse relayDropBeforeHandshake(TestBackend& backend, const json& body)
{
    // Here 0 is allowed, unlike frames in relayCloseAfterFrames.
    const std::optional<qint64> count = integerMember(body, "count", 0, std::numeric_limits<int>::max());
    if (!count) {
        return HttpResponse::detail(422, QStringLiteral("count (0 or more) is required"));
    }
    backend.relay().dropBeforeHandshake(int(*count));
    return ok();
}

HttpResponse relayHoldHandshakes(TestBackend& backend, const json& body)
{
    const std::optional<bool> hold = booleanMember(body, "hold");
    if (!hold) {
        return HttpResponse::detail(422, QStringLiteral("hold (a boolean) is required"));
    }
    backend.relay().holdHandshakes(*hold);
    return ok();
}

HttpResponse relayStall(TestBackend& backend, const json& body)
{
    const std::optional<bool> stalled = booleanMember(body, "stalled");
    if (!stalled) {
        return HttpResponse::detail(422, QStringLiteral("stalled (a boolean) is required"));
    }
    backend.relay().setStalled(*stalled);
    return ok();
}

HttpResponse relayCloseSession(TestBackend& backend, const json& body)
{
    const std::optional<QString> sessionId = stringMember(body, "session_id");
    if (!sessionId) {
        return HttpResponse::detail(422, QStringLiteral("session_id is required"));
    }
    backend.relay().closeSession(*sessionId);
    return ok();
}

HttpResponse relayInject(TestBackend& backend, const json& body)
{
    const std::optional<QString> sessionId = stringMember(body, "session_id");
    // writes go through hexWrites, so every entry is checked before anything is injected. The
    // reply reports inject's result under connections.
    const std::optional<QList<QByteArray>> writes = hexWrites(body.is_object() ? body.value("writes", json()) : json());
    if (!sessionId || !writes) {
        return HttpResponse::detail(422, QStringLiteral("session_id and writes (hex strings) are required"));
    }
    return HttpResponse::json(200, {{"connections", backend.relay().inject(*sessionId, *writes)}});
}

// ---- The table

// ---- Update web server and help desk

HttpResponse setManifest(TestBackend& backend, const json& body)
{
    // When the body is not an object, the fallback 0 is neither null nor text, so the call answers
    // 422. An object without a body member, or with body null, passes nullopt.
    const json bytes = body.is_object() ? body.value("body", json()) : json(0);
    if (!bytes.is_null() && !bytes.is_string()) {
        return HttpResponse::detail(422, QStringLiteral("body must be text or null"));
    }
    backend.web().setManifest(bytes.is_null() ? std::nullopt
                                              : std::optional(QByteArray::fromStdString(bytes.get<std::string>())));
    return ok();
}

HttpResponse setArtifact(TestBackend& backend, const json& body)
{
    const std::optional<QString> name = stringMember(body, "name");
    const std::optional<QString> bytes = stringMember(body, "base64");
    if (!name || !bytes) {
        return HttpResponse::detail(422, QStringLiteral("name and base64 must be text"));
    }
    // The base64 text is read as Latin-1 and decoded with QByteArray::fromBase64 without further
    // checks here.
    backend.web().setArtifact(*name, QByteArray::fromBase64(bytes->toLatin1()));
    return ok();
}

HttpResponse setHelpDeskReply(TestBackend& backend, const json& body)
{
    // An empty object clears the reply; any other body needs both status and body.
    if (body.is_object() && body.empty()) {
        backend.web().setHelpDeskReply(std::nullopt);
        return ok();
    }
    // status is limited to 100..599 inclusive, so 99 or 600 answer 422.
    const std::optional<qint64> status = integerMember(body, "status", 100, 599);
    const std::optional<QString> text = stringMember(body, "body");
    if (!status || !text) {
        return HttpResponse::detail(422, QStringLiteral("status must be an HTTP status and body text"));
    }
    HttpResponse reply;
    reply.status = int(*status);
    reply.body = text->toUtf8();
    backend.web().setHelpDeskReply(reply);
    return ok();
}

HttpResponse helpDeskReports(TestBackend& backend, const json&)
{
    json all = json::array();
    // Each report is a list of multipart form parts and becomes an array of objects, so reports is
    // an array of arrays.
    for (const auto& form : backend.web().reports()) {
        json parts = json::array();
        for (const WebServers::FormPart& part : form) {
            parts.push_back({{"name", part.name.toStdString()},
                             {"filename", part.fileName.toStdString()},
                             {"content_type", part.contentType.toStdString()},
                             {"body", part.body.toStdString()}});
        }
        all.push_back(parts);
    }
    return HttpResponse::json(200, {{"reports", all}});
}

// One table row: the HTTP method, the path relative to the admin prefix, and the handler that
// receives the parsed body.
struct AdminRoute {
    const char* method;
    QLatin1String path; // below TestBackend::AdminPrefix
    HttpResponse (*handle)(TestBackend& backend, const json& body);
};

// clang-format off
const AdminRoute AdminRoutes[] = {
    {"GET", QLatin1String("requests"), listRequests},
    {"POST", QLatin1String("requests/clear"), clearRequests},
    {"POST", QLatin1String("faults"), setFault},
    {"POST", QLatin1String("faults/clear"), clearFaults},
    {"POST", QLatin1String("faults/release"), releaseHeld},
    {"POST", QLatin1String("public-ip"), setPublicIp},
    {"POST", QLatin1String("tokens/expire"), expireTokens},

    {"GET", QLatin1String("sessions"), listSessions},
    {"POST", QLatin1String("sessions/ice"), dropIce},

    {"GET", QLatin1String("signaling/connections"), signalingConnections},
    {"GET", QLatin1String("signaling/received"), signalingReceived},
    {"POST", QLatin1String("signaling/received/clear"), clearSignalingReceived},
    {"POST", QLatin1String("signaling/behaviour"), setSignalingBehaviour},
    {"POST", QLatin1String("signaling/push"), signalingPush},
    {"POST", QLatin1String("signaling/close"), signalingClose},

    {"GET", QLatin1String("stun/requests"), stunRequests},
    {"POST", QLatin1String("stun/clear"), clearStun},
    {"POST", QLatin1String("stun/script"), scriptStun},

    {"POST", QLatin1String("relay/close-after-frames"), relayCloseAfterFrames},
    {"POST", QLatin1String("relay/drop-before-handshake"), relayDropBeforeHandshake},
    {"POST", QLatin1String("relay/hold-handshakes"), relayHoldHandshakes},
    {"POST", QLatin1String("relay/stall"), relayStall},
    {"POST", QLatin1String("relay/close-session"), relayCloseSession},
    {"POST", QLatin1String("relay/inject"), relayInject},

    {"POST", QLatin1String("downloads/manifest"), setManifest},
    {"POST", QLatin1String("downloads/artifact"), setArtifact},
    {"POST", QLatin1String("helpdesk/reply"), setHelpDeskReply},
    {"GET", QLatin1String("helpdesk/reports"), helpDeskReports},
};
// clang-format on

} // namespace

HttpResponse handleAdminRequest(TestBackend& backend, const HttpRequest& request)
{
    // Strips the admin prefix by length only, so the request path is expected to begin with it
    // already; "<prefix>faults" becomes "faults".
    const QString path = request.path.mid(TestBackend::AdminPrefix.size());
    bool otherMethod = false;
    // The table is searched in order. A path match with the wrong method is remembered and the
    // search goes on, so GET faults answers 405 while GET on an unknown path answers 404.
    for (const AdminRoute& route : AdminRoutes) {
        if (path != route.path) {
            continue;
        }
        if (request.method == route.method) {
            // The body is parsed only once both path and method match.
            return route.handle(backend, request.json());
        }
        otherMethod = true;
    }
    return otherMethod ? HttpResponse::detail(405, QStringLiteral("Method Not Allowed"))
                       : HttpResponse::detail(404, QStringLiteral("Not Found"));
}

} // namespace kivanto::test
