#include "capture/X11Connection.h"

#include "support/XvfbServer.h"

#include <gtest/gtest.h>

// After gtest, whose headers use names that Xlib defines as macros (None, Bool).
#include <X11/Xlib.h>
#include <X11/Xproto.h>

#include <unistd.h>

namespace kivanto {
namespace {

Display* ourDisplay = nullptr;

// Stands for a handler some other part of the process installed before the first X11Connection.
int earlierHandler(Display* display, XErrorEvent* event)
{
    ::_exit(display == ourDisplay ? 3 : 40 + event->error_code);
}

constexpr Window NoSuchWindow = 0x7ffffff0;

// The statement runs in a forked child, and death tests run before the other tests of the program, so the
// handler installed here comes before the first X11Connection of that process. The child uses this test's
// server.
TEST(X11ConnectionDeathTest, ErrorsOfOurDisplaysAreRecordedAndOthersGoToTheEarlierHandler)
{
    const test::XvfbServer server({320, 200, 24, {}, {}});
    EXPECT_EXIT(
        {
            XSetErrorHandler(earlierHandler);
            const auto ours = X11Connection::open();
            if (!ours) {
                ::_exit(1);
            }
            ourDisplay = ours->display();

            XDestroyWindow(ours->display(), NoSuchWindow);
            const auto error = ours->sync();
            if (!error || error->errorCode != BadWindow || error->requestCode != X_DestroyWindow) {
                ::_exit(2);
            }
            if (ours->sync()) {
                ::_exit(4); // read once, then forgotten
            }

            Display* theirs = XOpenDisplay(nullptr);
            XDestroyWindow(theirs, NoSuchWindow);
            XSync(theirs, False); // the earlier handler ends the process here
            ::_exit(5);
        },
        testing::ExitedWithCode(40 + BadWindow), "");
}

} // namespace
} // namespace kivanto
