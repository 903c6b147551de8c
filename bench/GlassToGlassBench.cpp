// From a frame drawn on the Target's screen to the same frame on the Master's screen, through the whole session of
// the README's main command: two machines on this one, the real kivanto-service as root on each, the real
// KivantoClient on each desktop, peer to peer or by the relay.
//
//   glass_to_glass_bench [--seconds N] [--resolution 1080p|720p] [--shaped | --kbps N] [--relay]
//
//   --seconds N      the measured time, 30 s when not given (after the session is up and a warm-up of 3 s)
//   --resolution R   both screens, 1080p (1920x1080, the default) or 720p (1280x720)
//   --shaped         the link between the two machines at 20 Mbit/s with a 30 ms round trip
//   --kbps N         the link at N kbit/s with the same 30 ms round trip
//   --relay          the test backend drops the session's ICE, so the session goes by the relay once the
//                    peer-to-peer limit (5 s) has passed
//
// The machines are those of the two-side tests (the test backend program on loopback; per side a private mount
// namespace, an Xvfb and a desktop user), all inside a network namespace of the bench's own, where the only address
// besides loopback carries the traffic between the machines (shaped, when asked, by a link of the bench's own: this
// kernel has no netem). That is the peer-to-peer traffic and the Target's relay connection: the relay node listens
// on that address too, and on the Target's machine localhost, the relay host of the build, names it; the Master
// reaches the relay on loopback, so relayed video crosses the link once, as it leaves the Target. The programs are
// those of the local-session build (build-local-session, configured for the backend at its fixed ports as
// scripts/run-local-session.sh configures it, here too when it is not yet), brought up to date before the run.
//
// The Target's Xvfb shows an animated desktop at 30 frames a second (a scrolling terminal, a moving window) with the
// frame number as a strip of cells with a clock row and a check (FrameStrip). The Master's KivantoClient is driven
// through XTest as a person would: the partner's ID and password typed into its connect form, then F11 for the
// remote view full screen. A reader polls the Master's screen through MIT-SHM and notes when each number first
// shows; its own floor is first measured on the Target's screen. Printed: draw -> seen p50/p95/p99, frames seen per
// second, the longest gap, each 10 s window's percentiles, the transport the Target's service took (and, by the
// relay, where each service reached it), bytes per second on the wire, the CPU of each process and, from the
// "Stage" lines both programs log at debug level (the service is preloaded with a library that lowers its fixed info
// level to debug), the time each stage adds. Pictures of both screens and all logs go to glass-to-glass/ beside the
// program.
//
// Needs root (namespaces, users). Runs one at a time with scripts/run-local-session.sh, whose build and lock it
// shares.

#include "AnimatedDesktop.h"
#include "BenchStats.h"
#include "ScreenReader.h"
#include "StageTimes.h"

#include "XScreen.h"
#include "support/ChildProcess.h"
#include "support/ShapedNetwork.h"
#include "support/TwoSideHarness.h"
#include "support/WaitFor.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QSocketNotifier>
#include <QStringList>
#include <QtEndian>

#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using kivanto::bench::AnimatedDesktop;
using kivanto::bench::percentile;
using kivanto::bench::ScreenReader;
using kivanto::bench::StageTimes;
using kivanto::test::ShapedNetwork;
using kivanto::test::TwoSideHarness;
using kivanto::test::waitFor;
using kivanto::test::XScreen;

// The addresses scripts/run-local-session.sh configures the local-session build for, and the lock it runs under.
const kivanto::test::BackendPorts LocalSessionPorts{.api = 47443, .relay = 9000, .stun = 19302};
constexpr const char* LockFile = "/run/kivanto-local-session.lock";
const QString LocalSessionBuild = QStringLiteral(KIVANTO_LOCAL_SESSION_BUILD);
const QString DebugLogLibrary = QStringLiteral(KIVANTO_SERVICE_DEBUG_LOG);

const QString Password = QStringLiteral("Glass7Bench9Q");
const QString WindowTitle = QStringLiteral("Kivanto - Secure Remote Desktop");
const QString ConnectedTitle = QStringLiteral("Kivanto - Connected"); // the same window in a session
constexpr auto ReaderInterval = 500us;
constexpr auto FloorTime = 5s;
constexpr auto WarmUp = 3s;
constexpr auto SessionTimeout = 60s;
constexpr QRgb FieldColour = 0x0d1b2a; // the style sheet's background of line edits and combo boxes

constexpr auto Window = 10s; // the spans the percentiles are also given for

struct Options {
    int seconds = 30;
    int width = 1920;
    int height = 1080;
    std::optional<int> kbps; // the link's rate; unshaped without one
    bool relay = false;
};

std::optional<Options> parse(const QStringList& arguments)
{
    Options options;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        const bool hasValue = i + 1 < arguments.size();
        if (argument == QLatin1String("--seconds") && hasValue) {
            bool ok = false;
            options.seconds = arguments[++i].toInt(&ok);
            if (!ok || options.seconds <= 0) {
                return std::nullopt;
            }
        } else if (argument == QLatin1String("--resolution") && hasValue) {
            const QString value = arguments[++i];
            if (value == QLatin1String("1080p")) {
                options.width = 1920;
                options.height = 1080;
            } else if (value == QLatin1String("720p")) {
                options.width = 1280;
                options.height = 720;
            } else {
                return std::nullopt;
            }
        } else if (argument == QLatin1String("--shaped") && !options.kbps) {
            options.kbps = ShapedNetwork::Shape{}.rateKbitPerSecond;
        } else if (argument == QLatin1String("--kbps") && hasValue && !options.kbps) {
            bool ok = false;
            options.kbps = arguments[++i].toInt(&ok);
            if (!ok || *options.kbps <= 0) {
                return std::nullopt;
            }
        } else if (argument == QLatin1String("--relay")) {
            options.relay = true;
        } else {
            return std::nullopt;
        }
    }
    return options;
}

std::int64_t steadyUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

QString loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll().split(' ').value(0))
                                          : QStringLiteral("?");
}

// User and system time of a process, in clock ticks; -1 when it cannot be read.
long long cpuTicks(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (pid <= 0 || !file.open(QIODevice::ReadOnly)) {
        return -1;
    }
    const QByteArray stat = file.readAll();
    // After the command name in parentheses: state is field 3, utime 14 and stime 15.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 12 ? fields[11].toLongLong() + fields[12].toLongLong() : -1;
}

// The cache entries ("NAME=value") the local-session build needs: scripts/run-local-session.sh's.
QStringList localSessionSettings()
{
    const QString api = QStringLiteral("https://127.0.0.1:%1").arg(LocalSessionPorts.api);
    return {QStringLiteral("CMAKE_BUILD_TYPE=RelWithDebInfo"),
            QStringLiteral("KIVANTO_SANITIZE=OFF"),
            QStringLiteral("KIVANTO_WERROR=ON"),
            QStringLiteral("KIVANTO_BUILD_TESTS=OFF"),
            QStringLiteral("KIVANTO_BUILD_BENCH=OFF"),
            QStringLiteral("KIVANTO_PRIMARY_SERVER_URL=") + api,
            QStringLiteral("KIVANTO_FALLBACK_SERVER_URL=") + api,
            QStringLiteral("KIVANTO_PUBLIC_IP_URL=") + api + QLatin1Char('/'),
            QStringLiteral("KIVANTO_STUN_SERVER=127.0.0.1"),
            QStringLiteral("KIVANTO_SECOND_STUN_SERVER=127.0.0.2"),
            QStringLiteral("KIVANTO_TURN_SERVER=127.0.0.1"),
            QStringLiteral("KIVANTO_RELAY_HOST=localhost"),
            QStringLiteral("KIVANTO_ADMIN_PORTAL_URL=") + api + QStringLiteral("/admin"),
            QStringLiteral("KIVANTO_UPDATE_SERVER_URL=") + api,
            QStringLiteral("KIVANTO_HELPDESK_URL=") + api};
}

// The settings of the existing build that differ from those, as "NAME=value" of the build.
QStringList mismatchedSettings(const QStringList& wanted)
{
    QFile cache(LocalSessionBuild + QStringLiteral("/CMakeCache.txt"));
    if (!cache.open(QIODevice::ReadOnly | QIODevice::Text)) {
        return {QStringLiteral("no CMakeCache.txt")};
    }
    std::map<QString, QString> entries; // "NAME:TYPE=value" lines
    for (const QByteArray& line : cache.readAll().split('\n')) {
        const qsizetype colon = line.indexOf(':');
        const qsizetype equals = line.indexOf('=');
        if (colon > 0 && equals > colon && !line.startsWith('#') && !line.startsWith("//")) {
            entries[QString::fromUtf8(line.left(colon))] = QString::fromUtf8(line.mid(equals + 1));
        }
    }
    QStringList mismatched;
    for (const QString& setting : wanted) {
        const QString name = setting.section(QLatin1Char('='), 0, 0);
        const auto found = entries.find(name);
        if (found == entries.end() || found->second != setting.section(QLatin1Char('='), 1)) {
            mismatched.append(name + QLatin1Char('=') + (found == entries.end() ? QString() : found->second));
        }
    }
    return mismatched;
}

// The local-session build as scripts/run-local-session.sh configures it: configured when it is not yet, and
// configured again when it was made for another backend (its programs would knock at the wrong port).
bool configureLocalSessionBuild()
{
    const QStringList wanted = localSessionSettings();
    if (QFileInfo::exists(LocalSessionBuild + QStringLiteral("/build.ninja"))) {
        const QStringList mismatched = mismatchedSettings(wanted);
        if (mismatched.isEmpty()) {
            return true;
        }
        std::printf("%s was configured otherwise (%s)\n", qPrintable(LocalSessionBuild),
                    qPrintable(mismatched.join(QStringLiteral(", "))));
    }
    std::printf("configuring the programs for the local backend in %s ...\n", qPrintable(LocalSessionBuild));
    std::fflush(stdout);
    QStringList arguments{QStringLiteral("-S"), QStringLiteral(KIVANTO_SOURCE_DIR),
                          QStringLiteral("-B"), LocalSessionBuild,
                          QStringLiteral("-G"), QStringLiteral("Ninja")};
    for (const QString& setting : wanted) {
        arguments.append(QStringLiteral("-D") + setting);
    }
    QProcess configure;
    configure.setProcessChannelMode(QProcess::MergedChannels);
    configure.start(QStringLiteral("cmake"), arguments);
    if (!configure.waitForFinished(-1) || configure.exitStatus() != QProcess::NormalExit || configure.exitCode() != 0) {
        std::fprintf(stderr, "%s\nglass_to_glass_bench: configuring %s failed\n",
                     configure.readAll().right(3000).constData(), qPrintable(LocalSessionBuild));
        return false;
    }
    return true;
}

bool buildPrograms()
{
    if (!configureLocalSessionBuild()) {
        return false;
    }
    std::printf("building kivanto-service and KivantoClient in %s ...\n", qPrintable(LocalSessionBuild));
    std::fflush(stdout);
    QProcess build;
    build.setProcessChannelMode(QProcess::MergedChannels);
    build.start(QStringLiteral("cmake"), {QStringLiteral("--build"), LocalSessionBuild, QStringLiteral("--target"),
                                          QStringLiteral("kivanto-service"), QStringLiteral("KivantoClient")});
    if (!build.waitForFinished(-1) || build.exitStatus() != QProcess::NormalExit || build.exitCode() != 0) {
        const QList<QByteArray> output = build.readAll().split('\n');
        for (qsizetype i = std::max<qsizetype>(0, output.size() - 30); i < output.size(); ++i) {
            std::fprintf(stderr, "%s\n", output[i].constData());
        }
        std::fprintf(stderr, "glass_to_glass_bench: the build failed\n");
        return false;
    }
    return true;
}

// The line edits of the window's connect form, top to bottom: vertical bands of rows that hold a long run of the
// field colour, each as the point a click puts the caret in.
std::vector<QPoint> formFields(const QImage& screen, const QRect& window)
{
    constexpr int LongRun = 60; // pixels
    constexpr int FieldHeight = 14;
    std::vector<QPoint> fields;
    int bandTop = -1;
    int bandLeft = 0;
    for (int y = window.top(); y <= window.bottom() + 1; ++y) {
        int left = -1;
        if (y <= window.bottom() && y < screen.height()) {
            int run = 0;
            for (int x = window.left(); x <= window.right() && x < screen.width() && left < 0; ++x) {
                run = (screen.pixel(x, y) & 0xFFFFFF) == FieldColour ? run + 1 : 0;
                left = run >= LongRun ? x - run + 1 : -1;
            }
        }
        if (left >= 0 && bandTop < 0) {
            bandTop = y;
            bandLeft = left;
        } else if (left < 0 && bandTop >= 0) {
            if (y - bandTop >= FieldHeight) {
                fields.push_back({bandLeft + 20, (bandTop + y) / 2});
            }
            bandTop = -1;
        }
    }
    return fields;
}

void savePicture(const XScreen& screen, const QString& path)
{
    const QImage picture = screen.grab();
    if (picture.isNull() || !picture.save(path)) {
        std::fprintf(stderr, "glass_to_glass_bench: could not save %s\n", qPrintable(path));
    }
}

QByteArray fileText(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void saveText(const QString& path, const QByteArray& text)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly)) {
        file.write(text);
    }
}

QString clientLogOf(TwoSideHarness::Side& side)
{
    return side.user().home() + QStringLiteral("/.local/state/kivanto/KivantoClient.log");
}

void printLatencies(const char* label, const std::vector<double>& ms)
{
    std::printf("%s p50 %.1f ms, p95 %.1f ms, p99 %.1f ms, max %.1f ms (%zu frames)\n", label, percentile(ms, 0.5),
                percentile(ms, 0.95), percentile(ms, 0.99), percentile(ms, 1.0), ms.size());
}

// The fields after "Stage <kind> " of a log's stage lines whose first time lies between `from` and `to`.
std::vector<QList<QByteArray>> stageLines(const QByteArray& log, const char* kind, std::int64_t from, std::int64_t to)
{
    const QByteArray marker = QByteArray("] Stage ") + kind + ' ';
    std::vector<QList<QByteArray>> found;
    for (const QByteArray& line : log.split('\n')) {
        const qsizetype at = line.indexOf(marker);
        if (at >= 0) {
            QList<QByteArray> fields = line.mid(at + marker.size()).split(' ');
            const std::int64_t us = fields.value(0).toLongLong();
            if (us >= from && us <= to) {
                found.push_back(std::move(fields));
            }
        }
    }
    return found;
}

// Draw -> seen of every number the reader first saw between `from` and `to`.
std::vector<StageTimes::Sample> samplesOf(const std::map<std::uint32_t, std::int64_t>& sightings,
                                          const AnimatedDesktop& desktop, std::int64_t from, std::int64_t to)
{
    std::vector<StageTimes::Sample> samples;
    for (const auto& [number, seen] : sightings) {
        const std::int64_t drawn = desktop.drawnAtUs(int(number));
        if (seen >= from && seen <= to && drawn > 0) {
            samples.push_back({drawn, seen});
        }
    }
    return samples;
}

std::vector<double> latenciesOf(const std::vector<StageTimes::Sample>& samples)
{
    std::vector<double> ms;
    for (const StageTimes::Sample& sample : samples) {
        ms.push_back(double(sample.seenUs - sample.drawnUs) / 1000.0);
    }
    return ms;
}

// The remote addresses of the established TCP connections to `port` in this network namespace, each with its count.
std::map<QString, int> connectionsTo(quint16 port)
{
    std::map<QString, int> found;
    QFile table(QStringLiteral("/proc/self/net/tcp"));
    if (!table.open(QIODevice::ReadOnly)) {
        return found;
    }
    // "sl local_address rem_address st ...": an address is its four bytes read as one word of this machine, in hex,
    // then the port; state 01 is established.
    for (const QByteArray& line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        const QList<QByteArray> remote = fields.value(2).split(':');
        bool addressOk = false;
        bool portOk = false;
        const quint32 address = remote.value(0).toUInt(&addressOk, 16);
        if (fields.value(3) == "01" && remote.size() == 2 && addressOk && remote[1].toUInt(&portOk, 16) == port
            && portOk) {
            const quint32 host = qFromBigEndian(address);
            ++found[QStringLiteral("%1.%2.%3.%4")
                        .arg(host >> 24)
                        .arg((host >> 16) & 0xff)
                        .arg((host >> 8) & 0xff)
                        .arg(host & 0xff)];
        }
    }
    return found;
}

class Bench {
public:
    explicit Bench(const Options& options)
        : options(options)
    {
    }
    // The desktop programs go before the machines they run on.
    ~Bench()
    {
        reader.reset();
        desktop.reset();
        for (std::unique_ptr<QProcess>* process : {&masterClient, &targetClient}) {
            if (*process) {
                kivanto::test::terminateChild(**process, 5000);
            }
        }
    }
    Bench(const Bench&) = delete;
    Bench& operator=(const Bench&) = delete;
    int run();

private:
    bool startTarget();
    bool measureFloor();
    bool startMaster();
    bool connect();
    void measure();
    void report();
    bool fail(const QString& what)
    {
        std::fprintf(stderr, "glass_to_glass_bench: %s\n", qPrintable(what));
        if (harness) {
            QDir().mkpath(outFolder);
            for (auto [side, name] :
                 {std::pair{&harness->target(), "target"}, std::pair{&harness->master(), "master"}}) {
                saveText(outFolder + QStringLiteral("/%1-service.log").arg(QLatin1String(name)), side->serviceLog());
                saveText(outFolder + QStringLiteral("/%1-client.log").arg(QLatin1String(name)),
                         fileText(clientLogOf(*side)));
            }
            if (masterScreen) {
                savePicture(*masterScreen, outFolder + QStringLiteral("/master.png"));
            }
            if (targetScreen) {
                savePicture(*targetScreen, outFolder + QStringLiteral("/target.png"));
            }
            std::fprintf(stderr, "(pictures and logs in %s)\n", qPrintable(outFolder));
        }
        return false;
    }

    struct Process {
        const char* name;
        qint64 pid;
        long long startTicks = -1;
        long long endTicks = -1;
    };

    Options options;
    QString outFolder = QCoreApplication::applicationDirPath() + QStringLiteral("/glass-to-glass");
    std::unique_ptr<ShapedNetwork> network;
    std::unique_ptr<TwoSideHarness> harness;
    QString targetId;
    QString client;
    std::unique_ptr<QProcess> targetClient;
    std::unique_ptr<QProcess> masterClient;
    std::unique_ptr<XScreen> targetScreen;
    std::unique_ptr<XScreen> masterScreen;
    std::unique_ptr<AnimatedDesktop> desktop;
    std::unique_ptr<ScreenReader> reader;
    std::vector<double> floorMs;
    std::vector<Process> processes;
    std::int64_t windowStartUs = 0;
    std::int64_t windowEndUs = 0;
    int drawnInWindow = 0;
    std::uint64_t wireBytes = 0;
    std::map<std::uint32_t, std::int64_t> sightings;
    std::map<QString, int> relayConnections; // by the address each service reached the relay at
    QString loadBefore;
    QString loadAfter;
};

bool Bench::startTarget()
{
    TwoSideHarness::Side& target = harness->target();
    targetClient = target.startClient(client, {QStringLiteral("--log-level"), QStringLiteral("debug")});
    if (!waitFor([&] { return target.serviceLog().contains("ServiceIpcServer: agent connected"); }, 30s)) {
        return fail(QStringLiteral("the Target's KivantoClient was not admitted by its service"));
    }
    targetScreen = std::make_unique<XScreen>(target.display());
    if (!waitFor([&] { return targetScreen->findWindow(WindowTitle).has_value(); }, 30s)) {
        return fail(QStringLiteral("the Target's KivantoClient shows no window"));
    }
    // Mapped after the client's window, so it covers it.
    desktop = std::make_unique<AnimatedDesktop>(target.display(), options.width, options.height,
                                                AnimatedDesktop::Options{.frameStrip = true});
    return true;
}

bool Bench::measureFloor()
{
    ScreenReader floorReader(harness->target().display(), ReaderInterval);
    const std::int64_t from = steadyUs() + 1'000'000; // once the reader has found the strip
    waitFor([] { return false; }, FloorTime);
    const std::vector<StageTimes::Sample> samples = samplesOf(floorReader.sightings(), *desktop, from, steadyUs());
    floorMs = latenciesOf(samples);
    if (floorMs.empty()) {
        return fail(QStringLiteral("the reader did not find the frame strip on the Target's screen"));
    }
    return true;
}

bool Bench::startMaster()
{
    TwoSideHarness::Side& master = harness->master();
    masterClient = master.startClient(client, {QStringLiteral("--log-level"), QStringLiteral("debug")});
    if (!waitFor([&] { return master.serviceLog().contains("ServiceIpcServer: agent connected"); }, 30s)) {
        return fail(QStringLiteral("the Master's KivantoClient was not admitted by its service"));
    }
    masterScreen = std::make_unique<XScreen>(master.display());
    if (!waitFor([&] { return masterScreen->findWindow(WindowTitle).has_value(); }, 30s)) {
        return fail(QStringLiteral("the Master's KivantoClient shows no window"));
    }
    waitFor([] { return false; }, 1s); // painted, and the service's state taken in
    return true;
}

bool Bench::connect()
{
    TwoSideHarness::Side& master = harness->master();
    const std::optional<QRect> window = masterScreen->findWindow(WindowTitle);
    const std::vector<QPoint> fields = window ? formFields(masterScreen->grab(), *window) : std::vector<QPoint>{};
    if (fields.size() < 2) {
        return fail(QStringLiteral("the partner ID and password fields were not found in the Master's window"));
    }
    if (options.relay
        && harness->backend().admin(QStringLiteral("/_test/sessions/ice"), {{"drop", true}}).value("status", "")
               != "ok") {
        return fail(QStringLiteral("the test backend did not take the order to drop the sessions' ICE"));
    }
    masterScreen->focus(WindowTitle);
    masterScreen->click(fields[0]);
    masterScreen->type(targetId);
    masterScreen->click(fields[1]);
    masterScreen->type(Password);
    masterScreen->pressKey("Return");
    if (!waitFor([&] { return master.serviceLog().contains("IPC CONNECT -> target="); }, 10s)) {
        return fail(QStringLiteral("typing the partner's ID and password into the Master's window did not connect"));
    }
    if (!waitFor([&] { return master.serviceLog().contains("Transport established via"); }, SessionTimeout)) {
        return fail(QStringLiteral("no transport between the two services"));
    }
    if (!waitFor([&] { return masterScreen->findWindow(ConnectedTitle).has_value(); }, SessionTimeout)) {
        return fail(QStringLiteral("the Master's window does not show the session"));
    }
    reader = std::make_unique<ScreenReader>(master.display(), ReaderInterval);
    if (!waitFor([&] { return reader->sightings().size() > 10; }, SessionTimeout)) {
        return fail(QStringLiteral("the frame strip does not show on the Master's screen"));
    }
    // F11 asks for full screen; with no window manager on the Master's X server the bench grants it as one would.
    masterScreen->focus(ConnectedTitle);
    masterScreen->pressKey("F11");
    const QRect wholeScreen(0, 0, options.width, options.height);
    if (!waitFor(
            [&] {
                masterScreen->coverScreen(ConnectedTitle);
                return masterScreen->findWindow(ConnectedTitle) == wholeScreen;
            },
            10s)) {
        return fail(QStringLiteral("the Master's window does not take the whole screen"));
    }
    // The reader finds the strip again at its new size.
    const std::size_t before = reader->sightings().size();
    if (!waitFor([&] { return reader->sightings().size() > before + 10; }, SessionTimeout)) {
        return fail(QStringLiteral("the frame strip does not show on the Master's full screen"));
    }
    return true;
}

void Bench::measure()
{
    waitFor([] { return false; }, WarmUp);
    TwoSideHarness::Side& target = harness->target();
    TwoSideHarness::Side& master = harness->master();
    processes = {
        {"Target KivantoClient", targetClient->processId()},
        {"Target kivanto-service", target.servicePid()},
        {"Master kivanto-service", master.servicePid()},
        {"Master KivantoClient", masterClient->processId()},
        {"Target Xvfb", target.screenPid()},
        {"Master Xvfb", master.screenPid()},
        {"this bench (scene, reader)", ::getpid()},
    };
    loadBefore = loadAverage();
    for (Process& process : processes) {
        process.startTicks = cpuTicks(process.pid);
    }
    relayConnections = connectionsTo(LocalSessionPorts.relay);
    const std::uint64_t bytesBefore = ShapedNetwork::bytesSent();
    const int drawnBefore = desktop->framesDrawn();
    windowStartUs = steadyUs();
    waitFor([] { return false; }, std::chrono::seconds(options.seconds));
    windowEndUs = steadyUs();
    drawnInWindow = desktop->framesDrawn() - drawnBefore;
    wireBytes = ShapedNetwork::bytesSent() - bytesBefore;
    for (Process& process : processes) {
        process.endTicks = cpuTicks(process.pid);
    }
    loadAfter = loadAverage();
    sightings = reader->sightings();
    QDir().mkpath(outFolder);
    savePicture(*masterScreen, outFolder + QStringLiteral("/master.png"));
    savePicture(*targetScreen, outFolder + QStringLiteral("/target.png"));
}

void Bench::report()
{
    TwoSideHarness::Side& target = harness->target();
    TwoSideHarness::Side& master = harness->master();
    reader.reset();
    kivanto::test::terminateChild(*masterClient);
    kivanto::test::terminateChild(*targetClient);
    // Their last lines, and the debug lines the service's file sink still buffers, reach the files at exit.
    target.stopService();
    master.stopService();
    const QByteArray targetServiceLog = target.serviceLog();
    const QByteArray masterServiceLog = master.serviceLog();
    const QByteArray targetClientLog = fileText(clientLogOf(target));
    const QByteArray masterClientLog = fileText(clientLogOf(master));
    saveText(outFolder + QStringLiteral("/target-service.log"), targetServiceLog);
    saveText(outFolder + QStringLiteral("/master-service.log"), masterServiceLog);
    saveText(outFolder + QStringLiteral("/target-client.log"), targetClientLog);
    saveText(outFolder + QStringLiteral("/master-client.log"), masterClientLog);

    const double seconds = double(windowEndUs - windowStartUs) / 1e6;
    const std::vector<StageTimes::Sample> samples = samplesOf(sightings, *desktop, windowStartUs, windowEndUs);
    QByteArray table("frame,drawn_us,seen_us\n");
    for (const auto& [number, seen] : sightings) {
        table += QByteArray::number(number) + ',' + QByteArray::number(qint64(desktop->drawnAtUs(int(number)))) + ','
                 + QByteArray::number(qint64(seen)) + '\n';
    }
    saveText(outFolder + QStringLiteral("/sightings.csv"), table);
    std::vector<std::int64_t> seenTimes;
    for (const StageTimes::Sample& sample : samples) {
        seenTimes.push_back(sample.seenUs);
    }
    std::sort(seenTimes.begin(), seenTimes.end());
    double longestGapMs = 0;
    std::int64_t previous = windowStartUs;
    for (const std::int64_t seen : seenTimes) {
        longestGapMs = std::max(longestGapMs, double(seen - previous) / 1000.0);
        previous = seen;
    }
    longestGapMs = std::max(longestGapMs, double(windowEndUs - previous) / 1000.0);

    StageTimes stages;
    for (const QByteArray* log : {&targetClientLog, &targetServiceLog, &masterServiceLog, &masterClientLog}) {
        stages.addLog(log->toStdString());
    }
    const std::vector<QList<QByteArray>> grabs = stageLines(targetClientLog, "grab", windowStartUs, windowEndUs);
    const QByteArray established = "Transport established via ";
    const qsizetype transportAt = targetServiceLog.lastIndexOf(established);
    const QString transport =
        transportAt < 0 ? QStringLiteral("unknown (no \"%1...\" in the Target's log)").arg(established.trimmed())
                        : QString::fromLatin1(targetServiceLog.mid(transportAt + established.size()).split('\n')[0]);

    const std::optional<ShapedNetwork::Shape> shape = network->shape();
    const QString linkText = shape ? QStringLiteral("link shaped to %1 kbit/s with a %2 ms round trip")
                                         .arg(shape->rateKbitPerSecond)
                                         .arg(2 * shape->oneWayDelay.count() / 1000.0)
                                   : QStringLiteral("loopback link");
    std::printf("\nGlass to glass: %dx%d animated desktop at %d frames/s, the Master's remote view full screen, "
                "transport %s, %s, %.0f s measured\n",
                options.width, options.height, AnimatedDesktop::Rate, qPrintable(transport), qPrintable(linkText),
                seconds);
    printLatencies("  Floor (reader on the Target's screen):", floorMs);
    printLatencies("  Draw -> seen on the Master's screen: ", latenciesOf(samples));
    std::printf("  Draw -> seen by %lld s window (by when the frame was seen):\n",
                static_cast<long long>(Window.count()));
    // Whole windows; the last one takes what the timer added beyond them, or is the shorter rest.
    const std::int64_t windowUs = std::chrono::microseconds(Window).count();
    const std::int64_t windows =
        std::max<std::int64_t>(1, std::llround(double(windowEndUs - windowStartUs) / double(windowUs)));
    for (std::int64_t window = 0; window < windows; ++window) {
        const std::int64_t from = windowStartUs + window * windowUs;
        const std::int64_t to = window + 1 == windows ? windowEndUs : from + windowUs - 1;
        const std::vector<double> ms = latenciesOf(samplesOf(sightings, *desktop, from, to));
        std::printf("    %3.0f-%3.0f s  p50 %8.1f ms  p99 %8.1f ms  (%zu frames)\n", double(from - windowStartUs) / 1e6,
                    double(to - windowStartUs) / 1e6, percentile(ms, 0.5), percentile(ms, 0.99), ms.size());
    }
    std::printf(
        "  Frames: drawn %.1f/s, grabbed by the Target %.1f/s, seen on the Master %.1f/s; longest gap %.0f ms\n",
        drawnInWindow / seconds, double(grabs.size()) / seconds, double(samples.size()) / seconds, longestGapMs);
    std::printf("  Transport: %s (the Target's service log)\n", qPrintable(transport));
    if (!relayConnections.empty()) {
        QString ends;
        for (const auto& [address, count] : relayConnections) {
            ends += QStringLiteral("%1%2 at %3")
                        .arg(ends.isEmpty() ? QString() : QStringLiteral(", "))
                        .arg(count)
                        .arg(address);
        }
        const bool targetOnLink = relayConnections.contains(QString::fromLatin1(ShapedNetwork::Address));
        std::printf("  Relay connections: %s (%s)\n", qPrintable(ends),
                    targetOnLink ? "the Target's at the link's address, so relayed video crosses the link once"
                                 : "none at the link's address: the Target's relay traffic did not cross the link");
    }
    std::uint64_t videoBytes = 0;
    for (const QList<QByteArray>& fields : stageLines(masterServiceLog, "received", windowStartUs, windowEndUs)) {
        videoBytes += fields.value(2).mid(1).toULongLong(); // "<us> us (<n> bytes)"
    }
    std::printf(
        "  Wire: %.1f KB/s on the namespace's interfaces (video channel payload %.1f KB/s)%s\n",
        double(wireBytes) / 1000.0 / seconds, double(videoBytes) / 1000.0 / seconds,
        shape ? qPrintable(QStringLiteral("; %1 packets dropped by the shaped link").arg(network->packetsDropped()))
              : "");
    std::printf("  CPU, %% of one core:\n");
    const double ticks = double(sysconf(_SC_CLK_TCK));
    for (const Process& process : processes) {
        if (process.startTicks >= 0 && process.endTicks >= process.startTicks) {
            std::printf("    %-28s %6.1f %%\n", process.name,
                        100.0 * double(process.endTicks - process.startTicks) / ticks / seconds);
        } else {
            std::printf("    %-28s      -\n", process.name);
        }
    }

    std::map<std::string, int> lost;
    const std::vector<StageTimes::Row> rows = stages.chain(samples, &lost);
    int unchained = 0;
    QString lostText;
    for (const auto& [mark, count] : lost) {
        unchained += count;
        lostText += QStringLiteral("%1%2 at %3")
                        .arg(lostText.isEmpty() ? QString() : QStringLiteral(", "))
                        .arg(count)
                        .arg(QString::fromStdString(mark));
    }
    std::printf("  Stages, from the programs' debug lines (%zu of %zu frames followed end to end%s):\n",
                samples.size() - std::size_t(unchained), samples.size(),
                lostText.isEmpty() ? "" : qPrintable(QStringLiteral("; lost: ") + lostText));
    std::printf("    %-44s %8s %8s %8s\n", "stage", "mean ms", "p50 ms", "p95 ms");
    for (const StageTimes::Row& row : rows) {
        const double sum = std::accumulate(row.ms.begin(), row.ms.end(), 0.0);
        std::printf("    %-44s %8.1f %8.1f %8.1f\n", row.name.c_str(),
                    row.ms.empty() ? 0.0 : sum / double(row.ms.size()), percentile(row.ms, 0.5),
                    percentile(row.ms, 0.95));
    }
    double total = 0;
    for (const StageTimes::Row& row : rows) {
        total += row.ms.empty() ? 0.0 : std::accumulate(row.ms.begin(), row.ms.end(), 0.0) / double(row.ms.size());
    }
    std::printf("    %-44s %8.1f\n", "all stages (their mean draw -> seen)", total);
    std::printf("  Load average (1 min) before %s, after %s, on %ld cores\n", qPrintable(loadBefore),
                qPrintable(loadAfter), sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("  Pictures and logs: %s\n", qPrintable(outFolder));
}

int Bench::run()
{
    if (!buildPrograms()) {
        return 1;
    }
    std::optional<ShapedNetwork::Shape> shape;
    if (options.kbps) {
        shape = ShapedNetwork::Shape{.rateKbitPerSecond = *options.kbps};
    }
    std::string networkError;
    network = ShapedNetwork::enter(shape, &networkError);
    if (!network) {
        std::fprintf(stderr, "glass_to_glass_bench: the bench's network: %s\n", networkError.c_str());
        return 1;
    }
    harness = std::make_unique<TwoSideHarness>(
        TwoSideHarness::Programs{.backend = QStringLiteral(KIVANTO_TEST_BACKEND),
                                 .service = LocalSessionBuild + QStringLiteral("/src/service/kivanto-service"),
                                 .serviceBuiltFor = LocalSessionPorts,
                                 .serviceVariables = {QStringLiteral("LD_PRELOAD=") + DebugLogLibrary},
                                 .targetRelayAddress = QString::fromLatin1(ShapedNetwork::Address)},
        QSize(options.width, options.height));
    QString error;
    if (!harness->ready(&error)) {
        std::fprintf(stderr, "glass_to_glass_bench: %s\n", qPrintable(error));
        return 1;
    }
    const std::optional<QString> id = harness->startServices(Password);
    if (!id) {
        std::fprintf(stderr, "glass_to_glass_bench: %s\n", qPrintable(harness->startError()));
        return 1;
    }
    targetId = *id;
    client = harness->shareProgram(LocalSessionBuild + QStringLiteral("/src/ui/KivantoClient"),
                                   QStringLiteral("KivantoClient"));
    std::printf("Target %s registered; its desktop (display %s) and client start; the Master's display is %s\n",
                qPrintable(targetId), harness->target().display().c_str(), harness->master().display().c_str());
    std::fflush(stdout);
    if (!startTarget() || !measureFloor()) {
        return 1;
    }
    std::printf("floor measured; the Master's client connects\n");
    std::fflush(stdout);
    if (!startMaster() || !connect()) {
        return 1;
    }
    std::printf("the picture shows on the Master's screen; measuring for %d s\n", options.seconds);
    std::fflush(stdout);
    measure();
    report();
    return 0;
}

// The run in progress. Ctrl+C or SIGTERM ends the program through exit(), which destroys it: its users, namespaces,
// servers and programs go with it.
std::unique_ptr<Bench> running;
int stopPipe[2] = {-1, -1};

void onStopSignal(int)
{
    const char byte = 0;
    (void)!::write(stopPipe[1], &byte, 1);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    spdlog::set_level(spdlog::level::warn);
    const std::optional<Options> options = parse(QCoreApplication::arguments());
    if (!options) {
        std::fprintf(stderr,
                     "usage: glass_to_glass_bench [--seconds N] [--resolution 1080p|720p] [--shaped | --kbps N] "
                     "[--relay]\n");
        return 2;
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "glass_to_glass_bench: needs root: it creates namespaces and two desktop users\n");
        return 1;
    }
    const int lock = ::open(LockFile, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        std::fprintf(stderr, "glass_to_glass_bench: a local session runs (scripts/run-local-session.sh, its test or "
                             "another bench on its build); wait for it to end\n");
        return 1;
    }
    if (::pipe2(stopPipe, O_CLOEXEC) != 0) {
        return 1;
    }
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    QSocketNotifier stopRequested(stopPipe[0], QSocketNotifier::Read);
    QObject::connect(&stopRequested, &QSocketNotifier::activated, [] {
        std::fprintf(stderr, "glass_to_glass_bench: stopped; removing what the run set up\n");
        std::exit(130);
    });
    running = std::make_unique<Bench>(*options);
    const int code = running->run();
    running.reset();
    return code;
}
