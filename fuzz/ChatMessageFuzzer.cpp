// Feeds arbitrary bytes to the chat message parser and to the chat service, and checks both against a
// plain reference of the format: what is emitted, or that nothing is; then that the writer gives back the
// bytes of every complete message.

#include "session/ChatMessage.h"
#include "session/ChatService.h"

#include <QString>

#include <spdlog/spdlog.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

using kivanto::ChatMessage;

struct Expected {
    std::uint64_t sentAtMs;
    std::string text;
};

// The format, written as plainly as possible.
std::optional<Expected> referenceParse(const std::vector<std::uint8_t>& bytes)
{
    if (bytes.size() < 10) {
        return std::nullopt;
    }
    std::uint64_t sentAt = 0;
    for (int i = 7; i >= 0; --i) {
        sentAt = sentAt * 256 + bytes[std::size_t(i)];
    }
    const std::size_t length = bytes[8] + std::size_t(bytes[9]) * 256;
    if (bytes.size() < 10 + length) {
        return std::nullopt;
    }
    return Expected{sentAt, std::string(bytes.begin() + 10, bytes.begin() + 10 + std::ptrdiff_t(length))};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool quiet = [] {
        spdlog::set_level(spdlog::level::off);
        return true;
    }();
    static_cast<void>(quiet);

    const std::vector<std::uint8_t> bytes(data, data + size);
    const std::optional<Expected> expected = referenceParse(bytes);

    ChatMessage parsed;
    const ChatMessage::Parse result = ChatMessage::parse(size == 0 ? nullptr : bytes.data(), size, parsed);
    if ((result == ChatMessage::Parse::Complete) != expected.has_value()) {
        std::abort();
    }
    if (expected) {
        if (parsed.sentAtMs != expected->sentAtMs || parsed.text.toStdString() != expected->text) {
            std::abort();
        }
        const std::vector<std::uint8_t> written = ChatMessage::write(parsed.sentAtMs, parsed.text);
        if (written != std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + std::ptrdiff_t(written.size()))) {
            std::abort();
        }
    }

    int emitted = 0;
    kivanto::ChatService service([](const std::vector<std::uint8_t>&) {});
    QObject::connect(&service, &kivanto::ChatService::messageReceived, [&](const QString& text, const QDateTime&) {
        ++emitted;
        if (!expected || text != QString::fromUtf8(expected->text.data(), qsizetype(expected->text.size()))) {
            std::abort();
        }
    });
    service.handleIncomingMessage(size == 0 ? nullptr : bytes.data(), size);
    if (emitted != (expected ? 1 : 0)) {
        std::abort();
    }
    return 0;
}
