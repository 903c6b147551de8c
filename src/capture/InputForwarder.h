#pragma once

#include "capture/IInputBackend.h"

#include "core/InputEvent.h"

#include <QObject>
#include <QTimer>

#include <memory>

namespace kivanto {

// Hands remote input events to one backend, thinning mouse moves: a move that finds the flush timer idle goes
// out at once and opens an interval of 1000 / rate ms; moves during the interval collapse into the latest,
// which goes out when the interval ends. Every other event goes out at once, so a click may overtake the move
// held back before it. Lives on the desktop client's main thread, like its backend.
class InputForwarder : public QObject {
    Q_OBJECT

public:
    static constexpr int DefaultMouseMoveRateLimit = 60; // moves per second

    // Takes ownership of a backend the caller has initialised; a null backend drops every event.
    explicit InputForwarder(std::unique_ptr<IInputBackend> backend, QObject* parent = nullptr);
    // Injects a held-back move before the backend goes.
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
    std::unique_ptr<IInputBackend> ownedBackend;
    QTimer flushTimer;
    InputEvent pendingMove;
    bool pending = false;
    int rateLimit = DefaultMouseMoveRateLimit;
};

} // namespace kivanto
