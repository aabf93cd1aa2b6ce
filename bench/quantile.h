// The figure a benchmark reports of many timings: one quantile of them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace qorzl::bench {

// The q-quantile (0..1) of values: the one at q·n in their order, the last for q = 1; 0 when
// there are none. Reorders values.
template <class T>
double quantile(std::vector<T>& values, double q) {
  if (values.empty()) return 0;
  const std::size_t k = std::min(values.size() - 1,
                                 static_cast<std::size_t>(q * static_cast<double>(values.size())));
  std::nth_element(values.begin(), values.begin() + static_cast<long>(k), values.end());
  return static_cast<double>(values[k]);
}

// The same of a copy, for values that must keep their order.
template <class T>
double quantile_of(std::vector<T> values, double q) {
  return quantile(values, q);
}

}  // namespace qorzl::bench
