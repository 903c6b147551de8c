/*
 * Tests getMachineFingerprint, which takes its identity from a machine-id file, then a D-Bus
 * machine-id file, then a host name, then a constant, and returns a SHA-256 hex digest of that
 * identity with a salt. The table test writes each case's files into a fresh temporary directory
 * and passes their paths and a host name. It then checks both the digest and the single log line
 * that records which source was chosen. The second test runs the no-argument form on the real
 * machine and compares it with an explicit call on the system paths and host name.
 */
#include "core/MachineFingerprint.h"

#include "support/LogCapture.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>

namespace kivanto::test {
namespace {

// One row per identity choice. A file set to std::nullopt is not created at all, while an empty
// QByteArray creates an empty file; the two cases differ in the rows.
struct FingerprintCase {
    const char* what;
    std::optional<QByteArray> machineId; // file content; none: no file
    std::optional<QByteArray> dbusMachineId;
    QString hostName;
    const char* digest; // SHA-256 of the identity and the salt, computed independently
    // Level of the one expected log line: debug when a machine-id file is used, warn for the
    // host-name fallback and err for the constant.
    spdlog::level::level_enum level;
    QString logLine; // "%1" and "%2" stand for the two file paths
};

TEST(MachineFingerprint, TakesTheFirstUsableIdentityAndHashesItWithTheSalt)
{
    // clang-format off
    const FingerprintCase cases[] = {
        // sha256("0123456789abcdef0123456789abcdefTuvimzo")
        {"machine-id wins over the D-Bus copy", QByteArray("0123456789abcdef0123456789abcdef\n"),
         QByteArray("fedcba9876543210fedcba9876543210\n"), QStringLiteral("box-7"),
         "07b6084a61772eaea28dc7e2ee5f641cb6a18cf1a9713e014e1469c9bd9e3e8c", spdlog::level::debug,
         QStringLiteral("MachineFingerprint: using %1")},
        {"white space around the ID is dropped", QByteArray(" \t0123456789abcdef0123456789abcdef \r\n"), std::nullopt,
         QString(), "07b6084a61772eaea28dc7e2ee5f641cb6a18cf1a9713e014e1469c9bd9e3e8c", spdlog::level::debug,
         QStringLiteral("MachineFingerprint: using %1")},
        // sha256("firstTuvimzo")
        {"only the first line counts", QByteArray("first\nsecond\n"), std::nullopt, QString(),
         "e6c2140c487572faa6d65dcd1f6cf5595226eb1434d4a92228f2a438d96a01ee", spdlog::level::debug,
         QStringLiteral("MachineFingerprint: using %1")},
        // The bytes are read as Latin-1 and hashed as UTF-8: sha256("id\xC3\xA9Tuvimzo").
        {"a byte above 127 is a Latin-1 character", QByteArray("id\xE9\n"), std::nullopt, QString(),
         "5684dabef96841390c5ff1ea850d9ca64919876191003c35feb0b0f50d6a63e3", spdlog::level::debug,
         QStringLiteral("MachineFingerprint: using %1")},
        // sha256("fedcba9876543210fedcba9876543210Tuvimzo")
        {"empty machine-id falls to the D-Bus copy", QByteArray(""), QByteArray("fedcba9876543210fedcba9876543210"),
         QStringLiteral("box-7"), "4a773d56102448a7c31e098b52024badf16fd70bcb0ebfb7fd51ea76023a5b3a",
         spdlog::level::debug, QStringLiteral("MachineFingerprint: using %2")},
        {"blank machine-id falls to the D-Bus copy", QByteArray("  \n0123\n"),
         QByteArray("fedcba9876543210fedcba9876543210\n"), QString(),
         "4a773d56102448a7c31e098b52024badf16fd70bcb0ebfb7fd51ea76023a5b3a", spdlog::level::debug,
         QStringLiteral("MachineFingerprint: using %2")},
        // sha256("hostname:box-7Tuvimzo")
        {"no machine ID: the host name", std::nullopt, std::nullopt, QStringLiteral("box-7"),
         "b64bb609f77b9662792195894eebaac58652bdf06ef60e1fde5330a3df0e9dc8", spdlog::level::warn,
         QStringLiteral("MachineFingerprint: machine-id not found, falling back to hostname")},
        // sha256("hostname:müller-pcTuvimzo"), the host name as UTF-8
        {"non-ASCII host name", QByteArray("\n"), QByteArray(""), QString::fromUtf8("müller-pc"),
         "af23d1f7988e3fab8daaa2c6b318255c541bd90a95eaccb2ac359093b61c0886", spdlog::level::warn,
         QStringLiteral("MachineFingerprint: machine-id not found, falling back to hostname")},
        // sha256("kivanto-unknownTuvimzo"): every such machine gets the same fingerprint.
        {"nothing at all", std::nullopt, std::nullopt, QString(),
         "838eb2d3f6d80bd6a2ece643b27251dd181aa89492aa8912ee95500d4bb8d903", spdlog::level::err,
         QStringLiteral("MachineFingerprint: no machine-id and no hostname; returning constant fallback (NOT unique!)")},
    };
    // clang-format on
    for (const FingerprintCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row gets its own QTemporaryDir, so files from one case never reach the next and are
        // removed when the iteration ends.
        QTemporaryDir dir;
        const QString machineIdPath = dir.filePath(QStringLiteral("machine-id"));
        const QString dbusPath = dir.filePath(QStringLiteral("dbus-machine-id"));
        // Both files are written the same way; a file whose content is absent is never created, so
        // the code under test finds it missing.
        for (const auto& [path, content] :
             {std::pair{machineIdPath, c.machineId}, std::pair{dbusPath, c.dbusMachineId}}) {
            if (content) {
                QFile file(path);
                ASSERT_TRUE(file.open(QIODevice::WriteOnly));
                file.write(*content);
            }
        }
        // The capture starts only after the files are written, so every line it holds comes from
        // the getMachineFingerprint call.
        LogCapture logs;
        EXPECT_EQ(getMachineFingerprint(machineIdPath, dbusPath, c.hostName), QString::fromLatin1(c.digest));
        const std::vector<LogCapture::Line> lines = logs.lines();
        // Exactly one line is expected per call, whichever source is chosen.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, c.level);
        // The %1 and %2 markers become this run's temporary paths, because the debug line names
        // the file that was actually used.
        EXPECT_EQ(lines[0].text, QString(c.logLine)
                                     .replace(QStringLiteral("%1"), machineIdPath)
                                     .replace(QStringLiteral("%2"), dbusPath)
                                     .toStdString());
    }
}

TEST(MachineFingerprint, OfThisMachineIsSixtyFourLowerCaseHexDigitsAndStable)
{
    const QString fingerprint = getMachineFingerprint();
    // The fingerprint must be exactly 64 lowercase hex digits, the length of a SHA-256 digest in
    // hex.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(fingerprint).hasMatch());
    // The no-argument form must equal a call with /etc/machine-id, /var/lib/dbus/machine-id and
    // the real host name, so two calls on one machine agree.
    EXPECT_EQ(fingerprint,
              getMachineFingerprint(QStringLiteral("/etc/machine-id"), QStringLiteral("/var/lib/dbus/machine-id"),
                                    QSysInfo::machineHostName()));
}

} // namespace
} // namespace kivanto::test
