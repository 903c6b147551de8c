/*
 * Connects the chat format to the session. sendMessage turns local text into UTF-8, cuts it to the
 * format's limit, stamps it with the current time and passes the encoded bytes to the hook given
 * at construction. handleIncomingMessage parses peer bytes and emits the text with its send time,
 * dropping malformed input after a warning.
 */
#include "session/ChatService.h"

#include "session/ChatMessage.h"

#include <spdlog/spdlog.h>

#include <utility>

namespace kivanto {

ChatService::ChatService(SendHook sendHook, QObject* parent)
    : QObject(parent)
    , sendHook(std::move(sendHook))
{
}

ChatService::~ChatService() = default;

void ChatService::sendMessage(const QString& text)
{
    QByteArray utf8 = text.toUtf8();
    // The cut counts bytes, not characters: 70000 bytes of UTF-8 become the first 65535 bytes.
    if (std::size_t(utf8.size()) > ChatMessage::MaxTextSize) {
        spdlog::warn("ChatService: message too long, truncating to 65535 bytes");
        utf8.truncate(qsizetype(ChatMessage::MaxTextSize));
    }
    const std::vector<std::uint8_t> message =
        ChatMessage::write(static_cast<std::uint64_t>(QDateTime::currentMSecsSinceEpoch()), utf8);
    // Without a hook, the message is built and then discarded.
    if (sendHook) {
        sendHook(message);
    }
}

void ChatService::handleIncomingMessage(const std::uint8_t* data, std::size_t size)
{
    ChatMessage message;
    switch (ChatMessage::parse(data, size, message)) {
    case ChatMessage::Parse::TooShort:
        spdlog::warn("ChatService: message too short ({} bytes)", size);
        return;
    case ChatMessage::Parse::Truncated:
        // Truncated is reported with the length the header announced, because parse has already
        // read it.
        spdlog::warn("ChatService: message truncated (expected {} + {} bytes)", ChatMessage::HeaderSize,
                     message.textLength);
        return;
    case ChatMessage::Parse::Complete:
        break;
    }
    // The sender's clock, taken as signed and passed on unchecked (a time in the future included).
    const QDateTime sentAt = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(message.sentAtMs), Qt::LocalTime);
    emit messageReceived(QString::fromUtf8(message.text), sentAt);
}

} // namespace kivanto
