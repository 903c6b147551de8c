// kivanto-p2p-test-peer: a P2PTransport answerer in a process of its own, for tests that need a peer which
// can vanish without a word (SIGKILL) and that holds a DTLS certificate of its own.
//
// Signaling is line-based on stdin/stdout, texts in base64:
//   in:  "offer <sdp>", "candidate <candidate> <mid>"
//   out: "answer <sdp>", "candidate <candidate> <mid>", "connected", "disconnected"
// Every control message received is sent back unchanged.

#include "network/transport/P2PTestPeers.h"
#include "network/transport/P2PTransport.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <spdlog/spdlog.h>

#include <cstdio>
#include <unistd.h>

namespace {

using kivanto::ChannelType;
using kivanto::P2PTransport;

void writeLine(const QByteArray& line)
{
    std::fwrite(line.constData(), 1, std::size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

QByteArray encode(const QString& text)
{
    return text.toUtf8().toBase64();
}

QString decode(const QByteArray& text)
{
    return QString::fromUtf8(QByteArray::fromBase64(text));
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    spdlog::set_level(spdlog::level::warn);

    P2PTransport transport(kivanto::test::loopbackSettings());

    QObject::connect(&transport, &P2PTransport::localDescriptionReady,
                     [](const QString& sdp, const QString&) { writeLine("answer " + encode(sdp)); });
    QObject::connect(&transport, &P2PTransport::localCandidateReady, [](const QString& candidate, const QString& mid) {
        writeLine("candidate " + encode(candidate) + ' ' + encode(mid));
    });
    QObject::connect(&transport, &P2PTransport::connected, [] { writeLine("connected"); });
    QObject::connect(&transport, &P2PTransport::disconnected, [] { writeLine("disconnected"); });
    QObject::connect(&transport, &P2PTransport::dataReceived, [&](ChannelType channel, const QByteArray& data) {
        if (channel == ChannelType::Control) {
            transport.send(channel, reinterpret_cast<const std::uint8_t*>(data.constData()), std::size_t(data.size()));
        }
    });
    transport.startAsAnswerer();

    QByteArray pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[4096];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            QCoreApplication::quit();
            return;
        }
        pending.append(buffer, qsizetype(got));
        qsizetype end = 0;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QList<QByteArray> words = pending.left(end).split(' ');
            pending.remove(0, end + 1);
            if (words.size() == 2 && words[0] == "offer") {
                transport.setRemoteDescription(decode(words[1]), QStringLiteral("offer"));
            } else if (words.size() == 3 && words[0] == "candidate") {
                transport.addRemoteCandidate(decode(words[1]), decode(words[2]));
            }
        }
    });
    return QCoreApplication::exec();
}
