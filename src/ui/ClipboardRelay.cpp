#include "ui/ClipboardRelay.h"

#include "core/SessionState.h"
#include "core/SettingsController.h"
#include "ipc/client/ServiceIpcClient.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace kivanto {

ClipboardRelay::ClipboardRelay(ServiceIpcClient* client, SettingsController* settings, QObject* parent)
    : QObject(parent)
    , client(client)
    , settings(settings)
{
    connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, this, &ClipboardRelay::onClipboardChanged);
    connect(client, &ServiceIpcClient::clipboardTextReceived, this, &ClipboardRelay::onTextReceived);
}

void ClipboardRelay::onClipboardChanged()
{
    // Outside a session, or with sharing off, the desktop's clipboard stays on the desktop.
    if (client->sessionState() != SessionState::Connected || !settings->clipboardSharingEnabled()) {
        return;
    }
    const QClipboard* clipboard = QGuiApplication::clipboard();
    const QMimeData* contents = clipboard->mimeData(QClipboard::Clipboard);
    // A change to contents without text is announced too: the service's sharing counts every change.
    client->sendClipboardChanged(contents != nullptr && contents->hasText() ? clipboard->text(QClipboard::Clipboard)
                                                                            : QString());
}

void ClipboardRelay::onTextReceived(const QString& text)
{
    QGuiApplication::clipboard()->setText(text, QClipboard::Clipboard);
}

} // namespace kivanto
