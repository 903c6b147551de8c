#pragma once

#include "capture/IInputBackend.h"

#include "core/InputEvent.h"

#include <QObject>
#include <QTimer>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <utility>

namespace kivanto {

// Hands remote input events to one backend, thinning mouse moves: a move that finds the flush timer idle goes
// out at once and opens an interval of 1000 / rate ms; moves during the interval collapse into the latest,
// which goes out when the interval ends. Every other event goes out at once, so a click may overtake the move
// held back before it. Lives on the desktop client's main thread, like its backend.
//
// Input that comes while the backend's device for it is still starting is held, in order, and goes out once the
// device is ready: at most MaxHeldEvents events (newer ones are dropped, but never the release of a key or button
// whose press got through) and at most MaxHoldTime, after which the held events go to the backend as they are and
// nothing is held again. Held input dies with the forwarder, but for the releases of keys and buttons already down.
class InputForwarder : public QObject {
    Q_OBJECT

public:
    static constexpr int DefaultMouseMoveRateLimit = 60; // moves per second
    static constexpr std::size_t MaxHeldEvents = 256;
    static constexpr std::chrono::milliseconds MaxHoldTime{2000};

    // Takes ownership of a backend the caller has initialised; a null backend drops every event.
    explicit InputForwarder(std::unique_ptr<IInputBackend> backend, QObject* parent = nullptr);
    // Injects a move thinned out by the rate limit before the backend goes; drops input held for a device.
    ~InputForwarder() override;
    InputForwarder(const InputForwarder&) = delete;
    InputForwarder& operator=(const InputForwarder&) = delete;

    void processEvent(const InputEvent& event);

    // Clamped to 1..240 moves per second; takes effect with the next interval.
    void setMouseMoveRateLimit(int movesPerSecond);
    int mouseMoveRateLimit() const { return rateLimit; }
    IInputBackend* backend() const { return ownedBackend.get(); }

public slots:
    void flushPendingMouseMove();

private:
    // A key by its physical key when it has a scan code, else by its virtual-key code; a button by its number.
    using Pressable = std::pair<int, std::uint32_t>;
    static std::optional<Pressable> pressableOf(const InputEvent& event);

    void inject(const InputEvent& event);
    void injectNow(const InputEvent& event);
    void hold(const InputEvent& event);
    // Passes on the held events whose device is ready, in order; all of them once the hold has lasted too long.
    void releaseHeld();

    std::unique_ptr<IInputBackend> ownedBackend;
    QTimer flushTimer;
    InputEvent pendingMove;
    bool pending = false;
    int rateLimit = DefaultMouseMoveRateLimit;

    std::deque<InputEvent> held;
    QTimer heldTimer; // looks at the backend's devices again while something is held
    std::chrono::steady_clock::time_point holdingSince;
    bool holding = true; // cleared for good once a hold lasted MaxHoldTime
    bool overflowLogged = false;
    std::set<Pressable> down;     // pressed by an event that got through (injected or held), not yet released
    std::set<Pressable> injected; // pressed on the desktop, not yet released there
};

} // namespace kivanto
