#pragma once

#include <QDBusConnection>
#include <QString>
#include <QVariantMap>
#include <QtGlobal>

#include <memory>

class QProcess;

namespace kivanto::test {

// logind as python3-dbusmock's logind template, in its own process on the bus at `busAddress` (the code under
// test calls logind synchronously, so a stand-in inside the test's thread would deadlock). The template's
// ListSessions lists the objects whose path contains "/session/". Sessions it adds have the type "test" and no
// signal is emitted by itself: tests set properties and emit SessionNew / SessionRemoved explicitly. Failed
// calls to the mock fail the running test. Stopped by its process ID; stop() returns once the bus name is free.
class FakeLogind {
public:
    static constexpr const char* ServiceName = "org.freedesktop.login1";
    static constexpr const char* ManagerPath = "/org/freedesktop/login1";
    static constexpr const char* ManagerInterface = "org.freedesktop.login1.Manager";
    static constexpr const char* SessionInterface = "org.freedesktop.login1.Session";

    explicit FakeLogind(const QString& busAddress);
    ~FakeLogind();
    FakeLogind(const FakeLogind&) = delete;
    FakeLogind& operator=(const FakeLogind&) = delete;

    // True once the stand-in owns "org.freedesktop.login1".
    bool isRunning() const;
    void stop();

    // The template's AddSession: a session of type "test" with its seat and user; returns its object path.
    QString addSession(const QString& id, const QString& seat, quint32 uid, const QString& user, bool active);
    // Sets (or adds) properties of the Session interface on any object.
    void setSessionProperties(const QString& objectPath, const QVariantMap& properties);
    // An object with the Session interface and only these properties (no seat or user objects made).
    void addSessionObject(const QString& objectPath, const QVariantMap& properties);
    void removeObject(const QString& objectPath);
    // Adds or replaces a method of the manager; `code` is the mock's Python body (sets `ret` or raises).
    void setManagerMethod(const QString& name, const QString& inSignature, const QString& outSignature,
                          const QString& code);
    void emitSessionNew(const QString& id, const QString& objectPath);
    void emitSessionRemoved(const QString& id, const QString& objectPath);

private:
    bool nameOwned() const;
    void callMock(const QString& objectPath, const QString& method, const QVariantList& arguments);
    void emitManagerSignal(const QString& name, const QString& id, const QString& objectPath);

    std::unique_ptr<QProcess> process;
    QString connectionName;
    QDBusConnection bus;
};

} // namespace kivanto::test
