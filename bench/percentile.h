// The one statistic every benchmark here prints.
#pragma once

#include <algorithm>
#include <vector>

namespace kor::bench {

// The value below which the fraction p of the samples lie (nearest rank); 0 without samples.
inline double Percentile(std::vector<double> samples, double p) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    return samples[static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1))];
}

}  // namespace kor::bench
