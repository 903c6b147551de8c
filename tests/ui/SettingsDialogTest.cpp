// The settings dialog against the fake service: what it loads, what it stores and sends, the autostart entry (beside
// the real program's "--install" and "--uninstall") and the window's button.

#include "MainWindowFixture.h"

#include "ui/SettingsDialog.h"

#include "support/FakePrograms.h"
#include "support/QtPrinters.h"
#include "support/ScopedEnvironmentVariable.h"
#include "support/WaitFor.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTranslator>

#include <string_view>

namespace kivanto {

// The probe hands tests the dialog's widgets; it holds a reference, so it must never outlive the
// dialog, which is why makeDialog and TearDown reset it before the dialog.
class SettingsDialogProbe {
public:
    explicit SettingsDialogProbe(SettingsDialog& dialog)
        : dialog(dialog)
    {
    }
    QComboBox* language() const { return dialog.languageCombo; }
    QComboBox* displayMode() const { return dialog.displayModeCombo; }
    QComboBox* monitor() const { return dialog.monitorCombo; }
    QCheckBox* clipboard() const { return dialog.clipboardCheck; }
    QCheckBox* autoReconnect() const { return dialog.autoReconnectCheck; }
    QSpinBox* attempts() const { return dialog.maxAttemptsSpin; }
    QCheckBox* startAtLogin() const { return dialog.startAtLoginCheck; }
    QCheckBox* unattended() const { return dialog.unattendedAccessCheck; }
    QCheckBox* minimizeToTray() const { return dialog.minimizeToTrayCheck; }
    // Qt returns null for a standard button the box does not have, so a caller clicking that
    // button would crash rather than fail.
    QPushButton* button(QDialogButtonBox::StandardButton which) const { return dialog.buttonBox->button(which); }

private:
    SettingsDialog& dialog;
};

namespace test {
namespace {

using json = nlohmann::json;

// The second monitor carries the true flag, which the dialog shows as Primary.
const QList<QtMonitorInfo> TwoMonitors = {
    {0, QStringLiteral("HDMI-1"), 1920, 1080, false},
    {1, QStringLiteral("DP-2"), 2560, 1440, true},
};

class SettingsDialogTest : public MainWindowFixture {
protected:
    void SetUp() override
    {
        MainWindowFixture::SetUp();
        // Every test here starts with the window open, so the fake's client is there before any
        // dialog is made.
        openWindow();
    }

    // A dialog on the fake's client (or none), with the monitors given; the autostart entry comes from the program's
    // folder unless another is named.
    void makeDialog(bool withClient = true, const QList<QtMonitorInfo>& monitors = TwoMonitors,
                    const QString& programFolder = QStringLiteral(KIVANTO_CLIENT_FOLDER))
    {
        // The probe goes first because it refers to the old dialog; the dialog's destruction then
        // leaves neither pointing at a dead object.
        controls.reset();
        dialog.reset();
        SettingsDialog::Options options;
        // The list is captured by value, so the callback still has it after makeDialog returns.
        options.monitors = [monitors] { return monitors; };
        options.programFolder = programFolder;
        // Without a client the dialog gets nullptr; the window is the parent either way.
        dialog = std::make_unique<SettingsDialog>(settings.get(), withClient ? client.get() : nullptr, options,
                                                  window.get());
        controls = std::make_unique<SettingsDialogProbe>(*dialog);
    }

    void TearDown() override
    {
        controls.reset();
        dialog.reset();
        MainWindowFixture::TearDown();
    }

    // Only the programs a test adds.
    FakePrograms programs;
    // PATH holds only the fake programs' folder, so any helper the dialog runs is either a fake a
    // test added or not found; programs is declared first, so its folder exists before PATH points
    // at it.
    ScopedEnvironmentVariable path{"PATH", programs.directory().toUtf8()};
    std::unique_ptr<SettingsDialog> dialog;
    std::unique_ptr<SettingsDialogProbe> controls;
};

// One row of the load table: what is put in the store and in the service's STATE, then the value
// each widget must show.
struct LoadRow {
    const char* what;
    std::function<void(SettingsController&)> store;
    bool unattended; // as the service's STATE says
    const char* language;
    const char* displayMode;
    int monitorIndex;
    bool clipboard;
    bool autoReconnect;
    int attempts;
    bool minimizeToTray;
};

TEST_F(SettingsDialogTest, LoadsTheStoredValuesAndTheServicesFlag)
{
    // clang-format off
    const LoadRow rows[] = {
        {"nothing stored", [](SettingsController&) {}, false,
         "System default", "Optimize Speed", 0, true, true, 10, true},
        {"everything changed", [](SettingsController& s) {
             // Each setter moves one value off its default: display mode 0 shows as Optimize
             // Quality and monitor index 1 is the second of TwoMonitors.
             s.setLanguage(QStringLiteral("de")); s.setDisplayMode(0); s.setClipboardSharingEnabled(false);
             s.setCaptureMonitorIndex(1); s.setAutoReconnect(false); s.setMaxReconnectAttempts(5);
             s.setMinimizeToTray(false); }, true,
         "Deutsch", "Optimize Quality", 1, false, false, 5, false},
        {"language in capitals", [](SettingsController& s) { s.setLanguage(QStringLiteral("CS")); }, false,
         "Čeština", "Optimize Speed", 0, true, true, 10, true},
        // Bad input: the defaults, and the spin box's range.
        {"values that match nothing", [](SettingsController& s) {
             // Language xx, mode 7 and monitor 99 match no entry and fall back to the first one; 0
             // attempts is raised to the spin box's minimum of 1, as 99 is lowered to 30 in the
             // next row.
             s.setLanguage(QStringLiteral("xx")); s.setDisplayMode(7); s.setCaptureMonitorIndex(99);
             s.setMaxReconnectAttempts(0); }, false,
         "System default", "Optimize Speed", 0, true, true, 1, true},
        {"too many attempts", [](SettingsController& s) { s.setMaxReconnectAttempts(99); }, false,
         "System default", "Optimize Speed", 0, true, true, 30, true},
    };
    // clang-format on
    for (const LoadRow& row : rows) {
        SCOPED_TRACE(row.what);
        // Clearing the settings under these names empties the store between rows, so each row
        // starts from the defaults.
        QSettings(QStringLiteral("Kivanto"), QStringLiteral("KivantoClient")).clear();
        row.store(*settings);
        // The service's unattended flag comes from this STATE, played before the dialog is made
        // because the dialog reads it when constructed.
        playStates({stateMessage("Idle", "none", {{"unattended_access", row.unattended}})});
        makeDialog();
        EXPECT_EQ(controls->language()->currentText(), QString::fromUtf8(row.language));
        EXPECT_EQ(controls->displayMode()->currentText(), QString::fromUtf8(row.displayMode));
        // The monitor combo's data is the capture index, so the check compares indexes, not row
        // text.
        EXPECT_EQ(controls->monitor()->currentData().toInt(), row.monitorIndex);
        EXPECT_EQ(controls->clipboard()->isChecked(), row.clipboard);
        EXPECT_EQ(controls->autoReconnect()->isChecked(), row.autoReconnect);
        EXPECT_EQ(controls->attempts()->value(), row.attempts);
        // The attempts box is enabled exactly when auto reconnect is checked.
        EXPECT_EQ(controls->attempts()->isEnabled(), row.autoReconnect);
        EXPECT_EQ(controls->unattended()->isChecked(), row.unattended);
        EXPECT_EQ(controls->minimizeToTray()->isChecked(), row.minimizeToTray);
        EXPECT_FALSE(controls->startAtLogin()->isChecked());
    }

    // Without an IPC client unattended access starts unchecked, whatever the service said.
    makeDialog(false);
    EXPECT_FALSE(controls->unattended()->isChecked());
}

TEST_F(SettingsDialogTest, ShowsTheControlsAndTextsAsDesigned)
{
    makeDialog();
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Settings"));
    // The minimum size is fixed at 460 by 380.
    EXPECT_EQ(dialog->minimumSize(), QSize(460, 380));
    QStringList languages;
    QStringList codes;
    for (int i = 0; i < controls->language()->count(); ++i) {
        languages.append(controls->language()->itemText(i));
        codes.append(controls->language()->itemData(i).toString());
    }
    // System default is the first entry and carries an empty code; the codes are what the store
    // holds, so a stored "de" shows as Deutsch.
    EXPECT_EQ(languages, QStringList({"System default", "Čeština", "Slovenčina", "English", "Deutsch", "Polski",
                                      "Magyar", "Français", "Italiano", "Español", "Svenska", "Suomi", "Norsk"}));
    EXPECT_EQ(codes, QStringList({"", "cs", "sk", "en", "de", "pl", "hu", "fr", "it", "es", "sv", "fi", "nb"}));
    EXPECT_EQ(controls->displayMode()->toolTip(),
              QStringLiteral("Quality: 24 fps, sharp image, higher bandwidth.\nSpeed: 20 fps, lower bandwidth and CPU "
                             "usage."));
    EXPECT_EQ(
        controls->unattended()->toolTip(),
        QStringLiteral("Allow incoming connections while no one is at this computer.\nA user must be logged in to "
                       "the desktop: without one, connections are declined."));
    // Two monitors, the second primary: numbered from 1, only the second marked.
    ASSERT_EQ(controls->monitor()->count(), 2);
    // Monitors are numbered from 1 though their index starts at 0; the resolution is width x
    // height.
    EXPECT_EQ(controls->monitor()->itemText(0), QStringLiteral("Monitor 1: HDMI-1 (1920x1080)"));
    EXPECT_EQ(controls->monitor()->itemText(1), QStringLiteral("Monitor 2: DP-2 (2560x1440, Primary)"));
    EXPECT_EQ(controls->monitor()->itemData(1).toInt(), 1);
    EXPECT_EQ(controls->attempts()->minimum(), 1);
    EXPECT_EQ(controls->attempts()->maximum(), 30);
}

// The numbers written in a text, in order.
QList<int> figures(const QString& text)
{
    // The pattern is compiled once for all calls; each run of digits counts as one number, so "24
    // fps" gives 24.
    static const QRegularExpression number(QStringLiteral("\\d+"));
    QList<int> found;
    for (auto it = number.globalMatch(text); it.hasNext();) {
        found.append(it.next().captured(0).toInt());
    }
    return found;
}

TEST_F(SettingsDialogTest, ToolTipsSayWhatThisSystemDoesInEveryLanguage)
{
    // The frame rates the service takes from the store after each mode is chosen.
    settings->setDisplayMode(0);
    // The rates are read back from the store after each mode is set, mode 0 being Quality and mode
    // 1 Speed; they must differ, or a tooltip with the two rates swapped would still pass.
    const int qualityFps = settings->targetFps();
    settings->setDisplayMode(1);
    const int speedFps = settings->targetFps();
    ASSERT_NE(qualityFps, speedFps);

    for (const char* language : {"en", "cs", "sk", "de", "pl", "hu", "fr", "it", "es", "sv", "fi", "nb"}) {
        SCOPED_TRACE(language);
        QTranslator translator;
        // English skips loading because the source texts are English; the unloaded translator is
        // still handed to removeTranslator at the end of the loop, which leaves the application's
        // translators as they are.
        if (std::string_view(language) != "en") {
            ASSERT_TRUE(translator.load(QStringLiteral("kivanto_") + QLatin1String(language),
                                        QStringLiteral(KIVANTO_TRANSLATIONS_DIR)));
            QApplication::installTranslator(&translator);
        }
        // The dialog is made after the translator is installed, so its tooltips are translated.
        makeDialog();
        const QStringList modes = controls->displayMode()->toolTip().split(QLatin1Char('\n'));
        ASSERT_EQ(modes.size(), 2) << controls->displayMode()->toolTip().toStdString();
        // Each tooltip line must hold exactly one number, its mode's rate: "Quality: 24 fps, sharp
        // image, higher bandwidth." gives {24}.
        EXPECT_EQ(figures(modes[0]), QList<int>{qualityFps}) << modes[0].toStdString();
        EXPECT_EQ(figures(modes[1]), QList<int>{speedFps}) << modes[1].toStdString();
        // No other system's login screen: sessions need a logged-in desktop here.
        const QString unattended = controls->unattended()->toolTip();
        // The check runs on the translated unattended tooltip for every language.
        EXPECT_FALSE(unattended.contains(QStringLiteral("Windows"))) << unattended.toStdString();
        QApplication::removeTranslator(&translator);
    }
}

TEST_F(SettingsDialogTest, TheRealEnumerationListsXvfbsMonitor)
{
    // The constructor without Options uses the real monitor enumeration, which in the test display
    // finds one monitor, CRTC-0 at 1920x1080.
    SettingsDialog real(settings.get(), client.get(), window.get());
    SettingsDialogProbe realProbe(real);
    ASSERT_EQ(realProbe.monitor()->count(), 1);
    EXPECT_EQ(realProbe.monitor()->itemText(0), QStringLiteral("Monitor 1: CRTC-0 (1920x1080)"));
}

TEST_F(SettingsDialogTest, ApplyStoresEverythingAndSendsTheFourCommandsInOrder)
{
    // The service reports unattended access on, so the command for it sends true although the box
    // is never touched.
    playStates({stateMessage("Idle", "none", {{"unattended_access", true}})});
    makeDialog();
    QSignalSpy changed(dialog.get(), &SettingsDialog::settingsChanged);
    controls->displayMode()->setCurrentIndex(0);
    controls->monitor()->setCurrentIndex(1);
    controls->clipboard()->setChecked(false);
    controls->attempts()->setValue(7);
    // The attempt count is set before auto reconnect is turned off; the value is kept and stored
    // although the box is disabled.
    controls->autoReconnect()->setChecked(false);
    EXPECT_FALSE(controls->attempts()->isEnabled()); // at once
    controls->minimizeToTray()->setChecked(false);

    controls->button(QDialogButtonBox::Apply)->click();
    EXPECT_EQ(changed.size(), 1);
    EXPECT_EQ(settings->displayMode(), 0);
    EXPECT_EQ(settings->captureMonitorIndex(), 1);
    EXPECT_FALSE(settings->clipboardSharingEnabled());
    EXPECT_FALSE(settings->autoReconnect());
    EXPECT_EQ(settings->maxReconnectAttempts(), 7); // stored though the box is off
    EXPECT_FALSE(settings->minimizeToTray());
    EXPECT_TRUE(settings->language().isEmpty());
    // The language stays as loaded (empty), so no restart box appears.
    EXPECT_TRUE(dialogs.seen().isEmpty()); // the language did not change: no box
    ASSERT_TRUE(fake.waitForCommands(4));
    // Four commands, in this order: display mode, clipboard, monitor, unattended access; the
    // attempt count, auto reconnect and tray setting are only stored, never sent.
    EXPECT_EQ(fake.commands(), (std::vector<json>{
                                   {{"type", "SET_DISPLAY_MODE"}, {"mode", 0}},
                                   {{"type", "SET_CLIPBOARD_SHARING"}, {"enabled", false}},
                                   {{"type", "SET_MONITOR"}, {"monitor_index", 1}},
                                   {{"type", "SET_UNATTENDED_ACCESS"}, {"enabled", true}},
                               }));

    // Unchanged values are sent again on every apply; Cancel then keeps them.
    controls->button(QDialogButtonBox::Apply)->click();
    ASSERT_TRUE(fake.waitForCommands(8));
    EXPECT_EQ(commandTypes(),
              (std::vector<std::string>{"SET_DISPLAY_MODE", "SET_CLIPBOARD_SHARING", "SET_MONITOR",
                                        "SET_UNATTENDED_ACCESS", "SET_DISPLAY_MODE", "SET_CLIPBOARD_SHARING",
                                        "SET_MONITOR", "SET_UNATTENDED_ACCESS"}));
    // Cancel after Apply rejects the dialog but keeps what Apply stored; settingsChanged was
    // emitted once per Apply and not at all for Cancel, hence 2.
    controls->button(QDialogButtonBox::Cancel)->click();
    EXPECT_EQ(dialog->result(), QDialog::Rejected);
    EXPECT_EQ(settings->displayMode(), 0);
    EXPECT_EQ(settings->maxReconnectAttempts(), 7);
    EXPECT_EQ(changed.size(), 2);
}

TEST_F(SettingsDialogTest, WithoutAClientOrAMonitor)
{
    // Index 3 is stored while no monitor is offered; OK then stores 0.
    settings->setCaptureMonitorIndex(3);
    makeDialog(false, {});
    EXPECT_EQ(controls->monitor()->count(), 0);
    controls->button(QDialogButtonBox::Ok)->click();
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    EXPECT_EQ(settings->captureMonitorIndex(), 0);
    // sync lets any command the dialog might have sent arrive before the check that none was.
    ASSERT_TRUE(sync());
    EXPECT_TRUE(fake.commands().empty());

    // With a client and no monitor, index 0 is sent.
    makeDialog(true, {});
    controls->button(QDialogButtonBox::Apply)->click();
    ASSERT_TRUE(fake.waitForCommands(4));
    // The monitor command is the third of the four, by the fixed order.
    EXPECT_EQ(fake.commands()[2], json({{"type", "SET_MONITOR"}, {"monitor_index", 0}}));
}

TEST_F(SettingsDialogTest, LanguageChangesAskForARestart)
{
    struct Case {
        const char* what;
        const char* stored; // nullptr: nothing stored
        const char* chosen; // nullptr: as loaded
        const char* storedAfter;
        bool box;
    };
    // clang-format off
    const Case cases[] = {
        {"capitals: loaded as Deutsch, stored in lower case", "DE", nullptr, "de", true},
        {"system default over cs", "cs", "", "", true},
        {"system default over nothing", nullptr, "", "", false},
        {"a language chosen", nullptr, "fi", "fi", true},
        {"the same language again", "fi", nullptr, "fi", false},
    };
    // clang-format on
    for (const Case& c : cases) {
        // The DE row shows that a stored text differing only in case still brings the box, since
        // the stored value changes from DE to de.
        SCOPED_TRACE(c.what);
        QSettings(QStringLiteral("Kivanto"), QStringLiteral("KivantoClient")).clear();
        if (c.stored != nullptr) {
            settings->setLanguage(QString::fromUtf8(c.stored));
        }
        makeDialog();
        if (c.chosen != nullptr) {
            // findData looks up the code, so "" selects System default.
            controls->language()->setCurrentIndex(controls->language()->findData(QString::fromUtf8(c.chosen)));
        }
        // The driver's list of seen dialogs grows across rows, so only the growth in this row is
        // counted.
        const qsizetype before = dialogs.seen().size();
        if (c.box) {
            // An answer is queued only when a box is expected.
            dialogs.accept();
        }
        controls->button(QDialogButtonBox::Ok)->click();
        EXPECT_EQ(dialog->result(), QDialog::Accepted);
        EXPECT_EQ(settings->language(), QString::fromUtf8(c.storedAfter));
        // ASSERT rather than EXPECT, so last() is never read when no box appeared.
        ASSERT_EQ(dialogs.seen().size(), before + (c.box ? 1 : 0));
        if (c.box) {
            EXPECT_EQ(dialogs.seen().last().title, QStringLiteral("Language Changed"));
            EXPECT_EQ(dialogs.seen().last().text,
                      QStringLiteral("Please restart the application to apply the new language."));
        }
    }
}

// A home of its own, where "--install" puts the entry: ~/.config/autostart, whatever XDG_CONFIG_HOME says.
class StartAtLogin : public SettingsDialogTest {
protected:
    // The entry is looked for under the temporary home's .config/autostart, not under
    // XDG_CONFIG_HOME.
    QString entry() const { return home.path() + QStringLiteral("/.config/autostart/kivanto-client.desktop"); }
    static QByteArray contents(const QString& path)
    {
        QFile file(path);
        // A missing or unreadable file gives an empty array, so two missing files compare equal.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    void writeEntry(const QByteArray& text) const
    {
        // mkpath creates the autostart folder first; the ASSERT inside this void helper ends only
        // the helper, not the test.
        QDir().mkpath(QFileInfo(entry()).absolutePath());
        QFile file(entry());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }
    // The real program with this switch, in this home; its exit code.
    int runProgram(const QString& option)
    {
        // Each run gets its own runtime folder, removed when the helper returns, and its state
        // folder inside the temporary home, so the program leaves nothing outside.
        QTemporaryDir runtime;
        QProcess program;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        environment.insert(QStringLiteral("XDG_STATE_HOME"), home.path() + QStringLiteral("/.local/state"));
        program.setProcessEnvironment(environment);
        program.start(QStringLiteral(KIVANTO_CLIENT_PROGRAM), {option});
        // After 20 s the program is killed and reaped; a timeout or a crash both give -1, so the
        // callers' checks for 0 fail either way.
        if (!program.waitForFinished(20000)) {
            program.kill();
            program.waitForFinished();
            return -1;
        }
        return program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1;
    }

    QTemporaryDir home;
    QTemporaryDir otherConfig;
    // The folders are declared before the variables that point at them, so they exist first and
    // are removed only after HOME and XDG_CONFIG_HOME are restored.
    ScopedEnvironmentVariable homeVariable{"HOME", QFile::encodeName(home.path())};
    ScopedEnvironmentVariable configVariable{"XDG_CONFIG_HOME", QFile::encodeName(otherConfig.path())};
    // The macro folder and the file name are adjacent literals, joined into one path.
    const QString shipped = QStringLiteral(KIVANTO_CLIENT_FOLDER "/kivanto-client.desktop");
};

TEST_F(StartAtLogin, TheBoxIsTheEntryThatInstallWrites)
{
    // A task scheduler that would say yes decides nothing here.
    programs.add(QStringLiteral("schtasks"), FakePrograms::Behaviour{0});
    makeDialog();
    EXPECT_EQ(controls->startAtLogin()->text(), QStringLiteral("Start at login"));
    EXPECT_EQ(controls->startAtLogin()->toolTip(), QStringLiteral("Automatically start Kivanto when you log in."));
    EXPECT_FALSE(controls->startAtLogin()->isChecked());

    // Checked and applied: the shipped entry, byte for byte, where "--install" puts it.
    controls->startAtLogin()->setChecked(true);
    // Apply with the box checked copies the shipped entry into the autostart folder.
    controls->button(QDialogButtonBox::Apply)->click();
    ASSERT_TRUE(QFile::exists(entry()));
    EXPECT_EQ(contents(entry()), contents(shipped));
    EXPECT_TRUE(controls->startAtLogin()->isChecked());
    // Nothing appears under XDG_CONFIG_HOME, which the dialog does not use.
    EXPECT_TRUE(QDir(otherConfig.path()).isEmpty());

    // The program's own switches and the box see the same file.
    ASSERT_EQ(runProgram(QStringLiteral("--uninstall")), 0);
    ASSERT_FALSE(QFile::exists(entry()));
    makeDialog();
    EXPECT_FALSE(controls->startAtLogin()->isChecked());
    ASSERT_EQ(runProgram(QStringLiteral("--install")), 0);
    makeDialog();
    EXPECT_TRUE(controls->startAtLogin()->isChecked());

    // Unchecked and OK: gone, and the next opening shows it so.
    controls->startAtLogin()->setChecked(false);
    controls->button(QDialogButtonBox::Ok)->click();
    EXPECT_FALSE(QFile::exists(entry()));
    makeDialog();
    EXPECT_FALSE(controls->startAtLogin()->isChecked());

    // Cancel applies nothing.
    controls->startAtLogin()->setChecked(true);
    controls->button(QDialogButtonBox::Cancel)->click();
    EXPECT_FALSE(QFile::exists(entry()));
    // The scheduler program added on PATH was never run.
    EXPECT_TRUE(programs.calls(QStringLiteral("schtasks")).isEmpty());
}

TEST_F(StartAtLogin, AnEditedEntryStaysAndAFailedInstallShowsUnchecked)
{
    // An entry that exists but differs from the shipped one still counts as checked, and Apply
    // with the box checked leaves its text as it is.
    const QByteArray edited = "[Desktop Entry]\nType=Application\nExec=KivantoClient --log-level debug\n";
    writeEntry(edited);
    makeDialog();
    EXPECT_TRUE(controls->startAtLogin()->isChecked());
    controls->button(QDialogButtonBox::Apply)->click();
    EXPECT_EQ(contents(entry()), edited);

    // No entry to copy beside the program: the error "--install" gives, and the box as the disk is.
    ASSERT_TRUE(QFile::remove(entry()));
    // The empty folder has no entry to copy, so the install fails, the box shows unchecked as the
    // disk is, and an error is logged.
    QTemporaryDir lonely;
    makeDialog(true, TwoMonitors, lonely.path());
    controls->startAtLogin()->setChecked(true);
    controls->button(QDialogButtonBox::Apply)->click();
    EXPECT_FALSE(QFile::exists(entry()));
    EXPECT_FALSE(controls->startAtLogin()->isChecked());
    EXPECT_TRUE(log.contains(spdlog::level::err, "Cannot find kivanto-client.desktop to install"));
}

TEST_F(SettingsDialogTest, TheWindowsButtonRunsTheDialogAndLogsTheChange)
{
    // The driver clicks OK on the dialog the window runs.
    dialogs.onEachDialog([](QDialog* shown) {
        if (auto* settingsDialog = qobject_cast<SettingsDialog*>(shown)) {
            SettingsDialogProbe(*settingsDialog).button(QDialogButtonBox::Ok)->click();
        }
    });
    probe->buttonWithToolTip(QStringLiteral("Settings"))->click();
    ASSERT_EQ(dialogs.seen().size(), 1);
    EXPECT_EQ(dialogs.seen()[0].title, QStringLiteral("Settings"));
    EXPECT_TRUE(log.contains(spdlog::level::info, "Settings updated by user"));
    ASSERT_TRUE(fake.waitForCommands(4));
    EXPECT_EQ(commandTypes(), (std::vector<std::string>{"SET_DISPLAY_MODE", "SET_CLIPBOARD_SHARING", "SET_MONITOR",
                                                        "SET_UNATTENDED_ACCESS"}));
    // The dialog lived on the handler's stack.
    EXPECT_TRUE(window->findChildren<SettingsDialog*>().isEmpty());
}

} // namespace
} // namespace test
} // namespace kivanto
