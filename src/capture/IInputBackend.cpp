#include "capture/IInputBackend.h"

namespace kivanto {

// Defined here so the interface's type information and vtable live in one object file.
IInputBackend::~IInputBackend() = default;

bool IInputBackend::readyFor(const InputEvent& /*event*/)
{
    return true;
}

} // namespace kivanto
