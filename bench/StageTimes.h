#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kivanto::bench {

// The way of one picture from the Target's screen to the Master's, put together from the "Stage" debug lines the
// programs log (each with the machine's steady clock in microseconds) between the bench's own two marks: when the
// frame was drawn and when the reader first saw it. Walking back from the sighting, each earlier mark is the last of
// its kind before the later one; from the Master's engine back to the Target's segment reader a packet is matched by
// its place in line (checked by its size), and from the read-out back to the push by the frame id. Marks that no log
// gave are left out, and their stages merge with the next.
class StageTimes {
public:
    enum Mark {
        Drawn,
        GrabStarted,
        Grabbed,
        Converted,
        Encoded,
        Taken,
        Sent,
        Arrived,
        Received,
        Decoded,
        Pushed,
        ReadOut,
        Uploaded,
        Seen,
        MarkCount
    };

    // Adds the stage lines of one log (the text of the file).
    void addLog(const std::string& text);
    std::size_t linesOf(Mark mark) const { return events[mark].size(); }

    // One glass-to-glass sample: its draw and sighting times.
    struct Sample {
        std::int64_t drawnUs = 0;
        std::int64_t seenUs = 0;
    };
    struct Row {
        std::string name; // the stage, or "A .. B" for merged ones
        std::vector<double> ms;
    };
    // The stages of each sample whose marks could all be chained; the others are counted in `lost` by the mark where
    // the chain broke ("drawn": the picture's capture began before the frame was drawn).
    std::vector<Row> chain(const std::vector<Sample>& samples, std::map<std::string, int>* lost) const;

    static const char* nameOf(Mark mark);

private:
    struct Event {
        std::int64_t us = 0;
        std::int64_t bytes = -1;
        std::int64_t frame = -1;
    };
    int shiftBetween(Mark earlier, Mark later) const;

    std::array<std::vector<Event>, MarkCount> events;
};

} // namespace kivanto::bench
