#pragma once

#include "capture/IInputBackend.h"

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace kivanto::test {

// An input backend that records every event it is handed, with the time it came, into a log the test keeps:
// the forwarder owns and destroys the backend, the log outlives it.
class RecordingInputBackend : public IInputBackend {
public:
    struct Injected {
        InputEvent event;
        std::chrono::steady_clock::time_point at;
    };

    struct Log {
        std::vector<Injected> injected;
        bool fail = false;            // injectEvent records, then returns false
        bool initializeFails = false; // initialize returns false
        int initializeCalls = 0;
        std::optional<std::size_t> injectedAtShutdown; // how many had come when the backend was destroyed
        bool pointerReady = true;                      // readyFor the pointer's events
        bool keyboardReady = true;                     // readyFor keys
        int readyQueries = 0;                          // readyFor calls so far
    };

    explicit RecordingInputBackend(std::shared_ptr<Log> log)
        : log(std::move(log))
    {
    }
    ~RecordingInputBackend() override { log->injectedAtShutdown = log->injected.size(); }

    bool initialize() override
    {
        ++log->initializeCalls;
        return !log->initializeFails;
    }
    void shutdown() override {}
    bool injectEvent(const InputEvent& event) override
    {
        log->injected.push_back({event, std::chrono::steady_clock::now()});
        return !log->fail;
    }
    bool readyFor(const InputEvent& event) override
    {
        ++log->readyQueries;
        const bool key = event.type == InputEvent::KeyPress || event.type == InputEvent::KeyRelease;
        return key ? log->keyboardReady : log->pointerReady;
    }

private:
    std::shared_ptr<Log> log;
};

} // namespace kivanto::test
