#pragma once

#include <QVariantMap>
#include <QtGlobal>

namespace kivanto::platform {

// The outcome of one portal request.
struct PortalResponse {
    // The portal's own codes: 0 success, 1 cancelled by the user, 2 other failure.
    static constexpr quint32 Success = 0;
    // Ours: no answer came within the request's time-out.
    static constexpr quint32 TimedOut = 999;

    quint32 code = TimedOut;
    QVariantMap results;
};

} // namespace kivanto::platform
