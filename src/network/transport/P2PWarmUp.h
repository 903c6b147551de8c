#pragma once

#include <thread>

namespace kivanto {

// Does, on a thread of its own, what the first peer-to-peer connection of the process would otherwise do on
// the event loop while a session waits: GStreamer's set-up (its plugin registry is rebuilt after an install or
// an upgrade, about a second), loading the WebRTC elements and making the process's DTLS certificate. Started
// once at start-up; the destructor waits for it.
class P2PWarmUp {
public:
    P2PWarmUp();
    ~P2PWarmUp();
    P2PWarmUp(const P2PWarmUp&) = delete;
    P2PWarmUp& operator=(const P2PWarmUp&) = delete;

private:
    std::thread thread;
};

} // namespace kivanto
