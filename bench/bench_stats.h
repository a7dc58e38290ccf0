#pragma once

// What the benchmarks report of their samples.

#include <algorithm>
#include <vector>

namespace quorvel::bench {

// The middle sample (the upper one of the two middles for an even count).
inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace quorvel::bench
