// Feeds arbitrary bytes, cut into reads of fuzzer-chosen sizes, through the relay frame reader and checks
// every result against a plain reference of the frame format, and that the writer gives back the bytes of
// every frame read.
//
// Input: a sequence of [n][n bytes] reads; n = 0 means "the rest of the input in one read".

#include "core/Limits.h"
#include "network/transport/RelayFrame.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using kivanto::ChannelType;
using kivanto::RelayFrameReader;

constexpr std::uint64_t MaxPayload = kivanto::MaxMessageBytes; // the relay's payload limit

struct Event {
    int kind; // 0 frame, 1 invalid channel, 2 too large
    std::uint32_t value;
    std::string payload;
    bool operator==(const Event&) const = default;
};

// The format, written as plainly as possible. `frames` gets the bytes of each whole frame.
void referenceParse(std::string& buffer, std::vector<Event>& events, std::vector<std::string>& frames)
{
    while (buffer.size() >= 5) {
        const auto channel = static_cast<std::uint8_t>(buffer[0]);
        std::uint32_t length = 0;
        for (int i = 1; i <= 4; ++i) {
            length = length * 256 + static_cast<std::uint8_t>(buffer[i]);
        }
        if (channel > 1) {
            buffer.clear();
            events.push_back({1, channel, {}});
            return;
        }
        if (length > MaxPayload) {
            buffer.clear();
            events.push_back({2, length, {}});
            return;
        }
        if (buffer.size() < 5 + std::size_t(length)) {
            return;
        }
        events.push_back({0, channel, buffer.substr(5, length)});
        frames.push_back(buffer.substr(0, 5 + std::size_t(length)));
        buffer.erase(0, 5 + std::size_t(length));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    QByteArray buffer;
    std::string reference;
    std::size_t position = 0;
    while (position < size) {
        const std::size_t wanted = data[position++];
        const std::size_t remaining = size - position;
        const std::size_t take = wanted == 0 || wanted > remaining ? remaining : wanted;
        const auto* chunk = reinterpret_cast<const char*>(data + position);
        position += take;

        buffer.append(chunk, qsizetype(take));
        reference.append(chunk, take);
        std::vector<Event> got;
        std::vector<Event> expected;
        std::vector<std::string> frames;
        RelayFrameReader::parse(
            buffer, MaxPayload,
            [&](ChannelType channel, QByteArray payload) {
                got.push_back({0, std::uint32_t(channel), payload.toStdString()});
            },
            [&](RelayFrameReader::Error error, std::uint32_t value) {
                got.push_back({error == RelayFrameReader::Error::InvalidChannel ? 1 : 2, value, {}});
            });
        referenceParse(reference, expected, frames);
        if (got != expected || std::string(buffer.constData(), std::size_t(buffer.size())) != reference) {
            std::abort();
        }
        std::size_t frame = 0;
        for (const Event& event : got) {
            if (event.kind != 0) {
                continue;
            }
            const QByteArray written = kivanto::writeRelayFrame(
                ChannelType(event.value), reinterpret_cast<const std::uint8_t*>(event.payload.data()),
                event.payload.size());
            if (written.toStdString() != frames[frame++]) {
                std::abort();
            }
        }
    }
    return 0;
}
