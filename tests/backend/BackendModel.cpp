/*
 * Keeps clients, sessions and bearer tokens in hashes and answers the HTTP API a client talks to.
 * routeOf turns method and path into a route key. handle checks the body, lets only registration
 * and login through without a token, and dispatches the rest with the caller's client id. A
 * session moves from pending on create to accepted on the target's acknowledgement, connected on
 * complete and closed on close. Messages to clients go out through signalingSink, both for session
 * events and for ICE messages forwarded by handleSignaling, which dropIce can suppress.
 */
#include "backend/BackendModel.h"

#include <QRandomGenerator>
#include <QUuid>

namespace kivanto::test {

namespace {

using nlohmann::json;

QString textOf(const json& body, const char* name)
{
    // Whenever stringMember yields nothing the result is an empty string, so callers cannot tell
    // an absent member from an empty one.
    return stringMember(body, name).value_or(QString());
}

std::string utf8(const QString& text)
{
    return text.toStdString();
}

// 32 random bytes from the system generator, URL-safe base64 without padding.
QString randomSecret()
{
    QByteArray bytes(32, Qt::Uninitialized);
    // The 32 bytes are filled as eight 32-bit words; encoded without padding they give 43
    // characters.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

HttpResponse notAnObject()
{
    return HttpResponse::detail(422, QStringLiteral("Request body must be a JSON object"));
}

} // namespace

QString BackendModel::routeOf(const QByteArray& method, const QString& path)
{
    const QStringList segments = path.split(QLatin1Char('/'));
    // The path must start with a slash and have at least two more segments. "/sessions/abc/close"
    // splits into "", "sessions", "abc", "close", while "/clients" gives only two segments and no
    // route.
    if (segments.size() < 3 || !segments[0].isEmpty()) {
        return {};
    }
    const QString& area = segments[1];
    if (method == "POST") {
        if (path == QLatin1String("/auth/auto-register")) {
            return QStringLiteral("POST /auth/auto-register");
        }
        if (path == QLatin1String("/auth/auto-login")) {
            return QStringLiteral("POST /auth/auto-login");
        }
        if (path == QLatin1String("/clients/heartbeat")) {
            return QStringLiteral("POST /clients/heartbeat");
        }
        if (path == QLatin1String("/sessions/create")) {
            return QStringLiteral("POST /sessions/create");
        }
        // The id segment must be non-empty, so "/sessions//handshake-ack" matches nothing.
        if (area == QLatin1String("sessions") && segments.size() == 4 && !segments[2].isEmpty()
            && segments[3] == QLatin1String("handshake-ack")) {
            return QStringLiteral("POST /sessions/{id}/handshake-ack");
        }
    } else if (method == "PATCH") {
        if (area == QLatin1String("sessions") && segments.size() == 4 && !segments[2].isEmpty()) {
            if (segments[3] == QLatin1String("complete")) {
                return QStringLiteral("PATCH /sessions/{id}/complete");
            }
            if (segments[3] == QLatin1String("close")) {
                return QStringLiteral("PATCH /sessions/{id}/close");
            }
        }
    } else if (method == "GET") {
        // The fixed path is tested before the {id} pattern; otherwise company-clients would be
        // read as a client id.
        if (path == QLatin1String("/clients/company-clients")) {
            return QStringLiteral("GET /clients/company-clients");
        }
        if (path == QLatin1String("/nat/relay-candidates")) {
            return QStringLiteral("GET /nat/relay-candidates");
        }
        if (area == QLatin1String("clients") && segments.size() == 3 && !segments[2].isEmpty()) {
            return QStringLiteral("GET /clients/{id}");
        }
    }
    // An empty string means no route, which handle answers with 404.
    return {};
}

HttpResponse BackendModel::handle(const HttpRequest& request)
{
    const QString route = routeOf(request.method, request.path);
    if (route.isEmpty()) {
        return HttpResponse::detail(404, QStringLiteral("Not Found"));
    }
    const json body = request.json();
    // GET requests skip the object check. Any other method needs a JSON object body, or it gets
    // 422 before authentication.
    const bool hasBody = request.method != "GET";
    if (hasBody && !body.is_object()) {
        return notAnObject();
    }

    // Registration and login are the only routes served without a bearer token.
    if (route == QLatin1String("POST /auth/auto-register")) {
        return autoRegister(body);
    }
    if (route == QLatin1String("POST /auth/auto-login")) {
        return autoLogin(body);
    }

    HttpResponse refusal;
    const std::optional<QString> caller = authenticate(request, &refusal);
    if (!caller) {
        return refusal;
    }
    // The second slash-separated section is the id: "/sessions/abc/close" gives "abc". Routes
    // without an id ignore it.
    const QString pathId = request.path.section(QLatin1Char('/'), 2, 2);
    if (route == QLatin1String("POST /clients/heartbeat")) {
        return heartbeat(*caller, body);
    }
    if (route == QLatin1String("POST /sessions/create")) {
        return createSession(*caller, body);
    }
    if (route == QLatin1String("POST /sessions/{id}/handshake-ack")) {
        return handshakeAck(*caller, pathId, body);
    }
    if (route == QLatin1String("PATCH /sessions/{id}/complete")) {
        return completeSession(*caller, pathId, body);
    }
    if (route == QLatin1String("PATCH /sessions/{id}/close")) {
        return closeSession(*caller, pathId, body);
    }
    if (route == QLatin1String("GET /clients/company-clients")) {
        return companyClients();
    }
    if (route == QLatin1String("GET /nat/relay-candidates")) {
        // Relay candidates are always an empty list.
        return HttpResponse::json(200, {{"candidates", json::array()}});
    }
    // Every other route key is handled above, so what is left is GET /clients/{id}.
    return getClient(pathId);
}

namespace {

// Refusals of the bearer token carry the challenge a real API framework sends with them.
HttpResponse unauthorized(const QString& detail)
{
    HttpResponse response = HttpResponse::detail(401, detail);
    response.headers.append(qMakePair(QByteArrayLiteral("WWW-Authenticate"), QByteArrayLiteral("Bearer")));
    return response;
}

} // namespace

std::optional<QString> BackendModel::authenticate(const HttpRequest& request, HttpResponse* refusal) const
{
    const QByteArray authorization = request.header("Authorization");
    // The header must be "Bearer " followed by at least one character. The three failures give
    // distinct details: not authenticated, invalid token and token expired.
    if (!authorization.startsWith("Bearer ") || authorization.size() <= 7) {
        *refusal = unauthorized(QStringLiteral("Not authenticated"));
        return std::nullopt;
    }
    // The token is everything after the seven-character prefix, used as is.
    const auto it = tokens.constFind(QString::fromUtf8(authorization.mid(7)));
    if (it == tokens.constEnd()) {
        *refusal = unauthorized(QStringLiteral("Invalid token"));
        return std::nullopt;
    }
    if (it->expired) {
        *refusal = unauthorized(QStringLiteral("Token expired"));
        return std::nullopt;
    }
    return it->clientId;
}

HttpResponse BackendModel::autoRegister(const json& body)
{
    // An existing client is found by fingerprint with a linear scan; an unknown fingerprint
    // creates a client with a new id.
    const QString fingerprint = textOf(body, "machine_fingerprint");
    if (fingerprint.isEmpty()) {
        return HttpResponse::detail(422, QStringLiteral("machine_fingerprint is required"));
    }
    Client* existing = nullptr;
    for (Client& client : clientsById) {
        if (client.fingerprint == fingerprint) {
            existing = &client;
            break;
        }
    }
    if (!existing) {
        Client client;
        client.id = newClientId();
        client.fingerprint = fingerprint;
        existing = &clientsById.insert(client.id, client).value();
    }
    // A machine that proves its old secret keeps it; any other registration gets a fresh one.
    const QString offeredSecret = textOf(body, "device_secret");
    // A new client has an empty secret and so always gets one; an existing client keeps its secret
    // only when device_secret matches it exactly.
    if (existing->deviceSecret.isEmpty() || offeredSecret != existing->deviceSecret) {
        existing->deviceSecret = randomSecret();
    }
    // Name and agent version are overwritten on each registration, with empty strings when the
    // members are absent.
    existing->name = textOf(body, "client_name");
    existing->agentVersion = textOf(body, "agent_version");
    const Client registered = *existing;
    // Each registration issues another token; earlier tokens are not removed.
    return HttpResponse::json(200, {{"client_id", utf8(registered.id)},
                                    {"device_secret", utf8(registered.deviceSecret)},
                                    {"token", utf8(issueToken(registered.id))},
                                    {"company_name", utf8(company)}});
}

HttpResponse BackendModel::autoLogin(const json& body)
{
    const std::optional<QString> clientId = stringMember(body, "client_id");
    const std::optional<QString> secret = stringMember(body, "device_secret");
    // Checks run in order: a bad client_id gives 422, an unknown client 404, and a wrong or
    // missing secret 401.
    if (!clientId || clientId->isEmpty()) {
        return HttpResponse::detail(422, QStringLiteral("Invalid client_id"));
    }
    const auto it = clientsById.find(*clientId);
    if (it == clientsById.end()) {
        return HttpResponse::detail(404, QStringLiteral("Client not found"));
    }
    if (!secret || *secret != it->deviceSecret) {
        return HttpResponse::detail(401, QStringLiteral("Invalid device credentials"));
    }
    const QString name = textOf(body, "client_name");
    // Unlike registration, an empty or absent client_name leaves the stored name alone.
    if (!name.isEmpty()) {
        it->name = name;
    }
    return HttpResponse::json(
        200, {{"client_id", utf8(*clientId)}, {"token", utf8(issueToken(*clientId))}, {"company_name", utf8(company)}});
}

HttpResponse BackendModel::heartbeat(const QString& caller, const json& body)
{
    const std::optional<QString> claimed = stringMember(body, "client_id");
    // client_id is optional; if it is present and non-empty, it must be the token's client.
    if (claimed && !claimed->isEmpty() && *claimed != caller) {
        return HttpResponse::detail(403, QStringLiteral("client_id does not match the token"));
    }
    // operator[] inserts a blank client if the caller has no record, so a heartbeat always lands
    // on an entry.
    Client& client = clientsById[caller];
    client.localIp = textOf(body, "local_ip");
    client.publicIp = textOf(body, "public_ip");
    client.natType = textOf(body, "nat_type");
    client.agentVersion = textOf(body, "agent_version");
    // The UTC time of this heartbeat decides is_online in clientJson.
    client.lastHeartbeat = QDateTime::currentDateTimeUtc();
    return HttpResponse::json(200, {{"status", "ok"}});
}

HttpResponse BackendModel::createSession(const QString& caller, const json& body)
{
    const QString target = textOf(body, "target_client_id");
    // An unknown target gives 404 before a request to oneself gives 400.
    if (target.isEmpty() || !clientsById.contains(target)) {
        return HttpResponse::detail(404, QStringLiteral("Target client not found"));
    }
    if (target == caller) {
        return HttpResponse::detail(400, QStringLiteral("Cannot open a session to yourself"));
    }
    Session session;
    session.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    session.masterClientId = caller;
    session.targetClientId = target;
    session.state = QStringLiteral("pending");
    session.purpose = textOf(body, "purpose");
    // The relay token is a fresh random secret for each session. It reaches the target in
    // SESSION_AUTO_ACCEPT and the caller only in this reply, since sessionJson leaves it out.
    session.relayToken = randomSecret();
    session.masterEcdhPublicKey = textOf(body, "master_ecdh_public_key");
    session.masterSpake2Element = textOf(body, "master_spake2_element");
    sessionsById.insert(session.id, session);
    // The target is signalled before the reply is built; without a sink the message is dropped.
    signalClient(target, {{"type", "SESSION_AUTO_ACCEPT"},
                          {"session_id", utf8(session.id)},
                          {"master_client_id", utf8(caller)},
                          {"master_ecdh_public_key", utf8(session.masterEcdhPublicKey)},
                          {"relay_token", utf8(session.relayToken)},
                          {"master_spake2_element", utf8(session.masterSpake2Element)}});
    json reply = sessionJson(session);
    reply["relay_token"] = utf8(session.relayToken);
    return HttpResponse::json(200, reply);
}

HttpResponse BackendModel::handshakeAck(const QString& caller, const QString& sessionId, const json& body)
{
    const auto it = sessionsById.find(sessionId);
    if (it == sessionsById.end()) {
        return HttpResponse::detail(404, QStringLiteral("Session not found"));
    }
    // Only the target may acknowledge, and only once: a second ack finds the state accepted and
    // gets 409 "Session is accepted".
    if (it->targetClientId != caller) {
        return HttpResponse::detail(403, QStringLiteral("Only the session's target may acknowledge it"));
    }
    if (it->state != QLatin1String("pending")) {
        return HttpResponse::detail(409, QStringLiteral("Session is ") + it->state);
    }
    it->state = QStringLiteral("accepted");
    it->targetEcdhPublicKey = textOf(body, "target_ecdh_public_key");
    it->targetSpake2Element = textOf(body, "target_spake2_element");
    // The master learns the target's keys through this signalling message.
    signalClient(it->masterClientId, {{"type", "SESSION_HANDSHAKE_ACK"},
                                      {"session_id", utf8(it->id)},
                                      {"state", utf8(it->state)},
                                      {"target_ecdh_public_key", utf8(it->targetEcdhPublicKey)},
                                      {"target_spake2_element", utf8(it->targetSpake2Element)}});
    return HttpResponse::json(200, sessionJson(*it));
}

HttpResponse BackendModel::completeSession(const QString& caller, const QString& sessionId, const json& body)
{
    const auto it = sessionsById.find(sessionId);
    if (it == sessionsById.end()) {
        return HttpResponse::detail(404, QStringLiteral("Session not found"));
    }
    // Either participant may complete, and any state but closed moves to connected, including a
    // session that was never acknowledged.
    if (it->masterClientId != caller && it->targetClientId != caller) {
        return HttpResponse::detail(403, QStringLiteral("Not a participant of this session"));
    }
    if (it->state == QLatin1String("closed")) {
        return HttpResponse::detail(409, QStringLiteral("Session is closed"));
    }
    const QString method = textOf(body, "connection_method");
    if (method.isEmpty()) {
        return HttpResponse::detail(422, QStringLiteral("connection_method is required"));
    }
    it->state = QStringLiteral("connected");
    it->connectionMethod = method;
    return HttpResponse::json(200, sessionJson(*it));
}

HttpResponse BackendModel::closeSession(const QString& caller, const QString& sessionId, const json& body)
{
    const auto it = sessionsById.find(sessionId);
    if (it == sessionsById.end()) {
        return HttpResponse::detail(404, QStringLiteral("Session not found"));
    }
    if (it->masterClientId != caller && it->targetClientId != caller) {
        return HttpResponse::detail(403, QStringLiteral("Not a participant of this session"));
    }
    // transferred_bytes is checked before the closed state, so a bad body on a closed session gets
    // 422 rather than 409.
    const auto bytes = body.find("transferred_bytes");
    if (bytes == body.end() || !bytes->is_number_integer()) {
        return HttpResponse::detail(422, QStringLiteral("transferred_bytes must be an integer"));
    }
    if (it->state == QLatin1String("closed")) {
        return HttpResponse::detail(409, QStringLiteral("Session is closed"));
    }
    it->state = QStringLiteral("closed");
    it->closeReason = textOf(body, "reason");
    it->transferredBytes = bytes->get<std::int64_t>();
    return HttpResponse::json(200, sessionJson(*it));
}

HttpResponse BackendModel::getClient(const QString& clientId) const
{
    const auto it = clientsById.constFind(clientId);
    if (it == clientsById.constEnd()) {
        return HttpResponse::detail(404, QStringLiteral("Client not found"));
    }
    return HttpResponse::json(200, clientJson(*it));
}

HttpResponse BackendModel::companyClients() const
{
    json clients = json::array();
    for (const Client& client : clientsById) {
        clients.push_back(clientJson(client));
    }
    return HttpResponse::json(200, {{"company_name", utf8(company)}, {"clients", clients}});
}

json BackendModel::clientJson(const Client& client) const
{
    // A device counts as online while its last heartbeat is recent (the service sends one every 30 s).
    const bool online =
        client.lastHeartbeat.isValid() && client.lastHeartbeat.secsTo(QDateTime::currentDateTimeUtc()) < 90;
    // With the 90-second limit, a device last heard from 89 s ago is online and one heard from 90
    // s ago is not. A client that never sent a heartbeat is offline with last_heartbeat null.
    // label and client_name both carry the name.
    return {{"id", utf8(client.id)},
            {"label", utf8(client.name)},
            {"client_name", utf8(client.name)},
            {"is_online", online},
            {"last_heartbeat",
             client.lastHeartbeat.isValid() ? json(utf8(client.lastHeartbeat.toString(Qt::ISODate))) : json(nullptr)}};
}

json BackendModel::sessionJson(const Session& session) const
{
    // Only the id, the state and the two participants are exposed; keys, relay token and close
    // details are left out.
    return {{"session_id", utf8(session.id)},
            {"state", utf8(session.state)},
            {"master_client_id", utf8(session.masterClientId)},
            {"target_client_id", utf8(session.targetClientId)}};
}

void BackendModel::signalClient(const QString& clientId, const json& message) const
{
    // Without a sink, messages are dropped silently.
    if (signalingSink) {
        signalingSink(clientId, message);
    }
}

void BackendModel::handleSignaling(const QString& clientId, const json& message)
{
    const QString type = textOf(message, "type");
    const QString sessionId = textOf(message, "session_id");
    // Session heartbeats are recorded for any sender and session id, without checking that the
    // session exists.
    if (type == QLatin1String("SESSION_HEARTBEAT")) {
        sessionHeartbeats.append(Heartbeat{clientId, sessionId});
        return;
    }
    // Only the three ICE message types are forwarded; any other type is ignored.
    if (type != QLatin1String("ICE_OFFER") && type != QLatin1String("ICE_ANSWER")
        && type != QLatin1String("ICE_CANDIDATE")) {
        return;
    }
    const QString target = textOf(message, "target_client_id");
    // A message is dropped when it names no target, when ICE is dropped for all sessions, or when
    // its session is in the dropped set.
    if (target.isEmpty() || iceDroppedForAll || iceDroppedSessions.contains(sessionId)) {
        return;
    }
    // The sender is the connection's client, whatever the message claims.
    json forwarded = message;
    forwarded.erase("target_client_id");
    forwarded["from_client_id"] = utf8(clientId);
    // forwardedIce counts only the messages actually passed to signalClient.
    ++forwardedIce;
    signalClient(target, forwarded);
}

void BackendModel::dropIce(bool drop, const QString& sessionId)
{
    // An empty session id switches the global flag. Turning that flag off leaves per-session
    // entries in place.
    if (sessionId.isEmpty()) {
        iceDroppedForAll = drop;
    } else if (drop) {
        iceDroppedSessions.insert(sessionId);
    } else {
        iceDroppedSessions.remove(sessionId);
    }
}

std::optional<QString> BackendModel::clientForToken(const QString& token) const
{
    const auto it = tokens.constFind(token);
    // Same lookup as authenticate, without the refusal detail; an expired token also gives
    // nothing.
    if (it == tokens.constEnd() || it->expired) {
        return std::nullopt;
    }
    return it->clientId;
}

void BackendModel::expireTokens(const QString& clientId)
{
    for (TokenEntry& entry : tokens) {
        // Tokens are marked, not removed, so authenticate can still answer Token expired. An empty
        // client id marks every token.
        if (clientId.isEmpty() || entry.clientId == clientId) {
            entry.expired = true;
        }
    }
}

// Unlike autoRegister, the secret is set at once and the fingerprint is not checked for
// duplicates; the caller gets a copy of the new client.
BackendModel::Client BackendModel::addClient(const QString& name, const QString& fingerprint)
{
    Client client;
    client.id = newClientId();
    client.deviceSecret = randomSecret();
    client.fingerprint = fingerprint;
    client.name = name;
    clientsById.insert(client.id, client);
    return client;
}

QString BackendModel::issueToken(const QString& clientId)
{
    // A token is a fresh random secret mapped to the client and starts out not expired.
    const QString token = randomSecret();
    tokens.insert(token, TokenEntry{clientId, false});
    return token;
}

// Both lookups return copies, so changing the result leaves the model unchanged.
std::optional<BackendModel::Client> BackendModel::client(const QString& id) const
{
    const auto it = clientsById.constFind(id);
    return it == clientsById.constEnd() ? std::nullopt : std::optional<Client>(*it);
}

std::optional<BackendModel::Session> BackendModel::session(const QString& id) const
{
    const auto it = sessionsById.constFind(id);
    return it == sessionsById.constEnd() ? std::nullopt : std::optional<Session>(*it);
}

QString BackendModel::newClientId() const
{
    QString id;
    do {
        // bounded excludes its upper end, so ids are nine-digit numbers from 100000000 to
        // 999999999; a clash with an existing id draws again.
        id = QString::number(QRandomGenerator::global()->bounded(100000000, 1000000000));
    } while (clientsById.contains(id));
    return id;
}

} // namespace kivanto::test
