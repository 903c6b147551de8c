/*
 * Forwards remote input to one backend on the main thread. processEvent passes an event on through
 * injectNow or, while the backend's device for it is not ready, queues it in `held`, which
 * releaseHeld drains at once and then on each heldTimer tick. injectNow sends a move that finds
 * flushTimer idle and keeps later ones in pendingMove until the timeout. `down` lets a release
 * past a full queue when its press got through, and `injected` limits the destructor's releases to
 * what is really down on the desktop.
 */
#include "capture/InputForwarder.h"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace kivanto {

namespace {

constexpr int MinMouseMoveRate = 1;   // moves per second
constexpr int MaxMouseMoveRate = 240; // moves per second
constexpr int HeldRetryIntervalMs = 20;

bool isRelease(const InputEvent& event)
{
    return event.type == InputEvent::KeyRelease || event.type == InputEvent::MouseRelease;
}

template <typename Key>
void note(std::set<Key>& pressed, const InputEvent& event, const Key& what)
{
    if (isRelease(event)) {
        pressed.erase(what);
    } else {
        pressed.insert(what);
    }
}

} // namespace

InputForwarder::InputForwarder(std::unique_ptr<IInputBackend> backend, QObject* parent)
    : QObject(parent)
    , ownedBackend(std::move(backend))
{
    flushTimer.setSingleShot(true);
    connect(&flushTimer, &QTimer::timeout, this, &InputForwarder::flushPendingMouseMove);
    heldTimer.setInterval(HeldRetryIntervalMs);
    connect(&heldTimer, &QTimer::timeout, this, &InputForwarder::releaseHeld);
}

InputForwarder::~InputForwarder()
{
    // The retry timer stops first so releaseHeld cannot run while the queue is emptied; the
    // pending move goes out while the backend still exists, and the backend is reset last.
    heldTimer.stop();
    if (!held.empty()) {
        // A key or button already down on the desktop still gets its release, or it would stay down.
        const std::size_t count = held.size();
        // Counted first because the exchange leaves `held` empty; held presses and moves are
        // dropped here.
        for (const InputEvent& event : std::exchange(held, {})) {
            const std::optional<Pressable> what = pressableOf(event);
            if (isRelease(event) && what && injected.count(*what) != 0) {
                inject(event);
            }
        }
        spdlog::info("InputForwarder: dropping {} held input events", count);
    }
    flushPendingMouseMove();
    flushTimer.stop();
    ownedBackend.reset();
}

std::optional<InputForwarder::Pressable> InputForwarder::pressableOf(const InputEvent& event)
{
    switch (event.type) {
    case InputEvent::MousePress:
    case InputEvent::MouseRelease:
        // The first element keeps the three kinds apart: button 1 is (0, 1) and never matches a
        // key whose code is 1.
        return Pressable{0, event.mouse_button};
    case InputEvent::KeyPress:
    case InputEvent::KeyRelease:
        // The virtual-key code of a release may differ from its press's (Shift let go first); the scan code does not.
        return event.scan_code != 0 ? Pressable{1, event.scan_code} : Pressable{2, event.vk_code};
    default:
        return std::nullopt;
    }
}

void InputForwarder::processEvent(const InputEvent& event)
{
    if (!ownedBackend) {
        spdlog::warn("InputForwarder: no backend available");
        return;
    }
    // Once anything is held, even an event whose device is ready queues behind it, keeping the
    // order; once holding has ended, readyFor is not asked at all. releaseHeld then runs at once,
    // so a device that is ready now drains the queue without waiting for the timer.
    if (holding && (!held.empty() || !ownedBackend->readyFor(event))) {
        hold(event);
        releaseHeld();
        return;
    }
    if (const std::optional<Pressable> what = pressableOf(event)) {
        note(down, event, *what);
    }
    injectNow(event);
}

void InputForwarder::injectNow(const InputEvent& event)
{
    if (event.type == InputEvent::MouseMove) {
        // A newer move replaces one still waiting: only the latest position matters.
        pendingMove = event;
        pending = true;
        if (!flushTimer.isActive()) {
            inject(event);
            pending = false;
            // With the default 60 moves per second the interval is 1000 / 60 = 16 ms; a move
            // arriving during it does not restart the timer.
            flushTimer.start(std::max(1000 / rateLimit, 1));
        }
        return;
    }
    inject(event);
}

void InputForwarder::inject(const InputEvent& event)
{
    const bool done = ownedBackend->injectEvent(event);
    // Only presses and releases the backend accepted change `injected`, so a refused press leaves
    // no release owed by the destructor.
    if (const std::optional<Pressable> what = pressableOf(event); what && done) {
        note(injected, event, *what);
    }
    if (!done && event.type != InputEvent::MouseMove) {
        spdlog::warn("InputForwarder: failed to inject event type {}", event.type);
    }
}

void InputForwarder::hold(const InputEvent& event)
{
    // Moves waiting next to each other collapse into the latest, as the rate limit would have them.
    if (event.type == InputEvent::MouseMove && !held.empty() && held.back().type == InputEvent::MouseMove) {
        held.back() = event;
        return;
    }
    const std::optional<Pressable> what = pressableOf(event);
    // Example: with 256 events queued, the release of a key in `down` still goes in as the 257th,
    // while a new press is dropped.
    if (held.size() >= MaxHeldEvents && !(isRelease(event) && what && down.count(*what) != 0)) {
        if (!overflowLogged) {
            spdlog::warn("InputForwarder: {} input events wait for the input device; newer ones are dropped",
                         held.size());
            overflowLogged = true;
        }
        return;
    }
    if (held.empty()) {
        spdlog::info("InputForwarder: holding input until the input device is ready");
        holdingSince = std::chrono::steady_clock::now();
        heldTimer.start();
    }
    if (what) {
        note(down, event, *what);
    }
    held.push_back(event);
}

void InputForwarder::releaseHeld()
{
    const bool expired = std::chrono::steady_clock::now() - holdingSince >= MaxHoldTime;
    if (expired && !held.empty()) {
        // A device that does not come by now may never come: input is not held back for it any longer.
        holding = false;
        spdlog::warn("InputForwarder: input device not ready after {} ms, passing {} held events on",
                     MaxHoldTime.count(), held.size());
    }
    while (!held.empty() && (expired || ownedBackend->readyFor(held.front()))) {
        const InputEvent event = held.front();
        held.pop_front();
        inject(event);
    }
    if (held.empty()) {
        heldTimer.stop();
        overflowLogged = false;
    }
}

void InputForwarder::flushPendingMouseMove()
{
    if (pending && ownedBackend) {
        // The result is ignored and `injected` is untouched, since a move presses nothing; pending
        // clears even without a backend, so a stale move never goes out later.
        static_cast<void>(ownedBackend->injectEvent(pendingMove));
    }
    pending = false;
}

void InputForwarder::setMouseMoveRateLimit(int movesPerSecond)
{
    // Example: 0 becomes 1 (one move per 1000 ms), 1000 becomes 240 (one per 4 ms).
    rateLimit = std::clamp(movesPerSecond, MinMouseMoveRate, MaxMouseMoveRate);
    spdlog::debug("InputForwarder: mouse-move rate limit set to {}/s", rateLimit);
}

} // namespace kivanto
