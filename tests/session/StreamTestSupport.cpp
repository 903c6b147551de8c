/*
 * Supplies the stream tests with real AV1 packets and byte helpers. PacketSource sets up its
 * encoder once, then on each next() call draws a desktop picture, moves a copied square along it,
 * converts it to NV12 and encodes it, keeping that NV12 picture for lumaPsnr to compare against.
 * Other helpers make QByteArrays, reproducible random bytes and one-time signal printers.
 */
#include "session/StreamTestSupport.h"

#include "codec/EncoderConfig.h"
#include "codec/Pictures.h"
#include "support/SignalRecorder.h"

#include <algorithm>
#include <random>
#include <stdexcept>

namespace kivanto::test {

PacketSource::PacketSource(int width, int height)
    : frameWidth(width)
    , frameHeight(height)
{
    // The session's settings.
    const EncoderConfig config{
        .width = width, .height = height, .fps = 30, .bitrateKbps = 1500, .crf = 45, .preset = std::string("13")};
    // A failed initialisation throws, so a constructed PacketSource has an encoder to use.
    if (!encoder.initialize(config)) {
        throw std::runtime_error("PacketSource: the encoder did not initialise");
    }
}

std::vector<std::uint8_t> PacketSource::next(bool keyFrame)
{
    BgraPicture scene = desktopPicture(frameWidth, frameHeight);
    // A window moved by a few pixels per frame: every frame differs from the one before.
    const int size = std::min(frameWidth, frameHeight) / 4;
    // The square slides 4 pixels per frame and wraps: at 320x240, size 60 and frame 70 give x =
    // 280 % 260 = 20; max(1, ...) keeps the modulus non-zero.
    const int x = (frame * 4) % std::max(1, frameWidth - size);
    const int y = frameHeight / 3;
    for (int row = 0; row < size; ++row) {
        // Each row copies size*4 bytes, one BGRA row of the picture's top-left square.
        std::copy_n(scene.at(0, row), std::size_t(size) * 4, scene.at(x, y + row));
    }
    picture = nv12Of(scene);
    const auto packet = encoder.encode(picture.data(), frameWidth, frameHeight, frame, keyFrame);
    ++frame;
    if (!packet) {
        throw std::runtime_error("PacketSource: the encoder gave no packet");
    }
    return packet->data;
}

double lumaPsnr(const std::vector<std::uint8_t>& sourceNv12, const DecodedFrame& decoded)
{
    const std::size_t lumaBytes = std::size_t(decoded.width) * std::size_t(decoded.height);
    // A buffer shorter than the luma plane yields 0 instead of being read past its end; only the
    // first width*height bytes, the NV12 Y plane, are compared.
    if (decoded.yPlane.size() < lumaBytes || sourceNv12.size() < lumaBytes) {
        return 0;
    }
    return psnr(sourceNv12.data(), decoded.yPlane.data(), lumaBytes);
}

QByteArray bytesOf(const std::vector<std::uint8_t>& bytes)
{
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
}

QByteArray inputEventBytes(const InputEvent& event)
{
    return bytesOf(event.serialize());
}

QByteArray garbage(int size, unsigned seed)
{
    // A fixed seed gives the same bytes on every run.
    std::mt19937 generator(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (char& byte : bytes) {
        byte = char(generator() & 0xff);
    }
    return bytes;
}

void addStreamPrinters()
{
    // The static initialiser runs on the first call only, so printers are registered once.
    static const bool added = [] {
        SignalRecorder::addPrinter<InputEvent>([](const InputEvent& e) {
            return QStringLiteral("type %1 t=%2 @%3,%4 button %5 wheel %6 key %7/%8%9")
                .arg(e.type)
                .arg(e.timestamp_ms)
                .arg(e.mouse_x)
                .arg(e.mouse_y)
                .arg(e.mouse_button)
                .arg(e.wheel_delta)
                .arg(e.vk_code)
                .arg(e.scan_code)
                .arg(e.extended ? QStringLiteral(" extended") : QString());
        });
        SignalRecorder::addPrinter<std::shared_ptr<DecodedFrame>>([](const std::shared_ptr<DecodedFrame>& frame) {
            return frame ? QStringLiteral("%1x%2").arg(frame->width).arg(frame->height) : QStringLiteral("null");
        });
        return true;
    }();
    (void)added;
}

} // namespace kivanto::test
