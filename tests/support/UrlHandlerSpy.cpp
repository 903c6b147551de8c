/*
 * Registers the spy as the desktop handler for https and file URLs while it lives, so each such
 * URL lands in its open slot, and removes both registrations when it ends.
 */
#include "support/UrlHandlerSpy.h"

#include <QDesktopServices>

namespace kivanto::test {

UrlHandlerSpy::UrlHandlerSpy()
{
    QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "open");
}

UrlHandlerSpy::~UrlHandlerSpy()
{
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
}

} // namespace kivanto::test
