#include "session/ClipboardSharing.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMimeData>
#include <QString>

#include <spdlog/spdlog.h>

namespace kivanto {

namespace {

// QGuiApplication::clipboard() is only valid in a QGuiApplication; the service runs a QCoreApplication,
// where there is no clipboard to watch or set.
QClipboard* applicationClipboard()
{
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) {
        return nullptr;
    }
    return QGuiApplication::clipboard();
}

constexpr const char* NullClipboard = "ClipboardSharing: QApplication::clipboard() returned null";

} // namespace

ClipboardSharing::ClipboardSharing(QObject* parent)
    : QObject(parent)
{
}

ClipboardSharing::~ClipboardSharing()
{
    stop();
}

void ClipboardSharing::start()
{
    if (active) {
        spdlog::debug("ClipboardSharing already active");
        return;
    }
    QClipboard* clipboard = applicationClipboard();
    if (clipboard == nullptr) {
        spdlog::error(NullClipboard);
        return;
    }
    connect(clipboard, &QClipboard::dataChanged, this, &ClipboardSharing::onLocalClipboardChanged);
    active = true;
    spdlog::info("ClipboardSharing started");
}

void ClipboardSharing::stop()
{
    if (!active) {
        return;
    }
    if (QClipboard* clipboard = applicationClipboard()) {
        disconnect(clipboard, &QClipboard::dataChanged, this, &ClipboardSharing::onLocalClipboardChanged);
    }
    active = false;
    ignoreNextChange = false;
    spdlog::info("ClipboardSharing stopped");
}

void ClipboardSharing::onLocalClipboardChanged()
{
    if (ignoreNextChange) {
        ignoreNextChange = false;
        spdlog::debug("ClipboardSharing: ignoring self-triggered clipboard change");
        return;
    }
    QClipboard* clipboard = active ? applicationClipboard() : nullptr;
    if (clipboard == nullptr) {
        return;
    }
    const QMimeData* contents = clipboard->mimeData(QClipboard::Clipboard);
    if (contents == nullptr || !contents->hasText()) {
        return;
    }
    const QString text = clipboard->text(QClipboard::Clipboard);
    if (text.isEmpty()) {
        return;
    }
    const QByteArray utf8 = text.toUtf8();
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
    spdlog::debug("ClipboardSharing: received {} bytes of remote clipboard text", message.length);
    // Set before the text: the clipboard announces the change before setText returns.
    ignoreNextChange = true;
    QClipboard* clipboard = applicationClipboard();
    if (clipboard == nullptr) {
        spdlog::error(NullClipboard);
        ignoreNextChange = false;
        return;
    }
    clipboard->setText(QString::fromUtf8(message.text), QClipboard::Clipboard);
}

} // namespace kivanto
