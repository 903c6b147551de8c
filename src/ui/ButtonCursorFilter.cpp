/*
 * Gives any push button the pointing-hand cursor once it is polished.
 */
#include "ui/ButtonCursorFilter.h"

#include <QEvent>
#include <QPushButton>

namespace kivanto {

bool ButtonCursorFilter::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Polish) {
        if (auto* button = qobject_cast<QPushButton*>(watched)) {
            button->setCursor(Qt::PointingHandCursor);
        }
    }
    // False, so the event still reaches the widget.
    return false;
}

} // namespace kivanto
