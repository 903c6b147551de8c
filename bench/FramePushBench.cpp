// The frame push from the session engine to the desktop client: frameDecoded emitted with NV12 pictures at
// 1280x720, 1920x1080, 2560x1440 and 3840x2160. Google Benchmark measures the service side alone (no client):
// the IPC server's handling of one picture beside a plain memcpy of the same bytes. Then, as root, with the
// peer program run as "nobody" with group 0 copying each picture out of the frame segment: pictures at 30 and
// 60 per second and back to back, with FRAME delivery and full push latency (emit -> picture copied in the
// client; CLOCK_MONOTONIC in both processes) p50/p95/p99, the rate sustained back to back and the pictures
// overwritten before the client read them; and INPUT_INJECT latency (inputEventReceived -> client).
// Beside the peer, the agent program (the desktop client's real ServiceIpcClient, also as nobody): emit ->
// frameDecoded at 1920x1080 (30, 60/s) and 3840x2160 (30/s), the pictures it missed, and the read-out's copy
// alone in this process.
// First, decode -> segment: the session's AV1 packets of a desktop scene (preset "13", CQ 45) decoded and handed
// on as the engine does it, the IPC server writing each picture into the frame segment; per picture the time of
// each half, the process's CPU time (dav1d's threads included), the C++ allocations (all, and those of 64 KiB
// or more) and the minor page faults of the process.

#include "BenchPeer.h"
#include "BenchStats.h"
#include "DesktopScene.h"
#include "ipc/IpcTestSupport.h"

#include "codec/AV1Decoder.h"
#include "codec/AV1Encoder.h"
#include "codec/DecodedFrame.h"
#include "codec/FrameConverter.h"
#include "core/InputEvent.h"
#include "ipc/client/FrameReadout.h"
#include "ipc/server/ServiceIpcServer.h"
#include "network/backend/ApiClient.h"
#include "network/backend/SignalingClient.h"
#include "session/SessionManager.h"
#include "shm/SharedFrameBuffer.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTimer>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <vector>

// Every C++ allocation of the process is counted, so that a run can show what it allocates per picture.
namespace {
// Allocations of this many bytes or more are also counted as large: a request of exactly 65536
// bytes counts, one of 65535 does not.
constexpr std::size_t LargeAllocation = 64 * 1024;
// Relaxed ordering is enough because the counters are only read as totals before and after a run,
// never to order other memory.
std::atomic<std::uint64_t> allocations{0};
std::atomic<std::uint64_t> largeAllocations{0};
} // namespace

// Replaces the global single-object allocation, so every plain new in the process goes through
// this count. A zero-byte request still asks malloc for one byte, so the caller gets a usable
// non-null block. Failure throws std::bad_alloc as the standard new does.
void* operator new(std::size_t size)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (size >= LargeAllocation) {
        largeAllocations.fetch_add(1, std::memory_order_relaxed);
    }
    if (void* block = std::malloc(size == 0 ? 1 : size)) {
        return block;
    }
    throw std::bad_alloc();
}

// The counted new takes its blocks from malloc, so they must go back through free.
void operator delete(void* block) noexcept
{
    std::free(block);
}

// The sized form ignores the size and frees the same way, so both delete paths match the counted
// new.
void operator delete(void* block, std::size_t) noexcept
{
    std::free(block);
}

namespace {

using json = nlohmann::json;
using kivanto::test::BenchPeer;

// The name doubles as the benchmark's label and as the key under which scenePackets keeps its
// encoded packets.
struct Size {
    const char* name;
    int width;
    int height;
};
// The order matters: later code picks entries by index, with Sizes[1] as 1920x1080 and Sizes[3] as
// 3840x2160.
constexpr Size Sizes[] = {
    {"1280x720", 1280, 720}, {"1920x1080", 1920, 1080}, {"2560x1440", 2560, 1440}, {"3840x2160", 3840, 2160}};
// A paced run lasts this long, so 30/s gives 60 pictures and 60/s gives 120.
constexpr int PacedSeconds = 2;
constexpr int BackToBackPictures = 120;
constexpr int InputEvents = 1000;

// Gives one nanosecond count from seconds and nanoseconds; for example 2 s and 5 ns give
// 2000000005. Emit times taken here are subtracted from the peer's t_ns stamps, which is only
// meaningful because both processes read the same clock.
std::int64_t nowNs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Builds a tightly packed NV12 picture: both strides equal the width, the Y plane holds
// width*height bytes and the interleaved UV plane width*(height/2). At 1920x1080 that is 2073600 Y
// bytes and 1036800 UV bytes. Y gets a repeating byte ramp and UV a constant 128.
std::shared_ptr<kivanto::DecodedFrame> picture(int width, int height)
{
    auto frame = std::make_shared<kivanto::DecodedFrame>();
    frame->width = width;
    frame->height = height;
    frame->yStride = width;
    frame->uvStride = width;
    frame->yPlane.resize(std::size_t(width) * std::size_t(height));
    frame->uvPlane.resize(std::size_t(width) * std::size_t(height / 2));
    for (std::size_t i = 0; i < frame->yPlane.size(); ++i) {
        frame->yPlane[i] = std::uint8_t(i * 7);
    }
    std::fill(frame->uvPlane.begin(), frame->uvPlane.end(), std::uint8_t(128));
    return frame;
}

// Computes the NV12 size as one full Y plane plus half of it again for UV; 1920x1080 gives
// 1920*1080*3/2 = 3110400 bytes.
std::size_t nv12Bytes(const Size& size)
{
    return std::size_t(size.width) * std::size_t(size.height) * 3 / 2;
}

using kivanto::bench::percentile;

// The service's objects the push goes through; nothing reaches a backend.
struct Service {
    // api and signaling are declared first, so they exist before session takes their addresses,
    // and the server is built last on top of the session. start() runs in the constructor, so the
    // socket and segments exist before any peer connects or any segment is opened.
    explicit Service(const kivanto::ServiceIpcServer::Options& options)
        : api(QUrl(QStringLiteral("https://127.0.0.1:9")))
        , session(&api, &signaling)
        , server(nullptr, &session, nullptr, nullptr, nullptr, options)
    {
        server.start();
    }

    kivanto::ApiClient api;
    kivanto::SignalingClient signaling;
    kivanto::SessionManager session;
    kivanto::ServiceIpcServer server; // last: goes before the engine
};

struct Names {
    // The members are built in declaration order, so the program folder and segment names exist
    // before this body copies them into the server options.
    Names()
    {
        options.socketPath = programs.root() + QStringLiteral("/run/service.sock");
        options.frameSegmentName = segments.frame;
        options.captureSegmentName = segments.capture;
    }
    kivanto::test::IpcPrograms programs;
    kivanto::test::SegmentNames segments;
    kivanto::ServiceIpcServer::Options options;
};

// No client is connected, so the time covers only the server's handling of frameDecoded. The same
// frame object is emitted on every iteration.
void onFrameDecoded(benchmark::State& state, const Size& size)
{
    Names names;
    Service service(names.options);
    const std::shared_ptr<kivanto::DecodedFrame> frame = picture(size.width, size.height);
    for (auto _ : state) {
        emit service.session.frameDecoded(frame);
    }
    // The bytes are counted as whole NV12 pictures, which puts the throughput on the same footing
    // as plainMemcpy.
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(nv12Bytes(size)));
}

// This is the baseline: the same byte count copied once per iteration between two vectors
// allocated ahead of time.
void plainMemcpy(benchmark::State& state, const Size& size)
{
    const std::vector<std::uint8_t> from(nv12Bytes(size), 7);
    std::vector<std::uint8_t> to(from.size());
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size());
        // DoNotOptimize and ClobberMemory keep the compiler from dropping the copy, since its
        // result is never read.
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(from.size()));
}

// Process CPU time sums every thread of the process, so the decoder's worker threads count
// alongside the calling thread.
double processCpuMs()
{
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// Counts the process's minor faults so far; decodeToSegment reads it before and after to get
// faults per picture.
long minorFaults()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

constexpr int ScenePackets = 60; // one key-frame interval at the session's settings

// The session's packets of the desktop scene at `size`, made once.
const std::vector<std::vector<std::uint8_t>>& scenePackets(const Size& size)
{
    // made[size.name] inserts an empty list on first use, and the empty list is what starts
    // encoding. An encode that yields no packet for a picture just adds nothing, so the list can
    // hold fewer than ScenePackets packets.
    static std::map<std::string, std::vector<std::vector<std::uint8_t>>> made;
    auto& packets = made[size.name];
    if (packets.empty()) {
        kivanto::AV1Encoder encoder;
        kivanto::EncoderConfig config;
        config.width = size.width;
        config.height = size.height;
        config.preset = "13";
        config.crf = 45;
        encoder.initialize(config);
        // One NV12 buffer is reused for every picture of the sequence, since each conversion
        // overwrites it whole.
        auto nv12 = kivanto::FrameConverter::allocateNv12Buffer(size.width, size.height);
        std::int64_t pts = 0;
        for (const auto& bgra : kivanto::bench::desktopSequence(size.width, size.height, ScenePackets)) {
            kivanto::FrameConverter().convert(bgra.data(), size.width, size.height, size.width * 4, nv12.data(), 0);
            // pts advances for every picture, including those for which the encoder returns no
            // packet.
            if (auto packet = encoder.encode(nv12.data(), size.width, size.height, pts++, false)) {
                packets.push_back(std::move(packet->data));
            }
        }
    }
    return packets;
}

// The packets in order, again and again (each pass starts with the key frame), through the decoder and
// frameDecoded as the engine hands its pictures on.
void decodeToSegment(benchmark::State& state, const Size& size)
{
    Names names;
    Service service(names.options);
    const auto& packets = scenePackets(size);
    kivanto::AV1Decoder decoder;
    decoder.initialize(0, 0);
    std::shared_ptr<kivanto::DecodedFrame> last; // as the engine keeps it, handed back before the next decode
    std::size_t next = 0;
    int pictures = 0;
    double decodeNs = 0;
    double publishNs = 0;
    // The test opens its own mapping of the frame segment only to read the frame id after the run.
    kivanto::SharedFrameBuffer segment;
    segment.open(names.segments.frame);
    // The snapshots are taken after all setup, so only the timed loop's allocations, faults and
    // CPU time are divided per picture.
    const std::uint64_t allocationsBefore = allocations.load();
    const std::uint64_t largeBefore = largeAllocations.load();
    const long faultsBefore = minorFaults();
    const double cpuBefore = processCpuMs();
    for (auto _ : state) {
        const auto& packet = packets[next];
        // next wraps to 0 after the last packet, so 240 iterations over 60 packets make four full
        // passes, each starting at the key frame.
        next = (next + 1) % packets.size();
        const std::int64_t start = nowNs();
        // On the first iteration last is still empty, so nothing is handed back before that
        // decode.
        decoder.recycle(last);
        std::unique_ptr<kivanto::DecodedFrame> frame = decoder.decode(packet.data(), packet.size(), 0);
        const std::int64_t decoded = nowNs();
        if (frame) {
            ++pictures;
            // The unique frame becomes shared so it can be both emitted and kept in last for
            // recycling.
            const std::shared_ptr<kivanto::DecodedFrame> picture(std::move(frame));
            last = picture;
            emit service.session.frameDecoded(picture);
        }
        const std::int64_t published = nowNs();
        decodeNs += double(decoded - start);
        publishNs += double(published - decoded);
    }
    // max(1, ...) guards the division when no iteration ran. With 240 iterations each counter
    // below is its total divided by 240.
    const double perPicture = 1.0 / double(std::max<std::int64_t>(1, state.iterations()));
    state.counters["decode_ms"] = decodeNs / 1e6 * perPicture;
    state.counters["segment_ms"] = publishNs / 1e6 * perPicture;
    state.counters["allocs"] = double(allocations.load() - allocationsBefore) * perPicture;
    state.counters["allocs_64k"] = double(largeAllocations.load() - largeBefore) * perPicture;
    state.counters["faults"] = double(minorFaults() - faultsBefore) * perPicture;
    state.counters["cpu_ms"] = (processCpuMs() - cpuBefore) * perPicture;
    // Each packet must yield exactly one picture. The segment's frame id must then equal the
    // picture count (240 pictures give id 240), or some write was lost.
    if (pictures != state.iterations()) {
        state.SkipWithError("a packet gave no picture");
    } else if (segment.readFrameId() != std::uint64_t(pictures)) {
        state.SkipWithError("the frame segment did not take every picture");
    }
}

// Holds the figures for one run of one size at one rate. The vectors are in microseconds, one
// entry per picture that produced a figure.
struct RunFigures {
    std::vector<double> emitUs;     // service side: the emit call, per picture
    std::vector<double> deliveryUs; // emit -> FRAME read by the client
    std::vector<double> pushUs;     // emit -> picture copied by the client
    int pictures = 0;
    int overwritten = 0; // FRAMEs whose picture was no longer in the segment when the client read it
    // Pictures copied whole per second, measured from the first emit to the last successful copy.
    double copiedPerSecond = 0;
};

// `rate` pictures per second for PacedSeconds, or BackToBackPictures at once when `rate` is 0.
std::optional<RunFigures> pushRun(Service& service, BenchPeer& peer, const kivanto::SharedFrameBuffer& segment,
                                  const Size& size, int rate)
{
    const std::shared_ptr<kivanto::DecodedFrame> frame = picture(size.width, size.height);
    RunFigures figures;
    // Gives the picture count per mode: 30/s gives 60 pictures, 60/s gives 120, and back to back
    // (rate 0) gives BackToBackPictures.
    figures.pictures = rate > 0 ? rate * PacedSeconds : BackToBackPictures;
    std::map<std::uint64_t, std::int64_t> emittedAt; // frame id -> emit time
    const auto push = [&] {
        const std::int64_t before = nowNs();
        emit service.session.frameDecoded(frame);
        const std::int64_t after = nowNs();
        // The id is read right after the emit, so it is the id the server just gave this picture.
        // The recorded time is from before the emit, so delivery and push include the service's
        // own handling.
        emittedAt[segment.readFrameId()] = before;
        figures.emitUs.push_back(double(after - before) / 1000.0);
    };
    if (rate > 0) {
        QEventLoop loop;
        QTimer timer;
        timer.setTimerType(Qt::PreciseTimer);
        // The interval is whole milliseconds, so 30/s ticks every 33 ms (about 30.3/s) and 60/s
        // every 16 ms (62.5/s).
        timer.setInterval(1000 / rate);
        int left = figures.pictures;
        QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
            push();
            if (--left == 0) {
                loop.quit();
            }
        });
        timer.start();
        loop.exec();
    } else {
        // Back to back, no event loop runs between pushes, so the client's reads race against
        // consecutive overwrites of the segment.
        for (int i = 0; i < figures.pictures; ++i) {
            push();
        }
    }
    // The map is never empty here, since every run pushes at least 60 pictures. Its first entry is
    // the smallest frame id.
    std::int64_t firstEmit = emittedAt.begin()->second;
    std::int64_t lastCopy = firstEmit;
    int taken = 0;
    for (int i = 0; i < figures.pictures; ++i) {
        // The peer is expected to report a message record and then a frame record for each
        // picture. If either is missing, the whole run returns nullopt, which the caller reports
        // as the peer going away.
        const std::optional<json> message = peer.next("message");
        const std::optional<json> copied = message ? peer.next("frame") : std::nullopt;
        if (!copied) {
            return std::nullopt;
        }
        const auto id = copied->value("frame_id", std::uint64_t{0});
        const auto emitted = emittedAt.find(id);
        // A record whose id this run did not emit still uses one of the loop's turns but adds no
        // figure.
        if (emitted == emittedAt.end()) {
            continue;
        }
        figures.deliveryUs.push_back(double(message->at("t_ns").get<std::int64_t>() - emitted->second) / 1000.0);
        // A picture counts as copied only if the read was Taken and the copied id matches the
        // FRAME's id. Anything else means the segment already held a later picture.
        if (copied->value("read", "") == "Taken" && copied->value("copied_id", std::uint64_t{0}) == id) {
            ++taken;
            const std::int64_t at = copied->at("t_ns").get<std::int64_t>();
            figures.pushUs.push_back(double(at - emitted->second) / 1000.0);
            lastCopy = std::max(lastCopy, at);
        }
    }
    // Every picture without a matching copy counts as overwritten, including the turns skipped
    // above.
    figures.overwritten = figures.pictures - taken;
    // For example, 120 pictures taken within 0.5 s of the first emit give 240/s. The result is 0
    // when no copy came after the first emit.
    figures.copiedPerSecond = lastCopy > firstEmit ? double(taken) / (double(lastCopy - firstEmit) / 1e9) : 0;
    return figures;
}

void socketFigures()
{
    // Running the peer as another user needs root, so without it the figures are skipped rather
    // than failing.
    if (::geteuid() != 0) {
        std::printf("socket figures skipped: root is needed to run the peer as nobody\n");
        return;
    }
    const passwd* nobody = ::getpwnam("nobody");
    Names names;
    if (nobody == nullptr || !names.programs.ready()) {
        std::printf("socket figures skipped: no user nobody, or the peer program could not be copied\n");
        return;
    }
    Service service(names.options);
    // The peer runs as nobody's uid with group 0 and is told to hold its connection and copy
    // frames from the named segment.
    BenchPeer peer(
        names.programs.client(), names.options.socketPath, kivanto::test::RunAs::userAndGroup(nobody->pw_uid, 0),
        {QStringLiteral("--hold"), QStringLiteral("--frames"), QString::fromStdString(names.segments.frame)});
    kivanto::SharedFrameBuffer segment;
    // The peer's first message is taken as its admission. The segment is opened here so pushRun
    // can read the id of each picture it emits.
    if (!peer.next("message") || !segment.open(names.segments.frame)) {
        std::printf("socket figures skipped: the peer was not admitted\n");
        return;
    }

    std::printf("\nFrame push, peer as nobody copying each picture out of the segment (times in us)\n");
    std::printf("%-10s %-6s %5s | %8s | %8s %8s %8s | %8s %8s %8s | %8s %9s %5s\n", "picture", "rate", "n", "emit p50",
                "dlv p50", "dlv p95", "dlv p99", "push p50", "push p95", "push p99", "copied/s", "MB/s", "lost");
    for (const Size& size : Sizes) {
        // The three rates run one after another on the same service, peer and segment, so frame
        // ids keep growing across runs.
        for (const int rate : {30, 60, 0}) {
            const std::optional<RunFigures> run = pushRun(service, peer, segment, size, rate);
            if (!run) {
                std::printf("%s: the peer went away\n", size.name);
                return;
            }
            const std::string rateText = rate > 0 ? std::to_string(rate) + "/s" : "b2b";
            // MB/s is copied/s times the NV12 size; for example 60/s at 1920x1080 gives 60 *
            // 3110400 / 1e6 = 186.6.
            std::printf("%-10s %-6s %5d | %8.0f | %8.0f %8.0f %8.0f | %8.0f %8.0f %8.0f | %8.1f %9.1f %5d\n", size.name,
                        rateText.c_str(), run->pictures, percentile(run->emitUs, 0.5), percentile(run->deliveryUs, 0.5),
                        percentile(run->deliveryUs, 0.95), percentile(run->deliveryUs, 0.99),
                        percentile(run->pushUs, 0.5), percentile(run->pushUs, 0.95), percentile(run->pushUs, 0.99),
                        run->copiedPerSecond, run->copiedPerSecond * double(nv12Bytes(size)) / 1e6, run->overwritten);
        }
    }
    std::printf("goal: full push p50 < 1000 us and p99 < 3000 us at 1920x1080 60/s (of a 20 ms end-to-end budget)\n");
    std::printf("emit: the service's frameDecoded handling; dlv: FRAME read by the client; push: picture copied; "
                "copied/s and MB/s: pictures copied whole per second from the first emit to the last copy; lost: "
                "overwritten before the client read them\n");

    // One event is built once and sent unchanged every time, so only delivery is measured, not
    // event variety.
    kivanto::InputEvent event;
    event.type = 1;
    event.mouse_x = 0.5;
    event.mouse_y = 0.5;
    std::vector<double> inputUs;
    // Each event waits for its message before the next is sent, so events never overlap and each
    // latency stands alone.
    for (int i = 0; i < InputEvents; ++i) {
        const std::int64_t before = nowNs();
        emit service.session.inputEventReceived(event);
        const std::optional<json> message = peer.next("message");
        if (!message) {
            std::printf("input run: the peer went away\n");
            return;
        }
        inputUs.push_back(double(message->at("t_ns").get<std::int64_t>() - before) / 1000.0);
    }
    std::printf("INPUT_INJECT, inputEventReceived -> client: p50 %.1f us, p95 %.1f us, p99 %.1f us (%d events)\n",
                percentile(inputUs, 0.5), percentile(inputUs, 0.95), percentile(inputUs, 0.99), InputEvents);
}

// The agent program as a plain process: its stdout lines are collected as they come.
class BenchAgent {
public:
    BenchAgent(const QString& program, const kivanto::ServiceIpcServer::Options& options,
               const kivanto::test::RunAs& as)
    {
        // pending keeps any trailing partial line between reads. Each complete line is parsed
        // without exceptions and then removed with its newline.
        QObject::connect(&process, &QProcess::readyReadStandardOutput, [this] {
            pending += process.readAllStandardOutput();
            for (qsizetype end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
                lines.push_back(json::parse(pending.left(end).toStdString(), nullptr, false));
                pending.remove(0, end + 1);
            }
        });
        // The agent's stderr passes straight through to this process, and stdout is kept for
        // parsing.
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // setpriv receives the RunAs arguments first; everything after "--" is the agent program
        // and its own options.
        process.start(QStringLiteral("setpriv"),
                      as.setpriv
                          + QStringList{QStringLiteral("--"), program, QStringLiteral("--socket"), options.socketPath,
                                        QStringLiteral("--frame-segment"),
                                        QString::fromStdString(options.frameSegmentName), QStringLiteral("--log-level"),
                                        QStringLiteral("warn"), QStringLiteral("--connect")});
    }
    // The agent is killed and reaped, so it never outlives the benchmark.
    ~BenchAgent()
    {
        process.kill();
        process.waitForFinished();
    }

    // Runs the event loop until `condition` holds or `seconds` have passed.
    bool waitUntil(const std::function<bool()>& condition, int seconds)
    {
        QEventLoop loop;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            if (condition()) {
                loop.quit();
            }
        });
        QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
        poll.start(5);
        loop.exec();
        return condition();
    }

    std::vector<json> lines;

private:
    QProcess process;
    QByteArray pending;
};

void readoutCopyTimes()
{
    constexpr int Runs = 50;
    for (const Size& size : {Sizes[1], Sizes[3]}) {
        kivanto::test::SegmentNames names;
        kivanto::SharedFrameBuffer segment;
        kivanto::SharedFrameBuffer reader; // the agent's read-only mapping
        const std::shared_ptr<kivanto::DecodedFrame> frame = picture(size.width, size.height);
        std::vector<std::uint8_t> nv12 = frame->yPlane;
        nv12.insert(nv12.end(), frame->uvPlane.begin(), frame->uvPlane.end());
        // The segment is made just large enough for one picture. If creating, writing or opening
        // fails, the function returns and skips any remaining sizes too.
        if (!segment.create(names.frame, 32 + nv12.size())
            || !segment.writeFrame(std::uint32_t(size.width), std::uint32_t(size.height), std::uint32_t(size.width),
                                   std::uint32_t(size.width), nv12.data(), nv12.size())
            || !reader.open(names.frame)) {
            return;
        }
        std::vector<double> us;
        for (int i = 0; i < Runs; ++i) {
            const std::int64_t before = nowNs();
            // Every run reads the same picture, so the runs differ only in page state: the first
            // touches the mapping's pages and later runs find them resident.
            const kivanto::FrameRead read = kivanto::readFrameFromMapping(reader.header(), reader.mappedSize(), 0);
            us.push_back(double(nowNs() - before) / 1000.0);
            // Keeps the copied frame alive as far as the compiler can tell, so the read is not
            // optimised away.
            benchmark::DoNotOptimize(read.frame.get());
        }
        std::printf("agent read-out copy %-10s p50 %8.0f us, p99 %8.0f us (%d copies; the first touches the pages)\n",
                    size.name, percentile(us, 0.5), percentile(us, 0.99), Runs);
    }
}

// Emit -> frameDecoded in the agent program; each picture carries its number in its first 8 Y bytes, which the
// agent reports back.
void agentFigures()
{
    const passwd* nobody = ::getpwnam("nobody");
    Names names;
    const QString folder = names.programs.root() + QStringLiteral("/agent");
    const QString agent = folder + QStringLiteral("/KivantoClient");
    // The checks short-circuit in order. The folder and the agent copy are given mode 0755 so
    // nobody can enter the folder and run the program. Any failure skips the agent figures.
    if (::geteuid() != 0 || nobody == nullptr || !names.programs.ready() || !QDir().mkpath(folder)
        || ::chmod(QFile::encodeName(folder).constData(), 0755) != 0
        || !QFile::copy(QStringLiteral(KIVANTO_IPC_AGENT), agent)
        || ::chmod(QFile::encodeName(agent).constData(), 0755) != 0) {
        std::printf("agent figures skipped: root, the user nobody and a copy of the agent program are needed\n");
        return;
    }
    Service service(names.options);
    BenchAgent client(agent, names.options, kivanto::test::RunAs::userAndGroup(nobody->pw_uid, 0));
    // Admission requires both that the server reports a connected agent and that the agent has
    // printed at least one line within 10 s.
    if (!client.waitUntil([&] { return service.server.hasConnectedAgent() && !client.lines.empty(); }, 10)) {
        std::printf("agent figures skipped: the agent was not admitted\n");
        return;
    }
    std::printf("\nFrame push to the agent program as nobody, emit -> frameDecoded (times in us)\n");
    std::printf("%-10s %-6s %5s | %8s %8s | %6s\n", "picture", "rate", "n", "p50", "p99", "missed");
    // mark persists across runs, so marks never repeat. Lines left over from an earlier run find
    // no entry in a later run's map.
    std::uint64_t mark = 0;
    struct Run {
        Size size;
        int rate;
    };
    for (const Run& run : {Run{Sizes[1], 30}, Run{Sizes[1], 60}, Run{Sizes[3], 30}}) {
        const std::shared_ptr<kivanto::DecodedFrame> frame = picture(run.size.width, run.size.height);
        std::map<std::uint64_t, std::int64_t> emittedAt; // mark -> emit time
        const int pictures = run.rate * PacedSeconds;
        QEventLoop loop;
        QTimer timer;
        timer.setTimerType(Qt::PreciseTimer);
        timer.setInterval(1000 / run.rate);
        QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
            ++mark;
            // The mark is written little-endian into the first 8 Y bytes; for example mark 258
            // gives the bytes 2, 1, 0, 0, 0, 0, 0, 0.
            for (int i = 0; i < 8; ++i) {
                frame->yPlane[std::size_t(i)] = std::uint8_t(mark >> (8 * i));
            }
            emittedAt[mark] = nowNs();
            emit service.session.frameDecoded(frame);
            // The loop quits as soon as the map holds one emit time per picture of the run.
            if (emittedAt.size() == std::size_t(pictures)) {
                loop.quit();
            }
        });
        timer.start();
        loop.exec();
        std::vector<double> us;
        // Rebuilds us from every line each time it is called. seen drops repeated reports of the
        // same mark, and the result is true once every mark of the run has been reported.
        const auto decoded = [&] {
            us.clear();
            std::set<std::uint64_t> seen;
            for (const json& line : client.lines) {
                if (line.value("signal", "") != "frameDecoded") {
                    continue;
                }
                const auto emitted = emittedAt.find(line.value("yHead", std::uint64_t{0}));
                if (emitted != emittedAt.end() && seen.insert(emitted->first).second) {
                    us.push_back(double(line.at("t_ns").get<std::int64_t>() - emitted->second) / 1000.0);
                }
            }
            return us.size() == std::size_t(pictures);
        };
        client.waitUntil(decoded, 3);
        decoded();
        // missed is the run's picture count minus the marks the agent reported back; for example
        // 60 pictures with 57 reported give 3.
        std::printf("%-10s %-6s %5d | %8.0f %8.0f | %6d\n", run.size.name, (std::to_string(run.rate) + "/s").c_str(),
                    pictures, percentile(us, 0.5), percentile(us, 0.99), pictures - int(us.size()));
    }
    std::printf("missed: pictures the agent never handed out (overwritten before its read, or overtaken during it)\n");
    readoutCopyTimes();
}

} // namespace

int main(int argc, char** argv)
{
    // The Qt application object exists before any QObject, timer or process is made, and the
    // benchmark flags are then taken from the arguments.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    spdlog::set_level(spdlog::level::err);
    for (const Size& size : {Sizes[0], Sizes[1]}) {
        // Each repetition runs 4 * ScenePackets iterations, which is four passes of the scene when
        // it has 60 packets. Real time is used because the decoder works on its own threads.
        benchmark::RegisterBenchmark((std::string("DecodeToSegment/") + size.name).c_str(),
                                     [size](benchmark::State& state) { decodeToSegment(state, size); })
            ->Iterations(4 * ScenePackets)
            ->Repetitions(3)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    for (const Size& size : Sizes) {
        // Every size gets an OnFrameDecoded entry and a Memcpy entry, so each service time can be
        // read beside the plain copy of the same bytes.
        benchmark::RegisterBenchmark((std::string("OnFrameDecoded/") + size.name).c_str(),
                                     [size](benchmark::State& state) { onFrameDecoded(state, size); })
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark((std::string("Memcpy/") + size.name).c_str(), [size](benchmark::State& state) {
            plainMemcpy(state, size);
        })->Unit(benchmark::kMicrosecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // The socket and agent figures run after the framework's benchmarks and print their own
    // tables.
    socketFigures();
    agentFigures();
    return 0;
}
