#include "codec/AV1Decoder.h"

#include <dav1d/dav1d.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstring>

namespace kivanto {

namespace {

constexpr int NeedsMoreData = DAV1D_ERR(EAGAIN);

std::size_t nv12Bytes(std::size_t width, std::size_t height)
{
    return width * height + width * (height / 2);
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
    frame->yPlane.assign(width * height, 0);
    const auto* luma = static_cast<const std::uint8_t*>(picture.data[0]);
    for (std::size_t row = 0; row < height; ++row)
        std::memcpy(frame->yPlane.data() + row * width, luma + static_cast<std::ptrdiff_t>(row) * picture.stride[0],
                    width);

    frame->uvPlane.assign(width * (height / 2), 0);
    if (h >= 2 && w >= 2) {
        const auto* uPlane = static_cast<const std::uint8_t*>(picture.data[1]);
        const auto* vPlane = static_cast<const std::uint8_t*>(picture.data[2]);
        const std::size_t chromaWidth = width / 2;
        for (std::size_t row = 0; row < height / 2; ++row) {
            const std::uint8_t* u = uPlane + static_cast<std::ptrdiff_t>(row) * picture.stride[1];
            const std::uint8_t* v = vPlane + static_cast<std::ptrdiff_t>(row) * picture.stride[1];
            std::uint8_t* uv = frame->uvPlane.data() + row * width;
            for (std::size_t j = 0; j < chromaWidth; ++j) {
                uv[2 * j] = u[j];
                uv[2 * j + 1] = v[j];
            }
        }
    }
    return frame;
}

} // namespace kivanto
