#include "capture/IScreenCaptureBackend.h"

namespace kivanto {

// Defined here so the interface's type information and vtable live in one object file.
IScreenCaptureBackend::~IScreenCaptureBackend() = default;

bool IScreenCaptureBackend::waitForChange(std::chrono::steady_clock::time_point)
{
    return true;
}

void IScreenCaptureBackend::interruptWait() {}

} // namespace kivanto
