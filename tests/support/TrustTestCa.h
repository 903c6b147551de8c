#pragma once

#include "support/TestPki.h"

#include <QSslCertificate>
#include <QSslConfiguration>

namespace kivanto::test {

// Adds the run-time test CA to the trust anchors of every Qt socket built on the default TLS configuration
// (WebSockets, network access managers). Verification stays on.
inline void trustTestCaByDefault()
{
    static const bool added = [] {
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.addCaCertificates(QSslCertificate::fromData(TestPki::shared().caPem));
        QSslConfiguration::setDefaultConfiguration(configuration);
        return true;
    }();
    (void)added;
}

} // namespace kivanto::test
