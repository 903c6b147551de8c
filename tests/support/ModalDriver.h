#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <deque>
#include <functional>

class QDialog;

namespace kivanto::test {

// Answers the input dialogs and message boxes that a test's action opens. They run loops of their own (or stay open
// after open()), so the driver looks for them from a timer and answers each new one with the next queued answer, in
// order; a dialog with no answer left is recorded and left open.
class ModalDriver : public QObject {
public:
    struct Seen {
        QString kind; // "input" or "box"
        QString title;
        QString text;      // the box's text, or the input dialog's label
        bool rich = false; // a box that would show its text as markup
    };
    enum class Answer { Accept, Cancel };

    ModalDriver();
    ~ModalDriver() override;

    // An input dialog gets `text` typed and accepted; a box gets its default (OK) button.
    void enterText(const QString& text);
    void accept();
    void cancel();
    // Runs on each dialog after it is shown and before it is answered (a screenshot, say).
    void onEachDialog(std::function<void(QDialog*)> inspect);

    const QList<Seen>& seen() const { return dialogs; }
    // Waits until `count` dialogs have been seen in all.
    bool waitForDialogs(int count);
    // The dialogs seen and not yet closed.
    QList<QDialog*> openDialogs() const;

private:
    struct Queued {
        Answer answer;
        QString text;
        bool withText = false;
    };

    void poll();
    void answer(QDialog* dialog, const Queued& queued);

    QTimer timer;
    std::deque<Queued> answers;
    std::function<void(QDialog*)> inspect;
    QList<QPointer<QDialog>> handled;
    QList<Seen> dialogs;
};

} // namespace kivanto::test
