// A remote session between two machines on this one, with the real programs: the backend program, on each side the
// service's object graph in a private mount namespace at the production paths and a desktop user on an Xvfb of its
// own; the real desktop client on the Target, the Master's client played by the driver program. What the Master sees
// is checked in its remote view, what it does on the Target's screen, files on the disk, and both screens are saved.

#include "RemoteSessionFixture.h"
#include "XScreen.h"

#include "support/ChildProcess.h"
#include "support/QtPrinters.h"
#include "support/TwoSideHarness.h"
#include "support/WaitFor.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>
#include <vector>

namespace kivanto::test {
namespace {

using namespace std::chrono_literals;

QByteArray randomBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (char& byte : bytes) {
        byte = static_cast<char>(QRandomGenerator::global()->generate() & 0xFF);
    }
    return bytes;
}

bool writeOwnedFile(const QString& path, const QByteArray& bytes, const TestUser& owner)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
        return false;
    }
    file.close();
    const QByteArray native = QFile::encodeName(path);
    return ::chown(native.constData(), owner.uid(), owner.gid()) == 0 && ::chmod(native.constData(), 0600) == 0;
}

struct FileSeen {
    QByteArray bytes;
    uid_t owner = 0;
};

std::optional<FileSeen> readFile(const QString& path)
{
    struct stat status {};
    QFile file(path);
    if (::stat(QFile::encodeName(path).constData(), &status) != 0 || !file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    return FileSeen{file.readAll(), status.st_uid};
}

// The middle of the area inside `within` painted in exactly `colour`, if any.
std::optional<QPoint> findColour(const QImage& image, QRect within, QRgb colour)
{
    QRect found;
    within = within.intersected(image.rect());
    for (int y = within.top(); y <= within.bottom(); ++y) {
        for (int x = within.left(); x <= within.right(); ++x) {
            if ((image.pixel(x, y) & 0xFFFFFF) == (colour & 0xFFFFFF)) {
                found = found.united(QRect(x, y, 1, 1));
            }
        }
    }
    if (found.width() < 10 || found.height() < 10) {
        return std::nullopt;
    }
    return found.center();
}

// One side's CLIPBOARD selection as its user's other programs see it, through xclip on the side's display: a copy
// leaves an xclip owning the selection until another program takes it, a read asks the owner for UTF-8 text.
class XClipboard {
public:
    explicit XClipboard(TwoSideHarness::Side& side)
        : side(side)
    {
    }
    ~XClipboard()
    {
        for (const std::unique_ptr<QProcess>& owner : owners) {
            if (owner->state() != QProcess::NotRunning) {
                owner->kill();
                owner->waitForFinished();
            }
        }
    }

    bool copy(const QString& text)
    {
        owners.push_back(
            side.startOnDisplay(QStringLiteral("xclip"), {QStringLiteral("-quiet"), QStringLiteral("-selection"),
                                                          QStringLiteral("clipboard"), QStringLiteral("-i")}));
        QProcess& owner = *owners.back();
        owner.write(text.toUtf8());
        owner.closeWriteChannel();
        // Owned once xclip waits for requests: the read then answers with the text.
        return waitFor([&] { return read() == text; }, 10s);
    }

    // The text, or nothing when no program owns the selection or it has no UTF-8 text.
    QString read()
    {
        const auto reader = side.startOnDisplay(
            QStringLiteral("xclip"), {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard"),
                                      QStringLiteral("-t"), QStringLiteral("UTF8_STRING")});
        if (!reader->waitForFinished(5000) || reader->exitCode() != 0) {
            reader->kill();
            reader->waitForFinished();
            return {};
        }
        return QString::fromUtf8(reader->readAllStandardOutput());
    }

    // Reads until the text is `expected` or the bounded wait is over; the last text read.
    QString readUntil(const QString& expected, std::chrono::milliseconds bound = 10s)
    {
        QString seen;
        waitFor(
            [&] {
                seen = read();
                return seen == expected;
            },
            bound);
        return seen;
    }

private:
    TwoSideHarness::Side& side;
    std::vector<std::unique_ptr<QProcess>> owners;
};

bool saveScreen(const XScreen& screen, const QString& name)
{
    QDir().mkpath(ScreenshotDir);
    return screen.grab().save(QDir(ScreenshotDir).filePath(name));
}

TEST_F(RemoteSessionTest, TheMasterSeesAndDrivesTheTargetChatsMovesFilesAndBothSidesEndSessions)
{
    TwoSideHarness::Side& master = this->master();
    TwoSideHarness::Side& target = this->target();
    XScreen& targetScreen = *this->targetScreen;
    XScreen& masterScreen = *this->masterScreen;
    EXPECT_TRUE(saveScreen(targetScreen, QStringLiteral("target-start.png")));

    // The files each side offers, readable by their owner only.
    const QByteArray fromTarget = randomBytes(300 * 1024 + 17);
    const QByteArray toTarget = randomBytes(200 * 1024 + 5);
    const QString targetHome = target.user().home();
    const QString masterHome = master.user().home();
    ASSERT_TRUE(writeOwnedFile(targetHome + QStringLiteral("/from-target.bin"), fromTarget, target.user()));
    ASSERT_TRUE(writeOwnedFile(masterHome + QStringLiteral("/to-target.bin"), toTarget, master.user()));

    // Each quadrant's colour, sampled away from the typing window and from the client's window at the top left.
    Driver driver(startDriver(TargetPassword,
                              {QStringLiteral("--expect-colour"), QStringLiteral("0.45,0.3,E03030"),
                               QStringLiteral("--expect-colour"), QStringLiteral("0.95,0.4,30C040"),
                               QStringLiteral("--expect-colour"), QStringLiteral("0.2,0.95,3050E0"),
                               QStringLiteral("--expect-colour"), QStringLiteral("0.95,0.95,E0C020"),
                               QStringLiteral("--timeout-s"), QStringLiteral("60"), QStringLiteral("--control")}));
    ASSERT_EQ(driver.answer(), QStringLiteral("picture"));

    // Pointer and keys reach the Target's screen.
    ASSERT_EQ(driver.run(QStringLiteral("move ") + TypingPoint), QStringLiteral("ok"));
    EXPECT_TRUE(waitFor([&] { return QRect(TypingX, TypingY, 360, 80).contains(targetScreen.pointer()); }, 10s))
        << targetScreen.pointer().x() << "," << targetScreen.pointer().y();
    ASSERT_EQ(driver.run(QStringLiteral("type kivanto")), QStringLiteral("ok"));
    std::optional<QByteArray> typed;
    while ((typed = readLine(*desktop, 10s)) && *typed != "text:kivanto") {
    }
    EXPECT_EQ(typed, QByteArray("text:kivanto"));
    waitFor([] { return false; }, 2s); // the Master's picture follows the Target's screen
    ASSERT_EQ(driver.run(QStringLiteral("window-shot master.png")), QStringLiteral("ok"));
    EXPECT_TRUE(saveScreen(targetScreen, QStringLiteral("target-typed.png")));

    // Chat both ways: the Target's dialog pops up with the Master's line, its answer reaches the Master.
    ASSERT_EQ(driver.run(QStringLiteral("chat-send hello from the master")), QStringLiteral("ok"));
    ASSERT_TRUE(waitFor([&] { return targetScreen.findWindow(QStringLiteral("Chat")).has_value(); }, 20s));
    waitFor([] { return false; }, 500ms); // painted
    EXPECT_TRUE(saveScreen(targetScreen, QStringLiteral("target-chat.png")));
    // The answer is typed into the input line at the dialog's foot, as its user would: click it, then type.
    const std::optional<QRect> chatWindow = targetScreen.findWindow(QStringLiteral("Chat"));
    ASSERT_TRUE(chatWindow.has_value());
    targetScreen.click({chatWindow->left() + chatWindow->width() / 3, chatWindow->bottom() - 22});
    ASSERT_TRUE(targetScreen.typeInto(QStringLiteral("Chat"), QStringLiteral("hello from the target")));
    EXPECT_EQ(driver.run(QStringLiteral("chat-expect hello from the target")), QStringLiteral("ok"));
    EXPECT_EQ(driver.run(QStringLiteral("screen-shot master-chat.png")), QStringLiteral("ok"));

    // Files through the dialog, each written with the rights of the desktop user of its side.
    EXPECT_EQ(driver.run(QStringLiteral("download %1/from-target.bin %2").arg(targetHome, masterHome)),
              QStringLiteral("ok"));
    const auto downloaded = readFile(masterHome + QStringLiteral("/from-target.bin"));
    ASSERT_TRUE(downloaded.has_value());
    EXPECT_TRUE(downloaded->bytes == fromTarget) << downloaded->bytes.size() << " bytes";
    EXPECT_EQ(downloaded->owner, master.user().uid());
    EXPECT_EQ(driver.run(QStringLiteral("upload %1/to-target.bin %2").arg(masterHome, targetHome)),
              QStringLiteral("ok"));
    const auto uploaded = readFile(targetHome + QStringLiteral("/to-target.bin"));
    ASSERT_TRUE(uploaded.has_value());
    EXPECT_TRUE(uploaded->bytes == toTarget) << uploaded->bytes.size() << " bytes";
    EXPECT_EQ(uploaded->owner, target.user().uid());
    EXPECT_EQ(driver.run(QStringLiteral("screen-shot master-files.png")), QStringLiteral("ok"));
    EXPECT_EQ(driver.run(QStringLiteral("close-files")), QStringLiteral("ok"));

    // The Master ends the first session from its tool bar.
    ASSERT_EQ(driver.run(QStringLiteral("disconnect")), QStringLiteral("ok"));
    EXPECT_TRUE(waitFor([&] { return target.serviceLog().count("Session state: Closing -> Idle") == 1; }, 20s));

    // A second session, ended by the Target's "Disconnect Remote": the Master is back on its control panel and stays.
    ASSERT_EQ(driver.run(QStringLiteral("connect")), QStringLiteral("ok"));
    const std::optional<QRect> targetWindow =
        targetScreen.findWindow(QStringLiteral("Kivanto - Secure Remote Desktop"));
    ASSERT_TRUE(targetWindow.has_value());
    std::optional<QPoint> button;
    ASSERT_TRUE(
        waitFor([&] { return (button = findColour(targetScreen.grab(), *targetWindow, 0xCC3333)).has_value(); }, 20s))
        << "no red Disconnect Remote button on the Target's window";
    EXPECT_TRUE(saveScreen(targetScreen, QStringLiteral("target-session.png")));
    targetScreen.click(*button);
    EXPECT_EQ(driver.run(QStringLiteral("expect-ended")), QStringLiteral("ok"));
    EXPECT_EQ(target.serviceLog().count("Session state: Closing -> Idle"), 2);
    EXPECT_EQ(driver.run(QStringLiteral("window-shot master-ended.png")), QStringLiteral("ok"));
    const nlohmann::json sessions = harness->backend().admin(QStringLiteral("/_test/sessions"));
    ASSERT_TRUE(sessions.is_object());
    EXPECT_EQ(sessions["sessions"].size(), 2U) << sessions.dump();
    EXPECT_EQ(driver.run(QStringLiteral("quit")), QStringLiteral("ok"));
    EXPECT_TRUE(waitForEnd(driver.program(), 20s));
    EXPECT_EQ(driver.program().exitCode(), 0) << driver.program().readAllStandardError().toStdString();

    EXPECT_TRUE(saveScreen(masterScreen, QStringLiteral("master-screen.png")));
    EXPECT_TRUE(saveScreen(targetScreen, QStringLiteral("target-end.png")));
}

// Text copied on one desktop is on the other's clipboard moments later, both ways and in any script; the Master's user
// switches sharing off in the settings dialog, and then nothing moves either way. No clipboard text is logged.
TEST_F(RemoteSessionTest, ClipboardTextGoesBothWaysUntilSharingIsSwitchedOff)
{
    XClipboard masterClipboard(master());
    XClipboard targetClipboard(target());
    Driver driver(startDriver(TargetPassword,
                              {QStringLiteral("--timeout-s"), QStringLiteral("60"), QStringLiteral("--control")}));
    ASSERT_EQ(driver.answer(), QStringLiteral("picture"));

    const QString toTarget = QStringLiteral("Grüße – ěščř 日本, from the master");
    ASSERT_TRUE(masterClipboard.copy(toTarget));
    EXPECT_EQ(targetClipboard.readUntil(toTarget), toTarget);
    const QString toMaster = QStringLiteral("Příliš žluťoučký kůň – 日本語\n\tfrom the target");
    ASSERT_TRUE(targetClipboard.copy(toMaster));
    EXPECT_EQ(masterClipboard.readUntil(toMaster), toMaster);
    // Neither side sent back the text it was given: each service sent its own desktop's text once and swallowed the
    // announcement of the text it set.
    waitFor([] { return false; }, 1s);
    for (TwoSideHarness::Side* side : {&master(), &target()}) {
        const QByteArray log = side->serviceLog();
        EXPECT_EQ(log.count("ClipboardSharing: local clipboard changed, sending"), 1);
        EXPECT_EQ(log.count("ClipboardSharing: ignoring self-triggered clipboard change"), 1);
        EXPECT_EQ(log.count("ClipboardSharing: QApplication::clipboard() returned null"), 0);
    }

    ASSERT_EQ(driver.run(QStringLiteral("disconnect")), QStringLiteral("ok"));
    ASSERT_EQ(driver.run(QStringLiteral("clipboard-sharing off")), QStringLiteral("ok"));
    ASSERT_EQ(driver.run(QStringLiteral("connect")), QStringLiteral("ok"));
    const QString keptOnMaster = QStringLiteral("stays on the master – ě");
    const QString keptOnTarget = QStringLiteral("stays on the target – ř");
    const auto sentByTarget = [&] {
        return target().serviceLog().count("ClipboardSharing: local clipboard changed, sending");
    };
    const qsizetype targetSent = sentByTarget();
    ASSERT_TRUE(masterClipboard.copy(keptOnMaster));
    ASSERT_TRUE(targetClipboard.copy(keptOnTarget));
    // The Target shares: its text leaves, and the Master's service drops it. A little longer than a text took above.
    EXPECT_TRUE(waitFor([&] { return sentByTarget() > targetSent; }, 10s));
    waitFor([] { return false; }, 2s);
    EXPECT_EQ(masterClipboard.read(), keptOnMaster);
    EXPECT_EQ(targetClipboard.read(), keptOnTarget);

    EXPECT_EQ(driver.run(QStringLiteral("quit")), QStringLiteral("ok"));
    EXPECT_TRUE(waitForEnd(driver.program(), 20s));
    const QByteArray logs = master().serviceLog() + target().serviceLog() + wholeClientLog(master().user())
                            + wholeClientLog(target().user());
    for (const QString& text : {toTarget, toMaster, keptOnMaster, keptOnTarget}) {
        EXPECT_FALSE(logs.contains(text.left(12).toUtf8())) << text.toStdString();
    }
}

// The driver on its own, as a script runs it: it connects, checks the picture, moves, types, saves its window,
// disconnects and reports; any failure is its exit code and one line on stderr.
TEST_F(RemoteSessionTest, TheDriverAloneRunsASessionOrSaysWhyNot)
{
    struct Case {
        const char* what;
        QString password;
        QString colour;
        bool succeeds;
        const char* reason; // in the one stderr line of a failure
    };
    // clang-format off
    const Case cases[] = {
        {"a session", TargetPassword, QStringLiteral("0.95,0.95,E0C020"), true, ""},
        {"wrong colour expected", TargetPassword, QStringLiteral("0.95,0.95,3050E0"), false, "expected colours"},
        {"wrong password", QStringLiteral("Wrong7Password"), QStringLiteral("0.95,0.95,E0C020"), false, "timed out"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString report = shots + QStringLiteral("/report.json");
        QFile::remove(report);
        QFile::remove(shots + QStringLiteral("/master.png"));
        auto driver = startDriver(c.password,
                                  {QStringLiteral("--type"), QStringLiteral("Kivanto"), QStringLiteral("--move"),
                                   TypingPoint, QStringLiteral("--expect-colour"), c.colour, QStringLiteral("--report"),
                                   report, QStringLiteral("--timeout-s"), QStringLiteral("25")});
        ASSERT_TRUE(waitForEnd(*driver, 120s));
        const QString errors = QString::fromUtf8(driver->readAllStandardError());
        if (!c.succeeds) {
            EXPECT_NE(driver->exitCode(), 0);
            const QStringList lines = errors.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
            ASSERT_FALSE(lines.isEmpty());
            EXPECT_TRUE(lines.last().contains(QLatin1String(c.reason))) << errors.toStdString();
            EXPECT_FALSE(QFile::exists(shots + QStringLiteral("/master.png")));
            continue;
        }
        EXPECT_EQ(driver->exitCode(), 0) << errors.toStdString();
        std::optional<QByteArray> typed;
        while ((typed = readLine(*desktop, 5s)) && *typed != "text:Kivanto") {
        }
        EXPECT_EQ(typed, QByteArray("text:Kivanto"));
        const QImage saved(shots + QStringLiteral("/master.png"));
        EXPECT_FALSE(saved.isNull());
        QFile file(report);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const nlohmann::json values = nlohmann::json::parse(file.readAll().toStdString(), nullptr, false);
        ASSERT_TRUE(values.is_object()) << values.dump();
        EXPECT_GT(values.value("connect_to_first_picture_ms", 0), 0) << values.dump();
        for (const char* key : {"latency_p50_ms", "latency_p99_ms"}) {
            EXPECT_TRUE(values.contains(key) && (values[key].is_null() || values[key].is_number())) << values.dump();
        }
        EXPECT_EQ(values.value("transport", ""), "unknown");
        QFile::copy(shots + QStringLiteral("/master.png"), shots + QStringLiteral("/driver-alone.png"));
        QFile::copy(report, QDir(ScreenshotDir).filePath(QStringLiteral("driver-alone-report.json")));
        // The driver closed its session before it ended.
        const nlohmann::json sessions = harness->backend().admin(QStringLiteral("/_test/sessions"));
        ASSERT_TRUE(sessions.is_object());
        ASSERT_EQ(sessions["sessions"].size(), 1U);
        EXPECT_EQ(sessions["sessions"][0].value("state", ""), "closed") << sessions.dump();
    }
}

// A wrong password: the Master's box says "Authentication failed" and keeps saying it when its completion, sent at
// Connected, comes back refused for the session closed meanwhile; the session is closed at the backend.
TEST_F(RemoteSessionTest, AWrongPasswordIsReportedAsAFailedAuthenticationAlone)
{
    BackendProgram& backend = harness->backend();
    const std::string complete = "PATCH /sessions/{id}/complete";
    // Held until the Master has failed.
    const nlohmann::json fault =
        backend.admin(QStringLiteral("/_test/faults"), {{"route", complete},
                                                        {"status", 409},
                                                        {"body", R"({"detail":"Session is closed"})"},
                                                        {"hold", true},
                                                        {"times", 1}});
    ASSERT_TRUE(fault.is_object() && fault.value("status", "") == "ok") << fault.dump();
    Driver driver(
        startDriver(QStringLiteral("Wrong7Password"), {QStringLiteral("--timeout-s"), QStringLiteral("60"),
                                                       QStringLiteral("--control"), QStringLiteral("--until-failed")}));
    ASSERT_EQ(driver.answer(), QStringLiteral("failed"));
    ASSERT_TRUE(waitFor(
        [&] {
            const nlohmann::json answer = backend.admin(QStringLiteral("/_test/requests"));
            return answer.is_object()
                   && std::ranges::any_of(
                       answer.value("requests", nlohmann::json::array()),
                       [&](const nlohmann::json& request) { return request.value("route", "") == complete; });
        },
        20s));
    const nlohmann::json released = backend.admin(QStringLiteral("/_test/faults/release"), {{"route", complete}});
    ASSERT_TRUE(released.is_object() && released.value("released", 0) == 1) << released.dump();
    ASSERT_TRUE(waitFor(
        [&] { return master().serviceLog().contains("API error during session setup: Session is closed"); }, 20s));

    EXPECT_EQ(driver.run(QStringLiteral("error-box Authentication failed")), QStringLiteral("ok"));
    EXPECT_EQ(driver.run(QStringLiteral("screen-shot master-authentication-failed.png")), QStringLiteral("ok"));
    const nlohmann::json sessions = backend.admin(QStringLiteral("/_test/sessions"));
    ASSERT_TRUE(sessions.is_object());
    ASSERT_EQ(sessions["sessions"].size(), 1U) << sessions.dump();
    EXPECT_EQ(sessions["sessions"][0].value("state", ""), "closed") << sessions.dump();
    EXPECT_EQ(sessions["sessions"][0].value("close_reason", ""), "authentication_failed") << sessions.dump();
    EXPECT_EQ(driver.run(QStringLiteral("quit")), QStringLiteral("ok"));
    EXPECT_TRUE(waitForEnd(driver.program(), 20s));
}

} // namespace
} // namespace kivanto::test
