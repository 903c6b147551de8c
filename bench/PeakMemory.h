#pragma once

#include <fstream>
#include <string>

namespace kivanto::bench {

// How far the process's peak resident size rose since the last start(): the memory a step needed at most.
class PeakMemory {
public:
    void start()
    {
        std::ofstream("/proc/self/clear_refs") << "5"; // resets VmHWM to the current resident size
        startKb = statusKb("VmRSS");
    }
    double riseMiB() const { return double(statusKb("VmHWM") - startKb) / 1024.0; }

private:
    // Kilobytes of one "VmXXX:" line of /proc/self/status.
    static long statusKb(const std::string& key)
    {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind(key + ":", 0) == 0) {
                return std::stol(line.substr(key.size() + 1));
            }
        }
        return 0;
    }

    long startKb = 0;
};

} // namespace kivanto::bench
