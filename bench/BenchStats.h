#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

// Order statistics for the figures the benchmarks print. Two rank rules are in use, and each table keeps the
// one its figures were first taken with, so that runs before and after stay comparable.
namespace kivanto::bench {

// The sorted value at the nearest rank to `fraction` (0..1) of the way from the first to the last:
// index round(fraction × (n − 1)). 0 for no values.
inline double percentile(std::vector<double> values, double fraction)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// The sorted value at index floor(fraction × n), the last one at most: a median of an even count is the upper
// of the middle two. 0 for no values.
inline double percentileFloor(std::vector<double> values, double fraction)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size()));
    return values[std::min(index, values.size() - 1)];
}

} // namespace kivanto::bench
