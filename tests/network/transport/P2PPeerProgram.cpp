// kivanto-p2p-test-peer: a P2PTransport answerer in a process of its own, for tests that need a peer which
// can vanish without a word (SIGKILL) and that holds a DTLS certificate of its own.
//
// Signaling is line-based on stdin/stdout, texts in base64:
//   in:  "offer <sdp>", "candidate <candidate> <mid>"
//   out: "answer <sdp>", "candidate <candidate> <mid>", "connected", "disconnected"
// Every control message received is sent back unchanged; with "--serve-files" it goes instead to a file-transfer
// service that serves this process's files as the Target does, acting as the user the program runs as.
// "--address <address>" gathers on that address instead of 127.0.0.1.

#include "network/transport/P2PTestPeers.h"
#include "network/transport/P2PTransport.h"
#include "session/FileTransferService.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <spdlog/spdlog.h>

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

using kivanto::ChannelType;
using kivanto::FileTransferService;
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
    const QStringList arguments = QCoreApplication::arguments();

    kivanto::P2PSettings settings = kivanto::test::loopbackSettings();
    if (const qsizetype at = arguments.indexOf(QStringLiteral("--address")); at > 0 && at + 1 < arguments.size()) {
        settings.localAddresses = {arguments.at(at + 1).toStdString()};
    }
    P2PTransport transport(settings);
    const auto send = [&transport](ChannelType channel, const std::uint8_t* data, std::size_t size) {
        transport.send(channel, data, size);
    };
    std::unique_ptr<FileTransferService> files;
    if (arguments.contains(QStringLiteral("--serve-files"))) {
        FileTransferService::Options options;
        options.waitingToSend = [&transport] { return transport.bytesWaitingToSend(ChannelType::Control); };
        files = std::make_unique<FileTransferService>(
            [&transport](const std::vector<std::uint8_t>& message) {
                return transport.send(ChannelType::Control, message.data(), message.size())
                           ? FileTransferService::Delivery::Sent
                           : FileTransferService::Delivery::Refused;
            },
            options);
        files->setRole(FileTransferService::Role::Target);
        files->setDesktopUser(::geteuid());
    }

    QObject::connect(&transport, &P2PTransport::localDescriptionReady,
                     [](const QString& sdp, const QString&) { writeLine("answer " + encode(sdp)); });
    QObject::connect(&transport, &P2PTransport::localCandidateReady, [](const QString& candidate, const QString& mid) {
        writeLine("candidate " + encode(candidate) + ' ' + encode(mid));
    });
    QObject::connect(&transport, &P2PTransport::connected, [] { writeLine("connected"); });
    QObject::connect(&transport, &P2PTransport::disconnected, [] { writeLine("disconnected"); });
    QObject::connect(&transport, &P2PTransport::dataReceived, [&](ChannelType channel, const QByteArray& data) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.constData());
        if (channel != ChannelType::Control) {
            return;
        }
        if (files) {
            // As the session does: a transfer loop runs from a queued call, never inside the transport's signal.
            QMetaObject::invokeMethod(
                files.get(),
                [service = files.get(), data] {
                    service->handleIncomingMessage(reinterpret_cast<const std::uint8_t*>(data.constData()),
                                                   std::size_t(data.size()));
                },
                Qt::QueuedConnection);
        } else {
            send(channel, bytes, std::size_t(data.size()));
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
