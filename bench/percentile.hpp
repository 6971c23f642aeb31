#pragma once
// The value below which a share `p` of the samples lie (1.0: the largest), from unsorted samples.
#include <algorithm>
#include <vector>

inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))];
}
