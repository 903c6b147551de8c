/*
 * Saves PNG captures into a folder below the build-time screenshot directory, creating that folder
 * on demand; both savers share screenshotPath and report every failure as an empty path.
 */
#include "support/Screenshots.h"

#include <QDir>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QWidget>

namespace kivanto::test {

namespace {

QString screenshotPath(const QString& folder, const QString& name)
{
    const QString directory = QStringLiteral(KIVANTO_SCREENSHOT_DIR "/") + folder;
    // mkpath also succeeds when the directory already exists, so only a failed creation returns
    // empty here.
    if (!QDir().mkpath(directory)) {
        return {};
    }
    return directory + QLatin1Char('/') + name + QStringLiteral(".png");
}

} // namespace

QString saveScreenshot(QWidget* widget, const QString& folder, const QString& name)
{
    const QString path = screenshotPath(folder, name);
    if (path.isEmpty() || !widget->grab().save(path)) {
        return {};
    }
    return path;
}

QString saveScreenScreenshot(const QString& folder, const QString& name)
{
    const QString path = screenshotPath(folder, name);
    QScreen* screen = QGuiApplication::primaryScreen();
    // grabWindow(0) captures the whole primary screen; having no primary screen yields an empty
    // path rather than a crash.
    if (path.isEmpty() || screen == nullptr || !screen->grabWindow(0).save(path)) {
        return {};
    }
    return path;
}

} // namespace kivanto::test
