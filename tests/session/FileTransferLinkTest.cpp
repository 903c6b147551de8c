#include "network/transport/P2PTestPeers.h"
#include "session/FileTransferService.h"
#include "support/LogCapture.h"
#include "support/ShapedNetwork.h"
#include "support/SignalRecorder.h"
#include "support/TimeLimit.h"
#include "support/WaitFor.h"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

namespace kivanto::test {
namespace {

using namespace std::chrono_literals;

constexpr qint64 FileBytes = 100LL * 1024 * 1024;
constexpr long MaxGrowthKb = 32L * 1024;

// Kilobytes of one "VmXXX:" line of a process's status.
long statusKb(qint64 pid, const std::string& key)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key + ":", 0) == 0) {
            return std::stol(line.substr(key.size() + 1));
        }
    }
    return -1;
}

// A file whose every 64 KiB piece differs, so a chunk lost, repeated or swapped shows.
QString writeSource(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        return {};
    }
    QByteArray block(1024 * 1024, Qt::Uninitialized);
    for (qint64 written = 0; written < FileBytes; written += block.size()) {
        for (qsizetype i = 0; i < block.size(); ++i) {
            block[i] = char(((written + i) * 2654435761LL) >> 13);
        }
        file.write(block);
    }
    return path;
}

// The serving side is the test peer program in a process of its own, so its memory is its own; the requester
// here keeps the whole download in memory, as designed. The link between them is slower than the file can be
// read: whatever the serving side reads ahead of it waits in its memory.
TEST(FileTransferOverALink, ServingAFileOverASlowLinkHoldsLittleOfItInMemory)
{
    TimeLimit limit{240};
    LogCapture logs;
    std::string error;
    const std::unique_ptr<ShapedNetwork> network =
        ShapedNetwork::enter(ShapedNetwork::Shape{.rateKbitPerSecond = 100000, .oneWayDelay = 5ms}, &error);
    ASSERT_TRUE(network) << error;
    QTemporaryDir dir;
    const QString source = writeSource(dir.filePath(QStringLiteral("source.bin")));
    ASSERT_FALSE(source.isEmpty());
    const QString copy = dir.filePath(QStringLiteral("copy.bin"));

    P2PSettings settings = loopbackSettings();
    settings.localAddresses = {ShapedNetwork::Address};
    P2PTransport requester(settings);
    FileTransferService master([&requester](const std::vector<std::uint8_t>& message) {
        return requester.send(ChannelType::Control, message.data(), message.size())
                   ? FileTransferService::Delivery::Sent
                   : FileTransferService::Delivery::Refused;
    });
    master.setDesktopUser(::geteuid());
    QObject::connect(&requester, &ITransport::dataReceived, &master,
                     [&master](ChannelType channel, const QByteArray& data) {
                         if (channel == ChannelType::Control) {
                             master.handleIncomingMessage(reinterpret_cast<const std::uint8_t*>(data.constData()),
                                                          std::size_t(data.size()));
                         }
                     });
    QProcess server;
    // Under the address sanitizer freed memory waits in a quarantine of 256 MiB, which would count as growth here.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString sanitizerOptions = environment.value(QStringLiteral("ASAN_OPTIONS"));
    environment.insert(QStringLiteral("ASAN_OPTIONS"),
                       sanitizerOptions + (sanitizerOptions.isEmpty() ? "" : ":") + "quarantine_size_mb=1");
    server.setProcessEnvironment(environment);
    bool serverConnected = false;
    ASSERT_TRUE(startPeerProcess(
        server, QStringLiteral(KIVANTO_P2P_TEST_PEER_PROGRAM),
        {QStringLiteral("--serve-files"), QStringLiteral("--address"), QString::fromLatin1(ShapedNetwork::Address)},
        requester, serverConnected));
    requester.startAsOfferer();
    ASSERT_TRUE(waitFor([&] { return requester.isConnected() && serverConnected; }, 20s));

    const qint64 pid = server.processId();
    {
        std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
        clear << "5"; // the peak resident size starts again from the present one
    }
    const long before = statusKb(pid, "VmRSS");
    ASSERT_GT(before, 0);
    SignalRecorder events(master, {"fileDownloadComplete", "fileError"});
    master.requestFileDownload(source, copy);
    ASSERT_TRUE(waitFor([&] { return events.count("fileDownloadComplete") + events.count("fileError") > 0; }, 200s));
    const long growthKb = statusKb(pid, "VmHWM") - before;
    RecordProperty("serving_growth_kib", int(growthKb));
    std::printf("serving process grew by %ld KiB while serving %lld bytes\n", growthKb,
                static_cast<long long>(FileBytes));

    EXPECT_EQ(events.count("fileError"), 0);
    EXPECT_LT(growthKb, MaxGrowthKb);
    QFile original(source);
    QFile received(copy);
    ASSERT_TRUE(original.open(QIODevice::ReadOnly));
    ASSERT_TRUE(received.open(QIODevice::ReadOnly));
    ASSERT_EQ(received.size(), FileBytes);
    EXPECT_TRUE(original.readAll() == received.readAll()) << "the copy differs from the file served";
    server.closeWriteChannel();
    EXPECT_TRUE(server.waitForFinished(10000));
}

} // namespace
} // namespace kivanto::test
