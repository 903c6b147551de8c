#include "core/PasswordRule.h"

#include <QObject>

namespace kivanto {

namespace {

constexpr qsizetype MinPasswordLength = 7; // UTF-16 units
// UTF-16 units. The password travels in every STATE and is stored; unbounded, it could push STATE past the
// local link's message limit, and every later client would go without one.
constexpr qsizetype MaxPasswordLength = 256;

} // namespace

QString sessionPasswordRuleViolation(const QString& password)
{
    if (password.size() < MinPasswordLength) {
        return QObject::tr("Password must be at least 7 characters.");
    }
    if (password.size() > MaxPasswordLength) {
        return QObject::tr("Password must be at most 256 characters.");
    }
    bool hasLower = false;
    bool hasUpper = false;
    bool hasDigit = false;
    for (const QChar unit : password) {
        const char16_t code = unit.unicode();
        if (code >= u'a' && code <= u'z') {
            hasLower = true;
        } else if (code >= u'A' && code <= u'Z') {
            hasUpper = true;
        } else if (code >= u'0' && code <= u'9') {
            hasDigit = true;
        } else if (code >= 128) {
            switch (unit.category()) {
            case QChar::Letter_Lowercase:
                hasLower = true;
                break;
            case QChar::Letter_Uppercase:
                hasUpper = true;
                break;
            case QChar::Number_DecimalDigit:
                hasDigit = true;
                break;
            default:
                break;
            }
        }
    }
    if (!hasLower) {
        return QObject::tr("Password must contain at least one lowercase letter.");
    }
    if (!hasUpper) {
        return QObject::tr("Password must contain at least one uppercase letter.");
    }
    if (!hasDigit) {
        return QObject::tr("Password must contain at least one digit.");
    }
    return {};
}

} // namespace kivanto
