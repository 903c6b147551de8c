#pragma once

#include "session/ClipboardMessage.h"

#include <QByteArray>
#include <QObject>

#include <cstdint>

namespace kivanto {

// Keeps the text clipboards of the two sides of a session in step: each new local text becomes a clipboard
// message (clipboardDataReady), each message from the peer goes onto the local clipboard without being sent
// back. The clipboard is the application clipboard of a QGuiApplication; in a process without one (the
// service, a QCoreApplication) no clipboard object is ever touched: start() leaves the instance inactive
// and remote text is left unapplied, each with the null-clipboard error line. Main thread only.
class ClipboardSharing : public QObject {
    Q_OBJECT

public:
    static constexpr std::uint8_t MSG_CLIPBOARD_DATA = ClipboardMessage::Tag;
    static constexpr std::int32_t MIN_MESSAGE_SIZE = ClipboardMessage::MinSize;  // bytes
    static constexpr std::int32_t MAX_TEXT_SIZE = ClipboardMessage::MaxTextSize; // bytes

    explicit ClipboardSharing(QObject* parent = nullptr);
    ~ClipboardSharing() override;

    // Starts watching the local clipboard; once (a second call only logs).
    void start();
    // Stops watching and forgets a pending self-triggered change. Harmless when inactive.
    void stop();
    bool isActive() const { return active; }

public slots:
    // A whole clipboard message from the peer, tag included. Applied whether or not the instance is active:
    // the session decides whether it arrives.
    void onRemoteClipboardData(const QByteArray& data);
    void onLocalClipboardChanged();

signals:
    void clipboardDataReady(const QByteArray& data);

private:
    bool active = false;
    // Setting the peer's text makes the clipboard announce a change; that announcement is not sent back.
    bool ignoreNextChange = false;
};

} // namespace kivanto
