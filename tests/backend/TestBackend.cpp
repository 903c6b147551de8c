/*
 * Runs the HTTPS test backend: it starts the HTTP server, the STUN responder and the relay node,
 * and links the signaling endpoint to the model in state. onRequest answers admin paths directly;
 * every other request gets a route, is recorded, and is matched against scripted faults by route
 * and optional session ID. serve then answers from the web servers, the public-IP echo or the
 * model, unless the fault drops, closes, replaces or holds the answer. Held answers wait in held
 * until releaseHeld sends them.
 */
#include "backend/TestBackend.h"

#include "backend/AdminRoutes.h"

#include <QPointer>
#include <QTimer>

namespace kivanto::test {

namespace {

using nlohmann::json;

// The session a request names in its path ("/sessions/{id}/..."); empty for every other request.
QString sessionIdOf(const HttpRequest& request)
{
    // Example: "/sessions/abc/offer" split on '/' gives "", "sessions", "abc", "offer", so section
    // 2 is "abc".
    return request.route.contains(QLatin1String("/sessions/{id}/")) ? request.path.section(QLatin1Char('/'), 2, 2)
                                                                    : QString();
}

} // namespace

TestBackend::Fault TestBackend::Fault::reply(int status, const QByteArray& body, int times)
{
    // Only status, body and times are set; every other field keeps its default.
    Fault fault;
    fault.status = status;
    fault.body = body;
    fault.times = times;
    return fault;
}

TestBackend::Fault TestBackend::Fault::noAnswer()
{
    Fault fault;
    fault.action = Action::NoAnswer;
    return fault;
}

TestBackend::Fault TestBackend::Fault::closeConnection()
{
    Fault fault;
    fault.action = Action::CloseConnection;
    return fault;
}

TestBackend::Fault TestBackend::Fault::held(std::optional<Fault> answer)
{
    // Without an answer a default Fault is held; times 1 limits the hold to a single request.
    Fault fault = answer.value_or(Fault{});
    fault.hold = true;
    fault.times = 1;
    return fault;
}

std::optional<TestBackend::Fault> TestBackend::Fault::fromJson(const json& json)
{
    if (!json.is_object()) {
        return std::nullopt;
    }
    Fault fault;
    if (const auto it = json.find("action"); it != json.end()) {
        if (*it == "reply") {
            fault.action = Action::Reply;
        } else if (*it == "no_answer") {
            fault.action = Action::NoAnswer;
        } else if (*it == "close") {
            fault.action = Action::CloseConnection;
        } else {
            return std::nullopt;
        }
    }
    if (const auto it = json.find("status"); it != json.end()) {
        if (!it->is_number_integer()) {
            return std::nullopt;
        }
        // Any integer is taken as the status; no range is checked.
        fault.status = it->get<int>();
    }
    if (const auto it = json.find("body"); it != json.end()) {
        if (!it->is_string()) {
            return std::nullopt;
        }
        fault.body = QByteArray::fromStdString(it->get<std::string>());
    }
    if (const auto it = json.find("delay_ms"); it != json.end()) {
        if (!it->is_number_integer() || it->get<qint64>() < 0) {
            return std::nullopt;
        }
        fault.delay = std::chrono::milliseconds(it->get<qint64>());
    }
    if (const auto it = json.find("times"); it != json.end()) {
        // Zero would otherwise read as "until cleared", the opposite of what it says.
        if (!it->is_number_integer() || it->get<int>() == 0) {
            return std::nullopt;
        }
        // A negative count is kept and, since takeFault counts down only positive ones, lasts
        // until cleared.
        fault.times = it->get<int>();
    }
    if (const auto it = json.find("hold"); it != json.end()) {
        if (!it->is_boolean()) {
            return std::nullopt;
        }
        fault.hold = it->get<bool>();
    }
    return fault;
}

TestBackend::TestBackend(QObject* parent)
    : QObject(parent)
    , signalingEndpoint([this](const QString& token) { return state.clientForToken(token); })
    , relayNode([this](const QString& sessionId, const QString& relayToken) {
        // Only the two peers of a live session hold its token.
        const auto session = state.session(sessionId);
        // An empty token never matches, even when the session's stored token is empty.
        return session && !relayToken.isEmpty() && session->relayToken == relayToken
               && session->state != QLatin1String("closed");
    })
{
    connect(&http, &HttpServer::requestReceived, this, &TestBackend::onRequest);
    http.setUpgradeHandler(
        [this](const HttpRequest& head, QSslSocket* socket) { return signalingEndpoint.offer(head, socket); });
    // What the model tells a client goes only to connections that proved their token.
    state.setSignalingSink([this](const QString& clientId, const json& message) {
        // Passing true sends model messages only to connections that proved their token.
        signalingEndpoint.push(clientId, QString::fromStdString(message.dump()), true);
    });
    // Only what a connection sends after proving its token takes part in the session flows.
    connect(&signalingEndpoint, &SignalingEndpoint::messageReceived, this,
            [this](const SignalingEndpoint::Message& message) {
                if (message.authenticated) {
                    // Parsing does not throw; text that is not JSON is passed on as a discarded
                    // value.
                    state.handleSignaling(message.clientId, json::parse(message.text.toStdString(), nullptr, false));
                }
            });
}

bool TestBackend::start(const QByteArray& certificatePem, const QByteArray& privateKeyPem, quint16 port,
                        quint16 relayPort, QString* error)
{
    // Servers start in this order; the first failure stops the rest and its error is reported.
    if (!http.listen(certificatePem, privateKeyPem, QHostAddress(QHostAddress::LocalHost), port, error)
        || !stunResponder.start(error)) {
        return false;
    }
    // The relay reuses the same PEM pair, reading the key as an elliptic-curve key.
    if (!relayNode.listen(QSslCertificate(certificatePem), QSslKey(privateKeyPem, QSsl::Ec),
                          QHostAddress(QHostAddress::LocalHost), relayPort)) {
        if (error) {
            *error = QStringLiteral("relay node cannot listen on port %1").arg(relayPort);
        }
        return false;
    }
    return true;
}

QUrl TestBackend::publicIpUrl() const
{
    QUrl echo = url();
    // Path "/" is what onRequest maps to the public-IP route when the model has no route for GET
    // "/".
    echo.setPath(QStringLiteral("/"));
    return echo;
}

QUrl TestBackend::url() const
{
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(http.port());
    return url;
}

QString TestBackend::faultKey(const QString& route, const QString& sessionId)
{
    // Example: route "R" with session "abc" gives the key "R abc"; without a session the key is
    // the route alone.
    return sessionId.isEmpty() ? route : route + QLatin1Char(' ') + sessionId;
}

void TestBackend::setFault(const QString& route, const Fault& fault, const QString& sessionId)
{
    faults.insert(faultKey(route, sessionId), fault);
}

void TestBackend::clearFaults()
{
    faults.clear();
}

int TestBackend::releaseHeld(const QString& route, const QString& sessionId, int count)
{
    int released = 0;
    // Responding may run the event loop's handlers of the connection: work on the taken entries only.
    QList<HeldAnswer> releasing;
    for (auto it = held.begin(); it != held.end();) {
        // A negative count releases every match, and an empty route or session matches any;
        // entries are taken oldest first.
        if ((count < 0 || releasing.size() < count) && (route.isEmpty() || it->route == route)
            && (sessionId.isEmpty() || it->sessionId == sessionId)) {
            releasing.append(*it);
            it = held.erase(it);
        } else {
            ++it;
        }
    }
    for (const HeldAnswer& answer : releasing) {
        // Entries with no connection left are taken off the list but not counted.
        if (answer.connection) {
            answer.connection->respond(answer.response);
            ++released;
        }
    }
    return released;
}

QList<HttpRequest> TestBackend::requestsTo(const QString& route) const
{
    QList<HttpRequest> matching;
    // Admin requests are never recorded, so they never show up here.
    for (const HttpRequest& request : recorded) {
        if (request.route == route) {
            matching.append(request);
        }
    }
    return matching;
}

std::optional<TestBackend::Fault> TestBackend::takeFault(const QString& route, const QString& sessionId)
{
    // A session-specific fault wins over the route-wide one: with faults under "R abc" and "R", a
    // request for session abc uses the first, one for session xyz the second.
    auto it = sessionId.isEmpty() ? faults.end() : faults.find(faultKey(route, sessionId));
    if (it == faults.end()) {
        it = faults.find(route);
    }
    if (it == faults.end()) {
        return std::nullopt;
    }
    const Fault fault = *it;
    // Example: times 2 serves two requests, dropping to 1 then 0, when the entry is erased; zero
    // or negative counts are never decremented.
    if (it->times > 0 && --it->times == 0) {
        faults.erase(it);
    }
    return fault;
}

void TestBackend::onRequest(HttpConnection* connection, const HttpRequest& incoming)
{
    // Admin requests skip routing, recording and faults.
    if (incoming.path.startsWith(AdminPrefix)) {
        connection->respond(handleAdminRequest(*this, incoming));
        return;
    }
    HttpRequest request = incoming;
    // Lookup tries the model, then GET "/" as the public-IP route, then the web servers; a request
    // none claim keeps an empty route and never gets a fault.
    request.route = BackendModel::routeOf(request.method, request.path);
    if (request.route.isEmpty() && request.method == "GET" && request.path == QLatin1String("/")) {
        request.route = PublicIpRoute;
    }
    if (request.route.isEmpty()) {
        request.route = WebServers::routeOf(request.method, request.target);
    }
    recorded.append(request);
    emit requestRecorded(request);

    const std::optional<Fault> fault =
        request.route.isEmpty() ? std::nullopt : takeFault(request.route, sessionIdOf(request));
    if (!fault || fault->delay.count() == 0) {
        serve(connection, request, fault);
        return;
    }
    QPointer<HttpConnection> target(connection);
    // The delay covers every action, so even NoAnswer and CloseConnection happen only after it.
    // The request and fault are copied into the timer; if the connection is gone by then, nothing
    // happens.
    QTimer::singleShot(fault->delay, this, [this, target, request, fault] {
        if (target) {
            serve(target, request, fault);
        }
    });
}

void TestBackend::serve(HttpConnection* connection, const HttpRequest& request, const std::optional<Fault>& fault)
{
    const auto answer = [this, &request] {
        // Any request the web servers recognise is answered by them, whatever route onRequest
        // recorded.
        if (!WebServers::routeOf(request.method, request.target).isEmpty()) {
            return webServers.handle(request, url().toString());
        }
        return request.route == PublicIpRoute ? publicIp(request) : state.handle(request);
    };
    if (!fault) {
        connection->respond(answer());
        return;
    }
    switch (fault->action) {
    case Fault::Action::NoAnswer:
        // The connection stays open with no response.
        return;
    case Fault::Action::CloseConnection:
        connection->closeConnection();
        return;
    case Fault::Action::Reply:
        break;
    }
    HttpResponse response;
    // A Reply fault with neither status nor body keeps the real answer, which lets a hold delay
    // the genuine reply.
    if (!fault->status && !fault->body) {
        response = answer();
    } else {
        // A status alone gives an empty body; a body alone gives status 200.
        response.status = fault->status.value_or(200);
        response.body = fault->body.value_or(QByteArray());
    }
    if (fault->hold) {
        // The response is built now, so a later release sends the answer as it stood when the
        // request arrived.
        held.append(HeldAnswer{connection, request.route, sessionIdOf(request), response});
        return;
    }
    connection->respond(response);
}

HttpResponse TestBackend::publicIp(const HttpRequest& request) const
{
    HttpResponse response;
    response.contentType = "text/plain";
    response.body = publicIpAnswer.value_or(request.peerAddress.toUtf8());
    return response;
}

} // namespace kivanto::test
