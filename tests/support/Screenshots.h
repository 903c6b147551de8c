#pragma once

#include <QString>

class QWidget;

namespace kivanto::test {

// Writes build/screenshots/<folder>/<name>.png: the widget as it renders itself, or the whole screen (for windows of
// another process). Returns the file's path, empty when nothing could be written.
QString saveScreenshot(QWidget* widget, const QString& folder, const QString& name);
QString saveScreenScreenshot(const QString& folder, const QString& name);

} // namespace kivanto::test
