#pragma once

#include "core/SettingsController.h"
#include "core/account/AuthController.h"
#include "network/backend/ApiClient.h"
#include "network/backend/HeartbeatService.h"
#include "network/backend/SignalingClient.h"

#include "backend/TestBackend.h"
#include "support/LogCapture.h"
#include "support/QtPrinters.h"
#include "support/SettingsSandbox.h"
#include "support/SignalRecorder.h"
#include "support/TestPki.h"
#include "support/TrustTestCa.h"
#include "support/WaitFor.h"

#include <QCoreApplication>
#include <QSet>
#include <QStringList>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>

namespace kivanto::test {

using namespace std::chrono_literals;

// Two local backends, primary and fallback, each with its REST API, signaling endpoint, STUN servers and
// public-IP echo over TLS, and the service's account objects built on them in the service's order: settings,
// REST client, signaling, heartbeat, authentication controller. Timers are shortened through their Options.
// Every test ends with a check that no secret the backends handed out or received reached the log.
class AccountFixture : public ::testing::Test {
protected:
    static constexpr std::chrono::milliseconds RetryInterval = 50ms;
    static constexpr std::chrono::milliseconds HeartbeatInterval = 150ms;

    void SetUp() override
    {
        trustTestCaByDefault();
        QCoreApplication::setApplicationVersion(QStringLiteral("2.7.1-test"));
        const TestPki& pki = TestPki::shared();
        ASSERT_TRUE(primary.start(pki.server.certificatePem, pki.server.privateKeyPem));
        ASSERT_TRUE(fallback.start(pki.server.certificatePem, pki.server.privateKeyPem));
        serverUrls = {primary.url(), fallback.url()};
    }

    void TearDown() override
    {
        collectSecrets();
        stopService();
        expectNoSecretInLogs();
    }

    // Builds the objects as the service does and, when asked, calls autoAuth() once.
    void startService(bool callAutoAuth = true)
    {
        settings = std::make_unique<SettingsController>(sandbox.credentialsPath(), serverUrls);
        api = std::make_unique<ApiClient>(
            settings->serverUrl(),
            ApiClient::Options{.transferTimeout = transferTimeout,
                               .extraCaCertificates = QSslCertificate::fromData(TestPki::shared().caPem)});
        signaling = std::make_unique<SignalingClient>(
            SignalingClient::Options{.firstReconnectDelay = 10ms, .maxReconnectDelay = 300ms});
        using Stun = StunResponder::Server;
        heartbeat = std::make_unique<HeartbeatService>(
            api.get(), HeartbeatService::Options{.firstStunServer = {primary.stun().address(Stun::First).toString(),
                                                                     primary.stun().port(Stun::First)},
                                                 .secondStunServer = {primary.stun().address(Stun::Second).toString(),
                                                                      primary.stun().port(Stun::Second)},
                                                 .publicIpUrl = primary.publicIpUrl()});
        if (shortTimers) {
            auth = std::make_unique<AuthController>(api.get(), signaling.get(), heartbeat.get(), settings.get(),
                                                    AuthController::Options{.retryInterval = retryInterval,
                                                                            .pairingInterval = pairingInterval,
                                                                            .heartbeatInterval = heartbeatInterval});
        } else {
            auth = std::make_unique<AuthController>(api.get(), signaling.get(), heartbeat.get(), settings.get());
        }
        authSignals = std::make_unique<SignalRecorder>(*auth);
        if (callAutoAuth) {
            auth->autoAuth();
        }
    }

    // Destroys them in reverse order, as the service does at exit.
    void stopService()
    {
        if (auth) {
            passwordsSeen.insert(auth->sessionPassword());
            for (const QString& password : textsOf(QStringLiteral("sessionPasswordChanged"))) {
                passwordsSeen.insert(password);
            }
        }
        authSignals.reset();
        auth.reset();
        heartbeat.reset();
        signaling.reset();
        api.reset();
        settings.reset();
    }

    // Writes credentials as an earlier run of the service would have left them.
    void storeCredentials(const QString& clientId, const QString& deviceSecret)
    {
        SettingsController earlier(sandbox.credentialsPath(), serverUrls);
        earlier.setSavedClientId(clientId);
        earlier.setDeviceSecret(deviceSecret);
    }

    void restartService()
    {
        collectSecrets();
        stopService();
        startService();
    }

    // The signaling frames a backend received from its clients, parsed, of one type.
    static QList<nlohmann::json> framesOfType(TestBackend& backend, const char* type)
    {
        QList<nlohmann::json> out;
        for (const SignalingEndpoint::Message& message : backend.signaling().received()) {
            const nlohmann::json parsed = nlohmann::json::parse(message.text.toStdString(), nullptr, false);
            if (parsed.is_object() && parsed.value("type", "") == type) {
                out.append(parsed);
            }
        }
        return out;
    }

    // The text each emission of one of the controller's signals with a single text argument carried.
    QStringList textsOf(const QString& signalName) const
    {
        QStringList texts;
        for (const QVariantList& arguments : authSignals->arguments(signalName)) {
            texts.append(arguments.at(0).toString());
        }
        return texts;
    }

    static QString codeOf(const nlohmann::json& frame) { return QString::fromStdString(frame.value("code", "")); }

    static QString expectedHash(const QString& clientId, const QString& code)
    {
        return QString::fromLatin1((clientId + QLatin1Char(':') + code).toUtf8().toBase64());
    }

    // The controller is authenticated, its signaling socket is open and `backend` has received at least
    // `pairingFrames` pairing codes.
    bool waitOnline(TestBackend& backend, int pairingFrames = 1)
    {
        return waitFor([&] {
            return auth->isAuthenticated() && signaling->isConnected()
                   && framesOfType(backend, "SET_PAIRING_CODE").size() >= pairingFrames;
        });
    }

    // Log lines from `mark` (an earlier size of the captured log) on.
    std::vector<LogCapture::Line> linesSince(size_t mark) const
    {
        const std::vector<LogCapture::Line> all = logs.lines();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(mark, all.size())), all.end()};
    }

    // The texts of the lines at `level` from `mark` on that start with `prefix`.
    QStringList textsSince(size_t mark, spdlog::level::level_enum level, const std::string& prefix) const
    {
        QStringList out;
        for (const LogCapture::Line& line : linesSince(mark)) {
            if (line.level == level && line.text.rfind(prefix, 0) == 0) {
                out.append(QString::fromStdString(line.text));
            }
        }
        return out;
    }

    int logCount(spdlog::level::level_enum level, const std::string& text) const
    {
        int n = 0;
        for (const LogCapture::Line& line : logs.lines()) {
            n += line.level == level && line.text == text ? 1 : 0;
        }
        return n;
    }

    // Device secrets and tokens that crossed the wire, and the session passwords the controller held.
    void collectSecrets()
    {
        for (TestBackend* backend : {&primary, &fallback}) {
            for (const HttpRequest& request : backend->requests()) {
                const QByteArray authorization = request.header("Authorization");
                if (authorization.startsWith("Bearer ")) {
                    secrets.insert(QString::fromUtf8(authorization.mid(7)));
                }
                const nlohmann::json body = request.json();
                if (body.is_object() && body.contains("device_secret") && body["device_secret"].is_string()) {
                    secrets.insert(QString::fromStdString(body["device_secret"].get<std::string>()));
                }
            }
            for (const nlohmann::json& frame : framesOfType(*backend, "AUTH")) {
                secrets.insert(QString::fromStdString(frame.value("token", "")));
            }
            for (const SignalingEndpoint::Connection& connection : backend->signaling().connections()) {
                if (const auto client = backend->model().client(connection.clientId)) {
                    secrets.insert(client->deviceSecret);
                }
            }
        }
        if (settings) {
            secrets.insert(settings->deviceSecret());
        }
        if (api) {
            secrets.insert(api->token());
        }
        if (auth) {
            passwordsSeen.insert(auth->sessionPassword());
        }
    }

    void expectNoSecretInLogs()
    {
        QSet<QString> all = secrets;
        all.unite(passwordsSeen);
        all.remove(QString());
        ASSERT_FALSE(logs.lines().empty());
        for (const QString& secret : all) {
            EXPECT_FALSE(logs.mentions(secret.toStdString())) << "a secret reached the log: " << secret.toStdString();
        }
    }

    LogCapture logs;
    SettingsSandbox sandbox;
    TestBackend primary;
    TestBackend fallback;
    QList<QUrl> serverUrls;
    // Read by startService; shortTimers false builds the controller with the designed constructor.
    std::chrono::milliseconds transferTimeout = ApiClient::DefaultTransferTimeout;
    std::chrono::milliseconds retryInterval = RetryInterval;
    std::chrono::milliseconds pairingInterval = AuthController::DefaultPairingInterval;
    std::chrono::milliseconds heartbeatInterval = HeartbeatInterval;
    bool shortTimers = true;

    std::unique_ptr<SettingsController> settings;
    std::unique_ptr<ApiClient> api;
    std::unique_ptr<SignalingClient> signaling;
    std::unique_ptr<HeartbeatService> heartbeat;
    std::unique_ptr<AuthController> auth;
    std::unique_ptr<SignalRecorder> authSignals;
    QSet<QString> secrets;
    QSet<QString> passwordsSeen;
};

} // namespace kivanto::test
