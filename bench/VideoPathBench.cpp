// Speed of the video path on desktop-like content: BGRA to NV12 conversion (beside libyuv's), AV1 encoding at
// the session's settings and at preset "8" with one thread and with the encoder's default thread count, and
// AV1 decoding with each picture handed back before the next, as the engine does. Encoding rows also give the
// process's CPU time per frame (libaom's threads included) and the luma PSNR of the decoded pictures. Prints
// Google Benchmark's lines, then one summary table.
#include "DesktopScene.h"

#include "codec/AV1Decoder.h"
#include "codec/AV1Encoder.h"
#include "codec/FrameConverter.h"

#include <benchmark/benchmark.h>
#include <libyuv/convert_from_argb.h>
#include <spdlog/spdlog.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using kivanto::AV1Decoder;
using kivanto::AV1Encoder;
using kivanto::EncoderConfig;
using kivanto::FrameConverter;

constexpr int SequenceFrames = 60; // one key-frame interval at the default settings
constexpr int ConverterFrames = 8; // BGRA frames kept for the converters, cycled

struct Size {
    int width, height;
};
constexpr Size Sizes[] = {{1920, 1080}, {1280, 720}};

struct Scene {
    std::vector<std::vector<std::uint8_t>> bgra;    // the first ConverterFrames frames
    std::vector<std::vector<std::uint8_t>> nv12;    // every frame
    std::vector<std::vector<std::uint8_t>> packets; // every frame at the session's settings
};

const Scene& scene(int sizeIndex)
{
    static std::map<int, std::unique_ptr<Scene>> scenes;
    auto& slot = scenes[sizeIndex];
    if (!slot) {
        const Size size = Sizes[sizeIndex];
        slot = std::make_unique<Scene>();
        auto frames = kivanto::bench::desktopSequence(size.width, size.height, SequenceFrames);
        for (auto& frame : frames) {
            auto nv12 = FrameConverter::allocateNv12Buffer(size.width, size.height);
            FrameConverter().convert(frame.data(), size.width, size.height, size.width * 4, nv12.data(), nv12.size());
            slot->nv12.push_back(std::move(nv12));
            if (slot->bgra.size() < ConverterFrames)
                slot->bgra.push_back(std::move(frame));
        }
        AV1Encoder encoder;
        EncoderConfig config;
        config.width = size.width;
        config.height = size.height;
        config.preset = "13";
        config.crf = 45;
        encoder.initialize(config);
        for (std::size_t i = 0; i < slot->nv12.size(); ++i) {
            auto packet =
                encoder.encode(slot->nv12[i].data(), size.width, size.height, static_cast<std::int64_t>(i), false);
            slot->packets.push_back(packet ? std::move(packet->data) : std::vector<std::uint8_t>());
        }
    }
    return *slot;
}

std::string sizeName(int sizeIndex)
{
    return std::to_string(Sizes[sizeIndex].width) + "x" + std::to_string(Sizes[sizeIndex].height);
}

// One line of the summary: the fastest repetition of a benchmark, so that other work on the machine
// distorts the figures as little as possible.
struct Row {
    double msPerFrame = 0;
    double keyBytes = 0;
    double deltaBytes = 0;
    double meanBytes = 0;
    double cpuMs = 0;
    double psnrY = 0;
};

class TableReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred || run.report_label.empty())
                continue;
            const double ms = run.GetAdjustedRealTime(); // every benchmark here reports in milliseconds
            auto [entry, inserted] = rows.try_emplace(run.report_label);
            if (inserted || ms < entry->second.msPerFrame) {
                const auto counter = [&](const char* name) {
                    const auto found = run.counters.find(name);
                    return found == run.counters.end() ? 0.0 : static_cast<double>(found->second);
                };
                entry->second = {ms,
                                 counter("key_bytes"),
                                 counter("delta_bytes"),
                                 counter("bytes_per_frame"),
                                 counter("cpu_ms"),
                                 counter("psnr_y")};
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void printTable() const
    {
        std::printf("\nVideo path, desktop-like content (%d frames: windows, text, a dragged window, typing);\n"
                    "fastest repetition of each\n",
                    SequenceFrames);
        std::printf("%-56s %9s %10s %10s %10s %9s %7s\n", "size and stage", "ms/frame", "bytes/fr", "key", "delta/fr",
                    "cpu ms", "psnr Y");
        for (const auto& [name, row] : rows) {
            if (row.meanBytes > 0)
                std::printf("%-56s %9.2f %10.0f %10.0f %10.0f %9.2f %7.2f\n", name.c_str(), row.msPerFrame,
                            row.meanBytes, row.keyBytes, row.deltaBytes, row.cpuMs, row.psnrY);
            else
                std::printf("%-56s %9.3f\n", name.c_str(), row.msPerFrame);
        }
        for (int sizeIndex = 0; sizeIndex < 2; ++sizeIndex) {
            const auto ours = rows.find(sizeName(sizeIndex) + " convert: FrameConverter");
            const auto theirs = rows.find(sizeName(sizeIndex) + " convert: libyuv ARGBToNV12");
            if (ours != rows.end() && theirs != rows.end() && theirs->second.msPerFrame > 0)
                std::printf("%s converter time / libyuv time: %.2f\n", sizeName(sizeIndex).c_str(),
                            ours->second.msPerFrame / theirs->second.msPerFrame);
        }
    }

private:
    std::map<std::string, Row> rows;
};

// Converts the size's BGRA frames in turn into one NV12 buffer with `convert(bgra, size, nv12)`.
template <typename Convert>
void convertFrames(benchmark::State& state, const char* converter, Convert convert)
{
    const int sizeIndex = static_cast<int>(state.range(0));
    const Size size = Sizes[sizeIndex];
    const Scene& frames = scene(sizeIndex);
    auto nv12 = FrameConverter::allocateNv12Buffer(size.width, size.height);
    std::size_t next = 0;
    for (auto _ : state) {
        convert(frames.bgra[next].data(), size, nv12.data());
        benchmark::DoNotOptimize(nv12.data());
        next = (next + 1) % frames.bgra.size();
    }
    state.SetLabel(sizeName(sizeIndex) + " convert: " + converter);
}

void convertOurs(benchmark::State& state)
{
    const FrameConverter converter;
    convertFrames(state, "FrameConverter", [&](const std::uint8_t* bgra, Size size, std::uint8_t* nv12) {
        converter.convert(bgra, size.width, size.height, size.width * 4, nv12, 0);
    });
}

void convertLibyuv(benchmark::State& state)
{
    convertFrames(state, "libyuv ARGBToNV12", [](const std::uint8_t* bgra, Size size, std::uint8_t* nv12) {
        // libyuv's "ARGB" is the byte order B, G, R, A: the same memory layout as our BGRA.
        std::uint8_t* uv = nv12 + static_cast<std::size_t>(size.width) * size.height;
        libyuv::ARGBToNV12(bgra, size.width * 4, nv12, size.width, uv, size.width, size.width, size.height);
    });
}

double processCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Mean luma PSNR of the pictures the packets decode to against the frames they were made from, in dB; 0 when a
// packet is missing or gives no picture.
double lumaPsnr(const Scene& frames, Size size,
                const std::vector<std::pair<std::size_t, std::unique_ptr<kivanto::EncodedPacket>>>& packets)
{
    AV1Decoder decoder;
    decoder.initialize(0, 0);
    const std::size_t lumaBytes = static_cast<std::size_t>(size.width) * size.height;
    double sum = 0;
    for (const auto& [index, packet] : packets) {
        const auto picture = packet ? decoder.decode(packet->data.data(), packet->data.size(), 0) : nullptr;
        if (!picture)
            return 0;
        double squared = 0;
        for (std::size_t i = 0; i < lumaBytes; ++i) {
            const double difference = double(frames.nv12[index][i]) - double(picture->yPlane[i]);
            squared += difference * difference;
        }
        const double mse = squared / static_cast<double>(lumaBytes);
        sum += mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
    }
    return packets.empty() ? 0 : sum / static_cast<double>(packets.size());
}

// range(0): size index; range(1): preset number; range(2): libaom threads, 0 for the encoder's default.
// One pass over the sequence: a key frame, then delta frames.
void encode(benchmark::State& state)
{
    const int sizeIndex = static_cast<int>(state.range(0));
    const Size size = Sizes[sizeIndex];
    const Scene& frames = scene(sizeIndex);
    const int threads = state.range(2) == 0 ? AV1Encoder::defaultThreadCount() : static_cast<int>(state.range(2));
    AV1Encoder encoder(threads);
    EncoderConfig config;
    config.width = size.width;
    config.height = size.height;
    config.preset = std::to_string(state.range(1));
    config.crf = 45;
    if (!encoder.initialize(config)) {
        state.SkipWithError("encoder did not initialise");
        return;
    }
    std::size_t next = 0;
    double keyBytes = 0, deltaBytes = 0;
    int keys = 0, deltas = 0;
    std::vector<std::pair<std::size_t, std::unique_ptr<kivanto::EncodedPacket>>> packets;
    const double cpuBefore = processCpuMs();
    for (auto _ : state) {
        auto packet =
            encoder.encode(frames.nv12[next].data(), size.width, size.height, static_cast<std::int64_t>(next), false);
        if (packet && packet->keyFrame) {
            keyBytes += static_cast<double>(packet->data.size());
            ++keys;
        } else if (packet) {
            deltaBytes += static_cast<double>(packet->data.size());
            ++deltas;
        }
        packets.emplace_back(next, std::move(packet));
        next = (next + 1) % frames.nv12.size();
    }
    state.counters["cpu_ms"] = (processCpuMs() - cpuBefore) / static_cast<double>(state.iterations());
    state.counters["key_bytes"] = keys > 0 ? keyBytes / keys : 0;
    state.counters["delta_bytes"] = deltas > 0 ? deltaBytes / deltas : 0;
    state.counters["bytes_per_frame"] = keys + deltas > 0 ? (keyBytes + deltaBytes) / (keys + deltas) : 0;
    state.counters["psnr_y"] = lumaPsnr(frames, size, packets);
    state.SetLabel(sizeName(sizeIndex) + " encode: preset \"" + config.preset + "\" CQ 45, " + std::to_string(threads)
                   + (threads == 1 ? " thread" : " threads"));
}

// The packets of the session's settings, in order, twice (each pass starts with the key frame).
void decode(benchmark::State& state)
{
    const int sizeIndex = static_cast<int>(state.range(0));
    const Scene& frames = scene(sizeIndex);
    AV1Decoder decoder;
    decoder.initialize(0, 0);
    std::shared_ptr<kivanto::DecodedFrame> last; // handed back before the next decode, as the engine does
    std::size_t next = 0;
    int pictures = 0;
    for (auto _ : state) {
        const auto& packet = frames.packets[next];
        decoder.recycle(last);
        last = decoder.decode(packet.data(), packet.size(), 0);
        pictures += last != nullptr;
        next = (next + 1) % frames.packets.size();
    }
    if (pictures != state.iterations())
        state.SkipWithError("a packet gave no picture");
    state.SetLabel(sizeName(sizeIndex) + " decode: AV1Decoder (preset \"13\" stream)");
}

void registerAll()
{
    for (int sizeIndex = 0; sizeIndex < 2; ++sizeIndex) {
        const std::string size = sizeName(sizeIndex);
        benchmark::RegisterBenchmark(("convert/FrameConverter/" + size).c_str(), convertOurs)
            ->Arg(sizeIndex)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Repetitions(5);
        benchmark::RegisterBenchmark(("convert/libyuv/" + size).c_str(), convertLibyuv)
            ->Arg(sizeIndex)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Repetitions(5);
        for (const int preset : {13, 8}) {
            for (const int threads : {1, 0}) {
                benchmark::RegisterBenchmark(("encode/preset" + std::to_string(preset) + "/"
                                              + (threads == 1 ? "1thread/" : "default-threads/") + size)
                                                 .c_str(),
                                             encode)
                    ->Args({sizeIndex, preset, threads})
                    ->Iterations(SequenceFrames)
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime()
                    ->Repetitions(2);
            }
        }
        benchmark::RegisterBenchmark(("decode/" + size).c_str(), decode)
            ->Arg(sizeIndex)
            ->Iterations(2 * SequenceFrames)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Repetitions(3);
    }
}

} // namespace

int main(int argc, char** argv)
{
    spdlog::set_level(spdlog::level::warn);
    registerAll();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    reporter.printTable();
    return 0;
}
