// The service's whole object graph as a process of its own, for the end-to-end tests: the real binary's entry
// runs only against the production backend, so this one takes the test backend's addresses, its CA, a socket
// path and segment names on the command line. It stops as the entry does: the loop ends on SIGTERM or SIGINT,
// then the host's first half of the stop, then the objects in reverse order.
//
//   kivanto_e2e_service --backend URL --ca PEM-FILE --credentials PATH --socket PATH --frame-segment NAME
//                       --capture-segment NAME --relay-port PORT --stun1 HOST:PORT --stun2 HOST:PORT
//                       --public-ip-url URL [--heartbeat-ms N] [--request-timeout-ms N]
//                       [--signaling-reconnect-ms FIRST,MAX]
//
// The optional ones shorten the heartbeat's period and the backend requests' time-out (production: 30 s each), so
// a backend that stops answering is noticed within seconds, and signaling's back-off (production: 1 s doubling to
// 30 s), so its ten reconnect attempts end within seconds too.
//
// The log goes to stderr.

#include "core/Logging.h"
#include "network/transport/P2PTestPeers.h"
#include "service/ServiceHost.h"
#include "service/ShutdownSignals.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <unistd.h>

#include <cstdio>
#include <optional>
#include <utility>

namespace {

std::optional<kivanto::HeartbeatService::StunServer> stunServer(const QString& text)
{
    const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
    bool ok = false;
    const uint port = text.mid(colon + 1).toUInt(&ok);
    if (colon <= 0 || !ok || port == 0 || port > 65535) {
        return std::nullopt;
    }
    return kivanto::HeartbeatService::StunServer{text.left(colon), static_cast<quint16>(port)};
}

} // namespace

int main(int argc, char** argv)
{
    kivanto::installLogger({std::make_shared<spdlog::sinks::stderr_sink_mt>()}, spdlog::level::debug, "kivanto-service",
                           spdlog::level::debug);
    spdlog::set_level(spdlog::level::debug);

    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    const QStringList names = {QStringLiteral("backend"),       QStringLiteral("ca"),
                               QStringLiteral("credentials"),   QStringLiteral("socket"),
                               QStringLiteral("frame-segment"), QStringLiteral("capture-segment"),
                               QStringLiteral("relay-port"),    QStringLiteral("stun1"),
                               QStringLiteral("stun2"),         QStringLiteral("public-ip-url")};
    for (const QString& name : names) {
        parser.addOption(QCommandLineOption(name, name, QStringLiteral("value")));
    }
    const QCommandLineOption heartbeatOption(QStringLiteral("heartbeat-ms"), QStringLiteral("N"), QStringLiteral("ms"));
    const QCommandLineOption requestTimeoutOption(QStringLiteral("request-timeout-ms"), QStringLiteral("N"),
                                                  QStringLiteral("ms"));
    const QCommandLineOption reconnectOption(QStringLiteral("signaling-reconnect-ms"), QStringLiteral("FIRST,MAX"),
                                             QStringLiteral("ms"));
    parser.addOption(heartbeatOption);
    parser.addOption(requestTimeoutOption);
    parser.addOption(reconnectOption);
    parser.process(app);
    for (const QString& name : names) {
        if (!parser.isSet(name)) {
            std::fprintf(stderr, "kivanto_e2e_service: --%s is required\n", qPrintable(name));
            return 2;
        }
    }
    QFile caFile(parser.value(QStringLiteral("ca")));
    const auto first = stunServer(parser.value(QStringLiteral("stun1")));
    const auto second = stunServer(parser.value(QStringLiteral("stun2")));
    bool portOk = false;
    const uint relayPort = parser.value(QStringLiteral("relay-port")).toUInt(&portOk);
    if (!caFile.open(QIODevice::ReadOnly) || !first || !second || !portOk || relayPort == 0 || relayPort > 65535) {
        std::fprintf(stderr, "kivanto_e2e_service: bad --ca, --stun1, --stun2 or --relay-port\n");
        return 2;
    }

    kivanto::ServiceHost::Options options;
    for (const auto& [option, value] : {std::pair{&heartbeatOption, &options.heartbeatInterval},
                                        std::pair{&requestTimeoutOption, &options.requestTimeout}}) {
        if (!parser.isSet(*option)) {
            continue;
        }
        bool ok = false;
        const int ms = parser.value(*option).toInt(&ok);
        if (!ok || ms <= 0) {
            std::fprintf(stderr, "kivanto_e2e_service: bad --%s\n", qPrintable(option->names().constFirst()));
            return 2;
        }
        *value = std::chrono::milliseconds(ms);
    }
    if (parser.isSet(reconnectOption)) {
        const QStringList delays = parser.value(reconnectOption).split(QLatin1Char(','));
        bool firstOk = false;
        bool maxOk = false;
        const int first = delays.value(0).toInt(&firstOk);
        const int max = delays.value(1).toInt(&maxOk);
        if (delays.size() != 2 || !firstOk || !maxOk || first <= 0 || max < first) {
            std::fprintf(stderr, "kivanto_e2e_service: bad --signaling-reconnect-ms\n");
            return 2;
        }
        options.signaling.firstReconnectDelay = std::chrono::milliseconds(first);
        options.signaling.maxReconnectDelay = std::chrono::milliseconds(max);
    }
    const QUrl backend(parser.value(QStringLiteral("backend")));
    options.credentialsPath = parser.value(QStringLiteral("credentials"));
    options.serverUrls = {backend, backend};
    options.extraCaCertificates = QSslCertificate::fromData(caFile.readAll());
    options.ipc.socketPath = parser.value(QStringLiteral("socket"));
    options.ipc.frameSegmentName = parser.value(QStringLiteral("frame-segment")).toStdString();
    options.ipc.captureSegmentName = parser.value(QStringLiteral("capture-segment")).toStdString();
    options.session.relayHost = QStringLiteral("localhost");
    options.session.relayPort = static_cast<quint16>(relayPort);
    options.session.transport.p2p = kivanto::test::loopbackSettings();
    options.heartbeat.firstStunServer = *first;
    options.heartbeat.secondStunServer = *second;
    options.heartbeat.publicIpUrl = QUrl(parser.value(QStringLiteral("public-ip-url")));

    kivanto::installShutdownSignals(&app);
    int code = 0;
    {
        kivanto::ServiceHost host(options);
        // The relay node's socket, made per session, takes the default TLS configuration. The CA goes there
        // only after the graph's API and signaling clients took theirs, so those trust it through the graph's
        // extra anchors alone.
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificates(options.extraCaCertificates);
        QSslConfiguration::setDefaultConfiguration(tls);
        host.startAuthentication();
        spdlog::info("kivanto-service event loop starting (pid={})", ::getpid());
        code = QCoreApplication::exec();
        host.stop();
        spdlog::info("kivanto-service exiting (code {})", code);
    }
    return code;
}
