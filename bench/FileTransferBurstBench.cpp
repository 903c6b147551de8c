// A peer's burst of download requests while one file is served: each must get its answer in its turn, and
// what the serving side keeps meanwhile must not grow with the burst. The summary shows how far the process's
// peak memory rose while 262144 requests with 4 KiB paths (1 GiB of paths) came in during one 4 MiB file, and
// how many of them got an answer.

#include "PeakMemory.h"

#include "session/FileTransferService.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using kivanto::FileTransferService;

constexpr int FileChunks = 64;
constexpr int RequestsPerChunk = 4096;
constexpr std::size_t PathBytes = 4096;

QString servedPath;
double peakRiseMiB = 0;
long answers = 0;

std::vector<std::uint8_t> downloadRequest(const std::string& path)
{
    std::vector<std::uint8_t> message{FileTransferService::SUB_FILE_DOWNLOAD_REQUEST};
    const auto length = static_cast<std::uint32_t>(path.size());
    for (int shift = 0; shift < 32; shift += 8) {
        message.push_back(static_cast<std::uint8_t>(length >> shift));
    }
    message.insert(message.end(), path.begin(), path.end());
    return message;
}

// Peak memory rise in MiB during one burst; the requests come from within the send hook, as the transport
// would hand them over between two chunks, so nothing but the service itself holds them.
double burstOnce(long& answered)
{
    FileTransferService* service = nullptr;
    answered = 0;
    int chunksSeen = 0;
    std::string missing = QDir::tempPath().toStdString() + '/' + std::string(PathBytes, 'x');
    missing.resize(PathBytes);
    service = new FileTransferService([&](const std::vector<std::uint8_t>& message) {
        if (message[0] == FileTransferService::SUB_FILE_DOWNLOAD_CHUNK && ++chunksSeen <= FileChunks) {
            for (int i = 0; i < RequestsPerChunk; ++i) {
                const std::vector<std::uint8_t> request = downloadRequest(missing);
                service->handleIncomingMessage(request.data(), request.size());
            }
        }
        if (message[0] == FileTransferService::SUB_FILE_DOWNLOAD_DONE
            || message[0] == FileTransferService::SUB_FILE_ERROR) {
            ++answered;
        }
        return FileTransferService::Delivery::Sent;
    });
    service->setRole(FileTransferService::Role::Target);
    service->setDesktopUser(::geteuid());
    kivanto::bench::PeakMemory peak;
    peak.start();
    const std::vector<std::uint8_t> first = downloadRequest(servedPath.toStdString());
    service->handleIncomingMessage(first.data(), first.size());
    const double rise = peak.riseMiB();
    delete service;
    return rise;
}

void BurstWhileServing(benchmark::State& state)
{
    for (auto _ : state) {
        long answered = 0;
        peakRiseMiB = std::max(peakRiseMiB, burstOnce(answered));
        answers = answered;
    }
}

BENCHMARK(BurstWhileServing)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    spdlog::set_level(spdlog::level::err);
    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/kivanto-burst-bench-XXXXXX"));
    servedPath = dir.filePath(QStringLiteral("served.bin"));
    QFile file(servedPath);
    if (!file.open(QIODevice::WriteOnly) || !file.resize(qint64(FileChunks) * 65536)) {
        throw std::runtime_error("cannot write the served file");
    }
    file.close();

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const long requests = 1L + long(FileChunks) * RequestsPerChunk;
    std::printf("\nDownload requests during one served file (%ld requests, %zu-byte paths):\n", requests, PathBytes);
    std::printf("  answered: %ld of %ld\n", answers, requests);
    std::printf("  peak memory rise: %.1f MiB (the paths that came: %.0f MiB)\n", peakRiseMiB,
                double(requests) * double(PathBytes) / (1024.0 * 1024.0));
    return 0;
}
