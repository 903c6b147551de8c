// From a frame drawn on the Target's screen to the same frame on the Master's screen, through the whole session of
// the README's main command: two machines on this one, the real kivanto-service as root on each, the real
// KivantoClient on each desktop, peer to peer or by the relay.
//
//   glass_to_glass_bench [--seconds N] [--resolution 1080p|720p] [--shaped | --kbps N] [--rtt MS] [--relay]
//                        [--outage-at S --outage-ms MS] [--download MIB]
//
//   --seconds N      the measured time, 30 s when not given (after the session is up and a warm-up of 3 s)
//   --resolution R   both screens, 1080p (1920x1080, the default) or 720p (1280x720)
//   --shaped         the link between the two machines at 20 Mbit/s each way with a 30 ms round trip
//   --kbps N         the link at N kbit/s each way with the same 30 ms round trip
//   --rtt MS         the shaped link's round trip, MS/2 each way (with --shaped or --kbps)
//   --relay          the test backend drops the session's ICE, so the session goes by the relay once the
//                    peer-to-peer limit (5 s) has passed
//   --outage-at S --outage-ms MS
//                    S seconds into the measured time the shaped link drops everything, both ways, for MS ms
//   --download MIB   the Master downloads a file of MIB MiB of random bytes from the Target's home, asked for as the
//                    measured time starts, and each side sends a chat message every 5 s of it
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
// remote view full screen. With --download the Master's client is the e2e-ui tests' driver instead (the same window
// objects, composed as main composes them, worked through commands on its stdin), which connects, goes full screen,
// sends the Master's chat messages and asks for the download; its chat dialog sits at the right edge and its file
// manager is closed once the download is asked for, so the frame strip at the bottom left stays in sight. The
// Target's chat dialog opens with the Master's first message, before the measured time; the bench moves it to the
// right edge and types the Target's messages into it through XTest.
//
// A reader polls the Master's screen through MIT-SHM and notes when each number first shows; its own floor is first
// measured on the Target's screen. Printed: draw -> seen p50/p95/p99, frames seen per second, the longest gap, each
// 10 s window's percentiles with the video bytes the Master's service received and the pictures seen per second in
// it, the video limits the Target set (from its service log), the transport the Target's service took (and, by the
// relay, where each service reached it), bytes per second on the wire and packets the link dropped, the CPU of each
// process and, from the "Stage" lines both programs log at debug level (the service is preloaded with a library that
// lowers its fixed info level to debug), the time each stage adds; with --download the wait of each chat message
// (from the sending service's log line to the receiving one's, paired in order each way) and the download's rate and
// whether and when it completed. Pictures of both screens and all logs go to glass-to-glass/ beside the program.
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
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QStringList>
#include <QtEndian>

#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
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

constexpr auto ChatEvery = 5s;
const QString DownloadName = QStringLiteral("glass-to-glass-download.bin");
constexpr int LimitChangesShown = 20;

struct Options {
    int seconds = 30;
    int width = 1920;
    int height = 1080;
    std::optional<int> kbps; // the link's rate; unshaped without one
    std::optional<int> rttMs;
    bool relay = false;
    std::optional<double> outageAtS;
    std::optional<int> outageMs;
    std::optional<int> downloadMiB;
};

std::optional<int> positiveInt(const QString& text)
{
    bool ok = false;
    const int value = text.toInt(&ok);
    return ok && value > 0 ? std::optional<int>(value) : std::nullopt;
}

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
        } else if (argument == QLatin1String("--rtt") && hasValue) {
            options.rttMs = positiveInt(arguments[++i]);
            if (!options.rttMs) {
                return std::nullopt;
            }
        } else if (argument == QLatin1String("--relay")) {
            options.relay = true;
        } else if (argument == QLatin1String("--outage-at") && hasValue) {
            bool ok = false;
            options.outageAtS = arguments[++i].toDouble(&ok);
            if (!ok || *options.outageAtS < 0) {
                return std::nullopt;
            }
        } else if (argument == QLatin1String("--outage-ms") && hasValue) {
            options.outageMs = positiveInt(arguments[++i]);
            if (!options.outageMs) {
                return std::nullopt;
            }
        } else if (argument == QLatin1String("--download") && hasValue) {
            options.downloadMiB = positiveInt(arguments[++i]);
            // The most a download may be.
            if (!options.downloadMiB || *options.downloadMiB > 100) {
                return std::nullopt;
            }
        } else {
            return std::nullopt;
        }
    }
    // A round trip and a drop-out are the shaped link's; a drop-out needs both its values and lies in the window.
    if ((options.rttMs && !options.kbps) || options.outageAtS.has_value() != options.outageMs.has_value()
        || (options.outageAtS && (!options.kbps || *options.outageAtS >= options.seconds))) {
        return std::nullopt;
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

// The wall-clock time of a log line in spdlog's default pattern ("[YYYY-mm-dd HH:MM:SS.mmm] ..."), local time, in
// milliseconds since the epoch; nothing for a line without one.
std::optional<qint64> lineTimeMs(const QByteArray& line)
{
    if (line.size() < 25 || line[0] != '[' || line[24] != ']') {
        return std::nullopt;
    }
    const QDateTime time =
        QDateTime::fromString(QString::fromLatin1(line.mid(1, 23)), QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    return time.isValid() ? std::optional<qint64>(time.toMSecsSinceEpoch()) : std::nullopt;
}

// The times of a log's lines that hold `text`, in the log's order.
std::vector<qint64> timesOf(const QByteArray& log, const QByteArray& text)
{
    std::vector<qint64> times;
    for (const QByteArray& line : log.split('\n')) {
        if (line.contains(text)) {
            if (const std::optional<qint64> at = lineTimeMs(line)) {
                times.push_back(*at);
            }
        }
    }
    return times;
}

// A video limit the Target's service set, from its log.
struct LimitChange {
    qint64 atMs = 0;     // wall clock
    int limitKbps = 0;   // 0: no limit
    int waitMs = 0;      // what stood in front of the link
    int linkKbps = 0;    // what the link was measured to take
    bool beside = false; // the video's part beside a file transfer
};

std::vector<LimitChange> limitChanges(const QByteArray& log)
{
    static const QRegularExpression limited(QStringLiteral(
        R"(Video: (\d+) ms wait standing in front of the link at ([\d.]+) kbit/s: limited to (\d+) kbit/s)"));
    static const QRegularExpression shared(
        QStringLiteral(R"(Video: a file transfer shares the link at ([\d.]+) kbit/s: limited to (\d+) kbit/s)"));
    std::vector<LimitChange> changes;
    for (const QByteArray& line : log.split('\n')) {
        const std::optional<qint64> at = lineTimeMs(line);
        if (!at) {
            continue;
        }
        if (line.contains("Video: the link keeps up, no limit")) {
            changes.push_back({.atMs = *at});
        } else if (const QRegularExpressionMatch match = limited.match(QString::fromUtf8(line)); match.hasMatch()) {
            changes.push_back({.atMs = *at,
                               .limitKbps = match.captured(3).toInt(),
                               .waitMs = match.captured(1).toInt(),
                               .linkKbps = int(std::lround(match.captured(2).toDouble()))});
        } else if (const QRegularExpressionMatch part = shared.match(QString::fromUtf8(line)); part.hasMatch()) {
            changes.push_back({.atMs = *at,
                               .limitKbps = part.captured(2).toInt(),
                               .linkKbps = int(std::lround(part.captured(1).toDouble())),
                               .beside = true});
        }
    }
    return changes;
}

QString describeLimit(const std::optional<LimitChange>& change)
{
    if (!change || change->limitKbps == 0) {
        return QStringLiteral("no limit");
    }
    return QStringLiteral("limited to %1 kbit/s").arg(change->limitKbps);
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
    // With --download the Master's client is the e2e-ui tests' driver.
    bool driving() const { return options.downloadMiB.has_value(); }
    bool makeDownloadFile();
    bool startTarget();
    bool measureFloor();
    bool startMaster();
    bool dropIce();
    bool connect();
    bool openChats();
    void sendChats(int number);
    bool measure();
    void report();
    void printLimits(const QByteArray& targetServiceLog) const;
    void printChatWaits(const char* way, const QByteArray& senderLog, const QByteArray& receiverLog) const;
    void printDownload() const;
    qint64 windowEndWallMs() const { return windowStartWallMs + (windowEndUs - windowStartUs) / 1000; }
    std::optional<QStringList> command(const QString& line, std::chrono::milliseconds timeout = 90s);
    bool fail(const QString& what)
    {
        std::fprintf(stderr, "glass_to_glass_bench: %s\n", qPrintable(what));
        if (harness) {
            QDir().mkpath(outFolder);
            if (driving() && masterClient) {
                saveText(outFolder + QStringLiteral("/master-driver.err"), masterClient->readAllStandardError());
            }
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
    QString driver;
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
    qint64 windowStartWallMs = 0; // the wall clock at windowStartUs, for the times of log lines
    std::int64_t outageStartUs = -1;
    std::uint64_t lostBeforeOutage = 0;
    std::int64_t downloadAskedUs = 0;
    QString downloadAtEnd; // the driver's download-status at the window's end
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

bool Bench::makeDownloadFile()
{
    const kivanto::test::TestUser& user = harness->target().user();
    const QString path = user.home() + QLatin1Char('/') + DownloadName;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        return false;
    }
    std::vector<quint32> block(256 * 1024); // 1 MiB
    QRandomGenerator random(QRandomGenerator::global()->generate());
    const auto blockBytes = qint64(block.size() * sizeof(quint32));
    for (int i = 0; i < *options.downloadMiB; ++i) {
        random.fillRange(block.data(), qsizetype(block.size()));
        if (file.write(reinterpret_cast<const char*>(block.data()), blockBytes) != blockBytes) {
            return false;
        }
    }
    file.close();
    const QByteArray name = QFile::encodeName(path);
    return ::chown(name.constData(), user.uid(), user.gid()) == 0 && ::chmod(name.constData(), 0600) == 0;
}

bool Bench::startMaster()
{
    TwoSideHarness::Side& master = harness->master();
    if (driving()) {
        // The driver connects as soon as its service admits it: the backend drops the ICE before that.
        if (options.relay && !dropIce()) {
            return false;
        }
        masterClient = master.startClient(
            driver, {QStringLiteral("--partner-id"), targetId, QStringLiteral("--password"), Password,
                     QStringLiteral("--screenshot-dir"), master.user().home(), QStringLiteral("--control"),
                     QStringLiteral("--timeout-s"), QString::number(SessionTimeout.count() + 30),
                     QStringLiteral("--log-level"), QStringLiteral("debug")});
    } else {
        masterClient = master.startClient(client, {QStringLiteral("--log-level"), QStringLiteral("debug")});
    }
    if (!waitFor([&] { return master.serviceLog().contains("ServiceIpcServer: agent connected"); }, 30s)) {
        return fail(QStringLiteral("the Master's KivantoClient was not admitted by its service"));
    }
    masterScreen = std::make_unique<XScreen>(master.display());
    if (driving()) {
        return true;
    }
    if (!waitFor([&] { return masterScreen->findWindow(WindowTitle).has_value(); }, 30s)) {
        return fail(QStringLiteral("the Master's KivantoClient shows no window"));
    }
    waitFor([] { return false; }, 1s); // painted, and the service's state taken in
    return true;
}

bool Bench::dropIce()
{
    if (harness->backend().admin(QStringLiteral("/_test/sessions/ice"), {{"drop", true}}).value("status", "") != "ok") {
        return fail(QStringLiteral("the test backend did not take the order to drop the sessions' ICE"));
    }
    return true;
}

std::optional<QStringList> Bench::command(const QString& line, std::chrono::milliseconds timeout)
{
    masterClient->write(line.toUtf8() + '\n');
    QStringList answers;
    for (;;) {
        const std::optional<QByteArray> read = kivanto::test::readLine(*masterClient, timeout);
        if (!read) {
            std::fprintf(stderr, "glass_to_glass_bench: the Master's driver did not answer \"%s\"\n", qPrintable(line));
            return std::nullopt;
        }
        if (!read->startsWith('@')) {
            continue;
        }
        const QString answer = QString::fromUtf8(read->mid(1));
        if (answer == QLatin1String("ok")) {
            return answers;
        }
        if (answer.startsWith(QLatin1String("fail"))) {
            std::fprintf(stderr, "glass_to_glass_bench: the Master's driver, on \"%s\": %s\n", qPrintable(line),
                         qPrintable(answer));
            return std::nullopt;
        }
        answers.append(answer);
    }
}

bool Bench::connect()
{
    TwoSideHarness::Side& master = harness->master();
    if (driving()) {
        for (bool pictured = false; !pictured;) {
            const std::optional<QByteArray> line = kivanto::test::readLine(*masterClient, SessionTimeout + 30s);
            if (!line) {
                return fail(QStringLiteral("the Master's driver saw no picture: ")
                            + QString::fromUtf8(masterClient->readAllStandardError().trimmed()));
            }
            pictured = *line == "@picture";
        }
    } else {
        const std::optional<QRect> window = masterScreen->findWindow(WindowTitle);
        const std::vector<QPoint> fields = window ? formFields(masterScreen->grab(), *window) : std::vector<QPoint>{};
        if (fields.size() < 2) {
            return fail(QStringLiteral("the partner ID and password fields were not found in the Master's window"));
        }
        if (options.relay && !dropIce()) {
            return false;
        }
        masterScreen->focus(WindowTitle);
        masterScreen->click(fields[0]);
        masterScreen->type(targetId);
        masterScreen->click(fields[1]);
        masterScreen->type(Password);
        masterScreen->pressKey("Return");
        if (!waitFor([&] { return master.serviceLog().contains("IPC CONNECT -> target="); }, 10s)) {
            return fail(
                QStringLiteral("typing the partner's ID and password into the Master's window did not connect"));
        }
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
    if (driving()) {
        if (!command(QStringLiteral("fullscreen"))) {
            return fail(QStringLiteral("the Master's driver did not go full screen"));
        }
    } else {
        masterScreen->focus(ConnectedTitle);
        masterScreen->pressKey("F11");
    }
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

// Both chat dialogs open and at the right edge, clear of the frame strip at the bottom left, before the measured
// time: the Master's opens with its first message, the Target's when that message arrives.
bool Bench::openChats()
{
    const QString chatTitle = QStringLiteral("Chat");
    if (!command(QStringLiteral("chat-send hello from the master")) || !command(QStringLiteral("chat-move 1,0.2"))) {
        return fail(QStringLiteral("the Master's chat dialog did not open"));
    }
    std::optional<QRect> dialog;
    if (!waitFor([&] { return (dialog = targetScreen->findWindow(chatTitle)).has_value(); }, SessionTimeout)) {
        return fail(QStringLiteral("the Target's chat dialog did not open with the Master's message"));
    }
    targetScreen->moveWindow(chatTitle, {options.width - dialog->width() - 8, options.height / 5});
    if (!waitFor([&] { return (dialog = targetScreen->findWindow(chatTitle)) && dialog->left() > options.width / 2; },
                 5s)) {
        return fail(QStringLiteral("the Target's chat dialog did not move"));
    }
    waitFor([] { return false; }, 500ms); // painted at its place
    // The input line at the dialog's foot, as its user would click it.
    targetScreen->click({dialog->left() + dialog->width() / 3, dialog->bottom() - 22});
    if (!targetScreen->typeInto(chatTitle, QStringLiteral("hello from the target"))
        || !waitFor([&] { return harness->master().serviceLog().contains("Chat message received"); }, SessionTimeout)) {
        return fail(QStringLiteral("the Target's chat message did not reach the Master"));
    }
    return true;
}

void Bench::sendChats(int number)
{
    if (!command(QStringLiteral("chat-send master %1").arg(number))) {
        std::fprintf(stderr, "glass_to_glass_bench: the Master's chat message %d was not sent\n", number);
    }
    if (!targetScreen->typeInto(QStringLiteral("Chat"), QStringLiteral("target %1").arg(number))) {
        std::fprintf(stderr, "glass_to_glass_bench: the Target's chat dialog is gone; message %d not typed\n", number);
    }
}

bool Bench::measure()
{
    if (driving() && !openChats()) {
        return false;
    }
    waitFor([] { return false; }, WarmUp);
    TwoSideHarness::Side& target = harness->target();
    TwoSideHarness::Side& master = harness->master();
    if (driving()) {
        // Browsing to the file takes a few round trips; the download is asked for as the measured time starts.
        const QString ask =
            QStringLiteral("download-start %1/%2 %3").arg(target.user().home(), DownloadName, master.user().home());
        if (!command(ask, SessionTimeout)) {
            return fail(QStringLiteral("the Master's driver could not ask for the download"));
        }
        downloadAskedUs = steadyUs();
    }
    processes = {
        {"Target KivantoClient", targetClient->processId()},
        {"Target kivanto-service", target.servicePid()},
        {"Master kivanto-service", master.servicePid()},
        {driving() ? "Master KivantoClient driver" : "Master KivantoClient", masterClient->processId()},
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
    windowStartWallMs = QDateTime::currentMSecsSinceEpoch();
    const std::int64_t endUs = windowStartUs + std::int64_t(options.seconds) * 1'000'000;
    const std::int64_t outageUs =
        options.outageAtS ? windowStartUs + std::llround(*options.outageAtS * 1e6) : std::int64_t(-1);
    const std::int64_t chatEveryUs = std::chrono::microseconds(ChatEvery).count();
    std::int64_t nextChatUs = driving() ? windowStartUs + chatEveryUs / 2 : endUs;
    int chats = 0;
    for (std::int64_t now = steadyUs(); now < endUs; now = steadyUs()) {
        if (outageUs >= 0 && outageStartUs < 0 && now >= outageUs) {
            lostBeforeOutage = network->packetsDroppedInDropOuts();
            network->dropFor(std::chrono::milliseconds(*options.outageMs));
            outageStartUs = now;
        }
        if (now >= nextChatUs) {
            sendChats(++chats);
            nextChatUs += chatEveryUs;
        }
        std::int64_t next = std::min(endUs, nextChatUs);
        if (outageUs >= 0 && outageStartUs < 0) {
            next = std::min(next, outageUs);
        }
        waitFor([] { return false; }, std::chrono::milliseconds(std::max<std::int64_t>(1, (next - steadyUs()) / 1000)));
    }
    windowEndUs = steadyUs();
    drawnInWindow = desktop->framesDrawn() - drawnBefore;
    wireBytes = ShapedNetwork::bytesSent() - bytesBefore;
    for (Process& process : processes) {
        process.endTicks = cpuTicks(process.pid);
    }
    loadAfter = loadAverage();
    sightings = reader->sightings();
    if (driving()) {
        const std::optional<QStringList> status = command(QStringLiteral("download-status"));
        downloadAtEnd = status && !status->isEmpty() ? status->front() : QStringLiteral("download unknown");
    }
    QDir().mkpath(outFolder);
    savePicture(*masterScreen, outFolder + QStringLiteral("/master.png"));
    savePicture(*targetScreen, outFolder + QStringLiteral("/target.png"));
    return true;
}

void Bench::printLimits(const QByteArray& targetServiceLog) const
{
    std::optional<LimitChange> atStart;
    std::vector<LimitChange> inWindow;
    for (const LimitChange& change : limitChanges(targetServiceLog)) {
        if (change.atMs < windowStartWallMs) {
            atStart = change;
        } else if (change.atMs <= windowEndWallMs()) {
            inWindow.push_back(change);
        }
    }
    std::printf("  Video limits the Target set (its service log): %s at the start, %zu changes in the window\n",
                qPrintable(describeLimit(atStart)), inWindow.size());
    for (std::size_t i = 0; i < inWindow.size() && i < std::size_t(LimitChangesShown); ++i) {
        const LimitChange& change = inWindow[i];
        const double at = double(change.atMs - windowStartWallMs) / 1000.0;
        if (change.limitKbps == 0) {
            std::printf("    %+8.3f s  no limit (the link keeps up)\n", at);
        } else if (change.beside) {
            std::printf("    %+8.3f s  limited to %d kbit/s (its part beside a file transfer, the link at %d kbit/s)\n",
                        at, change.limitKbps, change.linkKbps);
        } else {
            std::printf("    %+8.3f s  limited to %d kbit/s (%d ms waiting in front of the link at %d kbit/s)\n", at,
                        change.limitKbps, change.waitMs, change.linkKbps);
        }
    }
    if (inWindow.size() > std::size_t(LimitChangesShown)) {
        std::printf("    ... and %zu more\n", inWindow.size() - std::size_t(LimitChangesShown));
    }
    std::optional<int> lowest;
    const std::optional<LimitChange> atEnd = inWindow.empty() ? atStart : std::optional(inWindow.back());
    if (atStart && atStart->limitKbps > 0) {
        lowest = atStart->limitKbps;
    }
    for (const LimitChange& change : inWindow) {
        if (change.limitKbps > 0) {
            lowest = std::min(lowest.value_or(change.limitKbps), change.limitKbps);
        }
    }
    std::printf("    lowest limit in the window: %s; at the end: %s\n",
                lowest ? qPrintable(QStringLiteral("%1 kbit/s").arg(*lowest)) : "none",
                qPrintable(describeLimit(atEnd)));
}

// Each message one side's service sent in the window, paired in order with the other side's receptions: the
// messages of one way arrive in the order they were sent.
void Bench::printChatWaits(const char* way, const QByteArray& senderLog, const QByteArray& receiverLog) const
{
    const std::vector<qint64> sent = timesOf(senderLog, "Chat message sent (");
    const std::vector<qint64> received = timesOf(receiverLog, "Chat message received (");
    QStringList waits;
    int lost = 0;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        if (sent[i] < windowStartWallMs || sent[i] > windowEndWallMs()) {
            continue;
        }
        const QString at = QString::number(double(sent[i] - windowStartWallMs) / 1000.0, 'f', 1);
        if (i < received.size() && received[i] <= windowEndWallMs()) {
            waits.append(QStringLiteral("+%1 s: %2 ms").arg(at).arg(received[i] - sent[i]));
        } else {
            // The services run on a little after the window, and a late message may still come then.
            waits.append(QStringLiteral("+%1 s: not arrived within the window%2")
                             .arg(at, i < received.size()
                                          ? QStringLiteral(" (came %1 ms after it was sent)").arg(received[i] - sent[i])
                                          : QString()));
            ++lost;
        }
    }
    std::printf("    %s: %lld sent, %d not arrived; %s\n", way, static_cast<long long>(waits.size()), lost,
                waits.isEmpty() ? "none sent in the window" : qPrintable(waits.join(QStringLiteral(", "))));
}

void Bench::printDownload() const
{
    const double seconds = double(windowEndUs - windowStartUs) / 1e6;
    const double bytes = double(*options.downloadMiB) * 1024 * 1024;
    const QStringList status = downloadAtEnd.split(QLatin1Char(' '));
    std::printf("  Download of %d MiB from the Target (asked for %.1f s before the window's start): ",
                *options.downloadMiB, double(windowStartUs - downloadAskedUs) / 1e6);
    if (status.value(1) == QLatin1String("done")) {
        const double doneS = status.value(2).toDouble() / 1000.0;
        std::printf("completed after %.1f s, %.1f KB/s while it ran; %.1f KB/s over the window\n", doneS,
                    bytes / 1000.0 / std::max(doneS, 0.001), bytes / 1000.0 / seconds);
    } else if (status.value(1) == QLatin1String("running")) {
        const int percent = status.value(2).toInt();
        std::printf("not completed, %d %% received by the window's end: %.1f KB/s over the window (to 1 %% of the "
                    "file)\n",
                    percent, bytes * percent / 100.0 / 1000.0 / seconds);
    } else {
        std::printf("%s\n", qPrintable(downloadAtEnd));
    }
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
    const QString linkText = shape ? QStringLiteral("link shaped to %1 kbit/s each way with a %2 ms round trip")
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
        std::uint64_t bytes = 0;
        for (const QList<QByteArray>& fields : stageLines(masterServiceLog, "received", from, to)) {
            bytes += fields.value(2).mid(1).toULongLong(); // "<us> us (<n> bytes)"
        }
        const double spanS = double(to - from + 1) / 1e6;
        std::printf("    %3.0f-%3.0f s  p50 %8.1f ms  p99 %8.1f ms  (%zu frames)  video %7.1f KB/s  seen %4.1f/s\n",
                    double(from - windowStartUs) / 1e6, double(to - windowStartUs) / 1e6, percentile(ms, 0.5),
                    percentile(ms, 0.99), ms.size(), double(bytes) / 1000.0 / spanS, double(ms.size()) / spanS);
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
        shape ? qPrintable(QStringLiteral("; %1 packets dropped by the shaped link over the run (%2 in drop-outs)")
                               .arg(network->packetsDropped())
                               .arg(network->packetsDroppedInDropOuts()))
              : "");
    if (outageStartUs >= 0) {
        std::printf("  Drop-out: the link took nothing from %+.1f s for %d ms; %llu packets lost in it\n",
                    double(outageStartUs - windowStartUs) / 1e6, *options.outageMs,
                    static_cast<unsigned long long>(network->packetsDroppedInDropOuts() - lostBeforeOutage));
    }
    printLimits(targetServiceLog);
    if (driving()) {
        std::printf("  Chat messages, sending service's log line to receiving service's (one every %lld s each way):\n",
                    static_cast<long long>(ChatEvery.count()));
        printChatWaits("Master -> Target", masterServiceLog, targetServiceLog);
        printChatWaits("Target -> Master", targetServiceLog, masterServiceLog);
        printDownload();
    }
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
        if (options.rttMs) {
            shape->oneWayDelay = std::chrono::microseconds(*options.rttMs * 500);
        }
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
    if (driving()) {
        // The Master's file manager browses from the volume list: the Target's home is a volume of its own there.
        harness->target().addVolume(harness->target().user().home());
        if (!makeDownloadFile()) {
            std::fprintf(stderr, "glass_to_glass_bench: cannot write the file to download in the Target's home\n");
            return 1;
        }
    }
    const std::optional<QString> id = harness->startServices(Password);
    if (!id) {
        std::fprintf(stderr, "glass_to_glass_bench: %s\n", qPrintable(harness->startError()));
        return 1;
    }
    targetId = *id;
    client = harness->shareProgram(LocalSessionBuild + QStringLiteral("/src/ui/KivantoClient"),
                                   QStringLiteral("KivantoClient"));
    if (driving()) {
        driver = harness->shareProgram(QStringLiteral(KIVANTO_E2E_MASTER), QStringLiteral("master/KivantoClient"));
    }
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
    if (!measure()) {
        return 1;
    }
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
                     "[--rtt MS] [--relay] [--outage-at S --outage-ms MS] [--download MIB]\n"
                     "  (--rtt and --outage-* need --shaped or --kbps; S lies within the measured seconds)\n");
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
