#pragma once

#include <QString>

namespace kivanto {

// The one application-wide style sheet of the desktop client: a dark theme; push buttons named "primaryButton" take
// the accent style and those named "flatButton" the flat one, so windows only set object names.
QString applicationStyleSheet();

} // namespace kivanto
