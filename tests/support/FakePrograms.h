#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>

namespace kivanto::test {

// Stand-ins for programs the code under test runs by name: each is a shell script in a temporary directory
// that records its process ID and arguments, may wait, and then exits with a scripted code or kills itself.
// Put directory() on PATH, alone when a program that was not added must be missing. Arguments holding a
// newline or the byte 0x1f are not recorded faithfully.
class FakePrograms {
public:
    struct Behaviour {
        int exitCode = 0;
        std::chrono::milliseconds delay{0}; // before exiting
        bool hang = false;                  // never exits on its own
        int signal = 0;                     // when not 0, ends by this signal instead of exiting
    };
    struct Call {
        qint64 processId = 0;
        QStringList arguments;
    };

    FakePrograms();

    QString directory() const { return dir.path(); }
    // Writes (or rewrites) the program `name`.
    void add(const QString& name, const Behaviour& behaviour);
    void add(const QString& name) { add(name, Behaviour{}); }
    // Takes the program away again; its recorded runs stay.
    void remove(const QString& name);
    // The runs of `name` so far, in the order they started.
    QList<Call> calls(const QString& name) const;

private:
    QString logPath(const QString& name) const;

    QTemporaryDir dir;
};

} // namespace kivanto::test
