#pragma once

#include "network/backend/ApiClient.h"
#include "network/backend/SignalingClient.h"

#include <QString>

#include <memory>

namespace kivanto::test {

class TestBackend;

// One device of the test backend as the service holds it: its own ApiClient, registered through the REST
// API, and its own SignalingClient, authenticated with the token the registration gave. The test CA is
// trusted by adding it, never by turning verification off.
class RegisteredClient {
public:
    RegisteredClient(TestBackend& backend, const QString& name);
    ~RegisteredClient();
    RegisteredClient(const RegisteredClient&) = delete;
    RegisteredClient& operator=(const RegisteredClient&) = delete;

    // Registers, then opens signaling and waits for AUTH_OK; false when either did not happen in time.
    bool start();

    ApiClient& api() { return *apiClient; }
    SignalingClient& signaling() { return *signalingClient; }
    QString clientId() const { return apiClient->clientId(); }

private:
    TestBackend& backend;
    QString name;
    std::unique_ptr<ApiClient> apiClient;
    std::unique_ptr<SignalingClient> signalingClient;
};

} // namespace kivanto::test
