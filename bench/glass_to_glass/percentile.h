#ifndef TOVRELA_BENCH_GLASS_TO_GLASS_PERCENTILE_H_
#define TOVRELA_BENCH_GLASS_TO_GLASS_PERCENTILE_H_

#include <algorithm>
#include <cstddef>
#include <vector>

namespace glass_to_glass {

// The nearest-rank percentile `p` (0..100) of `values`; 0 for none.
inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t rank = static_cast<size_t>(p / 100.0 * values.size() + 0.999999);
  rank = std::clamp<size_t>(rank, 1, values.size());
  return values[rank - 1];
}

}  // namespace glass_to_glass

#endif  // TOVRELA_BENCH_GLASS_TO_GLASS_PERCENTILE_H_
