// The desktop client's frame read-out over a small mapping holding fuzzer-chosen bytes: a header with any
// sizes and any mapped length, the header's own 32 bytes included or cut short. Checks that a picture comes
// out only whole and inside the mapping, and that its planes have the sizes its header gives.
//
// Input: [1 byte: bytes mapped, 0..255][1 byte: the last ID taken][the mapping's bytes, zero-padded].

#include "ipc/client/FrameReadout.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

void check(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2) {
        return 0;
    }
    const std::size_t mapped = data[0];
    const std::uint64_t last = data[1];
    // Exactly `mapped` bytes from malloc (aligned for the header), so that a read past them is caught by the
    // sanitizer.
    std::unique_ptr<void, decltype(&std::free)> owner(std::calloc(1, mapped == 0 ? 1 : mapped), &std::free);
    void* mapping = owner.get();
    std::memcpy(mapping, data + 2, std::min(size - 2, mapped));
    const kivanto::FrameRead read = kivanto::readFrameFromMapping(mapping, mapped, last);
    if (read.result != kivanto::FrameReadResult::Taken) {
        check(read.frame == nullptr);
        return 0;
    }
    const kivanto::DecodedFrame& frame = *read.frame;
    const std::uint64_t y = std::uint64_t(frame.yStride) * std::uint64_t(frame.height);
    const std::uint64_t uv = std::uint64_t(frame.uvStride) * std::uint64_t(frame.height / 2);
    check(frame.yPlane.size() == y && frame.uvPlane.size() == uv);
    check(32 + y + uv <= mapped);
    check(read.frameId != 0 && read.frameId != last);
    const auto* bytes = static_cast<const std::uint8_t*>(mapping) + 32;
    check(y == 0 || std::memcmp(frame.yPlane.data(), bytes, y) == 0);
    check(uv == 0 || std::memcmp(frame.uvPlane.data(), bytes + y, uv) == 0);
    return 0;
}
