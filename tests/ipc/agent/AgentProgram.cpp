// The desktop client's real IPC link, driven line by line: a ServiceIpcClient in a program of its own, built
// as "KivantoClient" so the service admits it. It is the real session agent too: START_CAPTURE captures the
// screen of this session (PipeWire under Wayland, else X11) into the capture segment, and INPUT_INJECT goes to
// libei or XTest.
//
//   KivantoClient [--socket PATH] [--frame-segment NAME] [--capture-segment NAME] [--service-uid UID]
//                 [--reconnect-ms FIRST,MAX] [--log-level LEVEL] [--connect]
//
// Without an option the production values hold. --connect runs connectToService at start.
// Each line on stdin is one call, {"call":NAME,"args":[...]}:
//   connectToService, disconnect, isConnected, sessionState, unattendedAccessEnabled, sendCommand [message],
//   every sender of the client with its arguments in order (sendInputEvent [event as its JSON form]), quit.
// A call with a result reports {"result":NAME,"value":...}; a line that is no such call {"bad_call":...}.
// The end of stdin ends the program.
//
// stdout gets one JSON line per signal, {"signal":NAME,"args":[...]} with "t_ns" from the monotonic clock.
// frameDecoded reports the picture's sizes, an FNV-1a checksum of each plane and its first 8 Y bytes as a
// little-endian number ("yHead", a mark a sender can put there) instead of its bytes, and as "t_ns" the time
// of the emission, before the checksums. The log goes to stderr.

#include "core/JsonFields.h"
#include "core/Logging.h"
#include "core/SessionState.h"
#include "ipc/client/ServiceIpcClient.h"
#include "ipc/protocol/IpcInputEvent.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QStringList>

#include <nlohmann/json.hpp>
#include <spdlog/sinks/stdout_sinks.h>

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>

namespace {

using json = nlohmann::json;
using kivanto::ServiceIpcClient;

// Nanoseconds on CLOCK_MONOTONIC, so the time stamps of different lines still compare correctly
// when the wall clock is changed.
std::int64_t nowNs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Takes the line by value so it can add a time stamp; a caller that sets "t_ns" itself keeps its
// own value, as frameDecoded does.
void print(json line)
{
    if (!line.contains("t_ns")) {
        line["t_ns"] = nowNs();
    }
    const std::string text = kivanto::compactJson(line) + "\n";
    // Flushed after every line: stdout to a pipe is fully buffered, and the reader waits on each
    // line as it comes.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Signals without arguments report an empty array, never a missing "args".
void emitted(const char* name, json args = json::array())
{
    print({{"signal", name}, {"args", std::move(args)}});
}

// 64-bit FNV-1a: each byte is XORed in, then the hash is multiplied by the FNV prime; an empty
// plane leaves the offset basis unchanged.
std::uint64_t fnv1a(const std::vector<std::uint8_t>& bytes)
{
    std::uint64_t hash = 1469598103934665603ULL;
    for (const std::uint8_t byte : bytes) {
        hash = (hash ^ byte) * 1099511628211ULL;
    }
    return hash;
}

// Byte i goes to bits 8i to 8i+7; with fewer than 8 bytes the high bytes stay zero, so {0x01,
// 0x02} gives 0x0201 = 513.
std::uint64_t head(const std::vector<std::uint8_t>& bytes)
{
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8 && i < bytes.size(); ++i) {
        value |= std::uint64_t{bytes[i]} << (8 * i);
    }
    return value;
}

// QString::toStdString yields UTF-8, so non-ASCII text survives into the JSON.
std::string utf8(const QString& text)
{
    return text.toStdString();
}

// A missing argument (json::out_of_range) or one that is not a string (json::type_error) throws a
// json::exception, which runLine reports as bad_call.
QString text(const json& args, std::size_t index)
{
    return QString::fromStdString(args.at(index).get<std::string>());
}

// Each connection turns one client signal into one stdout line, so the test sees the signals in
// the order they were emitted.
void reportSignals(ServiceIpcClient& client)
{
    using C = ServiceIpcClient;
    QObject::connect(&client, &C::authenticated, [](const QString& id) { emitted("authenticated", {utf8(id)}); });
    QObject::connect(&client, &C::authenticationFailed,
                     [](const QString& error) { emitted("authenticationFailed", {utf8(error)}); });
    QObject::connect(&client, &C::stateChanged, [](kivanto::SessionState state) {
        emitted("stateChanged", {utf8(kivanto::sessionStateToString(state))});
    });
    // The frame is summarised instead of dumped: its sizes, a checksum per plane and the first 8 Y
    // bytes are enough to compare pictures.
    QObject::connect(&client, &C::frameDecoded, [](const std::shared_ptr<kivanto::DecodedFrame>& frame) {
        // The time of the emission, before the checksums.
        const std::int64_t at = nowNs();
        print({{"signal", "frameDecoded"},
               {"t_ns", at},
               {"width", frame->width},
               {"height", frame->height},
               {"yStride", frame->yStride},
               {"uvStride", frame->uvStride},
               {"yBytes", frame->yPlane.size()},
               {"uvBytes", frame->uvPlane.size()},
               {"yChecksum", fnv1a(frame->yPlane)},
               {"uvChecksum", fnv1a(frame->uvPlane)},
               {"yHead", head(frame->yPlane)}});
    });
    QObject::connect(&client, &C::sessionError, [](const QString& error) { emitted("sessionError", {utf8(error)}); });
    QObject::connect(&client, &C::statsUpdated, [](const kivanto::ConnectionStats& s) {
        // The stats travel as a single object inside the args array, keyed by the struct's field
        // names.
        emitted("statsUpdated", {{{"fps", s.fps},
                                  {"latency_ms", s.latency_ms},
                                  {"bandwidth_kbps", s.bandwidth_kbps},
                                  {"total_sent", s.total_sent},
                                  {"total_received", s.total_received},
                                  {"dropped_frames", s.dropped_frames},
                                  {"uptime_seconds", s.uptime_seconds}}});
    });
    QObject::connect(&client, &C::chatMessageReceived,
                     [](const QString& from, const QString& message, const QDateTime& time) {
                         // The time becomes milliseconds since the epoch, a plain integer in JSON.
                         emitted("chatMessageReceived", {utf8(from), utf8(message), time.toMSecsSinceEpoch()});
                     });
    QObject::connect(&client, &C::pairingHashChanged,
                     [](const QString& hash) { emitted("pairingHashChanged", {utf8(hash)}); });
    QObject::connect(&client, &C::sessionPasswordChanged,
                     [](const QString& password) { emitted("sessionPasswordChanged", {utf8(password)}); });
    QObject::connect(&client, &C::hasSecurePasswordChanged,
                     [](bool hasSecure) { emitted("hasSecurePasswordChanged", {hasSecure}); });
    QObject::connect(&client, &C::connected, [] { emitted("connected"); });
    QObject::connect(&client, &C::disconnected, [] { emitted("disconnected"); });
    QObject::connect(&client, &C::companyNameChanged,
                     [](const QString& name) { emitted("companyNameChanged", {utf8(name)}); });
    // The client list is already JSON and is passed through unchanged.
    QObject::connect(&client, &C::companyClientsReceived, [](const QString& name, const json& clients) {
        emitted("companyClientsReceived", {utf8(name), clients});
    });
    QObject::connect(&client, &C::remoteMonitorCountReceived,
                     [](int count) { emitted("remoteMonitorCountReceived", {count}); });
    QObject::connect(&client, &C::remoteCaptureResolutionChanged, [](int width, int height) {
        emitted("remoteCaptureResolutionChanged", {width, height});
    });
    QObject::connect(&client, &C::keyFrameRequested, [] { emitted("keyFrameRequested"); });
    QObject::connect(
        &client, &C::fileDirectoryListed, [](const QString& path, const QList<kivanto::FileEntry>& entries) {
            // Each entry becomes an object with name, is_dir and size, kept in the order the
            // client gave them.
            json listed = json::array();
            for (const kivanto::FileEntry& entry : entries) {
                listed.push_back({{"name", utf8(entry.name)}, {"is_dir", entry.is_dir}, {"size", entry.size}});
            }
            emitted("fileDirectoryListed", {utf8(path), listed});
        });
    QObject::connect(&client, &C::fileDownloadProgress, [](const QString& path, int percent) {
        emitted("fileDownloadProgress", {utf8(path), percent});
    });
    QObject::connect(&client, &C::fileDownloadComplete,
                     [](const QString& path) { emitted("fileDownloadComplete", {utf8(path)}); });
    QObject::connect(&client, &C::fileUploadProgress, [](const QString& path, int percent) {
        emitted("fileUploadProgress", {utf8(path), percent});
    });
    QObject::connect(&client, &C::fileUploadComplete, [] { emitted("fileUploadComplete"); });
    QObject::connect(&client, &C::fileError, [](const QString& error) { emitted("fileError", {utf8(error)}); });
}

using Call = std::function<void(ServiceIpcClient&, const json& args)>;

// Output for calls that return something; calls without a result print nothing and show their
// effect only through later signals.
void result(const char* name, json value)
{
    print({{"result", name}, {"value", std::move(value)}});
}

// Returns the one table by reference, so lookups in runLine never rebuild it.
const std::map<std::string, Call>& calls()
{
    using C = ServiceIpcClient;
    // Built once, on first use; the keys are the "call" names of the input protocol. Arguments are
    // read by position, so a missing one or one of the wrong type throws and comes back as
    // bad_call; sendCommand hands its JSON over untouched.
    static const std::map<std::string, Call> table = {
        {"connectToService", [](C& c, const json&) { result("connectToService", c.connectToService()); }},
        {"disconnect", [](C& c, const json&) { c.disconnect(); }},
        {"isConnected", [](C& c, const json&) { result("isConnected", c.isConnected()); }},
        {"sessionState",
         [](C& c, const json&) { result("sessionState", utf8(kivanto::sessionStateToString(c.sessionState()))); }},
        {"unattendedAccessEnabled",
         [](C& c, const json&) { result("unattendedAccessEnabled", c.unattendedAccessEnabled()); }},
        {"sendCommand", [](C& c, const json& a) { c.sendCommand(a.at(0)); }},
        {"endSession", [](C& c, const json&) { c.endSession(); }},
        {"sendInputEvent", [](C& c, const json& a) { c.sendInputEvent(kivanto::inputEventFromJson(a.at(0))); }},
        {"regenerateEphemeralPassword", [](C& c, const json&) { c.regenerateEphemeralPassword(); }},
        {"requestCompanyClients", [](C& c, const json&) { c.requestCompanyClients(); }},
        {"clearSecurePassword", [](C& c, const json&) { c.clearSecurePassword(); }},
        {"setUnattendedAccess", [](C& c, const json& a) { c.setUnattendedAccess(a.at(0).get<bool>()); }},
        {"setClipboardSharing", [](C& c, const json& a) { c.setClipboardSharing(a.at(0).get<bool>()); }},
        {"setDisplayMode", [](C& c, const json& a) { c.setDisplayMode(a.at(0).get<int>()); }},
        {"setMonitorIndex", [](C& c, const json& a) { c.setMonitorIndex(a.at(0).get<int>()); }},
        {"switchRemoteMonitor", [](C& c, const json& a) { c.switchRemoteMonitor(a.at(0).get<int>()); }},
        {"sendSasToRemote", [](C& c, const json&) { c.sendSasToRemote(); }},
        {"setRemoteEncodeResolution",
         [](C& c, const json& a) { c.setRemoteEncodeResolution(a.at(0).get<int>(), a.at(1).get<int>()); }},
        {"initiateSession", [](C& c, const json& a) { c.initiateSession(text(a, 0), text(a, 1)); }},
        {"sendChatMessage", [](C& c, const json& a) { c.sendChatMessage(text(a, 0)); }},
        {"setSecurePassword", [](C& c, const json& a) { c.setSecurePassword(text(a, 0)); }},
        {"setSessionPassword", [](C& c, const json& a) { c.setSessionPassword(text(a, 0)); }},
        {"requestDirectoryListing", [](C& c, const json& a) { c.requestDirectoryListing(text(a, 0)); }},
        {"requestFileDownload", [](C& c, const json& a) { c.requestFileDownload(text(a, 0), text(a, 1)); }},
        {"requestFileUpload", [](C& c, const json& a) { c.requestFileUpload(text(a, 0), text(a, 1)); }},
        {"quit", [](C&, const json&) { QCoreApplication::quit(); }},
    };
    return table;
}

// There are three outcomes: the call runs; an unknown name prints bad_call with the line; or any
// JSON error (unparsable text, no "call", a wrong argument) prints bad_call with the line and the
// library's message.
void runLine(ServiceIpcClient& client, const std::string& line)
{
    try {
        const json call = json::parse(line);
        const auto found = calls().find(call.at("call").get<std::string>());
        if (found == calls().end()) {
            print({{"bad_call", line}});
            return;
        }
        // "args" is optional; without it a call gets an empty array, so a call that needs an
        // argument throws and ends in the catch below.
        found->second(client, call.value("args", json::array()));
    } catch (const json::exception& failure) {
        print({{"bad_call", line}, {"error", failure.what()}});
    }
}

} // namespace

// Options are parsed before the logger and the client exist, so the chosen level and paths apply
// from the first log line and the first connection.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    ServiceIpcClient::Options options;
    bool connectAtStart = false;
    spdlog::level::level_enum level = spdlog::level::info;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& option = arguments[i];
        // The next argument when there is one, else empty; each option that takes a value skips it
        // with ++i, so "--socket" as the last argument sets an empty path.
        const QString value = i + 1 < arguments.size() ? arguments[i + 1] : QString();
        if (option == QLatin1String("--socket")) {
            options.socketPath = value;
            ++i;
        } else if (option == QLatin1String("--frame-segment")) {
            options.frameSegmentName = value.toStdString();
            ++i;
        } else if (option == QLatin1String("--capture-segment")) {
            options.captureSegmentName = value.toStdString();
            ++i;
        } else if (option == QLatin1String("--service-uid")) {
            // toUInt gives 0 for text that is not a number.
            options.serviceUid = value.toUInt();
            ++i;
        } else if (option == QLatin1String("--reconnect-ms")) {
            // "FIRST,MAX" in milliseconds: "100,2000" gives 100 ms and 2000 ms, and a missing or
            // unparsable part becomes 0 ms.
            const QStringList delays = value.split(QLatin1Char(','));
            options.firstReconnectDelay = std::chrono::milliseconds(delays.value(0).toInt());
            options.maxReconnectDelay = std::chrono::milliseconds(delays.value(1).toInt());
            ++i;
        } else if (option == QLatin1String("--log-level")) {
            level = spdlog::level::from_str(value.toStdString());
            ++i;
        } else if (option == QLatin1String("--connect")) {
            connectAtStart = true;
        } else {
            // Any other argument ends the program with status 2 before the client is built.
            std::fprintf(stderr, "unknown option %s\n", qPrintable(option));
            return 2;
        }
    }
    // Logging goes to stderr so that stdout carries nothing but the JSON lines.
    kivanto::installLogger({std::make_shared<spdlog::sinks::stderr_sink_mt>()}, level);

    ServiceIpcClient client(options);
    // Signals are connected before anything can connect, so the first connected or authenticated
    // emission is not lost.
    reportSignals(client);

    std::string pending;
    // Stdin is read through the event loop, so calls run on the thread that created the client, in
    // between its signals.
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        // One read takes at most 64 KiB; a line split across reads waits in pending until its
        // newline arrives.
        char buffer[65536];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        // 0 means end of input and a negative value a read error; the notifier is disabled first
        // so it does not keep firing on the ended stdin while the loop winds down.
        if (got <= 0) {
            input.setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        pending.append(buffer, static_cast<std::size_t>(got));
        // Runs every complete line and leaves the unterminated tail: "a\nb" runs a and keeps b.
        for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            // Blank lines, such as the empty piece between two newlines, are skipped instead of
            // being reported as bad_call.
            if (!line.empty()) {
                runLine(client, line);
            }
        }
    });
    if (connectAtStart) {
        // With --connect the result is printed before the loop starts, in the same form as a
        // connectToService call.
        result("connectToService", client.connectToService());
    }
    // Runs until the quit call or the end of stdin; the exit status is that of the loop.
    return app.exec();
}
