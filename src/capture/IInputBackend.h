#pragma once

#include "core/InputEvent.h"

namespace kivanto {

// Puts the remote side's mouse and keyboard events into the local desktop (XTest on X11, libei on Wayland).
// The desktop client's main thread calls everything: it creates a backend, calls `initialize` once and hands
// a backend that initialised to an InputForwarder, which owns it from then on. One that did not initialise is
// destroyed through this interface.
class IInputBackend {
public:
    virtual ~IInputBackend();

    // Connects to the desktop; true when events can be injected.
    virtual bool initialize() = 0;
    // Releases what `initialize` set up.
    virtual void shutdown() = 0;
    // True when the event was handed to the system; false when it could not be, or was refused.
    virtual bool injectEvent(const InputEvent& event) = 0;
    // False while the device for this event is still coming up: the event would be refused now, yet not later.
    virtual bool readyFor(const InputEvent& event);
};

} // namespace kivanto
