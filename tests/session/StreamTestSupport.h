#pragma once

#include "codec/AV1Encoder.h"
#include "codec/DecodedFrame.h"
#include "core/InputEvent.h"

#include <QByteArray>

#include <cstdint>
#include <memory>
#include <vector>

namespace kivanto::test {

// AV1 packets as the Target's agent makes them: the codec's encoder at the session's settings (preset "13",
// CQ 45, 1500 kbit/s) over desktop-like pictures in which a window moves a little with every frame. Each packet
// decodes to its picture at once.
class PacketSource {
public:
    PacketSource(int width, int height);

    // The next frame's packet, a key frame when asked for; its source picture (NV12) is lastPicture() until the
    // next call.
    std::vector<std::uint8_t> next(bool keyFrame = false);
    const std::vector<std::uint8_t>& lastPicture() const { return picture; }
    int width() const { return frameWidth; }
    int height() const { return frameHeight; }

private:
    int frameWidth;
    int frameHeight;
    int frame = 0;
    AV1Encoder encoder;
    std::vector<std::uint8_t> picture;
};

// The luma PSNR of a decoded picture against its NV12 source, in dB.
double lumaPsnr(const std::vector<std::uint8_t>& sourceNv12, const DecodedFrame& decoded);

QByteArray bytesOf(const std::vector<std::uint8_t>& bytes);

// Bytes for the channel tables: an input event's control plaintext body, and arbitrary non-AV1 bytes.
QByteArray inputEventBytes(const InputEvent& event);
QByteArray garbage(int size, unsigned seed);

// Shows InputEvent and decoded frames in signal lines: inputEventReceived(move 1 @0.25,0.5 ...),
// frameDecoded(320x240).
void addStreamPrinters();

} // namespace kivanto::test
