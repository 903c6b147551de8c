// Asks whether arbitrary bytes begin an AV1 key frame, as a peer's packet could, and checks every answer
// against a plain reference of the rule. The input is one temporal unit; the seeds in
// fuzz/corpus/av1_key_frame_fuzzer/ are packets of av1_decoder_fuzzer's seeds without their length prefix.

#include "codec/AV1KeyFrame.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

struct Obu {
    unsigned type;
    std::vector<std::uint8_t> payload;
};

// Cuts the unit into its OBUs; false when it is not a whole sequence of well-formed ones.
bool split(const std::uint8_t* data, std::size_t size, std::vector<Obu>& obus)
{
    std::size_t at = 0;
    while (at < size) {
        const unsigned header = data[at++];
        if (header >= 0x80) {
            return false;
        }
        if ((header & 0x04) != 0 && at++ >= size) {
            return false;
        }
        std::uint64_t length = size - at;
        if ((header & 0x02) != 0) {
            length = 0;
            std::uint64_t scale = 1;
            int bytes = 0;
            while (true) {
                if (bytes == 8 || at >= size) {
                    return false;
                }
                const unsigned byte = data[at++];
                ++bytes;
                length += (byte % 128) * scale;
                scale *= 128;
                if (byte < 128) {
                    break;
                }
            }
            if (length > 4294967295u || length > size - at) {
                return false;
            }
        }
        obus.push_back({(header / 8) % 16, std::vector<std::uint8_t>(data + at, data + at + length)});
        at += length;
    }
    return true;
}

bool reference(const std::uint8_t* data, std::size_t size)
{
    std::vector<Obu> obus;
    if (!split(data, size, obus)) {
        return false;
    }
    bool sequenceHeader = false;
    bool stillPicture = false;
    for (const Obu& obu : obus) {
        if (obu.type == 1) {
            if (obu.payload.empty()) {
                return false;
            }
            sequenceHeader = true;
            stillPicture = (obu.payload[0] / 8) % 2 == 1;
        } else if (obu.type == 3 || obu.type == 6) {
            if (!sequenceHeader || obu.payload.empty()) {
                return false;
            }
            // The top three bits: show_existing_frame 0 and frame_type KEY_FRAME (0).
            return stillPicture || obu.payload[0] / 32 == 0;
        } else if (obu.type == 4 || obu.type == 7 || obu.type == 8) {
            return false;
        }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // A copy of exactly the input's size, so that a read of one byte past it is a heap overflow.
    const std::vector<std::uint8_t> unit(data, data + size);
    if (kivanto::isAV1KeyFrame(unit.data(), unit.size()) != reference(unit.data(), unit.size())) {
        std::abort();
    }
    return 0;
}
