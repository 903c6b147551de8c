#pragma once

#include <QString>

namespace kivanto {

// The rule a user-chosen session password must pass: empty when it does, otherwise the translated text (QObject
// context) of the first rule it breaks, in the order length (7 to 256 UTF-16 units), lowercase, uppercase, digit.
// ASCII letters and digits count by range, other characters by their Unicode category; a surrogate pair counts as
// nothing.
QString sessionPasswordRuleViolation(const QString& password);

} // namespace kivanto
