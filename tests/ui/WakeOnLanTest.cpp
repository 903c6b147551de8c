/*
 * Checks the Wake-on-LAN packet builder against many written forms of a MAC address, then sends a
 * packet from the main window and catches it on UDP port 9. PrivateNetwork must be built before
 * the receiving socket, so that the socket and the sending thread share one private namespace. The
 * received datagram is compared with expectedPacket, and then the message box and the log line are
 * checked.
 */
#include "ui/WakeOnLan.h"

#include "MainWindowFixture.h"

#include "core/UniqueFd.h"

#include "support/WaitFor.h"

#include <QProcess>
#include <QUdpSocket>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace kivanto::test {
namespace {

// Six 0xff bytes, then sixteen copies of the address; for a 6-byte address that is 6 + 16 × 6 =
// 102 bytes.
QByteArray expectedPacket(const QByteArray& mac)
{
    QByteArray packet(6, '\xff');
    for (int i = 0; i < 16; ++i) {
        packet += mac;
    }
    return packet;
}

TEST(WakeOnLanPacket, BuildsOneHundredAndTwoBytesFromAnyWrittenForm)
{
    const QByteArray mac = QByteArray::fromHex("0123456789ab");
    struct Case {
        const char* text;
        std::optional<QByteArray> packet;
    };
    // clang-format off
    const Case cases[] = {
        {"01:23:45:67:89:ab", expectedPacket(mac)},
        {"01-23-45-67-89-AB", expectedPacket(mac)},
        {"01 23 45 67 89 aB", expectedPacket(mac)},
        {"0123456789AB", expectedPacket(mac)},
        {"01:23-45 67:89ab", expectedPacket(mac)},
        // A pair that is no hexadecimal number gives 0x00; the others are read.
        {"ZZ:23:45:67:89:AB", expectedPacket(QByteArray::fromHex("0023456789ab"))},
        {"0G:23:45:67:89:+B", expectedPacket(QByteArray::fromHex("002345678900"))},
        // Not twelve characters once the separators are gone.
        {"01:23:45:67:89", std::nullopt},
        {"01:23:45:67:89:AB:CD", std::nullopt},
        {"", std::nullopt},
        {"01.23.45.67.89.AB", std::nullopt},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<QByteArray> packet = wakeOnLanPacket(QString::fromUtf8(c.text));
        // This stops the test at the first case whose validity differs, so the dereferences below
        // never touch an empty optional.
        ASSERT_EQ(packet.has_value(), c.packet.has_value());
        if (packet) {
            EXPECT_EQ(packet->size(), 102);
            EXPECT_EQ(*packet, *c.packet);
        }
    }
}

// This is true only if the command ends within ten seconds with exit code 0; a command that fails
// to start, hangs or crashes gives false.
bool run(const QStringList& command)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(command.first(), command.mid(1));
    return process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// The GUI thread (which sends the packet and starts the `ip` commands) in a network namespace of its own with a veth
// pair and a default route, so the broadcast loops back to the test and never leaves the machine.
class PrivateNetwork {
public:
    // The handle to the current namespace is opened before unshare so the destructor can return to
    // it. unshare moves only the calling thread, and the processes started from it inherit the new
    // namespace.
    PrivateNetwork()
        : original(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC))
    {
        if (!original || ::unshare(CLONE_NEWNET) != 0) {
            return;
        }
        // This is set before the ip commands so the destructor restores the namespace even when
        // one of them fails. The && chain stops at the first failing command and leaves ready
        // false.
        entered = true;
        ready = run({"ip", "link", "set", "lo", "up"})
                && run({"ip", "link", "add", "kvwol0", "type", "veth", "peer", "name", "kvwol1"})
                && run({"ip", "addr", "add", "10.213.0.1/24", "dev", "kvwol0"})
                && run({"ip", "link", "set", "kvwol0", "up"}) && run({"ip", "link", "set", "kvwol1", "up"})
                && run({"ip", "route", "add", "default", "via", "10.213.0.2", "dev", "kvwol0"});
    }
    ~PrivateNetwork()
    {
        if (entered) {
            ::setns(original.get(), CLONE_NEWNET);
        }
    }
    PrivateNetwork(const PrivateNetwork&) = delete;
    PrivateNetwork& operator=(const PrivateNetwork&) = delete;

    bool isReady() const { return ready; }

private:
    // Descriptor of the namespace the thread started in, which setns returns to.
    UniqueFd original;
    bool entered = false;
    bool ready = false;
};

class WakeOnLanWindowTest : public MainWindowFixture {
protected:
    void SetUp() override
    {
        MainWindowFixture::SetUp();
        openWindow();
    }
};

TEST_F(WakeOnLanWindowTest, TheWindowBroadcastsTheMagicPacketToPortNine)
{
    PrivateNetwork network;
    ASSERT_TRUE(network.isReady());
    QUdpSocket receiver;
    // The socket is bound after the namespace is entered and before the click, so it exists when
    // the packet arrives.
    ASSERT_TRUE(receiver.bind(QHostAddress::AnyIPv4, 9));

    settings->setPartnerMacAddress(QStringLiteral("123456789"), QStringLiteral("01-23-45-67-89-AB"));
    // The ID is typed with spaces while the address is stored under the ID without them; the test
    // expects the two to match.
    probe->partnerIdCombo()->setEditText(QStringLiteral("123 456 789"));
    dialogs.accept();
    probe->buttonWithToolTip(QStringLiteral("Wake-on-LAN"))->click();

    ASSERT_TRUE(waitFor([&] { return receiver.hasPendingDatagrams(); }));
    // The buffer is sized from the first pending datagram, so one read takes it whole.
    QByteArray datagram(static_cast<int>(receiver.pendingDatagramSize()), '\0');
    QHostAddress sender;
    receiver.readDatagram(datagram.data(), datagram.size(), &sender);
    EXPECT_EQ(datagram, expectedPacket(QByteArray::fromHex("0123456789ab")));
    EXPECT_FALSE(receiver.hasPendingDatagrams());

    // The stored address was used without asking; the box and the log show it as stored.
    ASSERT_EQ(dialogs.seen().size(), 1);
    EXPECT_EQ(dialogs.seen()[0].title, QStringLiteral("WoL"));
    EXPECT_EQ(dialogs.seen()[0].text, QStringLiteral("Wake-on-LAN packet sent to 01-23-45-67-89-AB"));
    EXPECT_TRUE(log.contains(spdlog::level::info, "WoL magic packet sent to 01-23-45-67-89-AB"));
}

} // namespace
} // namespace kivanto::test
