// The file manager against the fake service, as the main window makes it for the Master's remote view: listings,
// navigation, the two queues, the overwrite question, errors, and what a hostile partner may list.

#include "ChatFilesProbe.h"
#include "MainWindowFixture.h"

#include "support/WaitFor.h"

#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace kivanto::test {
namespace {

// ---- Pure texts

TEST(FileManagerTexts, SizeColumn)
{
    // clang-format off
    const std::vector<std::pair<std::uint64_t, QString>> rows = {
        {0,          QString()},
        {1,          QStringLiteral("1 B")},
        {1023,       QStringLiteral("1023 B")},
        {1024,       QStringLiteral("1.0 KB")},
        {1536,       QStringLiteral("1.5 KB")},
        {1048575,    QStringLiteral("1024.0 KB")},
        {1048576,    QStringLiteral("1.0 MB")},
        {1073741823, QStringLiteral("1024.0 MB")},
        {1073741824, QStringLiteral("1.00 GB")},
        {UINT64_MAX, QStringLiteral("17179869184.00 GB")},
    };
    // clang-format on
    for (const auto& [size, text] : rows) {
        // Each row checks the exact cell text, and streaming `size` names the failing row. For
        // example, 1536 is 1.5 times 1024 and gives "1.5 KB". 1048575 is still below 1048576, so
        // it stays in KB and rounds up to "1024.0 KB". GB values carry two decimals, and a size of
        // zero gives an empty cell rather than "0 B".
        EXPECT_EQ(FileManagerDialog::sizeText(size), text) << size;
    }
}

// Back cuts the last component. A trailing slash only drops itself, so "/home/user/" gives
// "/home/user". A bare root or drive ("/", "C:", "C:\\") and a name with no separator give the
// empty path that the volume list is asked for with. "D:\\a/b" shows that either separator ends a
// component.
TEST(FileManagerTexts, BackGoesToTheParent)
{
    // clang-format off
    const std::vector<std::pair<QString, QString>> rows = {
        {QStringLiteral("/"),            QString()},
        {QStringLiteral("/home"),        QStringLiteral("/")},
        {QStringLiteral("/home/user"),   QStringLiteral("/home")},
        {QStringLiteral("/home/user/"),  QStringLiteral("/home/user")},
        {QStringLiteral("C:"),           QString()},
        {QStringLiteral("C:\\"),         QString()},
        {QStringLiteral("C:\\Users"),    QStringLiteral("C:")},
        {QStringLiteral("D:\\a/b"),      QStringLiteral("D:\\a")},
        {QStringLiteral("relative"),     QString()},
    };
    // clang-format on
    for (const auto& [path, parent] : rows) {
        // The path is converted so that a failing row prints as readable text.
        EXPECT_EQ(FileManagerDialog::parentPath(path), parent) << path.toStdString();
    }
}

// ---- Against the fake service

nlohmann::json entry(const std::string& name, bool isDir, std::uint64_t size = 0)
{
    // One listing row in the fields the dialog reads. The size defaults to 0, which the SizeColumn
    // table shows as an empty cell.
    return {{"name", name}, {"is_dir", isDir}, {"size", size}};
}

// Each test starts from a main window whose state went to Connected as master, which makes the
// window create its FileManagerDialog. The helpers below play the fake partner's replies and read
// back the commands the client wrote.
class FileManager : public MainWindowFixture {
protected:
    void SetUp() override
    {
        MainWindowFixture::SetUp();
        // The temporary local folder must exist before any test writes files into it.
        ASSERT_TRUE(local.isValid());
        openWindow();
        // This state message is what creates the dialog, so findChild can only find it after this
        // line.
        playStates({stateMessage("Connected", "master")});
        dialog = window->findChild<FileManagerDialog*>();
        ASSERT_NE(dialog, nullptr);
        // The probe refers to this particular dialog, so tests that start a new remote view must
        // rebuild it together with `dialog`.
        probe = std::make_unique<FileManagerProbe>(*dialog);
        // Shown so that isVisible on the progress bar and message boxes can be true; Qt reports a
        // child of a hidden window as not visible.
        dialog->show();
    }
    void TearDown() override
    {
        // The probe goes first, while the dialog it refers to still exists under the window the
        // base class manages.
        probe.reset();
        MainWindowFixture::TearDown();
    }

    // Waits until every command the client wrote so far has reached the fake: the client writes a marker after
    // them, on the same ordered link, and the fake has it as its latest.
    void flush()
    {
        // Counting starts after a sync, so `before` covers everything already logged. The marker
        // is a command whose type no test asks for. Since each sent() call flushes, every call
        // adds one more marker to the fake's log, which filtering by type ignores.
        EXPECT_TRUE(sync());
        const std::size_t before = fake.commands().size();
        client->sendSasToRemote();
        // Both the growth and the type are checked, because a marker from an earlier flush could
        // already be the last command.
        EXPECT_TRUE(waitFor([&] {
            return fake.commands().size() > before && fake.commands().back().value("type", "") == "SEND_SAS_TO_REMOTE";
        }));
    }
    // Commands of one type, in order, once everything written so far has arrived.
    std::vector<nlohmann::json> sent(const std::string& type)
    {
        // Flushing first means a command the client has written but the fake has not yet logged
        // cannot be missed.
        flush();
        std::vector<nlohmann::json> found;
        for (const nlohmann::json& command : fake.commands()) {
            // Non-object entries are skipped so that value() is only called on objects.
            if (command.is_object() && command.value("type", "") == type) {
                found.push_back(command);
            }
        }
        // Returned in arrival order, so back() is the latest command of that type.
        return found;
    }
    void reply(const nlohmann::json& message)
    {
        fake.send(message);
        // The sync lets the dialog handle the message before the test looks at it. An ASSERT in a
        // void helper only leaves the helper, so the test itself goes on after a failure.
        ASSERT_TRUE(sync());
    }
    void list(const std::string& path, const nlohmann::json& entries) { reply(listing(path, entries)); }
    // Static, so a message can be built without sending it.
    static nlohmann::json listing(const std::string& path, const nlohmann::json& entries)
    {
        return {{"type", "FILE_DIR_LISTED"}, {"path", path}, {"entries", entries}};
    }
    // An error carries only text. The tests show the dialog itself adds the path of the transfer
    // it charges the error to.
    void error(const std::string& text) { reply({{"type", "FILE_ERROR"}, {"error", text}}); }
    void downloaded(const std::string& localPath)
    {
        // The partner reports the local path it wrote. OddListingsAndStrayResults shows that a
        // completion with nothing running is still accepted.
        reply({{"type", "FILE_DOWNLOAD_COMPLETE"}, {"local_path", localPath}});
    }
    // It carries no path. The dialog answers it by listing its current folder again, as
    // UploadsFromTheVolumeListAndListingAfterTheLast checks.
    void uploaded() { reply({{"type", "FILE_UPLOAD_COMPLETE"}}); }

    // Navigates to /remote and lists the given entries there.
    void showRemote(const nlohmann::json& entries)
    {
        // Volume entries are full paths, so double-clicking "/remote" asks for "/remote" itself
        // rather than joining it to a parent.
        list("", nlohmann::json::array({entry("/", true, 1000), entry("/remote", true, 2000)}));
        probe->doubleClick(probe->remoteItem(QStringLiteral("/remote")));
        list("/remote", entries);
        // The ASSERT stops a test whose later item lookups would otherwise find nothing.
        // entries.size() counts the JSON array's elements.
        ASSERT_EQ(probe->remoteTree()->topLevelItemCount(), static_cast<int>(entries.size()));
    }
    void selectRemote(const QStringList& names)
    {
        // Cleared first so that rows picked in an earlier step do not join this download's set.
        probe->remoteTree()->clearSelection();
        for (const QString& name : names) {
            QTreeWidgetItem* item = probe->remoteItem(name);
            // The failing name is printed when the lookup finds no row.
            ASSERT_NE(item, nullptr) << name.toStdString();
            item->setSelected(true);
        }
    }
    // EXPECT rather than ASSERT, because a gtest ASSERT cannot be used in a function that returns
    // a value. The bytes are written and the file is closed when `file` leaves scope at return,
    // and the full path is returned.
    QString localFile(const QString& name, const QByteArray& content = "data")
    {
        QFile file(local.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        return file.fileName();
    }
    // Makes `path` the local view's current item once the model has loaded its folder.
    void makeLocalCurrent(const QString& path)
    {
        QFileSystemModel* model = probe->localModel();
        // QFileSystemModel loads folders asynchronously. For a folder path the folder itself is
        // fetched; for a file, the folder that holds it.
        const QModelIndex folder = model->index(QFileInfo(path).isDir() ? path : QFileInfo(path).absolutePath());
        model->fetchMore(folder);
        // An index only becomes valid once the model has read that row.
        ASSERT_TRUE(waitFor([&] { return model->index(path).isValid(); }));
        // The current index is what the dialog uses as a download's destination;
        // TheLocalFolderOfADownload shows a file gives its folder.
        probe->localView()->setCurrentIndex(model->index(path));
    }
    void selectLocal(const QStringList& paths)
    {
        QFileSystemModel* model = probe->localModel();
        // Only the temporary folder is fetched, so every path passed in must lie directly inside
        // it.
        const QModelIndex folder = model->index(local.path());
        model->fetchMore(folder);
        ASSERT_TRUE(waitFor([&] {
            return std::all_of(paths.begin(), paths.end(), [&](const QString& p) { return model->index(p).isValid(); });
        }));
        QItemSelectionModel* selection = probe->localView()->selectionModel();
        selection->clearSelection();
        for (const QString& path : paths) {
            // Rows selects every column of the row, as a click would.
            selection->select(model->index(path), QItemSelectionModel::Select | QItemSelectionModel::Rows);
        }
    }
    // The overwrite question on screen, if any.
    QMessageBox* question() const
    {
        // The box is searched among the dialog's children. Only a visible one counts, so a box
        // that was answered and hidden no longer matches, and the waits after a click rely on
        // that.
        for (QMessageBox* box : dialog->findChildren<QMessageBox*>()) {
            if (box->isVisible()) {
                return box;
            }
        }
        return nullptr;
    }

    // Each test's own local folder. QTemporaryDir removes it when the fixture is destroyed.
    QTemporaryDir local;
    // Owned by the window. The row-based tests reassign it after a new remote view replaces the
    // dialog.
    FileManagerDialog* dialog = nullptr;
    std::unique_ptr<FileManagerProbe> probe;
};

// A new dialog asks for the volumes with an empty path and shows "/" in its header meanwhile. A
// volume listing that arrives after the user has moved on is dropped.
TEST_F(FileManager, ANewDialogAsksForTheVolumesAndIgnoresStaleListings)
{
    ASSERT_FALSE(sent("FILE_LIST_DIR").empty());
    // The exact command: only a type and an empty path, nothing else.
    EXPECT_EQ(sent("FILE_LIST_DIR").back(), (nlohmann::json{{"type", "FILE_LIST_DIR"}, {"path", ""}}));
    EXPECT_EQ(probe->remoteHeader(), QStringLiteral("<b>Remote: </b>/"));
    EXPECT_EQ(probe->status(), QStringLiteral("Loading remote directory..."));
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("File Manager"));

    // Two volumes give "2 items", so the status counts the rows shown.
    list("", nlohmann::json::array({entry("/", true, 1000), entry("/home", true, 5000)}));
    EXPECT_EQ(probe->status(), QStringLiteral("2 items"));
    probe->doubleClick(probe->remoteItem(QStringLiteral("/home")));
    EXPECT_EQ(sent("FILE_LIST_DIR").back()["path"], "/home");

    // The volume list answering late changes nothing.
    list("", nlohmann::json::array({entry("/", true, 1000)}));
    // The navigation cleared the tree, and the late "" listing does not refill it, since "/home"
    // is the path now awaited.
    EXPECT_EQ(probe->remoteTree()->topLevelItemCount(), 0);
    EXPECT_EQ(probe->status(), QStringLiteral("Loading remote directory..."));

    // A name with markup is stored as plain text, so the lookup by its literal text finds it.
    list("/home", nlohmann::json::array({entry("b.txt", false, 1536), entry("a", true), entry("<i>c</i>", false)}));
    ASSERT_EQ(probe->remoteTree()->topLevelItemCount(), 3);
    EXPECT_NE(probe->remoteItem(QStringLiteral("<i>c</i>")), nullptr);
    QTreeWidgetItem* file = probe->remoteItem(QStringLiteral("b.txt"));
    // Column 1 is the size text and column 2 the kind; 1536 bytes give "1.5 KB".
    EXPECT_EQ(file->text(1), QStringLiteral("1.5 KB"));
    EXPECT_EQ(file->text(2), QStringLiteral("File"));
    EXPECT_EQ(probe->remoteItem(QStringLiteral("a"))->text(2), QStringLiteral("Folder"));
    EXPECT_EQ(probe->status(), QStringLiteral("3 items"));
}

TEST_F(FileManager, TheFileTransferActionShowsItAndEachRemoteViewMakesANewOne)
{
    dialog->hide();
    // invokeMethod by name only works for a slot or an invokable method and returns false
    // otherwise, which fails the ASSERT.
    ASSERT_TRUE(QMetaObject::invokeMethod(window.get(), "openFileManager"));
    EXPECT_TRUE(dialog->isVisible());
    // The action also activates the window, not only shows it.
    EXPECT_TRUE(QTest::qWaitForWindowActive(dialog));

    // The session's end keeps it; the next remote view replaces it with one that asks for the volumes again.
    const QPointer<FileManagerDialog> old(dialog);
    playStates({stateMessage("Idle")});
    EXPECT_FALSE(old.isNull());
    // Counted between the two states, so the +1 below is exactly the new dialog's request for the
    // volumes.
    const std::size_t listings = sent("FILE_LIST_DIR").size();
    playStates({stateMessage("Connected", "master")});
    EXPECT_TRUE(old.isNull());
    // The old dialog is gone and only its replacement remains.
    EXPECT_EQ(window->findChildren<FileManagerDialog*>().size(), 1);
    EXPECT_EQ(sent("FILE_LIST_DIR").size(), listings + 1);
    EXPECT_EQ(sent("FILE_LIST_DIR").back()["path"], "");
}

TEST_F(FileManager, DoubleClickAndBack)
{
    list("", nlohmann::json::array({entry("/", true, 1000), entry("C:\\", true, 1000)}));
    const std::size_t before = sent("FILE_LIST_DIR").size();

    // The root is a folder: its entries are names, joined to it with one slash.
    probe->doubleClick(probe->remoteItem(QStringLiteral("/")));
    EXPECT_EQ(probe->currentRemotePath(), QStringLiteral("/"));
    list("/", nlohmann::json::array({entry("home", true), entry("etc", true), entry("vmlinuz", false, 9)}));
    EXPECT_EQ(probe->status(), QStringLiteral("3 items"));
    probe->doubleClick(probe->remoteItem(QStringLiteral("home")));
    EXPECT_EQ(probe->currentRemotePath(), QStringLiteral("/home"));
    list("/home", nlohmann::json::array({entry("user", true), entry("notes.txt", false, 3)}));
    // Double-clicking a file or empty space sends nothing and keeps the path, as the next check
    // shows.
    probe->doubleClick(probe->remoteItem(QStringLiteral("notes.txt")));
    probe->doubleClick(nullptr);
    EXPECT_EQ(probe->currentRemotePath(), QStringLiteral("/home"));
    probe->doubleClick(probe->remoteItem(QStringLiteral("user")));
    EXPECT_EQ(probe->currentRemotePath(), QStringLiteral("/home/user"));

    // Back climbs to the root folder, then to the volume list.
    probe->back();
    EXPECT_EQ(probe->currentRemotePath(), QStringLiteral("/home"));
    probe->back();
    EXPECT_EQ(probe->currentRemotePath(), QStringLiteral("/"));
    EXPECT_EQ(probe->remoteHeader(), QStringLiteral("<b>Remote: </b>/"));
    probe->back();
    EXPECT_EQ(probe->currentRemotePath(), QString());
    probe->back(); // nothing from the volume list
    std::vector<std::string> requested;
    for (const nlohmann::json& command : sent("FILE_LIST_DIR")) {
        requested.push_back(command["path"]);
    }
    // Requests made before `before` are dropped. The rest are three steps down and three Backs;
    // the fourth Back, from the volume list, adds nothing.
    requested.erase(requested.begin(), requested.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(requested, (std::vector<std::string>{"/", "/home", "/home/user", "/home", "/", ""}));

    // A Windows volume joins the same way as "/": no separator is added after one that ends the
    // path, so "C:\\" and "Users" give "C:\\Users".
    list("", nlohmann::json::array({entry("C:\\", true, 1000)}));
    probe->doubleClick(probe->remoteItem(QStringLiteral("C:\\")));
    list("C:\\", nlohmann::json::array({entry("Users", true)}));
    probe->doubleClick(probe->remoteItem(QStringLiteral("Users")));
    EXPECT_EQ(probe->currentRemotePath(), QStringLiteral("C:\\Users"));
}

// Three files and a folder are selected, and b.txt already exists locally. The folder is skipped,
// the question names only b.txt, and the downloads run one at a time.
TEST_F(FileManager, ThreeFilesOneExistingAskOnceAndRunOneAtATime)
{
    showRemote(nlohmann::json::array(
        {entry("a.txt", false, 1), entry("b.txt", false, 2), entry("c.txt", false, 3), entry("sub", true)}));
    localFile(QStringLiteral("b.txt"));
    makeLocalCurrent(local.path());
    selectRemote({QStringLiteral("a.txt"), QStringLiteral("b.txt"), QStringLiteral("c.txt"), QStringLiteral("sub")});

    // No: nothing changes.
    probe->download();
    ASSERT_TRUE(waitFor([&] { return question() != nullptr && question()->isVisible(); }));
    EXPECT_EQ(question()->windowTitle(), QStringLiteral("Overwrite?"));
    EXPECT_EQ(question()->text(),
              QStringLiteral("These files already exist locally and will be overwritten:\nb.txt\n\nContinue?"));
    // No is the default button, so pressing Enter declines.
    EXPECT_EQ(question()->defaultButton(), question()->button(QMessageBox::No));
    question()->button(QMessageBox::No)->click();
    ASSERT_TRUE(waitFor([&] { return question() == nullptr; }));
    ASSERT_TRUE(sync());
    EXPECT_TRUE(sent("FILE_DOWNLOAD").empty());
    // Declining leaves no queue behind.
    EXPECT_EQ(probe->downloadsLeft(), 0);

    // Yes: one request at a time, each after the previous completion.
    probe->download();
    ASSERT_TRUE(waitFor([&] { return question() != nullptr && question()->isVisible(); }));
    question()->button(QMessageBox::Yes)->click();
    ASSERT_TRUE(sync());
    EXPECT_TRUE(probe->progressBar()->isVisible());
    QStringList requested;
    // Each round expects exactly one more download, so the next request only leaves after the
    // previous completion. The order is not fixed, so the names are collected and sorted.
    for (int i = 0; i < 3; ++i) {
        const auto downloads = sent("FILE_DOWNLOAD");
        ASSERT_EQ(downloads.size(), static_cast<std::size_t>(i + 1));
        const QString remote = QString::fromStdString(downloads.back()["remote_path"]);
        const QString localPath = QString::fromStdString(downloads.back()["local_path"]);
        // The last '/' section is the file name.
        const QString name = remote.section(QLatin1Char('/'), -1);
        EXPECT_EQ(remote, QStringLiteral("/remote/") + name);
        EXPECT_EQ(localPath, local.path() + QLatin1Char('/') + name);
        EXPECT_EQ(probe->status(), QStringLiteral("Downloading %1 of 3: %2").arg(i + 1).arg(name));
        requested.append(name);
        // The progress percent goes straight to the bar.
        reply({{"type", "FILE_DOWNLOAD_PROGRESS"}, {"path", remote.toStdString()}, {"percent", 40}});
        EXPECT_EQ(probe->progressBar()->value(), 40);
        downloaded(localPath.toStdString());
    }
    requested.sort();
    EXPECT_EQ(requested, (QStringList{"a.txt", "b.txt", "c.txt"}));
    EXPECT_FALSE(probe->progressBar()->isVisible());
    EXPECT_EQ(probe->status(), QStringLiteral("All downloads complete."));
    // Downloads do not list the remote folder again. The two listings are the volume list and
    // "/remote".
    EXPECT_EQ(sent("FILE_LIST_DIR").back()["path"], "/remote") << "no new listing after downloads";
    EXPECT_EQ(sent("FILE_LIST_DIR").size(), 2U);
}

TEST_F(FileManager, TheLocalFolderOfADownload)
{
    showRemote(nlohmann::json::array({entry("a.txt", false, 1)}));
    // A dot-file is made so that a row count of 1 below shows hidden entries are left out of the
    // model.
    localFile(QStringLiteral(".hidden"));
    const QString visible = localFile(QStringLiteral("visible.txt"));
    selectRemote({QStringLiteral("a.txt")});

    // A file as the current item gives the folder that holds it; hidden entries are not shown.
    makeLocalCurrent(visible);
    QFileSystemModel* model = probe->localModel();
    ASSERT_TRUE(waitFor(
        [&] { return !model->isDir(model->index(visible)) && model->rowCount(model->index(local.path())) == 1; }));
    probe->download();
    EXPECT_EQ(sent("FILE_DOWNLOAD").back()["local_path"], local.filePath(QStringLiteral("a.txt")).toStdString());

    // The root as the current item: "//" and the name.
    downloaded(local.filePath(QStringLiteral("a.txt")).toStdString());
    makeLocalCurrent(QStringLiteral("/"));
    probe->download();
    // On the local side a slash is always inserted, so the root "/" gives "//a.txt"; the remote
    // side gives "/one.txt" in AnUploadIntoTheRootGoesToSlashName.
    EXPECT_EQ(sent("FILE_DOWNLOAD").back()["local_path"], "//a.txt");
}

// Each case gives a different status: nothing selected, only remote folders, and only a local
// folder. None of them sends a request.
TEST_F(FileManager, SelectionsThatGiveNothingToDo)
{
    showRemote(nlohmann::json::array({entry("sub", true), entry("other", true)}));
    probe->download();
    EXPECT_EQ(probe->status(), QStringLiteral("Select one or more remote files to download."));
    selectRemote({QStringLiteral("sub"), QStringLiteral("other")});
    probe->download();
    EXPECT_EQ(probe->status(), QStringLiteral("No files selected (folders are skipped)."));

    QDir(local.path()).mkdir(QStringLiteral("folder"));
    selectLocal({local.filePath(QStringLiteral("folder"))});
    probe->upload();
    EXPECT_EQ(probe->status(), QStringLiteral("Select one or more local files to upload."));
    ASSERT_TRUE(sync());
    EXPECT_TRUE(sent("FILE_DOWNLOAD").empty());
    EXPECT_TRUE(sent("FILE_UPLOAD").empty());
}

// From the volume list the current path is "", so an upload's remote path is the bare file name.
// The next upload waits until the listing that follows each completion has arrived.
TEST_F(FileManager, UploadsFromTheVolumeListAndListingAfterTheLast)
{
    list("", nlohmann::json::array({entry("/", true, 1000)}));
    const QString one = localFile(QStringLiteral("one.txt"));
    const QString two = localFile(QStringLiteral("two.txt"));
    selectLocal({one, two});
    probe->upload();
    ASSERT_TRUE(sync());
    auto uploads = sent("FILE_UPLOAD");
    ASSERT_EQ(uploads.size(), 1U);
    const std::string first = uploads[0]["remote_path"];
    // Two selected files have no fixed order, so either may go first.
    EXPECT_TRUE(first == "one.txt" || first == "two.txt") << first;
    EXPECT_EQ(uploads[0]["local_path"], local.filePath(QString::fromStdString(first)).toStdString());
    const std::size_t listings = sent("FILE_LIST_DIR").size();

    // Sent is not written: the folder is listed again, and only its answer lets the next upload go.
    uploaded();
    EXPECT_EQ(sent("FILE_UPLOAD").size(), 1U);
    // The completion asks for the current folder again, here the volume list.
    ASSERT_EQ(sent("FILE_LIST_DIR").size(), listings + 1);
    EXPECT_EQ(sent("FILE_LIST_DIR").back()["path"], "");
    EXPECT_EQ(probe->status(), QStringLiteral("Uploading 1 of 2: %1").arg(QString::fromStdString(first)));
    list("", nlohmann::json::array({entry("/", true, 1000)}));
    uploads = sent("FILE_UPLOAD");
    ASSERT_EQ(uploads.size(), 2U);
    EXPECT_NE(uploads[1]["remote_path"], first);
    EXPECT_EQ(probe->status(),
              QStringLiteral("Uploading 2 of 2: %1").arg(QString::fromStdString(uploads[1]["remote_path"])));

    uploaded();
    ASSERT_EQ(sent("FILE_LIST_DIR").size(), listings + 2);
    EXPECT_TRUE(probe->progressBar()->isVisible());
    // The last completion alone does not end the queue; its listing does.
    EXPECT_NE(probe->status(), QStringLiteral("All uploads complete."));
    list("", nlohmann::json::array({entry("/", true, 1000)}));
    EXPECT_FALSE(probe->progressBar()->isVisible());
    EXPECT_EQ(probe->status(), QStringLiteral("All uploads complete."));
    EXPECT_EQ(probe->remoteTree()->topLevelItemCount(), 1);
}

// At the remote root the name joins with one slash, giving "/one.txt" rather than "//one.txt".
TEST_F(FileManager, AnUploadIntoTheRootGoesToSlashName)
{
    list("", nlohmann::json::array({entry("/", true, 1000)}));
    probe->doubleClick(probe->remoteItem(QStringLiteral("/")));
    list("/", nlohmann::json::array({entry("tmp", true)}));
    selectLocal({localFile(QStringLiteral("one.txt"))});
    probe->upload();
    ASSERT_EQ(sent("FILE_UPLOAD").size(), 1U);
    EXPECT_EQ(sent("FILE_UPLOAD")[0]["remote_path"], "/one.txt");

    // Its listing shows the file: written.
    uploaded();
    EXPECT_EQ(sent("FILE_LIST_DIR").back()["path"], "/");
    list("/", nlohmann::json::array({entry("tmp", true), entry("one.txt", false, 4)}));
    EXPECT_EQ(probe->status(), QStringLiteral("All uploads complete."));
    // The refreshed listing replaces the tree, so the new file shows up.
    EXPECT_NE(probe->remoteItem(QStringLiteral("one.txt")), nullptr);
}

// The partner refuses an upload at its start, or when it writes the file after the last byte has gone. Each row:
// the partner's errors before and after the upload has been sent, and the status line that must stay.
struct RefusalRow {
    const char* name;
    // Errors delivered before the upload's completion message.
    std::vector<std::string> beforeSent;
    // Errors delivered after the completion, while its listing is still awaited.
    std::vector<std::string> afterSent;
    // The exact status text that must remain.
    const char* shown;
};

// The rows show the dialog adds "(path)" only when the error text does not already contain the
// path. So "Cannot write file: /remote/one.txt" stays as it is, while "Access denied: invalid
// upload path" gets " (/remote/one.txt)". An error given twice, before and after, shows once.
TEST_F(FileManager, ARefusedUploadStaysOnScreenNamingItsFile)
{
    // clang-format off
    const std::vector<RefusalRow> rows = {
        {"cannot write",      {}, {"Cannot write file: /remote/one.txt"},
                              "Error: Cannot write file: /remote/one.txt"},
        {"denied at start and done", {"Access denied: invalid upload path"}, {"Access denied: invalid upload path"},
                              "Error: Access denied: invalid upload path (/remote/one.txt)"},
        {"a link at the target", {}, {"Access denied: invalid upload path"},
                              "Error: Access denied: invalid upload path (/remote/one.txt)"},
        {"too large",         {"File too large (max 100 MB): /remote/one.txt"}, {},
                              "Error: File too large (max 100 MB): /remote/one.txt"},
    };
    // clang-format on
    const QString one = localFile(QStringLiteral("one.txt"));
    const QString two = localFile(QStringLiteral("two.txt"));
    for (const RefusalRow& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts a new remote view, which replaces the dialog, so `dialog` and `probe`
        // are fetched again.
        playStates({stateMessage("Idle"), stateMessage("Connected", "master")});
        dialog = window->findChild<FileManagerDialog*>();
        probe = std::make_unique<FileManagerProbe>(*dialog);
        showRemote(nlohmann::json::array({entry("d", true)}));
        const std::size_t before = sent("FILE_UPLOAD").size();
        selectLocal({one});
        probe->upload();
        selectLocal({one, two}); // a second click joins the running queue
        probe->upload();
        ASSERT_EQ(sent("FILE_UPLOAD").size(), before + 1);
        EXPECT_EQ(sent("FILE_UPLOAD").back()["remote_path"], "/remote/one.txt");
        // Three are left: the running one.txt plus one.txt and two.txt from the second click. The
        // queue keeps the repeated file.
        EXPECT_EQ(probe->uploadsLeft(), 3);

        for (const std::string& text : row.beforeSent) {
            error(text);
        }
        uploaded();
        for (const std::string& text : row.afterSent) {
            error(text);
        }
        EXPECT_EQ(probe->status(), QString::fromUtf8(row.shown));

        // The listing behind the upload refreshes the folder and leaves the error; nothing more is sent.
        list("/remote", nlohmann::json::array({entry("d", true)}));
        EXPECT_EQ(probe->status(), QString::fromUtf8(row.shown));
        EXPECT_EQ(probe->remoteTree()->topLevelItemCount(), 1);
        EXPECT_FALSE(probe->progressBar()->isVisible());
        EXPECT_EQ(sent("FILE_UPLOAD").size(), before + 1);
        EXPECT_EQ(probe->uploadsLeft(), 3);

        // Until the user acts; a new Upload click then starts a new queue.
        probe->doubleClick(probe->remoteItem(QStringLiteral("d")));
        EXPECT_EQ(probe->status(), QStringLiteral("Loading remote directory..."));
        list("/remote/d", nlohmann::json::array());
        EXPECT_EQ(probe->status(), QStringLiteral("0 items"));
        selectLocal({two});
        probe->upload();
        EXPECT_EQ(sent("FILE_UPLOAD").size(), before + 2);
        // The new click starts a new queue with a total of 1, not the old queue's remainder.
        EXPECT_EQ(probe->uploadTotal(), 1);
    }
}

// The status keeps an error through later results until the user navigates; here a download's
// error outlasts an upload that completes meanwhile.
TEST_F(FileManager, AnErrorStaysThroughLaterResultsUntilTheUserActs)
{
    showRemote(nlohmann::json::array({entry("a.txt", false, 1), entry("d", true)}));
    makeLocalCurrent(local.path());
    selectRemote({QStringLiteral("a.txt")});
    probe->download();
    selectLocal({localFile(QStringLiteral("one.txt"))});
    probe->upload();
    EXPECT_EQ(probe->status(), QStringLiteral("Uploading 1 of 1: one.txt"));

    // The download's error names its file, and the upload that completes meanwhile does not replace it.
    error("Remote file download failed");
    // The path of the running download is appended to the error text.
    EXPECT_EQ(probe->status(), QStringLiteral("Error: Remote file download failed (/remote/a.txt)"));
    uploaded();
    list("/remote", nlohmann::json::array({entry("a.txt", false, 1), entry("d", true), entry("one.txt", false, 4)}));
    EXPECT_EQ(probe->status(), QStringLiteral("Error: Remote file download failed (/remote/a.txt)"));
    // The listing still updates the tree even though the status keeps the error.
    EXPECT_NE(probe->remoteItem(QStringLiteral("one.txt")), nullptr);

    // Back is the user's act.
    probe->back();
    EXPECT_EQ(probe->status(), QStringLiteral("Loading remote directory..."));
}

// On the remote, two.txt is a folder, so only the file one.txt is named in the question.
TEST_F(FileManager, AnUploadOverARemoteFileAsks)
{
    showRemote(nlohmann::json::array({entry("one.txt", false, 4), entry("two.txt", true)}));
    selectLocal({localFile(QStringLiteral("one.txt")), localFile(QStringLiteral("two.txt"))});
    probe->upload();
    ASSERT_TRUE(waitFor([&] { return question() != nullptr && question()->isVisible(); }));
    EXPECT_EQ(question()->text(),
              QStringLiteral("These files already exist on the remote and will be overwritten:\none.txt\n\nContinue?"));
    question()->button(QMessageBox::Yes)->click();
    ASSERT_TRUE(waitFor([&] { return !sent("FILE_UPLOAD").empty(); }));
    // The first eight characters check that the target is joined to the current remote folder.
    EXPECT_EQ(QString::fromStdString(sent("FILE_UPLOAD")[0]["remote_path"]).left(8), QStringLiteral("/remote/"));
}

TEST_F(FileManager, AnErrorHidesTheBarAndKeepsTheQueue)
{
    showRemote(nlohmann::json::array({entry("a.txt", false, 1), entry("b.txt", false, 2)}));
    makeLocalCurrent(local.path());
    selectRemote({QStringLiteral("a.txt"), QStringLiteral("b.txt")});
    probe->download();
    ASSERT_TRUE(sync());
    ASSERT_EQ(sent("FILE_DOWNLOAD").size(), 1U);
    // The markup and the control byte pass through to the status unchanged, so the text is not
    // interpreted.
    error("Remote file download failed <b>\x01</b>");
    EXPECT_FALSE(probe->progressBar()->isVisible());
    EXPECT_EQ(probe->status(), QStringLiteral("Error: Remote file download failed <b>\x01</b> (/remote/a.txt)"));
    // The error hides the bar but keeps the count of two, and nothing more is sent for it.
    EXPECT_EQ(probe->downloadsLeft(), 2);

    // That error ended the download: the next click starts a new queue at once.
    selectRemote({QStringLiteral("b.txt")});
    probe->download();
    ASSERT_TRUE(sync());
    ASSERT_EQ(sent("FILE_DOWNLOAD").size(), 2U);
    // The new click starts a new queue of 1 rather than resuming the old one.
    EXPECT_EQ(probe->downloadTotal(), 1);
    EXPECT_EQ(probe->status(), QStringLiteral("Downloading 1 of 1: b.txt"));
}

// One request of each kind in flight. Each row: a download (or upload) is outstanding, something happens, then a
// second click: either it is appended (no new request, total grown) or it starts a new queue at once.
struct OutstandingRow {
    const char* name;
    // Whether the row exercises uploads or downloads.
    bool upload;
    bool listingOutstanding;         // a navigation is unanswered when the error comes
    std::vector<std::string> errors; // FILE_ERROR texts before the second click
    bool listingAnsweredAfter;       // the navigation's listing arrives after the errors
    bool appended;                   // the second click joins the running queue
};

// The rows show which errors end the running transfer. Rows four and five differ only in whether
// the listing of /remote/d arrives, and the expected outcome flips with it.
TEST_F(FileManager, OneOutstandingRequestOfEachKind)
{
    // clang-format off
    const std::vector<OutstandingRow> rows = {
        {"download: click while outstanding",     false, false, {},                                    false, true},
        {"download: its own error",               false, false, {"Cannot write to local file: /x"},    false, false},
        {"download: access denied, no listing",   false, false, {"Access denied: invalid path"},       false, false},
        {"download: access denied, listing open", false, true,  {"Access denied: invalid path"},       false, true},
        {"download: ... and the listing answers", false, true,  {"Access denied: invalid path"},       true,  false},
        {"download: listing error",               false, true,  {"Directory does not exist: /nope"},   false, true},
        {"download: listing too large",           false, true,  {"Directory listing too large: /big"}, false, true},
        {"download: listing error, no listing",   false, false, {"Directory does not exist: /nope"},   false, true},
        {"upload: click while outstanding",       true,  false, {},                                    false, true},
        {"upload: cannot open the local file",    true,  false, {"Cannot open local file: /x"},        false, false},
        {"upload: another error",                 true,  false, {"Remote file download failed"},       false, true},
    };
    // clang-format on
    const QString one = localFile(QStringLiteral("one.txt"));
    const QString two = localFile(QStringLiteral("two.txt"));
    // Set once here, then again in each row for that row's new dialog.
    makeLocalCurrent(local.path());
    for (const OutstandingRow& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh dialog per row: a new remote view.
        playStates({stateMessage("Idle"), stateMessage("Connected", "master")});
        dialog = window->findChild<FileManagerDialog*>();
        probe = std::make_unique<FileManagerProbe>(*dialog);
        makeLocalCurrent(local.path());
        showRemote(nlohmann::json::array({entry("x.txt", false, 1), entry("y.txt", false, 2), entry("d", true)}));
        const std::string kind = row.upload ? "FILE_UPLOAD" : "FILE_DOWNLOAD";
        // An ASSERT inside the lambda only leaves the lambda, so a failure there does not stop the
        // row.
        const auto click = [&](const QString& what) {
            if (row.upload) {
                selectLocal({what == QLatin1String("first") ? one : two});
                probe->upload();
            } else {
                selectRemote({what == QLatin1String("first") ? QStringLiteral("x.txt") : QStringLiteral("y.txt")});
                probe->download();
            }
            ASSERT_TRUE(sync());
        };
        // Counted per row, because commands from earlier rows stay in the fake's log.
        const std::size_t before = sent(kind).size();
        click(QStringLiteral("first"));
        ASSERT_EQ(sent(kind).size(), before + 1);
        const nlohmann::json entries =
            nlohmann::json::array({entry("x.txt", false, 1), entry("y.txt", false, 2), entry("d", true)});
        if (row.listingOutstanding) {
            // Two listings asked for: /remote/d stays unanswered, /remote is answered after the errors, so the
            // tree has something to select.
            probe->doubleClick(probe->remoteItem(QStringLiteral("d")));
            probe->back();
        }
        for (const std::string& text : row.errors) {
            error(text);
        }
        if (row.listingOutstanding) {
            list("/remote", entries);
        }
        if (row.listingAnsweredAfter) {
            list("/remote/d", entries);
        }
        click(QStringLiteral("second"));
        // Appended means the second click sent nothing yet and grew the running queue to two.
        if (row.appended) {
            EXPECT_EQ(sent(kind).size(), before + 1) << "a second request went out while one was outstanding";
            EXPECT_EQ(row.upload ? probe->uploadTotal() : probe->downloadTotal(), 2);
            EXPECT_EQ(row.upload ? probe->uploadsLeft() : probe->downloadsLeft(), 2);
            // The first one's completion sends the appended one; an upload's once its folder's listing is back.
            if (row.upload) {
                uploaded();
                list("/remote", entries);
            } else {
                downloaded(local.filePath(QStringLiteral("x.txt")).toStdString());
            }
            // The appended second request leaves only after the first has finished.
            EXPECT_EQ(sent(kind).size(), before + 2);
        } else {
            // A new queue: the second request leaves at once, with a total of 1.
            EXPECT_EQ(sent(kind).size(), before + 2);
            EXPECT_EQ(row.upload ? probe->uploadTotal() : probe->downloadTotal(), 1);
        }
    }
}

TEST_F(FileManager, PartnerNamesThatAreNoSingleComponentAreSkipped)
{
    // The explicit length keeps the embedded NUL byte in the string.
    const std::string withNul("nul\0x", 5);
    // Eight names that are not a single path component, and ok.txt.
    showRemote(nlohmann::json::array({entry("../x", false, 1), entry("a/b", false, 1), entry("..", false, 1),
                                      entry(".", false, 1), entry("", false, 1), entry("a\\b", false, 1),
                                      entry(withNul, false, 1), entry("../../.config/autostart/x\n.desktop", false, 1),
                                      entry("ok.txt", false, 1)}));
    makeLocalCurrent(local.path());

    probe->remoteTree()->selectAll();
    probe->download();
    ASSERT_TRUE(sync());
    const auto downloads = sent("FILE_DOWNLOAD");
    ASSERT_EQ(downloads.size(), 1U);
    EXPECT_EQ(downloads[0]["local_path"], local.filePath(QStringLiteral("ok.txt")).toStdString());
    EXPECT_EQ(probe->downloadTotal(), 1);
    const auto warnings = log.textsStartingWith("FileManager: skipping remote file with an unsafe name");
    // One warning per skipped name, and only ok.txt is requested.
    EXPECT_EQ(warnings.size(), 8U);
    for (const std::string& warning : warnings) {
        // The logged line contains no raw newline or NUL byte.
        EXPECT_EQ(warning.find('\n'), std::string::npos);
        EXPECT_EQ(warning.find('\0'), std::string::npos);
    }
    // The newline shows as the two characters backslash and n.
    EXPECT_TRUE(log.mentions("'../../.config/autostart/x\\n.desktop'"));

    // Only bad names: as if only folders were selected.
    downloaded(local.filePath(QStringLiteral("ok.txt")).toStdString());
    // A selection of only skipped names gives the same status as selecting only folders.
    selectRemote({QStringLiteral("../x"), QStringLiteral("..")});
    probe->download();
    EXPECT_EQ(probe->status(), QStringLiteral("No files selected (folders are skipped)."));
    ASSERT_TRUE(sync());
    EXPECT_EQ(sent("FILE_DOWNLOAD").size(), 1U);
}

TEST_F(FileManager, ALongNameIsLoggedCut)
{
    // The trailing "/x" makes the name a path, so it is skipped and logged.
    const std::string longName = std::string(65536, 'n') + "/x";
    showRemote(nlohmann::json::array({entry(longName, false, 1)}));
    probe->remoteTree()->selectAll();
    probe->download();
    const auto warnings = log.textsStartingWith("FileManager: skipping remote file with an unsafe name");
    ASSERT_EQ(warnings.size(), 1U);
    // A warning under 400 bytes means the 65538-character name was cut in the log.
    EXPECT_LT(warnings[0].size(), 400U);
}

TEST_F(FileManager, OddListingsAndStrayResults)
{
    nlohmann::json many = nlohmann::json::array();
    for (int i = 0; i < 10000; ++i) {
        // Every tenth entry is a folder, with its index as its size.
        many.push_back(entry("file" + std::to_string(i), i % 10 == 0, static_cast<std::uint64_t>(i)));
    }
    showRemote(many);
    EXPECT_EQ(probe->status(), QStringLiteral("10000 items"));
    showRemote(nlohmann::json::array({entry(std::string(65536, 'n'), false, 1)}));
    // A long name that is a single component is shown in full.
    EXPECT_EQ(probe->remoteTree()->topLevelItem(0)->text(0).size(), 65536);

    // Results with nothing running.
    reply({{"type", "FILE_DOWNLOAD_PROGRESS"}, {"path", "/x"}, {"percent", 150}});
    reply({{"type", "FILE_UPLOAD_PROGRESS"}, {"path", "/x"}, {"percent", -1}});
    EXPECT_LE(probe->progressBar()->value(), 100);
    // A completion with no running download still sets the final status.
    downloaded("/nowhere/x");
    EXPECT_EQ(probe->status(), QStringLiteral("All downloads complete."));
    const std::size_t listings = sent("FILE_LIST_DIR").size();
    // An upload completion with no running upload still lists the current folder again.
    uploaded();
    EXPECT_EQ(sent("FILE_LIST_DIR").size(), listings + 1);

    // An error text with markup shows as typed.
    error("<h1>big</h1>");
    // Markup in an error is shown as plain text.
    EXPECT_EQ(probe->status(), QStringLiteral("Error: <h1>big</h1>"));
}

TEST_F(FileManager, ANewSessionTakesTheOpenQuestionWithTheDialog)
{
    showRemote(nlohmann::json::array({entry("a.txt", false, 1)}));
    localFile(QStringLiteral("a.txt"));
    makeLocalCurrent(local.path());
    selectRemote({QStringLiteral("a.txt")});
    probe->download();
    ASSERT_TRUE(waitFor([&] { return question() != nullptr && question()->isVisible(); }));
    const QPointer<FileManagerDialog> old(dialog);
    const QPointer<QMessageBox> box(question());
    // The probe goes before the dialog it refers to is replaced.
    probe.reset();

    // The box is a child of the old dialog, so it is destroyed along with it, and no download is
    // sent.
    playStates({stateMessage("Failed"), stateMessage("Connected", "master")});
    EXPECT_TRUE(old.isNull());
    EXPECT_TRUE(box.isNull());
    ASSERT_EQ(window->findChildren<FileManagerDialog*>().size(), 1);
    ASSERT_TRUE(sync());
    EXPECT_TRUE(sent("FILE_DOWNLOAD").empty());
}

} // namespace
} // namespace kivanto::test
