#include "codec/AV1Decoder.h"

#include <dav1d/dav1d.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kivanto {

namespace {

constexpr int NeedsMoreData = DAV1D_ERR(EAGAIN);

std::size_t nv12Bytes(std::size_t width, std::size_t height)
{
    return width * height + width * (height / 2);
}

// One NV12 chroma row from a row of U and one of V: `pairs` U,V byte pairs.
void interleaveRow(const std::uint8_t* u, const std::uint8_t* v, std::uint8_t* uv, std::size_t pairs)
{
    std::size_t j = 0;
#if defined(__SSE2__)
    for (; j + 16 <= pairs; j += 16) {
        const __m128i us = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + j));
        const __m128i vs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + j));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + 2 * j), _mm_unpacklo_epi8(us, vs));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + 2 * j + 16), _mm_unpackhi_epi8(us, vs));
    }
#endif
    for (; j < pairs; ++j) {
        uv[2 * j] = u[j];
        uv[2 * j + 1] = v[j];
    }
}

} // namespace

AV1Decoder::~AV1Decoder()
{
    shutdown();
}

void AV1Decoder::closeContext(Dav1dContext* context)
{
    dav1d_close(&context);
}

bool AV1Decoder::initialize(int width, int height)
{
    shutdown();

    Dav1dSettings settings;
    dav1d_default_settings(&settings);
    settings.n_threads = 0;       // one per logical processor
    settings.max_frame_delay = 1; // a packet's picture is ready in the same call
    settings.frame_size_limit = MaxFramePixels;
    Dav1dContext* opened = nullptr;
    if (const int result = dav1d_open(&opened, &settings); result < 0) {
        spdlog::error("AV1Decoder: dav1d_open failed (error {})", result);
        return false;
    }
    context.reset(opened);
    spdlog::info("AV1Decoder: initialized using dav1d (expected {}x{})", width, height);
    return true;
}

void AV1Decoder::shutdown()
{
    context.reset();
}

bool AV1Decoder::isInitialized() const
{
    return context != nullptr;
}

void AV1Decoder::recycle(std::shared_ptr<DecodedFrame>& spent)
{
    if (spent && spent.use_count() == 1) {
        // The count is read relaxed: the fence orders our later writes to the planes after every other holder's
        // last read, which its release of the reference published.
        std::atomic_thread_fence(std::memory_order_acquire);
        spareY = std::move(spent->yPlane);
        spareUv = std::move(spent->uvPlane);
    }
    spent.reset();
}

std::unique_ptr<DecodedFrame> AV1Decoder::decode(const std::uint8_t* data, std::size_t size, std::int64_t timestampMs)
{
    if (!isInitialized()) {
        spdlog::error("AV1Decoder: decode called before initialization");
        return nullptr;
    }
    if (data == nullptr || size == 0) {
        spdlog::warn("AV1Decoder: empty input data");
        return nullptr;
    }

    Dav1dData input{};
    std::uint8_t* buffer = dav1d_data_create(&input, size);
    if (buffer == nullptr) {
        spdlog::error("AV1Decoder: dav1d_data_create failed");
        return nullptr;
    }
    std::memcpy(buffer, data, size);

    // Owns the references dav1d puts into the picture, not the struct on the stack; releasing an empty one is
    // harmless.
    Dav1dPicture picture{};
    const CHandle<Dav1dPicture, dav1d_picture_unref> pictureRef(&picture);
    // dav1d stops parsing at a packet's first picture and refuses more data while the rest of that packet waits;
    // taking pictures out uses it up. The refused packet is fed again each time, never dropped: the frames after
    // it need it. Of the pictures taken out to make room the newest leaves this call; the packet's own stays in
    // dav1d for the next call.
    bool drained = false;
    int sent = dav1d_send_data(context.get(), &input);
    while (sent == NeedsMoreData) {
        Dav1dPicture older{};
        const int got = dav1d_get_picture(context.get(), &older);
        if (got == 0) {
            dav1d_picture_unref(&picture);
            picture = older;
            drained = true;
        } else if (got != NeedsMoreData) {
            spdlog::error("AV1Decoder: dav1d_get_picture failed (error {})", got);
        }
        sent = dav1d_send_data(context.get(), &input);
        if (got != 0 && sent == NeedsMoreData)
            break; // nothing left to take out, and still refused
    }
    if (sent < 0) {
        // Not taken by the library: the data is still ours to release.
        dav1d_data_unref(&input);
        spdlog::error("AV1Decoder: dav1d_send_data failed (error {})", sent);
        return nullptr;
    }

    if (!drained) {
        if (const int got = dav1d_get_picture(context.get(), &picture); got < 0) {
            if (got == NeedsMoreData)
                spdlog::debug("AV1Decoder: decoder needs more data (EAGAIN)");
            else
                spdlog::error("AV1Decoder: dav1d_get_picture failed (error {})", got);
            return nullptr;
        }
    }
    if (picture.p.layout != DAV1D_PIXEL_LAYOUT_I420 || picture.p.bpc != 8) {
        spdlog::error("AV1Decoder: unsupported pixel format (layout={}, bpc={})", static_cast<int>(picture.p.layout),
                      picture.p.bpc);
        return nullptr;
    }
    // dav1d's frame-size limit already keeps such pictures out; this guards the copy below on its own.
    const std::size_t bytes = nv12Bytes(static_cast<std::size_t>(picture.p.w), static_cast<std::size_t>(picture.p.h));
    if (bytes > MaxNv12Bytes) {
        spdlog::error("AV1Decoder: picture {}x{} too large ({} > {} bytes)", picture.p.w, picture.p.h, bytes,
                      MaxNv12Bytes);
        return nullptr;
    }

    auto frame = pictureToNv12(picture, timestampMs);
    spdlog::trace("AV1Decoder: decoded frame {}x{} ({} + {} bytes)", frame->width, frame->height, frame->yPlane.size(),
                  frame->uvPlane.size());
    return frame;
}

std::unique_ptr<DecodedFrame> AV1Decoder::pictureToNv12(const Dav1dPicture& picture, std::int64_t timestampMs)
{
    const int w = picture.p.w;
    const int h = picture.p.h;
    auto frame = std::make_unique<DecodedFrame>();
    frame->width = w;
    frame->height = h;
    frame->timestampMs = timestampMs;
    frame->yStride = w;
    frame->uvStride = w;

    const auto width = static_cast<std::size_t>(w);
    const auto height = static_cast<std::size_t>(h);
    // On a recycled picture's storage; only growing clears, and only the part that is new.
    frame->yPlane = std::move(spareY);
    frame->uvPlane = std::move(spareUv);
    frame->yPlane.resize(width * height);
    frame->uvPlane.resize(width * (height / 2));

    const auto* luma = static_cast<const std::uint8_t*>(picture.data[0]);
    for (std::size_t row = 0; row < height; ++row)
        std::memcpy(frame->yPlane.data() + row * width, luma + static_cast<std::ptrdiff_t>(row) * picture.stride[0],
                    width);

    if (h < 2 || w < 2) {
        // No chroma sample to carry: the bytes there are zero.
        std::fill(frame->uvPlane.begin(), frame->uvPlane.end(), std::uint8_t{0});
        return frame;
    }
    const auto* uPlane = static_cast<const std::uint8_t*>(picture.data[1]);
    const auto* vPlane = static_cast<const std::uint8_t*>(picture.data[2]);
    const std::size_t chromaWidth = width / 2;
    for (std::size_t row = 0; row < height / 2; ++row) {
        const auto offset = static_cast<std::ptrdiff_t>(row) * picture.stride[1];
        std::uint8_t* uv = frame->uvPlane.data() + row * width;
        interleaveRow(uPlane + offset, vPlane + offset, uv, chromaWidth);
        if (width % 2 == 1)
            uv[width - 1] = 0; // an odd width's last column has no chroma sample
    }
    return frame;
}

} // namespace kivanto
