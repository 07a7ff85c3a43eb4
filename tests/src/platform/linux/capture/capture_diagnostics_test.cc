#include "tests/src/platform/linux/capture/capture_test_display.h"

#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/capture/capture_diagnostics.h"
#include "platform/linux/capture/desktop_capturer_win.h"
#include "platform/linux/capture/screen_capturer_dxgi.h"

namespace capture_test {
namespace {

using halvo::IVideoFrame;
using halvo::internal::CaptureDiagnostics;
using halvo::internal::CaptureFrameDump;
using halvo::internal::CaptureTimingRecorder;
using halvo::internal::EncodeStageStamps;
using halvo::internal::ScreenCapturerDxgi;
using halvo::internal::TimestampProbe;

// Everything the capture path reported to the diagnostics hooks.
struct Journal {
  struct Row {
    int64_t call = 0;
    int64_t ret = 0;
    int64_t present = 0;
    uint32_t metadata = 0;
    bool finished = false;
    int64_t timestamp = 0;
    int64_t dirtyArea = 0;
    int outcome = 0;
    int32_t bounds[4] = {};
  };
  struct Pacing {
    int64_t timestamp;
    int decision;
  };
  struct Stamp {
    int64_t key;
    int stage;
    int64_t value;  // -1 for a stamp of the current time
  };

  std::mutex mutex;
  std::vector<Row> rows;
  std::vector<Pacing> pacing;
  std::vector<int64_t> delivered;
  int stopped = 0;
  std::vector<Stamp> stamps;
  std::vector<std::pair<int64_t, uint32_t>> probeValues;
  std::vector<std::vector<uint8_t>> strips;
  struct Picture {
    int width;
    int height;
    int64_t correlationNs;
    std::string label;
    uint32_t probe;  // the pixel at (20, 30) of the monitor as 0xRRGGBB
  };
  std::vector<Picture> pictures;
};

class RecordingTiming final : public CaptureTimingRecorder {
 public:
  explicit RecordingTiming(Journal* journal) : journal_(journal) {}

  uint32_t record(int64_t call, int64_t ret, int64_t present, int64_t, uint32_t,
                  uint32_t metadata) override {
    std::lock_guard<std::mutex> lock(journal_->mutex);
    Journal::Row row;
    row.call = call;
    row.ret = ret;
    row.present = present;
    row.metadata = metadata;
    journal_->rows.push_back(row);
    return static_cast<uint32_t>(journal_->rows.size());
  }
  void setDirtyBounds(uint32_t row, uint8_t, int32_t left, int32_t top, int32_t right,
                      int32_t bottom) override {
    std::lock_guard<std::mutex> lock(journal_->mutex);
    Journal::Row& r = journal_->rows.at(row - 1);
    r.bounds[0] = left;
    r.bounds[1] = top;
    r.bounds[2] = right;
    r.bounds[3] = bottom;
  }
  void finishRow(uint32_t row, int64_t timestamp, int64_t area, int outcome) override {
    std::lock_guard<std::mutex> lock(journal_->mutex);
    Journal::Row& r = journal_->rows.at(row - 1);
    r.finished = true;
    r.timestamp = timestamp;
    r.dirtyArea = area;
    r.outcome = outcome;
  }
  void recordPacing(int64_t timestamp, int64_t, int64_t, int64_t, int, int decision) override {
    std::lock_guard<std::mutex> lock(journal_->mutex);
    journal_->pacing.push_back({timestamp, decision});
  }
  void markDelivered(int64_t timestamp) override {
    std::lock_guard<std::mutex> lock(journal_->mutex);
    journal_->delivered.push_back(timestamp);
  }
  void onCaptureStopped() override {
    std::lock_guard<std::mutex> lock(journal_->mutex);
    ++journal_->stopped;
  }

 private:
  Journal* journal_;
};

class RecordingStamps final : public EncodeStageStamps {
 public:
  explicit RecordingStamps(Journal* journal) : journal_(journal) {}
  void stamp(int64_t key, int stage) override {
    std::lock_guard<std::mutex> lock(journal_->mutex);
    journal_->stamps.push_back({key, stage, -1});
  }
  void stampValue(int64_t key, int stage, int64_t value) override {
    std::lock_guard<std::mutex> lock(journal_->mutex);
    journal_->stamps.push_back({key, stage, value});
  }

 private:
  Journal* journal_;
};

// A probe whose strip sits at a fixed place; "decoding" reads the red byte of its first pixel.
class RecordingProbe final : public TimestampProbe {
 public:
  RecordingProbe(Journal* journal, int x, int y) : journal_(journal), x_(x), y_(y) {}
  bool isEnabled() override { return true; }
  bool stripPosition(int* x, int* y) override {
    *x = x_;
    *y = y_;
    return true;
  }
  bool decodeStrip(const uint8_t* bytes, int pitch, uint32_t* value) override {
    std::lock_guard<std::mutex> lock(journal_->mutex);
    journal_->strips.emplace_back(bytes, bytes + pitch * 8);
    *value = bytes[2];
    return true;
  }
  void logCaptureAcquire(int64_t timestamp, uint32_t value) override {
    std::lock_guard<std::mutex> lock(journal_->mutex);
    journal_->probeValues.emplace_back(timestamp, value);
  }

 private:
  Journal* journal_;
  int x_;
  int y_;
};

// Keeps what the capturer handed to the frame dump while switched on.
class RecordingFrameDump final : public CaptureFrameDump {
 public:
  explicit RecordingFrameDump(Journal* journal) : journal_(journal) {}
  bool isEnabled() override { return enabled.load(); }
  void dump(const uint8_t* bgra, int width, int height, int pitch, int64_t correlationNs,
            const char* label) override {
    const uint8_t* p = bgra + static_cast<size_t>(30) * pitch + 20 * 4;
    std::lock_guard<std::mutex> lock(journal_->mutex);
    journal_->pictures.push_back({width, height, correlationNs, label != nullptr ? label : "",
                                  static_cast<uint32_t>(p[2]) << 16 | p[1] << 8 | p[0]});
  }

  std::atomic<bool> enabled{false};

 private:
  Journal* journal_;
};

class CaptureDiagnosticsTest : public CaptureDisplayTest {
 protected:
  void SetUp() override {
    CaptureDisplayTest::SetUp();
    CaptureDiagnostics hooks;
    hooks.makeTimingRecorder = [this] { return std::make_unique<RecordingTiming>(&journal_); };
    hooks.stages = std::make_shared<RecordingStamps>(&journal_);
    hooks.probe = std::make_shared<RecordingProbe>(&journal_, kMonitor1X + 100, 200);
    hooks.frameDump = frameDump_;
    halvo::internal::installCaptureDiagnostics(hooks);
  }
  void TearDown() override {
    halvo::internal::installCaptureDiagnostics(CaptureDiagnostics());
    CaptureDisplayTest::TearDown();
  }

  Journal journal_;
  std::shared_ptr<RecordingFrameDump> frameDump_ = std::make_shared<RecordingFrameDump>(&journal_);
};

TEST_F(CaptureDiagnosticsTest, IdleHooksAreInPlaceUntilSomethingIsInstalled) {
  halvo::internal::installCaptureDiagnostics(CaptureDiagnostics());
  CaptureDiagnostics idle = halvo::internal::captureDiagnostics();
  ASSERT_TRUE(idle.makeTimingRecorder);
  std::unique_ptr<CaptureTimingRecorder> timing = idle.makeTimingRecorder();
  ASSERT_NE(timing, nullptr);
  EXPECT_EQ(timing->record(1, 2, 3, 4, 5, 6), 0u);
  EXPECT_FALSE(timing->checkEnableMarker());
  ASSERT_NE(idle.probe, nullptr);
  EXPECT_FALSE(idle.probe->isEnabled());
  int x = 0;
  int y = 0;
  EXPECT_FALSE(idle.probe->stripPosition(&x, &y));
  ASSERT_NE(idle.stages, nullptr);
  ASSERT_NE(idle.frameDump, nullptr);
  EXPECT_FALSE(idle.frameDump->isEnabled());
}

TEST_F(CaptureDiagnosticsTest, FramesReachTheFrameDumpOnlyWhileItIsSwitchedOn) {
  draw({{kMonitor1X + 10, 20, 40, 40, 0x3366cc}});
  ScreenCapturerDxgi capturer;
  capturer.setDrawCursor(false);
  ASSERT_EQ(capturer.initialize(1, nullptr), 0);
  ASSERT_NE(capturer.captureFrame(500), nullptr);
  {
    std::lock_guard<std::mutex> lock(journal_.mutex);
    EXPECT_TRUE(journal_.pictures.empty());
  }

  frameDump_->enabled = true;
  draw({{kMonitor1X + 10, 20, 40, 40, 0xcc6633}});
  std::shared_ptr<IVideoFrame> second;
  for (int i = 0; i < 20 && !second; ++i)
    second = capturer.captureFrame(100);
  ASSERT_NE(second, nullptr);
  frameDump_->enabled = false;
  draw({{kMonitor1X + 10, 20, 40, 40, 0x102030}});
  std::shared_ptr<IVideoFrame> third;
  for (int i = 0; i < 20 && !third; ++i)
    third = capturer.captureFrame(100);
  ASSERT_NE(third, nullptr);

  std::lock_guard<std::mutex> lock(journal_.mutex);
  ASSERT_EQ(journal_.pictures.size(), 1u);
  const Journal::Picture& picture = journal_.pictures[0];
  EXPECT_EQ(picture.width, kMonitor1Width);
  EXPECT_EQ(picture.height, kMonitor1Height);
  EXPECT_EQ(picture.correlationNs, second->timestampNs());
  EXPECT_EQ(picture.probe, 0xcc6633u);
  EXPECT_EQ(picture.label.rfind("present=", 0), 0u) << picture.label;
}

TEST_F(CaptureDiagnosticsTest, EachAcquisitionIsARowAndEachFrameStampsItsStages) {
  ScreenCapturerDxgi capturer;
  capturer.setDrawCursor(false);
  ASSERT_EQ(capturer.initialize(1, nullptr), 0);
  std::shared_ptr<IVideoFrame> first = capturer.captureFrame(500);
  ASSERT_NE(first, nullptr);
  draw({{kMonitor1X + 10, 20, 30, 40, 0x808080}});
  std::shared_ptr<IVideoFrame> second;
  for (int i = 0; i < 20 && !second; ++i)
    second = capturer.captureFrame(100);
  ASSERT_NE(second, nullptr);

  std::lock_guard<std::mutex> lock(journal_.mutex);
  ASSERT_GE(journal_.rows.size(), 2u);
  const Journal::Row& whole = journal_.rows.front();
  EXPECT_TRUE(whole.finished);
  EXPECT_EQ(whole.outcome, 1);
  EXPECT_EQ(whole.timestamp, first->timestampNs());
  // The first image comes without change rectangles: its dirty area is unknown.
  EXPECT_EQ(whole.metadata, 0u);
  EXPECT_EQ(whole.dirtyArea, std::numeric_limits<int64_t>::max());
  const Journal::Row& changed = journal_.rows.back();
  EXPECT_LE(changed.call, changed.ret);
  EXPECT_EQ(changed.outcome, 1);
  EXPECT_EQ(changed.timestamp, second->timestampNs());
  EXPECT_EQ(changed.dirtyArea, 30 * 40);
  EXPECT_EQ(changed.bounds[0], 10);
  EXPECT_EQ(changed.bounds[1], 20);
  EXPECT_EQ(changed.bounds[2], 40);
  EXPECT_EQ(changed.bounds[3], 60);

  // Stage 0 (before the texture wait) and stage 1 (after it) under the frame's key.
  const int64_t key = second->timestampNs() / 1000;
  bool stage0 = false;
  bool stage1 = false;
  for (const Journal::Stamp& stamp : journal_.stamps) {
    if (stamp.key != key)
      continue;
    stage0 |= stamp.stage == 0 && stamp.value > 0;
    stage1 |= stamp.stage == 1 && stamp.value == -1;
  }
  EXPECT_TRUE(stage0);
  EXPECT_TRUE(stage1);

  // The probe strip of the first frame is read when the second arrives.
  ASSERT_EQ(journal_.probeValues.size(), 1u);
  EXPECT_EQ(journal_.probeValues[0].first, first->timestampNs());
}

TEST_F(CaptureDiagnosticsTest, ProbeStripIsCopiedFromItsDesktopPosition) {
  draw({{kMonitor1X + 100, 200, 336, 8, 0x5a0000}});
  ScreenCapturerDxgi capturer;
  capturer.setDrawCursor(false);
  ASSERT_EQ(capturer.initialize(1, nullptr), 0);
  ASSERT_NE(capturer.captureFrame(500), nullptr);
  draw({{kMonitor1X + 100, 200, 336, 8, 0x7b0000}});
  std::shared_ptr<IVideoFrame> second;
  for (int i = 0; i < 20 && !second; ++i)
    second = capturer.captureFrame(100);
  ASSERT_NE(second, nullptr);
  std::lock_guard<std::mutex> lock(journal_.mutex);
  ASSERT_EQ(journal_.strips.size(), 1u);
  ASSERT_EQ(journal_.strips[0].size(), 336u * 4u * 8u);
  EXPECT_EQ(journal_.probeValues[0].second, 0x5au);
  // Every pixel of the strip is the colour drawn there.
  for (size_t i = 0; i < journal_.strips[0].size(); i += 4)
    ASSERT_EQ(journal_.strips[0][i + 2], 0x5a) << i;
}

TEST_F(CaptureDiagnosticsTest, TheLoopReportsGateDecisionsDeliveriesAndItsEnd) {
  halvo::internal::DesktopCapturerWindows capturer;
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<int64_t> delivered;
  capturer.setFrameCallback([&](const std::shared_ptr<IVideoFrame>& frame) {
    std::lock_guard<std::mutex> lock(mutex);
    delivered.push_back(frame->timestampNs());
    arrived.notify_all();
  });
  halvo::DesktopCaptureConfig config;
  config.captureCursor = false;
  ASSERT_EQ(capturer.initialize(config), 0);
  ASSERT_EQ(capturer.selectScreen(1), 0);
  ASSERT_EQ(capturer.start(), 0);
  // Keeps the screen changing until a few frames went through.
  for (int i = 0; i < 2000; ++i) {
    draw({{kMonitor1X + i % 600, 10, 8, 8, 0x010101u * static_cast<uint32_t>(i % 200)}});
    std::unique_lock<std::mutex> lock(mutex);
    if (arrived.wait_for(lock, std::chrono::milliseconds(10), [&] { return delivered.size() >= 3; }))
      break;
  }
  capturer.stop();
  std::lock_guard<std::mutex> lock(journal_.mutex);
  EXPECT_EQ(journal_.stopped, 1);
  ASSERT_GE(delivered.size(), 3u);
  ASSERT_FALSE(journal_.pacing.empty());
  EXPECT_EQ(journal_.pacing[0].decision, 8);
  // Every non-replayed delivery was marked, with the timestamp it was gated with.
  ASSERT_FALSE(journal_.delivered.empty());
  for (int64_t timestamp : journal_.delivered) {
    bool gated = false;
    for (const Journal::Pacing& pacing : journal_.pacing)
      gated |= pacing.timestamp == timestamp && pacing.decision == 8;
    EXPECT_TRUE(gated) << timestamp;
  }
}

}  // namespace
}  // namespace capture_test
