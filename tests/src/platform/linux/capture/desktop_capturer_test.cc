#include "tests/src/platform/linux/capture/capture_test_display.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/capture/capture_clock.h"
#include "platform/linux/capture/capture_diagnostics.h"
#include "platform/linux/capture/capture_pacing.h"
#include "platform/linux/gpu/d3d11_texture_frame.h"
#include "platform/linux/capture/desktop_capturer_win.h"
#include "platform/linux/capture/desktop_duplication.h"
#include "tests/support/log_capture.h"

namespace capture_test {
namespace {

using halvo::CursorUpdate;
using halvo::DesktopCaptureConfig;
using halvo::IVideoFrame;
using halvo::VideoFrameType;
using halvo::internal::CaptureClock;
using halvo::internal::CaptureTimingRecorder;
using halvo::internal::DesktopCapturerWindows;
using std::chrono::seconds;

constexpr auto kWait = seconds(20);

// Collects what the capture thread hands out and lets the test wait for it.
class Sink {
 public:
  void onFrame(const std::shared_ptr<IVideoFrame>& frame) {
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.push_back(frame);
    if (frames_.size() > 64)
      frames_.pop_front();
    ++total_;
    changed_.notify_all();
  }

  void onError(int code, const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    errors_.emplace_back(code, message);
    changed_.notify_all();
  }

  void onCursor(const CursorUpdate& update) {
    std::lock_guard<std::mutex> lock(mutex_);
    cursors_.push_back(update);
    changed_.notify_all();
  }

  // Waits for a frame that satisfies `accept` among those arriving from now on.
  std::shared_ptr<IVideoFrame> waitForFrame(
      const std::function<bool(const std::shared_ptr<IVideoFrame>&)>& accept) {
    std::unique_lock<std::mutex> lock(mutex_);
    uint64_t seen = total_;
    std::shared_ptr<IVideoFrame> found;
    changed_.wait_for(lock, kWait, [&] {
      while (seen < total_) {
        const std::shared_ptr<IVideoFrame>& frame = frames_[frames_.size() - (total_ - seen)];
        ++seen;
        if (accept(frame)) {
          found = frame;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  bool waitForFrames(uint64_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t target = total_ + count;
    return changed_.wait_for(lock, kWait, [&] { return total_ >= target; });
  }

  bool waitForError() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return !errors_.empty(); });
  }

  bool waitForCursors(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return cursors_.size() >= count; });
  }

  std::vector<std::pair<int, std::string>> errors() {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
  }

  std::vector<CursorUpdate> cursors() {
    std::lock_guard<std::mutex> lock(mutex_);
    return cursors_;
  }

  std::vector<std::shared_ptr<IVideoFrame>> recentFrames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return {frames_.begin(), frames_.end()};
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<IVideoFrame>> frames_;
  uint64_t total_ = 0;
  std::vector<std::pair<int, std::string>> errors_;
  std::vector<CursorUpdate> cursors_;
};

class DesktopCapturerTest : public CaptureDisplayTest {
 protected:
  void attach(DesktopCapturerWindows& capturer) {
    capturer.setFrameCallback([this](const std::shared_ptr<IVideoFrame>& f) { sink_.onFrame(f); });
    capturer.setErrorCallback([this](int code, const std::string& m) { sink_.onError(code, m); });
  }

  bool showsMonitor1(const std::shared_ptr<IVideoFrame>& frame) {
    return frame->width() == kMonitor1Width && frame->height() == kMonitor1Height &&
           framePixels(frame).pixels == expected_.pixels;
  }

  Sink sink_;
  test_support::ScreenImage expected_;
};

TEST_F(DesktopCapturerTest, LifecycleRulesBeforeAndAfterInitialise) {
  test_support::LogCapture logs;
  DesktopCapturerWindows capturer;
  EXPECT_EQ(capturer.start(), -1);
  EXPECT_TRUE(logs.contains("Not initialized"));
  EXPECT_EQ(capturer.selectedScreen(), 0);
  EXPECT_EQ(capturer.selectedWindow(), 0u);
  EXPECT_EQ(capturer.screenX(), 0);
  EXPECT_EQ(capturer.enumerateScreens().size(), 2u);

  DesktopCaptureConfig config;
  config.fps = 0;
  config.method = 3;
  EXPECT_EQ(capturer.initialize(config), 0);
  EXPECT_EQ(capturer.frameRate(), 30);
  EXPECT_TRUE(logs.contains("DesktopCapturerWindows: invalid fps=0, clamping to 30"));
  EXPECT_TRUE(logs.contains("WGC / DXGI_HOOK capture has been removed"));
  EXPECT_TRUE(logs.contains("DesktopCapturerWindows initialized (method=DXGI)"));
  // A second initialise keeps the first configuration.
  config.fps = 15;
  EXPECT_EQ(capturer.initialize(config), 0);
  EXPECT_EQ(capturer.frameRate(), 30);

  config.fps = -4;
  EXPECT_EQ(capturer.updateConfig(config), 0);
  EXPECT_EQ(capturer.frameRate(), 30);
  EXPECT_TRUE(logs.contains("DesktopCapturerWindows::updateConfig: invalid fps=-4, clamping to 30"));

  EXPECT_EQ(capturer.selectWindow(0), -1);
  EXPECT_EQ(capturer.selectWindow(0x7fffff0), -1);
  EXPECT_EQ(capturer.sourceType(), 1);
  capturer.release();
  EXPECT_FALSE(capturer.isInitialized());
  EXPECT_EQ(capturer.start(), -1);
}

TEST_F(DesktopCapturerTest, CapturesTheSelectedScreenAsTextureFramesAndSwitchesWhileRunning) {
  draw(test_support::quadrantPattern(kMonitor1X, 0, kMonitor1Width, kMonitor1Height));
  DesktopCapturerWindows capturer;
  attach(capturer);
  DesktopCaptureConfig config;
  config.fps = 60;
  config.captureCursor = false;
  ASSERT_EQ(capturer.initialize(config), 0);
  ASSERT_EQ(capturer.selectScreen(1), 0);
  EXPECT_EQ(capturer.selectedScreen(), 1);
  EXPECT_EQ(capturer.screenX(), kMonitor1X);
  EXPECT_EQ(capturer.width(), kMonitor1Width);
  EXPECT_EQ(capturer.height(), kMonitor1Height);
  ASSERT_EQ(capturer.start(), 0);
  EXPECT_EQ(capturer.start(), 0);
  EXPECT_TRUE(capturer.isCapturing());

  expected_ = grab(kMonitor1X, 0, kMonitor1Width, kMonitor1Height);
  std::shared_ptr<IVideoFrame> frame = sink_.waitForFrame([&](const auto& f) { return showsMonitor1(f); });
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->type(), VideoFrameType::D3D11Texture);

  ASSERT_EQ(capturer.selectScreen(0), 0);
  EXPECT_TRUE(capturer.isCapturing());
  EXPECT_EQ(capturer.screenX(), 0);
  frame = sink_.waitForFrame([](const auto& f) { return f->width() == kMonitor0Width; });
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(capturer.stop(), 0);
  EXPECT_FALSE(capturer.isCapturing());
}

TEST_F(DesktopCapturerTest, StillScreenIsReplayedWithNewerTimestampsOnTheSameTexture) {
  DesktopCapturerWindows capturer;
  attach(capturer);
  DesktopCaptureConfig config;
  config.captureCursor = false;
  ASSERT_EQ(capturer.initialize(config), 0);
  ASSERT_EQ(capturer.selectScreen(1), 0);
  ASSERT_EQ(capturer.start(), 0);
  ASSERT_TRUE(sink_.waitForFrames(6));
  capturer.stop();
  std::vector<std::shared_ptr<IVideoFrame>> frames = sink_.recentFrames();
  ASSERT_GE(frames.size(), 6u);
  // Nothing changed on the screen: after the first frame everything is a replay of it.
  for (size_t i = 1; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i]->texture(), frames[0]->texture());
    EXPECT_GE(frames[i]->timestampNs(), frames[i - 1]->timestampNs() + 1000000);
  }
  for (size_t i = 2; i < frames.size(); ++i)
    EXPECT_GE(frames[i]->timestampNs() - frames[i - 1]->timestampNs(), 40000000) << i;
}

// The monitor moves: the duplication is lost, and the capturer is released and initialised again
// on a new device, of the same size. The frames delivered before it and converted after it (a
// software encoder's backlog) give their own picture or none, never black nor the new device's
// picture; and the replays of the still screen after it show the screen as it is.
TEST_F(DesktopCapturerTest, ARecoveryOnANewDeviceLeavesEarlierFramesTheirPictureAndReplaysTheNewScreen) {
  draw({{kMonitor1X, 0, kMonitor1Width, kMonitor1Height, 0xff0000}});
  test_support::LogCapture logs;
  DesktopCapturerWindows capturer;
  attach(capturer);
  DesktopCaptureConfig config;
  config.captureCursor = false;
  ASSERT_EQ(capturer.initialize(config), 0);
  ASSERT_EQ(capturer.selectScreen(1), 0);
  ASSERT_EQ(capturer.start(), 0);
  expected_ = grab(kMonitor1X, 0, kMonitor1Width, kMonitor1Height);
  const test_support::ScreenImage red = expected_;
  ASSERT_NE(sink_.waitForFrame([&](const auto& f) { return showsMonitor1(f); }), nullptr);
  // The first picture and replays of it, held as an encoder's queue would hold them.
  ASSERT_TRUE(sink_.waitForFrames(2));
  const std::vector<std::shared_ptr<IVideoFrame>> before = sink_.recentFrames();

  constexpr int kMovedX = kMonitor1X + 160;
  ASSERT_TRUE(display_.setOutputMode("DUMMY1", kMonitor1Width, kMonitor1Height, kMovedX, 0))
      << display_.lastError();
  draw({{kMovedX, 0, kMonitor1Width, kMonitor1Height, 0x00ff00}});
  expected_ = grab(kMovedX, 0, kMonitor1Width, kMonitor1Height);
  const std::shared_ptr<IVideoFrame> green =
      sink_.waitForFrame([&](const auto& f) { return showsMonitor1(f); });
  ASSERT_NE(green, nullptr);
  ASSERT_TRUE(logs.contains("DXGI screen capturer released"));
  ASSERT_NE(green->device(), before.back()->device()) << "the recovery made a new device";
  // The screen stays still: replays follow.
  ASSERT_TRUE(sink_.waitForFrames(3));
  capturer.stop();

  const std::vector<std::shared_ptr<IVideoFrame>> frames = sink_.recentFrames();
  const auto first_green = std::find(frames.begin(), frames.end(), green);
  ASSERT_NE(first_green, frames.end());
  ASSERT_GE(frames.end() - first_green, 4);
  for (auto it = first_green; it != frames.end(); ++it) {
    SCOPED_TRACE(testing::Message() << "delivery " << (it - first_green) << " after the first green picture");
    const test_support::ScreenImage pixels = framePixels(*it);
    EXPECT_TRUE(pixels.pixels == expected_.pixels) << describeDifferences(pixels, expected_);
  }
  for (size_t i = 0; i < before.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "frame " << i << " delivered before the recovery");
    const test_support::ScreenImage pixels = framePixels(before[i]);
    if (!pixels.empty()) {
      EXPECT_TRUE(pixels.pixels == red.pixels) << describeDifferences(pixels, red);
    }
  }
}

TEST_F(DesktopCapturerTest, SeparateCursorTravelsAsUpdatesNotInTheFrames) {
  Cursor cursor = makeTwoColourCursor(x(), 0xff00ff, 0x00ffff, 2, 2);
  XDefineCursor(x(), root(), cursor);
  warpPointer(kMonitor1X + 20, 20);
  DesktopCapturerWindows capturer;
  attach(capturer);
  capturer.setCursorCallback([this](const CursorUpdate& u) { sink_.onCursor(u); });
  capturer.setSeparateCursor(true);
  ASSERT_EQ(capturer.initialize(DesktopCaptureConfig()), 0);
  ASSERT_EQ(capturer.selectScreen(1), 0);
  ASSERT_EQ(capturer.start(), 0);
  ASSERT_TRUE(sink_.waitForCursors(1));
  expected_ = grab(kMonitor1X, 0, kMonitor1Width, kMonitor1Height);
  ASSERT_NE(sink_.waitForFrame([&](const auto& f) { return showsMonitor1(f); }), nullptr);
  warpPointer(kMonitor1X + 50, 60);
  ASSERT_TRUE(sink_.waitForCursors(2));
  capturer.stop();
  const std::vector<CursorUpdate> updates = sink_.cursors();
  EXPECT_TRUE(updates[0].hasShape);
  EXPECT_EQ(updates[0].x, 18);
  EXPECT_FALSE(updates[1].hasShape);
  EXPECT_EQ(updates[1].x, 48);
  EXPECT_EQ(updates[1].y, 58);
  XUndefineCursor(x(), root());
  XFreeCursor(x(), cursor);
}

TEST_F(DesktopCapturerTest, WithoutSharedMemoryItFallsBackToImageReadsOnTheSameMonitor) {
  draw(test_support::quadrantPattern(kMonitor1X, 0, kMonitor1Width, kMonitor1Height));
  test_support::LogCapture logs;
  DesktopCapturerWindows capturer;
  attach(capturer);
  DesktopCaptureConfig config;
  config.captureCursor = false;
  ASSERT_EQ(capturer.initialize(config), 0);
  ASSERT_EQ(capturer.selectScreen(1), 0);
  ASSERT_EQ(capturer.start(), 0);
  ASSERT_NE(sink_.waitForFrame([](const auto& f) { return f->type() == VideoFrameType::D3D11Texture; }),
            nullptr);

  halvo::internal::forceShmUnavailableForTesting(true);
  expected_ = grab(kMonitor1X, 0, kMonitor1Width, kMonitor1Height);
  std::shared_ptr<IVideoFrame> frame = sink_.waitForFrame(
      [&](const auto& f) { return f->type() == VideoFrameType::BGRA && showsMonitor1(f); });
  ASSERT_NE(frame, nullptr);
  EXPECT_TRUE(logs.contains("DXGI reinit failed (count=4, desktopSync=ok)"));
  EXPECT_TRUE(logs.contains("DXGI reinit failed (count=5, desktopSync=ok)"));
  EXPECT_TRUE(logs.contains("DXGI unusable after 5 tries on the current desktop, falling back to GDI"));
  EXPECT_TRUE(logs.contains("Found matching GDI screen: id=1 name=DUMMY1 at (800,0) 640x480"));
  EXPECT_TRUE(logs.contains("DXGI->GDI fallback: DXGI screenId=1 -> GDI screenId=1"));
  EXPECT_EQ(capturer.selectedScreen(), 1);
  // Plain reads stay in force even though shared memory works again.
  halvo::internal::forceShmUnavailableForTesting(false);
  draw({{kMonitor1X + 5, 5, 20, 20, 0x336699}});
  expected_ = grab(kMonitor1X, 0, kMonitor1Width, kMonitor1Height);
  frame = sink_.waitForFrame([&](const auto& f) { return showsMonitor1(f); });
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->type(), VideoFrameType::BGRA);
  capturer.stop();
  EXPECT_TRUE(sink_.errors().empty());
}

TEST_F(DesktopCapturerTest, WhenNeitherMethodCanCaptureTheErrorCallbackHearsOnce) {
  DesktopCapturerWindows capturer;
  attach(capturer);
  ASSERT_EQ(capturer.initialize(DesktopCaptureConfig()), 0);
  ASSERT_EQ(capturer.selectScreen(1), 0);
  ASSERT_EQ(capturer.start(), 0);
  ASSERT_TRUE(sink_.waitForFrames(1));
  // Both changes land while capture is paused, so the fallback meets them together.
  capturer.stop();
  test_support::LogCapture logs;
  halvo::internal::forceShmUnavailableForTesting(true);
  ASSERT_TRUE(display_.disableOutput("DUMMY1")) << display_.lastError();
  ASSERT_EQ(capturer.start(), 0);
  ASSERT_TRUE(sink_.waitForError());
  capturer.stop();
  const auto errors = sink_.errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].first, halvo::kVideoSourceErrorCaptureFailed);
  EXPECT_EQ(errors[0].second, "Both DXGI and GDI capture failed");
  EXPECT_TRUE(logs.contains("No matching GDI screen found for coordinates (800,0) 640x480, "
                            "falling back to selectedScreenId_=1"));
  EXPECT_TRUE(logs.contains("GDI initialization also failed"));
}

// Xlib ends the process when a connection's server goes away, unless told otherwise: capture
// must turn that into an error for its owner.
TEST_F(DesktopCapturerTest, ServerGoingAwayIsReportedAndTheProcessCarriesOn) {
  DesktopCapturerWindows capturer;
  attach(capturer);
  ASSERT_EQ(capturer.initialize(DesktopCaptureConfig()), 0);
  ASSERT_EQ(capturer.selectScreen(1), 0);
  ASSERT_EQ(capturer.start(), 0);
  ASSERT_TRUE(sink_.waitForFrames(1));
  XCloseDisplay(connection_);
  connection_ = nullptr;
  display_.stop();
  ASSERT_TRUE(sink_.waitForError());
  EXPECT_EQ(sink_.errors()[0].first, halvo::kVideoSourceErrorCaptureFailed);
  capturer.stop();
  capturer.release();
}

TEST_F(DesktopCapturerTest, ClosedTargetWindowEndsCaptureWithAnError) {
  XSetWindowAttributes attributes{};
  attributes.background_pixel = WhitePixel(x(), DefaultScreen(x()));
  Window window = XCreateWindow(x(), root(), 30, 30, 120, 90, 0, CopyFromParent, InputOutput,
                                CopyFromParent, CWBackPixel, &attributes);
  XMapWindow(x(), window);
  XSync(x(), False);
  DesktopCapturerWindows capturer;
  attach(capturer);
  ASSERT_EQ(capturer.initialize(DesktopCaptureConfig()), 0);
  ASSERT_EQ(capturer.selectWindow(window), 0);
  EXPECT_EQ(capturer.sourceType(), 2);
  EXPECT_EQ(capturer.selectedWindow(), window);
  EXPECT_EQ(capturer.selectedScreen(), -1);
  EXPECT_EQ(capturer.width(), 120);
  ASSERT_EQ(capturer.start(), 0);
  ASSERT_NE(sink_.waitForFrame([](const auto& f) { return f->width() == 120 && f->height() == 90; }),
            nullptr);
  XDestroyWindow(x(), window);
  XSync(x(), False);
  ASSERT_TRUE(sink_.waitForError());
  const auto errors = sink_.errors();
  EXPECT_EQ(errors[0].first, halvo::kVideoSourceErrorWindowClosed);
  EXPECT_EQ(errors[0].second, "Target window was closed");
  // The loop ended on its own; capturing is reported until stop.
  EXPECT_TRUE(capturer.isCapturing());
  capturer.stop();
  EXPECT_FALSE(capturer.isCapturing());
}

// The gate's decisions as the capturer reports them, each with the performance-clock time it was
// made at.
struct GateJournal {
  std::mutex mutex;
  std::vector<std::pair<int64_t, int>> decisions;

  std::optional<std::pair<int64_t, int>> last() {
    std::lock_guard<std::mutex> lock(mutex);
    if (decisions.empty())
      return std::nullopt;
    return decisions.back();
  }
};

class GateJournalRecorder final : public CaptureTimingRecorder {
 public:
  explicit GateJournalRecorder(GateJournal* journal) : journal_(journal) {}
  void recordPacing(int64_t, int64_t, int64_t, int64_t, int, int decision) override {
    std::lock_guard<std::mutex> lock(journal_->mutex);
    journal_->decisions.emplace_back(halvo::internal::performanceCounterNowNs(), decision);
  }

 private:
  GateJournal* journal_;
};

// A 200 x 200 square on DUMMY1 that steps through grey levels three apart, each level telling its
// step in the luma of any picture of it.
constexpr int kSquareX = 200;
constexpr int kSquareY = 140;
constexpr int kSquareSide = 200;
constexpr int kMaxSteps = 60;

uint32_t greyOfStep(int step) {
  const uint32_t grey = 30 + 3 * static_cast<uint32_t>(step);
  return grey << 16 | grey << 8 | grey;
}

// The step a picture shows, read from its I420 form as an encoder would convert it: -1 when it
// gives no picture, -2 when its square shows none of the steps.
int stepShown(const std::shared_ptr<IVideoFrame>& frame) {
  const std::shared_ptr<IVideoFrame> i420 = frame->toI420();
  if (!i420)
    return -1;
  const int luma = i420->dataY()[static_cast<size_t>(kSquareY + kSquareSide / 2) * i420->strideY() +
                                 kSquareX + kSquareSide / 2];
  for (int step = 0; step < kMaxSteps; ++step) {
    const int grey = 30 + 3 * step;
    // Full-range grey as the BT.601 conversion gives it.
    if (std::abs(luma - (((66 + 129 + 25) * grey + 0x1080) >> 8)) <= 1)
      return step;
  }
  return -2;
}

// The screen stops on an image the gate held back: a square stepping through grey levels at
// 120 Hz, faster than every delivery rate, then still. Whatever the gate held back, every picture
// delivered after its decision on the screen's last image shows that image: the idle replay
// carries it, through the texture's conversion and through the capturer's CPU copies alike, and a
// picture converted late, after its texture took later images, carries the latest rather than
// nothing.
TEST_F(DesktopCapturerTest, AScreenThatStopsOnAnImageTheGateHeldBackShowsThatImage) {
  struct Row {
    int fps;
    bool cpuCopies;
  };
  std::vector<Row> rows;
  for (const int fps : {10, 15, 25, 30, 60}) {
    rows.push_back({fps, false});
    rows.push_back({fps, true});
  }
  // The hooks and the copy switch are the process's: they go back however the test ends.
  struct Restore {
    ~Restore() {
      halvo::internal::installCaptureDiagnostics(halvo::internal::CaptureDiagnostics());
      halvo::internal::setCpuFrameCopyRequired(false);
    }
  } restore;
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.fps << " fps" << (row.cpuCopies ? ", CPU copies" : ""));
    struct Delivery {
      int64_t atNs;
      int step;
      std::shared_ptr<IVideoFrame> frame;  // texture rows only: copies are not kept alive
    };
    // A run where the gate let the last image through does not show the fault: run again.
    bool held_back = false;
    for (int attempt = 0; attempt < 4 && !held_back; ++attempt) {
      auto journal = std::make_shared<GateJournal>();
      halvo::internal::CaptureDiagnostics hooks;
      hooks.makeTimingRecorder = [journal] { return std::make_unique<GateJournalRecorder>(journal.get()); };
      halvo::internal::installCaptureDiagnostics(hooks);
      halvo::internal::setCpuFrameCopyRequired(row.cpuCopies);
      std::mutex mutex;
      std::condition_variable arrived;
      std::vector<Delivery> deliveries;
      {
        DesktopCapturerWindows capturer;
        capturer.setFrameCallback([&](const std::shared_ptr<IVideoFrame>& frame) {
          const int64_t now = halvo::internal::performanceCounterNowNs();
          const int step = stepShown(frame);
          std::lock_guard<std::mutex> lock(mutex);
          deliveries.push_back({now, step, row.cpuCopies ? nullptr : frame});
          arrived.notify_all();
        });
        DesktopCaptureConfig config;
        config.fps = row.fps;
        config.captureCursor = false;
        ASSERT_EQ(capturer.initialize(config), 0);
        ASSERT_EQ(capturer.selectScreen(1), 0);
        draw({{kMonitor1X + kSquareX, kSquareY, kSquareSide, kSquareSide, greyOfStep(0)}});
        ASSERT_EQ(capturer.start(), 0);
        {
          std::unique_lock<std::mutex> lock(mutex);
          ASSERT_TRUE(arrived.wait_for(lock, kWait, [&] { return !deliveries.empty() && deliveries.back().step == 0; }));
        }
        // 40 steps at 120 Hz, and on until the gate held back the step just drawn.
        const auto begin = std::chrono::steady_clock::now();
        int last_step = 0;
        for (int step = 1; step < kMaxSteps; ++step) {
          std::this_thread::sleep_until(begin + std::chrono::microseconds(step * 1000000 / 120));
          const std::optional<std::pair<int64_t, int>> before = journal->last();
          if (step > 40 && before && before->second != halvo::internal::CapturePacer::kDelivered)
            break;
          draw({{kMonitor1X + kSquareX, kSquareY, kSquareSide, kSquareSide, greyOfStep(step)}});
          last_step = step;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        capturer.stop();
        // Its last image's decision: the last candidate the gate saw.
        const std::optional<std::pair<int64_t, int>> final_decision = journal->last();
        ASSERT_TRUE(final_decision);
        held_back = final_decision->second != halvo::internal::CapturePacer::kDelivered;
        if (!held_back)
          continue;
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<int> after;
        std::optional<int64_t> first_after_ns;
        for (const Delivery& delivery : deliveries) {
          if (delivery.atNs <= final_decision->first)
            continue;
          after.push_back(delivery.step);
          if (!first_after_ns)
            first_after_ns = delivery.atNs - final_decision->first;
        }
        std::string steps;
        for (int step : after)
          steps += " " + std::to_string(step);
        ASSERT_FALSE(after.empty()) << "nothing delivered in the still second";
        EXPECT_TRUE(std::all_of(after.begin(), after.end(), [&](int step) { return step == last_step; }))
            << "step " << last_step << " was the last; the still second showed:" << steps;
        // The first of them is the replay due the replay's wait after the image was held back.
        RecordProperty("first_after_ms_" + std::to_string(row.fps) + (row.cpuCopies ? "_copies" : ""),
                       std::to_string(*first_after_ns / 1000000));
        // Pictures delivered before the last image, converted now that their textures took later
        // images: each gives a picture, none older than its own.
        for (const Delivery& delivery : deliveries) {
          if (!delivery.frame || delivery.step < 0)
            continue;
          const int now_shown = stepShown(delivery.frame);
          EXPECT_GE(now_shown, delivery.step) << "a picture of step " << delivery.step << " converted late";
        }
      }
    }
    EXPECT_TRUE(held_back) << "the gate let the screen's last image through in every attempt";
  }
}

// Time that moves only when the capture thread sleeps, so capture intervals are exact.
class SteppedClock final : public CaptureClock {
 public:
  int64_t performanceNowNs() override { return halvo::internal::performanceCounterNowNs(); }
  int64_t steadyNowNs() override { return now_.load(); }
  void sleepMs(int milliseconds) override {
    now_.fetch_add(int64_t{milliseconds} * 1000000);
    // Let the real server keep pace without making the test depend on it.
    std::this_thread::yield();
  }

 private:
  std::atomic<int64_t> now_{1000000000};
};

TEST_F(DesktopCapturerTest, ImageReadsArePacedByTheConfiguredRateOnTheInjectedClock) {
  halvo::internal::forceShmUnavailableForTesting(true);
  for (const int fps : {30, 60}) {
    SCOPED_TRACE(testing::Message() << fps << " fps");
    auto clock = std::make_shared<SteppedClock>();
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<int64_t> times;
    DesktopCapturerWindows capturer(clock);
    capturer.setFrameCallback([&](const std::shared_ptr<IVideoFrame>&) {
      std::lock_guard<std::mutex> lock(mutex);
      times.push_back(clock->steadyNowNs());
      arrived.notify_all();
    });
    DesktopCaptureConfig config;
    config.fps = fps;
    ASSERT_EQ(capturer.initialize(config), 0);
    ASSERT_EQ(capturer.selectScreen(1), 0);
    ASSERT_EQ(capturer.start(), 0);
    {
      std::unique_lock<std::mutex> lock(mutex);
      arrived.wait_for(lock, kWait, [&] { return times.size() >= 8; });
    }
    capturer.stop();
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_GE(times.size(), 8u);
    // 1000 / fps whole milliseconds between reads: 33 ms at 30 fps, 16 ms at 60.
    for (size_t i = 1; i < times.size(); ++i)
      EXPECT_EQ(times[i] - times[i - 1], int64_t{1000 / fps} * 1000000) << i;
  }
}

}  // namespace
}  // namespace capture_test
