#pragma once

#include <QObject>

namespace kivanto {

// Installed once on the application: every push button gets the pointing-hand cursor when it is polished, however and
// whenever it was made. Events always pass on unchanged.
class ButtonCursorFilter : public QObject {
public:
    using QObject::QObject;

    bool eventFilter(QObject* watched, QEvent* event) override;
};

} // namespace kivanto
