#include <QGuiApplication>
#include <QtGlobal>

#include <gtest/gtest.h>

// For tests of code that needs a QGuiApplication (the application clipboard). The platform is the one
// QT_QPA_PLATFORM names in the test's environment (xcb on the test's own Xvfb, say), offscreen when it names
// none: test discovery runs the program without the test's environment.
int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QGuiApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
