#pragma once

#include "session/IClipboard.h"

#include <memory>

namespace kivanto {

// The application clipboard of this process's QGuiApplication (QGuiApplication::clipboard()), for a session
// engine that runs in a GUI process. A QCoreApplication has no clipboard: make() gives none there, so nothing
// ever touches one.
class QtClipboard : public IClipboard {
    Q_OBJECT

public:
    // Null in a process without a QGuiApplication.
    static std::unique_ptr<QtClipboard> make();

    std::optional<QString> text() const override;
    bool setText(const QString& text) override;

private:
    QtClipboard();
};

} // namespace kivanto
