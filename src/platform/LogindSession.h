#pragma once

#include <QMetaType>
#include <QString>

namespace kivanto::platform {

// One login session as logind reports it. "x11" and "wayland" are the graphical types.
struct LogindSession {
    QString id;
    QString user;
    quint32 uid = 0;
    QString type;
    QString state;
    QString seat; // empty for a session without a seat
    bool active = false;
};

} // namespace kivanto::platform

Q_DECLARE_METATYPE(kivanto::platform::LogindSession)
