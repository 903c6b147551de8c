// The local link of the service. Google Benchmark measures the de-framer alone: 1 MiB of 100-byte commands
// taken from one read, and one 1 MiB command; and the same 100-byte commands through de-framing, parsing and
// the command reader. Then, over the real socket, with the server on this thread's event loop and the peer
// program run as "nobody" with group 0 (as root only): the GET_STATE -> STATE round trip, one request at a
// time, 10,000 times, timed by the peer between its write and the reply (p50, p99); and 1 MiB of 100-byte
// GET_STATE commands in one write, until the reply to the last.

#include "BenchPeer.h"
#include "BenchStats.h"
#include "ipc/IpcTestSupport.h"

#include "ipc/protocol/IpcCommand.h"
#include "ipc/protocol/IpcFrame.h"
#include "ipc/protocol/IpcJson.h"
#include "ipc/server/ServiceIpcServer.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QProcess>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;
using kivanto::IpcFrameReader;
using kivanto::test::BenchPeer;

constexpr std::size_t CommandBytes = 100;
constexpr std::size_t BatchBytes = 1 << 20; // 1 MiB
constexpr int RoundTrips = 10000;
constexpr int BatchRuns = 5;

std::string frame(const std::string& payload)
{
    const QByteArray framed = kivanto::writeIpcFrame(payload);
    return framed.toStdString();
}

// A command of exactly `bytes` bytes: {"type":"<type>","pad":"xx..."}.
std::string paddedCommand(const std::string& type, std::size_t bytes)
{
    // The prefix {"type":"<type>","pad":" is padded with x so that, with the closing two bytes,
    // the command is exactly `bytes` long; for "INPUT" the prefix is 23 bytes, so 100 - 23 - 2 =
    // 75 x's. `bytes` must be at least the prefix size plus 2.
    std::string command = R"({"type":")" + type + R"(","pad":")";
    command += std::string(bytes - command.size() - 2, 'x') + "\"}";
    return command;
}

// As many framed 100-byte commands as fit in 1 MiB.
std::string commandBatch(const std::string& type)
{
    const std::string one = frame(paddedCommand(type, CommandBytes));
    std::string batch;
    // Only whole frames are appended, so the batch never ends partway through a frame and the
    // reader leaves nothing buffered at the end.
    while (batch.size() + one.size() <= BatchBytes) {
        batch += one;
    }
    return batch;
}

void deframeOnly(benchmark::State& state, const std::string& bytes)
{
    std::size_t payloads = 0;
    for (auto _ : state) {
        // A fresh reader on each iteration keeps earlier passes from leaving state behind; the
        // copy made by append is inside the timed loop.
        IpcFrameReader reader;
        reader.append(bytes);
        // The loop stops at the first status that is not Payload, which is reached once the whole
        // batch has been consumed.
        for (IpcFrameReader::Result next = reader.next(); next.status == IpcFrameReader::Status::Payload;
             next = reader.next()) {
            benchmark::DoNotOptimize(next.payload.data());
            ++payloads;
        }
    }
    // Bytes per iteration times iterations gives the byte rate; kIsRate divides the payload total
    // by the elapsed time.
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes.size()));
    state.counters["payloads/s"] = benchmark::Counter(double(payloads), benchmark::Counter::kIsRate);
}

void deframeParseRead(benchmark::State& state, const std::string& bytes)
{
    std::size_t commands = 0;
    for (auto _ : state) {
        IpcFrameReader reader;
        reader.append(bytes);
        for (IpcFrameReader::Result next = reader.next(); next.status == IpcFrameReader::Status::Payload;
             next = reader.next()) {
            // The result is dereferenced without a check, so every payload in the batch must be
            // JSON that parses.
            const std::optional<json> parsed = kivanto::parseIpcPayload(next.payload);
            benchmark::DoNotOptimize(kivanto::readIpcCommand(*parsed).index());
            ++commands;
        }
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes.size()));
    state.counters["commands/s"] = benchmark::Counter(double(commands), benchmark::Counter::kIsRate);
}

using kivanto::bench::percentile;

void socketFigures()
{
    // The peer is started under another user id, which only root can do.
    if (::geteuid() != 0) {
        std::printf("socket figures skipped: root is needed to run the peer as nobody\n");
        return;
    }
    const passwd* nobody = ::getpwnam("nobody");
    kivanto::test::IpcPrograms programs;
    // `programs` copies the peer program into a directory of its own; ready() is false when that
    // copy failed.
    if (nobody == nullptr || !programs.ready()) {
        std::printf("socket figures skipped: no user nobody, or the peer program could not be copied\n");
        return;
    }
    kivanto::test::SegmentNames segments;
    kivanto::ServiceIpcServer::Options options;
    options.socketPath = programs.root() + QStringLiteral("/run/service.sock");
    options.frameSegmentName = segments.frame;
    options.captureSegmentName = segments.capture;
    // The five collaborators are null; only the socket and segment names in `options` are set.
    kivanto::ServiceIpcServer server(nullptr, nullptr, nullptr, nullptr, nullptr, options);
    server.start();

    BenchPeer peer(programs.client(), options.socketPath, kivanto::test::RunAs::userAndGroup(nobody->pw_uid, 0),
                   {QStringLiteral("--hold")});
    // Nothing is measured until the peer reports its first message, which shows it was let in.
    if (!peer.next("message")) {
        std::printf("socket figures skipped: the peer was not admitted\n");
        return;
    }
    std::vector<double> roundTripUs;
    roundTripUs.reserve(RoundTrips);
    for (int i = 0; i < RoundTrips; ++i) {
        peer.send(R"({"type":"GET_STATE"})");
        // Both timestamps are taken by the peer, so the figure covers its write, the server's work
        // and the reply. For example, sent at 1,000,000 ns and a reply at 1,035,000 ns gives 35.0
        // us.
        const std::optional<json> sent = peer.next("sent");
        const std::optional<json> reply = sent ? peer.next("message") : std::nullopt;
        if (!reply) {
            std::printf("round trip %d: the peer went away\n", i);
            return;
        }
        roundTripUs.push_back(double(reply->at("t_ns").get<std::int64_t>() - sent->at("t_ns").get<std::int64_t>())
                              / 1000.0);
    }
    std::printf("GET_STATE -> STATE round trip over the socket: p50 %.1f us, p99 %.1f us (%d requests)\n",
                percentile(roundTripUs, 0.5), percentile(roundTripUs, 0.99), RoundTrips);

    const std::string batch = commandBatch("GET_STATE");
    // The division is exact because the batch holds only whole frames, each 100 bytes plus the
    // prefix.
    const std::size_t commands = batch.size() / (CommandBytes + IpcFrameReader::PrefixBytes);
    std::vector<double> batchMs;
    for (int run = 0; run < BatchRuns; ++run) {
        // The whole batch is handed to the peer as one line so that it goes out in a single write.
        peer.send(kivanto::test::hexLine({batch}));
        const std::optional<json> sent = peer.next("sent");
        std::optional<json> last;
        // The loop waits for one reply per command, so `last` ends as the reply to the final
        // command. If no "sent" arrives, the loop is skipped and `last` stays empty.
        for (std::size_t i = 0; sent && i < commands; ++i) {
            last = peer.next("message");
        }
        if (!last) {
            std::printf("batch run %d: the peer went away\n", run);
            return;
        }
        batchMs.push_back(double(last->at("t_ns").get<std::int64_t>() - sent->at("t_ns").get<std::int64_t>()) / 1e6);
    }
    // The median of the five runs is used. For example, 1 MiB answered in 50 ms prints 20 MiB/s.
    const double median = percentile(batchMs, 0.5);
    std::printf("%zu GET_STATE commands of %zu bytes in one write (%.2f MiB), until the last STATE: median %.1f ms "
                "(%.1f MiB/s, %.0f commands/s; %d runs)\n",
                commands, CommandBytes, double(batch.size()) / double(1 << 20), median,
                double(batch.size()) / double(1 << 20) / (median / 1000.0), double(commands) / (median / 1000.0),
                BatchRuns);
}

} // namespace

int main(int argc, char** argv)
{
    // The application object is made before any benchmark runs, so the server can use Qt's event
    // handling later.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    // The server warns for nothing here; its lines would only cost time.
    spdlog::set_level(spdlog::level::err);

    const std::string small = commandBatch("INPUT");
    // The command is padded to MaxIpcPayloadBytes, the largest payload size the protocol code
    // names.
    const std::string large = frame(paddedCommand("INPUT", kivanto::MaxIpcPayloadBytes));
    // The lambdas capture `small` and `large` by reference; both live until main returns, which is
    // after RunSpecifiedBenchmarks.
    benchmark::RegisterBenchmark("Deframe/1MiB_of_100B_commands_in_one_read",
                                 [&](benchmark::State& state) { deframeOnly(state, small); });
    benchmark::RegisterBenchmark("Deframe/one_1MiB_command",
                                 [&](benchmark::State& state) { deframeOnly(state, large); });
    benchmark::RegisterBenchmark("DeframeParseRead/1MiB_of_100B_commands_in_one_read",
                                 [&](benchmark::State& state) { deframeParseRead(state, small); });
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // The socket figures run after Google Benchmark has shut down, are timed by the peer, and are
    // printed separately.
    socketFigures();
    return 0;
}
