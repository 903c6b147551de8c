// A 100 MiB download through two file-transfer services back to back, every message sealed by one
// AesGcmCipher and opened by its peer as the session does, set against a plain read of the same file in
// 64 KiB pieces, measured in the same run. The download is collected in memory and written in one piece
// (as designed); the summary also shows how far the process's peak memory rose during one download, which is
// the receiving side's buffer (the serving side holds one chunk).
//
// With --link (root: a network namespace of its own) the same download goes instead through real transports, both
// in this process: peer to peer on loopback and through a relay node on loopback, then, with --shaped as well, peer to
// peer over the bench's link of 20 Mbit/s and a 30 ms round trip. Each row gives the throughput and the peak of what
// was queued: handed by the serving side to its transport and not yet delivered to the requester (the transport's
// own queue, the buffers beneath it and the link).

#include "TransportBench.h"

#include "PeakMemory.h"

#include "crypto/AesGcmCipher.h"
#include "network/transport/P2PTestPeers.h"
#include "network/transport/P2PTransport.h"
#include "session/FileTransferService.h"
#include "session/LinkWatch.h"
#include "support/ShapedNetwork.h"
#include "support/TrustTestCa.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QPointer>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using kivanto::AesGcmCipher;
using kivanto::FileTransferService;

constexpr qint64 FileBytes = 100LL * 1024 * 1024;
constexpr double MiB = 1024.0 * 1024.0;

QTemporaryDir* workDir = nullptr;
QString sourcePath;
double bestDownload = 0;
double bestPlain = 0;
double peakRiseMiB = 0;

std::unique_ptr<AesGcmCipher> makeCipher(AesGcmCipher::Role role)
{
    return std::make_unique<AesGcmCipher>(std::vector<uint8_t>(32, 0x42), std::vector<uint8_t>(12, 0x24),
                                          "bench-session", role, std::vector<uint8_t>(32, 0x17));
}

// Two services, each with its own cipher: a message is sealed by the sender's and opened by the receiver's
// in a queued call, the in-memory stand-in for the transport.
class SealedPair {
public:
    SealedPair()
    {
        master = new FileTransferService(hook(masterCipher, targetCipher, target));
        target = new FileTransferService(hook(targetCipher, masterCipher, master));
        master->setRole(FileTransferService::Role::Master);
        target->setRole(FileTransferService::Role::Target);
        master->setDesktopUser(::geteuid());
        target->setDesktopUser(::geteuid());
    }
    ~SealedPair()
    {
        delete master.data();
        delete target.data();
    }

    QPointer<FileTransferService> master;
    QPointer<FileTransferService> target;

private:
    FileTransferService::SendHook hook(std::shared_ptr<AesGcmCipher> seal, std::shared_ptr<AesGcmCipher> open,
                                       QPointer<FileTransferService>& peer)
    {
        return [seal, open, &peer](const std::vector<uint8_t>& message) {
            std::vector<uint8_t> sealed = seal->encrypt(message);
            FileTransferService* receiver = peer.data();
            if (receiver == nullptr) {
                return FileTransferService::Delivery::Dropped;
            }
            QMetaObject::invokeMethod(
                receiver,
                [receiver, open, sealed = std::move(sealed)] {
                    const std::vector<uint8_t> opened = open->decrypt(sealed);
                    receiver->handleIncomingMessage(opened.data(), opened.size());
                },
                Qt::QueuedConnection);
            return FileTransferService::Delivery::Sent;
        };
    }

    std::shared_ptr<AesGcmCipher> masterCipher{makeCipher(AesGcmCipher::Role::Master)};
    std::shared_ptr<AesGcmCipher> targetCipher{makeCipher(AesGcmCipher::Role::Target)};
};

// Seconds for one download through a fresh pair, and the rise of the peak resident size it caused.
double downloadOnce(double& peakRise)
{
    SealedPair pair;
    const QString local = workDir->filePath(QStringLiteral("copy.bin"));
    QFile::remove(local);
    bool complete = false;
    QString failure;
    QObject::connect(pair.master, &FileTransferService::fileDownloadComplete, [&] { complete = true; });
    QObject::connect(pair.master, &FileTransferService::fileError, [&](const QString& error) { failure = error; });

    kivanto::bench::PeakMemory peak;
    peak.start();
    QElapsedTimer clock;
    clock.start();
    pair.master->requestFileDownload(sourcePath, local);
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (complete || !failure.isEmpty()) {
            loop.quit();
        }
    });
    poll.start(1);
    loop.exec();
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    peakRise = peak.riseMiB();
    if (!failure.isEmpty()) {
        throw std::runtime_error(failure.toStdString());
    }
    if (QFileInfo(local).size() != FileBytes) {
        throw std::runtime_error("the downloaded copy has the wrong size");
    }
    return seconds;
}

void DownloadThroughSealedPair(benchmark::State& state)
{
    for (auto _ : state) {
        double rise = 0;
        const double seconds = downloadOnce(rise);
        state.SetIterationTime(seconds);
        bestDownload = std::max(bestDownload, double(FileBytes) / seconds / MiB);
        peakRiseMiB = std::max(peakRiseMiB, rise);
    }
    state.SetBytesProcessed(state.iterations() * FileBytes);
}

void PlainRead(benchmark::State& state)
{
    std::vector<char> chunk(65536);
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        const int fd = ::open(QFile::encodeName(sourcePath).constData(), O_RDONLY | O_CLOEXEC);
        qint64 total = 0;
        for (ssize_t n; (n = ::read(fd, chunk.data(), chunk.size())) > 0;) {
            total += n;
            benchmark::DoNotOptimize(chunk.data());
        }
        ::close(fd);
        const double seconds = double(clock.nsecsElapsed()) / 1e9;
        if (total != FileBytes) {
            state.SkipWithError("short read");
            break;
        }
        state.SetIterationTime(seconds);
        bestPlain = std::max(bestPlain, double(FileBytes) / seconds / MiB);
    }
    state.SetBytesProcessed(state.iterations() * FileBytes);
}

// A download from `server` to `requester`, the serving side's messages counted on their way.
struct LinkRun {
    double seconds = 0;
    qint64 peakQueued = 0;
};

LinkRun downloadOverLink(kivanto::ITransport& server, kivanto::ITransport& requester)
{
    using kivanto::ChannelType;
    qint64 handed = 0;
    qint64 delivered = 0;
    qint64 peak = 0;
    // Held back and cut as the session holds back and cuts a transfer.
    kivanto::LinkWatch watch([&server]() -> kivanto::ITransport* { return &server; });
    FileTransferService::Options serving;
    serving.waitingToSend = [&server] { return server.bytesWaitingToSend(ChannelType::Control); };
    serving.linkHasRoom = [&watch] { return watch.roomForBulk(); };
    serving.chunkBytes = [&watch] { return watch.chunkBytes(FileTransferService::ChunkBytes); };
    FileTransferService target(
        [&](const std::vector<uint8_t>& message) {
            if (!server.send(ChannelType::Control, message.data(), message.size())) {
                return FileTransferService::Delivery::Refused;
            }
            handed += qint64(message.size());
            peak = std::max(peak, handed - delivered);
            return FileTransferService::Delivery::Sent;
        },
        serving);
    FileTransferService master([&requester](const std::vector<uint8_t>& message) {
        return requester.send(ChannelType::Control, message.data(), message.size())
                   ? FileTransferService::Delivery::Sent
                   : FileTransferService::Delivery::Refused;
    });
    target.setRole(FileTransferService::Role::Target);
    target.setDesktopUser(::geteuid());
    master.setDesktopUser(::geteuid());
    const auto deliver = [](FileTransferService& to, qint64* count) {
        return [&to, count](ChannelType channel, const QByteArray& data) {
            if (channel != ChannelType::Control) {
                return;
            }
            if (count != nullptr) {
                *count += data.size();
            }
            // As the session does: a transfer loop runs from a queued call.
            QMetaObject::invokeMethod(
                &to,
                [&to, data] {
                    to.handleIncomingMessage(reinterpret_cast<const uint8_t*>(data.constData()),
                                             std::size_t(data.size()));
                },
                Qt::QueuedConnection);
        };
    };
    const QMetaObject::Connection toTarget =
        QObject::connect(&server, &kivanto::ITransport::dataReceived, &target, deliver(target, nullptr));
    const QMetaObject::Connection toMaster =
        QObject::connect(&requester, &kivanto::ITransport::dataReceived, &master, deliver(master, &delivered));

    const QString local = workDir->filePath(QStringLiteral("copy.bin"));
    QFile::remove(local);
    bool complete = false;
    QString failure;
    QObject::connect(&master, &FileTransferService::fileDownloadComplete, [&] { complete = true; });
    QObject::connect(&master, &FileTransferService::fileError, [&](const QString& error) { failure = error; });
    QElapsedTimer clock;
    clock.start();
    master.requestFileDownload(sourcePath, local);
    kivanto::bench::runUntil([&] { return complete || !failure.isEmpty(); }, 600000);
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    QObject::disconnect(toTarget);
    QObject::disconnect(toMaster);
    if (!failure.isEmpty()) {
        throw std::runtime_error(failure.toStdString());
    }
    if (QFileInfo(local).size() != FileBytes) {
        throw std::runtime_error("the downloaded copy has the wrong size");
    }
    return {seconds, peak};
}

void printLinkRuns(const char* name, const std::vector<LinkRun>& runs)
{
    LinkRun best{1e9, 0};
    qint64 peak = 0;
    for (const LinkRun& run : runs) {
        best.seconds = std::min(best.seconds, run.seconds);
        peak = std::max(peak, run.peakQueued);
    }
    std::printf("  %-22s %8.1f MiB/s (best of %zu), peak queued %7.1f MiB\n", name,
                double(FileBytes) / best.seconds / MiB, runs.size(), double(peak) / MiB);
    std::fflush(stdout);
}

class P2PPair {
public:
    explicit P2PPair(const kivanto::P2PSettings& settings)
        : server(settings)
        , requester(settings)
    {
        using kivanto::P2PTransport;
        for (auto [from, to] : {std::pair{&server, &requester}, std::pair{&requester, &server}}) {
            QObject::connect(from, &P2PTransport::localDescriptionReady, to, &P2PTransport::setRemoteDescription);
            QObject::connect(from, &P2PTransport::localCandidateReady, to, &P2PTransport::addRemoteCandidate);
        }
        requester.startAsAnswerer();
        server.startAsOfferer();
        kivanto::bench::runUntil([&] { return server.isConnected() && requester.isConnected(); }, 20000);
    }

    kivanto::P2PTransport server;
    kivanto::P2PTransport requester;
};

int linkMain(bool shaped)
{
    using kivanto::test::ShapedNetwork;
    std::string error;
    const std::unique_ptr<ShapedNetwork> network = ShapedNetwork::enter(std::nullopt, &error);
    if (!network) {
        std::fprintf(stderr, "kivanto_filetransfer_bench: the bench's network: %s\n", error.c_str());
        return 1;
    }
    kivanto::test::trustTestCaByDefault();
    kivanto::P2PSettings settings = kivanto::test::loopbackSettings();
    settings.localAddresses = {ShapedNetwork::Address};
    std::printf("\nDownload of 100 MiB through real transports:\n");
    constexpr int LoopbackRuns = 3;
    {
        P2PPair pair(settings);
        std::vector<LinkRun> runs;
        for (int run = 0; run < LoopbackRuns; ++run) {
            runs.push_back(downloadOverLink(pair.server, pair.requester));
        }
        printLinkRuns("p2p, loopback", runs);
    }
    {
        kivanto::bench::RelayPair pair(20000);
        std::vector<LinkRun> runs;
        for (int run = 0; run < LoopbackRuns; ++run) {
            runs.push_back(downloadOverLink(pair.first, pair.second));
        }
        printLinkRuns("relay, loopback", runs);
    }
    if (shaped) {
        // The link only exists in a namespace made with it: a second one, entered from this one.
        const std::unique_ptr<ShapedNetwork> link = ShapedNetwork::enter(ShapedNetwork::Shape{}, &error);
        if (!link) {
            std::fprintf(stderr, "kivanto_filetransfer_bench: the shaped link: %s\n", error.c_str());
            return 1;
        }
        P2PPair pair(settings);
        printLinkRuns("p2p, 20 Mbit/s link", {downloadOverLink(pair.server, pair.requester)});
        std::printf("  packets dropped by the link: %llu\n", static_cast<unsigned long long>(link->packetsDropped()));
    }
    return 0;
}

BENCHMARK(PlainRead)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(DownloadThroughSealedPair)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void writeSource()
{
    sourcePath = workDir->filePath(QStringLiteral("source.bin"));
    QFile file(sourcePath);
    if (!file.open(QIODevice::WriteOnly)) {
        throw std::runtime_error("cannot write the source file");
    }
    std::vector<char> block(1024 * 1024);
    for (std::size_t i = 0; i < block.size(); ++i) {
        block[i] = char((i * 2654435761u) >> 13);
    }
    for (qint64 written = 0; written < FileBytes; written += qint64(block.size())) {
        file.write(block.data(), qint64(block.size()));
    }
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    benchmark::Initialize(&argc, argv);
    spdlog::set_level(spdlog::level::warn);
    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/kivanto-files-bench-XXXXXX"));
    workDir = &dir;
    writeSource();
    if (arguments.contains(QStringLiteral("--link"))) {
        return linkMain(arguments.contains(QStringLiteral("--shaped")));
    }

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\nFile transfer, 100 MiB (best of the runs):\n");
    std::printf("  plain read, 64 KiB pieces:        %8.1f MiB/s\n", bestPlain);
    std::printf("  download through the sealed pair: %8.1f MiB/s (%.1f%% of the plain read)\n", bestDownload,
                bestPlain > 0 ? 100.0 * bestDownload / bestPlain : 0.0);
    std::printf("  peak memory rise during a download: %.1f MiB\n", peakRiseMiB);
    return 0;
}
