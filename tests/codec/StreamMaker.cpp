/*
 * Builds AV1 streams of flat pictures directly with libaom in a chosen bit depth and chroma
 * layout, and stores packet lists in files where a 16-bit little-endian length comes before each
 * packet. encodeFlatStream sets up a realtime encoder, fills one image with a constant value per
 * plane, encodes that image once per frame and copies out every frame packet. writePacketFile and
 * readPacketFile use the same framing, so a list of packets of at most 65535 bytes each reads back
 * as written. Encoder problems are reported as gtest failures, and a refused format returns an
 * empty list.
 */
#include "StreamMaker.h"

#include <aom/aom_encoder.h>
#include <aom/aomcx.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace kivanto::test {

std::vector<std::vector<std::uint8_t>> encodeFlatStream(StreamFormat format, int width, int height, int frames)
{
    std::vector<std::vector<std::uint8_t>> packets;
    aom_codec_iface_t* iface = aom_codec_av1_cx();
    aom_codec_enc_cfg_t cfg;
    // EXPECT is used rather than ASSERT because gtest's fatal assertions only compile in functions
    // that return void.
    EXPECT_EQ(aom_codec_enc_config_default(iface, &cfg, AOM_USAGE_REALTIME), AOM_CODEC_OK);
    cfg.g_w = static_cast<unsigned>(width);
    cfg.g_h = static_cast<unsigned>(height);
    // With no lookahead, each aom_codec_encode call hands back its own frame's packet, so the
    // packets come out in frame order.
    cfg.g_lag_in_frames = 0;
    cfg.g_threads = 1;
    cfg.g_profile = format.chroma444 ? 1 : 0; // 4:4:4 needs the High profile
    cfg.g_bit_depth = static_cast<aom_bit_depth_t>(format.bitDepth);
    cfg.g_input_bit_depth = static_cast<unsigned>(format.bitDepth);
    aom_codec_ctx_t codec;
    // Samples wider than 8 bits need the high-bit-depth flag, matching the 16-bit image formats
    // chosen below.
    const aom_codec_flags_t flags = format.bitDepth > 8 ? AOM_CODEC_USE_HIGHBITDEPTH : 0;
    if (aom_codec_enc_init(&codec, iface, &cfg, flags) != AOM_CODEC_OK) {
        ADD_FAILURE() << "libaom refused the stream format: " << aom_codec_error_detail(&codec);
        return packets;
    }
    // The fastest speed setting keeps even very large flat pictures quick to encode.
    aom_codec_control(&codec, AOME_SET_CPUUSED, 10);

    const bool high = format.bitDepth > 8;
    const aom_img_fmt_t imageFormat = format.chroma444 ? (high ? AOM_IMG_FMT_I44416 : AOM_IMG_FMT_I444)
                                                       : (high ? AOM_IMG_FMT_I42016 : AOM_IMG_FMT_I420);
    aom_image_t* image =
        aom_img_alloc(nullptr, imageFormat, static_cast<unsigned>(width), static_cast<unsigned>(height), 16);
    // Mid-grey luma, a reddish chroma; samples of high-bit-depth pictures are 16 bits wide.
    const int shift = format.bitDepth - 8;
    // Values are scaled to the bit depth: at 10 bits the shift is 2, giving 480, 360 and 800, the
    // same levels as 120, 90 and 200 at 8 bits.
    const int values[3] = {120 << shift, 90 << shift, 200 << shift};
    for (int plane = 0; plane < 3; ++plane) {
        // In 4:2:0 the chroma planes are half size, rounded up, so a 7-pixel-wide picture has 4
        // chroma columns.
        const unsigned rows = plane == 0 || format.chroma444 ? image->d_h : (image->d_h + 1) / 2;
        const unsigned columns = plane == 0 || format.chroma444 ? image->d_w : (image->d_w + 1) / 2;
        for (unsigned y = 0; y < rows; ++y) {
            // Strides are in bytes, so the row start is computed on byte pointers before being
            // cast to 16-bit samples.
            std::uint8_t* row = image->planes[plane] + static_cast<std::size_t>(y) * image->stride[plane];
            for (unsigned x = 0; x < columns; ++x) {
                if (high)
                    reinterpret_cast<std::uint16_t*>(row)[x] = static_cast<std::uint16_t>(values[plane]);
                else
                    row[x] = static_cast<std::uint8_t>(values[plane]);
            }
        }
    }
    for (int frame = 0; frame < frames; ++frame) {
        // The same image is sent every frame with pts equal to the frame index and a duration of
        // 1. With no flags, the encoder decides which frames become key frames.
        EXPECT_EQ(aom_codec_encode(&codec, image, frame, 1, 0), AOM_CODEC_OK);
        aom_codec_iter_t iter = nullptr;
        while (const aom_codec_cx_pkt_t* packet = aom_codec_get_cx_data(&codec, &iter)) {
            // Other packet kinds carry no frame data and are skipped.
            if (packet->kind != AOM_CODEC_CX_FRAME_PKT)
                continue;
            const auto* bytes = static_cast<const std::uint8_t*>(packet->data.frame.buf);
            // The bytes are copied because libaom only keeps a packet's buffer valid until the
            // next call on the codec.
            packets.emplace_back(bytes, bytes + packet->data.frame.sz);
        }
    }
    aom_img_free(image);
    aom_codec_destroy(&codec);
    return packets;
}

std::vector<std::vector<std::uint8_t>> readPacketFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // A missing file reads as no bytes, so the result is an empty list.
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<std::vector<std::uint8_t>> packets;
    std::size_t position = 0;
    while (position < bytes.size()) {
        // A single stray byte at the end makes the whole file read as nothing, not just the last
        // packet.
        if (bytes.size() - position < 2)
            return {};
        // The low byte comes first. For example, 0x34 0x12 gives a length of 0x1234, which is 4660
        // bytes.
        const std::size_t length = bytes[position] | (std::size_t(bytes[position + 1]) << 8);
        position += 2;
        if (bytes.size() - position < length)
            return {};
        const auto start = bytes.begin() + static_cast<std::ptrdiff_t>(position);
        packets.emplace_back(start, start + static_cast<std::ptrdiff_t>(length));
        position += length;
    }
    return packets;
}

bool writePacketFile(const std::string& path, const std::vector<std::vector<std::uint8_t>>& packets)
{
    std::ofstream out(path, std::ios::binary);
    for (const auto& packet : packets) {
        // A length this large cannot fit in the 16-bit prefix. Packets before it have already been
        // written when false is returned.
        if (packet.size() > 0xFFFF)
            return false;
        const char prefix[2] = {static_cast<char>(packet.size() & 0xFF), static_cast<char>(packet.size() >> 8)};
        out.write(prefix, 2);
        out.write(reinterpret_cast<const char*>(packet.data()), static_cast<std::streamsize>(packet.size()));
    }
    // The stream's state reflects any earlier write or open failure.
    return static_cast<bool>(out);
}

} // namespace kivanto::test
