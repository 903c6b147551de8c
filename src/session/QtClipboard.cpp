/*
 * Wraps this GUI process's application clipboard. make() refuses a process without a
 * QGuiApplication, and the constructor forwards the clipboard's dataChanged as changed().
 */
#include "session/QtClipboard.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMimeData>

namespace kivanto {

std::unique_ptr<QtClipboard> QtClipboard::make()
{
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) {
        return nullptr;
    }
    return std::unique_ptr<QtClipboard>(new QtClipboard);
}

QtClipboard::QtClipboard()
{
    connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, this, &IClipboard::changed);
}

std::optional<QString> QtClipboard::text() const
{
    const QClipboard* clipboard = QGuiApplication::clipboard();
    const QMimeData* contents = clipboard->mimeData(QClipboard::Clipboard);
    // Contents without a text format report no text, not an empty string.
    if (contents == nullptr || !contents->hasText()) {
        return std::nullopt;
    }
    return clipboard->text(QClipboard::Clipboard);
}

bool QtClipboard::setText(const QString& text)
{
    QGuiApplication::clipboard()->setText(text, QClipboard::Clipboard);
    // The application clipboard takes any text, so this never reports false.
    return true;
}

} // namespace kivanto
