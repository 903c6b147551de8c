#pragma once

#include "core/FileEntry.h"

#include <QDialog>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>

class QFileSystemModel;
class QLabel;
class QProgressBar;
class QTreeView;
class QTreeWidget;
class QTreeWidgetItem;

namespace kivanto {

class FileTransferService;
class ServiceIpcClient;

// The Master's file manager: the partner's current directory beside the local file system, with a download and an
// upload queue between them. It does no file I/O itself; requests go to the IPC client (or, in the second form, to a
// file-transfer service directly) and results come back as their signals.
//
// Each queue keeps one request outstanding at a time: the session engine writes a finished download to the local path
// of its latest request, so a second download in flight could leave one file with another's content. A click while a
// request of its kind is outstanding adds to the running queue instead of starting a new one. An upload is done once
// the partner has written it, which the answer to a listing asked for after it tells; only then does the next one go.
//
// An error stays in the status line, naming its file, until the user clicks or navigates.
class FileManagerDialog : public QDialog {
    Q_OBJECT

public:
    FileManagerDialog(ServiceIpcClient* client, QWidget* parent);
    // Working directly on a session's file-transfer service; lives in kivanto_ui_filetransfer, which links session.
    FileManagerDialog(FileTransferService* service, QWidget* parent);
    ~FileManagerDialog() override;

    // The size column's text: empty for 0, then B, KB, MB or GB.
    static QString sizeText(std::uint64_t size);
    // Where Back leads from `path`.
    static QString parentPath(const QString& path);

private slots:
    void onRemoteDirectoryListed(const QString& path, const QList<kivanto::FileEntry>& entries);
    void onRemoteItemDoubleClicked(QTreeWidgetItem* item, int column);
    void onRemoteBackClicked();
    void onDownloadClicked();
    void onUploadClicked();
    void onTransferError(const QString& error);
    void onDownloadComplete(const QString& localPath);
    void onUploadComplete();

private:
    friend class FileManagerProbe; // tests read the panes, the queues and the status through it

    using Transfer = QPair<QString, QString>;

    void setupUi();
    void connectSignals();
    void navigateRemote(const QString& path);
    void startNextDownload();
    void startNextUpload();

    void requestListing(const QString& path);
    void requestDownload(const QString& remotePath, const QString& localPath);
    void requestUpload(const QString& localPath, const QString& remotePath);
    void setProgress(int percent);
    // A listing's answer (entries or its error) arrived; true when it was the one that tells an upload was written.
    bool listingAnswered();
    void showListing(const QList<FileEntry>& entries, bool withCount);
    // The partner has handled the upload in flight: written, or refused with an error shown.
    void uploadChecked();
    // The status line. An error stays until the user acts: other texts wait until then.
    void showStatus(const QString& text);
    void showError(const QString& error);
    void userActed();
    // The error, with the transfer's remote path after it unless it already ends with one of the transfer's paths.
    static QString namingFile(const QString& error, const QString& remotePath, const QString& localPath);
    // Asks before overwriting; `start` runs on Yes only. Asked with open(): the dialog may be replaced meanwhile.
    void confirmOverwrite(const QString& text, const QStringList& names, std::function<void()> start);
    void runDownloads(const QList<Transfer>& queue);
    void runUploads(const QList<Transfer>& queue);
    QString remoteChildPath(const QString& name) const;

    // Where the requests go: the IPC client, or the file-transfer service of the second form.
    struct Requests {
        std::function<void(const QString& path)> list;
        std::function<void(const QString& remotePath, const QString& localPath)> download;
        std::function<void(const QString& localPath, const QString& remotePath)> upload;
    };

    FileTransferService* fileService = nullptr;
    ServiceIpcClient* ipcClient = nullptr;
    QTreeWidget* remoteTree = nullptr;
    QLabel* remotePathLabel = nullptr;
    QString currentRemotePath;
    QFileSystemModel* localModel = nullptr;
    QTreeView* localView = nullptr;
    QList<Transfer> downloadQueue; // (remote, local); the head is the one requested
    QList<Transfer> uploadQueue;   // (local, remote); the head is the one requested
    qint32 downloadTotal = 0;
    qint32 uploadTotal = 0;
    QProgressBar* progressBar = nullptr;
    QLabel* statusLabel = nullptr;

    // Requests sent and not yet answered. A listing and a download can both fail with "Access denied: invalid path";
    // while a listing is outstanding that text is taken as the listing's, and a listing answered later shows it was
    // the download's after all.
    bool downloadOutstanding = false;
    bool uploadOutstanding = false; // until the partner has written it or refused it
    bool uploadFailed = false;      // the partner refused the upload in flight
    int listingsOutstanding = 0;
    int uploadCheckListings = 0; // listing answers still to come up to the one behind the last upload sent
    bool deniedTakenAsListing = false;
    bool errorShown = false;
    Requests requests;
};

} // namespace kivanto
