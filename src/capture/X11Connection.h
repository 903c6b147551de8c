#pragma once

#include <memory>
#include <optional>

typedef struct _XDisplay Display;

namespace kivanto {

// One protocol error the X server reported for a request.
struct X11Error {
    int errorCode = 0;   // BadMatch, BadAccess, ...
    int requestCode = 0; // major opcode of the failed request
    int minorCode = 0;   // extension request, 0 for core requests
};

// One thread's connection to the X server whose protocol errors are recorded instead of ending the process.
//
// Xlib's default error handler exits. The first connection opened here installs one process-wide handler
// (once, whichever thread gets there first); it records the first error of each display opened here until its
// owner reads it, and passes errors of every other display on to the handler installed before it. Each thread
// keeps a connection of its own; one connection is used by one thread at a time.
class X11Connection {
public:
    // Opens the display that DISPLAY names; null when there is none to open.
    static std::unique_ptr<X11Connection> open();
    ~X11Connection();
    X11Connection(const X11Connection&) = delete;
    X11Connection& operator=(const X11Connection&) = delete;

    Display* display() const { return handle; }

    // Waits until the server has handled every request sent so far, then returns the first error recorded
    // since the last sync() or takeError(), and forgets it.
    std::optional<X11Error> sync();
    // The first error recorded so far, forgotten once read; does not wait for the server.
    std::optional<X11Error> takeError();

private:
    explicit X11Connection(Display* display);

    Display* handle;
};

} // namespace kivanto
