/*
 * Syncs clipboard text with the peer. Local change notifications, forwarded only between start and
 * stop, are read, checked against recently applied peer texts and encoded for sending. Peer
 * messages are checked and then written to the clipboard. Texts set from the peer are remembered
 * as SHA-256 digests in a small deque that is oldest first, so their echo is not sent back. stop
 * clears that deque.
 */
#include "session/ClipboardSharing.h"

#include "session/QtClipboard.h"

#include <QCryptographicHash>
#include <QString>

#include <spdlog/spdlog.h>

#include <algorithm>

namespace kivanto {

namespace {

constexpr const char* NullClipboard = "ClipboardSharing: QApplication::clipboard() returned null";

// Texts of up to 10 MiB are remembered by a digest, not kept.
QByteArray digestOf(const QByteArray& utf8)
{
    return QCryptographicHash::hash(utf8, QCryptographicHash::Sha256);
}

} // namespace

// ownClipboard is declared before clipboard, so it already exists when clipboard takes its
// pointer.
ClipboardSharing::ClipboardSharing(QObject* parent)
    : QObject(parent)
    , ownClipboard(QtClipboard::make())
    , clipboard(ownClipboard.get())
{
}

ClipboardSharing::ClipboardSharing(IClipboard* clipboard, QObject* parent)
    : QObject(parent)
    , clipboard(clipboard)
{
}

// Removes the change connection while the clipboard may still be alive.
ClipboardSharing::~ClipboardSharing()
{
    stop();
}

void ClipboardSharing::start()
{
    // Without this early return, a second connect would forward each local change twice.
    if (active) {
        spdlog::debug("ClipboardSharing already active");
        return;
    }
    if (!clipboard) {
        spdlog::error(NullClipboard);
        return;
    }
    connect(clipboard, &IClipboard::changed, this, &ClipboardSharing::onLocalClipboardChanged);
    active = true;
    spdlog::info("ClipboardSharing started");
}

void ClipboardSharing::stop()
{
    if (!active) {
        return;
    }
    // The QPointer is null once the clipboard object is gone, and there is nothing to disconnect
    // then.
    if (clipboard) {
        disconnect(clipboard, &IClipboard::changed, this, &ClipboardSharing::onLocalClipboardChanged);
    }
    active = false;
    peerTexts.clear();
    spdlog::info("ClipboardSharing stopped");
}

void ClipboardSharing::onLocalClipboardChanged()
{
    // Guards against a notification reaching the slot while inactive, or after the clipboard is
    // gone.
    if (!active || !clipboard) {
        return;
    }
    const std::optional<QString> text = clipboard->text();
    if (!text || text->isEmpty()) {
        return;
    }
    const QByteArray utf8 = text->toUtf8();
    if (isPeerTextComingBack(utf8)) {
        spdlog::debug("ClipboardSharing: ignoring self-triggered clipboard change");
        return;
    }
    // The limit is inclusive: a text of exactly MAX_TEXT_SIZE bytes is still sent.
    if (utf8.size() > MAX_TEXT_SIZE) {
        spdlog::warn("ClipboardSharing: local clipboard text too large ({} bytes, max {} bytes) — skipping",
                     utf8.size(), MAX_TEXT_SIZE);
        return;
    }
    spdlog::debug("ClipboardSharing: local clipboard changed, sending {} bytes of text", utf8.size());
    emit clipboardDataReady(ClipboardMessage::write(utf8));
}

void ClipboardSharing::onRemoteClipboardData(const QByteArray& data)
{
    ClipboardMessage message;
    switch (ClipboardMessage::check(data, message)) {
    case ClipboardMessage::Check::TooSmall:
        spdlog::warn("ClipboardSharing: received message too small ({} bytes, minimum {})", data.size(),
                     MIN_MESSAGE_SIZE);
        return;
    case ClipboardMessage::Check::WrongTag:
        spdlog::warn("ClipboardSharing: unexpected message type tag 0x{:02X}, expected 0x{:02X}", message.tag,
                     MSG_CLIPBOARD_DATA);
        return;
    case ClipboardMessage::Check::TooLarge:
        spdlog::warn("ClipboardSharing: remote clipboard text too large ({} bytes, max {} bytes) — ignoring",
                     message.length, MAX_TEXT_SIZE);
        return;
    case ClipboardMessage::Check::Truncated:
        spdlog::warn("ClipboardSharing: message truncated — expected {} bytes, got {}",
                     std::uint64_t(MIN_MESSAGE_SIZE) + message.length, data.size());
        return;
    case ClipboardMessage::Check::Empty:
        spdlog::debug("ClipboardSharing: received empty clipboard text — ignoring");
        return;
    case ClipboardMessage::Check::Text:
        break;
    }
    // Within the session's limit, yet more than the way to a clipboard in another process carries.
    if (const std::optional<IClipboard::Oversize> over = clipboard ? clipboard->oversize(message.text) : std::nullopt) {
        spdlog::warn("ClipboardSharing: remote clipboard text too large ({} bytes, max {} bytes) — ignoring",
                     over->size, over->max);
        return;
    }
    spdlog::debug("ClipboardSharing: received {} bytes of remote clipboard text", message.length);
    if (!clipboard) {
        spdlog::error(NullClipboard);
        return;
    }
    // Noted before the text is set: a clipboard in this process announces the change before setText returns.
    notePeerText(message.text);
    if (!clipboard->setText(QString::fromUtf8(message.text))) {
        // Removes the entry notePeerText has just pushed to the back.
        peerTexts.pop_back(); // nothing will announce it
    }
}

void ClipboardSharing::notePeerText(const QByteArray& utf8)
{
    // Removing an equal digest first moves a repeated text to the back and resets its announced
    // flag. With all 8 slots full, the oldest entry goes, so the size stays at 8.
    QByteArray digest = digestOf(utf8);
    std::erase_if(peerTexts, [&digest](const PeerText& text) { return text.digest == digest; });
    if (peerTexts.size() == MaxPeerTexts) {
        peerTexts.pop_front();
    }
    peerTexts.push_back(PeerText{std::move(digest)});
}

bool ClipboardSharing::isPeerTextComingBack(const QByteArray& utf8)
{
    // Skips hashing when no peer text is awaited.
    if (peerTexts.empty()) {
        return false;
    }
    const QByteArray digest = digestOf(utf8);
    const auto found = std::find_if(peerTexts.begin(), peerTexts.end(),
                                    [&digest](const PeerText& text) { return text.digest == digest; });
    if (found != peerTexts.end()) {
        // Kept: the clipboard may announce it again.
        found->announced = true;
        return true;
    }
    // A copy of the user's own: the peer's texts the clipboard already showed are behind it now, and the user who
    // copies one of them again means to send it. Those not announced yet still come.
    std::erase_if(peerTexts, [](const PeerText& text) { return text.announced; });
    return false;
}

} // namespace kivanto
