// kivanto-screen-grab FILE.png: writes the whole screen of $DISPLAY as a PNG file, for the local session
// script's picture of the Target's desktop. Exit 0 once the file is written.

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <cstdio>

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication app(argc, argv);
    const QStringList arguments = QGuiApplication::arguments();
    if (arguments.size() != 2) {
        std::fprintf(stderr, "usage: kivanto-screen-grab FILE.png\n");
        return 2;
    }
    QScreen* screen = QGuiApplication::primaryScreen();
    const QPixmap picture = screen ? screen->grabWindow(0) : QPixmap();
    if (picture.isNull() || !picture.save(arguments.at(1), "PNG")) {
        std::fprintf(stderr, "kivanto-screen-grab: cannot write %s\n", qPrintable(arguments.at(1)));
        return 1;
    }
    return 0;
}
