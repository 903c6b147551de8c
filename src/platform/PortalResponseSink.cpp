/*
 * Stores the code and results of one portal Response, marks it received, then signals so a waiting
 * loop can stop.
 */
#include "platform/PortalResponseSink.h"

namespace kivanto::platform {

PortalResponseSink::PortalResponseSink(QObject* parent)
    : QObject(parent)
{
}

void PortalResponseSink::onResponse(quint32 code, const QVariantMap& results)
{
    responseCode = code;
    responseResults = results;
    answered = true;
    emit responseStored();
}

} // namespace kivanto::platform
