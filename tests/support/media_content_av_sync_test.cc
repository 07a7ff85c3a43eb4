#include "tests/support/media_content_av_sync.h"

#include "gtest/gtest.h"

namespace test_support {
namespace {

TEST(AvSyncTest, FindsFlashOnsetsOnly) {
  std::vector<TimedLevel> levels;
  // 100 samples a second; lit from 0.50 to 0.59 and from 1.50 to 1.59, and lit at the start.
  for (int i = 0; i < 200; ++i) {
    const double time = 0.01 * i;
    const bool lit = i < 5 || (i % 100 >= 50 && i % 100 < 60);
    levels.push_back({time, lit ? 230.0 : 20.0 + (i % 3)});
  }
  std::vector<double> spans;
  const std::vector<double> flashes = findFlashes(levels, 64, &spans);
  ASSERT_EQ(flashes.size(), 2u);
  EXPECT_NEAR(flashes[0], 0.495, 1e-9);
  EXPECT_NEAR(flashes[1], 1.495, 1e-9);
  EXPECT_EQ(spans.size(), 2u);
  EXPECT_NEAR(spans[0], 0.01, 1e-9);

  // Noise without a flash finds none.
  for (TimedLevel& level : levels) level.level = 100 + static_cast<int>(level.time * 1000) % 7;
  EXPECT_TRUE(findFlashes(levels).empty());
}

TEST(AvSyncTest, PairsEachFlashWithTheNearestClick) {
  const AvSyncMeasurement sync = measureAvSync({1.0, 2.0, 3.0, 4.0}, {1.02, 2.03, 2.9, 3.04, 6.0});
  ASSERT_EQ(sync.offsets.size(), 3u) << sync.describe();
  EXPECT_NEAR(sync.offsets[0], 0.02, 1e-9);
  EXPECT_NEAR(sync.offsets[1], 0.03, 1e-9);
  EXPECT_NEAR(sync.offsets[2], 0.04, 1e-9);
  EXPECT_NEAR(sync.median, 0.03, 1e-9);
  EXPECT_NEAR(sync.min, 0.02, 1e-9);
  EXPECT_NEAR(sync.max, 0.04, 1e-9);
  EXPECT_EQ(sync.flashes, 4);
  EXPECT_EQ(sync.clicks, 5);
}

}  // namespace
}  // namespace test_support
