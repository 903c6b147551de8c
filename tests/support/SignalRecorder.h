#pragma once

#include <QList>
#include <QMetaMethod>
#include <QMetaType>
#include <QObject>
#include <QStringList>
#include <QVariantList>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace kivanto::test {

// Records the signals of one QObject in emission order, each as a line that names the signal and shows its
// arguments: `loginSuccess("123456789")`, `stateChanged(Connected)`, `sessionCreated({"session_id":"s-1"})`,
// `heartbeatSent()`. Text and byte arrays are quoted, with control characters (and, in byte arrays, bytes
// outside printable ASCII) escaped as \n, \r, \t or \xNN; quotes inside are left as they are, since the lines
// are for reading and comparing, not for parsing. Numbers, booleans and enum keys are bare; nlohmann::json is
// dumped compact; a list shows as [a, b]; another type goes through a printer added for it, else QVariant's
// conversion to text (quoted), else shows as <its type name>.
//
// The connections are direct: the object emits on the recorder's thread, and each line is recorded before
// the emit returns.
class SignalRecorder {
public:
    // Every signal of the object's class and its bases below QObject, or only the signals named (any signal,
    // QObject's own included; overloads share a name). A name no signal has throws std::invalid_argument.
    explicit SignalRecorder(const QObject& object, const QStringList& signalNames = {});
    ~SignalRecorder();
    SignalRecorder(const SignalRecorder&) = delete;
    SignalRecorder& operator=(const SignalRecorder&) = delete;

    QStringList lines() const;
    // The lines of one signal only. This and the calls below throw std::invalid_argument for a signal the
    // recorder does not record, which would otherwise read as never emitted.
    QStringList lines(const QString& signalName) const;
    int count(const QString& signalName) const;
    // Each emission's arguments as values, as QSignalSpy keeps them.
    QList<QVariantList> arguments(const QString& signalName) const;
    void clear();

    // Runs the event loop until the signal has been recorded `n` times since the last clear(), or until the
    // timeout; true when it has. Returns at once when it already has, and right after the n-th emission's
    // event otherwise, so what a later event does is not yet seen.
    bool wait(const QString& signalName, int n = 1, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // How every recorder of the test program prints a type it cannot print itself.
    template <typename T>
    static void addPrinter(std::function<QString(const T&)> print)
    {
        addPrinter(QMetaType::fromType<T>(),
                   [print = std::move(print)](const void* value) { return print(*static_cast<const T*>(value)); });
    }
    static void addPrinter(QMetaType type, std::function<QString(const void* value)> print);

private:
    class Receiver;
    struct Waiter;
    struct Emission {
        QString name;
        QString line;
        QVariantList arguments;
    };

    bool records(const QString& signalName) const;
    void requireRecorded(const QString& signalName) const;
    void record(int signal, void** argv);

    std::vector<QMetaMethod> recorded; // in the order of the receiver's method indices
    QList<Emission> emissions;
    Waiter* waiter = nullptr;           // the innermost wait() running
    std::unique_ptr<Receiver> receiver; // last: disconnects before the rest goes
};

} // namespace kivanto::test
