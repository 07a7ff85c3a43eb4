#include "tests/src/platform/linux/capture/capture_test_display.h"

#include "platform/linux/capture/screen_capturer_gdi.h"
#include "tests/support/log_capture.h"

namespace capture_test {
namespace {

using halvo::CaptureRegion;
using halvo::IVideoFrame;
using halvo::VideoFrameType;
using halvo::internal::ScreenCapturerGdi;
using test_support::ScreenImage;

class ScreenCapturerGdiTest : public CaptureDisplayTest {};

TEST_F(ScreenCapturerGdiTest, FramesAreBgraCopiesOfTheSelectedMonitor) {
  draw(test_support::quadrantPattern(kMonitor1X, 0, kMonitor1Width, kMonitor1Height));
  ScreenCapturerGdi capturer;
  ASSERT_EQ(capturer.initialize(1, nullptr), 0);
  EXPECT_EQ(capturer.screenX(), kMonitor1X);
  std::shared_ptr<IVideoFrame> frame = capturer.capture();
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->type(), VideoFrameType::BGRA);
  EXPECT_EQ(frame->width(), kMonitor1Width);
  EXPECT_EQ(frame->height(), kMonitor1Height);
  EXPECT_GT(frame->timestampNs(), 0);
  const ScreenImage expected = grab(kMonitor1X, 0, kMonitor1Width, kMonitor1Height);
  const ScreenImage actual = framePixels(frame);
  EXPECT_EQ(actual.pixels, expected.pixels) << describeDifferences(actual, expected);
}

TEST_F(ScreenCapturerGdiTest, RegionIsClampedAndAResizeKeepsFollowing) {
  draw(test_support::quadrantPattern(kMonitor1X, 0, kMonitor1Width, kMonitor1Height));
  ScreenCapturerGdi capturer;
  const CaptureRegion region{kMonitor1X + 500, 300, 400, 400};
  ASSERT_EQ(capturer.initialize(1, &region), 0);
  EXPECT_EQ(capturer.captureWidth(), 140);
  EXPECT_EQ(capturer.captureHeight(), 180);
  std::shared_ptr<IVideoFrame> frame = capturer.capture();
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(framePixels(frame).pixels, grab(kMonitor1X + 500, 300, 140, 180).pixels);

  capturer.setRegion({kMonitor1X - 10, -10, 50, 60});
  frame = capturer.capture();
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->width(), 50);
  EXPECT_EQ(frame->height(), 60);
  EXPECT_EQ(framePixels(frame).pixels, grab(kMonitor1X, 0, 50, 60).pixels);

  // No region: the whole monitor again.
  capturer.setRegion({});
  frame = capturer.capture();
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->width(), kMonitor1Width);
}

TEST_F(ScreenCapturerGdiTest, InvalidScreenIndexIsRefused) {
  test_support::LogCapture logs;
  ScreenCapturerGdi capturer;
  EXPECT_EQ(capturer.initialize(2, nullptr), -1);
  EXPECT_EQ(capturer.initialize(-1, nullptr), -1);
  EXPECT_EQ(logs.count("Invalid screen ID: "), 2u);
  EXPECT_FALSE(capturer.isInitialized());
}

TEST_F(ScreenCapturerGdiTest, RepeatedFailuresLogTheFirstAndEvery150thThenTheRecovery) {
  ScreenCapturerGdi capturer;
  ASSERT_EQ(capturer.initialize(1, nullptr), 0);
  // The monitor's area leaves the screen: every read fails the same way.
  ASSERT_TRUE(display_.disableOutput("DUMMY1")) << display_.lastError();
  test_support::LogCapture logs;
  for (int i = 0; i < 300; ++i)
    ASSERT_EQ(capturer.capture(), nullptr);
  EXPECT_EQ(logs.count("BitBlt failed: "), 1u);
  EXPECT_EQ(logs.count("BitBlt still failing: "), 2u);
  EXPECT_TRUE(logs.contains("(consecutive=300)"));
  ASSERT_TRUE(display_.setOutputMode("DUMMY1", kMonitor1Width, kMonitor1Height, kMonitor1X, 0))
      << display_.lastError();
  EXPECT_NE(capturer.capture(), nullptr);
  EXPECT_EQ(logs.count("BitBlt recovered after 300 failures"), 1u);
  EXPECT_NE(capturer.capture(), nullptr);
  EXPECT_EQ(logs.count("BitBlt recovered"), 1u);
}

}  // namespace
}  // namespace capture_test
