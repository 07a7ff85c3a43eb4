/*
 * Runs streaming sessions, alone and under their manager, against a fake screen capturer and a
 * fake pusher, and checks return codes, states, events and log lines. The fixture gives each
 * session a factory whose capturers enter themselves in a shared list, so a test can reach the
 * capturer a session made internally and push a frame or an error through it. Session events are
 * kept as text in arrival order, which lets a test compare a whole history at once. The pusher is
 * attached by hand in the one test that needs it. The shared list and its mutex must outlive the
 * sessions, because capturers take themselves off it when destroyed.
 */
#include "streaming/manager/streaming_session_impl.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "streaming/manager/streaming_manager_impl.h"
#include "streaming/video/video_frame_impl.h"
#include "tarvik/tarvik_manager.h"
#include "tests/support/log_capture.h"

namespace halvo::internal {
namespace {

using namespace std::chrono_literals;
// Only an upper bound: the wait ends as soon as its condition holds, so the full time is spent
// only when a test is failing.
constexpr auto kWait = 60s;

// A desktop capturer whose frames the test hands over with deliver(); one that refuses to start
// when told to.
class ManualCapturer : public IDesktopCapturer {
 public:
  // State common to the capturers of one test, guarded by `mutex`. `live` is in order of
  // construction, so index 0 is the oldest capturer still alive. `starts` counts successful starts
  // over all of them and never goes down.
  struct Shared {
    std::mutex mutex;
    std::condition_variable started;
    std::vector<ManualCapturer*> live;
    int starts = 0;
    bool refuseStart = false;
    // The count is cumulative, not per capturer: with one start from a preview already counted,
    // waiting for 2 means waiting for the next capturer. Returns false on timeout.
    bool waitForStarts(int count) {
      std::unique_lock<std::mutex> lock(mutex);
      return started.wait_for(lock, kWait, [&] { return starts >= count; });
    }
  };
  explicit ManualCapturer(Shared& shared) : shared_(shared) {
    std::lock_guard<std::mutex> lock(shared_.mutex);
    shared_.live.push_back(this);
  }
  // Erasing closes the gap in the list, so once the older of two capturers is destroyed the newer
  // one moves from index 1 to index 0.
  ~ManualCapturer() override {
    std::lock_guard<std::mutex> lock(shared_.mutex);
    std::erase(shared_.live, this);
  }
  void setSeparateCursor(bool) override {}
  void setCursorCallback(CursorUpdateCallback) override {}
  int initialize(const DesktopCaptureConfig&) override {
    initialized_ = true;
    return 0;
  }
  void release() override { initialized_ = false; }
  bool isInitialized() const override { return initialized_; }
  int selectScreen(int) override { return 0; }
  int selectWindow(WindowHandle) override { return 0; }
  int sourceType() const override { return 1; }
  int selectedScreen() const override { return 0; }
  WindowHandle selectedWindow() const override { return 0; }
  // The flag and the count change under one lock, so a thread woken by the count also sees
  // isCapturing() true. A refused start changes neither. Notifying after the unlock spares the
  // woken thread a wait for the mutex.
  int start() override {
    {
      std::lock_guard<std::mutex> lock(shared_.mutex);
      if (shared_.refuseStart) return -2;
      capturing_ = true;
      ++shared_.starts;
    }
    shared_.started.notify_all();
    return 0;
  }
  int stop() override {
    capturing_ = false;
    return 0;
  }
  bool isCapturing() const override { return capturing_; }
  std::vector<ScreenInfo> enumerateScreens() override { return {}; }
  std::vector<WindowInfo> enumerateWindows(bool) override { return {}; }
  void refreshWindowList() override {}
  // Locked because the session may set the callback on one thread while the test delivers on
  // another.
  void setFrameCallback(VideoFrameCallback callback) override {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    callback_ = std::move(callback);
  }
  void setErrorCallback(CaptureErrorCallback callback) override { errors_ = std::move(callback); }
  int updateConfig(const DesktopCaptureConfig&) override { return 0; }
  void config(DesktopCaptureConfig*) const override {}
  int width() const override { return 64; }
  int height() const override { return 48; }
  int frameRate() const override { return 30; }
  int screenX() const override { return 0; }
  int screenY() const override { return 0; }
  int captureWidth() const override { return 64; }
  int captureHeight() const override { return 48; }
  void setOutputSize(int, int) override {}
  void setOutputFrameRate(int) override {}

  // Runs the callback on the calling thread, from a copy taken under the lock: the callback may
  // then set a new one on this capturer without deadlock. The frame is dropped if the capturer is
  // not running or has no callback.
  void deliver() {
    std::vector<uint8_t> pixels(64 * 48 * 4, 0x80);
    VideoFrameCallback callback;
    {
      std::lock_guard<std::mutex> lock(callbackMutex_);
      callback = callback_;
    }
    // The row stride is 64 * 4 = 256 bytes, and 48 rows make the 12288 bytes of `pixels`.
    if (capturing_ && callback) callback(VideoFrameImpl::createBGRA(pixels.data(), 64, 48, 64 * 4, 1, 0, pixels.size()));
  }
  // Needs an error callback to be set, since calling an empty std::function throws. It does not
  // look at `capturing_`, so a stopped capturer can report an error too.
  void fail(VideoSourceError error) { errors_(error, "gone"); }

 private:
  Shared& shared_;
  std::atomic<bool> initialized_{false};
  // Atomic because the test thread reads it while a switch on another thread starts or stops
  // capturers.
  std::atomic<bool> capturing_{false};
  std::mutex callbackMutex_;
  VideoFrameCallback callback_;
  CaptureErrorCallback errors_;
};

// Records the session's events as text.
class SessionEvents : public IStreamingSessionListener {
 public:
  void onSessionStateChanged(const std::string& id, StreamingSessionState state) override {
    add(id + ":state:" + streamingSessionStateName(state));
  }
  void onSessionError(const std::string& id, int code, const std::string& message) override {
    add(id + ":error:" + std::to_string(code) + ":" + message);
  }
  void onVideoSourceChanged(const std::string& id, VideoSourceType type) override {
    add(id + ":source:" + videoSourceTypeName(type));
  }
  // Notes only that statistics arrived, not their values.
  void onSessionStats(const std::string& id, const StreamingStats&) override { add(id + ":stats"); }
  // Returns a copy, so the caller can go through it while the session adds more events.
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  // Events can come from whichever thread drives the session, such as the one running a source
  // switch.
  void add(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
  }
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// Records what a session asks of its pusher.
class RecordingPusher : public IPusher {
 public:
  bool initialize(const StreamingConfig&) override { return true; }
  void release() override {}
  bool startPreview(uintptr_t) override { return true; }
  void stopPreview() override {}
  bool isPreviewing() override { return false; }
  // The URL is recorded even when the push is then refused through `pushResult`.
  bool startPush(const std::string& url, const std::string&) override {
    urls.push_back(url);
    return pushResult;
  }
  void stopPush() override { ++stops; }
  bool isPushing() override { return false; }
  bool hasLiveSession() override { return false; }
  bool switchCamera() override { return true; }
  void switchOrientation() override {}
  bool changeResolution(int, int) override { return true; }
  void setPreviewMirror(bool, bool) override {}
  void setStreamMirror(bool, bool) override {}
  void setPreviewScaleMode(int) override {}
  void setPreviewRotation(int) override {}
  bool setBitmapSource(const void*, int, int) override { return true; }
  void restoreCameraSource() override {}
  void setExternalVideoSource(IVideoSource*, bool) override {}
  bool pushExternalFrame(const std::shared_ptr<IVideoFrame>&) override { return true; }
  void setAudioEnabled(bool) override {}
  void setAudioPreviewCallback(AudioPreviewCallback) override {}
  void setVideoBitrateKbps(int kbps) override { bitrates.push_back(kbps); }
  void setVideoFps(int) override {}
  void setVideoFrameInterceptor(void*) override {}
  void clearVideoFrameInterceptor() override {}
  void updateConfig(const StreamingConfig&) override {}
  StreamingStats getStats() override {
    StreamingStats stats;
    // A recognisable value: reading 24 back from the session shows that its statistics come from
    // the pusher.
    stats.fps = 24;
    return stats;
  }

  std::vector<std::string> urls;
  std::vector<int> bitrates;
  int stops = 0;
  bool pushResult = true;
};

class StreamingSessionTest : public ::testing::Test {
 protected:
  // Sets the desktop maker only, which serves both the SCREEN and the WINDOW sources here. The
  // lambda refers to the fixture, so a session must not outlive it.
  VideoSourceFactory::Makers makers() {
    VideoSourceFactory::Makers m;
    m.desktop = [this] { return std::make_unique<ManualCapturer>(capturers_); };
    return m;
  }
  static StreamingSessionConfig screenSession(const std::string& id) {
    StreamingSessionConfig config;
    config.sessionId = id;
    config.videoSource.type = VideoSourceType::SCREEN;
    return config;
  }
  // Null when fewer capturers are alive. The lock ends with the call, so the pointer is good only
  // while the session keeps that capturer.
  ManualCapturer* capturer(size_t index) {
    std::lock_guard<std::mutex> lock(capturers_.mutex);
    return index < capturers_.live.size() ? capturers_.live[index] : nullptr;
  }
  std::unique_ptr<StreamingManagerImpl> manager() {
    StreamingManagerImpl::Makers m;
    m.video = makers();
    // The pusher factory yields null, so the manager's sessions are made without a pusher.
    return std::make_unique<StreamingManagerImpl>([](int) { return std::unique_ptr<IPusher>(); }, tarvik_, m);
  }

  ManualCapturer::Shared capturers_;
  TarvikManager tarvik_;
};

TEST_F(StreamingSessionTest, ManagerKeepsSessionsByIdAndDropsWhatCannotBeMade) {
  auto owner = manager();
  test_support::LogCapture log;
  // "b" is created before "a" so that the listing below can show order by ID and not by creation.
  ASSERT_NE(owner->createSession(screenSession("b")), nullptr);
  ASSERT_NE(owner->createSession(screenSession("a")), nullptr);
  EXPECT_EQ(owner->createSession(screenSession("a")), nullptr);
  EXPECT_TRUE(log.contains("StreamingManager: Session ID 'a' already exists"));
  StreamingSessionConfig bitmap = screenSession("c");
  bitmap.videoSource.type = VideoSourceType::BITMAP;
  EXPECT_EQ(owner->createSession(bitmap), nullptr);
  EXPECT_TRUE(log.contains("StreamingManager: Failed to initialize session 'c'"));
  EXPECT_EQ(owner->getSession("c"), nullptr);

  const auto sessions = owner->getSessions();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0]->getSessionId(), "a");
  EXPECT_EQ(sessions[1]->getSessionId(), "b");
  EXPECT_EQ(sessions[0]->getState(), StreamingSessionState::INITIALIZED);
  EXPECT_EQ(sessions[0]->getVideoSourceType(), VideoSourceType::SCREEN);

  owner->removeSession("a");
  owner->removeSession("unknown");
  // The list taken earlier still holds the removed session, so its state can be read: removal has
  // released it, and the unknown ID was ignored.
  EXPECT_EQ(sessions[0]->getState(), StreamingSessionState::IDLE);
  EXPECT_EQ(owner->getSession("a"), nullptr);
  EXPECT_EQ(owner->getSessions().size(), 1u);
  EXPECT_EQ(sessions[0]->startPreview(0), 6) << "a released session is not initialised";
}

TEST_F(StreamingSessionTest, PreviewAndStreamingMoveTheStateAndTheSource) {
  // The listener outlives the session, which reports its release.
  SessionEvents events;
  StreamingSessionImpl session(screenSession("s1"), makers());
  session.setListener(&events);
  // 6 is the answer to a call the current state does not allow: here streaming before
  // initialisation, below a second initialisation.
  EXPECT_EQ(session.startStreaming(), 6);
  ASSERT_EQ(session.initialize(screenSession("s1")), 0);
  EXPECT_EQ(session.initialize(screenSession("s1")), 6);

  // No view: the source runs, nothing renders.
  ASSERT_EQ(session.startPreview(0), 0);
  EXPECT_TRUE(session.isPreviewing());
  ASSERT_NE(capturer(0), nullptr);
  EXPECT_TRUE(capturer(0)->isCapturing());
  ASSERT_EQ(session.startStreaming(), 0);
  session.stopPreview();
  EXPECT_EQ(session.getState(), StreamingSessionState::STREAMING);
  EXPECT_TRUE(capturer(0)->isCapturing()) << "streaming keeps the source";
  session.stopStreaming();
  EXPECT_EQ(session.getState(), StreamingSessionState::INITIALIZED);
  EXPECT_FALSE(capturer(0)->isCapturing());

  // The capturer is already stopped, yet its error still reaches the session and moves it to
  // FAILED.
  capturer(0)->fail(kVideoSourceErrorWindowClosed);
  EXPECT_EQ(session.getState(), StreamingSessionState::FAILED);
  session.release();
  // The refused calls and the end of the preview during streaming leave no entry. On a failure the
  // new state is reported before the error.
  EXPECT_EQ(events.events(),
            (std::vector<std::string>{"s1:state:INITIALIZED", "s1:state:PREVIEWING", "s1:state:STREAMING",
                                      "s1:state:INITIALIZED", "s1:state:FAILED", "s1:error:900:gone",
                                      "s1:state:IDLE"}));
}

TEST_F(StreamingSessionTest, SwitchKeepsTheOldSourceUntilTheNewOneDeliversAndRefusesASecondSwitch) {
  // The listener outlives the session, which reports its release.
  SessionEvents events;
  StreamingSessionImpl session(screenSession("s2"), makers());
  session.setListener(&events);
  ASSERT_EQ(session.initialize(screenSession("s2")), 0);
  ASSERT_EQ(session.startPreview(0), 0);
  ManualCapturer* old = capturer(0);

  VideoSourceConfig window;
  window.type = VideoSourceType::WINDOW;
  window.windowHandle = 77;
  // Starts at a value that neither success (0) nor a refusal (6) would leave.
  std::atomic<int> result{-1};
  // The switch blocks until a frame comes, so it needs its own thread. Being declared after
  // everything it refers to, the jthread is joined before those are destroyed, even when an ASSERT
  // leaves the test early.
  std::jthread switcher([&] { result = session.switchVideoSource(window); });
  // Once the new capturer runs, the switch waits for its first frame.
  ASSERT_TRUE(capturers_.waitForStarts(2));
  ManualCapturer* fresh = capturer(1);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(session.switchVideoSource(window), 6);
  // `old` may be used only up to the delivery below, as the swap destroys that capturer.
  EXPECT_TRUE(old->isCapturing()) << "the old source feeds the preview until the swap";
  fresh->deliver();
  switcher.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(capturer(0), fresh) << "the old capturer is gone";
  EXPECT_EQ(session.getVideoSourceType(), VideoSourceType::WINDOW);
  EXPECT_EQ(session.getVideoSourceConfig().windowHandle, 77u);
  const std::vector<std::string> seen = events.events();
  EXPECT_EQ(seen.back(), "s2:source:WINDOW");
}

TEST_F(StreamingSessionTest, ASwitchWithoutAFirstFrameCompletesAfterTheWaitAndAFailedStartKeepsTheOldSource) {
  StreamingSessionImpl session(screenSession("s3"), makers());
  ASSERT_EQ(session.initialize(screenSession("s3")), 0);
  test_support::LogCapture log;
  VideoSourceConfig screen;
  screen.type = VideoSourceType::SCREEN;
  // Nobody delivers a frame, so the call can run on this thread: it returns once the session's own
  // wait is over, and the switch still counts as done.
  EXPECT_EQ(session.switchVideoSource(screen), 0);
  EXPECT_TRUE(log.contains("Session s3: Timeout waiting for first frame from new source"));

  ManualCapturer* kept = capturer(0);
  {
    // The lock must be gone before the next switch, because the new capturer's constructor and
    // start() take the same mutex.
    std::lock_guard<std::mutex> lock(capturers_.mutex);
    capturers_.refuseStart = true;
  }
  // The capturer's own -2 is not passed on; the caller gets 900.
  EXPECT_EQ(session.switchVideoSource(screen), 900);
  EXPECT_TRUE(log.contains("Session s3: Failed to start new video source"));
  // Had the old capturer been destroyed, another or none would stand at index 0.
  EXPECT_EQ(capturer(0), kept);
}

TEST_F(StreamingSessionTest, AnAttachedPusherGetsTheUrlAndItsReportsMapToSessionStates) {
  StreamingSessionConfig config = screenSession("s4");
  config.streaming.host = "rtmp://h/";
  config.streaming.appName = "";
  config.streaming.streamName = "cam";
  config.streaming.streamKey = "k";
  // The listener outlives the session, which reports its release.
  SessionEvents events;
  StreamingSessionImpl session(config, makers());
  session.setListener(&events);
  ASSERT_EQ(session.initialize(config), 0);
  auto pusher = std::make_unique<RecordingPusher>();
  // Kept because the session owns the pusher after the move; valid as long as the session holds
  // it.
  RecordingPusher* raw = pusher.get();
  session.attachPusher(std::move(pusher));
  ASSERT_EQ(session.startStreaming(), 0);
  EXPECT_EQ(raw->urls, (std::vector<std::string>{"rtmp://h/cam?key=k"}));
  session.setVideoBitrateKbps(800);
  // Set in kbit/s but stored in bit/s: 800 becomes 800000.
  EXPECT_EQ(session.getConfig().videoBitrate, 800000);
  EXPECT_EQ(session.getStats().fps, 24);

  struct Report {
    StreamingState state;
    StreamingSessionState expected;
  };
  // The reports go to one session in turn, so each state is reached from the one before:
  // CONNECTING, for instance, brings a reconnecting session back to STREAMING.
  for (const Report& r : {Report{StreamingState::RECONNECTING, StreamingSessionState::RECONNECTING},
                          Report{StreamingState::CONNECTING, StreamingSessionState::STREAMING},
                          Report{StreamingState::FAILED, StreamingSessionState::FAILED},
                          Report{StreamingState::IDLE, StreamingSessionState::INITIALIZED}}) {
    session.onStateUpdate(r.state, "", {});
    EXPECT_EQ(session.getState(), r.expected) << streamingStateName(r.state);
  }
  EXPECT_FALSE(session.isStreaming()) << "a failed push ends streaming";
  struct ErrorCase {
    int type;
    int code;
  };
  for (const ErrorCase& c : {ErrorCase{0, 104}, ErrorCase{1, 300}, ErrorCase{2, 201}, ErrorCase{4, 900}}) {
    StreamingError error;
    error.type = c.type;
    error.message = "m";
    session.onError(error);
    // Checking the last event also shows that no state change is reported after the error.
    EXPECT_EQ(events.events().back(), "s4:error:" + std::to_string(c.code) + ":m");
  }

  // The earlier reports do not prevent a new start. This one gets as far as the pusher, whose
  // refusal becomes 104, the code that error type 0 maps to above.
  raw->pushResult = false;
  EXPECT_EQ(session.startStreaming(), 104);
  EXPECT_FALSE(session.isStreaming());
}

TEST(StreamingSessionUrlTest, PiecesAreJoinedWithOneSlash) {
  struct Case {
    std::string host, app, stream, key, url;
  };
  const Case cases[] = {
      {"rtmp://h", "live", "cam", "", "rtmp://h/live/cam"},
      {"rtmp://h/", "live", "cam", "", "rtmp://h/live/cam"},
      {"rtmp://h", "", "cam", "", "rtmp://h/cam"},
      {"rtmp://h", "live", "cam", "abc", "rtmp://h/live/cam?key=abc"},
      {"", "live", "cam", "", "live/cam"},
      {"rtmp://h", "", "", "k", "rtmp://h?key=k"},
  };
  for (const Case& c : cases) {
    StreamingConfig config;
    config.host = c.host;
    config.appName = c.app;
    config.streamName = c.stream;
    config.streamKey = c.key;
    EXPECT_EQ(StreamingSessionImpl::pushUrl(config), c.url) << c.host << "|" << c.app << "|" << c.stream;
  }
}

}  // namespace
}  // namespace halvo::internal
