#include "capture/InputForwarder.h"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace kivanto {

namespace {

constexpr int MinMouseMoveRate = 1;   // moves per second
constexpr int MaxMouseMoveRate = 240; // moves per second

} // namespace

InputForwarder::InputForwarder(std::unique_ptr<IInputBackend> backend, QObject* parent)
    : QObject(parent)
    , ownedBackend(std::move(backend))
{
    flushTimer.setSingleShot(true);
    connect(&flushTimer, &QTimer::timeout, this, &InputForwarder::flushPendingMouseMove);
}

InputForwarder::~InputForwarder()
{
    flushPendingMouseMove();
    flushTimer.stop();
    ownedBackend.reset();
}

void InputForwarder::processEvent(const InputEvent& event)
{
    if (!ownedBackend) {
        spdlog::warn("InputForwarder: no backend available");
        return;
    }
    if (event.type == InputEvent::MouseMove) {
        // A newer move replaces one still waiting: only the latest position matters.
        pendingMove = event;
        pending = true;
        if (!flushTimer.isActive()) {
            static_cast<void>(ownedBackend->injectEvent(event));
            pending = false;
            flushTimer.start(std::max(1000 / rateLimit, 1));
        }
        return;
    }
    if (!ownedBackend->injectEvent(event)) {
        spdlog::warn("InputForwarder: failed to inject event type {}", event.type);
    }
}

void InputForwarder::flushPendingMouseMove()
{
    if (pending && ownedBackend) {
        static_cast<void>(ownedBackend->injectEvent(pendingMove));
    }
    pending = false;
}

void InputForwarder::setMouseMoveRateLimit(int movesPerSecond)
{
    rateLimit = std::clamp(movesPerSecond, MinMouseMoveRate, MaxMouseMoveRate);
    spdlog::debug("InputForwarder: mouse-move rate limit set to {}/s", rateLimit);
}

} // namespace kivanto
