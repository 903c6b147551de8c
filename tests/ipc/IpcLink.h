#pragma once

#include "ipc/IpcTestSupport.h"
#include "ipc/OfflineCollaborators.h"

#include "core/SettingsController.h"
#include "core/account/AuthController.h"
#include "ipc/server/ServiceIpcServer.h"
#include "network/backend/ApiClient.h"
#include "session/SessionManager.h"

#include "support/LogCapture.h"
#include "support/TestUser.h"
#include "support/WaitFor.h"

#include <QStringList>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace kivanto::test {

// The server in the test process (root, group 0) on a socket and segments of the test's own, and the peer
// program as the desktop client, run as test user A with group 0.
class IpcLink {
public:
    // `log` records the process's log lines for the tests' checks.
    explicit IpcLink(LogCapture& log)
        : log(log)
    {
        options.socketPath = programs.root() + QStringLiteral("/run/service.sock");
        options.frameSegmentName = segments.frame;
        options.captureSegmentName = segments.capture;
    }

    // Empty when the link can be built here; else why not.
    std::string unavailable() const
    {
        if (::geteuid() != 0) {
            return "needs root: the peers run as a test user";
        }
        if (!user.available()) {
            return user.skipReason().toStdString();
        }
        return programs.ready() ? std::string() : "the peer programs could not be copied";
    }

    void startServer(AuthController* auth, SessionManager* session, SettingsController* settings, ApiClient* api)
    {
        server = std::make_unique<ServiceIpcServer>(auth, session, settings, api, nullptr, options);
        server->start();
    }

    // A held KivantoClient of user A whose admission STATE (and what follows it at once) has arrived.
    std::unique_ptr<IpcPeer> admit(bool copyFrames = false)
    {
        QStringList peerOptions{QStringLiteral("--hold")};
        if (copyFrames) {
            peerOptions << QStringLiteral("--frames") << QString::fromStdString(segments.frame);
        }
        auto peer = std::make_unique<IpcPeer>(programs.client(), options.socketPath, RunAs::userAndGroup(user.uid(), 0),
                                              peerOptions);
        EXPECT_TRUE(peer->waitForMessages(1)) << peer->errors().toStdString();
        return peer;
    }

    // Sends a command, then an unknown command as a marker, and waits for the marker's ERROR: what came in
    // between is the command's answer (the service answers in order; what other sources send may be mixed in).
    static std::vector<nlohmann::json> answer(IpcPeer& peer, const std::string& command)
    {
        const std::size_t before = peer.messages().size();
        peer.send(command);
        peer.send(R"({"type":"MARK"})");
        const auto marker = [&](const std::vector<nlohmann::json>& all) {
            return std::find_if(all.begin() + std::ptrdiff_t(std::min(before, all.size())), all.end(),
                                [](const nlohmann::json& message) {
                                    return message.value("type", "") == "ERROR"
                                           && message.value("message", "") == "Unknown command: MARK";
                                });
        };
        EXPECT_TRUE(waitFor([&] {
            const std::vector<nlohmann::json> all = peer.messages();
            return marker(all) != all.end();
        })) << command;
        const std::vector<nlohmann::json> all = peer.messages();
        return {all.begin() + std::ptrdiff_t(std::min(before, all.size())), marker(all)};
    }

    static std::vector<std::string> types(const std::vector<nlohmann::json>& messages)
    {
        std::vector<std::string> found;
        for (const nlohmann::json& message : messages) {
            found.push_back(message.value("type", "(none)"));
        }
        return found;
    }

    // Lines at `level` whose text starts with `prefix`, leaving out the marker's.
    std::vector<std::string> logged(spdlog::level::level_enum level, const std::string& prefix = {}) const
    {
        std::vector<std::string> found;
        for (const LogCapture::Line& line : log.lines()) {
            if (line.level == level && line.text.starts_with(prefix) && line.text.find("'MARK'") == std::string::npos) {
                found.push_back(line.text);
            }
        }
        return found;
    }

    LogCapture& log;
    TestUser user;
    IpcPrograms programs;
    SegmentNames segments;
    ServiceIpcServer::Options options;
    std::unique_ptr<ServiceIpcServer> server;
};

} // namespace kivanto::test
