#pragma once

#include "session/ClipboardMessage.h"
#include "session/IClipboard.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

namespace kivanto {

// Keeps the text clipboards of the two sides of a session in step: each new local text becomes a clipboard
// message (clipboardDataReady), each message from the peer goes onto the local clipboard without being sent
// back. The local clipboard is the one its host hands over (in the service, the desktop client's), else the
// application clipboard of a QGuiApplication. Without either (a QCoreApplication given none) no clipboard
// object is ever touched: start() leaves the instance inactive and remote text is left unapplied, each with
// the null-clipboard error line. Main thread only.
class ClipboardSharing : public QObject {
    Q_OBJECT

public:
    static constexpr std::uint8_t MSG_CLIPBOARD_DATA = ClipboardMessage::Tag;
    static constexpr std::int32_t MIN_MESSAGE_SIZE = ClipboardMessage::MinSize;  // bytes
    static constexpr std::int32_t MAX_TEXT_SIZE = ClipboardMessage::MaxTextSize; // bytes

    // The application clipboard of the process's QGuiApplication, when it has one.
    explicit ClipboardSharing(QObject* parent = nullptr);
    // `clipboard` is not owned; null (or once it is gone): no clipboard.
    explicit ClipboardSharing(IClipboard* clipboard, QObject* parent = nullptr);
    ~ClipboardSharing() override;

    // Starts watching the local clipboard; once (a second call only logs).
    void start();
    // Stops watching and forgets the peer's texts still awaited back. Harmless when inactive.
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
    // A text set from the peer, known by its digest. The clipboard announces it as a change, maybe late, maybe
    // more than once, and several may be set before the first is announced: an announced text that is one of
    // these is the peer's own coming back, not a copy of the local user's.
    struct PeerText {
        QByteArray digest;
        bool announced = false;
    };
    // A few: announcements lag by a round trip over the local link at most.
    static constexpr std::size_t MaxPeerTexts = 8;

    void notePeerText(const QByteArray& utf8);
    bool isPeerTextComingBack(const QByteArray& utf8);

    std::unique_ptr<IClipboard> ownClipboard; // the application clipboard, when this instance made it
    QPointer<IClipboard> clipboard;
    bool active = false;
    std::deque<PeerText> peerTexts; // oldest first
};

} // namespace kivanto
