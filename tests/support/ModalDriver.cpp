/*
 * Polls the top-level widgets from a timer started in the constructor, so dialogs that run event
 * loops of their own are still reached. Each newly visible dialog is recorded once in handled and
 * described in dialogs. It is then passed to the inspect callback and given the front queued
 * answer, if any. Answers are used in the order they were queued, one per dialog, whatever kind
 * the dialog is.
 */
#include "support/ModalDriver.h"

#include "support/WaitFor.h"

#include <QApplication>
#include <QDialog>
#include <QInputDialog>
#include <QMessageBox>
#include <QPushButton>

namespace kivanto::test {

namespace {

// Dialogs are looked for every 20 ms; a test's waits must run the event loop for this timer to
// fire.
constexpr int PollMs = 20;

} // namespace

ModalDriver::ModalDriver()
{
    timer.setInterval(PollMs);
    connect(&timer, &QTimer::timeout, this, &ModalDriver::poll);
    timer.start();
}

ModalDriver::~ModalDriver() = default;

void ModalDriver::enterText(const QString& text)
{
    answers.push_back({Answer::Accept, text, true});
}

void ModalDriver::accept()
{
    answers.push_back({Answer::Accept, QString(), false});
}

void ModalDriver::cancel()
{
    answers.push_back({Answer::Cancel, QString(), false});
}

void ModalDriver::onEachDialog(std::function<void(QDialog*)> inspectDialog)
{
    inspect = std::move(inspectDialog);
}

bool ModalDriver::waitForDialogs(int count)
{
    // Counts every dialog seen since the driver was made, closed or not; after two dialogs,
    // waitForDialogs(2) holds at once.
    return waitFor([&] { return dialogs.size() >= count; });
}

QList<QDialog*> ModalDriver::openDialogs() const
{
    QList<QDialog*> open;
    // A QPointer turns null when its dialog is deleted, so deleted dialogs are skipped along with
    // hidden ones.
    for (const QPointer<QDialog>& dialog : handled) {
        if (dialog && dialog->isVisible()) {
            open.append(dialog);
        }
    }
    return open;
}

void ModalDriver::poll()
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QDialog*>(widget);
        // A dialog already in handled is skipped, so each one is described and answered at most
        // once, even while it stays open across later polls.
        if (dialog == nullptr || !dialog->isVisible() || handled.contains(QPointer<QDialog>(dialog))) {
            continue;
        }
        handled.append(dialog);
        Seen seen;
        seen.title = dialog->windowTitle();
        if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
            seen.kind = QStringLiteral("box");
            seen.text = box->text();
            // Mirrors how a box with AutoText decides: rich when Qt::mightBeRichText finds markup
            // in its text.
            seen.rich = box->textFormat() == Qt::RichText
                        || (box->textFormat() == Qt::AutoText && Qt::mightBeRichText(box->text()));
        } else if (auto* input = qobject_cast<QInputDialog*>(dialog)) {
            seen.kind = QStringLiteral("input");
            seen.text = input->labelText();
        } else {
            seen.kind = QString::fromUtf8(dialog->metaObject()->className());
        }
        dialogs.append(seen);
        if (inspect) {
            inspect(dialog);
        }
        // With the queue empty the dialog stays open. An answer queued later is not applied to it,
        // since it is already in handled.
        if (!answers.empty()) {
            const Queued next = answers.front();
            answers.pop_front();
            answer(dialog, next);
        }
    }
}

void ModalDriver::answer(QDialog* dialog, const Queued& queued)
{
    // Only input dialogs get text, and only for answers queued by enterText; accept() leaves the
    // current value.
    if (auto* input = qobject_cast<QInputDialog*>(dialog); input != nullptr && queued.withText) {
        input->setTextValue(queued.text);
    }
    if (queued.answer == Answer::Cancel) {
        dialog->reject();
    } else if (auto* box = qobject_cast<QMessageBox*>(dialog); box != nullptr && box->defaultButton() != nullptr) {
        box->defaultButton()->click();
    } else {
        dialog->accept();
    }
}

} // namespace kivanto::test
