/*
 * Checks and builds clipboard messages: a tag byte, a little-endian u32 length and the text. check
 * resets its output and applies its tests in the declared order, filling in tag and length as far
 * as they were read. write lays out the same fields.
 */
#include "session/ClipboardMessage.h"

#include <QtGlobal>

namespace kivanto {

ClipboardMessage::Check ClipboardMessage::check(const QByteArray& data, ClipboardMessage& out)
{
    out = ClipboardMessage{};
    const auto size = static_cast<std::uint64_t>(data.size());
    if (size < MinSize) {
        return Check::TooSmall;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.constData());
    out.tag = bytes[0];
    if (out.tag != Tag) {
        return Check::WrongTag;
    }
    out.length = std::uint32_t(bytes[1]) | std::uint32_t(bytes[2]) << 8 | std::uint32_t(bytes[3]) << 16
                 | std::uint32_t(bytes[4]) << 24;
    if (out.length > std::uint32_t(MaxTextSize)) {
        return Check::TooLarge;
    }
    // The sum is done in 64 bits, so the largest allowed length cannot overflow. Example: length
    // 10 with 12 bytes fails, since 12 is less than 15.
    if (size < std::uint64_t(MinSize) + out.length) {
        return Check::Truncated;
    }
    // Tested only after Truncated, so a 5-byte message with length 0 reports Empty.
    if (out.length == 0) {
        return Check::Empty;
    }
    out.text = data.mid(MinSize, qsizetype(out.length));
    return Check::Text;
}

QByteArray ClipboardMessage::write(const QByteArray& text)
{
    Q_ASSERT(text.size() <= MaxTextSize);
    const auto length = static_cast<std::uint32_t>(text.size());
    QByteArray message;
    message.reserve(MinSize + text.size());
    message.append(char(Tag));
    for (int shift = 0; shift < 32; shift += 8) {
        message.append(char(std::uint8_t(length >> shift)));
    }
    message.append(text);
    return message;
}

} // namespace kivanto
