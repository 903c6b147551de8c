// Feeds arbitrary packets to the AV1 decoder, as a remote peer could. The input is a sequence of packets,
// each a 16-bit little-endian length and that many bytes; the rest after the last whole packet is one more
// packet. A fresh decoder per input keeps every finding reproducible on its own. Each picture is handed back
// before the next packet, as the session engine does, so pictures of changing sizes share storage.
#include "codec/AV1Decoder.h"

#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    spdlog::set_level(spdlog::level::off);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    kivanto::AV1Decoder decoder;
    if (!decoder.initialize(0, 0))
        return 0;
    std::shared_ptr<kivanto::DecodedFrame> last;
    std::int64_t timestamp = 0;
    while (size > 0) {
        std::size_t length = size;
        if (size >= 2) {
            const std::size_t declared = data[0] | static_cast<std::size_t>(data[1]) << 8;
            if (declared <= size - 2) {
                data += 2;
                size -= 2;
                length = declared;
            }
        }
        decoder.recycle(last);
        if (auto frame = decoder.decode(data, length, timestamp++)) {
            const auto width = static_cast<std::size_t>(frame->width);
            const auto height = static_cast<std::size_t>(frame->height);
            if (frame->yPlane.size() != width * height || frame->uvPlane.size() != width * (height / 2))
                std::abort();
            // Touch both planes end to end so a short allocation would show.
            volatile std::uint8_t sink = 0;
            if (!frame->yPlane.empty())
                sink = sink ^ frame->yPlane.back();
            if (!frame->uvPlane.empty())
                sink = sink ^ frame->uvPlane.back();
            last = std::move(frame);
        }
        data += length;
        size -= length;
        if (length == 0)
            break;
    }
    return 0;
}
