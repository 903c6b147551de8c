/*
 * Drives InputForwarder through a RecordingInputBackend whose shared Log records every injected
 * event with its time, and whose switches let a test make injection fail, mark a device not ready
 * and count the readiness checks. The forwarder sends the first mouse move of an interval at once.
 * It holds later moves of that interval, keeping only the newest, until its timer flushes it.
 * Every other event goes out at once. The parameterised sequences check this thinning. Later tests
 * cover destruction, the clamped rate limit, failure warnings and a missing backend, and the
 * bounded queue that holds input in order while a device is not ready.
 */
#include "capture/InputForwarder.h"

#include "RecordingInputBackend.h"
#include "support/LogCapture.h"
#include "support/WaitFor.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace kivanto {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::RecordingInputBackend;
using test::waitFor;

// Only x varies and y stays 0.5, because describe names a move by its x alone.
InputEvent move(double x)
{
    InputEvent event;
    event.type = InputEvent::MouseMove;
    event.mouse_x = x;
    event.mouse_y = 0.5;
    return event;
}

// The test tells these events apart only by type, so the fixed virtual key just gives key types a
// key.
InputEvent ofType(std::uint8_t type)
{
    InputEvent event;
    event.type = type;
    event.vk_code = 0x41;
    return event;
}

// What the test sees of an injected event: a move by its x, anything else by its type.
std::string describe(const InputEvent& event)
{
    if (event.type == InputEvent::MouseMove) {
        // std::to_string prints six decimals, so 0.1 becomes "0.100000" and substr(0, 3) keeps
        // "0.1"; x values must differ in the first decimal to be told apart.
        return "move " + std::to_string(event.mouse_x).substr(0, 3);
    }
    // The type goes out as its number, so a MousePress reads "type 2" and a KeyRelease "type 6",
    // as the tables below spell them.
    return "type " + std::to_string(event.type);
}

// Bundles a forwarder with the log its backend writes to. The log is a shared_ptr held here as
// well, so it outlives the forwarder and tests can reset the forwarder and still read what was
// injected during destruction.
struct Forwarded {
    // Declared before forwarder so that the log exists when the forwarder's initialiser hands it
    // to the backend.
    std::shared_ptr<RecordingInputBackend::Log> log = std::make_shared<RecordingInputBackend::Log>();
    std::unique_ptr<InputForwarder> forwarder =
        std::make_unique<InputForwarder>(std::make_unique<RecordingInputBackend>(log));

    // Hands the events over back to back with no event loop in between, so they all fall into one
    // flush interval.
    void send(const std::vector<InputEvent>& events) const
    {
        for (const InputEvent& event : events) {
            forwarder->processEvent(event);
        }
    }

    // Describes the log's entries in injection order, which is the order the tables compare
    // against.
    std::vector<std::string> seen() const
    {
        std::vector<std::string> texts;
        for (const auto& injected : log->injected) {
            texts.push_back(describe(injected.event));
        }
        return texts;
    }
};

// One step of a sequence: an event handed to the forwarder, or a wait for the flush timer, then what the backend
// must have been handed at once (before processEvent returned).
struct Step {
    std::optional<InputEvent> event; // none: wait until the held move has gone out
    // Only what this step adds; the test appends it to everything expected so far, so an extra or
    // early injection fails the comparison.
    std::vector<std::string> atOnce;
};

struct Sequence {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> finally; // everything the backend got, in order, once the timer has run
    std::vector<std::size_t> byTimer; // indexes into `finally` that the timer injected
};

// The steps follow each other without the event loop running in between, so they all fall into one interval.
// clang-format off
const Sequence Sequences[] = {
    {"OneMove",
     {{move(0.1), {"move 0.1"}}},
     {"move 0.1"}, {}},
    {"ThreeMovesInOneInterval",
     {{move(0.1), {"move 0.1"}}, {move(0.2), {}}, {move(0.3), {}}},
     {"move 0.1", "move 0.3"}, {1}},
    {"TwoMovesAndAPress",
     {{move(0.1), {"move 0.1"}}, {move(0.2), {}}, {ofType(InputEvent::MousePress), {"type 2"}}},
     {"move 0.1", "type 2", "move 0.2"}, {2}},
    {"MoveAfterAFlushGoesOutAtOnce",
     {{move(0.1), {"move 0.1"}}, {move(0.2), {}}, {std::nullopt, {"move 0.2"}}, {move(0.3), {"move 0.3"}}},
     {"move 0.1", "move 0.2", "move 0.3"}, {1}},
    {"EveryOtherEventAtOnce",
     {{ofType(InputEvent::KeyPress), {"type 5"}}, {ofType(InputEvent::KeyRelease), {"type 6"}},
      {ofType(InputEvent::MouseWheel), {"type 4"}}, {ofType(InputEvent::MouseRelease), {"type 3"}},
      {ofType(0), {"type 0"}}, {ofType(7), {"type 7"}}},
     {"type 5", "type 6", "type 4", "type 3", "type 0", "type 7"}, {}},
};
// clang-format on

class InputForwarderSequenceTest : public testing::TestWithParam<Sequence> {};

// After each step the whole list seen so far must match, which shows whether an event went out
// during processEvent or waited for the timer. At the end the full order and the timing of
// timer-sent moves are checked.
TEST_P(InputForwarderSequenceTest, ThinsMovesOnly)
{
    const Sequence& sequence = GetParam();
    Forwarded forwarded;
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < sequence.steps.size(); ++i) {
        SCOPED_TRACE(i);
        const Step& step = sequence.steps[i];
        // A step with no event waits for the log to grow, which here can only be the timer sending
        // the held move.
        if (step.event) {
            forwarded.forwarder->processEvent(*step.event);
        } else {
            const std::size_t before = forwarded.log->injected.size();
            ASSERT_TRUE(waitFor([&] { return forwarded.log->injected.size() > before; }));
        }
        expected.insert(expected.end(), step.atOnce.begin(), step.atOnce.end());
        ASSERT_EQ(forwarded.seen(), expected);
    }

    // The coarse wait needs only the expected count. The extra processEvents run lets one more
    // pending flush happen first, so an injection beyond `finally` shows up in the exact
    // comparison below.
    ASSERT_TRUE(waitFor([&] { return forwarded.log->injected.size() >= sequence.finally.size(); }, 5s));
    QCoreApplication::processEvents();
    EXPECT_EQ(forwarded.seen(), sequence.finally);

    // A held move goes out one interval (16 ms at 60/s; a coarse timer may fire 5% early) after the move
    // that opened it.
    for (const std::size_t index : sequence.byTimer) {
        SCOPED_TRACE(index);
        const auto& injected = forwarded.log->injected;
        // Walks back from the timer-sent entry to the nearest earlier move, which opened its
        // interval. In TwoMovesAndAPress the entry is index 2, index 1 is the press, so the opener
        // is index 0. Every byTimer entry in the table has a move before it.
        std::size_t opener = index - 1;
        while (injected[opener].event.type != InputEvent::MouseMove) {
            --opener;
        }
        // 15 ms is the 16 ms interval less the 5% early firing allowed for a coarse timer, rounded
        // to whole milliseconds.
        EXPECT_GE(injected[index].at - injected[opener].at, 15ms);
    }
}

// Names each instance after its Sequence, so a failure reads as, for example,
// ThreeMovesInOneInterval.
INSTANTIATE_TEST_SUITE_P(Sequences, InputForwarderSequenceTest, testing::ValuesIn(Sequences),
                         [](const auto& info) { return std::string(info.param.name); });

// The second move is held when the forwarder is destroyed. It must still reach the backend, and
// the log's count at backend shutdown must already include it.
TEST(InputForwarderTest, DestructionInjectsTheHeldMoveBeforeTheBackendGoes)
{
    Forwarded forwarded;
    EXPECT_NE(forwarded.forwarder->backend(), nullptr);
    forwarded.forwarder->processEvent(move(0.1));
    forwarded.forwarder->processEvent(move(0.2));
    forwarded.forwarder.reset();
    EXPECT_EQ(forwarded.seen(), (std::vector<std::string>{"move 0.1", "move 0.2"}));
    EXPECT_EQ(forwarded.log->injectedAtShutdown, 2U);

    // With no move held, destruction adds nothing: the single move went out at once, and shutdown
    // sees just that one.
    Forwarded nothingHeld;
    nothingHeld.forwarder->processEvent(move(0.1));
    nothingHeld.forwarder.reset();
    EXPECT_EQ(nothingHeld.seen(), (std::vector<std::string>{"move 0.1"}));
    EXPECT_EQ(nothingHeld.log->injectedAtShutdown, 1U);
}

// Asked rates below 1 become 1 and rates above 240 become 240. The rate sets the interval between
// a move that goes out and the held one the timer sends.
TEST(InputForwarderTest, RateLimitIsClampedAndSetsTheInterval)
{
    struct Case {
        int asked;
        int rate;
        std::chrono::milliseconds interval; // 1000 / rate, at least 1
    };
    // Each interval is 1000 divided by the rate in whole milliseconds: 60/s gives 16 ms, 240/s
    // gives 4 ms, and 1/s gives 1000 ms.
    const Case cases[] = {{0, 1, 1000ms}, {-5, 1, 1000ms}, {500, 240, 4ms}, {240, 240, 4ms}, {60, 60, 16ms}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked);
        LogCapture log;
        Forwarded forwarded;
        // Every new forwarder starts at 60 moves per second, before the change is asked for.
        EXPECT_EQ(forwarded.forwarder->mouseMoveRateLimit(), 60);
        forwarded.forwarder->setMouseMoveRateLimit(c.asked);
        EXPECT_EQ(forwarded.forwarder->mouseMoveRateLimit(), c.rate);
        EXPECT_TRUE(log.contains(spdlog::level::debug,
                                 "InputForwarder: mouse-move rate limit set to " + std::to_string(c.rate) + "/s"));

        forwarded.forwarder->processEvent(move(0.1));
        forwarded.forwarder->processEvent(move(0.2));
        ASSERT_TRUE(waitFor([&] { return forwarded.log->injected.size() == 2; }, 5s));
        const auto& injected = forwarded.log->injected;
        // The 9/10 allows an early timer. Integer duration arithmetic makes 16 ms into 14 ms and
        // 1000 ms into 900 ms.
        EXPECT_GE(injected[1].at - injected[0].at, c.interval * 9 / 10);
    }
}

// The backend's fail switch makes every injection return false. Moves fail silently, and each
// other event logs one warning naming its type number.
TEST(InputForwarderTest, FailedInjectionWarnsForEveryEventButMoves)
{
    LogCapture log;
    Forwarded forwarded;
    forwarded.log->fail = true;
    forwarded.forwarder->processEvent(move(0.1));
    // The unnamed types 0 and 7 show that the warning depends only on the event not being a move,
    // not on the type being known.
    const std::uint8_t types[] = {InputEvent::MousePress, InputEvent::KeyRelease, 0, 7};
    for (const std::uint8_t type : types) {
        forwarded.forwarder->processEvent(ofType(type));
    }
    EXPECT_EQ(log.textsStartingWith("InputForwarder:"), (std::vector<std::string>{
                                                            "InputForwarder: failed to inject event type 2",
                                                            "InputForwarder: failed to inject event type 6",
                                                            "InputForwarder: failed to inject event type 0",
                                                            "InputForwarder: failed to inject event type 7",
                                                        }));
    EXPECT_EQ(log.countStartingWith("InputForwarder: failed"), 4);
    // Every captured line is a warning, so no failure is also reported at another level.
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.level, spdlog::level::warn) << line.text;
    }
}

// A null backend is accepted. Each injection the forwarder attempts is dropped with one warning,
// and backend() reports null.
TEST(InputForwarderTest, WithoutABackendEveryEventIsDroppedWithAWarning)
{
    LogCapture log;
    {
        InputForwarder forwarder(nullptr);
        EXPECT_EQ(forwarder.backend(), nullptr);
        forwarder.processEvent(move(0.1));
        forwarder.processEvent(move(0.2));
        forwarder.processEvent(ofType(InputEvent::KeyPress));
        // There are three warnings. The first move and the key press are tried at once. The second
        // move is held and is tried when this flush sends it. Destruction then finds nothing held.
        forwarder.flushPendingMouseMove();
    }
    EXPECT_EQ(log.textsStartingWith("InputForwarder"),
              std::vector<std::string>(3, "InputForwarder: no backend available"));
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.level, spdlog::level::warn);
    }
}

// Input for a device that is still starting waits for it.

InputEvent keyOf(std::uint8_t type, std::uint32_t scanCode)
{
    // Built on ofType, so the fixed virtual key is set too. The scan code is what keyText shows,
    // so it tells the keys apart.
    InputEvent event = ofType(type);
    event.scan_code = scanCode;
    return event;
}

// Key events are shown by direction and scan code. Everything else is shown as describe shows it,
// so moves and mouse buttons keep their earlier texts.
std::string keyText(const InputEvent& event)
{
    switch (event.type) {
    case InputEvent::KeyPress:
        return "down " + std::to_string(event.scan_code);
    case InputEvent::KeyRelease:
        return "up " + std::to_string(event.scan_code);
    default:
        return describe(event);
    }
}

std::vector<std::string> keyTexts(const RecordingInputBackend::Log& log)
{
    std::vector<std::string> texts;
    for (const auto& injected : log.injected) {
        texts.push_back(keyText(injected.event));
    }
    return texts;
}

// The devices' readiness while the events are sent, what must have gone out before they become
// ready, and everything that must have gone out once both are ready.
struct HoldCase {
    const char* name;
    bool keyboardReady;
    bool pointerReady;
    std::vector<InputEvent> events;
    std::vector<std::string> atOnce;  // injected while the device is not ready
    std::vector<std::string> finally; // once it is
};

// clang-format off
const HoldCase HoldCases[] = {
    {"KeyboardLate",
     false, true,
     {keyOf(InputEvent::KeyPress, 30), move(0.1), move(0.2), keyOf(InputEvent::KeyRelease, 30),
      ofType(InputEvent::MousePress), ofType(InputEvent::MouseRelease), keyOf(InputEvent::KeyPress, 48)},
     {},
     {"down 30", "move 0.2", "up 30", "type 2", "type 3", "down 48"}},
    {"PointerLate",
     true, false,
     {keyOf(InputEvent::KeyPress, 30), move(0.1), keyOf(InputEvent::KeyRelease, 30), keyOf(InputEvent::KeyPress, 48)},
     {"down 30"},
     {"down 30", "move 0.1", "up 30", "down 48"}},
};
// clang-format on

void PrintTo(const HoldCase& c, std::ostream* out)
{
    *out << c.name;
}

class InputForwarderHoldTest : public testing::TestWithParam<HoldCase> {};

// The input is sent while a device is not ready. The test checks what got through, then makes both
// devices ready and checks the full order. One "holding" line must cover the whole wait, and
// nothing may fail.
TEST_P(InputForwarderHoldTest, InputWaitsInOrderAndGoesOutOnceItsDeviceIsReady)
{
    const HoldCase& c = GetParam();
    LogCapture log;
    Forwarded forwarded;
    forwarded.log->keyboardReady = c.keyboardReady;
    forwarded.log->pointerReady = c.pointerReady;
    forwarded.send(c.events);
    // The forwarder has looked at the devices again a few times, and still holds the input.
    const int asked = forwarded.log->readyQueries;
    // Three more readiness checks show the forwarder kept polling the backend without letting the
    // held input go.
    ASSERT_TRUE(waitFor([&] { return forwarded.log->readyQueries >= asked + 3; }, 5s));
    EXPECT_EQ(keyTexts(*forwarded.log), c.atOnce);

    forwarded.log->keyboardReady = true;
    forwarded.log->pointerReady = true;
    // In KeyboardLate the held moves 0.1 and 0.2 come out as "move 0.2" only, so moves waiting in
    // the queue are still thinned. In PointerLate the key release waits behind the held move to
    // keep the order.
    EXPECT_TRUE(waitFor([&] { return forwarded.log->injected.size() == c.finally.size(); }, 5s));
    EXPECT_EQ(keyTexts(*forwarded.log), c.finally);
    EXPECT_EQ(log.countStartingWith("InputForwarder: holding input until the input device is ready"), 1);
    EXPECT_EQ(log.countStartingWith("InputForwarder: failed"), 0);
}

INSTANTIATE_TEST_SUITE_P(Devices, InputForwarderHoldTest, testing::ValuesIn(HoldCases),
                         [](const auto& info) { return std::string(info.param.name); });

// "down 1000" goes out at once because the keyboard is ready. The move then waits for the pointer,
// and every later event queues behind it until MaxHeldEvents are held.
TEST(InputForwarderTest, PastTheHoldBoundNewerInputIsDroppedButNeverTheReleaseOfAPressThatGotThrough)
{
    LogCapture log;
    Forwarded forwarded;
    forwarded.log->pointerReady = false;
    // Down on the desktop before anything waited.
    forwarded.send({keyOf(InputEvent::KeyPress, 1000), move(0.1)});
    // The move plus the presses of scan codes 1 to MaxHeldEvents - 1 fill the queue exactly.
    for (std::uint32_t scan = 1; scan < InputForwarder::MaxHeldEvents; ++scan) {
        forwarded.forwarder->processEvent(keyOf(InputEvent::KeyPress, scan));
    }
    // Full: a new press and the release of that press are dropped, as is a wheel; the release of a press that waits
    // or that went out is not.
    forwarded.send({keyOf(InputEvent::KeyPress, 2000), keyOf(InputEvent::KeyRelease, 2000),
                    ofType(InputEvent::MouseWheel), keyOf(InputEvent::KeyRelease, 5),
                    keyOf(InputEvent::KeyRelease, 1000)});
    // The "full" line is logged once, however many events are then dropped.
    EXPECT_EQ(log.textsStartingWith("InputForwarder: 256"),
              (std::vector<std::string>{"InputForwarder: 256 input events wait for the input device; newer ones "
                                        "are dropped"}));

    forwarded.log->pointerReady = true;
    // That is the one press sent before the hold, the MaxHeldEvents held events, and the two
    // releases kept past the bound: "up 5", whose press waits, and "up 1000", whose press went
    // out.
    const std::size_t expected = 1 + InputForwarder::MaxHeldEvents + 2;
    ASSERT_TRUE(waitFor([&] { return forwarded.log->injected.size() == expected; }, 5s));
    const std::vector<std::string> seen = keyTexts(*forwarded.log);
    EXPECT_EQ(seen[0], "down 1000");
    EXPECT_EQ(seen[1], "move 0.1");
    // Index 0 is "down 1000", index 1 is the move, and indexes 2 to MaxHeldEvents hold the presses
    // 1 to MaxHeldEvents - 1, so the last of them sits at MaxHeldEvents.
    EXPECT_EQ(seen[InputForwarder::MaxHeldEvents], "down 255");
    EXPECT_EQ(std::vector<std::string>(seen.end() - 2, seen.end()), (std::vector<std::string>{"up 5", "up 1000"}));
    // Press 2000 arrived past the bound, so it and its release are both gone; a release is kept
    // only for a press that got in.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "down 2000") + std::count(seen.begin(), seen.end(), "up 2000"), 0);
}

TEST(InputForwarderTest, HeldInputDiesWithTheForwarderExceptReleasesOfPressesThatWentOut)
{
    LogCapture log;
    Forwarded forwarded;
    forwarded.log->pointerReady = false;
    // "down 30" goes out at once. The move waits for the pointer, and "down 48" and both releases
    // queue behind it.
    forwarded.send({keyOf(InputEvent::KeyPress, 30), move(0.1), keyOf(InputEvent::KeyPress, 48),
                    keyOf(InputEvent::KeyRelease, 30), keyOf(InputEvent::KeyRelease, 48)});
    forwarded.forwarder.reset();
    // Of the four held events only "up 30" is injected at destruction, because its press already
    // reached the backend. The info line counts all four as held.
    EXPECT_EQ(keyTexts(*forwarded.log), (std::vector<std::string>{"down 30", "up 30"}));
    EXPECT_TRUE(log.contains(spdlog::level::info, "InputForwarder: dropping 4 held input events"));
}

// The keyboard never becomes ready. After 2000 ms the held events are passed to the backend
// anyway, and from then on events are not held for that device again.
TEST(InputForwarderTest, ADeviceThatDoesNotComeIsWaitedForOnceAndNoLonger)
{
    LogCapture log;
    Forwarded forwarded;
    forwarded.log->keyboardReady = false;
    forwarded.send({keyOf(InputEvent::KeyPress, 30), move(0.1)});
    // The 10 s limit leaves room for the 2000 ms wait plus the polling around it.
    ASSERT_TRUE(waitFor([&] { return forwarded.log->injected.size() == 2; }, 10s));
    EXPECT_TRUE(log.contains(spdlog::level::warn, "InputForwarder: input device not ready after 2000 ms, passing 2 "
                                                  "held events on"));
    // The backend decides from now on, at once.
    forwarded.forwarder->processEvent(keyOf(InputEvent::KeyRelease, 30));
    // The release went out during processEvent, with no new hold and no new wait.
    EXPECT_EQ(keyTexts(*forwarded.log), (std::vector<std::string>{"down 30", "move 0.1", "up 30"}));
}

} // namespace
} // namespace kivanto
