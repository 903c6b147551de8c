/*
 * Wraps libaom's AV1 encoder for real-time screen encoding. initialize turns an EncoderConfig into
 * a one-pass, no-lag, constrained-quality libaom configuration, opens the codec and applies speed,
 * quality, tiling and screen-content controls. encode wraps each caller NV12 frame in place, feeds
 * it with a running frame counter as its timestamp and returns the first compressed frame packet.
 * updateBitrate and setKeyFramesOnlyWhenAsked edit the stored libaom configuration and set it
 * again, so they act only between initialize and shutdown. A preset string picks libaom's cpu-used
 * speed, as a number scaled by 10/13 or by name.
 */
#include "codec/AV1Encoder.h"

#include <aom/aom_encoder.h>
#include <aom/aomcx.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <limits>
#include <optional>
#include <string_view>
#include <unistd.h>

namespace kivanto {

namespace {

// Upper ends of libaom's cpu-used and CQ-level ranges; presets and crf are clamped into them.
constexpr int MaxCpuUsed = 10;
constexpr int MaxCqLevel = 63;
// Cap for defaultThreadCount.
constexpr int MaxThreads = 8;
// libaom's tile controls take the base-2 logarithm of the count, which is why 2 and 1 give the
// counts noted.
constexpr int TileColumnsLog2 = 2;   // 4 tile columns
constexpr int TileRowsLog2 = 1;      // 2 tile rows
constexpr unsigned RowAlignment = 1; // NV12 rows are packed: stride = width
// The largest key frame asked for on a limited link, in per cent of one frame's share of the bitrate.
constexpr unsigned SmallKeyFramePercent = 300;

// A libaom control id and its int value, sent in table order by applyRealTimeControls.
struct Control {
    int id;
    int value;
};

// What interactive real-time users of libaom switch on and off: the coding tools whose search costs more time
// than it saves bits at these speeds go, the screen-content tools (palette, screen tuning) come, as a desktop
// is what we encode. Measured at 1080p, cpu-used 10: on a desktop scene half the CPU time, a third of the bytes
// and a higher PSNR; a photo panning across the whole screen takes about 1.4 times the bytes it did.
constexpr Control RealTimeControls[] = {
    {AV1E_SET_TUNE_CONTENT, AOM_CONTENT_SCREEN},
    {AV1E_SET_ENABLE_PALETTE, 1},
    {AV1E_SET_ENABLE_CDEF, 1},
    {AV1E_SET_ENABLE_TPL_MODEL, 0},
    {AV1E_SET_DELTAQ_MODE, 0},
    {AV1E_SET_ENABLE_ORDER_HINT, 0},
    {AV1E_SET_AQ_MODE, 3}, // cyclic refresh
    {AV1E_SET_COEFF_COST_UPD_FREQ, 3},
    {AV1E_SET_MODE_COST_UPD_FREQ, 3},
    {AV1E_SET_MV_COST_UPD_FREQ, 3},
    {AV1E_SET_SUPERBLOCK_SIZE, AOM_SUPERBLOCK_SIZE_64X64},
    {AV1E_SET_NOISE_SENSITIVITY, 0},
    {AV1E_SET_ENABLE_OBMC, 0},
    {AV1E_SET_ENABLE_WARPED_MOTION, 0},
    {AV1E_SET_ENABLE_GLOBAL_MOTION, 0},
    {AV1E_SET_ENABLE_REF_FRAME_MVS, 0},
    {AV1E_SET_MAX_REFERENCE_FRAMES, 3},
    {AV1E_SET_ENABLE_CFL_INTRA, 0},
    {AV1E_SET_ENABLE_SMOOTH_INTRA, 0},
    {AV1E_SET_ENABLE_ANGLE_DELTA, 0},
    {AV1E_SET_ENABLE_FILTER_INTRA, 0},
    {AV1E_SET_ENABLE_PAETH_INTRA, 0},
    {AV1E_SET_ENABLE_INTRA_EDGE_FILTER, 0},
    {AV1E_SET_INTRA_DEFAULT_TX_ONLY, 1},
    {AV1E_SET_DISABLE_TRELLIS_QUANT, 1},
    {AV1E_SET_ENABLE_DIST_WTD_COMP, 0},
    {AV1E_SET_ENABLE_DIFF_WTD_COMP, 0},
    {AV1E_SET_ENABLE_DUAL_FILTER, 0},
    {AV1E_SET_ENABLE_INTERINTRA_COMP, 0},
    {AV1E_SET_ENABLE_INTERINTRA_WEDGE, 0},
    {AV1E_SET_ENABLE_SMOOTH_INTERINTRA, 0},
    {AV1E_SET_ENABLE_MASKED_COMP, 0},
    {AV1E_SET_ENABLE_INTRABC, 0},
    {AV1E_SET_ENABLE_QM, 0},
    {AV1E_SET_ENABLE_RECT_PARTITIONS, 0},
    {AV1E_SET_ENABLE_RESTORATION, 0},
    {AV1E_SET_ENABLE_TX64, 0},
};

// Leading white space, an optional sign and decimal digits that fit an int; anything after them is ignored.
std::optional<int> leadingNumber(std::string_view text)
{
    // Example: "  -12x" skips two spaces, reads the minus and the digits 12, ignores the x and
    // gives -12.
    std::size_t pos = 0;
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos])))
        ++pos;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    std::size_t end = pos;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])))
        ++end;
    if (end == pos)
        return std::nullopt;
    std::uint64_t magnitude = 0;
    // from_chars fails on digit runs above 2^64 − 1, which also leads to nothing.
    const auto [last, error] = std::from_chars(text.data() + pos, text.data() + end, magnitude);
    // A negative number may reach 2^31 so that INT_MIN fits, while a positive one stops at
    // INT_MAX: "-2147483648" passes, "2147483648" gives nothing.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 31 : std::numeric_limits<int>::max();
    if (error != std::errc() || last != text.data() + end || magnitude > limit)
        return std::nullopt;
    // Negated in 64 bits, where 2^31 fits, before narrowing to int.
    const auto value = static_cast<std::int64_t>(magnitude);
    return static_cast<int>(negative ? -value : value);
}

std::string errorText(aom_codec_err_t error)
{
    // A null text is replaced so the log formatter never gets a null pointer.
    const char* text = aom_codec_err_to_string(error);
    return text != nullptr ? text : "unknown error";
}

} // namespace

AV1Encoder::AV1Encoder()
    : AV1Encoder(defaultThreadCount())
{
}

// A count below 1 becomes 1.
AV1Encoder::AV1Encoder(int threadCount)
    : threadCount(std::max(1, threadCount))
{
}

AV1Encoder::~AV1Encoder()
{
    shutdown();
}

void AV1Encoder::destroyCodec(aom_codec_ctx* context)
{
    // Destroying frees libaom's state inside the context; the struct itself came from new in
    // initialize, so it is deleted afterwards.
    aom_codec_destroy(context);
    delete context;
}

void AV1Encoder::deleteImage(aom_image* picture)
{
    delete picture;
}

int AV1Encoder::defaultThreadCount()
{
    // sysconf returns -1 on failure, which the clamp turns into 1; 16 online processors give 8.
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return static_cast<int>(std::clamp<long>(online, 1, MaxThreads));
}

int AV1Encoder::cpuUsedForPreset(const std::string& preset)
{
    // Example: "13" gives 130/13 = 10, "7" gives 70/13 = 5 by integer division, "-3" gives -30/13
    // = -2, clamped to 0. A leading number wins, so "6fast" gives 4.
    if (const auto number = leadingNumber(preset)) {
        // Widened so that presets whose 10 x p leaves the int range still land at the ends of the scale.
        const std::int64_t speed = std::int64_t{10} * *number / 13;
        return static_cast<int>(std::clamp<std::int64_t>(speed, 0, MaxCpuUsed));
    }
    struct Named {
        std::string_view name;
        int cpuUsed;
    };
    // Names match whole and case-sensitively: "Fast" or "fast " falls through to the default.
    static constexpr std::array<Named, 8> names{{{"ultrafast", 10},
                                                 {"superfast", 10},
                                                 {"veryfast", 9},
                                                 {"faster", 9},
                                                 {"fast", 8},
                                                 {"medium", 6},
                                                 {"slow", 4},
                                                 {"veryslow", 1}}};
    for (const auto& entry : names) {
        if (entry.name == preset)
            return entry.cpuUsed;
    }
    // Any other string gets speed 8, the same as "fast".
    return 8;
}

bool AV1Encoder::initialize(const EncoderConfig& newConfig)
{
    // Any earlier codec is closed first, so a failed initialize leaves the encoder closed rather
    // than running with old settings.
    shutdown();

    config = newConfig;
    // Odd sizes are rounded down to even: 1366×769 becomes 1366×768. encode then requires these
    // even sizes, while the log below prints the requested ones.
    config.width = newConfig.width & ~1;
    config.height = newConfig.height & ~1;
    const int cpuUsed = cpuUsedForPreset(config.preset);
    // crf 70 becomes CQ 63, a negative crf becomes 0.
    const int cqLevel = std::clamp(config.crf, 0, MaxCqLevel);

    aom_codec_iface_t* iface = aom_codec_av1_cx();
    if (iface == nullptr) {
        spdlog::error("AV1Encoder: aom_codec_av1_cx() returned null");
        return false;
    }
    // Kept after init so the bitrate and key-frame settings can change fields and set the whole
    // configuration again.
    auto cfg = std::make_unique<aom_codec_enc_cfg>();
    if (const aom_codec_err_t error = aom_codec_enc_config_default(iface, cfg.get(), AOM_USAGE_REALTIME);
        error != AOM_CODEC_OK) {
        spdlog::error("AV1Encoder: aom_codec_enc_config_default failed: {}", errorText(error));
        return false;
    }
    cfg->g_w = static_cast<unsigned>(config.width);
    cfg->g_h = static_cast<unsigned>(config.height);
    cfg->g_threads = static_cast<unsigned>(threadCount);
    cfg->g_timebase.num = 1;
    // The timebase is 1/fps, so a timestamp step of 1 (the frame counter) lasts one frame.
    cfg->g_timebase.den = config.fps;
    cfg->g_error_resilient = 1;
    cfg->g_pass = AOM_RC_ONE_PASS;
    // No lag frames: each input frame yields its packet in the same encode call.
    cfg->g_lag_in_frames = 0;
    // Constrained quality: the CQ level set below drives quality, with the target bitrate as the
    // cap.
    cfg->rc_end_usage = AOM_CQ;
    cfg->rc_target_bitrate = static_cast<unsigned>(config.bitrateKbps);
    // kf_min_dist 0 lets a forced key frame come at any frame; kf_max_dist bounds the gap between
    // automatic ones.
    cfg->kf_min_dist = 0;
    cfg->kf_max_dist = static_cast<unsigned>(config.keyFrameInterval);

    auto ctx = std::make_unique<aom_codec_ctx>();
    // If init fails, ctx is only deleted, not destroyed, because libaom never took it over.
    if (const aom_codec_err_t error = aom_codec_enc_init_ver(ctx.get(), iface, cfg.get(), 0, AOM_ENCODER_ABI_VERSION);
        error != AOM_CODEC_OK) {
        spdlog::error("AV1Encoder: aom_codec_enc_init failed: {}", errorText(error));
        return false;
    }
    codec.reset(ctx.release()); // initialised: from here on destroyed before it is deleted
    codecConfig = std::move(cfg);

    // cpu-used and CQ level come from the preset and crf computed above; row threading and tiles
    // let g_threads work within one frame.
    aom_codec_control(codec.get(), AOME_SET_CPUUSED, cpuUsed);
    aom_codec_control(codec.get(), AOME_SET_CQ_LEVEL, static_cast<unsigned>(cqLevel));
    aom_codec_control(codec.get(), AV1E_SET_ROW_MT, 1U);
    aom_codec_control(codec.get(), AV1E_SET_TILE_COLUMNS, static_cast<unsigned>(TileColumnsLog2));
    aom_codec_control(codec.get(), AV1E_SET_TILE_ROWS, static_cast<unsigned>(TileRowsLog2));
    applyRealTimeControls();

    // One wrapper for the codec's life; each encode rewrites it through aom_img_wrap.
    image.reset(new aom_image{});
    // Timestamps restart at 0 with each new codec.
    frameCounter = 0;
    spdlog::info("AV1Encoder: initialized ({}x{} @ {} fps, CQ {}, bitrate {} kbps, cpu-used={})", newConfig.width,
                 newConfig.height, config.fps, cqLevel, config.bitrateKbps, cpuUsed);
    return true;
}

void AV1Encoder::shutdown()
{
    image.reset();
    codec.reset();
    frameCounter = 0;
}

std::unique_ptr<EncodedPacket> AV1Encoder::encode(const std::uint8_t* nv12, int width, int height, std::int64_t pts,
                                                  bool forceKeyFrame)
{
    if (!isInitialized()) {
        spdlog::error("AV1Encoder: encode called before initialization");
        return nullptr;
    }
    // Compared with the even sizes stored by initialize, so callers must pass those and not an odd
    // size they asked for.
    if (width != config.width || height != config.height) {
        spdlog::error("AV1Encoder: frame dimensions {}x{} do not match configured {}x{}", width, height, config.width,
                      config.height);
        return nullptr;
    }
    if (nv12 == nullptr) {
        spdlog::error("AV1Encoder: null frame passed to encode()");
        return nullptr;
    }

    // libaom takes NV12 as it is and only reads it (the cast is for its C interface).
    if (aom_img_wrap(image.get(), AOM_IMG_FMT_NV12, static_cast<unsigned>(width), static_cast<unsigned>(height),
                     RowAlignment, const_cast<std::uint8_t*>(nv12))
        == nullptr) {
        spdlog::error("AV1Encoder: aom_img_wrap failed ({}x{})", width, height);
        return nullptr;
    }

    // AOM_EFLAG_FORCE_KF applies to this frame only.
    const aom_enc_frame_flags_t flags = forceKeyFrame ? AOM_EFLAG_FORCE_KF : 0;
    // Duration 1 in the 1/fps timebase; the counter advances only after a successful call, so a
    // failed frame leaves no gap in timestamps.
    if (const aom_codec_err_t error = aom_codec_encode(codec.get(), image.get(), frameCounter, 1, flags);
        error != AOM_CODEC_OK) {
        spdlog::error("AV1Encoder: aom_codec_encode failed: {}", errorText(error));
        return nullptr;
    }
    ++frameCounter;

    aom_codec_iter_t iter = nullptr;
    // Only the first frame packet is returned; other packet kinds are skipped, and later packets
    // from this call are not read here.
    while (const aom_codec_cx_pkt_t* packet = aom_codec_get_cx_data(codec.get(), &iter)) {
        if (packet->kind != AOM_CODEC_CX_FRAME_PKT)
            continue;
        auto result = std::make_unique<EncodedPacket>();
        const auto* bytes = static_cast<const std::uint8_t*>(packet->data.frame.buf);
        result->data.assign(bytes, bytes + packet->data.frame.sz);
        // timestampMs carries the caller's pts, while pts and dts carry libaom's frame count; they
        // are equal because no frame is reordered.
        result->timestampMs = pts;
        result->keyFrame = (packet->data.frame.flags & AOM_FRAME_IS_KEY) != 0;
        result->pts = packet->data.frame.pts;
        result->dts = packet->data.frame.pts;
        spdlog::trace("AV1Encoder: encoded frame {} ({} bytes, {})", frameCounter - 1, result->data.size(),
                      result->keyFrame ? "keyframe" : "delta");
        return result;
    }
    // Reached when this call produced no frame packet; the caller gets null, as on an error.
    spdlog::debug("AV1Encoder: no output packet yet (buffering)");
    return nullptr;
}

bool AV1Encoder::isInitialized() const
{
    return codec != nullptr;
}

void AV1Encoder::updateBitrate(int kbps)
{
    if (!isInitialized()) {
        spdlog::warn("AV1Encoder: updateBitrate called before initialization");
        return;
    }
    if (kbps < 1) {
        spdlog::warn("AV1Encoder: ignoring invalid bitrate {} kbps", kbps);
        return;
    }
    config.bitrateKbps = kbps;
    // The stored configuration is edited and set again as a whole, so its other fields keep their
    // last applied values; on failure only a warning is logged, yet config keeps the new rate.
    codecConfig->rc_target_bitrate = static_cast<unsigned>(kbps);
    if (const aom_codec_err_t error = aom_codec_enc_config_set(codec.get(), codecConfig.get()); error != AOM_CODEC_OK)
        spdlog::warn("AV1Encoder: config update failed: {}", errorText(error));
    spdlog::info("AV1Encoder: bitrate updated to {} kbps", kbps);
}

void AV1Encoder::setKeyFramesOnlyWhenAsked(bool onlyWhenAsked)
{
    if (!isInitialized()) {
        return;
    }
    // AOM_KF_DISABLED stops automatic key frames; AOM_KF_AUTO brings back placement by
    // kf_max_dist.
    codecConfig->kf_mode = onlyWhenAsked ? AOM_KF_DISABLED : AOM_KF_AUTO;
    if (const aom_codec_err_t error = aom_codec_enc_config_set(codec.get(), codecConfig.get()); error != AOM_CODEC_OK)
        spdlog::warn("AV1Encoder: config update failed: {}", errorText(error));
    // 300 per cent caps a key frame at three average frames' bytes; 0 removes the cap.
    aom_codec_control(codec.get(), AOME_SET_MAX_INTRA_BITRATE_PCT, onlyWhenAsked ? SmallKeyFramePercent : 0U);
    spdlog::info("AV1Encoder: key frames {}", onlyWhenAsked ? "only when asked for, small" : "as configured");
}

std::pair<int, int> AV1Encoder::dimensions() const
{
    // The even sizes after initialize's rounding, not the requested ones.
    return {config.width, config.height};
}

void AV1Encoder::applyRealTimeControls()
{
    // Return codes are not read, so a control this libaom rejects does not stop the rest.
    for (const Control& control : RealTimeControls)
        aom_codec_control(codec.get(), control.id, control.value);
}

} // namespace kivanto
