/*
 * Pools the pictures of all batches for one p50 and takes quartiles over the p50s of the larger
 * batches, the lower of which is the bound for belowFloor.
 */
#include "bench/glass_to_glass/floor_spread.h"

#include "bench/glass_to_glass/percentile.h"

namespace glass_to_glass {
namespace {

// Fewer pictures than this give a batch p50 that is more scatter than machine.
constexpr size_t kBatchPictures = 8;

}  // namespace

FloorSpread floorSpread(const std::vector<std::vector<double>>& batches) {
  FloorSpread spread;
  std::vector<double> all, batchP50s;
  for (const std::vector<double>& batch : batches) {
    all.insert(all.end(), batch.begin(), batch.end());
    // Batches of 15, 15 and 5 pictures put 35 into `all` but only two values here.
    if (batch.size() >= kBatchPictures) batchP50s.push_back(percentile(batch, 50));
  }
  spread.p50 = percentile(all, 50);
  spread.batches = batchP50s.size();
  spread.lowQuartile = batchP50s.empty() ? spread.p50 : percentile(batchP50s, 25);
  spread.highQuartile = batchP50s.empty() ? spread.p50 : percentile(batchP50s, 75);
  return spread;
}

bool belowFloor(double totalP50, const FloorSpread& floor) { return totalP50 < floor.lowQuartile; }

}  // namespace glass_to_glass
