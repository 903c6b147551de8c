#pragma once

#include "platform/PortalMonitor.h"
#include "platform/PortalResponse.h"

#include "core/UniqueFd.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <vector>

class QDBusMessage;

namespace kivanto::platform {

// One screen-cast session of the XDG desktop portal on the session D-Bus: creates it, lets the user (or the
// stored restore token) choose a monitor, asks for keyboard and pointer on the same session, starts it and
// takes the PipeWire remote and, where the compositor offers it, an EIS connection.
//
// Used by the thread that created it, which must run a Qt event dispatcher: every request is a blocking
// method call followed by a nested event loop that waits for the portal's Response, so the thread's other
// events run while the user looks at the portal's dialog. Callers must expect re-entrance during
// createSession() and start().
//
// The two descriptors belong to the session from the reply that brought them until close(); a library that
// takes ownership of one must be given a duplicate. The restore token is a capability and is never logged.
class PortalSession : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds DefaultRequestTimeout{10000};
    // Start shows the chooser dialog, which waits for the user.
    static constexpr std::chrono::milliseconds DefaultStartTimeout{60000};

    struct Options {
        std::chrono::milliseconds requestTimeout = DefaultRequestTimeout;
        std::chrono::milliseconds startTimeout = DefaultStartTimeout;
    };

    explicit PortalSession(QObject* parent = nullptr);
    explicit PortalSession(const Options& options, QObject* parent = nullptr);
    ~PortalSession() override;
    PortalSession(const PortalSession&) = delete;
    PortalSession& operator=(const PortalSession&) = delete;

    bool createSession();
    // Valid after a successful createSession(). A failure leaves the session created until close().
    bool start();
    // Closes the descriptors and the portal's session; harmless in any state and any number of times.
    void close();

    // -1 when none; the session keeps ownership.
    int pipewireFd() const { return pipewireDescriptor.get(); }
    int eisFd() const { return eisDescriptor.get(); }
    const std::vector<PortalMonitor>& monitors() const { return monitorList; }
    bool isStarted() const { return startedFlag; }

    // "kivanto1", "kivanto2", ... for this session's requests.
    QString newToken();

    static bool isAvailable();
    // Runs a session of its own from creation to close and returns its monitors; empty when it failed.
    // Shows the portal's chooser unless the restore token lets the portal skip it.
    static std::vector<PortalMonitor> queryMonitors();
    static std::vector<PortalMonitor> queryMonitors(const Options& options);

signals:
    void started();
    // Start got no answer in time, or was refused.
    void error(const QString& message);
    void sessionClosed();

private:
    // Sends one request and waits for its Response. An error reply comes back as `reply` without waiting.
    PortalResponse request(const QDBusMessage& call, const QString& handleToken, std::chrono::milliseconds timeout,
                           QDBusMessage& reply);
    void readStreams(const QVariantMap& results);
    bool remoteDesktopAvailable() const;

    const QString service;
    const QString objectPath;
    const QString screenCastInterface;
    const QString remoteDesktopInterface;
    const Options options;

    QString sessionHandle;
    QString restoreToken;
    UniqueFd pipewireDescriptor;
    UniqueFd eisDescriptor;
    bool startedFlag = false;
    quint64 tokenCounter = 0;
    std::vector<PortalMonitor> monitorList;
};

} // namespace kivanto::platform
