/*
 * Tests LibeiInputBackend against an in-process EisTestServer reached through a socket descriptor.
 * The Connected fixture initialises the backend, then calls poll until the server has seen
 * emulation start on the expected devices. Its send waits for each accepted event's frame, so the
 * server's event list can be read right after. The tests cover coordinate scaling, button, key and
 * scroll codes, frames stamped with a monotonic clock, and emulation sequences around pauses and
 * resumes. They also cover failing or missing connections, and an InputForwarder that holds keys
 * until a real backend reports the keyboard ready.
 */
#include "capture/LibeiInputBackend.h"

#include "capture/InputForwarder.h"

#include "InputEvents.h"

#include "support/EisTestServer.h"
#include "support/LogCapture.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kivanto {
namespace {

using namespace std::chrono_literals;
using test::EisTestServer;
using test::key;
using test::LogCapture;
using test::mouse;
using Kind = EisTestServer::Event::Kind;
using Region = EisTestServer::Region;

// Non-finite coordinates must be refused, never scaled.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Infinity = std::numeric_limits<double>::infinity();

// Starts from mouse(), so the pointer sits in the middle and only the button number varies.
InputEvent button(std::uint8_t type, std::uint8_t number)
{
    InputEvent event = mouse(type);
    event.mouse_button = number;
    return event;
}

// The wheel delta is an int16, so -32768 is the lowest value a test can pass.
InputEvent wheel(std::int16_t delta)
{
    InputEvent event = mouse(InputEvent::MouseWheel);
    event.wheel_delta = delta;
    return event;
}

// Reads CLOCK_MONOTONIC in microseconds, the unit and clock the frames must be stamped in. For
// example, 2 s and 500000 ns give 2000500.
std::uint64_t monotonicMicroseconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::uint64_t(now.tv_sec) * 1000000U + std::uint64_t(now.tv_nsec) / 1000U;
}

// The input events the server received (frames and emulation starts left out).
std::vector<EisTestServer::Event> inputEvents(const EisTestServer& server)
{
    // Leaves out frames, so a test can count or index the input events alone.
    return server.events({Kind::Motion, Kind::Button, Kind::ScrollDiscrete, Kind::ScrollDelta, Kind::Key});
}

// Nothing reached a device while it was paused, and every device's events came inside an emulation sequence
// started after its latest resume. (The sequence numbers cannot be checked: libeis 1.3.901 reports 0 for each.)
void expectSentOnlyWhileEmulating(const EisTestServer& server)
{
    // Per device, whether an emulation sequence has started since the last pause. operator[] gives
    // false for a device never started.
    std::map<std::string, bool> emulating;
    for (const auto& event : server.events()) {
        EXPECT_FALSE(event.devicePaused) << "an event reached the paused " << event.device;
        // A pause clears every device, so each one needs a fresh start-emulating after its resume
        // before its events count as valid.
        if (event.kind == Kind::DevicesPaused) {
            emulating.clear();
        } else if (event.kind == Kind::StartEmulating) {
            emulating[event.device] = true;
        } else if (!event.device.empty()) {
            // Events with no device, such as connection-level ones, are not tied to a sequence and
            // are skipped.
            EXPECT_TRUE(emulating[event.device]) << "an event on " << event.device << " before start-emulating";
        }
    }
}

// A server and a backend connected to it through a descriptor, initialised.
struct Connected {
    // The server member is declared before backend, so it is built first and server.connect() can
    // hand the backend its end of the connection.
    explicit Connected(EisTestServer::Options options = {})
        : server(std::move(options))
        , backend(server.connect())
    {
    }

    // Initialises the backend, then lets it take what the server sends until emulation has started on this
    // many devices: initialize returns once one device is resumed, maybe before the other's resume came.
    bool start(std::size_t devices = 2)
    {
        // A failed initialize ends the start at once, with no waiting.
        if (!backend.initialize()) {
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // Checks the server every 5 ms. In between, backend.poll() lets the backend read the
        // resumes that arrived, which is what makes it start emulating on the remaining devices.
        // The loop stops after 10 s.
        while (!server.waitForCount(Kind::StartEmulating, devices, 5ms)) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            backend.poll();
        }
        return true;
    }

    // Sends one event; when it is accepted, waits until its frame has reached the server.
    bool send(const InputEvent& event)
    {
        // The frame count is taken first, so the wait below is for exactly one more frame, the one
        // this event ends with.
        const std::size_t frames = server.events({Kind::Frame}).size();
        const bool accepted = backend.injectEvent(event);
        if (accepted) {
            // A refused event sends no frame, so there is nothing to wait for.
            EXPECT_TRUE(server.waitForCount(Kind::Frame, frames + 1));
        }
        return accepted;
    }

    // Must stay declared before backend, whose initialiser uses it.
    EisTestServer server;
    LibeiInputBackend backend;
};

// Every TEST_F starts with both devices emulating, with the startup log line checked and then
// cleared along with the server's events, so each test sees only its own lines and events.
class LibeiInputBackendTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(connected.start());
        EXPECT_TRUE(log.contains(spdlog::level::info, "LibeiInputBackend initialized (pointer=true, keyboard=true)"));
        log.clear();
        connected.server.clearEvents();
    }

    LogCapture log;
    Connected connected;
};

// sentX and sentY are read only when accepted is true.
struct MoveCase {
    const char* name;
    std::vector<Region> regions;
    double x;
    double y;
    bool accepted;
    double sentX;
    double sentY;
};

// clang-format off
const MoveCase MoveCases[] = {
    // Without regions: a logical 1920x1080 screen, whatever the real one.
    {"Centre",               {},                      0.5,   0.5, true,  960,  540},
    {"FarCorner",            {},                      1.0,   1.0, true,  1920, 1080},
    {"Origin",               {},                      0.0,   0.0, true,  0,    0},
    {"RightOfTheScreen",     {},                      1.01,  0.5, false, 0,    0},
    {"LeftOfTheScreen",      {},                      -0.1,  0.5, false, 0,    0},
    {"BelowTheScreen",       {},                      0.5,   1.0001, false, 0, 0},
    {"NaN",                  {},                      NaN,   0.5, false, 0,    0},
    {"NaNVertically",        {},                      0.5,   NaN, false, 0,    0},
    {"Infinite",             {},                      Infinity, 0.5, false, 0, 0},
    {"MinusInfinite",        {},                      0.5,   -Infinity, false, 0, 0},
    // With regions: the region's own size, offset by its origin; the far edge is its last pixel.
    {"FullHdRegionCentre",   {{0, 0, 1920, 1080}},    0.5,   0.5, true,  960,  540},
    {"FullHdRegionCorner",   {{0, 0, 1920, 1080}},    1.0,   1.0, true,  1919, 1079},
    {"QhdRegionCentre",      {{0, 0, 2560, 1440}},    0.5,   0.5, true,  1280, 720},
    {"QhdRegionCorner",      {{0, 0, 2560, 1440}},    1.0,   1.0, true,  2559, 1439},
    {"QhdRegionQuarter",     {{0, 0, 2560, 1440}},    0.25,  0.75, true, 640,  1080},
    {"OffsetRegion",         {{1920, 0, 2560, 1440}}, 0.5,   0.5, true,  3200, 720},
    {"OffsetRegionOrigin",   {{1920, 0, 2560, 1440}}, 0.0,   0.0, true,  1920, 0},
    {"FirstOfTwoRegions",    {{0, 0, 1920, 1080}, {1920, 0, 2560, 1440}}, 0.5, 0.5, true, 960, 540},
    {"RegionRefusesOutside", {{0, 0, 2560, 1440}},    1.01,  0.5, false, 0,    0},
};
// clang-format on

class LibeiMoveTest : public testing::TestWithParam<MoveCase> {};

// With no region, x and y scale to 1920x1080, and 1.0 gives 1920. In a region they scale by its
// width and height, are kept to its last pixel, and get its origin added: 1.0 × 2560 = 2560
// becomes 2559, 0.75 × 1440 = 1080 stays, and 0.5 in the region at 1920 gives 1920 + 1280 = 3200.
// Only the first region is used.
TEST_P(LibeiMoveTest, ScalesToTheRegionOrTheLogicalScreen)
{
    const MoveCase& c = GetParam();
    EisTestServer::Options options;
    options.regions = c.regions;
    Connected connected(options);
    ASSERT_TRUE(connected.start());

    // The return value alone must say whether the move was sent; values just past 1.0 or below 0
    // are refused.
    EXPECT_EQ(connected.send(mouse(InputEvent::MouseMove, c.x, c.y)), c.accepted);
    // A second move shows that nothing of the first is still on its way.
    ASSERT_TRUE(connected.send(mouse(InputEvent::MouseMove, 0.0, 0.0)));
    const auto motions = connected.server.events({Kind::Motion});
    // A refused move sends no motion, so only the second one reaches the server.
    ASSERT_EQ(motions.size(), c.accepted ? 2U : 1U);
    if (c.accepted) {
        EXPECT_EQ(motions[0].device, "pointer");
        EXPECT_EQ(motions[0].x, c.sentX);
        EXPECT_EQ(motions[0].y, c.sentY);
    }
    expectSentOnlyWhileEmulating(connected.server);
}

INSTANTIATE_TEST_SUITE_P(Moves, LibeiMoveTest, testing::ValuesIn(MoveCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Buttons 1 to 5 map to their BTN_ codes. Any other number, including 0 and 255, becomes BTN_LEFT.
TEST_F(LibeiInputBackendTest, ButtonsGoOutAsLinuxButtonCodes)
{
    struct Case {
        std::uint8_t button;
        std::uint32_t code;
    };
    const Case cases[] = {{1, BTN_LEFT},  {2, BTN_RIGHT}, {3, BTN_MIDDLE}, {4, BTN_SIDE},
                          {5, BTN_EXTRA}, {0, BTN_LEFT},  {9, BTN_LEFT},   {255, BTN_LEFT}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.button));
        // Cleared for each case, so the press and release are at indexes 0 and 1.
        connected.server.clearEvents();
        EXPECT_TRUE(connected.send(button(InputEvent::MousePress, c.button)));
        EXPECT_TRUE(connected.send(button(InputEvent::MouseRelease, c.button)));
        const auto buttons = connected.server.events({Kind::Button});
        ASSERT_EQ(buttons.size(), 2U);
        EXPECT_EQ(buttons[0].code, c.code);
        EXPECT_TRUE(buttons[0].press);
        EXPECT_EQ(buttons[1].code, c.code);
        EXPECT_FALSE(buttons[1].press);
        EXPECT_EQ(buttons[0].device, "pointer");
    }
    // Even the numbers that fall back to BTN_LEFT log nothing.
    EXPECT_TRUE(log.lines().empty());
}

// Each wheel event becomes a single discrete vertical scroll whose value is the delta negated,
// with no horizontal part.
TEST_F(LibeiInputBackendTest, WheelIsOneDiscreteScrollOfTheNegatedDelta)
{
    const std::int16_t deltas[] = {120, -120, 240, -32768};
    for (const std::int16_t delta : deltas) {
        SCOPED_TRACE(delta);
        connected.server.clearEvents();
        EXPECT_TRUE(connected.send(wheel(delta)));
        const auto scrolls = inputEvents(connected.server);
        ASSERT_EQ(scrolls.size(), 1U);
        EXPECT_EQ(scrolls[0].kind, Kind::ScrollDiscrete);
        EXPECT_EQ(scrolls[0].discreteX, 0);
        // The cast to int32 comes before the negation, because -(-32768) is 32768, which has no
        // int16 value.
        EXPECT_EQ(scrolls[0].discreteY, -std::int32_t(delta));
    }
}

// Letters, digits and F-keys map by their virtual-key codes, and the named keys and punctuation
// map to their evdev codes, with press and release carrying the same code.
TEST_F(LibeiInputBackendTest, KeysGoOutAsEvdevKeyCodes)
{
    struct Case {
        std::uint32_t vk;
        std::uint32_t code;
    };
    // clang-format off
    const Case cases[] = {
        {0x41, KEY_A}, {0x5A, KEY_Z}, {0x51, KEY_Q}, {0x4D, KEY_M},
        {0x31, KEY_1}, {0x30, KEY_0}, {0x39, KEY_9},
        {0x70, KEY_F1}, {0x79, KEY_F10}, {0x7A, KEY_F11}, {0x7B, KEY_F12},
        // the 20 rows of the table
        {0x08, KEY_BACKSPACE}, {0x09, KEY_TAB}, {0x0D, KEY_ENTER}, {0x10, KEY_LEFTSHIFT}, {0x11, KEY_LEFTCTRL},
        {0x12, KEY_LEFTALT}, {0x13, KEY_PAUSE}, {0x14, KEY_CAPSLOCK}, {0x1B, KEY_ESC}, {0x20, KEY_SPACE},
        {0x21, KEY_PAGEUP}, {0x22, KEY_PAGEDOWN}, {0x23, KEY_END}, {0x24, KEY_HOME}, {0x25, KEY_LEFT},
        {0x26, KEY_UP}, {0x27, KEY_RIGHT}, {0x28, KEY_DOWN}, {0x2D, KEY_INSERT}, {0x2E, KEY_DELETE},
        // the Windows keys, the punctuation keys and right Alt (the Master's AltGr), by their place on a US keyboard
        {0x5B, KEY_LEFTMETA}, {0x5C, KEY_RIGHTMETA}, {0xA5, KEY_RIGHTALT},
        {0xBA, KEY_SEMICOLON}, {0xBB, KEY_EQUAL}, {0xBC, KEY_COMMA}, {0xBD, KEY_MINUS}, {0xBE, KEY_DOT},
        {0xBF, KEY_SLASH}, {0xC0, KEY_GRAVE}, {0xDB, KEY_LEFTBRACE}, {0xDC, KEY_BACKSLASH}, {0xDD, KEY_RIGHTBRACE},
        {0xDE, KEY_APOSTROPHE},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vk);
        // Cleared for each case, so the key's press and release are the only Key events.
        connected.server.clearEvents();
        EXPECT_TRUE(connected.send(key(InputEvent::KeyPress, c.vk)));
        EXPECT_TRUE(connected.send(key(InputEvent::KeyRelease, c.vk)));
        const auto keys = connected.server.events({Kind::Key});
        ASSERT_EQ(keys.size(), 2U);
        EXPECT_EQ(keys[0].code, c.code);
        EXPECT_TRUE(keys[0].press);
        EXPECT_EQ(keys[1].code, c.code);
        EXPECT_FALSE(keys[1].press);
        EXPECT_EQ(keys[0].device, "keyboard");
    }
    EXPECT_TRUE(log.lines().empty());
}

// Each of these is refused with no frame and logs one debug line, so a press and a release give
// exactly two lines.
TEST_F(LibeiInputBackendTest, KeyValuesWithoutAnEvdevCodeAreNotSent)
{
    // They pass the rules unchanged and have no entry: keypad 1, the menu key, F13, left Alt's own code, the code
    // just past the table, none (without a scan code), a keysym, a code out of range.
    const std::uint32_t unmapped[] = {0x61, 0x5D, 0x7C, 0xA4, 0xDF, 0x00, 0xFFBE, 0x10000};
    for (const std::uint32_t vk : unmapped) {
        SCOPED_TRACE(vk);
        log.clear();
        EXPECT_FALSE(connected.backend.injectEvent(key(InputEvent::KeyPress, vk)));
        EXPECT_FALSE(connected.backend.injectEvent(key(InputEvent::KeyRelease, vk)));
        EXPECT_EQ(log.lines().size(), 2U);
        EXPECT_TRUE(log.contains(spdlog::level::debug, "LibeiInputBackend: unmapped VK " + std::to_string(vk)));
    }
    // A mapped key afterwards yields exactly one Key event, which shows the refused ones left
    // nothing on the way.
    ASSERT_TRUE(connected.send(key(InputEvent::KeyPress, 0x41)));
    EXPECT_EQ(connected.server.events({Kind::Key}).size(), 1U);
}

// With virtual key 0, the scan code is an XKB key code and the evdev code is 8 less: 48 gives 40
// (KEY_APOSTROPHE), 11 gives 3 (KEY_2), 94 gives KEY_102ND, 9 gives KEY_ESC, and 255 gives 247. A
// non-zero virtual key is used instead of the scan code.
TEST_F(LibeiInputBackendTest, KeysWithoutAVirtualKeyCodeGoByTheirScanCode)
{
    struct Case {
        std::uint32_t vk;
        std::uint32_t scanCode; // the Master's XKB key code, evdev's + 8
        std::uint32_t code;
    };
    // clang-format off
    const Case cases[] = {
        {0, 48, KEY_APOSTROPHE}, // German a umlaut
        {0, 11, KEY_2},          // Czech e caron
        {0, 94, KEY_102ND},
        {0, 9, KEY_ESC},         // the lowest
        {0, 255, 247},           // the highest X key code
        {0x41, 48, KEY_A},       // a virtual-key code wins over the scan code
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scanCode);
        connected.server.clearEvents();
        InputEvent event = key(InputEvent::KeyPress, c.vk);
        event.scan_code = c.scanCode;
        EXPECT_TRUE(connected.send(event));
        event.type = InputEvent::KeyRelease;
        EXPECT_TRUE(connected.send(event));
        const auto keys = connected.server.events({Kind::Key});
        ASSERT_EQ(keys.size(), 2U);
        EXPECT_EQ(keys[0].code, c.code);
        EXPECT_TRUE(keys[0].press);
        EXPECT_EQ(keys[1].code, c.code);
        EXPECT_FALSE(keys[1].press);
    }
    EXPECT_TRUE(log.lines().empty());

    // Scan codes that name no key: evdev's reserved 0 (8), and beyond what X can name.
    connected.server.clearEvents();
    // 0 and 8 would give no evdev key or the reserved 0, and 256 and 0xE038 are beyond 255. Each
    // is refused and logged as unmapped VK 0, since the virtual key is what the line names.
    for (const std::uint32_t scanCode : {0U, 8U, 256U, 0xE038U}) {
        SCOPED_TRACE(scanCode);
        log.clear();
        InputEvent event = key(InputEvent::KeyPress, 0);
        event.scan_code = scanCode;
        EXPECT_FALSE(connected.backend.injectEvent(event));
        EXPECT_TRUE(log.contains(spdlog::level::debug, "LibeiInputBackend: unmapped VK 0"));
    }
    // As before, one Key event afterwards shows that the refused scan codes sent nothing.
    ASSERT_TRUE(connected.send(key(InputEvent::KeyPress, 0x41)));
    EXPECT_EQ(connected.server.events({Kind::Key}).size(), 1U);
}

// Types that are neither mouse nor key events are refused without a log line and without reaching
// the server.
TEST_F(LibeiInputBackendTest, OtherEventTypesAreRefused)
{
    for (const std::uint8_t type : {0, 7, 200}) {
        SCOPED_TRACE(int(type));
        EXPECT_FALSE(connected.backend.injectEvent(mouse(type)));
    }
    ASSERT_TRUE(connected.send(mouse(InputEvent::MouseMove)));
    EXPECT_EQ(inputEvents(connected.server).size(), 1U);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(LibeiInputBackendTest, EveryEventEndsWithAFrameStampedInMonotonicMicroseconds)
{
    // The window is taken around all three sends, so every frame's time must fall between the two
    // readings.
    const std::uint64_t before = monotonicMicroseconds();
    ASSERT_TRUE(connected.send(mouse(InputEvent::MouseMove)));
    ASSERT_TRUE(connected.send(button(InputEvent::MousePress, 1)));
    ASSERT_TRUE(connected.send(key(InputEvent::KeyPress, 0x41)));
    const std::uint64_t after = monotonicMicroseconds();

    const auto sent = connected.server.events({Kind::Motion, Kind::Button, Kind::Key, Kind::Frame});
    std::vector<std::string> order;
    for (const auto& event : sent) {
        // Each entry pairs the device with the kind's number, so the check covers both which
        // device each frame went to and the order.
        order.push_back(event.device + " " + std::to_string(int(event.kind)));
        if (event.kind == Kind::Frame) {
            EXPECT_GE(event.time, before);
            EXPECT_LE(event.time, after);
        }
    }
    const std::string motion = std::to_string(int(Kind::Motion));
    const std::string press = std::to_string(int(Kind::Button));
    const std::string keyDown = std::to_string(int(Kind::Key));
    const std::string frame = std::to_string(int(Kind::Frame));
    // Every input event is followed by its own frame on its own device. Pointer events go to
    // "pointer" and the key goes to "keyboard".
    EXPECT_EQ(order, (std::vector<std::string>{"pointer " + motion, "pointer " + frame, "pointer " + press,
                                               "pointer " + frame, "keyboard " + keyDown, "keyboard " + frame}));
}

// SetUp cleared what came during initialize. A fresh connection shows that each resumed device
// gets exactly one start-emulating, even across several events.
TEST_F(LibeiInputBackendTest, EmulationStartsOncePerResumedDevice)
{
    // SetUp cleared what came during initialize; a fresh connection shows it.
    Connected fresh;
    ASSERT_TRUE(fresh.start());
    ASSERT_TRUE(fresh.send(mouse(InputEvent::MouseMove)));
    ASSERT_TRUE(fresh.send(key(InputEvent::KeyPress, 0x41)));
    const auto starts = fresh.server.events({Kind::StartEmulating});
    ASSERT_EQ(starts.size(), 2U);
    EXPECT_NE(starts[0].device, starts[1].device);
    expectSentOnlyWhileEmulating(fresh.server);
    const auto bound = fresh.server.events({Kind::SeatBound});
    ASSERT_FALSE(bound.empty());
    // Everything the seat offers (it has no relative pointer): absolute pointer, keyboard, scroll and button.
    EXPECT_EQ(bound.front().code, 0x36U);
}

// After shutdown the server sees the client leave and every injection is refused. A second
// shutdown is harmless, and nothing was ever sent.
TEST_F(LibeiInputBackendTest, ShutdownReleasesTheConnection)
{
    connected.backend.shutdown();
    EXPECT_TRUE(connected.server.waitForCount(Kind::ClientDisconnected, 1));
    EXPECT_FALSE(connected.backend.injectEvent(mouse(InputEvent::MouseMove)));
    EXPECT_FALSE(connected.backend.injectEvent(key(InputEvent::KeyPress, 0x41)));
    connected.backend.shutdown();
    EXPECT_TRUE(inputEvents(connected.server).empty());
}

// Before initialize both kinds of event are refused and the server receives nothing at all.
TEST(LibeiInputBackendStartTest, NothingIsSentBeforeInitialize)
{
    EisTestServer server;
    LibeiInputBackend backend(server.connect());
    EXPECT_FALSE(backend.injectEvent(mouse(InputEvent::MouseMove)));
    EXPECT_FALSE(backend.injectEvent(key(InputEvent::KeyPress, 0x41)));
    EXPECT_TRUE(server.events().empty());
}

// A single device offered as both pointer and keyboard is used as the keyboard only. start(1)
// waits for its one emulation, pointer events are refused, and the key goes out on "combined".
TEST(LibeiInputBackendStartTest, CombinedDeviceBecomesTheKeyboardOnly)
{
    LogCapture log;
    EisTestServer::Options options;
    options.combinedDevice = true;
    Connected connected(options);
    ASSERT_TRUE(connected.start(1));
    EXPECT_TRUE(log.contains(spdlog::level::info, "LibeiInputBackend initialized (pointer=false, keyboard=true)"));

    EXPECT_FALSE(connected.backend.injectEvent(mouse(InputEvent::MouseMove)));
    EXPECT_FALSE(connected.backend.injectEvent(button(InputEvent::MousePress, 1)));
    EXPECT_FALSE(connected.backend.injectEvent(wheel(120)));
    EXPECT_TRUE(connected.send(key(InputEvent::KeyPress, 0x0D)));
    const auto sent = inputEvents(connected.server);
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].kind, Kind::Key);
    EXPECT_EQ(sent[0].code, std::uint32_t(KEY_ENTER));
    EXPECT_EQ(sent[0].device, "combined");
    expectSentOnlyWhileEmulating(connected.server);
}

// The resumes arrive after initialize returns. start() keeps polling until both devices emulate,
// and only then is the move accepted.
TEST(LibeiInputBackendStartTest, WaitsForDevicesResumedLater)
{
    LogCapture log;
    EisTestServer::Options options;
    options.resume = EisTestServer::Resume::Later;
    Connected connected(options);
    ASSERT_TRUE(connected.start());
    EXPECT_TRUE(log.contains(spdlog::level::info, "LibeiInputBackend initialized (pointer=true, keyboard=true)"));
    EXPECT_TRUE(connected.send(mouse(InputEvent::MouseMove)));
    expectSentOnlyWhileEmulating(connected.server);
}

// The keyboard is paused right after its resume, so only the pointer starts emulating and start(1)
// waits for that alone.
TEST(LibeiInputBackendStartTest, PausedKeyboardGetsNothingUntilResumed)
{
    EisTestServer::Options options;
    options.keyboardPausedAtOnce = true;
    Connected connected(options);
    ASSERT_TRUE(connected.start(1));
    ASSERT_TRUE(connected.server.waitForCount(Kind::DevicesPaused, 1));

    // The paused keyboard refuses both press and release while the pointer keeps working, and the
    // refusals do not break the later sequence.
    EXPECT_FALSE(connected.backend.injectEvent(key(InputEvent::KeyPress, 0x41)));
    EXPECT_TRUE(connected.send(mouse(InputEvent::MouseMove)));
    EXPECT_FALSE(connected.backend.injectEvent(key(InputEvent::KeyRelease, 0x41)));

    connected.server.resume();
    EXPECT_TRUE(connected.send(key(InputEvent::KeyPress, 0x41)));
    EXPECT_TRUE(connected.send(key(InputEvent::KeyRelease, 0x41)));

    const auto keys = connected.server.events({Kind::Key});
    ASSERT_EQ(keys.size(), 2U);
    EXPECT_TRUE(keys[0].press);
    EXPECT_FALSE(keys[1].press);
    // The keyboard's emulation started after its first resume was void (libeis had it paused again); events
    // went through only because a new one started after the second.
    std::vector<std::string> keyboard;
    // Keeps the keyboard's events together with every resume, whose device may be named otherwise,
    // to show the order of the keyboard's resumes, pause and sequence.
    for (const auto& event : connected.server.events()) {
        if (event.device == "keyboard" || event.kind == Kind::DevicesResumed) {
            keyboard.push_back(std::to_string(int(event.kind)));
        }
    }
    const auto text = [](Kind kind) { return std::to_string(int(kind)); };
    EXPECT_EQ(keyboard,
              (std::vector<std::string>{text(Kind::DevicesResumed), text(Kind::DevicesPaused),
                                        text(Kind::DevicesResumed), text(Kind::StartEmulating), text(Kind::Key),
                                        text(Kind::Frame), text(Kind::Key), text(Kind::Frame)}));
    expectSentOnlyWhileEmulating(connected.server);
}

// With devices never resumed, initialize gives up only after at least DeviceWait, logs nothing,
// and leaves emulation unstarted.
TEST(LibeiInputBackendStartTest, DevicesNeverResumedFailAfterTheBoundedWait)
{
    LogCapture log;
    EisTestServer::Options options;
    options.resume = EisTestServer::Resume::Never;
    Connected connected(options);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(connected.backend.initialize());
    EXPECT_GE(std::chrono::steady_clock::now() - started, LibeiInputBackend::DeviceWait);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_FALSE(connected.backend.injectEvent(mouse(InputEvent::MouseMove)));
    EXPECT_TRUE(connected.server.events({Kind::StartEmulating}).empty());
    EXPECT_TRUE(inputEvents(connected.server).empty());

    // The context stays: a later initialize waits on the same connection.
    connected.server.resume();
    // A single ClientConnected shows that the second start reused the first connection.
    EXPECT_TRUE(connected.start());
    EXPECT_EQ(connected.server.events({Kind::ClientConnected}).size(), 1U);
    EXPECT_TRUE(connected.send(mouse(InputEvent::MouseMove)));
}

// The server pauses both devices after two frames: the move and the key press go out, then
// everything is refused until the resume.
TEST(LibeiInputBackendStartTest, PausedDevicesGetNothingUntilResumed)
{
    EisTestServer::Options options;
    options.pauseAfterFrames = 2;
    Connected connected(options);
    ASSERT_TRUE(connected.start());

    EXPECT_TRUE(connected.send(mouse(InputEvent::MouseMove, 0.25, 0.25)));
    EXPECT_TRUE(connected.send(key(InputEvent::KeyPress, 0x41)));
    ASSERT_TRUE(connected.server.waitForCount(Kind::DevicesPaused, 1));

    EXPECT_FALSE(connected.backend.injectEvent(mouse(InputEvent::MouseMove, 0.75, 0.75)));
    EXPECT_FALSE(connected.backend.injectEvent(button(InputEvent::MousePress, 1)));
    EXPECT_FALSE(connected.backend.injectEvent(wheel(120)));
    EXPECT_FALSE(connected.backend.injectEvent(key(InputEvent::KeyRelease, 0x41)));

    connected.server.resume();
    EXPECT_TRUE(connected.send(key(InputEvent::KeyRelease, 0x41)));
    EXPECT_TRUE(connected.send(mouse(InputEvent::MouseMove, 0.5, 0.5)));

    const auto sent = inputEvents(connected.server);
    ASSERT_EQ(sent.size(), 4U);
    // 0.25 on the logical 1920-wide screen gives 480, and the final 0.5 gives 960.
    EXPECT_EQ(sent[0].x, 480);
    EXPECT_EQ(sent[1].kind, Kind::Key);
    EXPECT_TRUE(sent[1].press);
    EXPECT_EQ(sent[2].kind, Kind::Key);
    EXPECT_FALSE(sent[2].press);
    EXPECT_EQ(sent[3].x, 960);
    // Two sequences before the pause, two after the resume.
    EXPECT_EQ(connected.server.events({Kind::StartEmulating}).size(), 4U);
    expectSentOnlyWhileEmulating(connected.server);
}

// After the server drops the client every injection is refused, shutdown still works, and a new
// initialize fails. Only the move from before the drop reached the server.
TEST(LibeiInputBackendStartTest, DroppedClientRefusesEverythingWithoutCrashing)
{
    Connected connected;
    ASSERT_TRUE(connected.start());
    ASSERT_TRUE(connected.send(mouse(InputEvent::MouseMove)));
    connected.server.dropClients();
    ASSERT_TRUE(connected.server.waitForCount(Kind::ClientDisconnected, 1));

    EXPECT_FALSE(connected.backend.injectEvent(mouse(InputEvent::MouseMove)));
    EXPECT_FALSE(connected.backend.injectEvent(button(InputEvent::MousePress, 1)));
    EXPECT_FALSE(connected.backend.injectEvent(key(InputEvent::KeyPress, 0x41)));
    connected.backend.shutdown();
    EXPECT_FALSE(connected.backend.initialize()); // the connection is spent
    EXPECT_EQ(inputEvents(connected.server).size(), 1U);
}

TEST(LibeiInputBackendStartTest, ServerGoneWhileInitialisedRefusesEverything)
{
    auto server = std::make_unique<EisTestServer>();
    LibeiInputBackend backend(server->connect());
    ASSERT_TRUE(backend.initialize());
    // The server is destroyed while the backend is still initialised. Injections must then be
    // refused rather than sent.
    server.reset();
    EXPECT_FALSE(backend.injectEvent(mouse(InputEvent::MouseMove)));
    EXPECT_FALSE(backend.injectEvent(key(InputEvent::KeyPress, 0x41)));
}

// A refused client makes initialize return false. The server records the disconnect, and no log
// line is written.
TEST(LibeiInputBackendStartTest, ServerThatRefusesTheClient)
{
    LogCapture log;
    EisTestServer::Options options;
    options.refuseClients = true;
    Connected connected(options);
    EXPECT_FALSE(connected.backend.initialize());
    EXPECT_TRUE(connected.server.waitForCount(Kind::ClientDisconnected, 1));
    EXPECT_FALSE(connected.backend.injectEvent(mouse(InputEvent::MouseMove)));
    EXPECT_TRUE(log.lines().empty());
}

TEST(LibeiInputBackendStartTest, ConnectionClosedBeforeItIsUsed)
{
    LogCapture log;
    int pair[2] = {-1, -1};
    // Closing the peer right away leaves the backend a socket with nobody on the other end, so
    // libei's setup on it fails.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // The UniqueFd owns pair[0], so only pair[1] is closed by hand.
    LibeiInputBackend backend{UniqueFd(pair[0])};
    ::close(pair[1]);
    EXPECT_FALSE(backend.initialize());
    EXPECT_TRUE(log.contains(spdlog::level::err, "LibeiInputBackend: ei_setup_backend_fd failed"));
    EXPECT_FALSE(backend.injectEvent(mouse(InputEvent::MouseMove)));
}

TEST(LibeiInputBackendStartTest, WithoutAnEisDescriptorNothingStarts)
{
    LogCapture log;
    // An empty UniqueFd stands for no descriptor at all. initialize logs the one warning and
    // nothing else.
    LibeiInputBackend backend{UniqueFd()};
    EXPECT_FALSE(backend.initialize());
    EXPECT_TRUE(log.contains(spdlog::level::warn,
                             "LibeiInputBackend: portal did not provide an eis fd (compositor lacks ConnectToEIS) — "
                             "input injection via libei is unavailable"));
    EXPECT_EQ(log.lines().size(), 1U);
    EXPECT_FALSE(backend.injectEvent(mouse(InputEvent::MouseMove)));
}

TEST(LibeiInputBackendStartTest, DescriptorLibeiCannotUse)
{
    LogCapture log;
    // /dev/null opens but is not a socket, so setup fails with an error line.
    LibeiInputBackend backend{UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC))};
    EXPECT_FALSE(backend.initialize());
    EXPECT_TRUE(log.contains(spdlog::level::err, "LibeiInputBackend: ei_setup_backend_fd failed"));
    EXPECT_FALSE(backend.injectEvent(mouse(InputEvent::MouseMove)));
}

// The backend as the forwarder meets it, counting how often the forwarder asks whether a device is ready.
class CountingBackend : public IInputBackend {
public:
    // Forwards every call to the wrapped LibeiInputBackend and counts readyFor calls in a
    // test-owned int. That int must outlive this object: the test declares it before the forwarder
    // that owns the backend.
    CountingBackend(std::unique_ptr<LibeiInputBackend> backend, int& asked)
        : backend(std::move(backend))
        , asked(asked)
    {
    }
    bool initialize() override { return backend->initialize(); }
    void shutdown() override { backend->shutdown(); }
    bool injectEvent(const InputEvent& event) override { return backend->injectEvent(event); }
    // Each check is counted before it is passed on, so the test can wait for the forwarder to have
    // looked a given number of times.
    bool readyFor(const InputEvent& event) override
    {
        ++asked;
        return backend->readyFor(event);
    }

private:
    std::unique_ptr<LibeiInputBackend> backend;
    int& asked;
};

// Keys that come before the compositor has resumed the keyboard wait for it, in order with the pointer's events.
TEST(LibeiInputBackendStartTest, AForwarderHoldsKeysUntilTheKeyboardIsResumed)
{
    EisTestServer::Options options;
    options.keyboardPausedAtOnce = true;
    EisTestServer server(options);
    auto backend = std::make_unique<LibeiInputBackend>(server.connect());
    // The backend is initialised before the forwarder takes ownership of it, and the server has
    // paused the keyboard, so keys are not ready from the start.
    ASSERT_TRUE(backend->initialize());
    ASSERT_TRUE(server.waitForCount(Kind::DevicesPaused, 1));
    int asked = 0;
    // The forwarder now owns the counting wrapper and, through it, the backend.
    InputForwarder forwarder(std::make_unique<CountingBackend>(std::move(backend), asked));

    forwarder.processEvent(key(InputEvent::KeyPress, 0x48));
    forwarder.processEvent(key(InputEvent::KeyRelease, 0x48));
    forwarder.processEvent(mouse(InputEvent::MouseMove, 0.25, 0.25));
    forwarder.processEvent(key(InputEvent::KeyPress, 0x49));
    forwarder.processEvent(key(InputEvent::KeyRelease, 0x49));
    // The forwarder has looked at the keyboard again a few times, each with a poll of the compositor's news.
    const int before = asked;
    // Three more checks show the forwarder kept asking and held everything. Even the move waits
    // behind the held keys, so the server has received no input event yet.
    ASSERT_TRUE(test::waitFor([&] { return asked >= before + 3; }, 5s));
    EXPECT_TRUE(inputEvents(server).empty());

    server.resume();
    ASSERT_TRUE(test::waitFor([&] { return inputEvents(server).size() == 5; }, 5s));
    const auto sent = inputEvents(server);
    const std::vector<std::pair<Kind, std::uint32_t>> expected{
        {Kind::Key, KEY_H}, {Kind::Key, KEY_H}, {Kind::Motion, 0}, {Kind::Key, KEY_I}, {Kind::Key, KEY_I}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sent[i].kind, expected[i].first);
        EXPECT_EQ(sent[i].code, expected[i].second);
    }
    EXPECT_TRUE(sent[0].press);
    EXPECT_FALSE(sent[1].press);
    expectSentOnlyWhileEmulating(server);
}

} // namespace
} // namespace kivanto
