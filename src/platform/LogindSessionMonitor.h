#pragma once

#include "platform/LogindSession.h"

#include <QList>
#include <QObject>
#include <QString>

#include <chrono>

class QDBusObjectPath;
class QProcess;

namespace kivanto::platform {

// Follows logind on the system D-Bus and starts the desktop client's user unit in new graphical sessions.
// Lives on the service's main thread. The logind reads are synchronous calls, each bounded by
// DBusCallTimeout; the launch runs systemctl as a watched child process and reports its end in the log, so
// the event loop never waits for the user's service manager.
class LogindSessionMonitor : public QObject {
    Q_OBJECT

public:
    // logind answers locally within milliseconds; a wedged one costs at most this per call.
    static constexpr std::chrono::milliseconds DBusCallTimeout{5000};
    static constexpr std::chrono::milliseconds DefaultLaunchKillLimit{60000};

    struct Options {
        // A systemctl run still going after this long is killed and reported with -1.
        std::chrono::milliseconds launchKillLimit = DefaultLaunchKillLimit;
    };

    explicit LogindSessionMonitor(QObject* parent = nullptr);
    LogindSessionMonitor(const Options& options, QObject* parent = nullptr);
    ~LogindSessionMonitor() override;

    // Subscribes to logind's SessionNew and SessionRemoved; true while subscribed. Calling it again after a
    // failure tries again.
    bool start();
    void stop();

    // Begins `systemctl --user --machine=USER@.host start kivanto-client.service` and returns at once; true
    // when the run was begun. Its end is logged when systemctl exits, fails to start or is killed.
    bool launchAgentForSession(const LogindSession& session);
    QList<LogindSession> listActiveGraphicalSessions();

signals:
    void graphicalSessionStarted(const kivanto::platform::LogindSession& session);
    void sessionEnded(const QString& sessionId);

public slots:
    void onSessionNew(const QString& sessionId, const QDBusObjectPath& objectPath);
    void onSessionRemoved(const QString& sessionId, const QDBusObjectPath& objectPath);

private:
    bool fetchSession(const QString& objectPath, LogindSession& session);
    void reportLaunch(QProcess* process, const QString& user, int result);

    bool subscribed = false;
    const Options options;
};

} // namespace kivanto::platform
