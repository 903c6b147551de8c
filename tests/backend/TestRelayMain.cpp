// Standalone relay node of the test backend, for manual runs and tests that want it in a process of its own.
//   kivanto-test-relay --cert server.pem --key server.key [--listen 127.0.0.1] [--port 0]
//                      --session SESSION_ID:RELAY_TOKEN [--session ...]
// Prints "kivanto-test-relay: listening on ADDRESS:PORT" once it accepts connections.

#include "backend/TestRelayNode.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QHash>

#include <cstdio>

namespace {

// Returns an empty array when the file cannot be opened, which leaves the certificate or key below
// null, so a bad path ends in exit code 2.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption certOption(QStringLiteral("cert"), QStringLiteral("Server certificate (PEM)."),
                                        QStringLiteral("file"));
    const QCommandLineOption keyOption(QStringLiteral("key"), QStringLiteral("Server private key (PEM)."),
                                       QStringLiteral("file"));
    const QCommandLineOption listenOption(QStringLiteral("listen"), QStringLiteral("Address to listen on."),
                                          QStringLiteral("address"), QStringLiteral("127.0.0.1"));
    const QCommandLineOption portOption(QStringLiteral("port"), QStringLiteral("TLS port; 0 picks a free one."),
                                        QStringLiteral("port"), QStringLiteral("0"));
    const QCommandLineOption sessionOption(QStringLiteral("session"),
                                           QStringLiteral("A session ID and the relay token it accepts."),
                                           QStringLiteral("id:token"));
    parser.addOptions({certOption, keyOption, listenOption, portOption, sessionOption});
    // Exits the process on unknown options or --help.
    parser.process(app);

    const QSslCertificate certificate(readFile(parser.value(certOption)), QSsl::Pem);
    // Only an elliptic-curve key parses here, so any other key type also counts as unreadable.
    const QSslKey key(readFile(parser.value(keyOption)), QSsl::Ec, QSsl::Pem);
    if (certificate.isNull() || key.isNull()) {
        std::fprintf(stderr, "kivanto-test-relay: cannot read --cert or --key (P-256 PEM expected)\n");
        return 2;
    }
    QHash<QString, QString> tokens;
    // The option may repeat, and a repeated session ID keeps the last token given.
    for (const QString& entry : parser.values(sessionOption)) {
        const qsizetype colon = entry.indexOf(QLatin1Char(':'));
        // Rejects both a missing colon (-1) and an empty session ID (0). The split is at the first
        // colon, so "abc:x:y" gives ID "abc" and token "x:y", and an empty token is allowed.
        if (colon <= 0) {
            std::fprintf(stderr, "kivanto-test-relay: --session wants SESSION_ID:RELAY_TOKEN\n");
            return 2;
        }
        tokens.insert(entry.left(colon), entry.mid(colon + 1));
    }

    // The validator holds its own copy of the table and accepts only an exact token for a listed
    // session ID.
    kivanto::test::TestRelayNode node([tokens](const QString& sessionId, const QString& token) {
        const auto it = tokens.constFind(sessionId);
        return it != tokens.constEnd() && *it == token;
    });
    const QHostAddress address(parser.value(listenOption));
    // A port that does not parse becomes 0, a free port; the quint16 cast wraps larger values, so
    // 70000 becomes 4464.
    if (!node.listen(certificate, key, address, quint16(parser.value(portOption).toUInt()))) {
        std::fprintf(stderr, "kivanto-test-relay: cannot listen on %s\n", qPrintable(parser.value(listenOption)));
        return 1;
    }
    // node.port() reports the port actually bound, which resolves a requested 0.
    std::printf("kivanto-test-relay: listening on %s:%u\n", qPrintable(address.toString()), unsigned(node.port()));
    // Flushed at once so a process reading stdout through a pipe sees the line before the event
    // loop starts.
    std::fflush(stdout);
    return app.exec();
}
