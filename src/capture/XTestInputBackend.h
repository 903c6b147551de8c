#pragma once

#include "capture/IInputBackend.h"

#include <cstdint>
#include <memory>

namespace kivanto {

class X11Connection;

// Injects input into the X server that DISPLAY names through the XTEST extension. Positions are scaled to the
// whole default screen, not to the monitor the capture shows. A key goes by the key code the server's keymap has for
// its virtual-key code's keysym, or by its scan code when it has no virtual-key code. Used only on the desktop
// client's main thread; the connection's protocol errors go to the process-wide X error handler instead of ending the
// process.
class XTestInputBackend : public IInputBackend {
public:
    XTestInputBackend();
    ~XTestInputBackend() override;
    XTestInputBackend(const XTestInputBackend&) = delete;
    XTestInputBackend& operator=(const XTestInputBackend&) = delete;

    bool initialize() override;
    void shutdown() override;
    bool injectEvent(const InputEvent& event) override;

private:
    // The X key code for a Windows virtual-key code; 0 when there is none.
    std::uint8_t vkToKeyCode(std::uint32_t vk) const;

    std::unique_ptr<X11Connection> connection; // null while closed
    int screenWidth = 0;
    int screenHeight = 0;
};

} // namespace kivanto
