/*
 * Writes executable shell scripts into a temporary directory and parses what they log. add()
 * builds a script that first appends one line to a per-program log file, holding its process ID
 * and each argument joined by FieldSeparator, and then hangs, sleeps, signals itself or exits as
 * the Behaviour says. calls() reads that log back, keeping only complete lines. The log file's
 * name starts with a dot and differs from the script's, so remove() deletes the program and leaves
 * its record.
 */
#include "support/FakePrograms.h"

#include <QFile>
#include <QStandardPaths>

#include <gtest/gtest.h>

namespace kivanto::test {
namespace {

// The script makes its separator with printf from an octal escape; both must name the same byte,
// or calls() splits lines wrongly.
constexpr char FieldSeparator = '\x1f';

// The script runs with whatever PATH the test set, so the tools it needs are named by their full path.
QString tool(const QString& name)
{
    const QString found = QStandardPaths::findExecutable(name);
    // Falls back to /bin/<name> when no such program is found, e.g. /bin/sleep.
    return found.isEmpty() ? QStringLiteral("/bin/") + name : found;
}

QByteArray shellQuoted(const QString& text)
{
    // Wraps the text in single quotes and turns each embedded quote into '\'' so the shell reads
    // it literally, e.g. it's becomes 'it'\''s'.
    return "'" + QFile::encodeName(text).replace("'", "'\\''") + "'";
}

} // namespace

FakePrograms::FakePrograms()
{
    if (!dir.isValid()) {
        ADD_FAILURE() << "FakePrograms: no temporary directory";
    }
}

QString FakePrograms::logPath(const QString& name) const
{
    return dir.filePath(QStringLiteral(".%1.calls").arg(name));
}

void FakePrograms::add(const QString& name, const Behaviour& behaviour)
{
    // One write per run keeps the lines of concurrent runs apart.
    QByteArray script = "#!/bin/sh\n"
                        "separator=$(printf '\\037')\n"
                        "line=$$\n"
                        "for argument in \"$@\"; do line=\"$line$separator$argument\"; done\n"
                        "printf '%s\\n' \"$line\" >>"
                        + shellQuoted(logPath(name)) + "\n";
    const QByteArray sleep = shellQuoted(tool(QStringLiteral("sleep")));
    // exec replaces the shell, so the lines after it never run; the log line is already written by
    // then.
    if (behaviour.hang) {
        script += "exec " + sleep + " infinity\n";
    }
    // The delay becomes seconds with three decimals, e.g. 20 ms gives 0.020.
    if (behaviour.delay.count() > 0) {
        script +=
            sleep + " " + QByteArray::number(static_cast<double>(behaviour.delay.count()) / 1000.0, 'f', 3) + "\n";
    }
    if (behaviour.signal != 0) {
        // The exit line below runs only if this signal does not end the shell.
        script += "kill -" + QByteArray::number(behaviour.signal) + " $$\n";
    }
    script += "exit " + QByteArray::number(behaviour.exitCode) + "\n";

    QFile file(dir.filePath(name));
    // Truncate lets add() rewrite an existing program; group and others also get read and execute
    // permission.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(script) != script.size()
        || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
                                | QFileDevice::ExeOther)) {
        ADD_FAILURE() << "FakePrograms: cannot write " << file.fileName().toStdString();
    }
}

void FakePrograms::remove(const QString& name)
{
    QFile::remove(dir.filePath(name));
}

QList<FakePrograms::Call> FakePrograms::calls(const QString& name) const
{
    QFile log(logPath(name));
    if (!log.open(QIODevice::ReadOnly)) {
        return {};
    }
    QList<Call> result;
    const QByteArray content = log.readAll();
    // A run may be writing its line right now; only complete lines count.
    const QList<QByteArray> lines = content.left(content.lastIndexOf('\n') + 1).split('\n');
    for (const QByteArray& line : lines) {
        if (line.isEmpty()) {
            continue;
        }
        QList<QByteArray> fields = line.split(FieldSeparator);
        Call call;
        // The first field is the shell's $$, which is the pid QProcess reports because sh runs the
        // script in that process; a run without arguments leaves only this field and gives an
        // empty argument list.
        call.processId = fields.takeFirst().toLongLong();
        for (const QByteArray& field : fields) {
            call.arguments.append(QFile::decodeName(field));
        }
        result.append(call);
    }
    return result;
}

} // namespace kivanto::test
