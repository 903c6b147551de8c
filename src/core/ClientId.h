#pragma once

#include <QString>

namespace kivanto {

// "123456789" and "12 345 6789" both give "123 456 789": every blank is removed and nine remaining characters are
// shown as three groups of three. Anything else comes back unchanged, blanks included. Digits are not checked.
QString formatClientId(const QString& id);

} // namespace kivanto
