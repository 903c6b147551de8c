#pragma once

#include "ipc/IpcTestSupport.h"

#include <QEventLoop>
#include <QProcess>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace kivanto::test {

// The peer program as a plain process: its stdout lines are read as they come, without polling.
class BenchPeer {
public:
    // `options` follow the socket on the program's command line.
    BenchPeer(const QString& program, const QString& socketPath, const RunAs& as, const QStringList& options)
    {
        process.start(QStringLiteral("setpriv"),
                      as.setpriv + QStringList{QStringLiteral("--"), program, QStringLiteral("--socket"), socketPath}
                          + options);
    }
    ~BenchPeer()
    {
        process.kill();
        process.waitForFinished();
    }
    BenchPeer(const BenchPeer&) = delete;
    BenchPeer& operator=(const BenchPeer&) = delete;

    void send(const std::string& line) { process.write(QByteArray::fromStdString(line + "\n")); }

    // The next event line of the kind given; nullopt when the peer ends first.
    std::optional<nlohmann::json> next(const std::string& event)
    {
        for (;;) {
            while (!process.canReadLine()) {
                if (process.state() == QProcess::NotRunning) {
                    return std::nullopt;
                }
                QEventLoop loop;
                QObject::connect(&process, &QProcess::readyReadStandardOutput, &loop, &QEventLoop::quit);
                QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
                loop.exec();
            }
            nlohmann::json line = nlohmann::json::parse(process.readLine().toStdString(), nullptr, false);
            if (line.value("event", "") == event) {
                return line;
            }
        }
    }

private:
    QProcess process;
};

} // namespace kivanto::test
