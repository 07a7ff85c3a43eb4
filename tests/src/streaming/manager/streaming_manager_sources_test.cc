// The streaming manager's video sources (screen and window on Xvfb), its RTMP audio path and the
// publish to nginx with both.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/interactive_engine_impl.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "runtime/internal_config.h"
#include "streaming/manager/streaming_manager_impl.h"
#include "tarvik/tarvik_manager.h"
#include "tests/src/streaming/audio/fake_audio_source.h"
#include "tests/support/child_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/media_content_av_sync_source.h"
#include "tests/support/media_content_clock.h"
#include "tests/support/media_content_decoder.h"
#include "tests/support/media_content_figures.h"
#include "tests/support/media_content_path_goals.h"
#include "tests/support/media_content_pulse_recorder.h"
#include "tests/support/media_content_stamped_window.h"
#include "tests/support/media_content_verdict.h"
#include "tests/support/nginx_rtmp_server.h"
#include "tests/support/pulse_server.h"
#include "tests/support/rtmp_arrival_reader.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_display.h"
#include "tests/support/x_pattern.h"
#include "tools/routing_proxy/routing_proxy.h"

// Last: Xlib's macros clash with the declarations above.
#include <X11/Xlib.h>

namespace halvo::internal {
namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 60s;
constexpr int kScreenWidth = 320;
constexpr int kScreenHeight = 240;

std::string threadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

// 0xRRGGBB of a frame's pixel (packed, planar, or a texture read back as I420).
uint32_t rgbAt(const IVideoFrame& frame, int x, int y) {
  if (frame.type() == VideoFrameType::D3D11Texture) {
    const std::shared_ptr<IVideoFrame> copy = frame.toI420();
    return copy ? rgbAt(*copy, x, y) : 0;
  }
  if (frame.dataY() == nullptr) return 0;
  if (frame.type() == VideoFrameType::BGRA) {
    const uint8_t* p = frame.dataY() + y * frame.strideY() + x * 4;
    return (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
  }
  if (frame.type() == VideoFrameType::RGBA) {
    const uint8_t* p = frame.dataY() + y * frame.strideY() + x * 4;
    return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
  }
  const double Y = frame.dataY()[y * frame.strideY() + x] - 16;
  double U = 0;
  double V = 0;
  if (frame.type() == VideoFrameType::NV12) {
    if (frame.dataUV() == nullptr) return 0;
    const uint8_t* uv = frame.dataUV() + (y / 2) * frame.strideUV() + (x / 2) * 2;
    U = uv[0] - 128.0;
    V = uv[1] - 128.0;
  } else {
    if (frame.dataU() == nullptr || frame.dataV() == nullptr) return 0;
    U = frame.dataU()[(y / 2) * frame.strideU() + x / 2] - 128.0;
    V = frame.dataV()[(y / 2) * frame.strideV() + x / 2] - 128.0;
  }
  auto clamp = [](double value) { return static_cast<uint32_t>(std::clamp(value, 0.0, 255.0)); };
  return (clamp(1.164 * Y + 1.596 * V) << 16) | (clamp(1.164 * Y - 0.392 * U - 0.813 * V) << 8) |
         clamp(1.164 * Y + 2.017 * U);
}

bool isRed(uint32_t rgb) { return (rgb >> 16 & 0xFF) > 180 && (rgb >> 8 & 0xFF) < 80 && (rgb & 0xFF) < 80; }

// What reached the pusher: the sizes of external frames and whether each showed the pattern's red
// quadrant, and the encoded audio frames with the thread they came on.
struct PusherLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<int, int>> frameSizes;
  int blankFrames = 0;
  std::vector<std::pair<IVideoSource*, bool>> externalSources;
  int encodedAudio = 0;
  std::vector<std::string> audioThreads;
  std::vector<bool> audioEnabled;
  int previewStarts = 0;
  int previewStops = 0;

  template <typename Predicate>
  bool waitFor(Predicate predicate) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kWait, predicate);
  }
  int framesOfSize(int width, int height) {
    return static_cast<int>(std::count(frameSizes.begin(), frameSizes.end(), std::make_pair(width, height)));
  }
};

// A pusher that takes an external source the way the RTMP pusher does (its own frame callback on
// the source) and records frames and encoded audio instead of publishing them.
class SinkPusher : public IPusher {
 public:
  explicit SinkPusher(PusherLog& log) : log_(log) {}
  bool initialize(const StreamingConfig&) override { return true; }
  void release() override {}
  bool startPreview(uintptr_t) override {
    std::lock_guard<std::mutex> lock(log_.mutex);
    ++log_.previewStarts;
    return previewing_ = true;
  }
  void stopPreview() override {
    std::lock_guard<std::mutex> lock(log_.mutex);
    log_.previewStops += previewing_ ? 1 : 0;
    previewing_ = false;
  }
  bool isPreviewing() override { return previewing_; }
  bool startPush(const std::string&, const std::string&) override {
    pushing_ = true;
    if (listener) listener->onStateUpdate(StreamingState::STREAMING, "live", {});
    return true;
  }
  void stopPush() override { pushing_ = false; }
  bool isPushing() override { return pushing_; }
  bool hasLiveSession() override { return pushing_; }
  bool switchCamera() override { return true; }
  void switchOrientation() override {}
  bool changeResolution(int, int) override { return true; }
  void setPreviewMirror(bool, bool) override {}
  void setStreamMirror(bool, bool) override {}
  void setPreviewScaleMode(int) override {}
  void setPreviewRotation(int) override {}
  bool setBitmapSource(const void*, int, int) override { return true; }
  void restoreCameraSource() override {}
  void setExternalVideoSource(IVideoSource* source, bool restoreCamera) override {
    if (source) {
      source->setFrameCallback([this](const std::shared_ptr<IVideoFrame>& frame) {
        const bool shows = isRed(rgbAt(*frame, frame->width() / 4, frame->height() / 4));
        if (!shows) {
          ADD_FAILURE() << "frame of type " << static_cast<int>(frame->type()) << " " << frame->width() << "x"
                        << frame->height() << " shows " << test_support::describeColor(
                                                              rgbAt(*frame, frame->width() / 4, frame->height() / 4));
        }
        {
          std::lock_guard<std::mutex> lock(log_.mutex);
          log_.frameSizes.emplace_back(frame->width(), frame->height());
          if (!shows) ++log_.blankFrames;
        }
        log_.changed.notify_all();
      });
    }
    std::lock_guard<std::mutex> lock(log_.mutex);
    log_.externalSources.emplace_back(source, restoreCamera);
  }
  bool pushExternalFrame(const std::shared_ptr<IVideoFrame>&) override { return true; }
  void setAudioEnabled(bool enabled) override {
    std::lock_guard<std::mutex> lock(log_.mutex);
    log_.audioEnabled.push_back(enabled);
  }
  void setAudioPreviewCallback(AudioPreviewCallback) override {}
  void pushEncodedAudioFrame(const EncodedAudioFrame& frame) override {
    {
      std::lock_guard<std::mutex> lock(log_.mutex);
      if (!frame.data.empty()) ++log_.encodedAudio;
      log_.audioThreads.push_back(threadName());
    }
    log_.changed.notify_all();
  }
  void setVideoBitrateKbps(int) override {}
  void setVideoFps(int) override {}
  void setVideoFrameInterceptor(void*) override {}
  void clearVideoFrameInterceptor() override {}
  void updateConfig(const StreamingConfig&) override {}
  StreamingStats getStats() override { return {}; }

 private:
  PusherLog& log_;
  std::atomic<bool> previewing_{false};
  std::atomic<bool> pushing_{false};
};

class ManagerSourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder_.writeFile("internal.json", "{}"));
    InternalConfig::instance().setPath(folder_.file("internal.json"));
  }
  void TearDown() override { InternalConfig::instance().setPath(""); }

  // A manager over SinkPusher whose audio sources are FakeAudioSources kept in `sources_`.
  std::unique_ptr<StreamingManagerImpl> makeManager(int protocol = 0) {
    StreamingManagerImpl::Makers makers;
    makers.audioSource = [this](const AudioSourceConfig& config) -> std::unique_ptr<IAudioSource> {
      std::lock_guard<std::mutex> lock(sourcesMutex_);
      requestedTypes_.push_back(config.type);
      auto source = std::make_unique<FakeAudioSource>();
      source->initResult = sourceInitResult_;
      sources_.push_back(source.get());
      return source;
    };
    auto manager = std::make_unique<StreamingManagerImpl>(
        [this](int) -> std::unique_ptr<IPusher> { return std::make_unique<SinkPusher>(log_); }, tarvik_, makers);
    StreamingConfig config;
    config.protocol = protocol;
    config.host = "10.0.0.5";
    config.appName = "live";
    config.streamName = "cam1";
    config.width = kScreenWidth;
    config.height = kScreenHeight;
    manager->updateStreamConfig(config);
    return manager;
  }
  FakeAudioSource* lastSource() {
    std::lock_guard<std::mutex> lock(sourcesMutex_);
    return sources_.empty() ? nullptr : sources_.back();
  }

  test_support::TempDir folder_{"streaming-sources"};
  TarvikManager tarvik_;
  PusherLog log_;
  std::mutex sourcesMutex_;
  std::vector<FakeAudioSource*> sources_;
  std::vector<int32_t> requestedTypes_;
  int sourceInitResult_ = 0;
};

class ManagerDesktopSourcesTest : public ManagerSourcesTest {
 protected:
  void SetUp() override {
    ManagerSourcesTest::SetUp();
    TOVRELA_START_OR_SKIP(display_.start(kScreenWidth, kScreenHeight));
    env_.set("DISPLAY", display_.name());
  }

  test_support::XvfbDisplay display_;
  test_support::ScopedEnv env_;
};

TEST_F(ManagerDesktopSourcesTest, ScreenAndWindowPatternsReachThePusherAndSwitchesShowNoBlankFrame) {
  Display* x = display_.connection();
  test_support::drawPattern(x, DefaultRootWindow(x), test_support::quadrantPattern(0, 0, kScreenWidth, kScreenHeight));
  // In the screen's white quadrant, so the screen's red quadrant stays uncovered.
  const XID window = test_support::createPatternWindow(x, 200, 150, 100, 80);
  XStoreName(x, window, "pattern");  // windows without a title are not listed
  test_support::drawPattern(x, window, test_support::quadrantPattern(0, 0, 100, 80));

  auto manager = makeManager();
  ASSERT_EQ(manager->initialize(), 0);
  const std::vector<ScreenInfo> screens = manager->getScreens();
  ASSERT_EQ(screens.size(), 1u);
  EXPECT_EQ(screens[0].width, kScreenWidth);
  EXPECT_EQ(screens[0].height, kScreenHeight);
  const std::vector<WindowInfo> windows = manager->getWindows(false);
  EXPECT_TRUE(std::any_of(windows.begin(), windows.end(), [&](const WindowInfo& w) { return w.hwnd == window; }));

  ScreenCaptureOptions options;
  options.frameRate = 15;
  options.captureCursor = false;
  ASSERT_TRUE(manager->startScreenCaptureSource(0, options));
  EXPECT_EQ(manager->getVideoSourceType(), VideoSourceType::SCREEN);
  ASSERT_TRUE(log_.waitFor([&] { return log_.framesOfSize(kScreenWidth, kScreenHeight) >= 3; }));

  ASSERT_TRUE(manager->startWindowCapture(window, options));
  EXPECT_EQ(manager->getVideoSourceType(), VideoSourceType::WINDOW);
  ASSERT_TRUE(log_.waitFor([&] { return log_.framesOfSize(100, 80) >= 3; }));

  // Back to the screen through the generic switch.
  VideoSourceConfig screen;
  screen.type = VideoSourceType::SCREEN;
  screen.width = kScreenWidth;
  screen.height = kScreenHeight;
  screen.fps = 15;
  screen.captureCursor = false;
  const int before = [&] {
    std::lock_guard<std::mutex> lock(log_.mutex);
    return log_.framesOfSize(kScreenWidth, kScreenHeight);
  }();
  ASSERT_EQ(manager->startCamera(screen), 0);
  ASSERT_TRUE(log_.waitFor([&] { return log_.framesOfSize(kScreenWidth, kScreenHeight) >= before + 3; }));

  ASSERT_TRUE(manager->stopScreenCapture());
  EXPECT_EQ(manager->getVideoSourceType(), VideoSourceType::CAMERA);
  {
    std::lock_guard<std::mutex> lock(log_.mutex);
    EXPECT_EQ(log_.blankFrames, 0) << "of " << log_.frameSizes.size() << " frames";
    // Every change detached the old source first; the last one gave the camera back.
    ASSERT_FALSE(log_.externalSources.empty());
    EXPECT_EQ(log_.externalSources.back(), std::make_pair(static_cast<IVideoSource*>(nullptr), true));
  }
  manager->release();
  XDestroyWindow(x, window);
  XSync(x, False);
}

// A new configuration reaches a screen source: its frame rate and the stream size.
TEST_F(ManagerDesktopSourcesTest, AConfigurationUpdateReachesTheScreenSourcesRateAndSize) {
  Display* x = display_.connection();
  test_support::drawPattern(x, DefaultRootWindow(x), test_support::quadrantPattern(0, 0, kScreenWidth, kScreenHeight));
  auto manager = makeManager();
  ASSERT_EQ(manager->initialize(), 0);
  ScreenCaptureOptions options;
  options.frameRate = 15;
  options.captureCursor = false;
  ASSERT_TRUE(manager->startScreenCaptureSource(0, options));
  ASSERT_TRUE(log_.waitFor([&] { return log_.framesOfSize(kScreenWidth, kScreenHeight) >= 3; }));

  StreamingConfig config = manager->getConfig();
  config.fps = 10;
  config.width = kScreenWidth / 2;
  config.height = kScreenHeight / 2;
  manager->updateStreamConfig(config);
  IVideoSource* source = nullptr;
  {
    std::lock_guard<std::mutex> lock(log_.mutex);
    ASSERT_FALSE(log_.externalSources.empty());
    source = log_.externalSources.back().first;
  }
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->config().fps, 10);
  // A screen that changes makes new pictures, at the new size.
  bool scaled = false;
  for (int i = 0; i < 60 && !scaled; ++i) {
    test_support::drawPattern(x, DefaultRootWindow(x),
                              test_support::quadrantPattern(0, 0, kScreenWidth, kScreenHeight));
    std::unique_lock<std::mutex> lock(log_.mutex);
    scaled = log_.changed.wait_for(lock, 1s, [&] { return log_.framesOfSize(kScreenWidth / 2, kScreenHeight / 2) >= 3; });
  }
  EXPECT_TRUE(scaled);
  manager->release();
}

// A new configuration keeps the microphone chosen through the manager and gives the RTMP audio
// source a new audio source type.
TEST_F(ManagerSourcesTest, AConfigurationUpdateKeepsTheChosenMicrophoneAndAppliesTheAudioSourceType) {
  auto manager = makeManager(0);
  ASSERT_EQ(manager->initialize(), 0);
  manager->applyRecordingDevice("mic-7");
  ASSERT_EQ(manager->startCapture(), 0);
  ASSERT_NE(lastSource(), nullptr);

  StreamingConfig config = manager->getConfig();
  config.audioDeviceId = "another";
  config.audioSourceType = AUDIO_SOURCE_LOOPBACK;
  manager->updateStreamConfig(config);
  EXPECT_EQ(manager->getConfig().audioDeviceId, "mic-7");
  EXPECT_EQ(manager->getAudioSourceType(), AUDIO_SOURCE_LOOPBACK);
  {
    std::lock_guard<std::mutex> lock(sourcesMutex_);
    EXPECT_EQ(sources_.size(), 2u) << "the source is made again for the new type";
  }
  EXPECT_TRUE(lastSource()->isRunning());
  manager->release();
}

// A start that switches the protocol keeps a screen preview: the source and the preview move to
// the new publisher. Stopping the stream starts the screen source again when it stopped.
TEST_F(ManagerDesktopSourcesTest, AProtocolSwitchAtTheStartKeepsTheScreenPreviewAndAStopRestartsTheSource) {
  Display* x = display_.connection();
  test_support::drawPattern(x, DefaultRootWindow(x), test_support::quadrantPattern(0, 0, kScreenWidth, kScreenHeight));
  auto manager = makeManager(0);
  ASSERT_EQ(manager->initialize(), 0);
  StreamingConfig config = manager->getConfig();
  config.protocol = 1;
  manager->updateStreamConfig(config);  // nothing previews yet: the switch is the start's
  ScreenCaptureOptions options;
  options.frameRate = 15;
  options.captureCursor = false;
  ASSERT_TRUE(manager->startScreenCaptureSource(0, options));
  ASSERT_EQ(manager->startPreview(42), 0);
  ASSERT_EQ(manager->startStreaming(), 0);
  manager->joinAsyncStreamingThreads();
  ASSERT_TRUE(manager->isStreaming());
  EXPECT_TRUE(manager->isPreviewing());
  IVideoSource* source = nullptr;
  int frames = 0;
  {
    std::lock_guard<std::mutex> lock(log_.mutex);
    ASSERT_FALSE(log_.externalSources.empty());
    source = log_.externalSources.back().first;
    frames = static_cast<int>(log_.frameSizes.size());
  }
  ASSERT_NE(source, nullptr);
  EXPECT_TRUE(log_.waitFor([&] { return static_cast<int>(log_.frameSizes.size()) >= frames + 3; }));

  source->stop();
  manager->stopStreaming();
  EXPECT_TRUE(source->isRunning());
  manager->release();
}

// A configuration that names the other protocol while a screen previews moves the source and its
// preview to the new publisher as they are: the preview is not stopped and started again as a
// camera preview would be, and frames go on reaching the new publisher.
TEST_F(ManagerDesktopSourcesTest, AProtocolSwitchWhilePreviewingTheScreenKeepsThePreviewRunning) {
  Display* x = display_.connection();
  test_support::drawPattern(x, DefaultRootWindow(x), test_support::quadrantPattern(0, 0, kScreenWidth, kScreenHeight));
  auto manager = makeManager(0);
  ASSERT_EQ(manager->initialize(), 0);
  ScreenCaptureOptions options;
  options.frameRate = 15;
  options.captureCursor = false;
  ASSERT_TRUE(manager->startScreenCaptureSource(0, options));
  ASSERT_EQ(manager->startPreview(42), 0);
  IVideoSource* source = nullptr;
  {
    std::lock_guard<std::mutex> lock(log_.mutex);
    ASSERT_FALSE(log_.externalSources.empty());
    source = log_.externalSources.back().first;
    EXPECT_EQ(log_.previewStarts, 1);
  }
  ASSERT_NE(source, nullptr);

  test_support::LogCapture log;
  StreamingConfig config = manager->getConfig();
  config.protocol = 1;
  manager->updateStreamConfig(config);
  EXPECT_EQ(manager->getProtocol(), 1);
  EXPECT_TRUE(manager->isPreviewing());
  EXPECT_TRUE(source->isRunning());
  EXPECT_TRUE(log.contains("StreamingManager: Re-attaching external source preview to new WHIP pusher"));
  EXPECT_TRUE(log.contains("StreamingManager: External-source preview resumed on WHIP pusher"));
  EXPECT_FALSE(log.contains("camera")) << "the screen preview was handled as a camera preview";
  int frames = 0;
  {
    std::lock_guard<std::mutex> lock(log_.mutex);
    EXPECT_EQ(log_.previewStops, 0);
    EXPECT_EQ(log_.previewStarts, 2);
    EXPECT_EQ(log_.externalSources.back(), std::make_pair(source, true));
    frames = static_cast<int>(log_.frameSizes.size());
  }
  for (int i = 0; i < 3; ++i) {
    test_support::drawPattern(x, DefaultRootWindow(x), test_support::quadrantPattern(0, 0, kScreenWidth, kScreenHeight));
  }
  EXPECT_TRUE(log_.waitFor([&] { return static_cast<int>(log_.frameSizes.size()) >= frames + 3; }));

  // Switched without asking for the preview back, the preview ends with the old publisher.
  EXPECT_TRUE(manager->switchProtocol(0));
  EXPECT_FALSE(manager->isPreviewing());
  EXPECT_TRUE(log.contains("StreamingManager: Not resuming preview (resumePreview=0, wasPreviewing=1"));
  manager->release();
}

TEST_F(ManagerSourcesTest, SourceOperationsRefuseWhatTheyCannotDo) {
  auto manager = makeManager();
  ScreenCaptureOptions options;
  EXPECT_FALSE(manager->startScreenCaptureSource(0, options)) << "not initialised";
  EXPECT_FALSE(manager->stopScreenCaptureSource());
  VideoSourceConfig bitmap;
  bitmap.type = VideoSourceType::BITMAP;
  EXPECT_EQ(manager->startCamera(bitmap), 2);

  ASSERT_EQ(manager->initialize(), 0);
  test_support::LogCapture log;
  EXPECT_FALSE(manager->startWindowCapture(0, options));
  EXPECT_TRUE(log.contains("StreamingManager: Invalid window handle"));
  EXPECT_TRUE(manager->stopScreenCaptureSource());
  EXPECT_TRUE(log.contains("StreamingManager: stopExternalVideoSourceInternal - no external source active"));
  EXPECT_EQ(manager->startCamera(bitmap), 900);
  EXPECT_TRUE(log.contains("StreamingManager: Failed to create video source of type BITMAP"));
  manager->restoreCameraVideoSource();
  EXPECT_EQ(manager->getVideoSourceType(), VideoSourceType::CAMERA);
  std::lock_guard<std::mutex> lock(log_.mutex);
  ASSERT_FALSE(log_.externalSources.empty());
  EXPECT_EQ(log_.externalSources.back(), std::make_pair(static_cast<IVideoSource*>(nullptr), true));
}

TEST_F(ManagerSourcesTest, RtmpAudioReachesThePusherOnItsQueueAndComesBackAfterReenabling) {
  auto manager = makeManager(0);
  ASSERT_EQ(manager->initialize(), 0);
  ASSERT_EQ(manager->startStreaming(), 0);
  // The pusher reports STREAMING from inside startPush, which the start thread has run.
  manager->joinAsyncStreamingThreads();
  ASSERT_TRUE(manager->isStreaming());
  FakeAudioSource* source = lastSource();
  ASSERT_NE(source, nullptr);
  ASSERT_TRUE(source->isRunning());
  // A microphone setting goes through the mixer.
  EXPECT_EQ(requestedTypes_.front(), AUDIO_SOURCE_MIXED);

  source->emit(100);  // one second of tone, about 47 AAC frames
  ASSERT_TRUE(log_.waitFor([&] { return log_.encodedAudio > 0; }));
  {
    std::lock_guard<std::mutex> lock(log_.mutex);
    for (const std::string& name : log_.audioThreads) EXPECT_EQ(name, "halvo-encoded-a");
  }

  manager->setAudioEnabled(false);
  EXPECT_FALSE(source->isRunning());
  manager->setAudioEnabled(true);
  EXPECT_TRUE(source->isRunning()) << "switching audio back on must resume RTMP audio";
  int sent = 0;
  {
    std::lock_guard<std::mutex> lock(log_.mutex);
    sent = log_.encodedAudio;
    EXPECT_EQ(log_.audioEnabled, (std::vector<bool>{false, true}));
  }
  source->emit(100);
  ASSERT_TRUE(log_.waitFor([&] { return log_.encodedAudio > sent; }));

  test_support::LogCapture log;
  manager->stopStreaming();
  EXPECT_TRUE(log.contains("StreamingManager: Audio encoder released"));
  manager->release();
}

TEST_F(ManagerSourcesTest, AStreamStartedWithoutAudioGetsItsEncoderWhenAudioComesOn) {
  auto manager = makeManager(0);
  ASSERT_EQ(manager->initialize(), 0);
  manager->setAudioEnabled(false);
  ASSERT_EQ(manager->startStreaming(), 0);
  // The pusher reports STREAMING from inside startPush, which the start thread has run.
  manager->joinAsyncStreamingThreads();
  ASSERT_TRUE(manager->isStreaming());
  EXPECT_EQ(lastSource(), nullptr) << "no audio source while audio is off";

  manager->setAudioEnabled(true);
  FakeAudioSource* source = lastSource();
  ASSERT_NE(source, nullptr);
  ASSERT_TRUE(source->isRunning());
  source->emit(100);
  ASSERT_TRUE(log_.waitFor([&] { return log_.encodedAudio > 0; }));
  manager->release();
}

TEST_F(ManagerSourcesTest, AudioSourceFailuresAndSettingsReachTheListenerAndTheSource) {
  struct Listener : IStreamingListener {
    void onStateUpdate(StreamingState, const std::string&, const std::map<std::string, std::any>&) override {}
    void onError(const StreamingError& error) override {
      {
        std::lock_guard<std::mutex> lock(mutex);
        errors.push_back(std::to_string(error.type) + "/" + std::to_string(error.code) + "/" + error.message);
      }
      changed.notify_all();
    }
    bool waitFor(size_t count) {
      std::unique_lock<std::mutex> lock(mutex);
      return changed.wait_for(lock, kWait, [&] { return errors.size() >= count; });
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> errors;
  } listener;

  auto manager = makeManager(0);
  manager->setListener(&listener);
  ASSERT_EQ(manager->initialize(), 0);

  struct VolumeCase {
    float given;
    float stored;
  };
  for (const VolumeCase& c : {VolumeCase{1.5f, 1.0f}, VolumeCase{-1.0f, 0.0f}, VolumeCase{0.25f, 0.25f}}) {
    manager->setAudioVolume(c.given);
    EXPECT_FLOAT_EQ(manager->getAudioVolume(), c.stored) << c.given;
    manager->setAudioPreviewVolume(c.given);
    EXPECT_FLOAT_EQ(manager->getAudioPreviewVolume(), c.stored) << c.given;
  }

  ASSERT_EQ(manager->startCapture(), 0);
  FakeAudioSource* first = lastSource();
  ASSERT_NE(first, nullptr);
  EXPECT_FLOAT_EQ(first->volume(), 0.25f);
  // A source that is not the mixer is rebuilt for a new type.
  manager->setAudioSourceType(AUDIO_SOURCE_LOOPBACK);
  EXPECT_EQ(manager->getAudioSourceType(), AUDIO_SOURCE_LOOPBACK);
  {
    std::lock_guard<std::mutex> lock(sourcesMutex_);
    EXPECT_EQ(sources_.size(), 2u);
    EXPECT_EQ(requestedTypes_.back(), AUDIO_SOURCE_MIXED) << "the mixer setting stays";
  }
  FakeAudioSource* second = lastSource();

  second->fail(AUDIO_SOURCE_ERROR_ACCESS_DENIED, "denied");
  ASSERT_TRUE(listener.waitFor(1));
  EXPECT_EQ(listener.errors.back(), "4/203/microphone capture: denied");

  EXPECT_EQ(manager->stopCapture(), 0);
  sourceInitResult_ = -1;
  ASSERT_EQ(manager->startCapture(), 0);
  ASSERT_TRUE(listener.waitFor(2));
  EXPECT_EQ(listener.errors.back(), "4/202/audio capture could not be initialized");
  manager->release();
}

TEST_F(ManagerSourcesTest, AStaleEncoderReleaseLeavesTheNewerEncoderInPlace) {
  auto manager = makeManager(0);
  ASSERT_EQ(manager->initialize(), 0);
  ASSERT_EQ(manager->startStreaming(), 0);
  // The pusher reports STREAMING from inside startPush, which the start thread has run.
  manager->joinAsyncStreamingThreads();
  ASSERT_TRUE(manager->isStreaming());
  const uint64_t live = manager->encoderEpoch();
  ASSERT_GT(live, 0u);
  test_support::LogCapture log;
  manager->releaseAudioEncoder(live - 1, "STOPPED");
  EXPECT_TRUE(log.contains("StreamingManager: stale audio-encoder teardown (STOPPED, epoch=" + std::to_string(live - 1) +
                           ") — a newer encoder is live, skipping"));
  lastSource()->emit(100);
  ASSERT_TRUE(log_.waitFor([&] { return log_.encodedAudio > 0; }));
  manager->releaseAudioEncoder(live, "STOPPED");
  EXPECT_TRUE(log.contains("StreamingManager: releasing audio encoder on STOPPED"));
  manager->release();
}

TEST(ManagerAudioDevicesTest, DeviceListsComeFromTheSoundServerMarkedByDirection) {
  test_support::PulseServer server;
  TOVRELA_START_OR_SKIP(server.start({{"speakers"}}));
  ASSERT_TRUE(server.pactl({"load-module", "module-sine-source", "source_name=mic"}).ok());
  TarvikManager tarvik;
  StreamingManagerImpl manager([](int) { return std::unique_ptr<IPusher>(); }, tarvik);
  const std::vector<StreamingAudioDevice> inputs = manager.getAudioDevices(true);
  ASSERT_FALSE(inputs.empty());
  for (const StreamingAudioDevice& device : inputs) {
    EXPECT_EQ(device.kind, 4);
    EXPECT_TRUE(device.isInput);
  }
  const std::vector<StreamingAudioDevice> outputs = manager.getAudioDevices(false);
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].deviceId, "speakers");
  EXPECT_EQ(outputs[0].kind, 0);
  EXPECT_FALSE(outputs[0].isInput);
  EXPECT_TRUE(outputs[0].isDefault);
}

// Reports the publish state to a waiting test.
class PublishWatcher : public IStreamingListener {
 public:
  void onStateUpdate(StreamingState state, const std::string&, const std::map<std::string, std::any>&) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      states_.push_back(state);
    }
    changed_.notify_all();
  }
  void onError(const StreamingError&) override {}
  // True once `state` arrived; false at a failure or after the wait.
  bool waitForState(StreamingState state) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, kWait, [&] { return seen(state) || seen(StreamingState::FAILED); });
    return seen(state);
  }

 private:
  bool seen(StreamingState state) { return std::find(states_.begin(), states_.end(), state) != states_.end(); }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<StreamingState> states_;
};

// The library publishes a known screen and a known microphone to nginx, and the recording is
// measured against them from its first picture on. The screen: a window stamped with a frame
// counter and a moving bar, drawn at 30 pictures a second, and beside it a flash area that turns
// white, showing the click's number, in the instant of each click. The microphone: a 440 Hz tone
// with a numbered click each second, played into a sink whose monitor a remap source offers as
// the default microphone. The recording carries the publisher's own timestamps: its start is read
// by its content, the first picture at the moment the screen showed it, the first sound at the
// moment the microphone heard it.
TEST_F(ManagerDesktopSourcesTest, PublishedScreenAndMicrophoneKeepTheirContent) {
  test_support::PulseServer pulse;
  TOVRELA_START_OR_SKIP(pulse.start({{"speakers"}, {"micsink"}}));
  ASSERT_TRUE(pulse.pactl({"load-module", "module-remap-source", "source_name=mic", "master=micsink.monitor"}).ok());
  ASSERT_TRUE(pulse.pactl({"set-default-source", "mic"}).ok());
  test_support::NginxRtmpServer nginx;
  TOVRELA_START_OR_SKIP(nginx.start());
  tovrela_tools::RoutingProxy proxy;
  std::string error;
  ASSERT_TRUE(proxy.start(&error)) << error;
  const std::string node = "127.0.0.1:" + std::to_string(nginx.port());
  proxy.setTable({{"routes", nlohmann::json::array({{{"path", "/live/sdk/node-ip"},
                                                     {"headers", {{"rs_name", "room-9"}}},
                                                     {"body", {{"ip", node}, {"node_source", "zlm"}}}}})}});
  tarvik_.setProxyAddress(proxy.baseUrl());

  // The stamp on the left, the flash at the top right.
  const test_support::PictureArea stampArea{0, 0, kScreenWidth - 64, kScreenHeight};
  const test_support::PictureArea flashArea{kScreenWidth - 64, 0, 64, 64};
  test_support::StampedWindow window;
  ASSERT_TRUE(window.start(display_.name(), stampArea.x, stampArea.y, stampArea.width, stampArea.height,
                           test_support::kStampedWindowFps, &error))
      << error;
  test_support::AvSyncSource clicks;
  test_support::AvSyncSourceOptions source;
  source.display = display_.name();
  source.flash_area = flashArea;
  source.sink = "micsink";
  ASSERT_TRUE(clicks.start(source, &error)) << error;
  // What a plain client of the sound server records of the microphone meanwhile: the silence the
  // source itself had (a tone player held back on a busy machine underruns).
  test_support::PulseRecorder reference;
  ASSERT_TRUE(reference.start("mic", 48000, 1, &error)) << error;

  constexpr int kFps = 25;
  PublishWatcher watcher;
  StreamingManagerImpl manager(&createPusherForProtocol, tarvik_);
  StreamingConfig config;
  config.protocol = 0;
  config.rsName = "room-9";
  config.appName = "live";
  config.streamName = "screen";
  config.width = kScreenWidth;
  config.height = kScreenHeight;
  config.fps = kFps;
  config.videoBitrate = 800000;
  config.audioSourceType = AUDIO_SOURCE_MICROPHONE;
  manager.updateStreamConfig(config);
  manager.setListener(&watcher);
  ASSERT_EQ(manager.initialize(), 0);
  ScreenCaptureOptions options;
  options.frameRate = kFps;
  options.captureCursor = false;
  ASSERT_TRUE(manager.startScreenCaptureSource(0, options));
  // A viewer of the live stream from before it is published: the recording is placed by the
  // pusher's own timestamps, and only the arrivals show a pusher that holds what it captured.
  test_support::RtmpArrivalReader viewer;
  ASSERT_TRUE(viewer.start(nginx.url("screen"), &error)) << error;
  // A viewer that joins once the stream has begun gets its pictures from the next key picture: a
  // cold machine starts ffprobe slower than the publisher.
  ASSERT_TRUE(nginx.waitForPlayer("screen", kWait)) << nginx.logTail();
  const double startCall = test_support::steadySeconds();
  ASSERT_EQ(manager.startStreaming(), 0);
  ASSERT_TRUE(watcher.waitForState(StreamingState::STREAMING)) << nginx.logTail();
  // The span of media to measure: twelve clicks and flashes, the stamped window's motion stopping
  // after the last but one, and the screen still from then on.
  std::this_thread::sleep_for(10s);
  ASSERT_TRUE(clicks.waitForFlashEnd());
  window.hold();
  std::this_thread::sleep_for(std::chrono::duration<double>(test_support::kStillAfterMotionSeconds));
  const double stopCall = test_support::steadySeconds();
  manager.stopStreaming();
  ASSERT_TRUE(nginx.waitForDisconnects(1, kWait));
  viewer.stop();
  manager.release();
  const test_support::PcmAudio referenceAudio = reference.audio();
  reference.stop();
  clicks.stop();
  window.stop();

  const test_support::DecodedMedia media = test_support::decodeMedia(nginx.recordingPath("screen"));
  ASSERT_TRUE(media.ok()) << media.describe();
  SCOPED_TRACE(media.describe() + "\nthe source's tone player underran " + std::to_string(clicks.underruns()) +
               " times, " + std::to_string(clicks.lateFlashes()) + " flashes were left out, the window skipped " +
               std::to_string(window.skippedFrames()) + " pictures");
  ASSERT_EQ(media.video_codec, "h264");
  ASSERT_EQ(media.audio_codec, "aac");
  ASSERT_FALSE(media.pictures.empty());
  EXPECT_EQ(media.pictures.front().image.width, kScreenWidth);
  EXPECT_EQ(media.pictures.front().image.height, kScreenHeight);

  test_support::ContentOutput output;
  test_support::addPictures(output, media.pictures, stampArea, flashArea);
  output.audio = media.audio;
  output.audio_time = [&media](double time) { return media.audioTimeOf(time); };
  output.audio_gaps = media.audio_gaps;
  output.steady_timeline = false;
  // Each packet the viewer got, its timestamp on the recording's (both the pusher's, from its
  // first picture on) and its arrival: an AAC frame holds 1024 samples.
  {
    const std::vector<test_support::RtmpArrivalReader::Packet> packets = viewer.packets();
    const auto first = std::find_if(packets.begin(), packets.end(), [](const auto& packet) { return packet.video; });
    ASSERT_NE(first, packets.end()) << "the viewer of the live stream got no picture";
    test_support::Delivery delivery;
    delivery.sound.grain = 1024.0 / media.audio.rate;
    delivery.pictures.grain = 1.0 / kFps;
    for (const test_support::RtmpArrivalReader::Packet& packet : packets) {
      (packet.video ? delivery.pictures : delivery.sound)
          .points.push_back({packet.pts - first->pts + media.first_picture_time, packet.arrived});
    }
    output.delivery = delivery;
  }
  test_support::ContentSource known;
  known.clicks = clicks.clickEvents();
  known.flashes = clicks.flashEvents();
  known.drawn = window.drawnFrames();
  known.motion_stops = true;
  known.moved_clicks = clicks.movedClicks();
  known.heard = referenceAudio;
  const test_support::ContentFigures figures = test_support::measureContent(output, known, {startCall, stopCall});
  const test_support::ContentGoals goals = test_support::rtmpPublishGoals(kFps);
  SCOPED_TRACE(figures.describe(goals));
  test_support::RunEvidence evidence;
  evidence.source_stalls = clicks.stalls();
  const bool judged = test_support::holdContent("in the recording", test_support::checkContent(figures, goals, evidence));

  // The stream itself: as much sound as picture, and the configured rate of pictures, no more.
  if (test_support::kRealTimeFigures) {
    EXPECT_NEAR(media.audioSeconds() / media.videoSeconds(), 1.0, 0.02)
        << media.audioSeconds() << " s of audio, " << media.videoSeconds() << " s of video";
    const double pictureRate = (media.picture_count - 1) / (media.last_picture_time - media.first_picture_time);
    EXPECT_GE(pictureRate, 0.9 * kFps) << media.picture_count << " pictures";
    EXPECT_LE(pictureRate, 1.1 * kFps) << media.picture_count << " pictures";
  }
  std::cout << "[ measured ] " << figures.describe(goals) << "\n";
  RecordProperty("figures", figures.describe(goals));
  if (!judged) GTEST_SKIP() << "too busy a run to judge: " << evidence.describe();
}

}  // namespace
}  // namespace halvo::internal
