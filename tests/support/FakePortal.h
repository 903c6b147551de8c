#pragma once

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <memory>
#include <optional>

class QProcess;

namespace kivanto::test {

// The desktop portal's ScreenCast and RemoteDesktop interfaces as a python-dbus process of its own
// (support/fake_portal.py) on the session bus named by DBUS_SESSION_BUS_ADDRESS, which must be exported
// first. It answers each request with Request.Response on the path derived from the caller's unique name and
// the handle token, and logs every call with its options; calls() reads that log. Stopped by its process ID;
// stop() returns once the portal's name is free again.
class FakePortal {
public:
    struct Options {
        QMap<QString, int> codes;       // the Response code of a request step: "CreateSession" -> 1
        QStringList errors;             // steps whose method call gets a D-Bus error reply
        QStringList silent;             // request steps that never get a Response
        bool answerBeforeReply = false; // each Response goes out before the method's reply
        int startDelayMs = 0;           // the Start answer is held this long, as a consent dialog holds it
        int streams = 1;                // in the Start answer: node IDs 40, 41, ...
        QString streamSize = QStringLiteral("1920x1080");
        bool noPosition = false; // streams without "position"
        bool noSize = false;     // streams without "size"
        QStringList wrongTypes;  // "session_handle", "streams", "position", "size"
        bool emptySessionHandle = false;
        std::optional<QString> restoreToken; // "restore_token" of the Start answer
        bool noRemoteDesktop = false;
        QString pipewireSocket; // OpenPipeWireRemote connects here; empty: one end of a socket pair
        QString eisSocket;      // ConnectToEIS connects here; empty: one end of a socket pair
    };

    // The error text of a step in `errors`, as the portal's D-Bus error reply carries it.
    static QString errorText(const QString& step) { return QStringLiteral("fake portal: %1 refused").arg(step); }

    FakePortal();
    explicit FakePortal(const Options& options);
    ~FakePortal();
    FakePortal(const FakePortal&) = delete;
    FakePortal& operator=(const FakePortal&) = delete;

    // True once the stand-in owns "org.freedesktop.portal.Desktop".
    bool isRunning() const;
    qint64 processId() const;
    void stop();

    // Every call so far in order: {"method": ..., "sender": ..., "session": ..., "options": {key: [signature,
    // value]}}; Close calls carry "path".
    QList<QJsonObject> calls() const;
    QList<QJsonObject> calls(const QString& method) const;
    int count(const QString& method) const;
    // Runs the event loop until `method` has been called `n` times in all.
    bool waitForCalls(const QString& method, int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    QTemporaryDir directory;
    std::unique_ptr<QProcess> process;
};

} // namespace kivanto::test
