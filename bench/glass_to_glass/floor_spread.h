#ifndef TOVRELA_BENCH_GLASS_TO_GLASS_FLOOR_SPREAD_H_
#define TOVRELA_BENCH_GLASS_TO_GLASS_FLOOR_SPREAD_H_

// The floor is measured in batches between the pipeline's, so that both see the machine as it is
// at the time; its p50 still moves from batch to batch with the machine and its own scatter. A
// total p50 below the floor's p50 but within the middle half of its batches' p50s says nothing;
// only a total below three quarters of the floor's batches is a figure that cannot be. (The lowest
// batch alone would be no bound: of twenty batches of fifteen pictures on a busy machine one came
// out at 0.7 x the floor's p50.)

#include <cstddef>
#include <vector>

namespace glass_to_glass {

struct FloorSpread {
  double p50 = 0;           // over every picture of every batch (ms)
  double lowQuartile = 0;   // of the batches' p50s
  double highQuartile = 0;  // of the batches' p50s
  size_t batches = 0;       // batches large enough to have a p50 of their own
};

// `batches` holds each batch's per-picture sums (ms).
FloorSpread floorSpread(const std::vector<std::vector<double>>& batches);

// Whether a total p50 is below what the parts cost on their own, beyond the floor's spread.
bool belowFloor(double totalP50, const FloorSpread& floor);

}  // namespace glass_to_glass

#endif  // TOVRELA_BENCH_GLASS_TO_GLASS_FLOOR_SPREAD_H_
