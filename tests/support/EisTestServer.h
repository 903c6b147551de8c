#pragma once

#include "core/UniqueFd.h"

#include <QTemporaryDir>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kivanto::test {

// An EIS server on the real libeis, listening on a socket in a private directory, for tests of a libei sender.
// It accepts every client, offers one seat with absolute pointer, button, scroll and keyboard, adds its
// devices once the client binds the seat, and records what the client sends.
//
// The server runs on a thread of its own, so a client may block waiting for it. Every libeis call happens on
// that thread; the test's requests (resume, pause, drop) are carried out there and have reached the socket
// when they return.
class EisTestServer {
public:
    struct Region {
        std::uint32_t x = 0;
        std::uint32_t y = 0;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
    };

    enum class Resume {
        AtOnce, // each device is resumed as soon as it is added
        Later,  // resumeDelay after the devices were added
        Never,  // only when the test calls resume()
    };

    struct Options {
        std::vector<Region> regions; // of the absolute pointer; none: a device without regions
        bool combinedDevice = false; // one device with keyboard and pointer capabilities instead of two
        // The keyboard is resumed and paused again at once, before the client can start emulating on it (the
        // pause libeis 1.3 lets through), and stays paused until resume().
        bool keyboardPausedAtOnce = false;
        bool refuseClients = false; // disconnects each client as it connects
        Resume resume = Resume::AtOnce;
        std::chrono::milliseconds resumeDelay{300};
        // Pauses every device (as pause() does) after the frame that ends this many input events of the client.
        std::optional<int> pauseAfterFrames;
    };

    struct Event {
        enum class Kind {
            ClientConnected,
            ClientDisconnected,
            SeatBound,      // code: the capability mask bound
            DevicesResumed, // by the server
            DevicesPaused,  // by the server (device: "keyboard" when only the keyboard was)
            StartEmulating, // sequence (libeis 1.3.901 reports 0 for every one)
            StopEmulating,
            Motion,         // x, y: absolute position
            Button,         // code, press
            ScrollDiscrete, // discreteX, discreteY
            ScrollDelta,    // x, y
            Key,            // code, press
            Frame,          // time (microseconds)
        };
        Kind kind;
        std::string device; // "pointer", "keyboard" or "combined"; empty for events without a device
        std::uint32_t sequence = 0;
        double x = 0;
        double y = 0;
        std::int32_t discreteX = 0;
        std::int32_t discreteY = 0;
        std::uint32_t code = 0;
        bool press = false;
        std::uint64_t time = 0;
        bool devicePaused = false; // the device was paused when the client's event came
    };

    EisTestServer();
    explicit EisTestServer(Options options);
    ~EisTestServer();
    EisTestServer(const EisTestServer&) = delete;
    EisTestServer& operator=(const EisTestServer&) = delete;

    std::string socketPath() const;
    // A new connection to the server, as a portal's ConnectToEIS hands one out.
    UniqueFd connect() const;

    void resume();
    // Pauses every device. libeis 1.3 ignores a pause while the client emulates on a device, so such a device
    // is removed and an identical one added in its place, paused: to the client, a paused device again.
    void pause();
    // Disconnects every client.
    void dropClients();

    std::vector<Event> events() const;
    // Only the events of these kinds, in order.
    std::vector<Event> events(std::initializer_list<Event::Kind> kinds) const;
    // Waits until `condition` holds on the recorded events, or `timeout` has passed; returns its last value.
    bool waitFor(const std::function<bool(const std::vector<Event>&)>& condition,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool waitForCount(Event::Kind kind, std::size_t count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Discards the events recorded so far.
    void clearEvents();

private:
    class Loop; // the server thread's state, libeis objects included

    void run(std::function<void(Loop&)> command);

    const Options options;
    QTemporaryDir dir;
    std::string path;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<Event> recorded;
    std::deque<std::function<void(Loop&)>> commands;
    std::uint64_t commandsQueued = 0;
    std::uint64_t commandsDone = 0;
    std::string startError;
    bool ready = false;

    UniqueFd wake; // eventfd: a command is waiting
    std::jthread thread;
};

} // namespace kivanto::test
