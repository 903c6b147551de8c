#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace kivanto {

// The chat of one session, on either side: encodes the local user's texts for the send hook and decodes the
// peer's messages (the payload of control type 6). Keeps no state between messages. Main thread only.
class ChatService : public QObject {
    Q_OBJECT

public:
    // Takes one chat message (without the control type byte); the session puts the type byte in front,
    // encrypts and sends it, or drops it when the session is not connected.
    using SendHook = std::function<void(const std::vector<std::uint8_t>& message)>;

    explicit ChatService(SendHook sendHook, QObject* parent = nullptr);
    ~ChatService() override;

    // Encodes the text as UTF-8, cut to 65535 bytes (a character cut at the end is not repaired), with the
    // current time, and hands it to the send hook.
    void sendMessage(const QString& text);
    // Decodes one message and emits messageReceived; a short or truncated one is dropped with a warning.
    void handleIncomingMessage(const std::uint8_t* data, std::size_t size);

signals:
    // `timestamp` is the sender's send time in local time, passed on unchecked.
    void messageReceived(const QString& text, const QDateTime& timestamp);

private:
    SendHook sendHook;
};

} // namespace kivanto
