// Feeds arbitrary bytes to the clipboard message check and checks every answer against a plain reference
// of the format; then that the writer gives back the bytes of every accepted message, and that the sharing
// takes any message without touching a clipboard (there is no application here, as in the service).

#include "session/ClipboardMessage.h"
#include "session/ClipboardSharing.h"

#include <QByteArray>

#include <spdlog/spdlog.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

using kivanto::ClipboardMessage;
using Check = ClipboardMessage::Check;

// The format, written as plainly as possible.
Check referenceCheck(const std::string& bytes, std::string& text)
{
    if (bytes.size() < 5) {
        return Check::TooSmall;
    }
    if (static_cast<unsigned char>(bytes[0]) != 4) {
        return Check::WrongTag;
    }
    std::uint64_t length = 0;
    for (int i = 4; i >= 1; --i) {
        length = length * 256 + static_cast<unsigned char>(bytes[std::size_t(i)]);
    }
    if (length > 10'485'760) {
        return Check::TooLarge;
    }
    if (bytes.size() - 5 < length) {
        return Check::Truncated;
    }
    if (length == 0) {
        return Check::Empty;
    }
    text = bytes.substr(5, length);
    return Check::Text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool quiet = [] {
        spdlog::set_level(spdlog::level::off);
        return true;
    }();
    static_cast<void>(quiet);

    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const QByteArray message(bytes.data(), qsizetype(size));
    std::string expectedText;
    const Check expected = referenceCheck(bytes, expectedText);

    ClipboardMessage parsed;
    const Check got = ClipboardMessage::check(message, parsed);
    if (got != expected || parsed.text.toStdString() != expectedText) {
        std::abort();
    }
    if (got == Check::Text) {
        const QByteArray written = ClipboardMessage::write(parsed.text);
        if (written != message.left(written.size())) {
            std::abort();
        }
    }
    kivanto::ClipboardSharing sharing;
    sharing.onRemoteClipboardData(message);
    return 0;
}
