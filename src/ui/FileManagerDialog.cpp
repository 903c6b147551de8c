/*
 * Shows a two-pane file manager: the partner's folders in a tree filled from listings it sends
 * back, the local file system through QFileSystemModel, and buttons between them that queue
 * downloads and uploads. Requests leave through the requests callbacks, which the IPC client fills
 * when one is given, and answers return to slots. Errors come as bare text, so counters and flags
 * track which requests are outstanding to match each error with its request. Each queue sends one
 * file at a time and moves on at that file's completion, and an upload counts as done only once a
 * listing asked for after it has been answered.
 */
#include "ui/FileManagerDialog.h"

#include "core/LogText.h"
#include "ipc/client/ServiceIpcClient.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSplitter>
#include <QTreeView>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <utility>

namespace kivanto {

namespace {

// Sizes for the window, the fixed middle pane, the back button and the remote tree's first two
// columns; the local view reuses the name width.
constexpr int InitialWidth = 1000;   // px
constexpr int InitialHeight = 600;   // px
constexpr int MiddlePaneWidth = 100; // px
constexpr int BackButtonSize = 28;   // px
constexpr int NameColumnWidth = 250; // px
constexpr int SizeColumnWidth = 80;  // px
// Cap on a logged name after escaping; nameForLog cuts longer text back to the start of a UTF-8
// character.
constexpr std::size_t MaxLoggedNameBytes = 256;

// Binary units: sizeText divides by these, so 1536 bytes shows as "1.5 KB".
constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1048576;
constexpr std::uint64_t GiB = 1073741824;

// Errors arrive only as text; onTransferError compares them with these prefixes and whole messages
// to tell which request an error answers, so each must match the received text exactly.
const QString DirectoryMissing = QStringLiteral("Directory does not exist: ");
const QString ListingTooLarge = QStringLiteral("Directory listing too large: ");
const QString AccessDenied = QStringLiteral("Access denied: invalid path");
const QString LocalFileUnopenable = QStringLiteral("Cannot open local file: ");
// What the partner reports about an upload it stores, also after the last byte has gone.
const QString UploadPathDenied = QStringLiteral("Access denied: invalid upload path");
const QString UploadUnwritable = QStringLiteral("Cannot write file: ");
const QString TooLarge = QStringLiteral("File too large (max 100 MB): ");

bool isFolder(const QTreeWidgetItem* item)
{
    // showListing stores the folder flag at UserRole and the bare name at UserRole + 1, so these
    // read the entry as listed, apart from column 0's display text.
    return item->data(0, Qt::UserRole).toBool();
}

QString itemName(const QTreeWidgetItem* item)
{
    return item->data(0, Qt::UserRole + 1).toString();
}

// A partner's name becomes part of a local path: only a single path component may, or "../" would leave the folder.
bool isSinglePathComponent(const QString& name)
{
    // "a.txt" passes; "..", "x/y", and a name with a backslash or a NUL character are refused.
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
           && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) && !name.contains(QChar(0));
}

std::string nameForLog(const QString& name)
{
    std::string text = escapeForLog(name.toStdString());
    if (text.size() > MaxLoggedNameBytes) {
        std::size_t cut = MaxLoggedNameBytes;
        // Steps back over UTF-8 continuation bytes so the cut falls on a character's first byte:
        // if byte 256 continues a two-byte character, cut becomes 255 and that character is
        // dropped whole.
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0U) == 0x80U) {
            --cut; // not inside a character
        }
        text.resize(cut);
    }
    return text;
}

QString joinedPath(const QString& directory, const QString& name)
{
    // A separator is added only when the directory has none at its end: "/home" and "x" give
    // "/home/x", "C:\" and "x" give "C:\x", and an empty directory gives just the name.
    if (directory.isEmpty() || directory.endsWith(QLatin1Char('/')) || directory.endsWith(QLatin1Char('\\'))) {
        return directory + name;
    }
    return directory + QLatin1Char('/') + name;
}

} // namespace

FileManagerDialog::FileManagerDialog(ServiceIpcClient* client, QWidget* parent)
    : QDialog(parent)
    , ipcClient(client)
{
    // Without a client the request callbacks stay empty, so requests only move the counters, and
    // connectSignals connects nothing.
    if (client != nullptr) {
        requests.list = [client](const QString& path) { client->requestDirectoryListing(path); };
        requests.download = [client](const QString& remotePath, const QString& localPath) {
            client->requestFileDownload(remotePath, localPath);
        };
        requests.upload = [client](const QString& localPath, const QString& remotePath) {
            client->requestFileUpload(localPath, remotePath);
        };
    }
    setupUi();
    connectSignals();
    // The dialog opens on the volume list, which is the empty path.
    navigateRemote(QString());
}

FileManagerDialog::~FileManagerDialog() = default;

QString FileManagerDialog::sizeText(std::uint64_t size)
{
    // Zero gives an empty Size cell. Below 1024 bytes the count is exact ("1023 B"); above that,
    // KB and MB show one decimal and GB two.
    if (size == 0) {
        return QString();
    }
    if (size < KiB) {
        return QStringLiteral("%1 B").arg(size);
    }
    if (size < MiB) {
        return QStringLiteral("%1 KB").arg(static_cast<double>(size) / KiB, 0, 'f', 1);
    }
    if (size < GiB) {
        return QStringLiteral("%1 MB").arg(static_cast<double>(size) / MiB, 0, 'f', 1);
    }
    return QStringLiteral("%1 GB").arg(static_cast<double>(size) / GiB, 0, 'f', 2);
}

QString FileManagerDialog::parentPath(const QString& path)
{
    // Drive-root test by length and colon: "C:\" and "C:" both go to the volume list.
    if (path.size() <= 3 && path.contains(QLatin1Char(':'))) {
        return QString(); // a drive root such as C:\ goes to the volume list
    }
    if (path == QLatin1String("/")) {
        return QString();
    }
    static const QRegularExpression Separator(QStringLiteral("[/\\\\]"));
    // Either separator counts: "/home/user" gives "/home", and "C:\Users\me" gives "C:\Users".
    const qsizetype last = path.lastIndexOf(Separator);
    if (last == 0 && path.startsWith(QLatin1Char('/'))) {
        return QStringLiteral("/"); // /home goes to the root folder
    }
    // A bare name, or a path whose only separator is a leading backslash, goes to the volume list.
    return last > 0 ? path.left(last) : QString();
}

void FileManagerDialog::setupUi()
{
    setWindowTitle(tr("File Manager"));
    resize(InitialWidth, InitialHeight);

    auto* layout = new QVBoxLayout(this);
    auto* splitter = new QSplitter(Qt::Horizontal, this);

    // Remote pane
    auto* remotePane = new QWidget;
    auto* remoteLayout = new QVBoxLayout(remotePane);
    remoteLayout->setContentsMargins(4, 4, 4, 4);
    auto* header = new QHBoxLayout;
    auto* backButton = new QPushButton;
    backButton->setIcon(QIcon(QStringLiteral(":/icons/arrow_back")));
    backButton->setFixedSize(BackButtonSize, BackButtonSize);
    backButton->setToolTip(tr("Go up one directory"));
    connect(backButton, &QPushButton::clicked, this, &FileManagerDialog::onRemoteBackClicked);
    header->addWidget(backButton);
    // Rich text for the bold prefix; navigateRemote replaces this text on each move.
    remotePathLabel = new QLabel(tr("<b>Remote Computer</b>"));
    header->addWidget(remotePathLabel, 1);
    remoteLayout->addLayout(header);
    remoteTree = new QTreeWidget;
    remoteTree->setHeaderLabels({tr("Name"), tr("Size"), tr("Type")});
    remoteTree->setColumnWidth(0, NameColumnWidth);
    remoteTree->setColumnWidth(1, SizeColumnWidth);
    remoteTree->setRootIsDecorated(false);
    // Sorting by name is on from the start; showListing turns it off while it inserts items.
    remoteTree->setSortingEnabled(true);
    remoteTree->sortByColumn(0, Qt::AscendingOrder);
    // Several files can be selected and are queued together.
    remoteTree->setSelectionMode(QAbstractItemView::ExtendedSelection);
    connect(remoteTree, &QTreeWidget::itemDoubleClicked, this, &FileManagerDialog::onRemoteItemDoubleClicked);
    remoteLayout->addWidget(remoteTree, 1);
    splitter->addWidget(remotePane);

    // Middle pane
    auto* middlePane = new QWidget;
    middlePane->setFixedWidth(MiddlePaneWidth);
    // Icon and text must fit the narrow pane.
    middlePane->setStyleSheet(QStringLiteral("QPushButton { padding-left: 4px; padding-right: 4px; }"));
    auto* middleLayout = new QVBoxLayout(middlePane);
    middleLayout->setContentsMargins(4, 4, 4, 4);
    middleLayout->addStretch();
    auto* downloadButton = new QPushButton(QIcon(QStringLiteral(":/icons/download")), tr("Download"));
    downloadButton->setToolTip(tr("Download selected remote file to local"));
    connect(downloadButton, &QPushButton::clicked, this, &FileManagerDialog::onDownloadClicked);
    middleLayout->addWidget(downloadButton);
    auto* uploadButton = new QPushButton(QIcon(QStringLiteral(":/icons/upload")), tr("Upload"));
    uploadButton->setToolTip(tr("Upload selected local file to remote"));
    connect(uploadButton, &QPushButton::clicked, this, &FileManagerDialog::onUploadClicked);
    middleLayout->addWidget(uploadButton);
    middleLayout->addStretch();
    splitter->addWidget(middlePane);
    // Some languages need more than the pane's width for a button's word ("Herunterladen"): widen rather than cut it.
    const int buttonsWidth = std::max(downloadButton->sizeHint().width(), uploadButton->sizeHint().width());
    // The pane keeps at least its own width; with margins of 4 px a side and a widest button hint
    // of 120 px, it becomes 128 px.
    middlePane->setFixedWidth(std::max(MiddlePaneWidth, buttonsWidth + middleLayout->contentsMargins().left()
                                                            + middleLayout->contentsMargins().right()));

    // Local pane
    auto* localPane = new QWidget;
    auto* localLayout = new QVBoxLayout(localPane);
    localLayout->setContentsMargins(4, 4, 4, 4);
    localLayout->addWidget(new QLabel(tr("<b>Local Computer</b>")));
    // Parented to the dialog, which deletes it; an empty root path makes it list from the top of
    // the file system.
    localModel = new QFileSystemModel(this);
    localModel->setFilter(QDir::AllEntries | QDir::NoDotAndDotDot);
    localModel->setRootPath(QString());
    localView = new QTreeView;
    localView->setModel(localModel);
    localView->setColumnWidth(0, NameColumnWidth);
    localView->header()->setStretchLastSection(true);
    localView->setSortingEnabled(true);
    localView->sortByColumn(0, Qt::AscendingOrder);
    localView->setSelectionMode(QAbstractItemView::ExtendedSelection);
    localLayout->addWidget(localView, 1);
    splitter->addWidget(localPane);

    // Starting sizes for the three panes; the middle one stays at its fixed width.
    splitter->setSizes({400, 100, 400});
    layout->addWidget(splitter, 1);

    progressBar = new QProgressBar;
    progressBar->setTextVisible(true);
    // Hidden until a batch starts; runDownloads and runUploads show it.
    progressBar->hide();
    layout->addWidget(progressBar);
    statusLabel = new QLabel;
    // Error texts come from the partner: never read as markup.
    statusLabel->setTextFormat(Qt::PlainText);
    statusLabel->setStyleSheet(QStringLiteral("color: #666; font-size: 11px;"));
    layout->addWidget(statusLabel);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::close);
    layout->addWidget(buttons);
}

void FileManagerDialog::connectSignals()
{
    // The service's signals are connected by the second constructor, which alone links the session's library.
    if (fileService != nullptr || ipcClient == nullptr) {
        return;
    }
    // Each IPC answer goes to its slot; progress from both directions feeds one bar, so it shows
    // whichever transfer reported last.
    connect(ipcClient, &ServiceIpcClient::fileDirectoryListed, this, &FileManagerDialog::onRemoteDirectoryListed);
    connect(ipcClient, &ServiceIpcClient::fileError, this, &FileManagerDialog::onTransferError);
    connect(ipcClient, &ServiceIpcClient::fileDownloadComplete, this, &FileManagerDialog::onDownloadComplete);
    connect(ipcClient, &ServiceIpcClient::fileUploadComplete, this, &FileManagerDialog::onUploadComplete);
    connect(ipcClient, &ServiceIpcClient::fileDownloadProgress, this,
            [this](const QString&, int percent) { setProgress(percent); });
    connect(ipcClient, &ServiceIpcClient::fileUploadProgress, this,
            [this](const QString&, int percent) { setProgress(percent); });
}

void FileManagerDialog::requestListing(const QString& path)
{
    // Counted before the request goes out, so an answer delivered during the call is already
    // expected.
    ++listingsOutstanding;
    if (requests.list) {
        requests.list(path);
    }
}

void FileManagerDialog::requestDownload(const QString& remotePath, const QString& localPath)
{
    // A new download also drops any earlier guess that an "Access denied" was a listing's.
    downloadOutstanding = true;
    deniedTakenAsListing = false;
    if (requests.download) {
        requests.download(remotePath, localPath);
    }
}

void FileManagerDialog::requestUpload(const QString& localPath, const QString& remotePath)
{
    // Stays set until the listing asked for after the upload's completion is answered, or until an
    // error ends it.
    uploadOutstanding = true;
    if (requests.upload) {
        requests.upload(localPath, remotePath);
    }
}

// Called for each listing answer and each listing error; it returns true only for the answer that
// confirms an upload.
bool FileManagerDialog::listingAnswered()
{
    if (listingsOutstanding == 0) {
        if (deniedTakenAsListing) {
            // More answers than listings asked for: the earlier "Access denied" was the download's, which ended then.
            downloadOutstanding = false;
            deniedTakenAsListing = false;
        }
        return false;
    }
    --listingsOutstanding;
    // If one navigation listing is pending when an upload completes, uploadCheckListings becomes
    // 2: the first answer brings it to 1 and returns false, the second brings it to 0 and returns
    // true.
    return uploadCheckListings > 0 && --uploadCheckListings == 0;
}

void FileManagerDialog::showStatus(const QString& text)
{
    // Progress and count texts never cover an error; userActed lets them through again at the
    // user's next action.
    if (!errorShown) {
        statusLabel->setText(text);
    }
}

void FileManagerDialog::showError(const QString& error)
{
    errorShown = true;
    statusLabel->setText(tr("Error: %1").arg(error));
}

void FileManagerDialog::userActed()
{
    errorShown = false;
}

void FileManagerDialog::setProgress(int percent)
{
    progressBar->setValue(percent);
}

void FileManagerDialog::navigateRemote(const QString& path)
{
    // Set before the request, so the listing for a path left earlier is not shown, though its
    // answer still counts down.
    currentRemotePath = path;
    // The path holds names the partner chose; the label is rich text for its bold prefix only.
    remotePathLabel->setText(
        QStringLiteral("<b>Remote: </b>%1").arg(path.isEmpty() ? QStringLiteral("/") : path.toHtmlEscaped()));
    // The old entries go at once rather than when the answer comes.
    remoteTree->clear();
    showStatus(tr("Loading remote directory..."));
    requestListing(path);
}

void FileManagerDialog::onRemoteDirectoryListed(const QString& path, const QList<FileEntry>& entries)
{
    // Counted for every answer, including one for a path no longer shown.
    const bool uploadCheck = listingAnswered();
    if (path == currentRemotePath) {
        // A listing that confirms an upload leaves the upload's status in place of the item count.
        showListing(entries, !uploadCheck);
    }
    if (uploadCheck) {
        uploadChecked();
    }
}

void FileManagerDialog::showListing(const QList<FileEntry>& entries, bool withCount)
{
    remoteTree->clear();
    QList<QTreeWidgetItem*> items;
    items.reserve(entries.size());
    for (const FileEntry& entry : entries) {
        auto* item = new QTreeWidgetItem;
        item->setText(0, entry.name);
        item->setData(0, Qt::UserRole, entry.is_dir);
        item->setData(0, Qt::UserRole + 1, entry.name);
        item->setText(1, entry.is_dir ? QString() : sizeText(entry.size));
        item->setText(2, entry.is_dir ? tr("Folder") : tr("File"));
        item->setIcon(0, QIcon(entry.is_dir ? QStringLiteral(":/icons/folder") : QStringLiteral(":/icons/file")));
        items.append(item);
    }
    // One sort after the whole listing rather than one per inserted item.
    remoteTree->setSortingEnabled(false);
    remoteTree->addTopLevelItems(items);
    remoteTree->setSortingEnabled(true);
    if (withCount) {
        showStatus(tr("%1 items").arg(entries.size()));
    }
}

void FileManagerDialog::onRemoteItemDoubleClicked(QTreeWidgetItem* item, int column)
{
    Q_UNUSED(column)
    if (item == nullptr || !isFolder(item)) {
        return;
    }
    // A deliberate move clears the error hold, so the loading and count texts show again.
    userActed();
    const QString name = itemName(item);
    if (currentRemotePath.isEmpty()) {
        navigateRemote(name); // in the volume list a name is the volume's full path
        return;
    }
    navigateRemote(joinedPath(currentRemotePath, name));
}

void FileManagerDialog::onRemoteBackClicked()
{
    if (currentRemotePath.isEmpty()) {
        // Already at the volume list, with nothing above it.
        return;
    }
    userActed();
    navigateRemote(parentPath(currentRemotePath));
}

QString FileManagerDialog::remoteChildPath(const QString& name) const
{
    return joinedPath(currentRemotePath, name);
}

void FileManagerDialog::onDownloadClicked()
{
    userActed();
    const QList<QTreeWidgetItem*> selected = remoteTree->selectedItems();
    if (selected.isEmpty()) {
        showStatus(tr("Select one or more remote files to download."));
        return;
    }

    // Downloads go to the selected local folder, to the folder of the selected local file, or to
    // the home folder when nothing is current.
    QString localDirectory = QDir::homePath();
    const QModelIndex current = localView->currentIndex();
    if (current.isValid()) {
        const QString currentPath = localModel->filePath(current);
        localDirectory = localModel->isDir(current) ? currentPath : QFileInfo(currentPath).absolutePath();
    }

    QList<Transfer> queue;
    QStringList conflicts;
    for (const QTreeWidgetItem* item : selected) {
        // Folders are skipped: only files are transferred.
        if (isFolder(item)) {
            continue;
        }
        const QString name = itemName(item);
        if (!isSinglePathComponent(name)) {
            spdlog::warn("FileManager: skipping remote file with an unsafe name '{}'", nameForLog(name));
            continue;
        }
        // Conflicts are judged now; a file that appears locally after this point is overwritten
        // without a question.
        const QString localPath = localDirectory + QLatin1Char('/') + name;
        queue.append({remoteChildPath(name), localPath});
        if (QFileInfo::exists(localPath)) {
            conflicts.append(name);
        }
    }
    if (queue.isEmpty()) {
        showStatus(tr("No files selected (folders are skipped)."));
        return;
    }
    if (conflicts.isEmpty()) {
        runDownloads(queue);
        return;
    }
    confirmOverwrite(tr("These files already exist locally and will be overwritten:\n%1\n\nContinue?"), conflicts,
                     [this, queue] { runDownloads(queue); });
}

void FileManagerDialog::onUploadClicked()
{
    userActed();
    QStringList files;
    for (const QModelIndex& index : localView->selectionModel()->selectedIndexes()) {
        // selectedIndexes holds one index per column of each selected row; keeping column 0 takes
        // each file once.
        if (index.column() != 0) {
            continue;
        }
        const QString path = localModel->filePath(index);
        // Folders and other non-files are left out.
        if (QFileInfo(path).isFile()) {
            files.append(path);
        }
    }
    if (files.isEmpty()) {
        showStatus(tr("Select one or more local files to upload."));
        return;
    }

    QStringList remoteFiles;
    // Conflicts are judged against the listing on screen, so a name the tree does not show, such
    // as before its listing has arrived, is not asked about.
    for (int i = 0; i < remoteTree->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* item = remoteTree->topLevelItem(i);
        if (!isFolder(item)) {
            remoteFiles.append(itemName(item));
        }
    }

    QList<Transfer> queue;
    QStringList conflicts;
    for (const QString& path : files) {
        const QString name = QFileInfo(path).fileName();
        queue.append({path, remoteChildPath(name)});
        // Case-sensitive: "README.txt" and "readme.txt" do not count as a conflict.
        if (remoteFiles.contains(name, Qt::CaseSensitive)) {
            conflicts.append(name);
        }
    }
    if (conflicts.isEmpty()) {
        runUploads(queue);
        return;
    }
    confirmOverwrite(tr("These files already exist on the remote and will be overwritten:\n%1\n\nContinue?"), conflicts,
                     [this, queue] { runUploads(queue); });
}

void FileManagerDialog::confirmOverwrite(const QString& text, const QStringList& names, std::function<void()> start)
{
    // Not a static question: its nested loop would let the IPC run on, and a new session replaces this dialog at
    // once. As a child the box goes with the dialog, and so does its answer.
    auto* box = new QMessageBox(QMessageBox::Question, tr("Overwrite?"), text.arg(names.join(QLatin1Char('\n'))),
                                QMessageBox::Yes | QMessageBox::No, this);
    // No is the default, so Return does not overwrite.
    box->setDefaultButton(QMessageBox::No);
    // The names come from the partner and the local disk, so they are shown as plain text.
    box->setTextFormat(Qt::PlainText);
    connect(box, &QMessageBox::finished, this, [box, start = std::move(start)] {
        // deleteLater, since the box is still emitting finished; it stays readable for the rest of
        // this slot.
        box->deleteLater();
        if (box->clickedButton() == box->button(QMessageBox::Yes)) {
            start();
        }
    });
    box->open();
}

void FileManagerDialog::runDownloads(const QList<Transfer>& queue)
{
    // While a download is in flight, the batch joins the queue and the total grows, so numbering
    // goes on: 3 queued with the first running, plus 2 added, give a total of 5.
    if (downloadOutstanding) {
        downloadQueue.append(queue);
        downloadTotal += static_cast<qint32>(queue.size());
        return;
    }
    // Otherwise the batch replaces anything an earlier error left queued, and numbering starts
    // again at 1.
    downloadQueue = queue;
    downloadTotal = static_cast<qint32>(queue.size());
    progressBar->show();
    progressBar->setValue(0);
    startNextDownload();
}

void FileManagerDialog::runUploads(const QList<Transfer>& queue)
{
    if (uploadOutstanding) {
        uploadQueue.append(queue);
        uploadTotal += static_cast<qint32>(queue.size());
        return;
    }
    uploadQueue = queue;
    uploadTotal = static_cast<qint32>(queue.size());
    progressBar->show();
    progressBar->setValue(0);
    startNextUpload();
}

void FileManagerDialog::startNextDownload()
{
    if (downloadQueue.isEmpty()) {
        return;
    }
    // A copy: a completion can arrive inside the request (the service form) and drop the head.
    const Transfer head = downloadQueue.first();
    // The head stays queued until its completion, so with a total of 5 and 4 still queued this is
    // file 2 of 5.
    showStatus(tr("Downloading %1 of %2: %3")
                   .arg(downloadTotal - downloadQueue.size() + 1)
                   .arg(downloadTotal)
                   .arg(QFileInfo(head.second).fileName()));
    requestDownload(head.first, head.second);
}

void FileManagerDialog::startNextUpload()
{
    if (uploadQueue.isEmpty()) {
        return;
    }
    // A copy: the service form completes an upload inside the request, which drops the head.
    const Transfer head = uploadQueue.first();
    showStatus(tr("Uploading %1 of %2: %3")
                   .arg(uploadTotal - uploadQueue.size() + 1)
                   .arg(uploadTotal)
                   .arg(QFileInfo(head.first).fileName()));
    requestUpload(head.first, head.second);
}

void FileManagerDialog::onDownloadComplete(const QString& localPath)
{
    downloadOutstanding = false;
    deniedTakenAsListing = false;
    // The head is the transfer that just finished; the check covers a completion that arrives with
    // nothing queued.
    if (!downloadQueue.isEmpty()) {
        downloadQueue.removeFirst();
    }
    if (!downloadQueue.isEmpty()) {
        showStatus(tr("Downloaded: %1 — %2 remaining").arg(QFileInfo(localPath).fileName()).arg(downloadQueue.size()));
        startNextDownload();
        return;
    }
    progressBar->hide();
    showStatus(tr("All downloads complete."));
}

void FileManagerDialog::onUploadComplete()
{
    // Every byte has gone to the partner, who writes the file once the last one is in and reports only a failure.
    // The partner answers in order, so the answer to a listing asked for now comes after that report would have: it
    // tells that the file was written, and the folder on screen shows it.
    requestListing(currentRemotePath);
    // Taken after the request, so the count includes listings already outstanding, whose answers
    // come first; only the last of them confirms the upload.
    uploadCheckListings = listingsOutstanding;
}

void FileManagerDialog::uploadChecked()
{
    // Read and cleared in one step, so the next upload starts without the old failure.
    const bool failed = std::exchange(uploadFailed, false);
    uploadOutstanding = false;
    if (failed) {
        // Its error is on screen; the queue stays where it is, as after any transfer error.
        progressBar->hide();
        return;
    }
    if (!uploadQueue.isEmpty()) {
        // The confirmed upload leaves the queue, and the next one starts only now, after
        // confirmation, not at completion.
        uploadQueue.removeFirst();
    }
    if (!uploadQueue.isEmpty()) {
        startNextUpload();
        return;
    }
    progressBar->hide();
    showStatus(tr("All uploads complete."));
}

QString FileManagerDialog::namingFile(const QString& error, const QString& remotePath, const QString& localPath)
{
    // The error is returned as is when no transfer path is given or it already ends with either
    // path: "Cannot write file: /x" for /x stays, while "Access denied: invalid path" for /x
    // becomes "Access denied: invalid path (/x)".
    if (remotePath.isEmpty() || error.endsWith(remotePath) || (!localPath.isEmpty() && error.endsWith(localPath))) {
        return error;
    }
    return QStringLiteral("%1 (%2)").arg(error, remotePath);
}

void FileManagerDialog::onTransferError(const QString& error)
{
    // Any error hides the bar, a listing's included.
    progressBar->hide();
    // An empty Transfer when nothing is in flight, so namingFile adds no path.
    const Transfer download = downloadOutstanding && !downloadQueue.isEmpty() ? downloadQueue.first() : Transfer();
    const Transfer upload = uploadOutstanding && !uploadQueue.isEmpty() ? uploadQueue.first() : Transfer();

    // Whose answer the error is. The listing's texts answer a listing; "Access denied: invalid path" is the listing's
    // while one is outstanding; the upload's own texts refuse the upload in flight, which ends at the answer to the
    // listing behind it; any other text ends an outstanding download.
    if (error.startsWith(DirectoryMissing) || error.startsWith(ListingTooLarge)) {
        showError(error);
        // A listing error counts as that listing's answer and can confirm an upload, as a listing
        // can.
        if (listingAnswered()) {
            uploadChecked();
        }
        return;
    }
    if (error == AccessDenied) {
        if (listingsOutstanding > 0) {
            showError(error);
            // With a download also outstanding, the denial may be either's: it is taken as the
            // listing's and the guess is kept, and listingAnswered ends the download when an
            // answer comes that no listing is waiting for.
            deniedTakenAsListing = downloadOutstanding;
            if (listingAnswered()) {
                uploadChecked();
            }
        } else {
            showError(namingFile(error, download.first, download.second));
            downloadOutstanding = false;
        }
        return;
    }
    if (error.startsWith(LocalFileUnopenable)) {
        showError(error);
        // The upload ends here, with no confirming listing asked for.
        uploadOutstanding = false;
        return;
    }
    // The partner refuses an upload at its start or when it writes the file; so large a file it refuses by its path.
    if (error == UploadPathDenied || error.startsWith(UploadUnwritable)
        || (!upload.second.isEmpty() && error == TooLarge + upload.second)) {
        showError(namingFile(error, upload.second, upload.first));
        // Only marked here: the upload ends when uploadChecked runs, which reads the mark and
        // leaves the queue in place.
        uploadFailed = uploadOutstanding;
        return;
    }
    // Anything else is taken as the download's failure; the queue stays until the next
    // runDownloads replaces it.
    showError(namingFile(error, download.first, download.second));
    downloadOutstanding = false;
}

} // namespace kivanto
