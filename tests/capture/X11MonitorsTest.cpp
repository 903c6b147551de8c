#include "capture/X11Monitors.h"

#include <gtest/gtest.h>

namespace kivanto {
namespace {

// Outputs 0x41..0x44; 0x43 is primary.
const std::vector<CrtcRecord> TwoActiveOfThree = {
    {0, 0, 1920, 1080, true, {0x41}},
    {0, 0, 0, 0, false, {}}, // off
    {1920, 120, 2560, 1440, true, {0x42, 0x43}},
};

TEST(X11MonitorsTest, ActiveCrtcsKeepTheirResourceIndexInTheName)
{
    const auto crtcs = activeCrtcs(TwoActiveOfThree, 0x43);
    ASSERT_EQ(crtcs.size(), 2u);
    EXPECT_EQ(crtcs[0].name, "CRTC-0");
    EXPECT_FALSE(crtcs[0].primary);
    EXPECT_EQ(crtcs[1].name, "CRTC-2");
    EXPECT_TRUE(crtcs[1].primary); // its second output is the primary one
    EXPECT_EQ(crtcs[1].x, 1920);
    EXPECT_EQ(crtcs[1].y, 120);
    EXPECT_EQ(crtcs[1].width, 2560);
    EXPECT_EQ(crtcs[1].height, 1440);

    const auto monitors = monitorsFromCrtcs(crtcs);
    ASSERT_EQ(monitors.size(), 2u);
    EXPECT_EQ(monitors[0].index, 0);
    EXPECT_EQ(monitors[0].name, "CRTC-0");
    EXPECT_EQ(monitors[1].index, 1);
    EXPECT_EQ(monitors[1].name, "CRTC-2");
    EXPECT_EQ(monitors[1].x, 1920);
    EXPECT_EQ(monitors[1].width, 2560);
    EXPECT_TRUE(monitors[1].primary);
}

TEST(X11MonitorsTest, InactiveCrtcsAreSkipped)
{
    // clang-format off
    const std::vector<CrtcRecord> crtcs = {
        {0, 0, 1920, 1080, false, {0x41}}, // size left over, no mode
        {0, 0, 0, 1080, true, {0x42}},     // no width
        {0, 0, 1920, 0, true, {0x43}},     // no height
        {10, 20, 800, 600, true, {}},      // active without outputs
    };
    // clang-format on
    const auto active = activeCrtcs(crtcs, 0x41);
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].name, "CRTC-3");
    EXPECT_FALSE(active[0].primary);
    EXPECT_TRUE(activeCrtcs({}, 0).empty());
}

TEST(X11MonitorsTest, NoPrimaryOutputMarksNoMonitor)
{
    for (const auto& crtc : activeCrtcs(TwoActiveOfThree, 0)) {
        EXPECT_FALSE(crtc.primary) << crtc.name;
    }
}

TEST(X11MonitorsTest, ChoosingAMonitor)
{
    const auto crtcs = activeCrtcs(TwoActiveOfThree, 0x43);
    struct Case {
        int requested;
        int index;
        const char* name;
        int x;
        int width;
    };
    // clang-format off
    const Case cases[] = {
        {0,  0, "CRTC-0", 0,    1920},
        {1,  1, "CRTC-2", 1920, 2560}, // the second monitor
        {2,  0, "CRTC-0", 0,    1920}, // beyond the list
        {5,  0, "CRTC-0", 0,    1920},
        {-1, 0, "CRTC-0", 0,    1920},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requested);
        const MonitorInfo chosen = chooseMonitor(crtcs, c.requested, 640, 480);
        EXPECT_EQ(chosen.index, c.index);
        EXPECT_EQ(chosen.name, c.name);
        EXPECT_EQ(chosen.x, c.x);
        EXPECT_EQ(chosen.width, c.width);
    }
}

TEST(X11MonitorsTest, WithoutCrtcsTheRootWindowIsThePrimaryMonitor)
{
    for (const int requested : {0, 3, -1}) {
        const MonitorInfo root = chooseMonitor({}, requested, 1024, 768);
        EXPECT_EQ(root.index, 0);
        EXPECT_EQ(root.name, "root");
        EXPECT_EQ(root.x, 0);
        EXPECT_EQ(root.y, 0);
        EXPECT_EQ(root.width, 1024);
        EXPECT_EQ(root.height, 768);
        EXPECT_TRUE(root.primary);
    }
}

} // namespace
} // namespace kivanto
