// The whole video pipeline on loopback, from an X screen to decoded pictures. A private Xvfb at 1920x1080x24
// shows an animated desktop (scrolling text, a moving window, the frame number as a row of blocks). The
// benchmark plays the agent: the capture manager with the X11 backend at 30 FPS, the frame converter and the AV1
// encoder at the session's settings (preset "13", CQ 45, 1500 kbit/s), into the capture segment. Then the service
// side, two ways:
//   composed: the real classes as the engine composes them (the segment's reading rule on a reader thread, the
//     message cipher, two transports through a relay node on a thread of its own or peer to peer, decryption and
//     the AV1 decoder on the main thread), with a time stamp at every stage boundary;
//   engines: two SessionManagers on the local test backend, end to end only (capture start to frameDecoded,
//     matched by the frame number the decoded picture shows).
// Each run warms up for 2 s and measures for 20 s (or the seconds given as the first argument). Rows: the
// encoder's default thread count and one thread, and peer to peer. Prints p50/p95/p99 per stage and end to end
// beside the goal.

#include "AnimatedDesktop.h"
#include "BenchStats.h"
#include "TransportBench.h"

#include "backend/TestBackend.h"
#include "capture/ScreenCaptureManager.h"
#include "capture/X11CaptureBackend.h"
#include "codec/AV1Decoder.h"
#include "codec/AV1Encoder.h"
#include "codec/EncoderConfig.h"
#include "codec/FrameConverter.h"
#include "core/Limits.h"
#include "crypto/AesGcmCipher.h"
#include "network/transport/P2PTestPeers.h"
#include "network/transport/P2PTransport.h"
#include "shm/SegmentSlot.h"
#include "shm/SharedCaptureBuffer.h"
#include "support/SessionEngines.h"
#include "support/TestPki.h"
#include "support/TrustTestCa.h"
#include "support/WaitFor.h"
#include "support/XvfbServer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <openssl/rand.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kivanto::bench::AnimatedDesktop;

// The screen size given to Xvfb and AnimatedDesktop in main and to sessionSettings; CaptureFps is
// both the agent's capture rate and the rate runEngines asks the target engine for.
constexpr int Width = 1920;
constexpr int Height = 1080;
constexpr int CaptureFps = 30;
// Frames whose capture starts in the first WarmUp of a run fall outside the measured window, but
// the CPU figures still cover this time, which is why each run adds WarmUp to its wall time.
constexpr auto WarmUp = 2s;
// A run meets the goal only when its end-to-end p50 is strictly below GoalP50Ms and its p99
// strictly below GoalP99Ms.
constexpr double GoalP50Ms = 20;
constexpr double GoalP99Ms = 40;

// The difference to - from in fractional milliseconds, negative when to is earlier; e.g. points
// 1500 µs apart give 1.5.
double msBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

using kivanto::bench::percentile;

// CPU seconds of this process and of another one (from /proc).
double ownCpuSeconds()
{
    // User plus system time of the whole process, all threads included: e.g. 3 s 250000 µs user
    // and 1 s 500000 µs system give 4 + 0.75 = 4.75 s.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
           + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double processCpuSeconds(pid_t pid)
{
    // The whole stat line is read; the command name in parentheses may itself hold spaces or ')',
    // so fields are counted only from after the last ')'.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    // close + 2 skips the ')' and the space after it, so the first field read is the state, field
    // 3; utime and stime are fields 14 and 15, in clock ticks.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14 || index == 15) { // utime, stime
            ticks += std::stod(field);
        }
    }
    // Ticks to seconds: at 100 ticks per second, 250 ticks give 2.5 s. An unreadable file leaves
    // text empty, so no ')' is found and 0 is returned.
    return ticks / double(sysconf(_SC_CLK_TCK));
}

// Counts the warnings and errors logged, by how they start.
class ProblemCounter : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Sums every stored message whose key starts with prefix; keys hold at most 40 characters, so
    // a prefix longer than 40 never matches. It takes the sink's own mutex, which base_sink also
    // holds while logging.
    int startingWith(const std::string& prefix)
    {
        const std::lock_guard lock(mutex_);
        int count = 0;
        for (const auto& [text, times] : counts) {
            count += text.starts_with(prefix) ? times : 0;
        }
        return count;
    }
    // runEngines calls this before connecting, so only warnings logged during that run count
    // toward its figures.
    void reset()
    {
        const std::lock_guard lock(mutex_);
        counts.clear();
    }

protected:
    // base_sink calls this with mutex_ held. Only warn and above are kept, keyed by the first 40
    // characters of the payload, so messages that differ only after that share one count.
    void sink_it_(const spdlog::details::log_msg& message) override
    {
        if (message.level >= spdlog::level::warn) {
            const std::string text(message.payload.data(), std::min<std::size_t>(message.payload.size(), 40));
            ++counts[text];
        }
    }
    // Nothing is buffered, so there is nothing to flush.
    void flush_() override {}

private:
    std::map<std::string, int> counts;
};

// ---- What each captured frame went through

struct FrameRecord {
    // Stays -1 unless the agent sets it from the captured picture.
    int drawn = -1; // the frame number the captured picture shows
    std::size_t bytes = 0;
    // Set on the capture thread in Agent::process; written is filled in through update after the
    // segment write.
    Clock::time_point captureStart, captureEnd, convertEnd, encodeEnd, written;
    // Composed service side only.
    Clock::time_point taken, sealed, received, opened, decoded;
    // Set only by the composed receive handler; runEngines leaves it false and matches decoded
    // pictures by their stamp instead.
    bool delivered = false;
};

// Indexed by the capture segment's sequence number less one: the agent's segment object counts its writes from 1.
class FrameLog {
public:
    // The returned size is the new record's 1-based position; it equals the segment's sequence
    // number only because Agent appends exactly once before each writePacket and nothing else
    // appends.
    std::uint64_t append(const FrameRecord& record)
    {
        const std::lock_guard lock(mutex);
        records.push_back(record);
        return records.size();
    }
    // Applies change under the lock; a sequence outside 1..size is ignored, such as the 0 the
    // receive handler gets for a counter it never saw.
    template <typename Change>
    void update(std::uint64_t sequence, Change change)
    {
        const std::lock_guard lock(mutex);
        if (sequence >= 1 && sequence <= records.size()) {
            change(records[sequence - 1]);
        }
    }
    // Returns a copy, so callers can iterate without holding the lock while the agent may still
    // append.
    std::deque<FrameRecord> snapshot()
    {
        const std::lock_guard lock(mutex);
        return records;
    }

private:
    std::mutex mutex;
    std::deque<FrameRecord> records;
};

// ---- The agent

// The X11 backend with the time of each capture around it; read by the frame processor on the same thread.
class TimedBackend : public kivanto::IScreenCaptureBackend {
public:
    // Every member except captureFrame forwards to the X11 backend unchanged.
    bool initialize(int monitorIndex) override { return inner.initialize(monitorIndex); }
    void shutdown() override { inner.shutdown(); }
    std::unique_ptr<kivanto::CapturedFrame> captureFrame() override
    {
        // The two times bracket only the inner capture, so the capture stage leaves out the
        // manager's pacing and waiting.
        started = Clock::now();
        auto frame = inner.captureFrame();
        ended = Clock::now();
        return frame;
    }
    std::vector<kivanto::MonitorInfo> enumerateMonitors() const override { return inner.enumerateMonitors(); }
    kivanto::MonitorInfo currentMonitor() const override { return inner.currentMonitor(); }
    bool isInitialized() const override { return inner.isInitialized(); }
    bool waitForChange(std::chrono::steady_clock::time_point deadline) override
    {
        return inner.waitForChange(deadline);
    }
    void interruptWait() override { inner.interruptWait(); }

    Clock::time_point started, ended; // of the last capture

private:
    kivanto::X11CaptureBackend inner;
};

// The desktop client's capture pipeline as the benchmark plays it: everything on the capture thread.
class Agent {
public:
    // timing keeps a raw pointer to the backend before ownership moves to the manager; it stays
    // valid while manager holds it. The segment is only opened here, so callers create one with
    // this name first; a failure in either step throws.
    Agent(const std::string& segmentName, int encoderThreads, FrameLog& log)
        : encoder(encoderThreads)
        , log(log)
    {
        auto backend = std::make_unique<TimedBackend>();
        timing = backend.get();
        if (!backend->initialize(0) || !segment.open(segmentName)) {
            throw std::runtime_error("the agent could not start");
        }
        manager = std::make_unique<kivanto::ScreenCaptureManager>(std::move(backend));
        // The processor captures this, so the Agent must stay at one address while the manager can
        // call it.
        manager->setFrameProcessor([this](std::shared_ptr<kivanto::CapturedFrame> frame) { process(*frame); });
    }

    // Members are destroyed in reverse order, with manager after encoder and segment, so capture
    // is stopped first to keep process from running against destroyed members.
    ~Agent() { stop(); }

    // The settings are kept for the encoder set up on the first frame; once the encoder runs, a
    // later start only changes the rate passed to the manager.
    void start(const kivanto::EncoderConfig& settings)
    {
        config = settings;
        manager->start(config.fps);
    }
    void stop() { manager->stop(); }
    void requestKeyFrame() { manager->requestKeyFrame(); }

private:
    // Per captured frame: read the drawn number from the BGRA picture, convert to NV12, encode,
    // then log and write the packet to the segment.
    void process(const kivanto::CapturedFrame& frame)
    {
        FrameRecord record;
        record.captureStart = timing->started;
        record.captureEnd = timing->ended;
        record.drawn = AnimatedDesktop::stampOfBgra(frame.data.data(), frame.width, frame.height, frame.stride);
        // The encoder and NV12 buffer are set up from the first frame, so they use the size
        // actually captured rather than the configured one.
        if (!encoder.isInitialized()) {
            config.width = frame.width;
            config.height = frame.height;
            encoder.initialize(config);
            nv12 = kivanto::FrameConverter::allocateNv12Buffer(frame.width, frame.height);
        }
        converter.convert(frame.data.data(), frame.width, frame.height, frame.stride, nv12.data(), nv12.size());
        record.convertEnd = Clock::now();
        const auto packet = encoder.encode(nv12.data(), frame.width, frame.height, frame.timestampMs, frame.keyFrame);
        record.encodeEnd = Clock::now();
        // A frame without a packet gets neither a record nor a write, which keeps log positions
        // and segment sequences aligned.
        if (!packet) {
            return;
        }
        record.bytes = packet->data.size();
        // Recorded before the write publishes the slot: the reader may take it at once.
        const std::uint64_t sequence = log.append(record);
        segment.writePacket(packet->data.data(), packet->data.size(), packet->keyFrame, std::uint32_t(frame.width),
                            std::uint32_t(frame.height), frame.timestampMs);
        const Clock::time_point written = Clock::now();
        // The reader may already have stored taken and sealed, so only written is changed rather
        // than the record replaced.
        log.update(sequence, [written](FrameRecord& r) { r.written = written; });
    }

    TimedBackend* timing = nullptr;
    std::unique_ptr<kivanto::ScreenCaptureManager> manager;
    kivanto::FrameConverter converter;
    kivanto::AV1Encoder encoder;
    kivanto::EncoderConfig config;
    std::vector<std::uint8_t> nv12;
    kivanto::SharedCaptureBuffer segment;
    FrameLog& log;
};

// runEngines replaces fps, crf, bitrateKbps and preset with what the target engine requests; width
// and height are replaced by the first captured frame in Agent::process.
kivanto::EncoderConfig sessionSettings()
{
    return kivanto::EncoderConfig{.width = Width,
                                  .height = Height,
                                  .fps = CaptureFps,
                                  .bitrateKbps = 1500,
                                  .keyFrameInterval = 60,
                                  .crf = 45,
                                  .preset = std::string("13")};
}

// ---- One run's figures

struct RunResult {
    std::string name;
    // Keyed by the names in Stages; runEngines fills only the four capture-side stages, and
    // printRun walks Stages, so the map's alphabetical order doesn't set the print order.
    std::map<std::string, std::vector<double>> stagesMs; // in stage order below
    std::vector<double> endToEndMs;
    double seconds = 0;
    int delivered = 0;
    double bytesPerFrame = 0;
    double cpuPercent = 0;
    double xvfbCpuPercent = 0;
    // Composed: sequence gaps the reader saw. Engines: in-window captures never matched to a
    // decoded picture.
    int missedSlots = 0;
    int undecryptable = 0;
    int decodeFailures = 0;
    int misread = 0; // decoded pictures whose number was not the captured one
};

// The print order of the stage rows; printRun skips names missing from stagesMs.
const char* const Stages[] = {"capture", "convert",   "encode",  "shm write", "reader pick-up",
                              "encrypt", "transport", "decrypt", "decode"};

// Half-open: a capture starting exactly at to belongs to no window.
struct Window {
    Clock::time_point from, to;
    bool contains(Clock::time_point t) const { return t >= from && t < to; }
};

// Runs the event loop while the run lasts; returns the measured window.
Window runFor(std::chrono::seconds measure)
{
    // The window begins WarmUp after this call, just after capture was started or the engines
    // connected; the extra 10 s on the timeout keeps it from ending the wait before the predicate
    // turns true.
    const Clock::time_point from = Clock::now() + WarmUp;
    const Clock::time_point to = from + measure;
    kivanto::test::waitFor([&] { return Clock::now() >= to; },
                           std::chrono::duration_cast<std::chrono::milliseconds>(WarmUp + measure + 10s));
    return {from, to};
}

// ---- Composed: the real classes as the engine composes them

class TransportPair {
public:
    // Lets runComposed treat relay and peer to peer alike: messages go out through sender() and
    // arrive as dataReceived on receiver().
    virtual ~TransportPair() = default;
    virtual kivanto::ITransport& sender() = 0;
    virtual kivanto::ITransport& receiver() = 0;
};

class RelayTransports : public TransportPair {
public:
    kivanto::ITransport& sender() override { return relays.first; }
    kivanto::ITransport& receiver() override { return relays.second; }

private:
    kivanto::bench::RelayPair relays{20000};
};

class P2PTransports : public TransportPair {
public:
    P2PTransports()
    {
        // Each side's local description and candidates are handed straight to the other side, so
        // no signalling server is involved.
        for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
            QObject::connect(from, &kivanto::P2PTransport::localDescriptionReady, to,
                             &kivanto::P2PTransport::setRemoteDescription);
            QObject::connect(from, &kivanto::P2PTransport::localCandidateReady, to,
                             &kivanto::P2PTransport::addRemoteCandidate);
        }
        // The answerer starts before the offerer; the event loop then runs until both report
        // connected or runUntil's limit passes, and the outcome is not checked here.
        b.startAsAnswerer();
        a.startAsOfferer();
        kivanto::bench::runUntil([&] { return a.isConnected() && b.isConnected(); }, 20000);
    }
    kivanto::ITransport& sender() override { return a; }
    kivanto::ITransport& receiver() override { return b; }

private:
    kivanto::P2PTransport a{kivanto::test::loopbackSettings()};
    kivanto::P2PTransport b{kivanto::test::loopbackSettings()};
};

// Fills size bytes with RAND_bytes; each run gets fresh key material.
std::vector<std::uint8_t> randomBytes(std::size_t size)
{
    std::vector<std::uint8_t> bytes(size);
    RAND_bytes(bytes.data(), int(size));
    return bytes;
}

// Builds the service side by hand: segment, transports, ciphers and decoder, then the reader
// thread and the agent; it runs warm-up plus measure and stops in order (agent, in-flight
// messages, reader) before turning the log into per-stage times for frames captured in the window.
RunResult runComposed(const std::string& name, int encoderThreads, bool p2p, std::chrono::seconds measure, pid_t xvfb)
{
    RunResult result;
    result.name = name;
    const std::string segmentName = kivanto::test::uniqueCaptureSegmentName();
    kivanto::SharedCaptureBuffer created; // as the service's IPC server does at its start
    created.create(segmentName, kivanto::MaxMessageBytes);

    std::unique_ptr<TransportPair> transports;
    if (p2p) {
        transports = std::make_unique<P2PTransports>();
    } else {
        transports = std::make_unique<RelayTransports>();
    }
    // Both ciphers get the same key, IV, session label and secret with opposite roles, so what the
    // Target side seals the Master side can open.
    const auto key = randomBytes(32);
    const auto iv = randomBytes(12);
    const auto secret = randomBytes(32);
    kivanto::AesGcmCipher sealing(key, iv, "bench-session", kivanto::AesGcmCipher::Role::Target, secret);
    kivanto::AesGcmCipher opening(key, iv, "bench-session", kivanto::AesGcmCipher::Role::Master, secret);
    kivanto::AV1Decoder decoder;
    decoder.initialize(0, 0);

    FrameLog log;
    std::mutex countersMutex;
    // Maps each ciphertext's counter (its first 8 bytes) to the segment sequence; the reader
    // writes it and the main thread reads it, both under countersMutex.
    std::map<std::uint64_t, std::uint64_t> sequenceOfCounter;
    QObject context;
    // Atomic because the reader thread adds to it while the main thread owns the rest of result.
    std::atomic<int> missed{0};

    // Main thread: what the Master's engine does with a video message.
    QObject::connect(&transports->receiver(), &kivanto::ITransport::dataReceived, &context,
                     [&](kivanto::ChannelType, const QByteArray& data) {
                         // Taken first, before any lookup, so the transport stage ends on arrival.
                         const Clock::time_point received = Clock::now();
                         std::uint64_t counter = 0;
                         // The counter is rebuilt as the reader builds it, byte 7 most
                         // significant: bytes 01 02 followed by six zeros give 0x0201 = 513.
                         for (int i = 7; i >= 0; --i) {
                             counter = counter << 8 | std::uint8_t(data[i]);
                         }
                         std::uint64_t sequence = 0;
                         {
                             const std::lock_guard lock(countersMutex);
                             // operator[] inserts 0 for a counter never recorded; update ignores
                             // sequence 0, so such a message is still decrypted and decoded but
                             // timed nowhere.
                             sequence = sequenceOfCounter[counter];
                         }
                         const auto plaintext = opening.decrypt(reinterpret_cast<const std::uint8_t*>(data.constData()),
                                                                std::size_t(data.size()));
                         const Clock::time_point opened = Clock::now();
                         // An empty plaintext counts as a failed decryption; result's counters
                         // here are touched only on the main thread.
                         if (plaintext.empty()) {
                             ++result.undecryptable;
                             return;
                         }
                         const auto picture = decoder.decode(plaintext.data(), plaintext.size(), 0);
                         const Clock::time_point decoded = Clock::now();
                         if (!picture) {
                             ++result.decodeFailures;
                             return;
                         }
                         // The number read from the decoded luma plane is compared with the one
                         // read from the captured BGRA; a mismatch counts as misread, yet the
                         // frame still counts as delivered.
                         const int stamp = AnimatedDesktop::stampOfLuma(picture->yPlane.data(), picture->width,
                                                                        picture->height, picture->yStride);
                         log.update(sequence, [&](FrameRecord& r) {
                             r.received = received;
                             r.opened = opened;
                             r.decoded = decoded;
                             r.delivered = true;
                             if (stamp != r.drawn) {
                                 ++result.misread;
                             }
                         });
                     });

    // The capture-feed reader, as the Target's engine runs it.
    std::atomic<bool> reading{true};
    // Opens the segment by name with descriptor access and polls it, sleeping 1 ms whenever no
    // slot is taken, which is part of the reader pick-up time.
    std::thread reader([&] {
        kivanto::SharedCaptureBuffer feed;
        feed.open(segmentName, std::nullopt, kivanto::SegmentAccess::Descriptor);
        kivanto::PacketSlot slot;
        std::uint64_t last = 0;
        while (reading.load()) {
            if (kivanto::readSlot(feed, last, slot) != kivanto::SlotRead::Taken) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            const Clock::time_point taken = Clock::now();
            const std::uint64_t sequence = slot.header.sequence;
            // The first slot taken counts no gap; after that, taking 7 right after 4 adds 7 - 4 -
            // 1 = 2 missed (5 and 6).
            if (last != 0 && sequence > last + 1) {
                missed += int(sequence - last - 1);
            }
            // The first 8 bytes of the sealed message are read as the counter, the same bytes the
            // main thread reads to find this sequence again.
            std::vector<std::uint8_t> sealed = sealing.encrypt(slot.payload);
            const Clock::time_point done = Clock::now();
            std::uint64_t counter = 0;
            for (int i = 7; i >= 0; --i) {
                counter = counter << 8 | sealed[std::size_t(i)];
            }
            {
                const std::lock_guard lock(countersMutex);
                sequenceOfCounter[counter] = sequence;
            }
            log.update(sequence, [&](FrameRecord& r) {
                r.taken = taken;
                r.sealed = done;
            });
            // Reader thread -> main thread, as the engine hands each ciphertext over.
            QMetaObject::invokeMethod(
                &context,
                [&transports, message = std::move(sealed)] {
                    transports->sender().send(kivanto::ChannelType::Video, message.data(), message.size());
                },
                Qt::QueuedConnection);
            last = sequence;
        }
    });

    // The CPU readings bracket the agent's start, the warm-up and the measurement, so wall below
    // adds WarmUp to the measured seconds.
    Agent agent(segmentName, encoderThreads, log);
    const double cpuBefore = ownCpuSeconds();
    const double xvfbBefore = processCpuSeconds(xvfb);
    agent.start(sessionSettings());
    const Window window = runFor(measure);
    const double cpuAfter = ownCpuSeconds();
    const double xvfbAfter = processCpuSeconds(xvfb);
    // Capture stops first; 500 ms of event loop lets queued sends and receives finish, then the
    // reader is stopped and joined, and one more processEvents handles what it queued last.
    agent.stop();
    kivanto::test::waitFor([] { return false; }, 500ms); // what is in flight arrives
    reading.store(false);
    reader.join();
    QCoreApplication::processEvents();

    const double seconds = std::chrono::duration<double>(window.to - window.from).count();
    // E.g. 9.4 s of CPU over 20 s measured plus 2 s warm-up gives 100 × 9.4 / 22 ≈ 43% of one
    // core.
    const double wall = seconds + std::chrono::duration<double>(WarmUp).count();
    result.seconds = seconds;
    result.cpuPercent = 100 * (cpuAfter - cpuBefore) / wall;
    result.xvfbCpuPercent = 100 * (xvfbAfter - xvfbBefore) / wall;
    result.missedSlots = missed.load();
    double bytes = 0;
    int inWindow = 0;
    // Only frames whose capture started in the window count; bytes per frame covers each of them,
    // the stage times only the delivered ones.
    for (const FrameRecord& r : log.snapshot()) {
        if (!window.contains(r.captureStart)) {
            continue;
        }
        ++inWindow;
        bytes += double(r.bytes);
        if (!r.delivered) {
            continue;
        }
        ++result.delivered;
        result.stagesMs["capture"].push_back(msBetween(r.captureStart, r.captureEnd));
        result.stagesMs["convert"].push_back(msBetween(r.captureEnd, r.convertEnd));
        result.stagesMs["encode"].push_back(msBetween(r.convertEnd, r.encodeEnd));
        result.stagesMs["shm write"].push_back(msBetween(r.encodeEnd, r.written));
        result.stagesMs["reader pick-up"].push_back(msBetween(r.written, r.taken));
        result.stagesMs["encrypt"].push_back(msBetween(r.taken, r.sealed));
        result.stagesMs["transport"].push_back(msBetween(r.sealed, r.received));
        result.stagesMs["decrypt"].push_back(msBetween(r.received, r.opened));
        result.stagesMs["decode"].push_back(msBetween(r.opened, r.decoded));
        result.endToEndMs.push_back(msBetween(r.captureStart, r.decoded));
    }
    result.bytesPerFrame = inWindow > 0 ? bytes / inWindow : 0;
    return result;
}

// ---- Engines: two SessionManagers over the test backend

RunResult runEngines(const std::string& name, int encoderThreads, bool p2p, std::chrono::seconds measure, pid_t xvfb,
                     kivanto::test::TestBackend& backend, ProblemCounter& problems)
{
    using kivanto::test::EngineSide;
    RunResult result;
    result.name = name;
    const std::string segmentName = kivanto::test::uniqueCaptureSegmentName();
    kivanto::SharedCaptureBuffer created; // as the service's IPC server does at its start
    created.create(segmentName, kivanto::MaxMessageBytes);

    const QString password = QStringLiteral("Bench-Password-1");
    // Only the target side gets the capture segment. The relay rows pair a symmetric NAT with the
    // backend dropping ICE; the peer-to-peer rows have no NAT override and ICE passes.
    const auto setupFor = [&](bool target) {
        EngineSide::Setup setup{.session = kivanto::test::testSessionOptions(backend, 60s, 120s, p2p ? 60s : 5s),
                                .sessionPassword = password,
                                .nat = p2p ? std::nullopt : std::optional(kivanto::test::ProbedNat::Symmetric)};
        if (target) {
            setup.captureSegment = segmentName;
        }
        return setup;
    };
    backend.model().dropIce(!p2p);
    kivanto::test::EnginePair pair(backend, setupFor(false), setupFor(true));
    if (!pair.start()) {
        throw std::runtime_error("the engines did not start");
    }
    // The rate the target engine asks for, arriving through captureStartRequested below.
    pair.target.engine().setTargetFps(CaptureFps);

    FrameLog log;
    Agent agent(segmentName, encoderThreads, log);
    QObject context;
    // The agent starts only when the target engine asks, with the fps, CQ, bitrate and preset it
    // requests; the rest stays as in sessionSettings.
    QObject::connect(&pair.target.engine(), &kivanto::SessionManager::captureStartRequested, &context,
                     [&](int, int fps, int crf, int kbps, const std::string& preset, int, int) {
                         kivanto::EncoderConfig settings = sessionSettings();
                         settings.fps = fps;
                         settings.crf = crf;
                         settings.bitrateKbps = kbps;
                         settings.preset = preset;
                         agent.start(settings);
                     });
    QObject::connect(&pair.target.engine(), &kivanto::SessionManager::captureStopRequested, &context,
                     [&] { agent.stop(); });
    QObject::connect(&pair.target.engine(), &kivanto::SessionManager::keyFrameRequested, &context,
                     [&] { agent.requestKeyFrame(); });
    struct Decoded {
        Clock::time_point at;
        int stamp;
    };
    // Filled on the main thread from the master's frameDecoded; only the arrival time and the
    // drawn number are kept.
    std::vector<Decoded> decoded;
    QObject::connect(&pair.master.engine(), &kivanto::SessionManager::frameDecoded, &context,
                     [&](std::shared_ptr<kivanto::DecodedFrame> picture) {
                         decoded.push_back(
                             {Clock::now(), AnimatedDesktop::stampOfLuma(picture->yPlane.data(), picture->width,
                                                                         picture->height, picture->yStride)});
                     });

    // The sides' signal recorders keep every emission, decoded pictures included: dropped once a second.
    QTimer forget;
    QObject::connect(&forget, &QTimer::timeout, &context, [&pair] {
        pair.master.events().clear();
        pair.target.events().clear();
    });
    forget.start(1s);

    // From here on, warnings count toward this run's undecryptable and decode-failure figures.
    problems.reset();
    pair.connect(password);
    if (!pair.waitConnected(60s)) {
        throw std::runtime_error("the engines did not connect");
    }
    // Here the window's warm-up starts after the connection; the agent starts whenever
    // captureStartRequested arrives.
    const double cpuBefore = ownCpuSeconds();
    const double xvfbBefore = processCpuSeconds(xvfb);
    const Window window = runFor(measure);
    const double cpuAfter = ownCpuSeconds();
    const double xvfbAfter = processCpuSeconds(xvfb);
    pair.master.engine().endSession(QStringLiteral("bench_done"));
    pair.target.engine().endSession(QStringLiteral("bench_done"));
    agent.stop();

    const double seconds = std::chrono::duration<double>(window.to - window.from).count();
    const double wall = seconds + std::chrono::duration<double>(WarmUp).count();
    result.seconds = seconds;
    result.cpuPercent = 100 * (cpuAfter - cpuBefore) / wall;
    result.xvfbCpuPercent = 100 * (xvfbAfter - xvfbBefore) / wall;
    // The engines' failures are counted from their log messages by how they start, not taken from
    // the engines themselves.
    result.undecryptable = problems.startingWith("Failed to decrypt video data");
    result.decodeFailures = problems.startingWith("AV1Decoder:");

    // Pictures leave the decoder in capture order: each decoded number matches the next capture that shows it.
    const std::deque<FrameRecord> records = log.snapshot();
    // next is the first record a later picture may match; a picture whose number appears in no
    // record from next on counts as misread and leaves next where it was.
    std::size_t next = 0;
    double bytes = 0;
    int inWindow = 0;
    for (const FrameRecord& r : records) {
        if (window.contains(r.captureStart)) {
            ++inWindow;
            bytes += double(r.bytes);
        }
    }
    // E.g. records drawn 10, 11, 12, 13 and pictures 10, 12: 10 matches index 0 (next 1), 12 skips
    // 11 and matches index 2 (next 3), so 11 goes undelivered.
    for (const Decoded& picture : decoded) {
        std::size_t match = next;
        while (match < records.size() && records[match].drawn != picture.stamp) {
            ++match;
        }
        if (match == records.size()) {
            ++result.misread;
            continue;
        }
        next = match + 1;
        const FrameRecord& r = records[match];
        // A match outside the window still advances next but is not counted.
        if (!window.contains(r.captureStart)) {
            continue;
        }
        ++result.delivered;
        result.stagesMs["capture"].push_back(msBetween(r.captureStart, r.captureEnd));
        result.stagesMs["convert"].push_back(msBetween(r.captureEnd, r.convertEnd));
        result.stagesMs["encode"].push_back(msBetween(r.convertEnd, r.encodeEnd));
        result.stagesMs["shm write"].push_back(msBetween(r.encodeEnd, r.written));
        result.endToEndMs.push_back(msBetween(r.captureStart, picture.at));
    }
    // Every in-window capture without a matched picture, whether lost on the way or encoded and
    // never decoded.
    result.missedSlots = inWindow - result.delivered;
    result.bytesPerFrame = inWindow > 0 ? bytes / inWindow : 0;
    return result;
}

// ---- Report

void printRun(const RunResult& run)
{
    // The fps figure is delivered frames over the measured seconds only, warm-up excluded.
    std::printf("\n%s\n", run.name.c_str());
    std::printf("  %.1f fps delivered over %.0f s, %.0f bytes/frame, CPU %.0f%% of one core (Xvfb %.0f%%)\n",
                double(run.delivered) / run.seconds, run.seconds, run.bytesPerFrame, run.cpuPercent,
                run.xvfbCpuPercent);
    std::printf("  slots not delivered %d, undecryptable (replay or failed) %d, decode failures %d, misread %d\n",
                run.missedSlots, run.undecryptable, run.decodeFailures, run.misread);
    std::printf("  %-16s %8s %8s %8s\n", "stage (ms)", "p50", "p95", "p99");
    // Stages missing from stagesMs, the whole service side in the engines runs, are left out.
    for (const char* stage : Stages) {
        const auto found = run.stagesMs.find(stage);
        if (found == run.stagesMs.end()) {
            continue;
        }
        std::printf("  %-16s %8.2f %8.2f %8.2f\n", stage, percentile(found->second, 0.5),
                    percentile(found->second, 0.95), percentile(found->second, 0.99));
    }
    std::printf("  %-16s %8.2f %8.2f %8.2f\n", "end to end", percentile(run.endToEndMs, 0.5),
                percentile(run.endToEndMs, 0.95), percentile(run.endToEndMs, 0.99));
}

// Picks the stage with the largest median; only a strictly larger p50 replaces the choice, so a
// tie goes to the alphabetically first name, and "-" means no stage was recorded.
std::string dominantStage(const RunResult& run)
{
    std::string dominant = "-";
    double largest = -1;
    for (const auto& [stage, values] : run.stagesMs) {
        const double p50 = percentile(values, 0.5);
        if (p50 > largest) {
            largest = p50;
            dominant = stage;
        }
    }
    return dominant;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // The first argument sets the measured seconds, at least 1; a non-number gives atoi 0, which
    // becomes 1.
    const std::chrono::seconds measure(argc > 1 ? std::max(1, std::atoi(argv[1])) : 20);
    kivanto::test::trustTestCaByDefault();

    // The counter is the logger's only sink, so no log text is printed while runEngines can still
    // count failures.
    auto counter = std::make_shared<ProblemCounter>();
    auto logger = std::make_shared<spdlog::logger>("bench", counter);
    logger->set_level(spdlog::level::warn); // every step logs; the figures are what this program is for
    spdlog::set_default_logger(logger);

    // The X server, the desktop, the test backend and the counter serve all six runs.
    kivanto::test::XvfbServer server(kivanto::test::XvfbServer::Options{Width, Height, 24, {}, {}});
    AnimatedDesktop desktop(server.display(), Width, Height);
    kivanto::test::TestBackend backend;
    const kivanto::test::TestPki& pki = kivanto::test::TestPki::shared();
    // Only runEngines uses the backend, but if it fails to start, no run takes place.
    if (!backend.start(pki.server.certificatePem, pki.server.privateKeyPem)) {
        std::fprintf(stderr, "the test backend did not start\n");
        return 1;
    }

    const int threads = kivanto::AV1Encoder::defaultThreadCount();
    const std::string many = "encoder threads " + std::to_string(threads);
    std::vector<RunResult> runs;
    // A run that throws, such as an agent or engines that fail to start or connect, is reported
    // and skipped; the summary lists only runs that returned.
    const auto attempt = [&](const std::function<RunResult()>& run) {
        try {
            runs.push_back(run());
            printRun(runs.back());
        } catch (const std::exception& e) {
            std::printf("\nrun failed: %s\n", e.what());
        }
    };
    // Three composed runs, then three engine runs, each timed separately from the rest.
    attempt([&] { return runComposed("composed, relay, " + many, threads, false, measure, server.pid()); });
    attempt([&] { return runComposed("composed, relay, encoder threads 1", 1, false, measure, server.pid()); });
    attempt([&] { return runComposed("composed, peer to peer, " + many, threads, true, measure, server.pid()); });
    attempt([&] {
        return runEngines("engines, relay, " + many, threads, false, measure, server.pid(), backend, *counter);
    });
    attempt([&] {
        return runEngines("engines, relay, encoder threads 1", 1, false, measure, server.pid(), backend, *counter);
    });
    attempt([&] {
        return runEngines("engines, peer to peer, " + many, threads, true, measure, server.pid(), backend, *counter);
    });

    std::printf("\nEnd to end at %dx%d, %d FPS capture; goal: p50 < %.0f ms and p99 < %.0f ms\n", Width, Height,
                CaptureFps, GoalP50Ms, GoalP99Ms);
    std::printf("%-44s %7s %8s %8s %8s  %s\n", "run", "fps", "p50 ms", "p95 ms", "p99 ms", "goal");
    for (const RunResult& run : runs) {
        const double p50 = percentile(run.endToEndMs, 0.5);
        const double p99 = percentile(run.endToEndMs, 0.99);
        // Both conditions must hold; a missed row names the stage with the largest median.
        const bool met = p50 < GoalP50Ms && p99 < GoalP99Ms;
        std::printf("%-44s %7.1f %8.2f %8.2f %8.2f  %s\n", run.name.c_str(), double(run.delivered) / run.seconds, p50,
                    percentile(run.endToEndMs, 0.95), p99,
                    met ? "met" : ("missed; largest stage: " + dominantStage(run)).c_str());
    }
    // The desktop's total across all runs, warm-up and the gaps between runs included.
    std::printf("Frames drawn by the animated desktop: %d\n", desktop.framesDrawn());
    return 0;
}
