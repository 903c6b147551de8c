// The control panel, the settings and the file manager in languages with long words, as PNG files under
// build/screenshots/update-helpdesk/, for a person to look at. Each picture is also checked for texts that do not fit
// their widget: a label or button narrower than its text, a tab whose title would be elided.

#include "ChatFilesProbe.h"
#include "MainWindowFixture.h"

#include "ui/SettingsDialog.h"
#include "ui/StyleSheet.h"

#include "support/QtPrinters.h"
#include "support/Screenshots.h"
#include "support/WaitFor.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTranslator>

namespace kivanto::test {
namespace {

// Subfolder under the screenshots directory that receives every picture of this file.
const QString Folder = QStringLiteral("update-helpdesk");

// Every visible text of `root` that its widget cannot show whole, described for the failure message.
QStringList cutOffTexts(QWidget* root)
{
    QStringList cut;
    for (QLabel* label : root->findChildren<QLabel*>()) {
        // isVisibleTo(root) skips widgets on tab pages that are not shown, which is why the
        // settings test shoots each tab. Image labels and empty texts are skipped too.
        if (!label->isVisibleTo(root) || label->text().isEmpty() || !label->pixmap().isNull()) {
            continue;
        }
        // A wrapping label is judged by the height its text needs at its current width. Any other
        // label is judged by its width hint. For example, a 120 px label hinting 150 px is
        // reported as "(120 of 150 px)".
        const bool fits = label->wordWrap() ? label->heightForWidth(label->width()) <= label->height()
                                            : label->sizeHint().width() <= label->width();
        if (!fits) {
            cut.append(QStringLiteral("label \"%1\" (%2 of %3 px)")
                           .arg(label->text())
                           .arg(label->width())
                           .arg(label->sizeHint().width()));
        }
    }
    for (QAbstractButton* button : root->findChildren<QAbstractButton*>()) {
        if (!button->isVisibleTo(root) || button->text().isEmpty()) {
            continue;
        }
        if (button->sizeHint().width() > button->width()) {
            cut.append(QStringLiteral("button \"%1\" (%2 of %3 px)")
                           .arg(button->text())
                           .arg(button->width())
                           .arg(button->sizeHint().width()));
        }
    }
    for (QTabBar* bar : root->findChildren<QTabBar*>()) {
        for (int i = 0; i < bar->count(); ++i) {
            // Only the bare text width is compared with the tab's rectangle, without padding or
            // icon.
            const int needed = bar->fontMetrics().horizontalAdvance(bar->tabText(i));
            if (bar->tabRect(i).width() < needed) {
                cut.append(QStringLiteral("tab \"%1\" (%2 of %3 px)")
                               .arg(bar->tabText(i))
                               .arg(bar->tabRect(i).width())
                               .arg(needed));
            }
        }
    }
    return cut;
}

class LanguageScreenshot : public MainWindowFixture, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override
    {
        // The style sheet and the translator are in place before the base SetUp builds the window,
        // so its sizes and texts are the styled, translated ones. The load fails the test if the
        // language's translation file is missing.
        qApp->setStyleSheet(applicationStyleSheet());
        ASSERT_TRUE(translator.load(QStringLiteral("kivanto_") + language(), QStringLiteral(KIVANTO_TRANSLATIONS_DIR)));
        QApplication::installTranslator(&translator);
        MainWindowFixture::SetUp();
        // The status line is translated through the window, so "Ready" is the translator's word for it.
        openWindow(false);
        // Waiting for Connect to be enabled means the window has reached its ready state.
        ASSERT_TRUE(waitFor([&] { return probe->connectButton()->isEnabled(); }));
    }
    void TearDown() override
    {
        MainWindowFixture::TearDown();
        QApplication::removeTranslator(&translator);
        qApp->setStyleSheet(QString());
    }

    QString language() const { return QString::fromLatin1(GetParam()); }

    // Writes the picture once layout and style have settled, and checks that no text of it is cut off.
    void shoot(QWidget* widget, const QString& name)
    {
        // The wait's predicate is always false, so it only processes events for 300 ms.
        waitFor([] { return false; }, std::chrono::milliseconds(300));
        // For example, "control-panel-de".
        const QString file = name + QLatin1Char('-') + language();
        EXPECT_FALSE(saveScreenshot(widget, Folder, file).isEmpty()) << file.toStdString();
        const QStringList cut = cutOffTexts(widget);
        EXPECT_TRUE(cut.isEmpty()) << file.toStdString() << ":\n" << cut.join(QLatin1Char('\n')).toStdString();
    }

    // The translation is really in force: the window's texts are not the English ones.
    void expectTranslated()
    {
        // The comparison is with the English texts, so a translator that did not take effect fails
        // here.
        EXPECT_NE(probe->connectButton()->text(), QStringLiteral("Connect  →"));
        EXPECT_NE(statusText(), QStringLiteral("Ready"));
    }

    QTranslator translator;
};

TEST_P(LanguageScreenshot, ControlPanel)
{
    expectTranslated();
    shoot(window.get(), QStringLiteral("control-panel"));
}

TEST_P(LanguageScreenshot, Settings)
{
    SettingsDialog::Options options;
    // Two fixed monitors give the display tab the same content on any machine.
    options.monitors = [] {
        return QList<QtMonitorInfo>{{0, QStringLiteral("CRTC-0"), 1920, 1080, false},
                                    {1, QStringLiteral("CRTC-1"), 2560, 1440, true}};
    };
    SettingsDialog dialog(settings.get(), client.get(), options, window.get());
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    auto* tabs = dialog.findChild<QTabWidget*>();
    ASSERT_NE(tabs, nullptr);
    EXPECT_NE(tabs->tabText(0), QStringLiteral("Display"));
    const char* names[] = {"settings-display", "settings-network", "settings-advanced"};
    ASSERT_EQ(tabs->count(), 3);
    for (int i = 0; i < 3; ++i) {
        tabs->setCurrentIndex(i);
        shoot(&dialog, QString::fromUtf8(names[i]));
    }
}

TEST_P(LanguageScreenshot, FileManager)
{
    QTemporaryDir local;
    for (const char* name : {"Rechnung.pdf", "Notizen.txt"}) {
        QFile file(local.filePath(QString::fromLatin1(name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(4096, 'x'));
    }
    // Reaching Connected as master is what gives the window its file manager dialog, found below.
    playStates({stateMessage("Connected", "master")});
    auto* dialog = window->findChild<FileManagerDialog*>();
    ASSERT_NE(dialog, nullptr);
    FileManagerProbe files(*dialog);
    // An ASSERT in the lambda returns only from the lambda, not from the test.
    const auto listed = [&](const std::string& path, const nlohmann::json& entries) {
        fake.send({{"type", "FILE_DIR_LISTED"}, {"path", path}, {"entries", entries}});
        ASSERT_TRUE(sync());
    };
    listed("", nlohmann::json::array({{{"name", "/"}, {"is_dir", true}, {"size", 512110190592}},
                                      {{"name", "/home"}, {"is_dir", true}, {"size", 1000204886016}}}));
    files.doubleClick(files.remoteItem(QStringLiteral("/home")));
    listed("/home", nlohmann::json::array({{{"name", "anna"}, {"is_dir", true}, {"size", 0}},
                                           {{"name", "Urlaubsvideo.mp4"}, {"is_dir", false}, {"size", 734003200}},
                                           {{"name", "Steuererklärung.pdf"}, {"is_dir", false}, {"size", 2411724}}}));
    QFileSystemModel* model = files.localModel();
    // The file model loads folders asynchronously, so the test waits until a created file has an
    // index.
    model->fetchMore(model->index(local.path()));
    ASSERT_TRUE(waitFor([&] { return model->index(local.filePath(QStringLiteral("Notizen.txt"))).isValid(); }));
    files.localView()->setCurrentIndex(model->index(local.path()));
    files.localView()->expand(model->index(local.path()));
    dialog->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    waitFor([] { return false; }, std::chrono::milliseconds(300));
    files.localView()->scrollTo(model->index(local.path()), QAbstractItemView::PositionAtTop);
    EXPECT_NE(dialog->windowTitle(), QStringLiteral("File Manager"));
    shoot(dialog, QStringLiteral("file-manager"));
}

// German for every screen; Finnish, whose words run longest, for the control panel.
INSTANTIATE_TEST_SUITE_P(German, LanguageScreenshot, ::testing::Values("de"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// The subclass exists so that only the control-panel test runs in Finnish.
class FinnishScreenshot : public LanguageScreenshot {};

TEST_P(FinnishScreenshot, ControlPanel)
{
    expectTranslated();
    shoot(window.get(), QStringLiteral("control-panel"));
}

INSTANTIATE_TEST_SUITE_P(Finnish, FinnishScreenshot, ::testing::Values("fi"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

} // namespace
} // namespace kivanto::test
