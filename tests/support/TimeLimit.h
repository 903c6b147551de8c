#pragma once

#include <csignal>
#include <cstring>

#include <unistd.h>

namespace kivanto::test {

// Ends the test program when it runs longer than `seconds`, so a hang (an open that blocks, a loop that never
// ends) fails the test instead of stalling the run. One per program at a time; destroying it disarms it.
class TimeLimit {
public:
    explicit TimeLimit(unsigned seconds)
    {
        std::signal(SIGALRM, &expired);
        ::alarm(seconds);
    }
    ~TimeLimit() { ::alarm(0); }
    TimeLimit(const TimeLimit&) = delete;
    TimeLimit& operator=(const TimeLimit&) = delete;

private:
    static void expired(int)
    {
        static const char message[] = "TimeLimit: the test ran past its time limit\n";
        static_cast<void>(::write(STDERR_FILENO, message, sizeof message - 1));
        ::_exit(124);
    }
};

} // namespace kivanto::test
