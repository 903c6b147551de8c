/*
 * Runs the test backend as a standalone process: it parses ports and extra relay addresses, writes
 * a fresh test PKI, starts the backend and the relay's extra listeners, then prints the endpoints
 * and runs the event loop. Signals reach the loop through a pipe: the handler only writes the
 * signal number, and a socket notifier reads it and takes the server down, brings it up or quits.
 * Bad arguments exit with 2; listen or pipe failures exit with 1.
 */
#include "backend/TestBackend.h"
#include "support/TestPki.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QHostAddress>
#include <QSocketNotifier>
#include <QTemporaryDir>

#include <csignal>
#include <cstdio>
#include <memory>
#include <unistd.h>

// kivanto-test-backend: the local backend stand-in as its own process, for end-to-end tests and for trying
// requests by hand. Prints "url=...", "stun1=...", "stun2=...", "public_ip_url=...", "relay=..." and "ca=..."
// once it listens; SIGTERM or SIGINT ends it. SIGUSR1 takes its REST and signaling port down as a stopped backend's
// (refused, every connection cut), SIGUSR2 brings it up again with all it knew.

namespace {

// The read end [0] is watched by the event loop and the write end [1] is written by the signal
// handler; both are -1 until main creates the pipe.
int signalPipe[2] = {-1, -1};

// The signal's number goes through the pipe; the event loop acts on it.
void onSignal(int number)
{
    const char byte = static_cast<char>(number);
    // A single one-byte write is all the handler does, because write is async-signal-safe and Qt
    // calls are not; the result is ignored since the handler has no way to report a failure.
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kivanto-test-backend"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Local HTTPS stand-in for the backend, for tests."));
    parser.addHelpOption();
    const QCommandLineOption pkiOption(
        QStringLiteral("pki-dir"),
        QStringLiteral("Directory to write the run-time test PKI into (ca.pem, server.pem, ...). "
                       "Default: a temporary directory removed at exit."),
        QStringLiteral("dir"));
    const QCommandLineOption portOption(QStringLiteral("port"), QStringLiteral("TCP port on 127.0.0.1; 0 picks one."),
                                        QStringLiteral("port"), QStringLiteral("0"));
    const QCommandLineOption relayPortOption(QStringLiteral("relay-port"),
                                             QStringLiteral("TLS port of the relay node on 127.0.0.1; 0 picks one."),
                                             QStringLiteral("port"), QStringLiteral("0"));
    const QCommandLineOption stunPortOption(
        QStringLiteral("stun-port"),
        QStringLiteral("UDP port of both STUN servers (127.0.0.1 and 127.0.0.2); 0 picks one for each."),
        QStringLiteral("port"), QStringLiteral("0"));
    const QCommandLineOption relayAddressOption(
        QStringLiteral("relay-address"),
        QStringLiteral("Another address the relay node listens on, at the same port; may be repeated."),
        QStringLiteral("address"));
    parser.addOption(pkiOption);
    parser.addOption(portOption);
    parser.addOption(relayPortOption);
    parser.addOption(stunPortOption);
    parser.addOption(relayAddressOption);
    parser.process(app);

    bool portOk = false;
    const uint port = parser.value(portOption).toUInt(&portOk);
    bool relayPortOk = false;
    const uint relayPort = parser.value(relayPortOption).toUInt(&relayPortOk);
    bool stunPortOk = false;
    const uint stunPort = parser.value(stunPortOption).toUInt(&stunPortOk);
    // toUInt fails on text that is not a number, and the range test rejects values too big for
    // quint16, so the casts below never truncate; 0 passes through and lets the backend pick a
    // port.
    if (!portOk || port > 65535 || !relayPortOk || relayPort > 65535 || !stunPortOk || stunPort > 65535) {
        std::fprintf(stderr, "kivanto-test-backend: --port, --relay-port and --stun-port must be 0..65535\n");
        return 2;
    }
    QList<QHostAddress> relayAddresses;
    for (const QString& value : parser.values(relayAddressOption)) {
        const QHostAddress address(value);
        // A string that is not an IP address gives a null QHostAddress, so host names are rejected
        // rather than resolved.
        if (address.isNull()) {
            std::fprintf(stderr, "kivanto-test-backend: --relay-address takes an IP address, not %s\n",
                         qPrintable(value));
            return 2;
        }
        relayAddresses.append(address);
    }

    std::unique_ptr<QTemporaryDir> temporary;
    QString pkiDir = parser.value(pkiOption);
    if (pkiDir.isEmpty()) {
        // Without --pki-dir the PKI goes into a QTemporaryDir, which the unique_ptr keeps alive
        // until main returns; it is removed with its contents then.
        temporary = std::make_unique<QTemporaryDir>();
        pkiDir = temporary->path();
    }
    const kivanto::test::TestPki pki = kivanto::test::TestPki::generate(QDir(pkiDir).absolutePath());

    kivanto::test::TestBackend backend;
    backend.stun().setFixedPort(static_cast<quint16>(stunPort));
    QString error;
    if (!backend.start(pki.server.certificatePem, pki.server.privateKeyPem, static_cast<quint16>(port),
                       static_cast<quint16>(relayPort), &error)) {
        std::fprintf(stderr, "kivanto-test-backend: cannot listen: %s\n", qPrintable(error));
        return 1;
    }
    // Extra relay addresses can only be added after start has fixed the relay's port, because
    // listenAlso reuses it.
    for (const QHostAddress& address : relayAddresses) {
        if (!backend.relay().listenAlso(address)) {
            std::fprintf(stderr, "kivanto-test-backend: cannot listen: relay node on %s\n",
                         qPrintable(address.toString()));
            return 1;
        }
    }

    // The pipe is made after the servers listen and before any handler is installed, so a signal
    // arriving earlier still gets its default action.
    if (::pipe(signalPipe) != 0) {
        std::perror("kivanto-test-backend: pipe");
        return 1;
    }
    QSocketNotifier terminateNotifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&terminateNotifier, &QSocketNotifier::activated, &app, [&backend] {
        char number = 0;
        if (::read(signalPipe[0], &number, 1) != 1) {
            return;
        }
        // The byte holds the signal number. SIGUSR1 and SIGUSR2 switch the REST and signaling
        // server off and on, and any other byte (SIGTERM or SIGINT) quits the event loop.
        if (number == SIGUSR1) {
            std::fprintf(stderr, "kivanto-test-backend: down\n");
            backend.server().goDown();
        } else if (number == SIGUSR2) {
            QString error;
            const bool up = backend.server().goUp(&error);
            // A failed goUp is reported but the process keeps running, so a later SIGUSR2 can try
            // again.
            std::fprintf(stderr, "kivanto-test-backend: %s\n", up ? "up" : qPrintable("cannot listen again: " + error));
        } else {
            QCoreApplication::quit();
        }
    });
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    std::signal(SIGUSR1, onSignal);
    std::signal(SIGUSR2, onSignal);

    using Stun = kivanto::test::StunResponder;
    const auto stunServer = [&backend](Stun::Server server) {
        return QStringLiteral("%1:%2").arg(backend.stun().address(server).toString()).arg(backend.stun().port(server));
    };
    // One write, so a reader that waits for the last line has them all.
    std::printf("url=%s\nstun1=%s\nstun2=%s\npublic_ip_url=%s\nrelay=127.0.0.1:%u\nca=%s\n",
                qPrintable(backend.url().toString()), qPrintable(stunServer(Stun::Server::First)),
                qPrintable(stunServer(Stun::Server::Second)), qPrintable(backend.publicIpUrl().toString()),
                unsigned(backend.relay().port()), qPrintable(pki.caFile));
    std::fflush(stdout);
    // Returns when the notifier quits on SIGTERM or SIGINT; the backend and the temporary PKI
    // directory are torn down as main's locals go out of scope.
    return QCoreApplication::exec();
}
