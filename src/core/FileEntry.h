#pragma once

#include <QList>
#include <QMetaType>
#include <QString>

#include <cstdint>

namespace kivanto {

// One entry of a directory listing from the peer. In a listing of the peer's volumes the name is the
// volume's root path and the size its total bytes; a directory's size is 0.
struct FileEntry {
    QString name;
    bool is_dir = false;
    std::uint64_t size = 0; // bytes

    bool operator==(const FileEntry&) const = default;
};

} // namespace kivanto

// Listings travel in signals, also across queued connections.
Q_DECLARE_METATYPE(kivanto::FileEntry)
