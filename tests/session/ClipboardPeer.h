#pragma once

#include "session/ClipboardMessage.h"
#include "session/ClipboardSharing.h"

#include <QByteArray>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QStringList>

namespace kivanto::test {

// The other side of the session as one clipboard sees it (a process has one application clipboard, so the
// far side cannot be a second instance here). What the sharing sends arrives through a queued call, as over
// the control channel, and is read with the real message check; what the peer sends is built by the real
// writer and delivered the same way.
class ClipboardPeer {
public:
    explicit ClipboardPeer(ClipboardSharing& sharing)
        : sharing(sharing)
    {
        QObject::connect(
            &sharing, &ClipboardSharing::clipboardDataReady, &context,
            [this](const QByteArray& message) {
                ClipboardMessage parsed;
                const bool whole = ClipboardMessage::check(message, parsed) == ClipboardMessage::Check::Text
                                   && message.size() == ClipboardMessage::MinSize + qsizetype(parsed.length);
                received.append(whole ? QString::fromUtf8(parsed.text) : QStringLiteral("<malformed>"));
                sizes.append(message.size());
            },
            Qt::QueuedConnection);
    }

    void send(const QByteArray& message)
    {
        ClipboardSharing* target = &sharing;
        QMetaObject::invokeMethod(
            target, [target, message] { target->onRemoteClipboardData(message); }, Qt::QueuedConnection);
    }
    void sendText(const QString& text) { send(ClipboardMessage::write(text.toUtf8())); }

    QStringList received;   // texts of the messages the sharing sent, in order
    QList<qsizetype> sizes; // their sizes in bytes

private:
    ClipboardSharing& sharing;
    QObject context;
};

} // namespace kivanto::test
