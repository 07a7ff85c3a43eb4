#include "platform/linux/capture/capture_geometry.h"

#include "gtest/gtest.h"

namespace halvo::internal {
namespace {

TEST(ComputeOutputSizeTest, ScalesDownKeepingTheAspectAndNeverEnlarges) {
  struct Case {
    int width, height, requested_width, requested_height;
    int expected_width, expected_height;
  };
  const Case cases[] = {
      {1920, 1080, 0, 0, 1920, 1080},
      {1366, 768, 0, 0, 1366, 768},
      // An odd captured side is always made even, so such an area is always scaled.
      {1365, 768, 0, 0, 1364, 768},
      {1365, 767, 0, 0, 1364, 766},
      {1920, 1080, 1280, 720, 1280, 720},
      {1920, 1080, 1280, 1280, 1280, 720},
      {1920, 1080, 4000, 4000, 1920, 1080},
      {640, 480, 320, 320, 320, 240},
      {640, 480, 300, 100, 132, 100},
      // One requested side below 1 counts as the captured one.
      {1920, 1080, 960, 0, 960, 540},
      {1920, 1080, -5, 540, 960, 540},
      // A side that would vanish keeps the captured one.
      {1000, 2, 10, 10, 10, 2},
  };
  for (const Case& c : cases) {
    int width = 0;
    int height = 0;
    computeOutputSize(c.width, c.height, c.requested_width, c.requested_height, &width, &height);
    EXPECT_EQ(width, c.expected_width) << c.width << "x" << c.height << " into "
                                       << c.requested_width << "x" << c.requested_height;
    EXPECT_EQ(height, c.expected_height) << c.width << "x" << c.height << " into "
                                         << c.requested_width << "x" << c.requested_height;
  }
}

TEST(ClampRegionToMonitorTest, MovesIntoMonitorCoordinatesAndCutsAtTheEdges) {
  struct Case {
    int x, y, width, height;
    LocalRegion expected;
  };
  // Monitor at (800, 0), 640 x 480.
  const Case cases[] = {
      {900, 50, 200, 100, {100, 50, 200, 100}},
      {1300, 400, 300, 300, {500, 400, 140, 80}},
      {700, -20, 100, 100, {0, 0, 100, 100}},
      {1500, 0, 50, 60, {639, 0, 1, 60}},
      {800, 600, 10, 10, {0, 479, 10, 1}},
  };
  for (const Case& c : cases) {
    const LocalRegion local = clampRegionToMonitor(c.x, c.y, c.width, c.height, 800, 0, 640, 480);
    EXPECT_EQ(local.x, c.expected.x) << c.x << "," << c.y;
    EXPECT_EQ(local.y, c.expected.y) << c.x << "," << c.y;
    EXPECT_EQ(local.width, c.expected.width) << c.x << "," << c.y;
    EXPECT_EQ(local.height, c.expected.height) << c.x << "," << c.y;
  }
}

TEST(LetterboxTest, CentresTheScaledImage) {
  Letterbox box = letterbox(640, 480, 320, 240);
  EXPECT_FLOAT_EQ(box.scale, 0.5f);
  EXPECT_FLOAT_EQ(box.left, 0.0f);
  EXPECT_FLOAT_EQ(box.top, 0.0f);
  EXPECT_FLOAT_EQ(box.width, 320.0f);

  // A wider surface gets bars left and right.
  box = letterbox(640, 480, 400, 240);
  EXPECT_FLOAT_EQ(box.scale, 0.5f);
  EXPECT_FLOAT_EQ(box.left, 40.0f);
  EXPECT_FLOAT_EQ(box.top, 0.0f);

  // A taller one above and below.
  box = letterbox(640, 480, 320, 300);
  EXPECT_FLOAT_EQ(box.left, 0.0f);
  EXPECT_FLOAT_EQ(box.top, 30.0f);
  EXPECT_FLOAT_EQ(box.height, 240.0f);
}

}  // namespace
}  // namespace halvo::internal
