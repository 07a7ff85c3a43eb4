#include "tests/src/platform/linux/capture/capture_test_display.h"

#include <X11/Xlib.h>

#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/linux/capture/capture_diagnostics.h"
#include "platform/linux/capture/screen_capturer_dxgi.h"
#include "platform/linux/gpu/d3d11_texture_frame.h"
#include "runtime/internal_config.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace capture_test {
namespace {

using halvo::CaptureRegion;
using halvo::CursorUpdate;
using halvo::IVideoFrame;
using halvo::VideoFrameType;
using halvo::internal::D3D11TextureFrame;
using halvo::internal::ID3D11Texture2D;
using halvo::internal::ScreenCapturerDxgi;
using halvo::internal::SharedOutputLatest;
using test_support::ColorRect;
using test_support::ScreenImage;

// Captures until a wait times out and returns the last frame: by then every change drawn before
// the call has been taken in.
std::shared_ptr<IVideoFrame> drain(ScreenCapturerDxgi& capturer, int* frames = nullptr) {
  std::shared_ptr<IVideoFrame> last;
  int count = 0;
  for (int i = 0; i < 200; ++i) {
    std::shared_ptr<IVideoFrame> frame = capturer.captureFrame(150);
    if (!frame)
      break;
    last = frame;
    ++count;
  }
  if (frames)
    *frames = count;
  return last;
}

// Every channel within 3 steps.
bool near(uint32_t actual, uint32_t expected) {
  for (int shift : {0, 8, 16}) {
    const int a = static_cast<int>((actual >> shift) & 0xff);
    const int e = static_cast<int>((expected >> shift) & 0xff);
    if (a - e > 3 || e - a > 3)
      return false;
  }
  return true;
}

// Captures until the newest frame shows `expected`; `last` carries the newest frame from call to
// call. False when it still differs after a generous deadline.
bool catchUp(ScreenCapturerDxgi& capturer, const ScreenImage& expected,
             std::shared_ptr<IVideoFrame>* last) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    if (*last && framePixels(*last).pixels == expected.pixels)
      return true;
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    if (std::shared_ptr<IVideoFrame> frame = capturer.captureFrame(50))
      *last = frame;
  }
}

class ScreenCapturerDxgiTest : public CaptureDisplayTest {
 protected:
  void SetUp() override {
    CaptureDisplayTest::SetUp();
    if (HasFatalFailure() || IsSkipped())
      return;
    ASSERT_TRUE(config_dir_.valid());
    halvo::InternalConfig::instance().setPath(config_dir_.file("halvo_sdk_internal.json"));
  }

  void TearDown() override {
    halvo::InternalConfig::instance().setPath("");
    CaptureDisplayTest::TearDown();
  }

  void setDirtyCopy(bool on) {
    ASSERT_TRUE(config_dir_.writeFile("halvo_sdk_internal.json",
                                      std::string("{\"capture\": {\"dirty_copy\": ") +
                                          (on ? "true" : "false") + "}}"));
  }

  ScreenImage grabMonitor1() { return grab(kMonitor1X, 0, kMonitor1Width, kMonitor1Height); }

  // New images of monitor 1, each captured, until one goes into `first`'s texture: the frames, the
  // last of them in that texture.
  std::vector<std::shared_ptr<IVideoFrame>> captureUntilTextureReused(ScreenCapturerDxgi& capturer,
                                                                      const IVideoFrame& first) {
    std::vector<std::shared_ptr<IVideoFrame>> later;
    for (uint32_t colour : {0x00ff00u, 0x0000ffu, 0xffff00u}) {
      draw({{kMonitor1X, 0, kMonitor1Width, kMonitor1Height, colour}});
      std::shared_ptr<IVideoFrame> frame = drain(capturer);
      if (frame == nullptr) {
        ADD_FAILURE() << "no frame of a new image";
        break;
      }
      later.push_back(frame);
      if (frame->texture() == first.texture()) break;
    }
    return later;
  }

  test_support::TempDir config_dir_{"tovrela-capture-config"};
};

TEST_F(ScreenCapturerDxgiTest, BindsTheSecondMonitorByNameAndItsFramesEqualAGrabOfThatArea) {
  draw(test_support::quadrantPattern(kMonitor1X, 0, kMonitor1Width, kMonitor1Height));
  draw(test_support::quadrantPattern(0, 0, kMonitor0Width, kMonitor0Height));
  ScreenCapturerDxgi capturer;
  capturer.setDrawCursor(false);
  ASSERT_EQ(capturer.initialize(1, nullptr), 0);
  EXPECT_EQ(capturer.boundMonitorName(), "DUMMY1");
  const halvo::internal::OutputRect rect = capturer.outputRect();
  EXPECT_EQ(rect.x, kMonitor1X);
  EXPECT_EQ(rect.y, 0);
  EXPECT_EQ(rect.width, kMonitor1Width);
  EXPECT_EQ(rect.height, kMonitor1Height);
  EXPECT_EQ(capturer.refreshHz(), 60);

  std::shared_ptr<IVideoFrame> frame = drain(capturer);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->type(), VideoFrameType::D3D11Texture);
  EXPECT_EQ(frame->width(), kMonitor1Width);
  EXPECT_EQ(frame->height(), kMonitor1Height);
  EXPECT_GT(frame->timestampNs(), 0);
  const ScreenImage expected = grabMonitor1();
  const ScreenImage actual = framePixels(frame);
  EXPECT_EQ(actual.pixels, expected.pixels) << describeDifferences(actual, expected);

  // A change on the monitor reaches the next frame; the shared output names its texture.
  draw({{kMonitor1X + 10, 20, 100, 50, 0x123456}});
  std::shared_ptr<IVideoFrame> next = drain(capturer);
  ASSERT_NE(next, nullptr);
  EXPECT_GT(next->timestampNs(), frame->timestampNs());
  EXPECT_EQ(framePixels(next).pixels, grabMonitor1().pixels);
  std::shared_ptr<SharedOutputLatest> shared = capturer.sharedOutput();
  std::lock_guard<std::mutex> lock(shared->mutex);
  EXPECT_EQ(shared->latestTexture, next->texture());
  EXPECT_EQ(shared->latestWidth, kMonitor1Width);
  EXPECT_EQ(shared->latestTimestampNs, next->timestampNs());
}

TEST_F(ScreenCapturerDxgiTest, ChangesAndPointerMovesOnTheOtherMonitorProduceNoFrame) {
  ScreenCapturerDxgi capturer;
  ASSERT_EQ(capturer.initialize(1, nullptr), 0);
  ASSERT_NE(drain(capturer), nullptr);
  draw({{10, 10, 200, 200, 0xff00ff}});
  warpPointer(300, 300);
  EXPECT_EQ(capturer.captureFrame(150), nullptr);
  warpPointer(310, 320);
  EXPECT_EQ(capturer.captureFrame(150), nullptr);
  EXPECT_TRUE(capturer.isInitialized());
}

TEST_F(ScreenCapturerDxgiTest, StillScreenTimesOutNoSoonerThanTheWaitAskedFor) {
  // The capture loop asks for waits of a few milliseconds down to one before an idle replay; one
  // that returns early has the loop spinning through acquisitions on a still screen.
  ScreenCapturerDxgi capturer;
  ASSERT_EQ(capturer.initialize(1, nullptr), 0);
  ASSERT_NE(drain(capturer), nullptr);
  for (int timeout_ms : {1, 2, 5}) {
    SCOPED_TRACE(testing::Message() << "a wait of " << timeout_ms << " ms");
    for (int attempt = 0; attempt < 20; ++attempt) {
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(capturer.captureFrame(timeout_ms), nullptr);
      const auto waited = std::chrono::steady_clock::now() - start;
      EXPECT_GE(waited, std::chrono::milliseconds(timeout_ms)) << attempt << ": returned after "
          << std::chrono::duration_cast<std::chrono::microseconds>(waited).count() << " us";
    }
  }
}

TEST_F(ScreenCapturerDxgiTest, RegionIsCapturedAndClampedToTheMonitor) {
  draw(test_support::quadrantPattern(kMonitor1X, 0, kMonitor1Width, kMonitor1Height));
  struct Case {
    CaptureRegion region;
    int x, y, width, height;  // expected, in root coordinates
  };
  const Case cases[] = {
      {{kMonitor1X + 100, 50, 200, 120}, kMonitor1X + 100, 50, 200, 120},
      // Partly outside: cut at the monitor's right and bottom edges.
      {{kMonitor1X + 600, 400, 200, 200}, kMonitor1X + 600, 400, 40, 80},
      // Starting left of the monitor: starts at its first column.
      {{kMonitor1X - 50, 10, 100, 100}, kMonitor1X, 10, 100, 100},
      // Starting past the right edge: one column at the last one.
      {{kMonitor1X + 700, 0, 50, 60}, kMonitor1X + kMonitor1Width - 1, 0, 1, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "region " << c.region.x << "," << c.region.y << " "
                                    << c.region.width << "x" << c.region.height);
    ScreenCapturerDxgi capturer;
    capturer.setDrawCursor(false);
    ASSERT_EQ(capturer.initialize(1, &c.region), 0);
    EXPECT_EQ(capturer.captureWidth(), c.width);
    EXPECT_EQ(capturer.captureHeight(), c.height);
    std::shared_ptr<IVideoFrame> frame = drain(capturer);
    if (c.width == 1) {
      // Frames have even sides: a single column has no frame size at all.
      EXPECT_EQ(frame, nullptr);
      continue;
    }
    ASSERT_NE(frame, nullptr);
    const ScreenImage expected = grab(c.x, c.y, c.width, c.height);
    const ScreenImage actual = framePixels(frame);
    EXPECT_EQ(actual.pixels, expected.pixels) << describeDifferences(actual, expected);
  }
}

// Draws a random script of rectangles over both monitors and checks after every step that the
// frames of a capturer copying changed rectangles and of one copying whole images both equal the
// screen.
TEST_F(ScreenCapturerDxgiTest, PartialCopiesEqualWholeCopiesOverARandomDrawingScript) {
  setDirtyCopy(true);
  ScreenCapturerDxgi partial;
  partial.setDrawCursor(false);
  ASSERT_EQ(partial.initialize(1, nullptr), 0);
  setDirtyCopy(false);
  ScreenCapturerDxgi whole;
  whole.setDrawCursor(false);
  ASSERT_EQ(whole.initialize(1, nullptr), 0);

  std::shared_ptr<IVideoFrame> partial_frame;
  std::shared_ptr<IVideoFrame> whole_frame;
  std::mt19937 random(20240614);
  const auto pick = [&](int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random);
  };
  for (int step = 0; step < 150; ++step) {
    SCOPED_TRACE(testing::Message() << "step " << step);
    std::vector<ColorRect> rects;
    // Mostly a few small changes, sometimes very many (past the per-frame limit), sometimes big.
    const int count = step % 7 == 3 ? pick(70, 120) : pick(1, 6);
    for (int i = 0; i < count; ++i) {
      const bool big = pick(0, 9) == 0;
      const int width = big ? pick(200, 640) : pick(1, 60);
      const int height = big ? pick(150, 480) : pick(1, 60);
      rects.push_back({pick(kMonitor1X - 50, kMonitor1X + kMonitor1Width - 1),
                       pick(0, kMonitor1Height + 20), width, height,
                       static_cast<uint32_t>(pick(0, 0xffffff))});
    }
    draw(rects);
    const ScreenImage expected = grabMonitor1();
    ASSERT_TRUE(catchUp(partial, expected, &partial_frame))
        << describeDifferences(framePixels(partial_frame), expected);
    ASSERT_TRUE(catchUp(whole, expected, &whole_frame))
        << describeDifferences(framePixels(whole_frame), expected);
  }
}

// A texture that is written again gets only the rectangles that changed since it was last
// written: pixels spoiled elsewhere in it stay, unless whole copies are configured.
TEST_F(ScreenCapturerDxgiTest, ReusedTextureReceivesOnlyTheChangedRectangles) {
  for (const bool dirty_copy : {true, false}) {
    SCOPED_TRACE(dirty_copy ? "changed rects only" : "whole frame");
    setDirtyCopy(dirty_copy);
    ScreenCapturerDxgi capturer;
    capturer.setDrawCursor(false);
    ASSERT_EQ(capturer.initialize(1, nullptr), 0);
    // The first image in each texture, and the one after it, are copied whole; from then on
    // both textures take changed rectangles only.
    for (int i = 0; i < 3; ++i) {
      draw({{kMonitor1X + 200 + 10 * i, 300, 5, 5, 0x0000ff}});
      ASSERT_NE(drain(capturer), nullptr);
    }
    std::shared_ptr<IVideoFrame> spoiled = drain(capturer);
    draw({{kMonitor1X + 250, 300, 5, 5, 0x0000ff}});
    spoiled = drain(capturer);
    ASSERT_NE(spoiled, nullptr);
    auto* texture = static_cast<ID3D11Texture2D*>(spoiled->texture());
    spoiled.reset();
    // Spoil a corner that no later change touches.
    {
      auto keyed = texture->keyedMutex();
      ASSERT_EQ(keyed->AcquireSync(0, 1000), 0);
      for (int y = 400; y < 480; ++y) {
        uint32_t* row = reinterpret_cast<uint32_t*>(texture->sliceData(0) + y * texture->rowPitch());
        std::fill(row + 560, row + 640, 0x00abcdefu);
      }
      keyed->ReleaseSync(0);
    }
    draw({{kMonitor1X + 10, 10, 30, 30, 0xff0000}});
    std::shared_ptr<IVideoFrame> second = drain(capturer);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second->texture(), texture);
    draw({{kMonitor1X + 100, 100, 30, 30, 0x00ff00}});
    std::shared_ptr<IVideoFrame> third = drain(capturer);
    ASSERT_NE(third, nullptr);
    ASSERT_EQ(third->texture(), texture);

    const ScreenImage actual = framePixels(third);
    EXPECT_EQ(actual.at(15, 15), 0xff0000u);
    EXPECT_EQ(actual.at(105, 105), 0x00ff00u);
    EXPECT_EQ(actual.at(600, 450), dirty_copy ? 0xabcdefu : 0x000000u);

    std::shared_ptr<SharedOutputLatest> shared = capturer.sharedOutput();
    std::lock_guard<std::mutex> lock(shared->mutex);
    const SharedOutputLatest::Change& change =
        shared->changes[shared->latestSequence % SharedOutputLatest::kChangeRingSize];
    EXPECT_EQ(change.sequence, shared->latestSequence);
    EXPECT_EQ(change.wholeFrame, !dirty_copy);
    if (dirty_copy) {
      ASSERT_EQ(change.rects.size(), 1u);
      EXPECT_EQ(change.rects[0], (halvo::internal::CaptureRect{100, 100, 130, 130}));
    }
  }
}

TEST_F(ScreenCapturerDxgiTest, SmallerOutputSizeLetterboxesWithoutEnlarging) {
  draw(test_support::quadrantPattern(kMonitor1X, 0, kMonitor1Width, kMonitor1Height));
  ScreenCapturerDxgi capturer;
  capturer.setDrawCursor(false);
  capturer.setOutputSize(320, 320);
  ASSERT_EQ(capturer.initialize(1, nullptr), 0);
  std::shared_ptr<IVideoFrame> frame = drain(capturer);
  ASSERT_NE(frame, nullptr);
  // 640 x 480 into a 320 x 320 box keeps the aspect: 320 x 240.
  ASSERT_EQ(frame->width(), 320);
  ASSERT_EQ(frame->height(), 240);
  const ScreenImage scaled = framePixels(frame);
  EXPECT_EQ(scaled.at(80, 60), 0xff0000u);
  EXPECT_EQ(scaled.at(240, 60), 0x00ff00u);
  EXPECT_EQ(scaled.at(80, 180), 0x0000ffu);
  EXPECT_EQ(scaled.at(240, 180), 0xffffffu);

  // A box larger than the monitor gives the native size: never enlarged.
  capturer.setOutputSize(2000, 2000);
  draw({{kMonitor1X, 0, 4, 4, 0xffffff}});
  frame = drain(capturer);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->width(), kMonitor1Width);
  EXPECT_EQ(frame->height(), kMonitor1Height);
  EXPECT_EQ(framePixels(frame).pixels, grabMonitor1().pixels);

  // A box of another aspect leaves black bars where the picture does not reach.
  capturer.setOutputSize(300, 100);
  draw({{kMonitor1X, 0, 4, 4, 0xff0000}});
  frame = drain(capturer);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->width(), 132);
  EXPECT_EQ(frame->height(), 100);
  // Scaling by an uneven factor filters: flat colours may come out a step or two darker.
  const ScreenImage boxed = framePixels(frame);
  EXPECT_TRUE(near(boxed.at(30, 25), 0xff0000u)) << test_support::describeColor(boxed.at(30, 25));
  EXPECT_TRUE(near(boxed.at(100, 75), 0xffffffu)) << test_support::describeColor(boxed.at(100, 75));
  // The picture is 132 x 99 centred in a 132 x 100 frame: the bar above it is black.
  EXPECT_EQ(boxed.at(60, 0), 0x000000u);
  EXPECT_TRUE(near(boxed.at(60, 1), 0xff0000u)) << test_support::describeColor(boxed.at(60, 1));
}

TEST_F(ScreenCapturerDxgiTest, DrawsThePointerWithItsHotSpotAtThePointerPosition) {
  Cursor cursor = makeTwoColourCursor(x(), 0xff00ff, 0x00ffff, 5, 7);
  XDefineCursor(x(), root(), cursor);
  warpPointer(kMonitor1X + 100, 50);
  ScreenCapturerDxgi capturer;
  ASSERT_EQ(capturer.initialize(1, nullptr), 0);
  std::shared_ptr<IVideoFrame> frame = drain(capturer);
  ASSERT_NE(frame, nullptr);
  ScreenImage image = framePixels(frame);
  // The image's top-left corner sits at the pointer position minus the hot spot.
  const int left = 100 - 5;
  const int top = 50 - 7;
  EXPECT_EQ(image.at(left, top), 0xff00ffu);
  EXPECT_EQ(image.at(left + 7, top + 15), 0xff00ffu);
  EXPECT_EQ(image.at(left + 8, top), 0x00ffffu);
  EXPECT_EQ(image.at(left + 15, top + 15), 0x00ffffu);
  EXPECT_EQ(image.at(left - 1, top), 0x000000u);
  EXPECT_EQ(image.at(left + 16, top + 16), 0x000000u);

  // Moving the pointer over a still screen refreshes the frame: the old place is clean again.
  warpPointer(kMonitor1X + 300, 200);
  frame = drain(capturer);
  ASSERT_NE(frame, nullptr);
  image = framePixels(frame);
  EXPECT_EQ(image.at(left, top), 0x000000u);
  EXPECT_EQ(image.at(300 - 5, 200 - 7), 0xff00ffu);

  // On the other monitor the pointer is not drawn at all.
  warpPointer(100, 100);
  frame = drain(capturer);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(framePixels(frame).pixels, grabMonitor1().pixels);
  XUndefineCursor(x(), root());
  XFreeCursor(x(), cursor);
}

TEST_F(ScreenCapturerDxgiTest, SeparateCursorSendsAnUpdateOnlyWhenSomethingChanged) {
  Cursor first_cursor = makeTwoColourCursor(x(), 0xff00ff, 0x00ffff, 3, 4);
  XDefineCursor(x(), root(), first_cursor);
  warpPointer(kMonitor1X + 40, 60);
  std::vector<CursorUpdate> updates;
  ScreenCapturerDxgi capturer;
  capturer.setCursorSeparate(true);
  capturer.setCursorCallback([&](const CursorUpdate& update) { updates.push_back(update); });
  ASSERT_EQ(capturer.initialize(1, nullptr), 0);
  std::shared_ptr<IVideoFrame> frame = drain(capturer);
  ASSERT_NE(frame, nullptr);
  // Not drawn into the frame.
  EXPECT_EQ(framePixels(frame).pixels, grabMonitor1().pixels);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_TRUE(updates[0].hasShape);
  EXPECT_EQ(updates[0].width, 16);
  EXPECT_EQ(updates[0].height, 16);
  EXPECT_EQ(updates[0].hotspotX, 3);
  EXPECT_EQ(updates[0].hotspotY, 4);
  ASSERT_EQ(updates[0].pixels.size(), 16u * 16u * 4u);
  // B, G, R, A of magenta, then of cyan in the right half.
  EXPECT_EQ(std::vector<uint8_t>(updates[0].pixels.begin(), updates[0].pixels.begin() + 4),
            (std::vector<uint8_t>{0xff, 0x00, 0xff, 0xff}));
  EXPECT_EQ(std::vector<uint8_t>(updates[0].pixels.begin() + 8 * 4, updates[0].pixels.begin() + 9 * 4),
            (std::vector<uint8_t>{0xff, 0xff, 0x00, 0xff}));
  EXPECT_EQ(updates[0].x, 40 - 3);
  EXPECT_EQ(updates[0].y, 60 - 4);
  EXPECT_TRUE(updates[0].visible);

  // Nothing moved: nothing sent.
  draw({{kMonitor1X + 300, 300, 10, 10, 0x00ff00}});
  drain(capturer);
  EXPECT_EQ(updates.size(), 1u);

  warpPointer(kMonitor1X + 70, 90);
  drain(capturer);
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_FALSE(updates[1].hasShape);
  EXPECT_TRUE(updates[1].pixels.empty());
  EXPECT_EQ(updates[1].x, 70 - 3);
  EXPECT_EQ(updates[1].y, 90 - 4);
  EXPECT_EQ(updates[1].shapeId, updates[0].shapeId);

  Cursor second_cursor = makeTwoColourCursor(x(), 0xffff00, 0x0000ff, 1, 1);
  XDefineCursor(x(), root(), second_cursor);
  XSync(x(), False);
  drain(capturer);
  ASSERT_EQ(updates.size(), 3u);
  EXPECT_TRUE(updates[2].hasShape);
  EXPECT_EQ(updates[2].shapeId, updates[0].shapeId + 1);
  EXPECT_EQ(updates[2].x, 70 - 1);

  // Leaving the monitor is a change of visibility.
  warpPointer(10, 10);
  drain(capturer);
  ASSERT_EQ(updates.size(), 4u);
  EXPECT_FALSE(updates[3].visible);
  XUndefineCursor(x(), root());
  XFreeCursor(x(), first_cursor);
  XFreeCursor(x(), second_cursor);
}

TEST_F(ScreenCapturerDxgiTest, ModeChangeLosesTheDuplicationAndReinitialisingTakesTheNewSize) {
  ScreenCapturerDxgi capturer;
  capturer.setDrawCursor(false);
  ASSERT_EQ(capturer.initialize(1, nullptr), 0);
  ASSERT_NE(drain(capturer), nullptr);
  ASSERT_TRUE(display_.setOutputMode("DUMMY1", 800, 600, kMonitor1X, 0)) << display_.lastError();
  EXPECT_EQ(capturer.captureFrame(200), nullptr);
  EXPECT_FALSE(capturer.isInitialized());
  capturer.release();
  ASSERT_EQ(capturer.initialize(1, nullptr), 0);
  std::shared_ptr<IVideoFrame> frame = drain(capturer);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->width(), 800);
  EXPECT_EQ(frame->height(), 600);
}

TEST_F(ScreenCapturerDxgiTest, ReinitialisingStaysOnTheBoundMonitorWhenScreensAreRenumbered) {
  test_support::LogCapture logs;
  ScreenCapturerDxgi capturer;
  capturer.setDrawCursor(false);
  ASSERT_EQ(capturer.initialize(1, nullptr), 0);
  ASSERT_EQ(capturer.boundMonitorName(), "DUMMY1");
  capturer.release();
  // Index 1 now names DUMMY10: DUMMY0 is off, and DUMMY10 sorts after DUMMY1.
  ASSERT_TRUE(display_.setOutputMode("DUMMY10", 320, 240, kMonitor1X + kMonitor1Width, 0))
      << display_.lastError();
  ASSERT_TRUE(display_.disableOutput("DUMMY0")) << display_.lastError();
  ASSERT_EQ(capturer.initialize(1, nullptr), 0);
  EXPECT_EQ(capturer.boundMonitorName(), "DUMMY1");
  EXPECT_EQ(capturer.outputRect().width, kMonitor1Width);
  EXPECT_TRUE(logs.contains("Screen 1 now indexes DUMMY10, but staying bound to DUMMY1"));

  // With the bound monitor gone the requested index decides again.
  capturer.release();
  ASSERT_TRUE(display_.disableOutput("DUMMY1")) << display_.lastError();
  ASSERT_EQ(capturer.initialize(1, nullptr), 0);
  EXPECT_TRUE(logs.contains("Screen 1 not found (1 attached); falling back to screen 0 (DUMMY10)"));
  EXPECT_EQ(capturer.boundMonitorName(), "DUMMY10");
  EXPECT_EQ(capturer.screenIndex(), 0);
}

TEST_F(ScreenCapturerDxgiTest, InvalidIndexFallsBackToTheFirstScreenAndBecomesTheStoredIndex) {
  test_support::LogCapture logs;
  ScreenCapturerDxgi capturer;
  capturer.setDrawCursor(false);
  ASSERT_EQ(capturer.initialize(2, nullptr), 0);
  EXPECT_EQ(capturer.screenIndex(), 0);
  EXPECT_EQ(capturer.boundMonitorName(), "DUMMY0");
  EXPECT_TRUE(logs.contains("Screen 2 not found (2 attached); falling back to screen 0 (DUMMY0)"));
}

TEST_F(ScreenCapturerDxgiTest, AttachesACpuCopyWhileEncodersAskForIt) {
  draw(test_support::quadrantPattern(kMonitor1X, 0, kMonitor1Width, kMonitor1Height));
  halvo::internal::setCpuFrameCopyRequired(true);
  ScreenCapturerDxgi capturer;
  capturer.setDrawCursor(false);
  ASSERT_EQ(capturer.initialize(1, nullptr), 0);
  std::shared_ptr<IVideoFrame> frame = drain(capturer);
  halvo::internal::setCpuFrameCopyRequired(false);
  ASSERT_NE(frame, nullptr);
  auto texture_frame = std::dynamic_pointer_cast<D3D11TextureFrame>(frame);
  ASSERT_NE(texture_frame, nullptr);
  EXPECT_TRUE(texture_frame->hasCpuBgraCopy());
  EXPECT_TRUE(texture_frame->sourceAdapterKnown());
  std::shared_ptr<IVideoFrame> i420 = frame->toI420();
  ASSERT_NE(i420, nullptr);
  EXPECT_EQ(i420->width(), kMonitor1Width);
}

// The CPU copies come from a pool: frames still held (queued for an encoder, retained for a
// replay) keep their own pictures while later ones are captured, in their copies and in what they
// convert to; a replay carries its original's copy.
TEST_F(ScreenCapturerDxgiTest, CpuCopiesOfFramesInFlightKeepTheirOwnPictures) {
  halvo::internal::setCpuFrameCopyRequired(true);
  ScreenCapturerDxgi capturer;
  capturer.setDrawCursor(false);
  ASSERT_EQ(capturer.initialize(1, nullptr), 0);
  auto centre = [](const std::shared_ptr<IVideoFrame>& frame) {
    auto texture = std::dynamic_pointer_cast<D3D11TextureFrame>(frame);
    const std::vector<uint8_t>& bytes = texture->cpuBgraBytes();
    const size_t at = static_cast<size_t>(texture->cpuBgraHeight() / 2) * texture->cpuBgraStride() +
                      static_cast<size_t>(texture->cpuBgraWidth() / 2) * 4;
    return (uint32_t{bytes[at + 2]} << 16) | (uint32_t{bytes[at + 1]} << 8) | bytes[at];
  };
  const uint32_t colours[] = {0xff0000, 0x00ff00, 0x0000ff, 0xffff00, 0x00ffff};
  std::vector<std::shared_ptr<IVideoFrame>> held;
  std::shared_ptr<IVideoFrame> replay;
  for (uint32_t colour : colours) {
    draw({{kMonitor1X, 0, kMonitor1Width, kMonitor1Height, colour}});
    std::shared_ptr<IVideoFrame> frame = drain(capturer);
    ASSERT_NE(frame, nullptr);
    ASSERT_TRUE(std::dynamic_pointer_cast<D3D11TextureFrame>(frame)->hasCpuBgraCopy());
    held.push_back(frame);
    if (!replay) {
      replay = halvo::internal::withTimestamp(std::dynamic_pointer_cast<D3D11TextureFrame>(frame),
                                              frame->timestampNs() + 1000, capturer.sharedOutput());
      ASSERT_NE(replay, nullptr);
      EXPECT_EQ(std::dynamic_pointer_cast<D3D11TextureFrame>(replay)->cpuBgraCopy(),
                std::dynamic_pointer_cast<D3D11TextureFrame>(frame)->cpuBgraCopy());
    }
    // Frames let go of return their copies for the next captures.
    if (held.size() > 3) held.erase(held.begin() + 1);
  }
  halvo::internal::setCpuFrameCopyRequired(false);
  ASSERT_EQ(held.size(), 3u);
  const uint32_t expected[] = {colours[0], colours[3], colours[4]};
  for (size_t i = 0; i < held.size(); ++i) {
    EXPECT_EQ(centre(held[i]), expected[i]) << i;
    // The I420 form comes from the copy, though the frame's texture took later images.
    std::shared_ptr<IVideoFrame> i420 = held[i]->toI420();
    ASSERT_NE(i420, nullptr);
    const uint8_t luma = i420->dataY()[static_cast<size_t>(i420->height() / 2) * i420->strideY() + i420->width() / 2];
    const int r = (expected[i] >> 16) & 0xff, g = (expected[i] >> 8) & 0xff, b = expected[i] & 0xff;
    EXPECT_NEAR(luma, 16 + (66 * r + 129 * g + 25 * b + 128) / 256, 2) << i;
  }
  EXPECT_EQ(centre(replay), colours[0]);
}

// The capturer writes its two textures by turns. A frame read after later captures gives the
// capturer's newest image, as the encoders take it: one whose texture took a later image, one
// whose texture still holds its own older image, and a replay of either, read in any order, never
// show an image older than one read before them (an encoder that fell behind showed the later
// picture at this frame's time and the older one after it), nor nothing (an idle replay of a
// screen that stopped gave the encoder no picture until the next change).
TEST_F(ScreenCapturerDxgiTest, AFrameReadAfterLaterCapturesGivesTheNewestImage) {
  ScreenCapturerDxgi capturer;
  capturer.setDrawCursor(false);
  ASSERT_EQ(capturer.initialize(1, nullptr), 0);
  draw({{kMonitor1X, 0, kMonitor1Width, kMonitor1Height, 0xff0000}});
  std::shared_ptr<IVideoFrame> first = drain(capturer);
  ASSERT_NE(first, nullptr);
  const ScreenImage red = grabMonitor1();
  std::shared_ptr<IVideoFrame> replay = halvo::internal::withTimestamp(
      std::dynamic_pointer_cast<D3D11TextureFrame>(first), first->timestampNs() + 1000, capturer.sharedOutput());
  ASSERT_NE(replay, nullptr);
  EXPECT_EQ(framePixels(replay).pixels, red.pixels) << "a replay of the newest frame";
  const std::vector<std::shared_ptr<IVideoFrame>> later = captureUntilTextureReused(capturer, *first);
  ASSERT_FALSE(later.empty());
  ASSERT_EQ(later.back()->texture(), first->texture());
  ASSERT_GE(later.size(), 2u);
  const std::shared_ptr<IVideoFrame> older = later[later.size() - 2];
  ASSERT_NE(older->texture(), first->texture()) << "a frame whose texture still holds its own image";
  const ScreenImage newest = grabMonitor1();
  const auto centreLuma = [](const std::shared_ptr<IVideoFrame>& i420) {
    return i420->dataY()[static_cast<size_t>(i420->height() / 2) * i420->strideY() + i420->width() / 2];
  };
  const std::shared_ptr<IVideoFrame> newest_i420 = later.back()->toI420();
  ASSERT_NE(newest_i420, nullptr);
  for (const auto& [what, frame] : {std::pair<const char*, std::shared_ptr<IVideoFrame>>{"the first", first},
                                    {"its replay", replay},
                                    {"the one before the newest", older},
                                    {"the newest", later.back()}}) {
    SCOPED_TRACE(what);
    EXPECT_EQ(framePixels(frame).pixels, newest.pixels);
    const std::shared_ptr<IVideoFrame> i420 = frame->toI420();
    ASSERT_NE(i420, nullptr);
    EXPECT_EQ(centreLuma(i420), centreLuma(newest_i420));
    EXPECT_EQ(i420->timestampNs(), frame->timestampNs()) << "the picture keeps the frame's time";
  }
  std::vector<uint8_t> bytes;
  int pitch = 0, width = 0, height = 0;
  EXPECT_TRUE(std::dynamic_pointer_cast<D3D11TextureFrame>(first)->readBackBGRA(bytes, pitch, width, height));
}

// Where the capturer's newest image has another size (the output size changed), a frame read after
// its texture took a later image gives no picture rather than an image out of order.
TEST_F(ScreenCapturerDxgiTest, AFrameWhoseTextureTookALaterImageOfAnotherSizeGivesNoPicture) {
  ScreenCapturerDxgi capturer;
  capturer.setDrawCursor(false);
  ASSERT_EQ(capturer.initialize(1, nullptr), 0);
  draw({{kMonitor1X, 0, kMonitor1Width, kMonitor1Height, 0xff0000}});
  std::shared_ptr<IVideoFrame> first = drain(capturer);
  ASSERT_NE(first, nullptr);
  const std::vector<std::shared_ptr<IVideoFrame>> later = captureUntilTextureReused(capturer, *first);
  ASSERT_FALSE(later.empty());
  ASSERT_EQ(later.back()->texture(), first->texture());
  // The record still names the first frame's texture with its later image, but no newest image of
  // the frame's size.
  {
    const std::shared_ptr<halvo::internal::SharedOutputLatest> output = capturer.sharedOutput();
    std::lock_guard<std::mutex> lock(output->mutex);
    output->latestWidth = kMonitor1Width / 2;
  }
  EXPECT_EQ(first->toI420(), nullptr);
  EXPECT_EQ(first->toRGBA(), nullptr);
  std::vector<uint8_t> bytes;
  int pitch = 0, width = 0, height = 0;
  EXPECT_FALSE(std::dynamic_pointer_cast<D3D11TextureFrame>(first)->readBackBGRA(bytes, pitch, width, height));
}

// The centre sample of each plane of a frame's I420 form, as an encoder converts it; none when the
// frame gives no picture.
struct Yuv {
  int y = 0;
  int u = 0;
  int v = 0;
  bool operator==(const Yuv& other) const { return y == other.y && u == other.u && v == other.v; }
};

std::string describeYuv(const std::optional<Yuv>& yuv) {
  if (!yuv)
    return "no picture";
  return "Y=" + std::to_string(yuv->y) + " U=" + std::to_string(yuv->u) + " V=" + std::to_string(yuv->v);
}

std::optional<Yuv> centreYuv(const std::shared_ptr<IVideoFrame>& frame) {
  const std::shared_ptr<IVideoFrame> i420 = frame->toI420();
  if (!i420)
    return std::nullopt;
  const int x = i420->width() / 2;
  const int y = i420->height() / 2;
  return Yuv{i420->dataY()[static_cast<size_t>(y) * i420->strideY() + x],
             i420->dataU()[static_cast<size_t>(y / 2) * i420->strideU() + x / 2],
             i420->dataV()[static_cast<size_t>(y / 2) * i420->strideV() + x / 2]};
}

// The centre of the I420 form of a picture of one colour, converted as a frame's CPU copy is.
Yuv yuvOfColour(uint32_t rgb) {
  std::vector<uint8_t> bytes;
  for (int i = 0; i < 16; ++i)
    bytes.insert(bytes.end(), {static_cast<uint8_t>(rgb), static_cast<uint8_t>(rgb >> 8),
                               static_cast<uint8_t>(rgb >> 16), 0xff});
  const std::shared_ptr<D3D11TextureFrame> frame = halvo::internal::makeD3D11TextureFrame(
      nullptr, nullptr, 4, 4, 0, 0, nullptr, halvo::internal::DXGI_FORMAT_B8G8R8A8_UNORM, nullptr, nullptr);
  frame->setCpuBgraCopy(std::move(bytes), 16, 4, 4);
  const std::optional<Yuv> yuv = centreYuv(frame);
  EXPECT_TRUE(yuv);
  return yuv.value_or(Yuv{});
}

ScreenImage solid(uint32_t rgb) {
  ScreenImage image;
  image.width = kMonitor1Width;
  image.height = kMonitor1Height;
  image.pixels.assign(static_cast<size_t>(image.width) * image.height, rgb);
  return image;
}

// A recovery releases the capturer and initialises it again, on a new device, while frames captured
// before it may still be read: queued behind a software encoder or a frame callback, or retained
// for a replay. Such a frame gives its own picture while its texture still holds it, and none
// once the texture took a later image, in each of its conversions: never the new device's picture,
// nor the black of a staging texture that a copy across devices left empty.
TEST_F(ScreenCapturerDxgiTest, AFrameCapturedBeforeARecoveryGivesItsOwnPictureOrNone) {
  ScreenCapturerDxgi capturer;
  capturer.setDrawCursor(false);
  ASSERT_EQ(capturer.initialize(1, nullptr), 0);
  draw({{kMonitor1X, 0, kMonitor1Width, kMonitor1Height, 0xff0000}});
  const std::shared_ptr<IVideoFrame> red = drain(capturer);
  ASSERT_NE(red, nullptr);
  ASSERT_TRUE(framePixels(red).pixels == solid(0xff0000).pixels);
  // Green, then blue into the red frame's texture.
  const std::vector<std::shared_ptr<IVideoFrame>> later = captureUntilTextureReused(capturer, *red);
  ASSERT_EQ(later.size(), 2u);
  ASSERT_EQ(later[1]->texture(), red->texture());
  const std::shared_ptr<IVideoFrame> replay = halvo::internal::withTimestamp(
      std::dynamic_pointer_cast<D3D11TextureFrame>(later[1]), later[1]->timestampNs() + 1000,
      capturer.sharedOutput());
  ASSERT_NE(replay, nullptr);

  capturer.release();
  ASSERT_EQ(capturer.initialize(1, nullptr), 0);
  draw({{kMonitor1X, 0, kMonitor1Width, kMonitor1Height, 0xff00ff}});
  const std::shared_ptr<IVideoFrame> magenta = drain(capturer);
  ASSERT_NE(magenta, nullptr);
  ASSERT_NE(magenta->device(), red->device()) << "the capturer was initialised on a new device";
  ASSERT_EQ(magenta->width(), red->width());
  ASSERT_TRUE(framePixels(magenta).pixels == solid(0xff00ff).pixels);
  // The new device's picture is read first, as an encoder reads the newest frames between the old.
  ASSERT_TRUE(centreYuv(magenta) == yuvOfColour(0xff00ff))
      << describeYuv(centreYuv(magenta)) << " vs " << describeYuv(yuvOfColour(0xff00ff));

  struct Row {
    const char* what;
    std::shared_ptr<IVideoFrame> frame;
    uint32_t own;
    bool holdsIt;  // its texture still holds its image
    const char* property;
  };
  const Row rows[] = {
      {"the red frame, whose texture took blue", red, 0xff0000, false, "red_frame_after_recovery"},
      {"the green frame", later[0], 0x00ff00, true, "green_frame_after_recovery"},
      {"the blue frame", later[1], 0x0000ff, true, "blue_frame_after_recovery"},
      {"the blue frame's replay", replay, 0x0000ff, true, "blue_replay_after_recovery"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::optional<Yuv> yuv = centreYuv(row.frame);
    RecordProperty(row.property, describeYuv(yuv));
    const std::optional<Yuv> expected = row.holdsIt ? std::optional<Yuv>(yuvOfColour(row.own)) : std::nullopt;
    EXPECT_TRUE(yuv == expected) << "converted to " << describeYuv(yuv) << " where its own picture is "
                                 << describeYuv(yuvOfColour(row.own)) << ", the new device's "
                                 << describeYuv(yuvOfColour(0xff00ff));
    const ScreenImage pixels = framePixels(row.frame);
    EXPECT_TRUE(row.holdsIt ? pixels.pixels == solid(row.own).pixels : pixels.empty())
        << describeDifferences(pixels, solid(row.own));
    std::vector<uint8_t> bytes;
    int pitch = 0, width = 0, height = 0;
    const bool read = std::dynamic_pointer_cast<D3D11TextureFrame>(row.frame)->readBackBGRA(bytes, pitch, width, height);
    std::optional<uint32_t> centre;
    if (read) {
      const size_t at = static_cast<size_t>(height / 2) * pitch + static_cast<size_t>(width / 2) * 4;
      centre = (uint32_t{bytes[at + 2]} << 16) | (uint32_t{bytes[at + 1]} << 8) | bytes[at];
    }
    EXPECT_TRUE(centre == (row.holdsIt ? std::optional<uint32_t>(row.own) : std::nullopt))
        << "the BGRA read gave " << (centre ? test_support::describeColor(*centre) : "nothing");
  }
}

// Stops the capturer at its encode-stage stamp after a composition's keyed mutex was let go: the
// moment a reader that took the texture from the record earlier gets in.
class ReleasedImageHook final : public halvo::internal::EncodeStageStamps {
 public:
  void stamp(int64_t, int stage) override {
    if (stage == 1 && onReleased) {
      std::function<void()> once = std::move(onReleased);
      onReleased = nullptr;
      once();
    }
  }

  std::function<void()> onReleased;
};

// The capturer writes its two textures by turns. A reader that took the record's newest texture
// and got its keyed mutex only after the capturer wrote a later image into it sees that image; a
// read after it must not go back to the image before, which the other texture holds.
TEST_F(ScreenCapturerDxgiTest, AReadAfterALateReaderOfTheNewestTextureNeverGoesBack) {
  auto hook = std::make_shared<ReleasedImageHook>();
  struct Restore {
    ~Restore() { halvo::internal::installCaptureDiagnostics(halvo::internal::CaptureDiagnostics()); }
  } restore;
  halvo::internal::CaptureDiagnostics diagnostics;
  diagnostics.stages = hook;
  halvo::internal::installCaptureDiagnostics(diagnostics);
  ScreenCapturerDxgi capturer;
  capturer.setDrawCursor(false);
  ASSERT_EQ(capturer.initialize(1, nullptr), 0);
  draw({{kMonitor1X, 0, kMonitor1Width, kMonitor1Height, 0xff0000}});
  const std::shared_ptr<IVideoFrame> first = drain(capturer);
  ASSERT_NE(first, nullptr);
  draw({{kMonitor1X, 0, kMonitor1Width, kMonitor1Height, 0x00ff00}});
  const std::shared_ptr<IVideoFrame> second = drain(capturer);
  ASSERT_NE(second, nullptr);
  ASSERT_NE(second->texture(), first->texture());
  const ScreenImage green = grabMonitor1();
  // The next image goes into the first frame's texture.
  auto* reused = static_cast<ID3D11Texture2D*>(first->texture());

  bool hooked = false;
  ScreenImage late;
  ScreenImage next;
  hook->onReleased = [&] {
    hooked = true;
    rtc::scoped_refptr<halvo::internal::IDXGIKeyedMutex> keyed = reused->keyedMutex();
    // The capturer let go of it: a reader waiting for it gets it at once.
    if (keyed->AcquireSync(0, 0) != 0) {
      ADD_FAILURE() << "the capturer still holds the texture it wrote";
      return;
    }
    late.width = kMonitor1Width;
    late.height = kMonitor1Height;
    for (int y = 0; y < late.height; ++y) {
      const auto* row = reinterpret_cast<const uint32_t*>(reused->sliceData(0) + y * reused->rowPitch());
      for (int x = 0; x < late.width; ++x)
        late.pixels.push_back(row[x] & 0xffffffu);
    }
    keyed->ReleaseSync(0);
    next = framePixels(second);
  };
  draw({{kMonitor1X, 0, kMonitor1Width, kMonitor1Height, 0x0000ff}});
  const std::shared_ptr<IVideoFrame> third = drain(capturer);
  ASSERT_NE(third, nullptr);
  ASSERT_TRUE(hooked);
  ASSERT_EQ(third->texture(), first->texture());
  ASSERT_FALSE(late.empty());
  ASSERT_FALSE(late.pixels == green.pixels) << "the late reader got the later image";
  EXPECT_TRUE(next.pixels == late.pixels) << "the read after the late reader: " << describeDifferences(next, late);
}

TEST_F(ScreenCapturerDxgiTest, ReplayCopyIsRefusedOnceTheOutputSizeChanged) {
  ScreenCapturerDxgi capturer;
  capturer.setDrawCursor(false);
  ASSERT_EQ(capturer.initialize(1, nullptr), 0);
  auto frame = std::dynamic_pointer_cast<D3D11TextureFrame>(drain(capturer));
  ASSERT_NE(frame, nullptr);
  std::shared_ptr<IVideoFrame> replay =
      halvo::internal::withTimestamp(frame, frame->timestampNs() + 1000000, capturer.sharedOutput());
  ASSERT_NE(replay, nullptr);
  EXPECT_EQ(replay->texture(), frame->texture());
  EXPECT_EQ(replay->timestampNs(), frame->timestampNs() + 1000000);

  capturer.setOutputSize(320, 240);
  EXPECT_EQ(halvo::internal::withTimestamp(frame, frame->timestampNs() + 2000000,
                                           capturer.sharedOutput()),
            nullptr);
}

}  // namespace
}  // namespace capture_test
