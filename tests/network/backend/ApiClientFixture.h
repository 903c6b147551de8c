#pragma once

#include "network/backend/ApiClient.h"

#include "backend/TestBackend.h"
#include "support/LogCapture.h"
#include "support/QtPrinters.h"
#include "support/SignalRecorder.h"
#include "support/TestPki.h"
#include "support/WaitFor.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <gtest/gtest.h>

#include <memory>

namespace kivanto::test {

// A status and body handed to a ReplyCallback, in the order the callbacks ran.
struct Replies {
    struct Reply {
        QString tag;
        int status;
        nlohmann::json body;
    };

    ApiClient::ReplyCallback callback(const QString& tag)
    {
        return [this, tag](int status, const nlohmann::json& body) { received.push_back({tag, status, body}); };
    }

    std::vector<Reply> received;
};

inline std::unique_ptr<ApiClient> makeClient(const QUrl& url, bool trustTestCa = true, ApiClient::Options options = {})
{
    if (trustTestCa) {
        options.extraCaCertificates.append(QSslCertificate::fromData(TestPki::shared().caPem));
    }
    return std::make_unique<ApiClient>(url, options);
}

// A TestBackend serving the test PKI's localhost certificate and a client that trusts the test CA, built
// with `clientOptions` (a derived fixture sets them before calling this SetUp).
class ApiClientFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        QCoreApplication::setApplicationVersion(QStringLiteral("3.1.4-test"));
        const TestPki& pki = TestPki::shared();
        ASSERT_TRUE(backend.start(pki.server.certificatePem, pki.server.privateKeyPem));
        client = makeClient(backend.url(), true, clientOptions);
    }

    // Registers through the API; the client then holds the device's client ID and token.
    void registerDevice()
    {
        QString secret;
        const QMetaObject::Connection connection =
            QObject::connect(client.get(), &ApiClient::autoRegisterSuccess, client.get(),
                             [&secret](const QString&, const QString& deviceSecret, const QString&, const QString&) {
                                 secret = deviceSecret;
                             });
        client->autoRegister(QStringLiteral("test-box"), QStringLiteral("3.1.4-test"), QStringLiteral("fp-test-box"),
                             QString());
        const bool registered = waitFor([&] { return !secret.isEmpty(); });
        QObject::disconnect(connection);
        ASSERT_TRUE(registered);
        deviceSecret = secret;
        ASSERT_EQ(client->clientId().size(), 9);
        ASSERT_FALSE(client->token().isEmpty());
    }

    // True once no reply of the client is in flight (replies leave their access manager when handled).
    static bool waitIdle(ApiClient& apiClient)
    {
        auto* network = apiClient.findChild<QNetworkAccessManager*>();
        return waitFor([network] { return network->findChildren<QNetworkReply*>().isEmpty(); });
    }

    bool waitParked(int count)
    {
        return waitFor([&] { return client->pendingRequestCount() == count; });
    }

    LogCapture logs;
    TestBackend backend;
    ApiClient::Options clientOptions;
    std::unique_ptr<ApiClient> client;
    QString deviceSecret;
};

} // namespace kivanto::test
