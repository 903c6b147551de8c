#pragma once

#include <utility>

typedef struct _XDisplay Display;

namespace kivanto::test {

// Where the pointer is on the root window of `display`'s default screen, as the server sees it now. `buttons`, when
// given, receives the state of the buttons and modifier keys.
std::pair<int, int> pointerPosition(Display* display, unsigned int* buttons = nullptr);

} // namespace kivanto::test
