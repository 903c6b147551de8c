/*
 * Checks isAgentExecutable against executable links as they are read back for a process. The table
 * accepts a link whose last component is exactly KivantoClient, in any folder or none, with or
 * without one trailing " (deleted)". It refuses extra characters, different case, a trailing
 * slash, a doubled suffix, and empty or bare links.
 */
#include "ipc/server/AgentExecutable.h"

#include <gtest/gtest.h>

namespace kivanto {
namespace {

TEST(AgentExecutable, AcceptsTheClientByItsPathsOrItsLastComponent)
{
    struct Case {
        const char* link;
        bool accepted;
    };
    // clang-format off
    const Case cases[] = {
        {"/usr/bin/KivantoClient",                  true},
        {"/usr/local/bin/KivantoClient",            true},
        {"/home/a/build/KivantoClient",             true},
        {"KivantoClient",                           true},
        {"/usr/bin/KivantoClient (deleted)",        true},
        {"/tmp/x/KivantoClient (deleted)",          true},
        {"/usr/bin/KivantoClientX",                 false},
        {"/usr/bin/KivantoClient2 (deleted)",       false},
        {"/usr/bin/XKivantoClient",                 false},
        {"/usr/bin/kivantoclient",                  false},
        {"/usr/bin/KivantoClient/",                 false},
        {"/usr/bin/KivantoClient (deleted) (deleted)", false},
        {"KivantoClient (deleted)x",                false},
        {" (deleted)",                              false},
        {"",                                        false},
        {"/",                                       false},
    };
    // clang-format on
    for (const Case& c : cases) {
        // Labels each failure with the link under test, since all the cases share one assertion.
        SCOPED_TRACE(c.link);
        EXPECT_EQ(isAgentExecutable(c.link), c.accepted);
    }
}

} // namespace
} // namespace kivanto
