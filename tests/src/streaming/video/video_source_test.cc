#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "streaming/video/video_frame_impl.h"
#include "streaming/video/video_source_camera.h"
#include "streaming/video/video_source_desktop.h"
#include "streaming/video/video_source_factory.h"
#include "tests/support/log_capture.h"

namespace halvo::internal {
namespace {

// What a fake capturer was asked to do, shared with the test after the source owns the fake.
struct Script {
  int initializeResult = 0;
  int startResult = 0;
  int selectResult = 0;
  int updateResult = 0;
  int starts = 0;
  int stops = 0;
  int releases = 0;
  bool destroyed = false;
  bool capturing = false;
  int selectedScreen = -1;
  IVideoCapturer::FrameCallback cameraFrame;
  IVideoCapturer::ErrorCallback cameraError;
  VideoFrameCallback desktopFrame;
  CaptureErrorCallback desktopError;
  CameraCaptureConfig cameraConfig;
  DesktopCaptureConfig desktopConfig;
  bool initialized = false;
};

class ScriptedCamera final : public IVideoCapturer {
 public:
  explicit ScriptedCamera(std::shared_ptr<Script> script) : s_(std::move(script)) {}
  ~ScriptedCamera() override { s_->destroyed = true; }
  void setErrorCallback(ErrorCallback callback) override { s_->cameraError = std::move(callback); }
  int stop() override {
    ++s_->stops;
    s_->capturing = false;
    return 0;
  }
  void release() override {
    ++s_->releases;
    s_->initialized = false;
  }
  int switchCamera() override { return 0; }
  CameraFacing facing() const override { return CAMERA_FACING_FRONT; }
  int initialize(const CameraCaptureConfig& config) override {
    s_->cameraConfig = config;
    s_->initialized = s_->initializeResult == 0;
    return s_->initializeResult;
  }
  int start() override {
    ++s_->starts;
    s_->capturing = s_->startResult == 0;
    return s_->startResult;
  }
  bool isCapturing() const override { return s_->capturing; }
  int updateConfig(const CameraCaptureConfig& config) override {
    if (s_->updateResult == 0) s_->cameraConfig = config;
    return s_->updateResult;
  }
  CameraCaptureConfig config() const override { return s_->cameraConfig; }
  void setFrameCallback(FrameCallback callback) override { s_->cameraFrame = std::move(callback); }
  bool isInitialized() const override { return s_->initialized; }

 private:
  std::shared_ptr<Script> s_;
};

class ScriptedDesktop final : public IDesktopCapturer {
 public:
  explicit ScriptedDesktop(std::shared_ptr<Script> script) : s_(std::move(script)) {}
  ~ScriptedDesktop() override { s_->destroyed = true; }
  void setSeparateCursor(bool) override {}
  void setCursorCallback(CursorUpdateCallback) override {}
  int initialize(const DesktopCaptureConfig& config) override {
    s_->desktopConfig = config;
    s_->initialized = s_->initializeResult == 0;
    return s_->initializeResult;
  }
  void release() override {
    ++s_->releases;
    s_->initialized = false;
  }
  bool isInitialized() const override { return s_->initialized; }
  int selectScreen(int screenId) override {
    s_->selectedScreen = screenId;
    return s_->selectResult;
  }
  int selectWindow(WindowHandle) override { return s_->selectResult; }
  int sourceType() const override { return 1; }
  int selectedScreen() const override { return s_->selectedScreen; }
  WindowHandle selectedWindow() const override { return 0; }
  int start() override {
    ++s_->starts;
    s_->capturing = s_->startResult == 0;
    return s_->startResult;
  }
  int stop() override {
    ++s_->stops;
    s_->capturing = false;
    return 0;
  }
  bool isCapturing() const override { return s_->capturing; }
  std::vector<ScreenInfo> enumerateScreens() override { return {}; }
  std::vector<WindowInfo> enumerateWindows(bool) override { return {}; }
  void refreshWindowList() override {}
  void setFrameCallback(VideoFrameCallback callback) override { s_->desktopFrame = std::move(callback); }
  void setErrorCallback(CaptureErrorCallback callback) override { s_->desktopError = std::move(callback); }
  int updateConfig(const DesktopCaptureConfig& config) override {
    if (s_->updateResult == 0) s_->desktopConfig = config;
    return s_->updateResult;
  }
  void config(DesktopCaptureConfig* out) const override { *out = s_->desktopConfig; }
  int width() const override { return 1920; }
  int height() const override { return 1080; }
  int frameRate() const override { return s_->desktopConfig.fps; }
  int screenX() const override { return 0; }
  int screenY() const override { return 0; }
  int captureWidth() const override { return 1920; }
  int captureHeight() const override { return 1080; }
  void setOutputSize(int, int) override {}
  void setOutputFrameRate(int) override {}

 private:
  std::shared_ptr<Script> s_;
};

std::shared_ptr<IVideoFrame> smallFrame() {
  return VideoFrameImpl::createNV12(4, 2, nullptr, 4, nullptr, 4, 0, 0);
}

// Both kinds of source over one script, so the life-cycle tables run on each.
struct SourceKind {
  const char* name;
  VideoSourceType type;
};
const SourceKind kKinds[] = {{"CameraVideoSource", VideoSourceType::CAMERA},
                             {"DesktopVideoSource", VideoSourceType::SCREEN}};

std::unique_ptr<IVideoSource> makeSource(VideoSourceType type, const std::shared_ptr<Script>& script) {
  if (type == VideoSourceType::CAMERA) {
    return std::make_unique<CameraVideoSource>([script] { return std::make_unique<ScriptedCamera>(script); });
  }
  return std::make_unique<DesktopVideoSource>([script] { return std::make_unique<ScriptedDesktop>(script); });
}

VideoSourceConfig configOf(VideoSourceType type) {
  VideoSourceConfig config;
  config.type = type;
  return config;
}

TEST(VideoSourceTest, LifeCycleOperationsFollowTheStateTable) {
  enum Op { kStart, kStop, kPause, kResume };
  struct Step {
    Op op;
    int result;
    VideoSourceState after;
  };
  struct Case {
    const char* name;
    bool initialize;
    std::vector<Step> steps;
  };
  using S = VideoSourceState;
  const Case cases[] = {
      {"idle refuses start, pause and resume", false,
       {{kStart, -1, S::IDLE}, {kPause, -1, S::IDLE}, {kResume, -1, S::IDLE}, {kStop, 0, S::IDLE}}},
      {"initialized: stop does nothing, pause and resume refuse", true,
       {{kStop, 0, S::INITIALIZED}, {kPause, -1, S::INITIALIZED}, {kResume, -1, S::INITIALIZED}}},
      {"run, pause, resume, stop", true,
       {{kStart, 0, S::RUNNING}, {kResume, -1, S::RUNNING}, {kPause, 0, S::PAUSED}, {kResume, 0, S::RUNNING},
        {kStop, 0, S::INITIALIZED}}},
      {"start after pause restarts", true, {{kStart, 0, S::RUNNING}, {kPause, 0, S::PAUSED}, {kStart, 0, S::RUNNING}}},
      {"stop from paused", true, {{kStart, 0, S::RUNNING}, {kPause, 0, S::PAUSED}, {kStop, 0, S::INITIALIZED}}},
  };
  for (const SourceKind& kind : kKinds) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind.name) + ": " + c.name);
      auto script = std::make_shared<Script>();
      std::unique_ptr<IVideoSource> source = makeSource(kind.type, script);
      if (c.initialize) {
        ASSERT_EQ(source->initialize(configOf(kind.type)), 0);
      }
      for (const Step& step : c.steps) {
        int result = 0;
        switch (step.op) {
          case kStart: result = source->start(); break;
          case kStop: result = source->stop(); break;
          case kPause: result = source->pause(); break;
          case kResume: result = source->resume(); break;
        }
        EXPECT_EQ(result, step.result) << "op " << step.op;
        EXPECT_EQ(source->state(), step.after) << "op " << step.op;
        EXPECT_EQ(source->isRunning(), step.after == S::RUNNING);
      }
    }
  }
}

TEST(VideoSourceTest, StartFailuresAndResumeFailures) {
  for (const SourceKind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    test_support::LogCapture log;
    auto script = std::make_shared<Script>();
    std::unique_ptr<IVideoSource> source = makeSource(kind.type, script);
    EXPECT_EQ(source->start(), -1);
    EXPECT_TRUE(log.contains(std::string(kind.name) + " not ready to start, state: IDLE"));
    ASSERT_EQ(source->initialize(configOf(kind.type)), 0);
    EXPECT_EQ(source->initialize(configOf(kind.type)), -1);
    EXPECT_TRUE(log.contains(std::string(kind.name) + " already initialized"));

    ASSERT_EQ(source->start(), 0);
    ASSERT_EQ(source->pause(), 0);
    script->startResult = -5;
    EXPECT_EQ(source->resume(), -5);
    EXPECT_EQ(source->state(), VideoSourceState::PAUSED);
    EXPECT_TRUE(log.contains("Failed to resume capture: -5"));
    EXPECT_EQ(source->start(), -5);
    EXPECT_EQ(source->state(), VideoSourceState::FAILED);
    EXPECT_TRUE(log.contains("Failed to start capture: -5"));
    EXPECT_EQ(source->start(), -1);
    EXPECT_EQ(source->stop(), 0);
    EXPECT_EQ(source->state(), VideoSourceState::FAILED);

    // Only release leaves FAILED; then it initialises again.
    source->release();
    EXPECT_EQ(source->state(), VideoSourceState::IDLE);
    EXPECT_TRUE(script->destroyed);
    script->startResult = 0;
    EXPECT_EQ(source->initialize(configOf(kind.type)), 0);
    EXPECT_EQ(source->start(), 0);
  }
}

TEST(VideoSourceTest, FailedInitializeDestroysTheCapturerAndStaysIdle) {
  for (const SourceKind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    auto script = std::make_shared<Script>();
    script->initializeResult = -3;
    std::unique_ptr<IVideoSource> source = makeSource(kind.type, script);
    VideoSourceConfig config = configOf(kind.type);
    config.width = 640;
    EXPECT_EQ(source->initialize(config), -3);
    EXPECT_TRUE(script->destroyed);
    EXPECT_EQ(source->state(), VideoSourceState::IDLE);
    EXPECT_EQ(source->config().width, 640);  // the configuration keeps the new values
  }
}

TEST(VideoSourceTest, CameraErrorsMapToSourceErrorsAndFailTheSourceOnce) {
  struct Case {
    int kind;
    VideoSourceError mapped;
  };
  // The capturer's kinds 1 (failed) to 4 (disconnected) are all a failed capture.
  const Case cases[] = {{-1, 1}, {-2, 3}, {1, 6}, {2, 6}, {3, 6}, {4, 6}, {0, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    auto script = std::make_shared<Script>();
    std::unique_ptr<IVideoSource> source = makeSource(VideoSourceType::CAMERA, script);
    ASSERT_EQ(source->initialize(configOf(VideoSourceType::CAMERA)), 0);
    std::vector<std::pair<VideoSourceError, std::string>> errors;
    std::vector<VideoSourceState> states;
    source->setErrorCallback([&](VideoSourceError code, const std::string& text) { errors.emplace_back(code, text); });
    source->setStateCallback([&](VideoSourceState state) { states.push_back(state); });
    ASSERT_EQ(source->start(), 0);
    script->cameraError(c.kind, "boom");
    script->cameraError(c.kind, "again");
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].first, c.mapped);
    EXPECT_EQ(errors[0].second, "boom");
    EXPECT_EQ(states, (std::vector<VideoSourceState>{VideoSourceState::RUNNING, VideoSourceState::FAILED}));
    source->release();
    EXPECT_EQ(states.back(), VideoSourceState::IDLE);  // the camera source tells its release
  }
}

TEST(VideoSourceTest, DesktopErrorsPassUnchangedAndReleaseTellsNoOne) {
  auto script = std::make_shared<Script>();
  std::unique_ptr<IVideoSource> source = makeSource(VideoSourceType::SCREEN, script);
  ASSERT_EQ(source->initialize(configOf(VideoSourceType::SCREEN)), 0);
  std::vector<VideoSourceError> errors;
  std::vector<VideoSourceState> states;
  source->setErrorCallback([&](VideoSourceError code, const std::string&) { errors.push_back(code); });
  source->setStateCallback([&](VideoSourceState state) { states.push_back(state); });
  script->desktopError(kVideoSourceErrorWindowClosed, "Target window was closed");
  EXPECT_EQ(errors, (std::vector<VideoSourceError>{kVideoSourceErrorWindowClosed}));
  EXPECT_EQ(states, (std::vector<VideoSourceState>{VideoSourceState::FAILED}));
  source->release();
  EXPECT_EQ(source->state(), VideoSourceState::IDLE);
  EXPECT_EQ(states.size(), 1u);
}

TEST(VideoSourceTest, CameraFramesReachTheCallback) {
  auto script = std::make_shared<Script>();
  std::unique_ptr<IVideoSource> source = makeSource(VideoSourceType::CAMERA, script);
  ASSERT_EQ(source->initialize(configOf(VideoSourceType::CAMERA)), 0);
  int frames = 0;
  source->setFrameCallback([&](const std::shared_ptr<IVideoFrame>&) { ++frames; });
  script->cameraFrame(smallFrame());
  script->cameraFrame(smallFrame());
  EXPECT_EQ(frames, 2);
  source->setFrameCallback(nullptr);
  script->cameraFrame(smallFrame());
  EXPECT_EQ(frames, 2);
}

TEST(VideoSourceTest, DesktopFramesGoToBothCallbacksAndUndeliveredOnesAreReported) {
  test_support::LogCapture log;
  auto script = std::make_shared<Script>();
  DesktopVideoSource source([script] { return std::make_unique<ScriptedDesktop>(script); });
  ASSERT_EQ(source.initialize(configOf(VideoSourceType::SCREEN)), 0);
  for (int run = 0; run < 2; ++run) {
    ASSERT_EQ(source.start(), 0);
    script->desktopFrame(smallFrame());
    source.stop();
  }
  EXPECT_EQ(log.count("DesktopVideoSource: first frame 4x2, frameCallback=NULL, frameObserver=NULL"), 2u);

  ASSERT_EQ(source.start(), 0);
  for (int i = 0; i < 999; ++i) script->desktopFrame(smallFrame());
  EXPECT_EQ(log.count("frames captured but no callback/observer attached - frames are being dropped"), 1u);
  script->desktopFrame(smallFrame());
  EXPECT_EQ(log.count("frames captured but no callback/observer attached - frames are being dropped"), 2u);

  int main = 0;
  int screen = 0;
  source.setFrameCallback([&](const std::shared_ptr<IVideoFrame>&) { ++main; });
  source.setScreenFrameCallback([&](const std::shared_ptr<IVideoFrame>&) { ++screen; });
  script->desktopFrame(smallFrame());
  EXPECT_EQ(main, 1);
  EXPECT_EQ(screen, 1);
}

TEST(VideoSourceTest, GeometryComesFromTheCapturerOnceInitialized) {
  auto script = std::make_shared<Script>();
  DesktopVideoSource desktop([script] { return std::make_unique<ScriptedDesktop>(script); });
  EXPECT_EQ(desktop.width(), 1280);
  EXPECT_EQ(desktop.height(), 720);
  EXPECT_EQ(desktop.sourceType(), VideoSourceType::SCREEN);
  VideoSourceConfig config = configOf(VideoSourceType::SCREEN);
  config.screenId = 2;
  config.fps = 24;
  ASSERT_EQ(desktop.initialize(config), 0);
  EXPECT_EQ(desktop.width(), 1920);
  EXPECT_EQ(desktop.frameRate(), 24);
  EXPECT_EQ(script->selectedScreen, 2);
  EXPECT_EQ(script->desktopConfig.method, 1);

  // A new screen id in updateConfig keeps the old screen.
  config.screenId = 5;
  EXPECT_EQ(desktop.updateConfig(config), 0);
  EXPECT_EQ(script->selectedScreen, 2);
  EXPECT_EQ(desktop.config().screenId, 5);

  auto cameraScript = std::make_shared<Script>();
  CameraVideoSource camera([cameraScript] { return std::make_unique<ScriptedCamera>(cameraScript); });
  VideoSourceConfig cameraConfig = configOf(VideoSourceType::CAMERA);
  cameraConfig.width = 640;
  cameraConfig.height = 480;
  cameraConfig.fps = 15;
  cameraConfig.deviceId = "/dev/video0";
  ASSERT_EQ(camera.initialize(cameraConfig), 0);
  EXPECT_EQ(cameraScript->cameraConfig.deviceId, "/dev/video0");
  EXPECT_EQ(camera.width(), 640);
  EXPECT_EQ(camera.frameRate(), 15);
  cameraScript->updateResult = -4;
  cameraConfig.fps = 60;
  EXPECT_EQ(camera.updateConfig(cameraConfig), -4);
  EXPECT_EQ(camera.config().fps, 15);  // a failed update keeps the old configuration
}

TEST(VideoSourceFactoryTest, MakesInitializedSourcesOrNothing) {
  test_support::LogCapture log;
  auto script = std::make_shared<Script>();
  VideoSourceFactory::Makers makers{[script] { return std::make_unique<ScriptedCamera>(script); },
                                    [script] { return std::make_unique<ScriptedDesktop>(script); }};
  EXPECT_EQ(VideoSourceFactory::create(configOf(VideoSourceType::BITMAP), makers), nullptr);
  EXPECT_TRUE(log.contains("Bitmap video source not yet implemented"));
  EXPECT_EQ(VideoSourceFactory::create(configOf(static_cast<VideoSourceType>(7)), makers), nullptr);
  EXPECT_TRUE(log.contains("Unknown video source type: 7"));

  std::unique_ptr<IVideoSource> camera = VideoSourceFactory::create(configOf(VideoSourceType::CAMERA), makers);
  ASSERT_NE(camera, nullptr);
  EXPECT_EQ(camera->state(), VideoSourceState::INITIALIZED);
  EXPECT_EQ(camera->sourceType(), VideoSourceType::CAMERA);

  auto failing = std::make_shared<Script>();
  failing->selectResult = -1;
  VideoSourceFactory::Makers failingMakers{{}, [failing] { return std::make_unique<ScriptedDesktop>(failing); }};
  EXPECT_EQ(VideoSourceFactory::create(configOf(VideoSourceType::SCREEN), failingMakers), nullptr);
  EXPECT_TRUE(failing->destroyed);
  EXPECT_TRUE(log.contains("Failed to select source: -1"));
}

}  // namespace
}  // namespace halvo::internal
