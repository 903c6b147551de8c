#pragma once

#include "core/SessionState.h"
#include "ipc/client/ServiceIpcClient.h"

#include "support/FakeIpcService.h"
#include "support/LogCapture.h"
#include "support/SignalRecorder.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>

namespace kivanto::test {

// The client's options against a fake service: its socket and segments, its own uid as the service's, and
// reconnection delays short enough for a test.
inline ServiceIpcClient::Options clientOptions(const FakeIpcService& fake)
{
    ServiceIpcClient::Options options;
    options.socketPath = fake.socketPath();
    options.frameSegmentName = fake.frameSegmentName();
    options.captureSegmentName = fake.captureSegmentName();
    options.serviceUid = ::geteuid();
    options.firstReconnectDelay = std::chrono::milliseconds(50);
    options.maxReconnectDelay = std::chrono::milliseconds(400);
    return options;
}

inline void addClientPrinters()
{
    SignalRecorder::addPrinter<SessionState>([](const SessionState& state) { return sessionStateToString(state); });
    SignalRecorder::addPrinter<std::shared_ptr<DecodedFrame>>([](const std::shared_ptr<DecodedFrame>& frame) {
        return frame ? QStringLiteral("%1x%2 y%3 uv%4")
                           .arg(frame->width)
                           .arg(frame->height)
                           .arg(frame->yPlane.size())
                           .arg(frame->uvPlane.size())
                     : QStringLiteral("null");
    });
}

// A fake service, a client of it, the client's signals and the log; the client is made and connected when the
// test has set up what it needs.
class ClientLink : public ::testing::Test {
protected:
    // Makes the client with `options`, records its signals and connects it to the fake.
    void connectWith(const ServiceIpcClient::Options& options)
    {
        client = std::make_unique<ServiceIpcClient>(options);
        recorder = std::make_unique<SignalRecorder>(*client);
        ASSERT_TRUE(client->connectToService());
        ASSERT_TRUE(fake.waitForClient());
    }

    // Sends ERROR "end" and waits for it: everything the fake sent before has been handled.
    bool sync()
    {
        const QString end = QStringLiteral("sessionError(\"end\")");
        const auto before = recorder->lines().count(end);
        fake.send({{"type", "ERROR"}, {"message", "end"}});
        return waitFor([&] { return recorder->lines().count(end) > before; });
    }

    bool waitForLine(const QString& line)
    {
        return waitFor([&] { return recorder->lines().contains(line); });
    }

    // The recorded lines, but for connected() and the sync marker.
    QStringList signalLines() const
    {
        QStringList lines = recorder->lines();
        lines.removeAll(QStringLiteral("connected()"));
        lines.removeAll(QStringLiteral("sessionError(\"end\")"));
        return lines;
    }

    LogCapture log;
    FakeIpcService fake;
    std::unique_ptr<ServiceIpcClient> client;
    std::unique_ptr<SignalRecorder> recorder;
};

// The same with the client connected on the fake's plain options before each test.
class ClientFixture : public ClientLink {
protected:
    void SetUp() override
    {
        addClientPrinters();
        connectWith(clientOptions(fake));
    }
};

} // namespace kivanto::test
