/*
 * Wires the service's collaborators to one another on a sandboxed credentials path, with the
 * settings and the API client given the same loopback URL.
 */
#pragma once

#include "core/SettingsController.h"
#include "core/account/AuthController.h"
#include "network/backend/ApiClient.h"
#include "network/backend/HeartbeatService.h"
#include "network/backend/SignalingClient.h"
#include "session/SessionManager.h"

#include "support/SettingsSandbox.h"

#include <QUrl>

namespace kivanto::test {

// The service's collaborators on a settings store of the test's own; nothing reaches a backend.
struct OfflineCollaborators {
    OfflineCollaborators()
        : settings(sandbox.credentialsPath(), {QUrl(QStringLiteral("https://127.0.0.1:9"))})
        , api(QUrl(QStringLiteral("https://127.0.0.1:9")))
        , heartbeat(&api)
        , auth(&api, &signaling, &heartbeat, &settings)
        , session(&api, &signaling)
    {
    }

    // Declaration order is construction order: the sandbox comes before settings, which reads its
    // path, and each member comes after whatever it is handed a pointer to.
    SettingsSandbox sandbox;
    SettingsController settings;
    ApiClient api;
    SignalingClient signaling;
    HeartbeatService heartbeat;
    AuthController auth;
    SessionManager session;
};

} // namespace kivanto::test
