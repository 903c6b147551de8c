/*
 * Brings one test device up in two waited steps: start first runs auto-registration through its
 * own ApiClient and waits for the success signal, then opens signaling with the client ID and
 * token that registration left in that ApiClient and waits for the connected signal. Both clients
 * are built in the constructor, but nothing is registered or connected until start succeeds.
 */
#include "support/RegisteredClient.h"

#include "backend/TestBackend.h"
#include "support/TestPki.h"
#include "support/TrustTestCa.h"
#include "support/WaitFor.h"

#include <QUuid>

namespace kivanto::test {

RegisteredClient::RegisteredClient(TestBackend& backend, const QString& name)
    : backend(backend)
    , name(name)
{
    trustTestCaByDefault();
    apiClient = std::make_unique<ApiClient>(
        backend.url(), ApiClient::Options{.extraCaCertificates = QSslCertificate::fromData(TestPki::shared().caPem)});
    signalingClient = std::make_unique<SignalingClient>();
}

RegisteredClient::~RegisteredClient() = default;

bool RegisteredClient::start()
{
    bool registered = false;
    const QMetaObject::Connection registration =
        QObject::connect(apiClient.get(), &ApiClient::autoRegisterSuccess, [&registered] { registered = true; });
    // Each client is a machine of its own.
    apiClient->autoRegister(name, QStringLiteral("1.0-test"), QUuid::createUuid().toString(), QString());
    const bool done = waitFor([&] { return registered; });
    // The lambda captures a local by reference, so its connection is dropped before that local
    // goes out of scope; a late signal would otherwise write to a dead stack variable.
    QObject::disconnect(registration);
    if (!done) {
        return false;
    }

    bool authenticated = false;
    const QMetaObject::Connection auth = QObject::connect(signalingClient.get(), &SignalingClient::connected,
                                                          [&authenticated] { authenticated = true; });
    // Relies on the registration above having completed, since the ID and token come from it.
    signalingClient->connectToServer(backend.url(), apiClient->clientId(), apiClient->token());
    const bool connected = waitFor([&] { return authenticated; });
    QObject::disconnect(auth);
    return connected;
}

} // namespace kivanto::test
