#pragma once

#include <QImage>
#include <QPoint>
#include <QRect>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace kivanto::test {

// The test's own connection to one side's X server, to see and use that side's screen as a person would: the whole
// screen as a picture, windows found by title, clicks and keys through XTest. Xlib stays in the .cpp: its macros
// clash with GoogleTest.
class XScreen {
public:
    explicit XScreen(const std::string& displayName);
    ~XScreen();
    XScreen(const XScreen&) = delete;
    XScreen& operator=(const XScreen&) = delete;

    bool isOpen() const;
    QImage grab() const;
    // The viewable top-level window titled `title`, with its rectangle on the screen.
    std::optional<QRect> findWindow(const QString& title) const;
    QPoint pointer() const;
    // Keys go to the window under the pointer, as on a desktop whose window manager focuses on hover; a window
    // that took the keyboard for itself gives it back.
    void keyboardFollowsPointer() const;
    void click(QPoint at) const;
    // Gives the titled window the keyboard (there is no window manager to do it), then types `text` and Return.
    bool typeInto(const QString& title, const QString& text) const;
    // Gives the titled window the keyboard.
    bool focus(const QString& title) const;
    // Types Latin-1 `text` into whatever has the keyboard.
    void type(const QString& text) const;
    // Presses and releases the key of an X key name ("F11", "Return").
    void pressKey(const char* keyName) const;
    // Gives the titled window the whole screen and raises it, as a window manager grants a full-screen request.
    bool coverScreen(const QString& title) const;
    // Puts the titled window's top left corner at `to`, as a user's drag with a window manager would.
    bool moveWindow(const QString& title, QPoint to) const;
    // The keys at these X key codes pressed in order, then released in reverse order, as fingers do a chord: the key
    // at that place of the keyboard, whatever the layout gives it.
    void pressKeys(const std::vector<unsigned>& keyCodes) const;

private:
    struct Connection;
    std::unique_ptr<Connection> connection;
};

} // namespace kivanto::test
