// The remote view in the window: pictures pushed through the fake service's frame segment reach the screen (or are
// dropped), and the view's input goes to the service.

#include "MainWindowFixture.h"
#include "Nv12Frames.h"

#include "ui/RemoteDesktopWidget.h"

#include "support/WaitFor.h"

#include <QTest>

namespace kivanto::test {
namespace {

constexpr std::size_t SegmentSize = 16 * 1024 * 1024; // bytes

class RemoteViewWindowTest : public MainWindowFixture {
protected:
    void SetUp() override
    {
        MainWindowFixture::SetUp();
        ASSERT_TRUE(fake.createFrameSegment(SegmentSize));
    }

    void openRemotePage()
    {
        openWindow();
        playStates({stateMessage("Connected", "master")});
        view = window->findChild<RemoteDesktopWidget*>();
        ASSERT_NE(view, nullptr);
        ASSERT_EQ(probe->page(), 1);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view));
    }

    // Writes the picture's planes into the segment with the header values given, announces it and waits until the
    // client has handled the FRAME.
    void push(std::uint32_t width, std::uint32_t height, std::uint32_t yStride, std::uint32_t uvStride,
              std::vector<std::uint8_t> bytes)
    {
        ASSERT_TRUE(fake.writePicture(width, height, yStride, uvStride, bytes));
        fake.send({{"type", "FRAME"}, {"frame_id", 0}, {"width", width}, {"height", height}});
        ASSERT_TRUE(sync());
    }

    void push(const DecodedFrame& frame)
    {
        std::vector<std::uint8_t> bytes = frame.yPlane;
        bytes.insert(bytes.end(), frame.uvPlane.begin(), frame.uvPlane.end());
        push(frame.width, frame.height, frame.yStride, frame.uvStride, std::move(bytes));
    }

    // The grey level at the view's centre, read back from the frame buffer.
    int centreLevel()
    {
        const QImage image = view->grabFramebuffer();
        return image.pixelColor(image.width() / 2, image.height() / 2).green();
    }

    RemoteDesktopWidget* view = nullptr;
};

TEST_F(RemoteViewWindowTest, PicturesFromTheSegmentAreDrawnOrDropped)
{
    openRemotePage();
    push(*solidFrame({64, 36}, 200, 128, 128));
    EXPECT_NEAR(centreLevel(), 200, 3);

    struct Row {
        const char* name;
        std::uint32_t width, height, yStride, uvStride;
        int byteDelta;  // added to the bytes the header asks for
        int drawnLevel; // the Y drawn; -1: dropped, the last picture stays
    };
    const std::uint32_t Huge = (1U << 31) + 64;
    // clang-format off
    const Row rows[] = {
        {"Y stride below the width", 64, 36, 63, 64, 0, -1},
        {"Y stride 0", 64, 36, 0, 64, 0, -1},
        {"Y stride above 2^31", 64, 36, Huge, 64, 0, -1},
        {"UV stride one below", 64, 36, 64, 63, 0, -1},
        {"planes one byte short", 64, 36, 64, 64, -1, -1},
        {"width 0", 0, 36, 64, 64, 0, -1},
        {"height 0", 64, 0, 64, 64, 0, -1},
        {"1x1: no chroma sample", 1, 1, 1, 0, 0, -1},
        {"2x2", 2, 2, 2, 2, 0, 90},
        {"odd width 33", 33, 20, 33, 32, 0, 150},
        {"padded rows", 64, 36, 80, 96, 0, 60},
        {"new size", 320, 180, 320, 320, 0, 220},
        {"new size again", 96, 54, 96, 96, 0, 30},
        {"and again", 1920, 1080, 1920, 1920, 0, 120},
    };
    // clang-format on
    int shown = 200;
    for (const Row& row : rows) {
        const std::uint8_t level = row.drawnLevel < 0 ? 10 : static_cast<std::uint8_t>(row.drawnLevel);
        const std::uint64_t needed =
            std::uint64_t{row.yStride} * row.height + std::uint64_t{row.uvStride} * (row.height / 2);
        std::vector<std::uint8_t> bytes;
        if (needed < SegmentSize) {
            // Every byte the level: padding included, so a misread stride shows as a wrong picture, not as noise.
            bytes.assign(static_cast<std::size_t>(static_cast<std::int64_t>(needed) + row.byteDelta), 128);
            std::fill_n(bytes.begin(), std::min<std::uint64_t>(std::uint64_t{row.yStride} * row.height, bytes.size()),
                        level);
        }
        push(row.width, row.height, row.yStride, row.uvStride, bytes);
        if (row.drawnLevel >= 0) {
            shown = row.drawnLevel;
        }
        EXPECT_NEAR(centreLevel(), shown, 3) << row.name;
    }
    EXPECT_TRUE(log.textsStartingWith("OpenGL error").empty());
}

TEST_F(RemoteViewWindowTest, InputGoesToTheServiceAndViewingModeFollowsThePage)
{
    openRemotePage();
    EXPECT_TRUE(view->isViewingMode());
    QTest::mouseClick(view, Qt::LeftButton, Qt::NoModifier, QPoint(view->width() / 2, view->height() / 2));
    ASSERT_TRUE(waitFor([&] {
        int inputs = 0;
        for (const nlohmann::json& command : fake.commands()) {
            inputs += command.value("type", "") == "INPUT" ? 1 : 0;
        }
        return inputs == 2;
    }));
    const nlohmann::json& release = fake.commands().back();
    EXPECT_EQ(release["event"]["type"], InputEvent::MouseRelease);
    EXPECT_NEAR(release["event"]["mouse_x"].get<double>(), 0.5, 0.01);

    playStates({stateMessage("Idle")});
    EXPECT_EQ(probe->page(), 0);
    EXPECT_FALSE(view->isViewingMode());
    EXPECT_TRUE(log.contains(spdlog::level::info, "RemoteDesktopWidget viewing mode disabled"));
}

} // namespace
} // namespace kivanto::test
