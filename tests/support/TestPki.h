#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

namespace kivanto::test {

// A throw-away PKI made when the tests run; no private key is ever committed.
// - ca: the CA tests trust (by adding it to the trust anchors, never by turning verification off);
// - server: its leaf for localhost, 127.0.0.1 and ::1;
// - wrongName: its leaf for another host name only;
// - untrustedCa and untrustedServer: a second CA nobody trusts, with its own localhost leaf.
class TestPki {
public:
    struct Identity {
        QByteArray certificatePem;
        QByteArray privateKeyPem;
        QString certificateFile;
        QString privateKeyFile;
    };

    static constexpr const char* WrongHostName = "wrong-name.kivanto.example";

    // Generated once per process into a temporary directory that lives until the process ends.
    static const TestPki& shared();
    // Generates a new PKI and writes its PEM files (keys with mode 0600) into `directory`.
    static TestPki generate(const QString& directory);

    QByteArray caPem;
    QString caFile;
    Identity server;
    Identity wrongName;
    QByteArray untrustedCaPem;
    QString untrustedCaFile;
    Identity untrustedServer;
};

} // namespace kivanto::test
