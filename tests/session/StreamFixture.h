#pragma once

#include "session/SessionFixture.h"
#include "session/StreamTestSupport.h"

#include <QByteArray>

#include <string>
#include <vector>

namespace kivanto::test {

// One engine streaming against the scripted peer over the relay: what the peer sends, and what the engine
// makes of it. Every delivery waits until the engine has taken the message (its bytesReceived), so what the
// message does is seen right after.
class StreamFixture : public SessionFixture {
public:
    void SetUp() override
    {
        SessionFixture::SetUp();
        addStreamPrinters();
    }

    SignalRecorder& engineSignals() { return side->events(); }

    // Sends raw bytes from the peer and waits until the engine has taken them.
    bool deliverRaw(ChannelType channel, const QByteArray& bytes)
    {
        const int before = engineSignals().count(QStringLiteral("bytesReceived"));
        return peer->sendRaw(channel, bytes) && engineSignals().wait(QStringLiteral("bytesReceived"), before + 1);
    }
    bool deliverSealed(ChannelType channel, const QByteArray& plaintext)
    {
        return deliverRaw(channel, peer->seal(plaintext));
    }
    bool deliverControl(std::uint8_t type, const QByteArray& payload = {})
    {
        return deliverSealed(ChannelType::Control, QByteArray(1, char(type)) + payload);
    }
    bool deliverCommand(const QByteArray& text) { return deliverControl(SessionManager::MSG_SESSION_COMMAND, text); }

    // The engine's signal lines since the last clear, leaving out the byte counters.
    QStringList signalsWithoutCounters()
    {
        QStringList kept;
        for (const QString& line : engineSignals().lines()) {
            if (!line.startsWith(QLatin1String("bytesReceived(")) && !line.startsWith(QLatin1String("bytesSent("))) {
                kept.append(line);
            }
        }
        return kept;
    }

    // The lines logged since markLog() at `level` or above, as "level: text".
    std::vector<std::string> loggedSinceMarkAtLeast(spdlog::level::level_enum level) const
    {
        std::vector<std::string> kept;
        const std::vector<LogCapture::Line> lines = logs.lines();
        for (std::size_t i = std::min(logMark, lines.size()); i < lines.size(); ++i) {
            if (lines[i].level >= level) {
                kept.push_back(std::string(spdlog::level::to_string_view(lines[i].level).data()) + ": "
                               + lines[i].text);
            }
        }
        return kept;
    }
};

} // namespace kivanto::test
