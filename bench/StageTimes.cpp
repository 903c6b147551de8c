/*
 * Rebuilds how long each step of a frame's journey took, from timestamped "Stage" log lines.
 * addLog parses each matching line into a time-sorted event list per mark, keeping a byte count or
 * frame id when the line has one. For each sample, chain starts at the sighting time and walks
 * back through the marks some log gave. For each mark it picks an event no later than the one
 * picked after it. Taken and Sent are found by packet order checked by size, Pushed by frame id
 * when ReadOut comes after it, and any other mark by the nearest earlier event; Arrived is fitted
 * in last. Each fully chained sample adds one duration in milliseconds to every row, and the rest
 * are counted as lost by the mark where the walk failed.
 */
#include "StageTimes.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace kivanto::bench {

namespace {

constexpr std::int64_t DrawSlackUs = 2000; // a grab the server served after the draw may have been asked for before
constexpr int MatchLookBack = 64;          // earlier marks tried for a frame id match
// Shifts from -400 to 400 give 801 passes over the later list in shiftBetween.
constexpr int MaxShift = 400;              // packets one side may have logged before the other began
constexpr int LocalShift = 8;              // around the usual shift, when a packet was lost on the way

// The text includes its trailing space, and the time is read right after it.
struct LineKind {
    const char* text; // after "Stage "
    StageTimes::Mark mark;
};
// Drawn and Seen have no line here because they come from each Sample; Grabbed has none either, as
// its time is the second number on the grab line.
constexpr LineKind Kinds[] = {
    {"grab ", StageTimes::GrabStarted},  {"converted ", StageTimes::Converted}, {"encoded ", StageTimes::Encoded},
    {"taken ", StageTimes::Taken},       {"sent ", StageTimes::Sent},           {"arrived ", StageTimes::Arrived},
    {"received ", StageTimes::Received}, {"decoded ", StageTimes::Decoded},     {"pushed ", StageTimes::Pushed},
    {"read out ", StageTimes::ReadOut},  {"uploaded ", StageTimes::Uploaded},
};

// The stage that ends at each mark.
const char* stageEndingAt(StageTimes::Mark mark)
{
    // Drawn never reaches this switch, since chain names stages starting one past the previous
    // present mark.
    switch (mark) {
    case StageTimes::GrabStarted:
        return "capture wait";
    case StageTimes::Grabbed:
        return "capture";
    case StageTimes::Converted:
        return "convert/scale";
    case StageTimes::Encoded:
        return "encode";
    case StageTimes::Taken:
        return "segment";
    case StageTimes::Sent:
        return "send";
    case StageTimes::Arrived:
        return "network";
    case StageTimes::Received:
        return "to the engine";
    case StageTimes::Decoded:
        return "decode";
    case StageTimes::Pushed:
        return "frame push";
    case StageTimes::ReadOut:
        return "read-out";
    case StageTimes::Uploaded:
        return "view update";
    case StageTimes::Seen:
        return "presentation";
    default:
        return "?";
    }
}

} // namespace

// The shift d that pairs most packets of `later` with those of `earlier` of the same size (later[i], earlier[i + d]):
// every packet goes on in order, so after the first one both lists run in step.
int StageTimes::shiftBetween(Mark earlier, Mark later) const
{
    const std::vector<Event>& from = events[earlier];
    const std::vector<Event>& to = events[later];
    int best = 0;
    std::size_t bestCount = 0;
    // Example: if Received's log began 3 packets after Sent's, Received[0] matches Sent[3] in
    // size, so d = 3 scores highest.
    for (int shift = -MaxShift; shift <= MaxShift; ++shift) {
        std::size_t count = 0;
        for (std::size_t i = 0; i < to.size(); ++i) {
            const std::int64_t j = std::int64_t(i) + shift;
            // An index outside `from` counts as no match.
            count += j >= 0 && j < std::int64_t(from.size()) && from[std::size_t(j)].bytes == to[i].bytes ? 1 : 0;
        }
        // Only a strictly higher count replaces `best`, so ties keep the smallest shift; with no
        // size match at all the result is 0.
        if (count > bestCount) {
            best = shift;
            bestCount = count;
        }
    }
    return best;
}

const char* StageTimes::nameOf(Mark mark)
{
    static const char* const names[] = {"drawn",  "grab started", "grabbed",  "converted", "encoded",
                                        "taken",  "sent",         "arrived",  "received",  "decoded",
                                        "pushed", "read out",     "uploaded", "seen"};
    // Adding a Mark without a name here breaks the build.
    static_assert(sizeof(names) / sizeof(names[0]) == MarkCount);
    return mark < MarkCount ? names[mark] : "?";
}

void StageTimes::addLog(const std::string& text)
{
    std::istringstream lines(text);
    std::string line;
    // Lines without "] Stage " are skipped, so a whole log file can be passed in.
    while (std::getline(lines, line)) {
        const std::size_t at = line.find("] Stage ");
        if (at == std::string::npos) {
            continue;
        }
        const char* rest = line.c_str() + at + std::strlen("] Stage ");
        for (const LineKind& kind : Kinds) {
            if (std::strncmp(rest, kind.text, std::strlen(kind.text)) != 0) {
                continue;
            }
            char* end = nullptr;
            Event event;
            // strtoll leaves `end` just past the digits, so the searches below start after the
            // time.
            event.us = std::strtoll(rest + std::strlen(kind.text), &end, 10);
            // A grab line carries the grab's start and then its end; the end becomes a Grabbed
            // event with neither size nor frame.
            if (kind.mark == GrabStarted) {
                Event grabbed;
                grabbed.us = std::strtoll(end, &end, 10);
                events[Grabbed].push_back(grabbed);
            }
            // The text counts as a size only if "bytes)" also appears, and 5 skips " us (".
            // Otherwise " us (frame " (11 characters) gives a frame id. With neither, both stay
            // -1.
            if (const char* bytes = std::strstr(end, " us ("); bytes != nullptr && std::strstr(bytes, "bytes)")) {
                event.bytes = std::strtoll(bytes + 5, nullptr, 10);
            } else if (const char* frame = std::strstr(end, " us (frame "); frame != nullptr) {
                event.frame = std::strtoll(frame + 11, nullptr, 10);
            }
            events[kind.mark].push_back(event);
            break;
        }
    }
    // Every mark's list is sorted again after each log, so several logs merge into one time order;
    // chain's binary searches depend on this order.
    for (std::vector<Event>& marks : events) {
        std::stable_sort(marks.begin(), marks.end(), [](const Event& a, const Event& b) { return a.us < b.us; });
    }
}

std::vector<StageTimes::Row> StageTimes::chain(const std::vector<Sample>& samples,
                                               std::map<std::string, int>* lost) const
{
    // Only marks that some log gave are kept, in enum order, always between Drawn and Seen.
    std::vector<Mark> present{Drawn};
    for (int mark = GrabStarted; mark < Seen; ++mark) {
        if (!events[mark].empty()) {
            present.push_back(Mark(mark));
        }
    }
    present.push_back(Seen);

    std::vector<Row> rows;
    for (std::size_t i = 1; i < present.size(); ++i) {
        std::string name;
        // Example: with Grabbed and Converted absent, the row from GrabStarted to Encoded is named
        // "capture + convert/scale + encode".
        for (int mark = present[i - 1] + 1; mark <= present[i]; ++mark) {
            name += (name.empty() ? "" : " + ") + std::string(stageEndingAt(Mark(mark)));
        }
        rows.push_back({name, {}});
    }

    // Packets keep their order from the segment reader to the Master's engine: matched by their place in line.
    const int takenShift = !events[Taken].empty() && !events[Sent].empty() ? shiftBetween(Taken, Sent) : 0;
    const int sentShift = !events[Sent].empty() && !events[Received].empty() ? shiftBetween(Sent, Received) : 0;

    for (const Sample& sample : samples) {
        std::array<std::int64_t, MarkCount> picks;
        picks.fill(-1);
        std::array<std::int64_t, MarkCount> times{};
        times[Seen] = sample.seenUs;
        // The walk starts at the sighting, which has neither size nor frame.
        Event later{sample.seenUs, -1, -1};
        Mark laterMark = Seen;
        bool whole = true;
        Mark broken = Drawn;
        // The walk excludes Drawn and Seen and stops at the first mark with no fitting event. With
        // no logged marks, `present` has two entries and the loop body never runs.
        for (std::size_t i = present.size() - 2; i >= 1 && whole; --i) {
            const Mark mark = present[i];
            if (mark == Arrived) {
                continue; // placed between the send and the receipt once both are known
            }
            const std::vector<Event>& list = events[mark];
            std::int64_t picked = -1;
            // Sent is predicted from the picked Received, and Taken from the picked Sent. Any
            // other mark, or one whose later side was not picked, uses the time search.
            const std::int64_t inLine = mark == Sent && picks[Received] >= 0 ? picks[Received] + sentShift
                                        : mark == Taken && picks[Sent] >= 0  ? picks[Sent] + takenShift
                                                                             : -1;
            if (inLine >= 0) {
                for (int step = 0; step <= 2 * LocalShift && picked < 0; ++step) {
                    // Offsets are tried in the order 0, -1, +1, -2, +2 … out to ±8. The first one
                    // with the later packet's size and a time not after it is kept.
                    const std::int64_t j = inLine + (step % 2 == 0 ? step / 2 : -(step + 1) / 2);
                    if (j >= 0 && j < std::int64_t(list.size()) && list[std::size_t(j)].bytes == later.bytes
                        && list[std::size_t(j)].us <= later.us) {
                        picked = j;
                    }
                }
            } else {
                auto it = std::upper_bound(list.begin(), list.end(), later.us,
                                           [](std::int64_t us, const Event& event) { return us < event.us; });
                // upper_bound returns the first event strictly after the later time, so stepping
                // back yields events at or before it, newest first. Without a frame check, the
                // first one tried is taken.
                const bool byFrame = mark == Pushed && laterMark == ReadOut;
                for (int tried = 0; it != list.begin() && tried < MatchLookBack && picked < 0; ++tried) {
                    --it;
                    if (!byFrame || it->frame == later.frame) {
                        picked = it - list.begin();
                    }
                }
            }
            whole = picked >= 0;
            broken = whole ? broken : mark;
            if (whole) {
                later = list[std::size_t(picked)];
                laterMark = mark;
                picks[mark] = picked;
                times[mark] = later.us;
            }
        }
        // The transport passes control messages too: the packet's arrival is the first of its size after its send.
        if (whole && !events[Arrived].empty()) {
            whole = false;
            if (picks[Sent] >= 0 && picks[Received] >= 0) {
                const std::vector<Event>& list = events[Arrived];
                const Event& received = events[Received][std::size_t(picks[Received])];
                // The scan runs from the first arrival at or after the send, up to the receipt's
                // time.
                auto it = std::lower_bound(list.begin(), list.end(), events[Sent][std::size_t(picks[Sent])].us,
                                           [](const Event& event, std::int64_t us) { return event.us < us; });
                while (it != list.end() && it->us <= received.us && it->bytes != received.bytes) {
                    ++it;
                }
                whole = it != list.end() && it->us <= received.us;
                times[Arrived] = whole ? it->us : 0;
            }
            broken = whole ? broken : Arrived;
        }
        // Example: drawn at 1,000,000 µs, a first mark at 998,500 µs is kept, while one at 997,000
        // µs leaves `broken` at Drawn and counts as "drawn".
        if (!whole || (present.size() > 2 && times[present[1]] < sample.drawnUs - DrawSlackUs)) {
            ++(*lost)[nameOf(broken)];
            continue;
        }
        // Pulling Drawn back to a first mark that came slightly early makes the first row 0 rather
        // than negative.
        times[Drawn] = std::min(sample.drawnUs, times[present[1]]);
        for (std::size_t i = 1; i < present.size(); ++i) {
            // Example: 8,300 µs between two marks becomes 8.3 ms.
            rows[i - 1].ms.push_back(double(times[present[i]] - times[present[i - 1]]) / 1000.0);
        }
    }
    return rows;
}

} // namespace kivanto::bench
