#include "backend/TestBackend.h"

#include <QPointer>
#include <QTimer>

namespace kivanto::test {

namespace {

using nlohmann::json;

json requestJson(const HttpRequest& request)
{
    json headers = json::array();
    for (const auto& [name, value] : request.headers) {
        headers.push_back({name.toStdString(), value.toStdString()});
    }
    return {{"connection", request.connectionId},
            {"method", request.method.toStdString()},
            {"target", request.target.toStdString()},
            {"path", request.path.toStdString()},
            {"route", request.route.toStdString()},
            {"headers", headers},
            {"body", request.body.toStdString()}};
}

HttpResponse ok()
{
    return HttpResponse::json(200, {{"status", "ok"}});
}

} // namespace

TestBackend::Fault TestBackend::Fault::reply(int status, const QByteArray& body, int times)
{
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
        fault.times = it->get<int>();
    }
    return fault;
}

TestBackend::TestBackend(QObject* parent)
    : QObject(parent)
    , signalingEndpoint([this](const QString& token) { return state.clientForToken(token); })
    , relayNode([this](const QString& sessionId, const QString& relayToken) {
        // Only the two peers of a live session hold its token.
        const auto session = state.session(sessionId);
        return session && !relayToken.isEmpty() && session->relayToken == relayToken
            && session->state != QLatin1String("closed");
    })
{
    connect(&http, &HttpServer::requestReceived, this, &TestBackend::onRequest);
    http.setUpgradeHandler(
        [this](const HttpRequest& head, QSslSocket* socket) { return signalingEndpoint.offer(head, socket); });
    // What the model tells a client goes only to connections that proved their token.
    state.setSignalingSink([this](const QString& clientId, const json& message) {
        signalingEndpoint.push(clientId, QString::fromStdString(message.dump()), true);
    });
}

bool TestBackend::start(const QByteArray& certificatePem, const QByteArray& privateKeyPem, quint16 port,
                        QString* error, quint16 relayPort)
{
    if (!http.listen(certificatePem, privateKeyPem, QHostAddress(QHostAddress::LocalHost), port, error)
        || !stunResponder.start(error)) {
        return false;
    }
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

void TestBackend::setFault(const QString& route, const Fault& fault)
{
    faults.insert(route, fault);
}

void TestBackend::clearFaults()
{
    faults.clear();
}

QList<HttpRequest> TestBackend::requestsTo(const QString& route) const
{
    QList<HttpRequest> matching;
    for (const HttpRequest& request : recorded) {
        if (request.route == route) {
            matching.append(request);
        }
    }
    return matching;
}

std::optional<TestBackend::Fault> TestBackend::takeFault(const QString& route)
{
    const auto it = faults.find(route);
    if (it == faults.end()) {
        return std::nullopt;
    }
    const Fault fault = *it;
    if (it->times > 0 && --it->times == 0) {
        faults.erase(it);
    }
    return fault;
}

void TestBackend::onRequest(HttpConnection* connection, const HttpRequest& incoming)
{
    if (incoming.path.startsWith(AdminPrefix)) {
        connection->respond(handleAdmin(incoming));
        return;
    }
    HttpRequest request = incoming;
    request.route = BackendModel::routeOf(request.method, request.path);
    if (request.route.isEmpty() && request.method == "GET" && request.path == QLatin1String("/")) {
        request.route = PublicIpRoute;
    }
    recorded.append(request);
    emit requestRecorded(request);

    const std::optional<Fault> fault = request.route.isEmpty() ? std::nullopt : takeFault(request.route);
    if (!fault || fault->delay.count() == 0) {
        serve(connection, request, fault);
        return;
    }
    QPointer<HttpConnection> target(connection);
    QTimer::singleShot(fault->delay, this, [this, target, request, fault] {
        if (target) {
            serve(target, request, fault);
        }
    });
}

void TestBackend::serve(HttpConnection* connection, const HttpRequest& request, const std::optional<Fault>& fault)
{
    const auto answer = [this, &request] {
        return request.route == PublicIpRoute ? publicIp(request) : state.handle(request);
    };
    if (!fault) {
        connection->respond(answer());
        return;
    }
    switch (fault->action) {
    case Fault::Action::NoAnswer:
        return;
    case Fault::Action::CloseConnection:
        connection->closeConnection();
        return;
    case Fault::Action::Reply:
        break;
    }
    if (!fault->status && !fault->body) {
        connection->respond(answer());
        return;
    }
    HttpResponse response;
    response.status = fault->status.value_or(200);
    response.body = fault->body.value_or(QByteArray());
    connection->respond(response);
}

HttpResponse TestBackend::publicIp(const HttpRequest& request) const
{
    HttpResponse response;
    response.contentType = "text/plain";
    response.body = publicIpAnswer.value_or(request.peerAddress.toUtf8());
    return response;
}

// Control for tests in another process (the standalone program); see README.md.
HttpResponse TestBackend::handleAdmin(const HttpRequest& request)
{
    const QString command = request.path.mid(AdminPrefix.size());
    const json body = request.json();
    const bool get = request.method == "GET";
    if (command.startsWith(QLatin1String("signaling/")) && (get || request.method == "POST")) {
        return handleSignalingAdmin((get ? QStringLiteral("GET ") : QStringLiteral("POST ")) + command.mid(10), body);
    }
    if (command.startsWith(QLatin1String("stun/")) && (get || request.method == "POST")) {
        return handleStunAdmin((get ? QStringLiteral("GET ") : QStringLiteral("POST ")) + command.mid(5), body);
    }
    if (request.method == "GET" && command == QLatin1String("requests")) {
        json all = json::array();
        for (const HttpRequest& recordedRequest : recorded) {
            all.push_back(requestJson(recordedRequest));
        }
        return HttpResponse::json(200, {{"requests", all}});
    }
    if (request.method != "POST") {
        return HttpResponse::detail(405, QStringLiteral("Method Not Allowed"));
    }
    if (command == QLatin1String("requests/clear")) {
        recorded.clear();
        return ok();
    }
    if (command == QLatin1String("faults")) {
        const std::optional<QString> route = stringMember(body, "route");
        if (!route || (!BackendModel::Routes.contains(*route) && *route != PublicIpRoute)) {
            return HttpResponse::detail(422, QStringLiteral("route must be one of the backend's routes"));
        }
        const std::optional<Fault> fault = Fault::fromJson(body);
        if (!fault) {
            return HttpResponse::detail(422, QStringLiteral("malformed fault"));
        }
        setFault(*route, *fault);
        return ok();
    }
    if (command == QLatin1String("faults/clear")) {
        clearFaults();
        return ok();
    }
    if (command == QLatin1String("public-ip")) {
        const json answer = body.is_object() ? body.value("answer", json()) : json();
        if (!answer.is_null() && !answer.is_string()) {
            return HttpResponse::detail(422, QStringLiteral("answer must be text"));
        }
        setPublicIpAnswer(answer.is_string() ? std::optional(QByteArray::fromStdString(answer.get<std::string>()))
                                             : std::nullopt);
        return ok();
    }
    if (command == QLatin1String("tokens/expire")) {
        state.expireTokens(stringMember(body, "client_id").value_or(QString()));
        return ok();
    }
    return HttpResponse::detail(404, QStringLiteral("Not Found"));
}

// "GET|POST <command below /_test/signaling/>"
HttpResponse TestBackend::handleSignalingAdmin(const QString& command, const json& body)
{
    if (command == QLatin1String("GET connections")) {
        json all = json::array();
        for (const SignalingEndpoint::Connection& connection : signalingEndpoint.connections()) {
            all.push_back({{"connection", connection.id},
                           {"client_id", connection.clientId.toStdString()},
                           {"authenticated", connection.authenticated},
                           {"open", connection.open},
                           {"close_code", connection.open ? json(nullptr) : json(connection.closeCode)},
                           {"close_reason", connection.closeReason.toStdString()}});
        }
        return HttpResponse::json(200, {{"connections", all}});
    }
    if (command == QLatin1String("GET received")) {
        json all = json::array();
        for (const SignalingEndpoint::Message& message : signalingEndpoint.received()) {
            all.push_back({{"connection", message.connection},
                           {"client_id", message.clientId.toStdString()},
                           {"text", message.text.toStdString()}});
        }
        return HttpResponse::json(200, {{"messages", all}});
    }
    if (command == QLatin1String("POST received/clear")) {
        signalingEndpoint.clearReceived();
        return ok();
    }
    if (command == QLatin1String("POST behaviour")) {
        const std::optional<SignalingEndpoint::Behaviour> behaviour = SignalingEndpoint::Behaviour::fromJson(body);
        if (!behaviour) {
            return HttpResponse::detail(422, QStringLiteral("malformed behaviour"));
        }
        signalingEndpoint.setBehaviour(*behaviour);
        return ok();
    }
    const std::optional<QString> clientId = stringMember(body, "client_id");
    if (command == QLatin1String("POST push")) {
        // "text" goes out exactly as given (it need not be JSON); "message" is any JSON value, sent compact.
        std::optional<QString> text = stringMember(body, "text");
        if (!text && body.is_object() && body.contains("message")) {
            text = QString::fromStdString(body["message"].dump());
        }
        if (!clientId || !text) {
            return HttpResponse::detail(422, QStringLiteral("client_id and text or message are required"));
        }
        return HttpResponse::json(200, {{"delivered", signalingEndpoint.push(*clientId, *text)}});
    }
    if (command == QLatin1String("POST close")) {
        const std::optional<QWebSocketProtocol::CloseCode> code =
            SignalingEndpoint::closeCodeFromJson(body.is_object() ? body.value("code", json(1000)) : json());
        if (!clientId || !code) {
            return HttpResponse::detail(422, QStringLiteral("client_id and a code from 1000 to 1015 are required"));
        }
        const QString reason = stringMember(body, "reason").value_or(QString());
        return HttpResponse::json(200, {{"closed", signalingEndpoint.close(*clientId, *code, reason)}});
    }
    return HttpResponse::detail(404, QStringLiteral("Not Found"));
}

// "GET|POST <command below /_test/stun/>"
HttpResponse TestBackend::handleStunAdmin(const QString& command, const json& body)
{
    if (command == QLatin1String("GET requests")) {
        json all = json::array();
        for (const StunResponder::Request& request : stunResponder.requests()) {
            all.push_back({{"server", static_cast<int>(request.server) + 1},
                           {"from", request.from.toString().toStdString()},
                           {"from_port", request.fromPort},
                           {"transaction_id", request.transactionId.toHex().toStdString()}});
        }
        return HttpResponse::json(200, {{"requests", all}});
    }
    if (command == QLatin1String("POST clear")) {
        stunResponder.clearScripts();
        stunResponder.clearRequests();
        return ok();
    }
    if (command == QLatin1String("POST script")) {
        const json server = body.is_object() ? body.value("server", json()) : json();
        const json datagrams = body.is_object() ? body.value("datagrams", json()) : json();
        if (!server.is_number_integer() || server.get<int>() < 1 || server.get<int>() > StunResponder::ServerCount
            || !datagrams.is_array()) {
            return HttpResponse::detail(422, QStringLiteral("server (1 or 2) and datagrams (an array) are required"));
        }
        StunResponder::Answer answer;
        for (const json& entry : datagrams) {
            const std::optional<StunResponder::Datagram> datagram = StunResponder::Datagram::fromJson(entry);
            if (!datagram) {
                return HttpResponse::detail(422, QStringLiteral("malformed datagram"));
            }
            answer.append(*datagram);
        }
        stunResponder.script(static_cast<StunResponder::Server>(server.get<int>() - 1), answer);
        return ok();
    }
    return HttpResponse::detail(404, QStringLiteral("Not Found"));
}

} // namespace kivanto::test
