#pragma once

#include "support/DBusDaemon.h"
#include "support/FakePortal.h"
#include "support/PipeWireDaemon.h"

#include <QString>

#include <gtest/gtest.h>

#include <memory>

namespace kivanto::test {

// One private session bus and one PipeWire server for the whole program: Qt makes its session bus connection
// once per process, and the server takes a few seconds to come up. Each test brings its own portal stand-in and
// video source.
class PortalEnvironment : public testing::Environment {
public:
    static PipeWireDaemon& pipewire() { return *server; }

    // A portal with `streams` streams of `size` whose PipeWire remote is the test server.
    static FakePortal::Options portalOptions(int streams = 1, const QString& size = QStringLiteral("64x48"))
    {
        FakePortal::Options options;
        options.streams = streams;
        options.streamSize = size;
        options.pipewireSocket = pipewire().socketPath();
        return options;
    }

    void SetUp() override
    {
        bus = std::make_unique<DBusDaemon>(DBusDaemon::BusType::Session);
        ASSERT_TRUE(bus->isRunning());
        qputenv("DBUS_SESSION_BUS_ADDRESS", bus->address().toUtf8());
        server = std::make_unique<PipeWireDaemon>();
    }
    void TearDown() override
    {
        server.reset();
        bus.reset();
    }

private:
    std::unique_ptr<DBusDaemon> bus;
    static inline std::unique_ptr<PipeWireDaemon> server;
};

} // namespace kivanto::test
