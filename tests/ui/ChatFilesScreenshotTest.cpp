// The chat and file manager dialogs as PNG files under build/screenshots/chat-files/, for a person to look at.

#include "ChatFilesProbe.h"
#include "MainWindowFixture.h"

#include "support/Screenshots.h"
#include "support/WaitFor.h"

#include "ui/StyleSheet.h"

#include <QApplication>
#include <QFile>
#include <QItemSelectionModel>
#include <QMessageBox>
#include <QTemporaryDir>

namespace kivanto::test {
namespace {

// Subfolder for these shots under the screenshots folder.
const QString Folder = QStringLiteral("chat-files");

class ChatFilesScreenshot : public MainWindowFixture {
protected:
    // The application style sheet goes in before the fixture builds the window, so the shots show
    // the styled look; TearDown clears it only after the window is gone, so other tests run
    // unstyled.
    void SetUp() override
    {
        qApp->setStyleSheet(applicationStyleSheet());
        MainWindowFixture::SetUp();
    }
    void TearDown() override
    {
        MainWindowFixture::TearDown();
        qApp->setStyleSheet(QString());
    }

    // A condition that never holds makes waitFor just run the event loop for 300 ms. An empty path
    // from saveScreenshot counts as a failed save.
    void shoot(QWidget* widget, const QString& name)
    {
        // Layout, style and the local model settle with the events already posted.
        waitFor([] { return false; }, std::chrono::milliseconds(300));
        EXPECT_FALSE(saveScreenshot(widget, Folder, name).isEmpty()) << name.toStdString();
    }
    void chat(const std::string& text, qint64 timestampMs)
    {
        fake.send({{"type", "CHAT_MSG"}, {"text", text}, {"timestamp", timestampMs}});
        ASSERT_TRUE(sync());
    }
    // A listing entry with the fields the dialog reads: name, whether it is a folder, and its size
    // in bytes.
    static nlohmann::json entry(const std::string& name, bool isDir, std::uint64_t size = 0)
    {
        return {{"name", name}, {"is_dir", isDir}, {"size", size}};
    }
    void reply(const nlohmann::json& message)
    {
        fake.send(message);
        ASSERT_TRUE(sync());
    }

    // A file manager showing /home/anna of the partner beside a local folder with a few files.
    FileManagerDialog* openFileManager(QTemporaryDir& local)
    {
        for (const char* name : {"report.pdf", "notes.txt", "photo.jpg"}) {
            QFile file(local.filePath(QString::fromLatin1(name)));
            EXPECT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(QByteArray(4096, 'x'));
        }
        QDir(local.path()).mkdir(QStringLiteral("Documents"));
        playStates({stateMessage("Connected", "master")});
        auto* dialog = window->findChild<FileManagerDialog*>();
        FileManagerProbe probe(*dialog);
        // The listing for the empty path holds the top entries, here with their sizes.
        reply({{"type", "FILE_DIR_LISTED"},
               {"path", ""},
               {"entries",
                nlohmann::json::array({entry("/", true, 512110190592), entry("/home", true, 1000204886016)})}});
        probe.doubleClick(probe.remoteItem(QStringLiteral("/home")));
        reply({{"type", "FILE_DIR_LISTED"},
               {"path", "/home"},
               {"entries", nlohmann::json::array({entry("anna", true)})}});
        probe.doubleClick(probe.remoteItem(QStringLiteral("anna")));
        reply(
            {{"type", "FILE_DIR_LISTED"},
             {"path", "/home/anna"},
             {"entries", nlohmann::json::array({entry("Desktop", true), entry("Documents", true),
                                                entry("holiday.mp4", false, 734003200), entry("notes.txt", false, 1536),
                                                entry("report.pdf", false, 2411724), entry("empty.log", false, 0)})}});
        QFileSystemModel* model = probe.localModel();
        // QFileSystemModel loads folders in the background, so the file's index stays invalid
        // until the wait below sees it.
        model->fetchMore(model->index(local.path()));
        EXPECT_TRUE(waitFor([&] { return model->index(local.filePath(QStringLiteral("notes.txt"))).isValid(); }));
        probe.localView()->setCurrentIndex(model->index(local.path()));
        probe.localView()->expand(model->index(local.path()));
        dialog->show();
        // The view scrolls once it has laid out the expanded folders.
        waitFor([] { return false; }, std::chrono::milliseconds(300));
        // Scrolling only works once the expanded folders are laid out, hence the wait before it.
        probe.localView()->scrollTo(model->index(local.path()), QAbstractItemView::PositionAtTop);
        return dialog;
    }
};

// Two partner messages a minute apart around one own message whose markup must show as text; the
// field is left with text in it, and the conversation holds three bubbles.
TEST_F(ChatFilesScreenshot, Conversation)
{
    openWindow();
    playStates({stateMessage("Connected", "master")});
    auto* dialog = window->findChild<ChatDialog*>();
    ASSERT_NE(dialog, nullptr);
    const qint64 base = QDateTime(QDate(2026, 12, 15), QTime(14, 2)).toMSecsSinceEpoch();
    chat("Hi! I can see your screen now. Which program is giving you trouble?", base);
    ChatDialogProbe probe(*dialog);
    probe.input()->setText(QStringLiteral("The invoice tool, it shows <error 42> on start."));
    dialog->onSendClicked();
    chat("Got it - I'll open it and have a look.", base + 60000);
    probe.input()->setText(QStringLiteral("Type a reply here"));
    dialog->show();
    shoot(dialog, QStringLiteral("chat-conversation"));
    EXPECT_EQ(probe.bubbleCount(), 3);
}

TEST_F(ChatFilesScreenshot, TargetChatPopsUp)
{
    openWindow();
    playStates({stateMessage("Connected", "target")});
    chat("Hello, this is the help desk. I'm connected to your computer now.",
         QDateTime(QDate(2026, 12, 15), QTime(9, 30)).toMSecsSinceEpoch());
    auto* dialog = window->findChild<ChatDialog*>();
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(dialog->isVisible());
    shoot(dialog, QStringLiteral("chat-target-popup"));
}

TEST_F(ChatFilesScreenshot, FileManagerWithListing)
{
    QTemporaryDir local;
    openWindow();
    FileManagerDialog* dialog = openFileManager(local);
    // Six items: the six entries of /home/anna.
    EXPECT_EQ(FileManagerProbe(*dialog).status(), QStringLiteral("6 items"));
    shoot(dialog, QStringLiteral("file-manager-listing"));
}

TEST_F(ChatFilesScreenshot, FileManagerAtTheRoot)
{
    QTemporaryDir local;
    openWindow();
    FileManagerDialog* dialog = openFileManager(local);
    FileManagerProbe probe(*dialog);
    // Back from /home/anna: /home, then the root folder.
    probe.back();
    probe.back();
    ASSERT_EQ(probe.currentRemotePath(), QStringLiteral("/"));
    nlohmann::json root = nlohmann::json::array();
    for (const char* name : {"bin", "boot", "etc", "home", "media", "mnt", "opt", "root", "srv", "tmp", "usr", "var"}) {
        root.push_back(entry(name, true));
    }
    root.push_back(entry("vmlinuz", false, 8391616));
    reply({{"type", "FILE_DIR_LISTED"}, {"path", "/"}, {"entries", root}});
    // Twelve folders plus vmlinuz make 13.
    EXPECT_EQ(probe.status(), QStringLiteral("13 items"));
    shoot(dialog, QStringLiteral("file-manager-root"));
}

// The upload of photo.jpg reports 100 percent and completion, then an error and a listing without
// the file; the status must still show the error after the listing arrives.
TEST_F(ChatFilesScreenshot, AnUploadTheTargetCouldNotWrite)
{
    QTemporaryDir local;
    openWindow();
    FileManagerDialog* dialog = openFileManager(local);
    FileManagerProbe probe(*dialog);
    QFileSystemModel* model = probe.localModel();
    probe.localView()->selectionModel()->select(model->index(local.filePath(QStringLiteral("photo.jpg"))),
                                                QItemSelectionModel::Select | QItemSelectionModel::Rows);
    probe.upload();
    ASSERT_TRUE(sync());
    // The upload must be the last command the fake service received.
    ASSERT_EQ(fake.commands().back()["type"], "FILE_UPLOAD");
    reply({{"type", "FILE_UPLOAD_PROGRESS"}, {"path", "/home/anna/photo.jpg"}, {"percent", 100}});
    reply({{"type", "FILE_UPLOAD_COMPLETE"}});
    reply({{"type", "FILE_ERROR"}, {"error", "Cannot write file: /home/anna/photo.jpg"}});
    reply({{"type", "FILE_DIR_LISTED"},
           {"path", "/home/anna"},
           {"entries", nlohmann::json::array(
                           {entry("Desktop", true), entry("Documents", true), entry("notes.txt", false, 1536)})}});
    EXPECT_EQ(probe.status(), QStringLiteral("Error: Cannot write file: /home/anna/photo.jpg"));
    shoot(dialog, QStringLiteral("file-manager-upload-error"));
}

// notes.txt and report.pdf also exist in the local folder that is the download target, so the
// download asks before overwriting.
TEST_F(ChatFilesScreenshot, OverwriteQuestion)
{
    QTemporaryDir local;
    openWindow();
    FileManagerDialog* dialog = openFileManager(local);
    FileManagerProbe probe(*dialog);
    probe.remoteItem(QStringLiteral("notes.txt"))->setSelected(true);
    probe.remoteItem(QStringLiteral("report.pdf"))->setSelected(true);
    probe.remoteItem(QStringLiteral("holiday.mp4"))->setSelected(true);
    probe.download();
    QMessageBox* box = nullptr;
    ASSERT_TRUE(waitFor([&] {
        box = dialog->findChild<QMessageBox*>();
        return box != nullptr && box->isVisible();
    }));
    shoot(box, QStringLiteral("file-manager-overwrite-question"));
    // Clicking No closes the box before the fixture tears down.
    box->button(QMessageBox::No)->click();
}

// Three remote items, one a folder, are downloaded into a new local folder; after the first
// download completes, the second reports 63 percent and the status reads 2 of 2.
TEST_F(ChatFilesScreenshot, ProgressInTheMiddleOfAQueue)
{
    QTemporaryDir local;
    openWindow();
    FileManagerDialog* dialog = openFileManager(local);
    FileManagerProbe probe(*dialog);
    probe.remoteItem(QStringLiteral("holiday.mp4"))->setSelected(true);
    probe.remoteItem(QStringLiteral("empty.log"))->setSelected(true);
    probe.remoteItem(QStringLiteral("Desktop"))->setSelected(true);
    QDir(local.path()).mkdir(QStringLiteral("incoming"));
    const QString target = local.filePath(QStringLiteral("incoming"));
    QFileSystemModel* model = probe.localModel();
    // The model notices the new folder in the background, so its index is waited for.
    ASSERT_TRUE(waitFor([&] { return model->index(target).isValid(); }));
    probe.localView()->setCurrentIndex(model->index(target));
    probe.download();
    ASSERT_TRUE(sync());
    const nlohmann::json first = fake.commands().back();
    ASSERT_EQ(first["type"], "FILE_DOWNLOAD");
    // The completion carries the local_path from the command, and the dialog answers it by sending
    // the next download.
    reply({{"type", "FILE_DOWNLOAD_COMPLETE"}, {"local_path", first["local_path"]}});
    const nlohmann::json second = fake.commands().back();
    ASSERT_EQ(second["type"], "FILE_DOWNLOAD");
    // Progress names the file by its remote_path, the one the second command asked for.
    reply({{"type", "FILE_DOWNLOAD_PROGRESS"}, {"path", second["remote_path"]}, {"percent", 63}});
    EXPECT_TRUE(probe.status().startsWith(QStringLiteral("Downloading 2 of 2: ")));
    EXPECT_EQ(probe.progressBar()->value(), 63);
    shoot(dialog, QStringLiteral("file-manager-progress"));
}

} // namespace
} // namespace kivanto::test
