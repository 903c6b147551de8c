#pragma once

#include "backend/TestRelayNode.h"
#include "network/transport/P2PTestPeers.h"
#include "network/transport/TransportManager.h"
#include "support/TestPki.h"
#include "support/TrustTestCa.h"

#include <memory>

namespace kivanto::test {

// A relay node of the test backend on 127.0.0.1 that admits every join; the clients trust it.
inline std::unique_ptr<TestRelayNode> startRelayNode()
{
    trustTestCaByDefault();
    auto node = std::make_unique<TestRelayNode>([](const QString&, const QString&) { return true; });
    const TestPki& pki = TestPki::shared();
    if (!node->listen(QSslCertificate(pki.server.certificatePem), QSslKey(pki.server.privateKeyPem, QSsl::Ec))) {
        return nullptr;
    }
    return node;
}

inline RelayCandidate candidateFor(const TestRelayNode& node, const QString& nodeId = QStringLiteral("node-1"))
{
    return RelayCandidate{nodeId, QStringLiteral("localhost"), node.port(), 5};
}

// Passes each manager's description and candidates to the other, as the session engine does through
// signaling.
inline void wireManagers(TransportManager& a, TransportManager& b)
{
    for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
        QObject::connect(from, &TransportManager::localDescriptionReady, to, &TransportManager::setRemoteDescription);
        QObject::connect(from, &TransportManager::localCandidateReady, to, &TransportManager::addRemoteCandidate);
    }
}

} // namespace kivanto::test
