/*
 * Checks that each server exports its own DISPLAY while it lives, that a nested server gives the
 * outer one back, that the process is reaped afterwards, and that a failed start throws with the
 * server's output and leaves DISPLAY as it was.
 */
#include "support/XvfbServer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace kivanto::test {
namespace {

bool alive(pid_t pid)
{
    // Signal 0 only probes the process; EPERM still means it exists, only under another user.
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

std::string displayVariable()
{
    const char* value = std::getenv("DISPLAY");
    return value != nullptr ? value : "<unset>";
}

TEST(XvfbServerTest, ExportsItsOwnDisplayWhileItLives)
{
    const std::string before = displayVariable();
    pid_t first = -1;
    {
        XvfbServer one({320, 200, 24, {}, {}});
        first = one.pid();
        ASSERT_TRUE(alive(first));
        EXPECT_EQ(displayVariable(), one.display());
        const std::string number = one.display().substr(1);
        // The display number names the server's local socket under the X11 socket folder.
        EXPECT_TRUE(std::filesystem::exists("/tmp/.X11-unix/X" + number));
        {
            XvfbServer two({320, 200, 16, {"-extension", "RANDR"}, {}});
            EXPECT_NE(two.display(), one.display());
            EXPECT_EQ(displayVariable(), two.display());
        }
        EXPECT_EQ(displayVariable(), one.display());
    }
    EXPECT_EQ(displayVariable(), before);
    // A child that ended but was not reaped would still answer signal 0, so false here also shows
    // it was waited for.
    EXPECT_FALSE(alive(first)); // stopped and reaped
}

TEST(XvfbServerTest, AServerThatCannotStartIsReportedWithItsOutput)
{
    const std::string before = displayVariable();
    try {
        XvfbServer broken({320, 200, 24, {"-no-such-option"}, {}});
        FAIL() << "started with an unknown option";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("-no-such-option"), std::string::npos) << error.what();
    }
    EXPECT_EQ(displayVariable(), before);
}

} // namespace
} // namespace kivanto::test
