// What a help-desk report carries after a working session: the client's own log, written as the program writes it
// while the window is driven through passwords, a pairing hash and chat, and a service log beside it.

#include "ui/HelpDeskReporter.h"

#include "ChatFilesProbe.h"
#include "MainWindowFixture.h"

#include "backend/TestBackend.h"
#include "support/ScopedEnvironmentVariable.h"
#include "support/TestPki.h"
#include "support/TrustTestCa.h"
#include "support/WaitFor.h"

#include <QAction>
#include <QApplication>
#include <QTest>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

namespace kivanto::test {
namespace {

using json = nlohmann::json;

const std::string MachinePassword = "Secr3tPw";
const std::string NewPassword = "N3wSecretPw";
const std::string PartnerPassword = "Partn3rPwXq";
const std::string PairingHash = "UGFpcmluZ0hhc2hTZWNyZXQ6OTk5";
const std::string ChatIn = "the door code is 0815";
const std::string ChatOut = "my pin is 4711, do not tell";

QByteArray serviceLine(const QDateTime& time, const char* level, const QByteArray& text)
{
    return "[" + time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")).toLatin1() + "] [kivanto] [" + level + "] "
           + text + "\n";
}

class HelpDeskSecretsTest : public MainWindowFixture {
protected:
    // Order matters: the base fixture comes first, then the test CA is trusted so the reporter
    // accepts the HTTPS backend, and the backend starts with the shared test certificate. A
    // debug-level file sink is added to the default logger, so every line the client logs in this
    // test, verbose ones included, reaches clientLogPath. The truncate flag empties any earlier
    // file.
    void SetUp() override
    {
        MainWindowFixture::SetUp();
        trustTestCaByDefault();
        const TestPki& pki = TestPki::shared();
        ASSERT_TRUE(backend.start(pki.server.certificatePem, pki.server.privateKeyPem));
        // The client's log as the program writes it at its most verbose level, beside the capture.
        clientLogPath = logDir.filePath(QStringLiteral("KivantoClient.log"));
        fileSink =
            std::make_shared<spdlog::sinks::basic_file_sink_mt>(QFile::encodeName(clientLogPath).toStdString(), true);
        fileSink->set_level(spdlog::level::debug);
        spdlog::default_logger()->sinks().push_back(fileSink);
        // The greeting already carries the pairing hash, so the window holds a secret from its
        // very first state.
        fake.setGreeting({stateMessage("Idle", "none", {{"pairing_hash", PairingHash}})});
    }
    // Only the sink this test added is removed, compared by pointer, so later tests do not write
    // into a file whose folder is deleted with the fixture.
    void TearDown() override
    {
        auto& sinks = spdlog::default_logger()->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), fileSink), sinks.end());
        MainWindowFixture::TearDown();
    }

    TestBackend backend;
    QTemporaryDir logDir;
    // tmp is declared before tmpVariable, so its path exists when TMPDIR is set from it. The
    // reporter's temporary folder then lands inside a directory that goes away with the fixture.
    QTemporaryDir tmp;
    ScopedEnvironmentVariable tmpVariable{"TMPDIR", tmp.path().toUtf8()};
    QString clientLogPath;
    std::shared_ptr<spdlog::sinks::basic_file_sink_mt> fileSink;
};

TEST_F(HelpDeskSecretsTest, NoSecretLeavesTheMachine)
{
    openWindow();
    playStates({stateMessage("Idle", "none", {{"pairing_hash", PairingHash}})});
    // Copying the hash and the password are actions whose log lines could carry either secret.
    probe->buttonWithToolTip(QStringLiteral("Copy Pairing Hash"))->click();
    probe->buttonWithToolTip(QStringLiteral("Copy Password"))->click();

    // Change Password.
    dialogs.enterText(QString::fromStdString(NewPassword));
    // The text is queued before the click so the password dialog is answered at once. Exactly one
    // command must follow, and it carries the new password. The secret reaches the service this
    // way but must stay out of the report.
    probe->buttonWithToolTip(QStringLiteral("Change Password"))->click();
    ASSERT_TRUE(fake.waitForCommands(1));
    ASSERT_EQ(fake.commands().back(), json({{"type", "SET_SECURE_PASSWORD"}, {"password", NewPassword}}));
    playStates({stateMessage(
        "Idle", "none",
        {{"pairing_hash", PairingHash}, {"session_password", NewPassword}, {"has_secure_password", true}})});

    // A connect with the partner's password, up to a running session.
    probe->partnerIdCombo()->setEditText(QStringLiteral("987654321"));
    probe->partnerPasswordEdit()->setText(QString::fromStdString(PartnerPassword));
    // The connect is the second command and carries the partner's password. The states that follow
    // walk up to Connected so that the session-start line is logged.
    probe->connectButton()->click();
    ASSERT_TRUE(fake.waitForCommands(2));
    ASSERT_EQ(fake.commands().back().value("password", ""), PartnerPassword);
    for (const char* state : {"Initiating", "Handshaking", "Connecting", "Connected"}) {
        playStates({stateMessage(state, "master", {{"pairing_hash", PairingHash}})});
    }

    // Chat both ways.
    fake.send({{"type", "CHAT_MSG"}, {"text", ChatIn}, {"timestamp", 1'700'000'000'000}});
    ASSERT_TRUE(sync());
    ChatDialog* chat = window->findChild<ChatDialog*>();
    ASSERT_NE(chat, nullptr);
    chat->show();
    chat->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(chat));
    ChatDialogProbe chatProbe(*chat);
    // The count is taken before typing, so the wait passes only when one more command, the chat
    // message, has arrived.
    const std::size_t sent = fake.commands().size() + 1;
    chatProbe.input()->setText(QString::fromStdString(ChatOut));
    QTest::keyClick(chatProbe.input(), Qt::Key_Return);
    ASSERT_TRUE(fake.waitForCommands(sent));
    ASSERT_TRUE(chatProbe.plainText().contains(QString::fromStdString(ChatOut)));
    ASSERT_TRUE(chatProbe.plainText().contains(QString::fromStdString(ChatIn)));
    playStates({stateMessage("Idle", "none", {{"pairing_hash", PairingHash}})});
    // Flushing makes the file hold every client line before submitReport reads it.
    fileSink->flush();

    // The service's log of the same minutes, as its lines read.
    const QDateTime now = QDateTime::currentDateTime();
    // The stamps run from 50 to 20 seconds before now, well inside the two-hour window, and the
    // lines hold no secret. The whole service log must therefore arrive unchanged as servicePart.
    const QByteArray serviceLog = serviceLine(now.addSecs(-50), "info", "IPC: secure password set")
                                  + serviceLine(now.addSecs(-40), "info", "Initiating session to 987654321")
                                  + serviceLine(now.addSecs(-30), "info", "Chat message received (21 bytes)")
                                  + serviceLine(now.addSecs(-20), "debug", "Chat message sent (55 bytes encrypted)");
    {
        QFile file(logDir.filePath(QStringLiteral("service.log")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(serviceLog);
    }

    bool done = false;
    // headless.log is never written. As an absent file it gives an empty excerpt and no
    // attachment, so only two files can be sent.
    helpdesk::submitReport(
        QStringLiteral("123456789"), window.get(), [&] { done = true; }, backend.url().toString(),
        {{QStringLiteral("KivantoClient.log"), clientLogPath},
         {QStringLiteral("service.log"), logDir.filePath(QStringLiteral("service.log"))},
         {QStringLiteral("headless.log"), logDir.filePath(QStringLiteral("headless.log"))}},
        now);
    ASSERT_TRUE(waitFor([&] { return done; }));

    const QList<HttpRequest> requests = backend.requestsTo(WebServers::HelpDeskRoute);
    ASSERT_EQ(requests.size(), 1);
    ASSERT_EQ(backend.web().reports().size(), 1);
    QByteArray clientPart;
    QByteArray servicePart;
    // The client attachment goes to clientPart. Every other part goes to servicePart, but text
    // fields have an empty file name and add nothing, so servicePart holds only the other
    // attachments.
    for (const auto& part : backend.web().reports().first()) {
        (part.fileName == QStringLiteral("KivantoClient.log") ? clientPart : servicePart) +=
            part.fileName.isEmpty() ? QByteArray() : part.body;
    }
    // The report is not empty of what happened: the session and the chat are there, without their secrets.
    EXPECT_TRUE(clientPart.contains("Initiating session to partner: 987654321 (with password)"));
    EXPECT_TRUE(clientPart.contains("Chat: sending message"));
    EXPECT_EQ(servicePart, serviceLog);

    // Each secret is looked for in the raw multipart body, in the request target, and in the
    // client part on its own.
    for (const std::string& secret : {MachinePassword, NewPassword, PartnerPassword, PairingHash, ChatIn, ChatOut}) {
        SCOPED_TRACE(secret);
        EXPECT_FALSE(requests.first().body.contains(QByteArray::fromStdString(secret)));
        EXPECT_FALSE(requests.first().target.contains(QByteArray::fromStdString(secret)));
        EXPECT_FALSE(clientPart.contains(QByteArray::fromStdString(secret)));
    }
    // The chat's words do not leak in pieces either, nor does the hash decoded.
    for (const char* piece : {"door code", "do not tell", "PairingHashSecret"}) {
        EXPECT_FALSE(requests.first().body.contains(piece)) << piece;
    }
}

} // namespace
} // namespace kivanto::test
