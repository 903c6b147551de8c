/*
 * Reformats a client ID into three blank-separated groups of three once all blanks are removed.
 */
#include "core/ClientId.h"

namespace kivanto {

QString formatClientId(const QString& id)
{
    QString compact = id;
    compact.remove(QLatin1Char(' '));
    if (compact.size() != 9) {
        return id;
    }
    return compact.left(3) + QLatin1Char(' ') + compact.mid(3, 3) + QLatin1Char(' ') + compact.right(3);
}

} // namespace kivanto
