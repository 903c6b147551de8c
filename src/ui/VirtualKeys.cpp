#include "ui/VirtualKeys.h"

#include <QGuiApplication>
#include <QKeyEvent>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <array>
#include <utility>

namespace kivanto {

namespace {

// The punctuation keys by their unshifted keysym.
constexpr std::array<std::pair<std::uint32_t, std::uint32_t>, 11> PunctuationKeysyms{{
    {XK_semicolon, 0xBA},
    {XK_equal, 0xBB},
    {XK_comma, 0xBC},
    {XK_minus, 0xBD},
    {XK_period, 0xBE},
    {XK_slash, 0xBF},
    {XK_grave, 0xC0},
    {XK_bracketleft, 0xDB},
    {XK_backslash, 0xDC},
    {XK_bracketright, 0xDD},
    {XK_apostrophe, 0xDE},
}};

// Keys that keep their code whatever the modifiers, the keypad's included.
// clang-format off
constexpr std::array<std::pair<int, std::uint32_t>, 31> NamedKeys{{
    {Qt::Key_Backspace, 0x08}, {Qt::Key_Tab, 0x09}, {Qt::Key_Backtab, 0x09},
    {Qt::Key_Return, 0x0D}, {Qt::Key_Enter, 0x0D},
    {Qt::Key_Shift, 0x10}, {Qt::Key_Control, 0x11}, {Qt::Key_Alt, 0x12}, {Qt::Key_AltGr, RightAltVirtualKey},
    {Qt::Key_Pause, 0x13}, {Qt::Key_CapsLock, 0x14}, {Qt::Key_Escape, 0x1B}, {Qt::Key_Space, 0x20},
    {Qt::Key_PageUp, 0x21}, {Qt::Key_PageDown, 0x22}, {Qt::Key_End, 0x23}, {Qt::Key_Home, 0x24},
    {Qt::Key_Left, 0x25}, {Qt::Key_Up, 0x26}, {Qt::Key_Right, 0x27}, {Qt::Key_Down, 0x28},
    {Qt::Key_Insert, 0x2D}, {Qt::Key_Delete, 0x2E},
    {Qt::Key_Super_L, 0x5B}, {Qt::Key_Meta, 0x5B}, {Qt::Key_Super_R, 0x5C},
    // the keypad's operators that have a main-keyboard key of their own
    {Qt::Key_Minus, 0xBD}, {Qt::Key_Period, 0xBE}, {Qt::Key_Slash, 0xBF}, {Qt::Key_Comma, 0xBC},
    {Qt::Key_Equal, 0xBB},
}};

// Without a keymap: the US layout's symbols to their key's code, shifted ones mapped back to the unshifted key.
constexpr std::array<std::pair<int, std::uint32_t>, 32> UsSymbols{{
    {Qt::Key_ParenRight, 0x30}, {Qt::Key_Exclam, 0x31}, {Qt::Key_At, 0x32}, {Qt::Key_NumberSign, 0x33},
    {Qt::Key_Dollar, 0x34}, {Qt::Key_Percent, 0x35}, {Qt::Key_AsciiCircum, 0x36}, {Qt::Key_Ampersand, 0x37},
    {Qt::Key_Asterisk, 0x38}, {Qt::Key_ParenLeft, 0x39},
    {Qt::Key_Semicolon, 0xBA}, {Qt::Key_Colon, 0xBA}, {Qt::Key_Equal, 0xBB}, {Qt::Key_Plus, 0xBB},
    {Qt::Key_Comma, 0xBC}, {Qt::Key_Less, 0xBC}, {Qt::Key_Minus, 0xBD}, {Qt::Key_Underscore, 0xBD},
    {Qt::Key_Period, 0xBE}, {Qt::Key_Greater, 0xBE}, {Qt::Key_Slash, 0xBF}, {Qt::Key_Question, 0xBF},
    {Qt::Key_QuoteLeft, 0xC0}, {Qt::Key_AsciiTilde, 0xC0}, {Qt::Key_BracketLeft, 0xDB}, {Qt::Key_BraceLeft, 0xDB},
    {Qt::Key_Backslash, 0xDC}, {Qt::Key_Bar, 0xDC}, {Qt::Key_BracketRight, 0xDD}, {Qt::Key_BraceRight, 0xDD},
    {Qt::Key_Apostrophe, 0xDE}, {Qt::Key_QuoteDbl, 0xDE},
}};
// clang-format on

template <typename Table, typename Key>
std::uint32_t lookUp(const Table& table, Key key)
{
    for (const auto& [from, code] : table) {
        if (from == key) {
            return code;
        }
    }
    return 0;
}

std::uint32_t unshiftedKeysymOf(std::uint32_t keyCode)
{
    const auto* x11 = qGuiApp == nullptr ? nullptr : qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 == nullptr || x11->display() == nullptr || keyCode < 8 || keyCode > 255) {
        return 0;
    }
    // Asked for each key: Xlib's keymap cache would keep an earlier layout, since Qt reads the change notices itself.
    int perKeyCode = 0;
    KeySym* keysyms = XGetKeyboardMapping(x11->display(), static_cast<KeyCode>(keyCode), 1, &perKeyCode);
    if (keysyms == nullptr) {
        return 0;
    }
    const KeySym unshifted = perKeyCode > 0 ? keysyms[0] : NoSymbol; // group 1, level 1
    XFree(keysyms);
    return static_cast<std::uint32_t>(unshifted);
}

} // namespace

std::uint32_t virtualKeyCode(int qtKey, Qt::KeyboardModifiers modifiers, std::uint32_t unshiftedKeysym)
{
    const bool keypad = modifiers.testFlag(Qt::KeypadModifier);
    if (!keypad && unshiftedKeysym != 0) {
        if (unshiftedKeysym >= XK_a && unshiftedKeysym <= XK_z) {
            return unshiftedKeysym - 0x20;
        }
        if (unshiftedKeysym >= XK_0 && unshiftedKeysym <= XK_9) {
            return unshiftedKeysym;
        }
        if (const std::uint32_t code = lookUp(PunctuationKeysyms, unshiftedKeysym)) {
            return code;
        }
    }
    if (qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z) {
        return static_cast<std::uint32_t>(qtKey); // Qt reports letters in upper case whatever the shift state
    }
    if (qtKey >= Qt::Key_0 && qtKey <= Qt::Key_9) {
        return static_cast<std::uint32_t>(qtKey);
    }
    if (qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F12) {
        return 0x70 + static_cast<std::uint32_t>(qtKey - Qt::Key_F1);
    }
    if (const std::uint32_t code = lookUp(NamedKeys, qtKey)) {
        return code;
    }
    // A keypad key without a main-keyboard twin (its * and +) has no code.
    if (keypad || unshiftedKeysym != 0) {
        return 0;
    }
    return lookUp(UsSymbols, qtKey);
}

std::optional<KeyCodes> keyCodes(int qtKey, Qt::KeyboardModifiers modifiers, std::uint32_t unshiftedKeysym,
                                 std::uint32_t nativeScanCode)
{
    KeyCodes codes;
    codes.vk = virtualKeyCode(qtKey, modifiers, unshiftedKeysym);
    if (codes.vk == 0 && nativeScanCode == 0) {
        return std::nullopt;
    }
    codes.scanCode = nativeScanCode;
    // Right Alt is an extended key wherever the virtual-key codes come from.
    codes.extended = (nativeScanCode & 0xE000U) != 0 || codes.vk == RightAltVirtualKey;
    return codes;
}

std::optional<KeyCodes> keyCodes(const QKeyEvent& event)
{
    return keyCodes(event.key(), event.modifiers(), unshiftedKeysymOf(event.nativeScanCode()), event.nativeScanCode());
}

} // namespace kivanto
