#pragma once

#include "capture/IInputBackend.h"

#include "core/CHandle.h"
#include "core/UniqueFd.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

struct ei;
struct ei_seat;
struct ei_device;
struct ei_event;

namespace kivanto {

namespace platform {
class PortalSession;
}

// Injects input on a Wayland desktop as a libei sender on the EIS connection of a desktop-portal session.
//
// The compositor announces a seat, then devices, which start paused; events may go to a device only while it
// is resumed, inside an emulation sequence started after the resume. Absolute positions go to the device's
// region (the one at the portal stream's position, else the first), or to a logical 1920x1080 screen when
// the device has no regions. Keys go out as evdev key codes: a virtual-key code as its key on a US keyboard, a key
// without one as its scan code.
//
// Used only on the desktop client's main thread. `initialize` blocks: through the portal conversation (which
// runs a nested event loop) and then for at most DeviceWait while the compositor offers its devices.
class LibeiInputBackend : public IInputBackend {
public:
    static constexpr int LogicalScreenWidth = 1920; // pixels, for a device without regions
    static constexpr int LogicalScreenHeight = 1080;
    // How long `initialize` waits for a pointer or keyboard the compositor has added and resumed: several
    // round trips after the connection is set up.
    static constexpr std::chrono::milliseconds DeviceWait{2000};

    // Opens a desktop-portal session of its own in `initialize` (the portal may ask the user).
    LibeiInputBackend();
    // Uses a session the caller keeps and has started; the backend does not own it.
    explicit LibeiInputBackend(platform::PortalSession* session);
    // Uses an EIS connection obtained elsewhere, which the backend owns; an invalid descriptor means the
    // compositor offered none.
    explicit LibeiInputBackend(UniqueFd eisDescriptor);
    ~LibeiInputBackend() override;
    LibeiInputBackend(const LibeiInputBackend&) = delete;
    LibeiInputBackend& operator=(const LibeiInputBackend&) = delete;

    bool initialize() override;
    // Releases the devices, the seat and the context; the portal session stays. The EIS connection is spent then:
    // a later initialize fails. (An initialize that found no device keeps its context; the next one waits on it.)
    void shutdown() override;
    bool injectEvent(const InputEvent& event) override;
    // False while the device the event goes to (pointer or keyboard) is announced or awaited but not resumed.
    bool readyFor(const InputEvent& event) override;
    // Takes what the compositor has sent so far, without waiting.
    void poll();

private:
    static void releaseContext(ei* context);
    static void releaseSeat(ei_seat* seat);
    static void releaseDevice(ei_device* device);

    struct Device {
        CHandle<ei_device, releaseDevice> handle;
        bool resumed = false;
        explicit operator bool() const { return handle != nullptr; }
    };

    // False once the compositor has disconnected.
    bool handleEvent(ei_event* event);
    bool deviceReady() const;
    bool injectMove(const InputEvent& event);

    std::unique_ptr<platform::PortalSession> ownedSession;
    platform::PortalSession* session = nullptr;
    bool usesPortal = false; // else the descriptor below
    UniqueFd givenDescriptor;
    int eisFd = -1;
    bool eisUsed = false; // a context has been set up on the EIS connection
    // The portal stream's position on the desktop, which picks the pointer's region.
    std::optional<std::pair<std::int64_t, std::int64_t>> streamOrigin;

    CHandle<ei, releaseContext> context;
    CHandle<ei_seat, releaseSeat> seat;
    Device pointer;
    Device keyboard;
    bool initialized = false;
    std::uint32_t emulationSequence = 0; // rises with every emulation started
};

} // namespace kivanto
