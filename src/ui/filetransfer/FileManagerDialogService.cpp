// The file manager working directly on a session's file-transfer service. Kept apart from FileManagerDialog.cpp:
// it needs the session library, which the desktop client does not link.

#include "session/FileTransferService.h"
#include "ui/FileManagerDialog.h"

namespace kivanto {

FileManagerDialog::FileManagerDialog(FileTransferService* service, QWidget* parent)
    : QDialog(parent)
    , fileService(service)
{
    // Without a service the request callbacks stay unset and no service signals are connected, but
    // the dialog is still built and a remote navigation is still started.
    if (service != nullptr) {
        // Each callback captures the raw service pointer by value and forwards straight to it.
        requests.list = [service](const QString& path) { service->requestDirectoryListing(path); };
        requests.download = [service](const QString& remotePath, const QString& localPath) {
            service->requestFileDownload(remotePath, localPath);
        };
        requests.upload = [service](const QString& localPath, const QString& remotePath) {
            service->requestFileUpload(localPath, remotePath);
        };
    }
    setupUi();
    connectSignals();
    if (service != nullptr) {
        // The dialog is the context object of every connection, so Qt drops these links when the
        // dialog is destroyed.
        connect(service, &FileTransferService::directoryListed, this, &FileManagerDialog::onRemoteDirectoryListed);
        connect(service, &FileTransferService::fileError, this, &FileManagerDialog::onTransferError);
        connect(service, &FileTransferService::fileDownloadComplete, this, &FileManagerDialog::onDownloadComplete);
        connect(service, &FileTransferService::fileUploadComplete, this, &FileManagerDialog::onUploadComplete);
        // Download and upload progress both drive the same progress display; the file name
        // argument is ignored.
        connect(service, &FileTransferService::fileDownloadProgress, this,
                [this](const QString&, int percent) { setProgress(percent); });
        connect(service, &FileTransferService::fileUploadProgress, this,
                [this](const QString&, int percent) { setProgress(percent); });
    }
    // Runs only after the callbacks and signal links are in place, and starts from an empty remote
    // path.
    navigateRemote(QString());
}

} // namespace kivanto
