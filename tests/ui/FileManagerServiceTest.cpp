// The file manager's second form: straight on the Master's file-transfer service, paired back to back with a
// Target's, acting as the test's desktop user. Real listings, a real download and a real upload.

#include "ChatFilesProbe.h"

#include "session/FileTransferTestSupport.h"
#include "support/RandomBytes.h"
#include "support/TimeLimit.h"
#include "support/WaitFor.h"

#include <QFileInfo>
#include <QFileSystemModel>
#include <QItemSelectionModel>

#include <gtest/gtest.h>

namespace kivanto::test {
namespace {

class FileManagerOnService : public testing::Test {
protected:
    TimeLimit limit{120};
    ActingUser user;
    FileTree remote{user};
    FileTree local{user};
    ServicePair pair{user.uid()};
};

TEST_F(FileManagerOnService, ListsDownloadsAndUploadsByteExact)
{
    const QByteArray served = randomBytes(200000, 7);
    const QByteArray sent = randomBytes(150000, 8);
    remote.file(QStringLiteral("served.bin"), served);
    remote.directory(QStringLiteral("sub"));
    const QString upload = local.file(QStringLiteral("sent.bin"), sent);

    FileManagerDialog dialog(pair.master.data(), nullptr);
    FileManagerProbe probe(dialog);
    dialog.show();
    // The volume list first, as the partner answers the empty path.
    ASSERT_TRUE(waitFor([&] { return probe.remoteTree()->topLevelItemCount() > 0; }));
    ASSERT_NE(probe.remoteItem(QStringLiteral("/")), nullptr);

    probe.navigate(remote.root());
    ASSERT_TRUE(waitFor([&] { return probe.remoteTree()->topLevelItemCount() == 2; }));
    EXPECT_EQ(probe.remoteItem(QStringLiteral("served.bin"))->text(1), QStringLiteral("195.3 KB"));
    EXPECT_EQ(probe.remoteItem(QStringLiteral("sub"))->text(2), QStringLiteral("Folder"));

    // Download into the local tree.
    QFileSystemModel* model = probe.localModel();
    model->fetchMore(model->index(local.root()));
    ASSERT_TRUE(waitFor([&] { return model->index(upload).isValid(); }));
    probe.localView()->setCurrentIndex(model->index(local.root()));
    probe.remoteItem(QStringLiteral("served.bin"))->setSelected(true);
    probe.download();
    ASSERT_TRUE(waitFor([&] { return probe.status() == QStringLiteral("All downloads complete."); }))
        << probe.status().toStdString();
    EXPECT_EQ(readAll(local.path(QStringLiteral("served.bin"))), served);
    EXPECT_EQ(ownerOf(local.path(QStringLiteral("served.bin"))), user.uid());

    // Upload into the remote folder; the listing that follows shows it.
    probe.localView()->selectionModel()->select(model->index(upload),
                                                QItemSelectionModel::Select | QItemSelectionModel::Rows);
    // When the last byte has gone the partner has not written the file yet: the dialog does not call it complete.
    QStringList whenSent;
    QObject::connect(pair.master.data(), &FileTransferService::fileUploadComplete, &dialog, [&] {
        whenSent << probe.status()
                 << (QFileInfo::exists(remote.path(QStringLiteral("sent.bin"))) ? "written" : "absent");
    });
    probe.upload();
    ASSERT_TRUE(waitFor([&] { return probe.status() == QStringLiteral("All uploads complete."); }))
        << probe.status().toStdString();
    EXPECT_EQ(whenSent, (QStringList{QStringLiteral("Uploading 1 of 1: sent.bin"), QStringLiteral("absent")}));
    EXPECT_NE(probe.remoteItem(QStringLiteral("sent.bin")), nullptr);
    EXPECT_EQ(readAll(remote.path(QStringLiteral("sent.bin"))), sent);
    EXPECT_EQ(ownerOf(remote.path(QStringLiteral("sent.bin"))), user.uid());
}

TEST_F(FileManagerOnService, AnUploadTheUserMayNotWriteShowsTheTargetsErrorAndKeepsIt)
{
    if (!user.isSeparateAccount()) {
        GTEST_SKIP() << user.skipReason().toStdString();
    }
    const QString locked = remote.rootDirectory(QStringLiteral("locked"), 0755);
    const QString upload = local.file(QStringLiteral("notes.txt"), "some notes");

    FileManagerDialog dialog(pair.master.data(), nullptr);
    FileManagerProbe probe(dialog);
    int listingsOfLocked = 0;
    QObject::connect(pair.master.data(), &FileTransferService::directoryListed, &dialog,
                     [&](const QString& path) { listingsOfLocked += path == locked ? 1 : 0; });
    dialog.show();
    probe.navigate(locked);
    ASSERT_TRUE(waitFor([&] { return listingsOfLocked == 1; }));
    EXPECT_EQ(probe.status(), QStringLiteral("0 items"));
    QFileSystemModel* model = probe.localModel();
    model->fetchMore(model->index(local.root()));
    ASSERT_TRUE(waitFor([&] { return model->index(upload).isValid(); }));
    probe.localView()->selectionModel()->select(model->index(upload),
                                                QItemSelectionModel::Select | QItemSelectionModel::Rows);
    probe.upload();

    // The Target's error, then the answer to the listing behind the upload: the error stays.
    ASSERT_TRUE(waitFor([&] { return listingsOfLocked == 2; })) << pair.wire->join(u'\n').toStdString();
    EXPECT_EQ(probe.status(), QStringLiteral("Error: Cannot write file: %1/notes.txt").arg(locked));
    EXPECT_FALSE(probe.progressBar()->isVisible());
    EXPECT_FALSE(QFileInfo::exists(locked + QStringLiteral("/notes.txt")));
}

} // namespace
} // namespace kivanto::test
