/*
 * Lets tests read private widgets and state of the chat and file manager dialogs, and call their
 * slots as the user's actions would. Each probe holds a reference to its dialog and caches
 * nothing, so every call reads the dialog's state at that moment, and the dialog must outlive the
 * probe.
 */
#pragma once

#include "ui/ChatDialog.h"
#include "ui/FileManagerDialog.h"

#include <QFileSystemModel>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QTextBrowser>
#include <QTreeView>
#include <QTreeWidget>

namespace kivanto {

// What the tests read of the chat dialog.
class ChatDialogProbe {
public:
    explicit ChatDialogProbe(ChatDialog& dialog)
        : dialog(dialog)
    {
    }

    QTextBrowser* view() const { return dialog.messageView; }
    QLineEdit* input() const { return dialog.messageInput; }
    QString html() const { return dialog.messageView->toHtml(); }
    QString plainText() const { return dialog.messageView->toPlainText(); }
    // One bubble is two lines: the sender with the time, then the text.
    int bubbleCount() const
    {
        const QString text = plainText();
        // Lines are newlines plus one, halved. For example, two bubbles read "a\nb\nc\nd": 3
        // newlines, 4 lines, 2 bubbles. Empty text is 0.
        return text.isEmpty() ? 0 : static_cast<int>(text.count(QLatin1Char('\n')) + 1) / 2;
    }

private:
    ChatDialog& dialog;
};

// What the tests read of the file manager, and the two operations a user does by mouse.
class FileManagerProbe {
public:
    explicit FileManagerProbe(FileManagerDialog& dialog)
        : dialog(dialog)
    {
    }

    QTreeWidget* remoteTree() const { return dialog.remoteTree; }
    QTreeView* localView() const { return dialog.localView; }
    QFileSystemModel* localModel() const { return dialog.localModel; }
    QString remoteHeader() const { return dialog.remotePathLabel->text(); }
    QString currentRemotePath() const { return dialog.currentRemotePath; }
    QString status() const { return dialog.statusLabel->text(); }
    QProgressBar* progressBar() const { return dialog.progressBar; }
    // Files still waiting in each queue, not the ones done.
    int downloadsLeft() const { return static_cast<int>(dialog.downloadQueue.size()); }
    int uploadsLeft() const { return static_cast<int>(dialog.uploadQueue.size()); }
    int downloadTotal() const { return dialog.downloadTotal; }
    int uploadTotal() const { return dialog.uploadTotal; }

    QTreeWidgetItem* remoteItem(const QString& name) const
    {
        // findItems by default searches column 0 of top-level items only; the first exact match or
        // nullptr.
        const QList<QTreeWidgetItem*> found = dialog.remoteTree->findItems(name, Qt::MatchExactly);
        return found.isEmpty() ? nullptr : found.first();
    }
    // Calls the slot a double-click would, on column 0.
    void doubleClick(QTreeWidgetItem* item) { dialog.onRemoteItemDoubleClicked(item, 0); }
    void back() { dialog.onRemoteBackClicked(); }
    void navigate(const QString& path) { dialog.navigateRemote(path); }
    void download() { dialog.onDownloadClicked(); }
    void upload() { dialog.onUploadClicked(); }

private:
    FileManagerDialog& dialog;
};

} // namespace kivanto
