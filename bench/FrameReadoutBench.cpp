// The desktop client's read-out of one picture from the frame segment (the reading rule's copy into the
// picture's planes), over an in-memory mapping and through an object's descriptor: the copy time a FRAME costs
// the GUI thread. "fresh" makes each picture anew; "reused" hands the previous picture back as the client does
// once the view has let go of it.

#include "core/UniqueFd.h"
#include "ipc/client/FrameReadout.h"

#include <benchmark/benchmark.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

void frameReadout(benchmark::State& state, bool reuse)
{
    const auto width = static_cast<std::uint32_t>(state.range(0));
    const auto height = static_cast<std::uint32_t>(state.range(1));
    const std::uint64_t pictureBytes = std::uint64_t{width} * height * 3 / 2;
    std::vector<std::uint64_t> storage((32 + pictureBytes + 7) / 8, 0x5a5a5a5a5a5a5a5aULL);
    auto& header = *reinterpret_cast<kivanto::SharedFrameHeader*>(storage.data());
    header = {width, height, width, width, 1, static_cast<std::uint32_t>(pictureBytes), 0};
    std::shared_ptr<kivanto::DecodedFrame> spent;
    for (auto _ : state) {
        kivanto::FrameRead read = kivanto::readFrameFromMapping(storage.data(), 32 + pictureBytes, 0, spent);
        benchmark::DoNotOptimize(read.frame);
        if (reuse) {
            spent = std::move(read.frame);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pictureBytes));
}

// The same through the descriptor of an object holding the picture, as the client reads the frame segment.
void frameReadoutThroughDescriptor(benchmark::State& state, bool reuse)
{
    const auto width = static_cast<std::uint32_t>(state.range(0));
    const auto height = static_cast<std::uint32_t>(state.range(1));
    const std::uint64_t pictureBytes = std::uint64_t{width} * height * 3 / 2;
    std::vector<std::uint8_t> content(32 + pictureBytes, 0x5a);
    const kivanto::SharedFrameHeader header{width, height, width, width, 1, static_cast<std::uint32_t>(pictureBytes),
                                            0};
    std::memcpy(content.data(), &header, sizeof header);
    const kivanto::UniqueFd object(::memfd_create("frame", MFD_CLOEXEC));
    if (!object || ::pwrite(object.get(), content.data(), content.size(), 0) != static_cast<ssize_t>(content.size())) {
        state.SkipWithError("no object");
        return;
    }
    std::shared_ptr<kivanto::DecodedFrame> spent;
    for (auto _ : state) {
        kivanto::FrameRead read = kivanto::readFrameFromDescriptor(object.get(), 0, spent);
        benchmark::DoNotOptimize(read.frame);
        if (reuse) {
            spent = std::move(read.frame);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pictureBytes));
}

} // namespace

BENCHMARK_CAPTURE(frameReadout, fresh, false)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(frameReadout, reused, true)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(frameReadoutThroughDescriptor, fresh, false)
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(frameReadoutThroughDescriptor, reused, true)
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
