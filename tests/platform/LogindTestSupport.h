#pragma once

#include "platform/LogindSession.h"

#include "support/SignalRecorder.h"

#include <QString>

namespace kivanto::test {

// A login session with every field, in the struct's order.
inline QString describe(const platform::LogindSession& session)
{
    return QStringLiteral("{id=%1 user=%2 uid=%3 type=%4 state=%5 seat=%6 active=%7}")
        .arg(session.id, session.user)
        .arg(session.uid)
        .arg(session.type, session.state, session.seat)
        .arg(session.active ? QStringLiteral("true") : QStringLiteral("false"));
}

// How the recorders of the test program show a login session.
inline void addLogindSessionPrinter()
{
    SignalRecorder::addPrinter<platform::LogindSession>(describe);
}

} // namespace kivanto::test
