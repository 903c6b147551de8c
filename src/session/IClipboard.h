#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <optional>

namespace kivanto {

// The desktop clipboard that a ClipboardSharing watches and sets: the application clipboard of a GUI process
// (QtClipboard) or, in the service, the admitted desktop client's, reached over the local link. Only the
// standard clipboard counts, never the selection. Called and announced on the main thread.
class IClipboard : public QObject {
    Q_OBJECT

public:
    // A text too large for the way to the clipboard: its size on that way and the most the way carries.
    struct Oversize {
        qsizetype size = 0; // bytes
        qsizetype max = 0;  // bytes
    };

    using QObject::QObject;
    ~IClipboard() override;

    // The clipboard's text; std::nullopt when it holds none.
    virtual std::optional<QString> text() const = 0;
    // Puts `text` on the clipboard, which announces it as a change (before returning, or later when the clipboard
    // is in another process). False when no clipboard can take it now: then no change is announced for it.
    virtual bool setText(const QString& text) = 0;
    // Set when the UTF-8 text cannot reach the clipboard whole; a clipboard in this process takes any.
    virtual std::optional<Oversize> oversize(const QByteArray& utf8) const;

signals:
    // The clipboard's contents changed, whoever changed them.
    void changed();
};

} // namespace kivanto
