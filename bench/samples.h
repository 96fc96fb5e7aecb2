// Order statistics of the benchmark's latency samples.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

// The sample at quantile q (0.5 the median, 0.99 the p99) of sorted; sorted must not be empty.
inline double quantile(const std::vector<double>& sorted, double q) {
  const auto at = static_cast<std::size_t>(q * static_cast<double>(sorted.size()));
  return sorted[std::min(sorted.size() - 1, at)];
}
