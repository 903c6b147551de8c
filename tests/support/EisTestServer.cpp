/*
 * Runs a libeis server on its own jthread and turns what connected clients do into Event records
 * that tests read and wait on. The constructor starts the thread, which creates the context and
 * socket backend, then sets ready or startError under the shared mutex. Each turn of the thread
 * polls the libeis fd and an eventfd, runs a due delayed resume, hands libeis events to
 * Loop::handle, and then drains queued commands. Test calls such as pause() go through run(),
 * which queues a lambda, writes the eventfd and waits for its ticket in commandsDone. Recorded
 * events are appended under the mutex and announced on the condition variable.
 */
#include "support/EisTestServer.h"

#include "core/CHandle.h"

#include <libeis.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace kivanto::test {

namespace {

using EisPtr = CHandle<eis, eis_unref>;
using EisEventPtr = CHandle<eis_event, eis_event_unref>;
using ClientPtr = CHandle<eis_client, eis_client_unref>;
using SeatPtr = CHandle<eis_seat, eis_seat_unref>;
using DevicePtr = CHandle<eis_device, eis_device_unref>;
using RegionPtr = CHandle<eis_region, eis_region_unref>;
using Kind = EisTestServer::Event::Kind;

// Bounds both the constructor's wait for the thread to come up and each run() wait for a command
// to finish.
constexpr std::chrono::seconds StartTimeout{10};

} // namespace

// Everything that lives on the server thread.
class EisTestServer::Loop {
public:
    // The server's own view of a device it offered. paused starts true and becomes false only in
    // resumeAll; emulating follows the client's start/stop emulating events so pauseAll can tell
    // which devices need replacing.
    struct Device {
        DevicePtr handle;
        std::string role;
        std::vector<eis_device_capability> capabilities;
        bool paused = true;
        bool emulating = false;
    };

    // Takes ownership of the context; owner gives access to the options and to the shared record
    // kept under owner.mutex.
    Loop(EisTestServer& owner, EisPtr context)
        : owner(owner)
        , context(std::move(context))
    {
    }

    // Notifies after releasing the lock, so woken waiters in waitFor or run() do not at once block
    // on a mutex still held here.
    void record(EisTestServer::Event event)
    {
        {
            const std::lock_guard lock(owner.mutex);
            owner.recorded.push_back(std::move(event));
        }
        owner.changed.notify_all();
    }

    // Linear search by raw handle. Returns null for a device the server no longer tracks, such as
    // one closed by the client or swapped out by pauseAll, so callers skip the per-device
    // bookkeeping.
    Device* deviceOf(eis_device* handle)
    {
        const auto found = std::find_if(devices.begin(), devices.end(),
                                        [&](const Device& device) { return device.handle.get() == handle; });
        return found == devices.end() ? nullptr : &*found;
    }

    // Clearing resumeAt first keeps a pending delayed resume from firing again after an explicit
    // one. Every tracked device is resumed, even one already resumed. One DevicesResumed is
    // recorded even when there are no devices.
    void resumeAll()
    {
        resumeAt.reset();
        for (Device& device : devices) {
            eis_device_resume(device.handle.get());
            device.paused = false;
        }
        record({Kind::DevicesResumed, {}});
    }

    void pauseAll()
    {
        // libeis 1.3 ignores a pause while the client emulates on the device; such a device is removed and an
        // identical one offered in its place, paused, which is what the client then sees: a paused device.
        std::vector<Device> replaced;
        for (Device& device : devices) {
            if (device.emulating) {
                // The seat is read before the remove, so the replacement goes onto the same seat.
                eis_seat* seat = eis_device_get_seat(device.handle.get());
                eis_device_remove(device.handle.get());
                // The new Device gets paused = true and emulating = false from the member defaults
                // and is not resumed, so the bookkeeping matches the paused device the client
                // sees.
                replaced.push_back(makeDevice(seat, device.role, device.capabilities));
            } else {
                eis_device_pause(device.handle.get());
                device.paused = true;
                replaced.push_back(std::move(device));
            }
        }
        // Replaced entries drop the old device's handle here. Kept entries were moved into
        // replaced, so the assignment leaves only the new list.
        devices = std::move(replaced);
        record({Kind::DevicesPaused, {}});
    }

    void dropClients()
    {
        for (const ClientPtr& client : clients) {
            eis_client_disconnect(client.get());
        }
        // libeis reports no disconnection it was asked for itself.
        const bool any = !clients.empty();
        // Devices go before seats and clients. One ClientDisconnected stands for all dropped
        // clients, and none is recorded when there were none. devicesOffered stays set, so a
        // client connecting later gets a seat but no devices.
        devices.clear();
        seats.clear();
        clients.clear();
        if (any) {
            record({Kind::ClientDisconnected, {}});
        }
    }

    // Regions from options are attached only when the capabilities include absolute pointer, so a
    // keyboard-only device never gets any. Each region handle is released right after
    // eis_region_add, and the returned Device keeps the device's reference.
    Device makeDevice(eis_seat* seat, const std::string& role, const std::vector<eis_device_capability>& capabilities)
    {
        DevicePtr device(eis_seat_new_device(seat));
        eis_device_configure_name(device.get(), role.c_str());
        for (const eis_device_capability capability : capabilities) {
            eis_device_configure_capability(device.get(), capability);
        }
        const bool absolute =
            std::find(capabilities.begin(), capabilities.end(), EIS_DEVICE_CAP_POINTER_ABSOLUTE) != capabilities.end();
        if (absolute) {
            for (const Region& wanted : owner.options.regions) {
                const RegionPtr region(eis_device_new_region(device.get()));
                eis_region_set_offset(region.get(), wanted.x, wanted.y);
                eis_region_set_size(region.get(), wanted.width, wanted.height);
                eis_region_add(region.get());
            }
        }
        eis_device_add(device.get());
        return Device{std::move(device), role, capabilities};
    }

    void addDevices(eis_seat* seat)
    {
        // devicesOffered is set only here and never cleared, so only the first nonzero bind in the
        // server's life gets devices.
        if (devicesOffered) {
            return; // a later bind changes nothing here
        }
        devicesOffered = true;
        if (owner.options.combinedDevice) {
            devices.push_back(makeDevice(seat, "combined",
                                         {EIS_DEVICE_CAP_KEYBOARD, EIS_DEVICE_CAP_POINTER_ABSOLUTE,
                                          EIS_DEVICE_CAP_BUTTON, EIS_DEVICE_CAP_SCROLL}));
        } else {
            devices.push_back(makeDevice(
                seat, "pointer", {EIS_DEVICE_CAP_POINTER_ABSOLUTE, EIS_DEVICE_CAP_BUTTON, EIS_DEVICE_CAP_SCROLL}));
            devices.push_back(makeDevice(seat, "keyboard", {EIS_DEVICE_CAP_KEYBOARD}));
        }
        // Resume::Later only arms resumeAt. The poll timeout then wakes the loop and dueWork
        // resumes the devices. For example, with the 300 ms default and devices added at t,
        // resumeAll runs at t+300 ms or a little later.
        switch (owner.options.resume) {
        case Resume::AtOnce:
            resumeAll();
            break;

        case Resume::Later:
            resumeAt = std::chrono::steady_clock::now() + owner.options.resumeDelay;
            break;
        case Resume::Never:
            break;
        }
        // This runs after the resume choice. With AtOnce, the keyboard is resumed and then paused
        // again while the pointer stays resumed. With Never, the keyboard is resumed here for the
        // first time and paused at once.
        if (owner.options.keyboardPausedAtOnce) {
            for (Device& device : devices) {
                if (device.role == "keyboard") {
                    // Resumed (if it is not yet) and paused in one go: both leave before the client can start
                    // emulating, so libeis lets the pause through.
                    eis_device_resume(device.handle.get());
                    eis_device_pause(device.handle.get());
                    device.paused = true;
                    record({Kind::DevicesPaused, "keyboard"});
                }
            }
        }
    }

    // An input event of the client, recorded with the device it came on.
    void recordInput(eis_event* event, EisTestServer::Event recordedEvent)
    {
        // An event on an untracked device keeps an empty device name and devicePaused false.
        if (Device* device = deviceOf(eis_event_get_device(event))) {
            recordedEvent.device = device->role;
            recordedEvent.devicePaused = device->paused;
        }
        record(std::move(recordedEvent));
    }

    // Maps each libeis event to server bookkeeping and a recorded Event. Event types not listed
    // here are ignored.
    void handle(eis_event* event)
    {
        switch (eis_event_get_type(event)) {
        case EIS_EVENT_CLIENT_CONNECT: {
            eis_client* client = eis_event_get_client(event);
            // A refused client is disconnected without being kept or given a seat.
            if (owner.options.refuseClients) {
                eis_client_disconnect(client);
                record({Kind::ClientDisconnected, {}});
                break;
            }
            // clients holds its own reference to the client. The client is then accepted and
            // offered a single "seat0" with the four capabilities the devices use.
            clients.emplace_back(eis_client_ref(client));
            eis_client_connect(client);
            SeatPtr seat(eis_client_new_seat(client, "seat0"));
            for (const auto capability : {EIS_DEVICE_CAP_POINTER_ABSOLUTE, EIS_DEVICE_CAP_BUTTON, EIS_DEVICE_CAP_SCROLL,
                                          EIS_DEVICE_CAP_KEYBOARD}) {
                eis_seat_configure_capability(seat.get(), capability);
            }
            eis_seat_add(seat.get());
            seats.push_back(std::move(seat));
            record({Kind::ClientConnected, {}});
            break;
        }
        case EIS_EVENT_CLIENT_DISCONNECT: {
            eis_client* client = eis_event_get_client(event);
            // Forgets the client's devices, seats and reference, so later resumeAll, pauseAll or
            // dropClients calls skip them.
            std::erase_if(devices,
                          [&](const Device& device) { return eis_device_get_client(device.handle.get()) == client; });
            std::erase_if(seats, [&](const SeatPtr& seat) { return eis_seat_get_client(seat.get()) == client; });
            std::erase_if(clients, [&](const ClientPtr& kept) { return kept.get() == client; });
            eis_client_disconnect(client);
            record({Kind::ClientDisconnected, {}});
            break;
        }
        case EIS_EVENT_SEAT_BIND: {
            // Builds a bitmask of the bound capabilities and records it as code. For example,
            // binding keyboard and absolute pointer gives EIS_DEVICE_CAP_KEYBOARD |
            // EIS_DEVICE_CAP_POINTER_ABSOLUTE.
            std::uint32_t mask = 0;
            for (const auto capability :
                 {EIS_DEVICE_CAP_POINTER, EIS_DEVICE_CAP_POINTER_ABSOLUTE, EIS_DEVICE_CAP_KEYBOARD,
                  EIS_DEVICE_CAP_TOUCH, EIS_DEVICE_CAP_SCROLL, EIS_DEVICE_CAP_BUTTON}) {
                if (eis_event_seat_has_capability(event, capability)) {
                    mask |= capability;
                }
            }
            EisTestServer::Event bound{Kind::SeatBound, {}};
            bound.code = mask;
            record(bound);
            // A client that lets its devices go unbinds everything; nothing is offered then.
            if (mask != 0) {
                addDevices(eis_event_get_seat(event));
            }
            break;
        }
        // A device the client closed is forgotten without recording an Event.
        case EIS_EVENT_DEVICE_CLOSED:
            std::erase_if(devices,
                          [&](const Device& device) { return device.handle.get() == eis_event_get_device(event); });
            break;
        case EIS_EVENT_DEVICE_START_EMULATING: {
            // The flag is set before recording, so a pause() that runs after this dispatch
            // replaces the device instead of pausing it.
            if (Device* device = deviceOf(eis_event_get_device(event))) {
                device->emulating = true;
            }
            EisTestServer::Event started{Kind::StartEmulating, {}};
            started.sequence = eis_event_emulating_get_sequence(event);
            recordInput(event, started);
            break;
        }
        case EIS_EVENT_DEVICE_STOP_EMULATING:
            if (Device* device = deviceOf(eis_event_get_device(event))) {
                device->emulating = false;
            }
            recordInput(event, {Kind::StopEmulating, {}});
            break;
        case EIS_EVENT_POINTER_MOTION_ABSOLUTE: {
            EisTestServer::Event motion{Kind::Motion, {}};
            motion.x = eis_event_pointer_get_absolute_x(event);
            motion.y = eis_event_pointer_get_absolute_y(event);
            recordInput(event, motion);
            break;
        }
        case EIS_EVENT_BUTTON_BUTTON: {
            EisTestServer::Event button{Kind::Button, {}};
            button.code = eis_event_button_get_button(event);
            button.press = eis_event_button_get_is_press(event);
            recordInput(event, button);
            break;
        }
        case EIS_EVENT_SCROLL_DISCRETE: {
            EisTestServer::Event scroll{Kind::ScrollDiscrete, {}};
            scroll.discreteX = eis_event_scroll_get_discrete_dx(event);
            scroll.discreteY = eis_event_scroll_get_discrete_dy(event);
            recordInput(event, scroll);
            break;
        }
        case EIS_EVENT_SCROLL_DELTA: {
            EisTestServer::Event scroll{Kind::ScrollDelta, {}};
            scroll.x = eis_event_scroll_get_dx(event);
            scroll.y = eis_event_scroll_get_dy(event);
            recordInput(event, scroll);
            break;
        }
        case EIS_EVENT_KEYBOARD_KEY: {
            EisTestServer::Event key{Kind::Key, {}};
            key.code = eis_event_keyboard_get_key(event);
            key.press = eis_event_keyboard_get_key_is_press(event);
            recordInput(event, key);
            break;
        }
        case EIS_EVENT_FRAME: {
            EisTestServer::Event frame{Kind::Frame, {}};
            frame.time = eis_event_get_time(event);
            recordInput(event, frame);
            // frames counts frames from every client and is never reset, and the test is for
            // equality. With pauseAfterFrames = 2, pauseAll runs exactly once, right after the
            // second frame is recorded.
            ++frames;
            if (owner.options.pauseAfterFrames && frames == *owner.options.pauseAfterFrames) {
                pauseAll();
            }
            break;
        }
        default:
            break;
        }
    }

    void dispatch()
    {
        // eis_dispatch processes what arrived on the libeis fd. Each queued event is then handled,
        // and EisEventPtr releases it at the end of each loop turn.
        eis_dispatch(context.get());
        while (const EisEventPtr event{eis_get_event(context.get())}) {
            handle(event.get());
        }
    }

    // Milliseconds until the delayed resume is due; -1 without one.
    int pollTimeout() const
    {
        if (!resumeAt) {
            return -1;
        }
        // Rounds up so poll does not wake a fraction early and spin. For example, 2.4 ms left
        // gives 3, and an overdue resume gives 0, so poll returns at once.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*resumeAt - std::chrono::steady_clock::now());
        return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
    }

    void dueWork()
    {
        // Checked on every wake, whatever caused it. The resume fires at most once because
        // resumeAll clears resumeAt.
        if (resumeAt && std::chrono::steady_clock::now() >= *resumeAt) {
            resumeAll();
        }
    }

    eis* get() const { return context.get(); }

private:
    EisTestServer& owner;
    // Declared first so it goes last: the devices, seats and clients are released before the context.
    EisPtr context;
    std::vector<ClientPtr> clients;
    std::vector<SeatPtr> seats;
    std::vector<Device> devices;
    // Set only by Resume::Later; while it is empty, poll waits without a timeout.
    std::optional<std::chrono::steady_clock::time_point> resumeAt;
    int frames = 0;
    bool devicesOffered = false;
};

EisTestServer::EisTestServer()
    : EisTestServer(Options{})
{
}

EisTestServer::EisTestServer(Options options)
    : options(std::move(options))
    , path(dir.filePath("eis-0").toStdString())
    , wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    // path is built from dir before dir is checked. Either failure throws before any thread
    // starts.
    if (!dir.isValid() || !wake) {
        throw std::runtime_error("EisTestServer: no directory or eventfd");
    }
    // Every libeis object is made and used on this thread. The Loop lives on the thread's stack,
    // so its devices, seats, clients and context are released when the thread returns.
    thread = std::jthread([this](const std::stop_token& stop) {
        EisPtr context(eis_new(nullptr));
        const int result = context ? eis_setup_backend_socket(context.get(), path.c_str()) : -ENOMEM;
        // On failure the thread sets ready together with startError and returns, so the
        // constructor wakes at once instead of waiting the full timeout.
        if (result < 0) {
            const std::lock_guard lock(mutex);
            startError = std::strerror(-result);
            ready = true;
            changed.notify_all();
            return;
        }
        Loop loop(*this, std::move(context));
        {
            const std::lock_guard lock(mutex);
            ready = true;
        }
        changed.notify_all();
        while (!stop.stop_requested()) {
            // Waits on the libeis fd and the eventfd. The timeout is -1 unless a delayed resume is
            // pending.
            pollfd descriptors[2] = {{eis_get_fd(loop.get()), POLLIN, 0}, {wake.get(), POLLIN, 0}};
            // EINTR just starts another turn. Any other poll error ends the loop, after which
            // queued commands are never run and run() times out.
            if (::poll(descriptors, 2, loop.pollTimeout()) < 0 && errno != EINTR) {
                break;
            }
            std::uint64_t count = 0;
            // Drains the nonblocking eventfd. When nothing was written, the read fails with
            // EAGAIN, which is ignored.
            static_cast<void>(::read(wake.get(), &count, sizeof count));
            // The order is delayed resume, then libeis events, then test commands, so a command
            // sees the state left by every event already dispatched.
            loop.dueWork();
            loop.dispatch();
            while (true) {
                // Each command is taken under the mutex but run without it, because commands call
                // record(), which locks the same non-recursive mutex.
                std::function<void(Loop&)> command;
                {
                    const std::lock_guard lock(mutex);
                    if (commands.empty()) {
                        break;
                    }
                    command = std::move(commands.front());
                    commands.pop_front();
                }
                command(loop);
                {
                    const std::lock_guard lock(mutex);
                    // Commands finish in queue order, so commandsDone reaching a caller's ticket
                    // means that caller's command has run.
                    ++commandsDone;
                }
                changed.notify_all();
            }
        }
    });
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, StartTimeout, [this] { return ready; })) {
        // The thread is asked to stop and woken. During unwinding, the jthread member is destroyed
        // first as the last declared member, and it joins before wake and the mutex go away.
        lock.unlock();
        thread.request_stop();
        const std::uint64_t one = 1;
        static_cast<void>(::write(wake.get(), &one, sizeof one));
        throw std::runtime_error("EisTestServer: the server thread did not start");
    }
    if (!startError.empty()) {
        lock.unlock();
        // The thread has already returned after setting startError, so this join does not block
        // for long.
        thread.join();
        throw std::runtime_error("EisTestServer: cannot listen on " + path + ": " + startError);
    }
}

// The eventfd write wakes a poll that may be waiting with timeout -1, so the loop sees the stop
// request. The join finishes before any member the thread uses is destroyed.
EisTestServer::~EisTestServer()
{
    thread.request_stop();
    const std::uint64_t one = 1;
    static_cast<void>(::write(wake.get(), &one, sizeof one));
    thread.join();
}

std::string EisTestServer::socketPath() const
{
    return path;
}

UniqueFd EisTestServer::connect() const
{
    // The socket is opened before the checks, and UniqueFd closes it if one of them throws. The
    // length test leaves room for the terminating NUL.
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (!socket || path.size() >= sizeof address.sun_path) {
        throw std::runtime_error("EisTestServer: no socket for " + path);
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("EisTestServer: cannot connect to " + path + ": " + std::strerror(errno));
    }
    return socket;
}

// Takes a ticket under the lock (1 for the first command, 2 for the next). It then writes the
// eventfd with the lock released and waits until commandsDone reaches that ticket. On timeout it
// throws, but the queued command stays queued and may still run later.
void EisTestServer::run(std::function<void(Loop&)> command)
{
    std::unique_lock lock(mutex);
    commands.push_back(std::move(command));
    const std::uint64_t mine = ++commandsQueued;
    lock.unlock();
    const std::uint64_t one = 1;
    static_cast<void>(::write(wake.get(), &one, sizeof one));
    lock.lock();
    if (!changed.wait_for(lock, StartTimeout, [&] { return commandsDone >= mine; })) {
        throw std::runtime_error("EisTestServer: the server thread did not carry out a request");
    }
}

void EisTestServer::resume()
{
    run([](Loop& loop) { loop.resumeAll(); });
}

void EisTestServer::pause()
{
    run([](Loop& loop) { loop.pauseAll(); });
}

void EisTestServer::dropClients()
{
    run([](Loop& loop) { loop.dropClients(); });
}

// Returns a copy taken under the lock, so callers can read it while the server keeps recording.
std::vector<EisTestServer::Event> EisTestServer::events() const
{
    const std::lock_guard lock(mutex);
    return recorded;
}

// Filters that copy and keeps the order. An empty kinds list yields nothing.
std::vector<EisTestServer::Event> EisTestServer::events(std::initializer_list<Event::Kind> kinds) const
{
    std::vector<Event> chosen;
    for (const Event& event : events()) {
        if (std::find(kinds.begin(), kinds.end(), event.kind) != kinds.end()) {
            chosen.push_back(event);
        }
    }
    return chosen;
}

// condition is checked with the mutex held, once before waiting and again on each wakeup, so an
// already-true condition returns at once. The result is false on timeout.
bool EisTestServer::waitFor(const std::function<bool(const std::vector<Event>&)>& condition,
                            std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return condition(recorded); });
}

bool EisTestServer::waitForCount(Event::Kind kind, std::size_t count, std::chrono::milliseconds timeout) const
{
    // For example, asking for 2 Key events when three are already recorded returns true at once.
    return waitFor(
        [&](const std::vector<Event>& all) {
            return static_cast<std::size_t>(
                       std::count_if(all.begin(), all.end(), [&](const Event& event) { return event.kind == kind; }))
                   >= count;
        },
        timeout);
}

// waitForCount and waitFor then see only events recorded after this call.
void EisTestServer::clearEvents()
{
    const std::lock_guard lock(mutex);
    recorded.clear();
}

} // namespace kivanto::test
