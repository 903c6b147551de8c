/*
 * Maps each SessionState to its fixed name. The trailing return covers values outside the enum,
 * such as one cast from an integer.
 */
#include "core/SessionState.h"

namespace kivanto {

QString sessionStateToString(SessionState state)
{
    switch (state) {
    case SessionState::Idle:
        return QStringLiteral("Idle");
    case SessionState::Initiating:
        return QStringLiteral("Initiating");
    case SessionState::Handshaking:
        return QStringLiteral("Handshaking");
    case SessionState::Connecting:
        return QStringLiteral("Connecting");
    case SessionState::Connected:
        return QStringLiteral("Connected");
    case SessionState::Closing:
        return QStringLiteral("Closing");
    case SessionState::Failed:
        return QStringLiteral("Failed");
    }
    return QStringLiteral("Unknown");
}

} // namespace kivanto
