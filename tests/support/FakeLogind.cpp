/*
 * Starts python3-dbusmock with its logind template as a child process on the given bus and drives
 * it over a named D-Bus connection of its own. The constructor connects, launches the interpreter
 * with DBUS_SYSTEM_BUS_ADDRESS pointing at that bus, and polls until the child exits or
 * org.freedesktop.login1 has an owner. stop(), also run by the destructor, terminates the child
 * and waits until the name is released. Each test-facing method goes through callMock, which sends
 * a blocking call on the mock's control interface and turns any non-reply into a test failure.
 */
#include "support/FakeLogind.h"
#include "support/ChildProcess.h"

#include "support/WaitFor.h"

#include <QAtomicInt>
#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QProcess>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>

namespace kivanto::test {

// One method of a mock object as the mock's AddObject takes it: name, in and out signature, Python body.
struct MockMethod {
    QString name;
    QString inSignature;
    QString outSignature;
    QString code;
};

// Writes the four strings in this order as one structure, so a QList<MockMethod> marshals as an
// array of four-string structures; operator>> must read them back in the same order.
QDBusArgument& operator<<(QDBusArgument& argument, const MockMethod& method)
{
    argument.beginStructure();
    argument << method.name << method.inSignature << method.outSignature << method.code;
    argument.endStructure();
    return argument;
}

// qDBusRegisterMetaType needs both directions, even though only the writing one is used here.
const QDBusArgument& operator>>(const QDBusArgument& argument, MockMethod& method)
{
    argument.beginStructure();
    argument >> method.name >> method.inSignature >> method.outSignature >> method.code;
    argument.endStructure();
    return argument;
}

namespace {

constexpr auto StartTimeout = std::chrono::seconds(20);
constexpr const char* MockInterface = "org.freedesktop.DBus.Mock";

QString uniqueConnectionName()
{
    // The atomic counter gives every instance its own connection name, e.g. kivanto-fake-logind-0
    // and then kivanto-fake-logind-1, so one instance's disconnectFromBus cannot close another's
    // connection.
    static QAtomicInt counter;
    return QStringLiteral("kivanto-fake-logind-%1").arg(counter.fetchAndAddRelaxed(1));
}

} // namespace

FakeLogind::FakeLogind(const QString& busAddress)
    : process(std::make_unique<QProcess>())
    , connectionName(uniqueConnectionName())
    , bus(QDBusConnection::connectToBus(busAddress, connectionName))
{
    // Must run before addSessionObject marshals its empty QList<MockMethod>.
    qDBusRegisterMetaType<MockMethod>();
    qDBusRegisterMetaType<QList<MockMethod>>();
    // Without a connection no process is started, so isRunning() is false and stop() returns at
    // once.
    if (!bus.isConnected()) {
        ADD_FAILURE() << "FakeLogind: cannot connect to " << busAddress.toStdString();
        return;
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The mock is started with --system, so it joins whatever bus this variable names, here the
    // test's bus instead of the machine's system bus.
    environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), busAddress);
    process->setProcessEnvironment(environment);
    // The mock logs every call on its standard output; errors still reach the test's output.
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Runs in the child before exec: the kernel sends it SIGTERM when the parent thread dies, so a
    // crashed test does not leave a mock holding the name.
    process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    // The distribution's interpreter: another python3 on PATH may lack the D-Bus modules.
    process->start(QStringLiteral("/usr/bin/python3"),
                   {QStringLiteral("-m"), QStringLiteral("dbusmock"), QStringLiteral("--system"),
                    QStringLiteral("--template"), QStringLiteral("logind")});
    // Waiting ends early if the interpreter exits; a timeout and an early exit both fail the test,
    // and stop() then ends a child that is up but never took the name.
    if (!waitFor([this] { return process->state() == QProcess::NotRunning || nameOwned(); }, StartTimeout)
        || !isRunning()) {
        ADD_FAILURE() << "FakeLogind: the logind stand-in did not come up: " << process->errorString().toStdString();
        stop();
    }
}

FakeLogind::~FakeLogind()
{
    stop();
    // The copy held here is replaced before disconnectFromBus, so no handle still refers to the
    // named connection when it is closed.
    bus = QDBusConnection(QString());
    QDBusConnection::disconnectFromBus(connectionName);
}

bool FakeLogind::nameOwned() const
{
    // Asks the bus daemon synchronously; a failed query yields false, so a dead connection reads
    // as not owned.
    return bus.isConnected() && bus.interface()->isServiceRegistered(QString::fromLatin1(ServiceName)).value();
}

bool FakeLogind::isRunning() const
{
    return process->state() == QProcess::Running && nameOwned();
}

void FakeLogind::stop()
{
    // Returns at once when the child never started or has already ended, so the destructor can
    // call it after a failed constructor.
    if (process->state() == QProcess::NotRunning) {
        return;
    }
    terminateChild(*process);
    // The bus frees the name when it sees the connection close; a later stand-in must be able to take it.
    if (!waitFor([this] { return !nameOwned(); }, StartTimeout)) {
        ADD_FAILURE() << "FakeLogind: org.freedesktop.login1 still owned after the stand-in ended";
    }
}

void FakeLogind::callMock(const QString& objectPath, const QString& method, const QVariantList& arguments)
{
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(ServiceName), objectPath,
                                                       QString::fromLatin1(MockInterface), method);
    call.setArguments(arguments);
    // Blocks up to 10000 ms without running the event loop; an error reply and a timeout both
    // arrive as ErrorMessage and fail the current test without stopping it.
    const QDBusMessage reply = bus.call(call, QDBus::Block, 10000);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        ADD_FAILURE() << "FakeLogind: " << method.toStdString() << " on " << objectPath.toStdString()
                      << " failed: " << reply.errorMessage().toStdString();
    }
}

QString FakeLogind::addSession(const QString& id, const QString& seat, quint32 uid, const QString& user, bool active)
{
    callMock(QString::fromLatin1(ManagerPath), QStringLiteral("AddSession"), {id, seat, uid, user, active});
    // The path is built from the id rather than read from the reply, e.g. id c1 gives
    // /org/freedesktop/login1/session/c1.
    return QStringLiteral("/org/freedesktop/login1/session/") + id;
}

void FakeLogind::setSessionProperties(const QString& objectPath, const QVariantMap& properties)
{
    // UpdateProperties takes the interface name and the map, and applies them to the object at
    // objectPath.
    callMock(objectPath, QStringLiteral("UpdateProperties"), {QString::fromLatin1(SessionInterface), properties});
}

void FakeLogind::addSessionObject(const QString& objectPath, const QVariantMap& properties)
{
    // AddObject takes path, interface, properties and a method list; the empty QList<MockMethod>
    // marshals as an empty array of structures, which is why the constructor registers that type.
    callMock(QString::fromLatin1(ManagerPath), QStringLiteral("AddObject"),
             {objectPath, QString::fromLatin1(SessionInterface), properties, QVariant::fromValue(QList<MockMethod>{})});
}

void FakeLogind::removeObject(const QString& objectPath)
{
    callMock(QString::fromLatin1(ManagerPath), QStringLiteral("RemoveObject"), {objectPath});
}

void FakeLogind::setManagerMethod(const QString& name, const QString& inSignature, const QString& outSignature,
                                  const QString& code)
{
    callMock(QString::fromLatin1(ManagerPath), QStringLiteral("AddMethod"),
             {QString::fromLatin1(ManagerInterface), name, inSignature, outSignature, code});
}

void FakeLogind::emitManagerSignal(const QString& name, const QString& id, const QString& objectPath)
{
    // The signature "so" must match the two arguments: the id as a string and the path wrapped in
    // QDBusObjectPath so that it marshals as an object path, not a string.
    callMock(QString::fromLatin1(ManagerPath), QStringLiteral("EmitSignal"),
             {QString::fromLatin1(ManagerInterface), name, QStringLiteral("so"),
              QVariantList{id, QVariant::fromValue(QDBusObjectPath(objectPath))}});
}

// Sent only when a test asks; AddSession does not send it.
void FakeLogind::emitSessionNew(const QString& id, const QString& objectPath)
{
    emitManagerSignal(QStringLiteral("SessionNew"), id, objectPath);
}

void FakeLogind::emitSessionRemoved(const QString& id, const QString& objectPath)
{
    emitManagerSignal(QStringLiteral("SessionRemoved"), id, objectPath);
}

} // namespace kivanto::test
