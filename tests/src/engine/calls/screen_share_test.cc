#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "engine/interactive_engine_impl.h"
#include "tests/src/engine/calls/call_test_support.h"
#include "tests/src/engine/calls/x265_test_encoder.h"
#include "tests/src/engine/engine_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_display.h"
#include "tests/support/x_pattern.h"
#include "tools/peer_server/peer_server.h"
#include "gtest/gtest.h"

// Last: Xlib's macros (True, None, Status) clash with the templates above.
#include <X11/Xlib.h>

namespace halvo {
namespace {

using call_test::CallEngine;

constexpr int kScreenWidth = 1024;
constexpr int kScreenHeight = 768;

// A view that keeps an I420 copy of the last frame it was given.
class KeepingRenderer : public IVideoRenderer {
 public:
  std::shared_ptr<IVideoFrame> last() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
  }
  int64_t frames() const { return frames_.load(); }
  bool waitForFrames(int64_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return rendered_.wait_for(lock, timeout, [&] { return frames_.load() >= count; });
  }

  void onFrame(const std::shared_ptr<IVideoFrame>& frame) override { renderFrame(frame); }
  std::string sinkName() const override { return "KeepingRenderer"; }
  bool isReady() const override { return true; }
  RendererDeviceInfo* sharedDevice() override { return nullptr; }
  int initialize(uintptr_t) override { return 0; }
  void release() override {}
  bool isInitialized() const override { return true; }
  int renderFrame(const std::shared_ptr<IVideoFrame>& frame) override {
    std::shared_ptr<IVideoFrame> copy = frame->toI420();
    std::lock_guard<std::mutex> lock(mutex_);
    last_ = std::move(copy);
    ++frames_;
    rendered_.notify_all();
    return 0;
  }
  void setMirror(bool) override {}
  bool mirror() const override { return false; }
  void setScaleMode(int) override {}
  int scaleMode() const override { return 0; }
  bool reservedFlag() const override { return false; }
  void setRotation(int) override {}
  int rotation() const override { return 0; }
  void clear() override {}
  void setCallback(std::function<void(int, int)>) override {}
  int viewportWidth() const override { return 0; }
  int viewportHeight() const override { return 0; }

 private:
  std::mutex mutex_;  // guards last_
  std::condition_variable rendered_;
  std::shared_ptr<IVideoFrame> last_;
  std::atomic<int64_t> frames_{0};
};

// 0xRRGGBB of an I420 frame's pixel, with the BT.601 limited-range matrix the stack's
// converters use.
uint32_t rgbAt(const IVideoFrame& frame, int x, int y) {
  const double Y = frame.dataY()[y * frame.strideY() + x] - 16;
  const double U = frame.dataU()[(y / 2) * frame.strideU() + x / 2] - 128;
  const double V = frame.dataV()[(y / 2) * frame.strideV() + x / 2] - 128;
  auto clamp = [](double value) { return static_cast<uint32_t>(std::clamp(value, 0.0, 255.0)); };
  const uint32_t r = clamp(1.164 * Y + 1.596 * V);
  const uint32_t g = clamp(1.164 * Y - 0.392 * U - 0.813 * V);
  const uint32_t b = clamp(1.164 * Y + 2.017 * U);
  return (r << 16) | (g << 8) | b;
}

bool near(uint32_t actual, uint32_t expected, int tolerance) {
  for (int shift : {16, 8, 0}) {
    const int a = static_cast<int>((actual >> shift) & 0xFF);
    const int e = static_cast<int>((expected >> shift) & 0xFF);
    if (std::abs(a - e) > tolerance) return false;
  }
  return true;
}

class ScreenShareCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TOVRELA_START_OR_SKIP(display_.start(kScreenWidth, kScreenHeight));
    display_env_.set("DISPLAY", display_.name());
    internal::setEngineMediaFactories(media());
    std::string error;
    ASSERT_TRUE(server_.start(&error)) << error;
    controller_ = std::make_unique<CallEngine>("controller");
    host_ = std::make_unique<CallEngine>("host");
    ASSERT_TRUE(controller_->signIn(server_));
    ASSERT_TRUE(host_->signIn(server_));
  }
  void TearDown() override {
    controller_.reset();
    host_.reset();
    internal::setEngineMediaFactories({});
  }

  // The codec seams both engines are built with.
  virtual internal::EngineMediaFactories media() { return call_test::loopbackMedia(); }

  // Waits until a frame the view got, some frames after the first, shows `pattern` (drawn on the
  // whole screen) scaled to width x height.
  void expectPatternArrives(KeepingRenderer& view, const std::vector<test_support::ColorRect>& pattern, int width,
                            int height) {
    const int64_t seen = view.frames();
    const auto deadline = std::chrono::steady_clock::now() + call_test::kCallWait;
    std::shared_ptr<IVideoFrame> frame;
    bool matched = false;
    while (!matched && std::chrono::steady_clock::now() < deadline) {
      if (!view.waitForFrames(std::max(seen + 10, view.frames() + 1), std::chrono::seconds(5))) break;
      frame = view.last();
      if (!frame) continue;
      ASSERT_EQ(frame->width(), width);
      ASSERT_EQ(frame->height(), height);
      matched = true;
      for (const test_support::ColorRect& rect : pattern) {
        // The middle of each quadrant, scaled to the received frame.
        const int x = (rect.x + rect.width / 2) * width / kScreenWidth;
        const int y = (rect.y + rect.height / 2) * height / kScreenHeight;
        matched = matched && near(rgbAt(*frame, x, y), rect.rgb, 40);
      }
    }
    ASSERT_TRUE(frame);
    EXPECT_TRUE(matched) << "centre " << test_support::describeColor(rgbAt(*frame, width / 4, height / 4));
  }

  test_support::XvfbDisplay display_;
  // Put back when the test ends: a later test (or a repeat) must not reach a display that is gone,
  // or a number that another process's server took over since.
  test_support::ScopedEnv display_env_;
  test_support::ScopedInternalConfig config_;
  peer_server::PeerServer server_;
  std::unique_ptr<CallEngine> controller_;
  std::unique_ptr<CallEngine> host_;
};

TEST_F(ScreenShareCallTest, TheControllerSeesTheHostScreenAndFollowsItsStates) {
  const std::vector<test_support::ColorRect> pattern = test_support::quadrantPattern(0, 0, kScreenWidth, kScreenHeight);
  test_support::drawPattern(display_.connection(), DefaultRootWindow(display_.connection()), pattern);

  auto view = std::make_shared<KeepingRenderer>();
  ASSERT_EQ(controller_->engine.setupRemoteVideo(host_->key(), view, ""), 0);
  ScreenCaptureOptions options;
  options.captureCursor = false;
  options.frameRate = 15;
  ASSERT_EQ(host_->engine.startScreenCapture(0, options), 0);
  ASSERT_TRUE(host_->handler.waitFor("onScreenShareStarted"));
  const CaptureGeometry geometry = host_->engine.getCaptureGeometry();
  EXPECT_TRUE(geometry.valid);
  EXPECT_EQ(geometry.width, kScreenWidth);
  EXPECT_EQ(geometry.height, kScreenHeight);

  ASSERT_TRUE(call_test::connectCall(*controller_, *host_));
  // The engine's default encode cap of 640 x 360 keeps the 4:3 screen at 480 x 360.
  const std::string host = host_->key();
  ASSERT_TRUE(controller_->handler.waitFor("onRemoteVideoSizeChanged " + host + " 480x360"));
  EXPECT_TRUE(controller_->handler.waitFor("onFirstRemoteVideoFrameArrived " + host));
  EXPECT_TRUE(controller_->handler.waitFor("onRemoteVideoStateChanged " + host + " 2 0"));
  EXPECT_TRUE(controller_->handler.waitFor("onRemoteVideoEnabled " + host + " 1"));
  EXPECT_EQ(host_->engine.getCaptureGeometry().frameWidth, 480);

  // Key frames settle the picture; look at a frame after some have gone by.
  ASSERT_NO_FATAL_FAILURE(expectPatternArrives(*view, pattern, 480, 360));

  // Sharing stops: the controller sees the video freeze after two idle checks.
  ASSERT_EQ(host_->engine.stopScreenCapture(3), 0);
  EXPECT_TRUE(host_->handler.waitFor("onScreenShareStopped 3"));
  EXPECT_FALSE(host_->engine.getCaptureGeometry().valid);
  EXPECT_TRUE(controller_->handler.waitFor("onRemoteVideoStateChanged " + host + " 1 4"));
  // A second stop raises nothing.
  ASSERT_EQ(host_->engine.stopScreenCapture(3), 0);
  test_support::flushControl(host_->engine);
  test_support::flushCallbacks(host_->engine);
  EXPECT_EQ(host_->handler.count("onScreenShareStopped"), 1u);
}

TEST_F(ScreenShareCallTest, AScreenThatCannotBeCapturedIsReportedAsAnError) {
  // No server answers on this display, so no capture backend can select a screen.
  display_env_.set("DISPLAY", ":987");
  ScreenCaptureOptions options;
  ASSERT_EQ(host_->engine.startScreenCapture(0, options), 0);
  EXPECT_TRUE(host_->handler.waitFor("onError 900 Failed to select screen for capture"));
  EXPECT_EQ(host_->handler.count("onScreenShareStarted"), 0u);
  EXPECT_FALSE(host_->engine.isScreenCapturing());
}

TEST_F(ScreenShareCallTest, LegacyShareDefaultsToThirtyFramesAndStartsOnScreenZero) {
  ScreenShareParameters parameters;
  parameters.frameRate = -5;
  ASSERT_EQ(host_->engine.startScreenShare(parameters), 0);
  ASSERT_TRUE(host_->handler.waitFor("onScreenShareStarted"));
  EXPECT_TRUE(host_->engine.isScreenCapturing());
  ASSERT_EQ(host_->engine.stopScreenShare(), 0);
  EXPECT_TRUE(host_->handler.waitFor("onScreenShareStopped 0"));
  EXPECT_EQ(host_->engine.getAvailableScreens().size(), 1u);
}

// Both engines encode through libx265 and offer nothing else, so the call negotiates H.265 and the
// controller decodes it through the library's decoder factory.
class H265ScreenShareCallTest : public ScreenShareCallTest {
 protected:
  internal::EngineMediaFactories media() override {
    internal::EngineMediaFactories factories = call_test::loopbackMedia();
    std::shared_ptr<std::atomic<int64_t>> encoded = encoded_;
    factories.createVideoEncoderFactory = [encoded](std::vector<std::string>) {
      return call_test::createX265EncoderFactory(encoded);
    };
    return factories;
  }

  std::shared_ptr<std::atomic<int64_t>> encoded_ = std::make_shared<std::atomic<int64_t>>(0);
};

TEST_F(H265ScreenShareCallTest, TheControllerDecodesTheHostScreenSentAsH265) {
  test_support::LogCapture log;
  const std::vector<test_support::ColorRect> pattern = test_support::quadrantPattern(0, 0, kScreenWidth, kScreenHeight);
  test_support::drawPattern(display_.connection(), DefaultRootWindow(display_.connection()), pattern);

  auto view = std::make_shared<KeepingRenderer>();
  ASSERT_EQ(controller_->engine.setupRemoteVideo(host_->key(), view, ""), 0);
  ScreenCaptureOptions options;
  options.captureCursor = false;
  options.frameRate = 15;
  ASSERT_EQ(host_->engine.startScreenCapture(0, options), 0);
  ASSERT_TRUE(host_->handler.waitFor("onScreenShareStarted"));
  ASSERT_TRUE(call_test::connectCall(*controller_, *host_));

  const std::string host = host_->key();
  ASSERT_TRUE(controller_->handler.waitFor("onFirstRemoteVideoFrameArrived " + host));
  ASSERT_NO_FATAL_FAILURE(expectPatternArrives(*view, pattern, 480, 360));
  EXPECT_GT(encoded_->load(), 0);
  // The receiving side decoded through the library's H.265 path, not a stack decoder.
  EXPECT_TRUE(log.contains("WebRtcHwVideoDecoder: configured"));
}

}  // namespace
}  // namespace halvo
