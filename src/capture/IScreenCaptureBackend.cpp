#include "capture/IScreenCaptureBackend.h"

namespace kivanto {

// Defined here so the interface's type information and vtable live in one object file.
IScreenCaptureBackend::~IScreenCaptureBackend() = default;

} // namespace kivanto
