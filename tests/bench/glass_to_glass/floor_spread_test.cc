#include "bench/glass_to_glass/floor_spread.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace glass_to_glass {
namespace {

// A batch of `count` pictures whose sums spread evenly around `p50` (ms).
std::vector<double> batchAround(double p50, int count = 15) {
  std::vector<double> sums;
  for (int i = 0; i < count; ++i) sums.push_back(p50 - 1.0 + 2.0 * i / (count - 1));
  return sums;
}

// The floor measured in batches whose p50s moved between 20 and 24 ms with the machine, most of
// them between 21 and 22.
TEST(FloorSpreadTest, OnlyATotalBelowMostBatchesOfTheFloorCannotBe) {
  std::vector<std::vector<double>> batches;
  for (const double p50 : {22, 21, 23, 22, 20, 22, 24, 22}) batches.push_back(batchAround(p50));
  const FloorSpread spread = floorSpread(batches);
  EXPECT_DOUBLE_EQ(spread.lowQuartile, 21.0);
  EXPECT_DOUBLE_EQ(spread.highQuartile, 22.0);
  EXPECT_EQ(spread.batches, 8u);
  EXPECT_NEAR(spread.p50, 22.0, 0.2);

  struct Case {
    double totalP50;
    bool below;
    const char* what;
  };
  const Case cases[] = {
      {26.0, false, "above the floor"},
      {21.6, false, "0.98 x the floor's p50, within its spread"},
      {21.0, false, "at the low quartile of the batches"},
      {20.5, true, "below three quarters of the batches, if above the lowest"},
      {19.0, true, "below every batch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(belowFloor(c.totalP50, spread), c.below);
  }
}

// A batch with too few pictures for a p50 of its own (the floor's parts gave nothing for the
// rest) widens nothing; with no batch of its own p50 the floor's p50 is the bound.
TEST(FloorSpreadTest, BatchesOfAFewPicturesSetNoSpread) {
  const FloorSpread spread = floorSpread({batchAround(22), batchAround(12, 3), batchAround(22)});
  EXPECT_EQ(spread.batches, 2u);
  EXPECT_DOUBLE_EQ(spread.lowQuartile, 22.0);
  EXPECT_TRUE(belowFloor(21.5, spread));

  const FloorSpread few = floorSpread({batchAround(22, 3), batchAround(22, 3)});
  EXPECT_EQ(few.batches, 0u);
  EXPECT_DOUBLE_EQ(few.lowQuartile, few.p50);
  EXPECT_TRUE(belowFloor(few.p50 - 0.1, few));
  EXPECT_FALSE(belowFloor(few.p50, few));
}

}  // namespace
}  // namespace glass_to_glass
