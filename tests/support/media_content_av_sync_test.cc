#include "tests/support/media_content_av_sync.h"

#include <cmath>

#include "gtest/gtest.h"
#include "tests/support/media_content_event_code.h"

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

// Flashes showing their number, each a fifth of a second lit, pictured at `fps`.
std::vector<TimedLevel> numberedFlashLevels(const std::vector<std::pair<int, double>>& flashes, double fps, double until) {
  std::vector<TimedLevel> levels;
  for (double time = 0; time < until; time += 1 / fps) {
    std::optional<int> shown;
    for (const auto& [number, at] : flashes) {
      if (time >= at && time < at + 0.2) shown = number;
    }
    const ScreenImage image = shown ? renderPattern(flashPictureRects(*shown, 64, 64), 64, 64)
                                    : renderPattern({{0, 0, 64, 64, 0}}, 64, 64);
    levels.push_back(flashLevel(time, image));
  }
  return levels;
}

TEST(AvSyncTest, FlashesCarryTheNumberTheirPicturesShow) {
  std::vector<TimedLevel> levels = numberedFlashLevels({{7, 1.0}, {8, 2.0}, {9, 3.0}}, 25, 4);
  // The first picture of flash 8 torn: its other pictures still tell.
  for (TimedLevel& level : levels) {
    if (std::abs(level.time - 2.0) < 0.01) level.code.reset();
  }
  const std::vector<NumberedEvent> flashes = findNumberedFlashes(levels);
  ASSERT_EQ(flashes.size(), 3u);
  EXPECT_EQ(flashes[1].number, 8);
  EXPECT_FALSE(flashes[1].inferred);
  EXPECT_NEAR(flashes[1].time, 1.98, 1e-9);
  EXPECT_NEAR(flashes[1].span, 0.04, 1e-9);
}

// Sound a whole period late pairs with its own flash, not with the next one.
TEST(AvSyncTest, NumberedPairingMeasuresAnOffsetOfAWholePeriod) {
  const std::vector<NumberedEvent> flashes = sourceEvents({{0, 1.0}, {1, 2.0}, {2, 3.0}, {3, 4.0}});
  const std::vector<NumberedEvent> clicks = sourceEvents({{0, 2.02}, {1, 3.02}, {2, 4.02}});
  const AvSyncMeasurement sync = measureAvSync(flashes, clicks);
  ASSERT_EQ(sync.offsets.size(), 3u) << sync.describe();
  EXPECT_NEAR(sync.median, 1.02, 1e-9);
  EXPECT_EQ(sync.numbers, (std::vector<int64_t>{0, 1, 2}));
  EXPECT_EQ(sync.missing_clicks, 1) << sync.describe();
  EXPECT_EQ(sync.missing_flashes, 0);
  // By nearness the same reads as in step.
  EXPECT_NEAR(measureAvSync(std::vector<double>{1, 2, 3, 4}, std::vector<double>{2.02, 3.02, 4.02}).median, 0.02, 1e-9);
}

}  // namespace
}  // namespace test_support
