#include "codec/AV1KeyFrame.h"

#include <optional>

namespace kivanto {

namespace {

enum ObuType : unsigned {
    SequenceHeader = 1,
    TemporalDelimiter = 2,
    FrameHeader = 3,
    TileGroup = 4,
    Metadata = 5,
    Frame = 6,
    RedundantFrameHeader = 7,
    TileList = 8,
    Padding = 15,
};

constexpr unsigned KeyFrameType = 0;
constexpr int MaxLeb128Bytes = 8;
constexpr std::uint64_t MaxObuSize = 0xFFFF'FFFF; // what a conforming leb128 size may say

// The leb128 number at `position`, which moves past it; nothing when it runs past `size`, takes more than
// eight bytes or exceeds 32 bits.
std::optional<std::uint64_t> readLeb128(const std::uint8_t* data, std::size_t size, std::size_t& position)
{
    std::uint64_t value = 0;
    for (int i = 0; i < MaxLeb128Bytes; ++i) {
        if (position >= size)
            return std::nullopt;
        const std::uint8_t byte = data[position++];
        value |= std::uint64_t(byte & 0x7F) << (7 * i);
        if ((byte & 0x80) == 0)
            return value <= MaxObuSize ? std::optional(value) : std::nullopt;
    }
    return std::nullopt;
}

} // namespace

bool isAV1KeyFrame(const std::uint8_t* data, std::size_t size)
{
    if (data == nullptr)
        return false;
    bool haveSequenceHeader = false;
    bool reducedStillPictureHeader = false;
    std::optional<bool> firstFrameIsKey;
    std::size_t position = 0;
    // Every OBU's header and size are checked to the end of the unit; the answer comes from its first frame.
    while (position < size) {
        const std::uint8_t header = data[position++];
        if ((header & 0x80) != 0)
            return false; // the forbidden bit
        const unsigned type = (header >> 3) & 0x0F;
        const bool hasExtension = (header & 0x04) != 0;
        const bool hasSizeField = (header & 0x02) != 0;
        if (hasExtension) {
            if (position >= size)
                return false;
            ++position; // temporal and spatial layer: any will do
        }
        std::uint64_t payloadSize = size - position; // without a size field the OBU takes the rest
        if (hasSizeField) {
            const auto declared = readLeb128(data, size, position);
            if (!declared || *declared > size - position)
                return false;
            payloadSize = *declared;
        }
        const std::uint8_t* payload = data + position;
        position += static_cast<std::size_t>(payloadSize);
        if (firstFrameIsKey)
            continue;

        switch (type) {
        case SequenceHeader:
            if (payloadSize == 0)
                return false;
            // seq_profile (3 bits), still_picture (1), reduced_still_picture_header (1)
            reducedStillPictureHeader = (payload[0] & 0x08) != 0;
            haveSequenceHeader = true;
            break;
        case FrameHeader:
        case Frame:
            if (!haveSequenceHeader || payloadSize == 0)
                return false;
            if (reducedStillPictureHeader) {
                firstFrameIsKey = true; // such a header is always a shown key frame and codes neither field
            } else {
                // show_existing_frame (1 bit), then frame_type (2)
                const bool showExistingFrame = (payload[0] & 0x80) != 0;
                const unsigned frameType = (payload[0] >> 5) & 0x03;
                firstFrameIsKey = !showExistingFrame && frameType == KeyFrameType;
            }
            break;
        case TileGroup:
        case RedundantFrameHeader:
        case TileList:
            return false; // frame data with no frame header before it
        case TemporalDelimiter:
        case Metadata:
        case Padding:
        default: // reserved types, which decoders ignore
            break;
        }
    }
    return firstFrameIsKey.value_or(false);
}

} // namespace kivanto
