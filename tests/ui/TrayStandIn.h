#pragma once

namespace kivanto::test {

// A system tray host as far as Qt can tell: a window of its own that owns the tray selection (_NET_SYSTEM_TRAY_S0) on
// the test's X display. It embeds nothing. Destroying the window frees the selection, and Qt, which watches the
// owner's window, then sees no tray.
class TrayStandIn {
public:
    TrayStandIn();
    ~TrayStandIn();
    TrayStandIn(const TrayStandIn&) = delete;
    TrayStandIn& operator=(const TrayStandIn&) = delete;

    bool isValid() const { return window != 0; }

private:
    void* display = nullptr; // Display*
    unsigned long window = 0;
};

} // namespace kivanto::test
