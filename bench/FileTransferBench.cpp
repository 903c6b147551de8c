// A 100 MiB download through two file-transfer services back to back, every message sealed by one
// AesGcmCipher and opened by its peer as the session does, set against a plain read of the same file in
// 64 KiB pieces, measured in the same run. The download is collected in memory and written in one piece
// (as designed); the summary also shows how far the process's peak memory rose during one download, which is
// the receiving side's buffer (the serving side holds one chunk).

#include "PeakMemory.h"

#include "crypto/AesGcmCipher.h"
#include "session/FileTransferService.h"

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
        return [seal, open, &peer](std::vector<uint8_t> message) {
            std::vector<uint8_t> sealed = seal->encrypt(message);
            FileTransferService* receiver = peer.data();
            if (receiver == nullptr) {
                return;
            }
            QMetaObject::invokeMethod(
                receiver,
                [receiver, open, sealed = std::move(sealed)] {
                    const std::vector<uint8_t> opened = open->decrypt(sealed);
                    receiver->handleIncomingMessage(opened.data(), opened.size());
                },
                Qt::QueuedConnection);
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
    benchmark::Initialize(&argc, argv);
    spdlog::set_level(spdlog::level::warn);
    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/kivanto-files-bench-XXXXXX"));
    workDir = &dir;
    writeSource();

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\nFile transfer, 100 MiB (best of the runs):\n");
    std::printf("  plain read, 64 KiB pieces:        %8.1f MiB/s\n", bestPlain);
    std::printf("  download through the sealed pair: %8.1f MiB/s (%.1f%% of the plain read)\n", bestDownload,
                bestPlain > 0 ? 100.0 * bestDownload / bestPlain : 0.0);
    std::printf("  peak memory rise during a download: %.1f MiB\n", peakRiseMiB);
    return 0;
}
