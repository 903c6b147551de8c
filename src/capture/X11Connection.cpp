#include "capture/X11Connection.h"

#include <X11/Xlib.h>

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace kivanto {

namespace {

// The displays of this process whose errors are recorded, each with its first unread error. Xlib calls the
// handler on the thread whose request failed, so several threads may be in it at once.
struct ErrorRegistry {
    std::mutex mutex;
    std::unordered_map<Display*, std::optional<X11Error>> errors;
    std::atomic<XErrorHandler> previous{nullptr};
};

ErrorRegistry& registry()
{
    static ErrorRegistry instance;
    return instance;
}

int recordError(Display* display, XErrorEvent* event)
{
    ErrorRegistry& shared = registry();
    {
        const std::lock_guard lock(shared.mutex);
        if (const auto found = shared.errors.find(display); found != shared.errors.end()) {
            if (!found->second) {
                found->second = X11Error{event->error_code, event->request_code, event->minor_code};
            }
            return 0;
        }
    }
    // Not ours: whoever installed a handler before us decides, even if that ends the process.
    const XErrorHandler previous = shared.previous.load();
    return previous != nullptr ? previous(display, event) : 0;
}

void installErrorHandler()
{
    static std::once_flag once;
    std::call_once(once, [] { registry().previous.store(XSetErrorHandler(recordError)); });
}

} // namespace

std::unique_ptr<X11Connection> X11Connection::open()
{
    installErrorHandler();
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        return nullptr;
    }
    return std::unique_ptr<X11Connection>(new X11Connection(display));
}

X11Connection::X11Connection(Display* display)
    : handle(display)
{
    const std::lock_guard lock(registry().mutex);
    registry().errors.emplace(display, std::nullopt);
}

X11Connection::~X11Connection()
{
    // Errors of requests still in flight arrive while the display is registered; after that no request is
    // left to fail, and the pointer leaves the registry before XCloseDisplay frees it for reuse.
    XSync(handle, False);
    {
        const std::lock_guard lock(registry().mutex);
        registry().errors.erase(handle);
    }
    XCloseDisplay(handle);
}

std::optional<X11Error> X11Connection::sync()
{
    XSync(handle, False);
    return takeError();
}

std::optional<X11Error> X11Connection::takeError()
{
    const std::lock_guard lock(registry().mutex);
    auto& slot = registry().errors[handle];
    return std::exchange(slot, std::nullopt);
}

} // namespace kivanto
