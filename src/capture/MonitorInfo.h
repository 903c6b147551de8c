#pragma once

#include <QMetaType>
#include <QString>

#include <string>

namespace kivanto {

// One capturable monitor as a backend lists it; travels in signals, hence the meta-type.
struct MonitorInfo {
    int index = 0;    // position in the backend's monitor list
    std::string name; // UTF-8
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool primary = false;
};

// The monitor entry handed to the settings dialog; the dialog needs no desktop position.
struct QtMonitorInfo {
    int index = 0;
    QString name;
    int width = 0;
    int height = 0;
    bool primary = false;
};

} // namespace kivanto

Q_DECLARE_METATYPE(kivanto::MonitorInfo)
