#pragma once

#include <QMetaType>
#include <QString>

#include <cstdint>

namespace kivanto {

// Where the session engine stands. Closing exists only inside an orderly end, between its two changes.
enum class SessionState : std::uint8_t {
    Idle = 0,
    Initiating = 1,
    Handshaking = 2,
    Connecting = 3,
    Connected = 4,
    Closing = 5,
    Failed = 6,
};

// "Idle", "Initiating", ... and "Unknown" for any other value. The texts are also the session state of the IPC
// state message, so they never change.
QString sessionStateToString(SessionState state);

} // namespace kivanto

Q_DECLARE_METATYPE(kivanto::SessionState)
