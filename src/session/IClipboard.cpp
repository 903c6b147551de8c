#include "session/IClipboard.h"

namespace kivanto {

// Defined here so the interface's type information and vtable live in one object file.
IClipboard::~IClipboard() = default;

std::optional<IClipboard::Oversize> IClipboard::oversize(const QByteArray&) const
{
    return std::nullopt;
}

} // namespace kivanto
