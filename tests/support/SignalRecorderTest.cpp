/*
 * Tests SignalRecorder against RecorderProbe, a QObject with one signal for each argument shape
 * the recorder prints. A table checks the line printed for each kind of emission. Further tests
 * cover filtering, counting, argument values and clear(); the refusal of names the recorder does
 * not record; and wait() driven by zero-delay timers. The ProbePoint printer is added through the
 * static addPrinter, so it stays in force for every recorder made later in the program.
 */
#include "support/SignalRecorder.h"

#include "support/QtPrinters.h"

#include <QTimer>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace kivanto::test {

// Gets a printer in the first test, so it prints as its two coordinates joined by an x;
// ProbeOpaque gets none and falls back to its type name in angle brackets.
struct ProbePoint {
    int x = 0;
    int y = 0;
};

struct ProbeOpaque {
    int value = 0;
};

// One signal of each shape the recorder prints.
class RecorderProbe : public QObject {
    Q_OBJECT

public:
    // Q_ENUM registers the keys, so the recorder prints Connected rather than 1; a value with no
    // key, such as 7, prints as its number.
    enum class State { Idle, Connected };
    Q_ENUM(State)
    enum Option { Fast = 1, Quiet = 2 };
    // Q_FLAG lets a combined value print as its keys joined by |, as in Fast|Quiet.
    Q_DECLARE_FLAGS(Options, Option)
    Q_FLAG(Options)

signals:
    void plain();
    void text(const QString& text);
    void bytes(const QByteArray& bytes);
    void numbers(int count, qint64 total, double ratio, bool done);
    void stateChanged(kivanto::test::RecorderProbe::State state);
    void optionsChanged(kivanto::test::RecorderProbe::Options options);
    void json(const nlohmann::json& value);
    void variant(const QVariant& value);
    void list(const QStringList& items);
    void url(const QUrl& url);
    void point(const kivanto::test::ProbePoint& point);
    void opaque(const kivanto::test::ProbeOpaque& opaque);
    void object(QObject* object);
    // A call that omits b reaches the recorder as one emission with the default filled in, giving
    // withDefault(1, 0) and not a separate one-argument line.
    void withDefault(int a, int b = 0);
};
// Gives Option values an | that yields Options, which the flags case needs to pass Fast | Quiet to
// optionsChanged.
Q_DECLARE_OPERATORS_FOR_FLAGS(RecorderProbe::Options)

namespace {

using namespace std::chrono_literals;

// Each row names a case, emits one signal from a fresh probe and expects exactly the single line
// that emission prints.
TEST(SignalRecorder, PrintsEachSignalAsItsNameAndArguments)
{
    // Registered for the whole program, so recorders in later tests print ProbePoint the same way;
    // here {3, 4} becomes 3x4.
    SignalRecorder::addPrinter<ProbePoint>(
        [](const ProbePoint& point) { return QStringLiteral("%1x%2").arg(point.x).arg(point.y); });
    using Probe = RecorderProbe;
    struct Case {
        const char* what;
        std::function<void(Probe&)> emitting;
        QString line;
    };
    // clang-format off
    const Case cases[] = {
        {"no arguments", [](Probe& p) { emit p.plain(); }, QStringLiteral("plain()")},
        // Text
        {"text quoted", [](Probe& p) { emit p.text(QStringLiteral("123456789")); },
         QStringLiteral(R"(text("123456789"))")},
        {"empty text", [](Probe& p) { emit p.text(QString()); }, QStringLiteral(R"(text(""))")},
        {"control characters escaped, quotes kept",
         [](Probe& p) { emit p.text(QStringLiteral("a\n\"b\"\t\r") + QChar(1)); },
         QStringLiteral(R"(text("a\n"b"\t\r\x01"))")},
        {"non-ASCII text as it is", [](Probe& p) { emit p.text(QStringLiteral(u"Grüße")); },
         QStringLiteral(u"text(\"Grüße\")")},
        {"bytes outside printable ASCII in hex", [](Probe& p) { emit p.bytes(QByteArray("ab\0\xff", 4)); },
         QStringLiteral(R"(bytes("ab\x00\xff"))")},
        // Numbers, booleans, enums
        {"numbers and booleans bare", [](Probe& p) { emit p.numbers(-3, qint64(1) << 40, 0.5, true); },
         QStringLiteral("numbers(-3, 1099511627776, 0.5, true)")},
        {"enum key", [](Probe& p) { emit p.stateChanged(Probe::State::Connected); },
         QStringLiteral("stateChanged(Connected)")},
        {"enum value without a key", [](Probe& p) { emit p.stateChanged(Probe::State(7)); },
         QStringLiteral("stateChanged(7)")},
        {"flags", [](Probe& p) { emit p.optionsChanged(Probe::Fast | Probe::Quiet); },
         QStringLiteral("optionsChanged(Fast|Quiet)")},
        // Values through JSON, QVariant, lists
        {"json compact", [](Probe& p) { emit p.json({{"session_id", "s-1"}, {"n", 2}}); },
         QStringLiteral(R"(json({"n":2,"session_id":"s-1"}))")},
        {"variant as its content", [](Probe& p) { emit p.variant(QVariant(42)); }, QStringLiteral("variant(42)")},
        {"invalid variant", [](Probe& p) { emit p.variant(QVariant()); }, QStringLiteral("variant(<invalid>)")},
        {"list of text", [](Probe& p) { emit p.list({QStringLiteral("a"), QStringLiteral("b, c")}); },
         QStringLiteral(R"(list(["a", "b, c"]))")},
        {"convertible to text", [](Probe& p) { emit p.url(QUrl(QStringLiteral("https://127.0.0.1:4433/"))); },
         QStringLiteral("url(\"https://127.0.0.1:4433/\")")},
        // Types Qt cannot print
        {"printer added", [](Probe& p) { emit p.point({3, 4}); }, QStringLiteral("point(3x4)")},
        {"no printer: the type's name", [](Probe& p) { emit p.opaque({}); },
         QStringLiteral("opaque(<kivanto::test::ProbeOpaque>)")},
        {"QObject pointer: its class", [](Probe& p) { emit p.object(&p); },
         QStringLiteral("object(kivanto::test::RecorderProbe)")},
        {"null QObject pointer", [](Probe& p) { emit p.object(nullptr); }, QStringLiteral("object(nullptr)")},
        {"default argument recorded once, in full", [](Probe& p) { emit p.withDefault(1); },
         QStringLiteral("withDefault(1, 0)")},
    };
    // clang-format on
    for (const Case& c : cases) {
        // Labels a failure with the row's description, since every row goes through the same
        // EXPECT_EQ.
        SCOPED_TRACE(c.what);
        // A new probe and recorder for each row, so the expected list has one element and no
        // earlier row's emission can appear in it.
        Probe probe;
        SignalRecorder recorder(probe);
        c.emitting(probe);
        EXPECT_EQ(recorder.lines(), QStringList{c.line});
    }
}

// Four emissions of three signals check that lines() keeps emission order across signals, that the
// per-signal calls see only their own signal, and that clear() empties the record while recording
// goes on.
TEST(SignalRecorder, CountsFiltersAndKeepsTheArgumentsUntilCleared)
{
    RecorderProbe probe;
    SignalRecorder recorder(probe);
    emit probe.text(QStringLiteral("one"));
    emit probe.plain();
    emit probe.json({{"type", "AUTH_OK"}});
    emit probe.text(QStringLiteral("two"));

    EXPECT_EQ(recorder.lines(),
              (QStringList{QStringLiteral(R"(text("one"))"), QStringLiteral("plain()"),
                           QStringLiteral(R"(json({"type":"AUTH_OK"}))"), QStringLiteral(R"(text("two"))")}));
    EXPECT_EQ(recorder.lines(QStringLiteral("text")),
              (QStringList{QStringLiteral(R"(text("one"))"), QStringLiteral(R"(text("two"))")}));
    EXPECT_EQ(recorder.count(QStringLiteral("text")), 2);
    // bytes is recorded but was never emitted, so this gives 0 rather than throwing.
    EXPECT_EQ(recorder.count(QStringLiteral("bytes")), 0);
    const QList<QVariantList> texts = recorder.arguments(QStringLiteral("text"));
    ASSERT_EQ(texts.size(), 2);
    EXPECT_EQ(texts[1], QVariantList{QStringLiteral("two")});
    const QList<QVariantList> values = recorder.arguments(QStringLiteral("json"));
    ASSERT_EQ(values.size(), 1);
    // The argument is kept as a QVariant holding the nlohmann::json value itself, so qvariant_cast
    // gets back an equal object, not its printed text.
    EXPECT_EQ(qvariant_cast<nlohmann::json>(values[0].at(0)), nlohmann::json({{"type", "AUTH_OK"}}));

    recorder.clear();
    EXPECT_TRUE(recorder.lines().isEmpty());
    EXPECT_EQ(recorder.count(QStringLiteral("text")), 0);
    // Recording continues after clear(): only the stored emissions went, not the connections.
    emit probe.plain();
    EXPECT_EQ(recorder.lines(), QStringList{QStringLiteral("plain()")});
}

// objectNameChanged is QObject's own signal, outside the default set of signals below QObject, so
// naming it here checks that named signals can come from QObject.
TEST(SignalRecorder, RecordsOnlyTheSignalsNamedAndRefusesNamesItDoesNotRecord)
{
    RecorderProbe probe;
    SignalRecorder recorder(probe, {QStringLiteral("text"), QStringLiteral("objectNameChanged")});
    emit probe.plain();
    emit probe.text(QStringLiteral("kept"));
    // setObjectName emits objectNameChanged with the new name, recorded like the probe's own
    // signals.
    probe.setObjectName(QStringLiteral("probe"));
    EXPECT_EQ(recorder.lines(),
              (QStringList{QStringLiteral(R"(text("kept"))"), QStringLiteral(R"(objectNameChanged("probe"))")}));

    // plain exists on the probe but is not among the named signals, so count throws instead of
    // reporting 0.
    EXPECT_THROW(recorder.count(QStringLiteral("plain")), std::invalid_argument);
    EXPECT_THROW(recorder.wait(QStringLiteral("txet")), std::invalid_argument);
    // The constructor checks each name up front, so a name no signal has fails at construction.
    EXPECT_THROW(SignalRecorder(probe, {QStringLiteral("nothing")}), std::invalid_argument);
}

TEST(SignalRecorder, WaitsForTheNthEmissionThroughTheEventLoop)
{
    RecorderProbe probe;
    SignalRecorder recorder(probe);
    // Three emissions, each in its own turn of the event loop.
    int left = 3;
    // Each call emits the number still left (3, then 2, then 1) and schedules the next call on a
    // new zero-delay timer, so every emission falls in its own pass of the event loop.
    std::function<void()> next = [&] {
        emit probe.text(QString::number(left));
        if (--left > 0) {
            QTimer::singleShot(0, &probe, next);
        }
    };
    // Nothing is emitted yet; only the event loop that wait() runs starts the chain.
    QTimer::singleShot(0, &probe, next);

    // Returns right after the event carrying the second emission, before the timer for the third
    // has fired.
    ASSERT_TRUE(recorder.wait(QStringLiteral("text"), 2));
    // Back right after the second one's turn: the third has not run yet.
    EXPECT_EQ(recorder.lines(), (QStringList{QStringLiteral(R"(text("3"))"), QStringLiteral(R"(text("2"))")}));
    // The count is already 2, so this returns true without running the loop.
    EXPECT_TRUE(recorder.wait(QStringLiteral("text"), 2)); // already there
    ASSERT_TRUE(recorder.wait(QStringLiteral("text"), 3));
    EXPECT_EQ(recorder.count(QStringLiteral("text")), 3);
    // Only three emissions ever happen, so waiting for a fourth spends its 50 ms and returns
    // false.
    EXPECT_FALSE(recorder.wait(QStringLiteral("text"), 4, 50ms));
    // plain is recorded but never emitted here, so this wait also times out.
    EXPECT_FALSE(recorder.wait(QStringLiteral("plain"), 1, 50ms));
}

} // namespace
} // namespace kivanto::test

#include "SignalRecorderTest.moc"
