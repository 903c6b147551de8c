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

} // namespace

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
        if (!it->is_number_integer()) {
            return std::nullopt;
        }
        fault.times = it->get<int>();
    }
    return fault;
}

TestBackend::TestBackend(QObject* parent)
    : QObject(parent)
{
    connect(&http, &HttpServer::requestReceived, this, &TestBackend::onRequest);
}

bool TestBackend::start(const QByteArray& certificatePem, const QByteArray& privateKeyPem, quint16 port,
                        QString* error)
{
    return http.listen(certificatePem, privateKeyPem, QHostAddress(QHostAddress::LocalHost), port, error);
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
    if (!fault) {
        connection->respond(state.handle(request));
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
        connection->respond(state.handle(request));
        return;
    }
    HttpResponse response;
    response.status = fault->status.value_or(200);
    response.body = fault->body.value_or(QByteArray());
    connection->respond(response);
}

// Control for tests in another process (the standalone program); see README.md.
HttpResponse TestBackend::handleAdmin(const HttpRequest& request)
{
    const QString command = request.path.mid(AdminPrefix.size());
    const json body = request.json();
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
        return HttpResponse::json(200, {{"status", "ok"}});
    }
    if (command == QLatin1String("faults")) {
        const std::optional<QString> route =
            body.is_object() && body.contains("route") && body["route"].is_string()
                ? std::optional<QString>(QString::fromStdString(body["route"].get<std::string>()))
                : std::nullopt;
        if (!route || !BackendModel::Routes.contains(*route)) {
            return HttpResponse::detail(422, QStringLiteral("route must be one of the backend's routes"));
        }
        const std::optional<Fault> fault = Fault::fromJson(body);
        if (!fault) {
            return HttpResponse::detail(422, QStringLiteral("malformed fault"));
        }
        setFault(*route, *fault);
        return HttpResponse::json(200, {{"status", "ok"}});
    }
    if (command == QLatin1String("faults/clear")) {
        clearFaults();
        return HttpResponse::json(200, {{"status", "ok"}});
    }
    if (command == QLatin1String("tokens/expire")) {
        const json clientId = body.is_object() ? body.value("client_id", json()) : json();
        state.expireTokens(clientId.is_string() ? QString::fromStdString(clientId.get<std::string>()) : QString());
        return HttpResponse::json(200, {{"status", "ok"}});
    }
    return HttpResponse::detail(404, QStringLiteral("Not Found"));
}

} // namespace kivanto::test
