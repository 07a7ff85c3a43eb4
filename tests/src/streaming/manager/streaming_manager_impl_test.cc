/*
 * Drives StreamingManagerImpl through whole sessions, mostly with a fake pusher whose outcomes the
 * test sets, and in the last two tests with the library's RTMP pusher over loopback. Calls go from
 * the test through the manager to the pusher, and the pusher's reports come back through the
 * manager to a recording listener on another thread. Since startStreaming returns before the push
 * is done, tests join the start threads before they read the outcome, and wait for events before
 * they read the listener. One log per fixture holds both the switches and the counters of its fake
 * pushers, so a test that makes several managers has to set changed values back between them.
 */
#include "streaming/manager/streaming_manager_impl.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "runtime/internal_config.h"
#include "streaming/rtmp/rtmp_pusher.h"
#include "streaming/whip/whip_pusher.h"
#include "tarvik/tarvik_manager.h"
#include "tests/src/streaming/audio/fake_audio_source.h"
#include "tests/support/free_port.h"
#include "tests/support/log_capture.h"
#include "tests/support/nginx_rtmp_server.h"
#include "tests/support/temp_dir.h"
#include "tools/routing_proxy/routing_proxy.h"

namespace halvo::internal {
namespace {

using namespace std::chrono_literals;
// Upper bound for a wait, not a delay: a wait ends as soon as its condition holds, so the 60 s
// pass only when something hangs.
constexpr auto kWait = 60s;

// A one-shot gate that a test opens; waiters give up after the test timeout.
class Latch {
 public:
  // The flag changes under the mutex, so a waiter that has just checked it cannot miss the
  // notification. The latch stays open until reset, and a later wait returns at once.
  void open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Returns false only when the time runs out. The predicate also covers a latch opened before the
  // wait began and wakeups without a cause.
  bool wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kWait, [this] { return open_; });
  }
  // Needed when a latch serves several rounds: left open by the first round, it would let the next
  // wait pass before its event has happened.
  void reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
  }
  bool isOpen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Counts what the manager asks of it. startPush may wait on a latch (after announcing that it
// entered) and reports CONNECTING and, when told to, STREAMING through the listener.
struct FakePusherLog {
  // Guards the lists and counters that pushers write. Switches such as pushResult and
  // reportStreaming are read without it, so tests set them before the start whose thread reads
  // them.
  std::mutex mutex;
  std::vector<std::string> urls;
  // Counts constructed pushers, so one whose initialize then fails is included, while a factory
  // call that returns null is not.
  int created = 0;
  int stopPushes = 0;
  int previewStarts = 0;
  int updateConfigs = 0;
  std::vector<int> bitrates;
  std::vector<int> protocols;
  Latch pushEntered;
  // Null means startPush does not wait. The latch belongs to the test, so the pointer has to be
  // cleared before that latch goes out of scope.
  Latch* pushGate = nullptr;
  bool pushResult = true;
  bool reportStreaming = false;
  bool initResult = true;
  bool previewResult = true;
  bool cameraResult = true;
  bool resolutionResult = true;
};

// Stands in for a publisher without touching a network or camera. Several pushers write to the
// same log, which has to outlive them; only the previewing and pushing flags belong to the single
// pusher.
class FakePusher : public IPusher {
 public:
  FakePusher(FakePusherLog& log, int protocol) : log_(log) {
    std::lock_guard<std::mutex> lock(log_.mutex);
    ++log_.created;
    log_.protocols.push_back(protocol);
  }
  bool initialize(const StreamingConfig&) override { return log_.initResult; }
  void release() override {}
  bool startPreview(uintptr_t) override {
    std::lock_guard<std::mutex> lock(log_.mutex);
    ++log_.previewStarts;
    // A refused preview still counts as a start but leaves isPreviewing false.
    previewing_ = log_.previewResult;
    return log_.previewResult;
  }
  void stopPreview() override { previewing_ = false; }
  bool isPreviewing() override { return previewing_; }
  bool startPush(const std::string& url, const std::string&) override {
    {
      // The URL is stored before the latch is announced, so a test woken by pushEntered already
      // finds it. The lock ends with this block because stopPush takes the same mutex and must not
      // be held up by a push waiting at its gate.
      std::lock_guard<std::mutex> lock(log_.mutex);
      log_.urls.push_back(url);
    }
    log_.pushEntered.open();
    if (log_.pushGate && !log_.pushGate->wait()) return false;
    // A failed push reports no state through the listener, so whatever the test then hears comes
    // from the manager itself.
    if (!log_.pushResult) return false;
    // Set before the reports, so code that asks isPushing from inside a callback gets true.
    pushing_ = true;
    if (listener) listener->onStateUpdate(StreamingState::CONNECTING, "connecting", {});
    if (log_.reportStreaming && listener) listener->onStateUpdate(StreamingState::STREAMING, "live", {});
    return true;
  }
  void stopPush() override {
    std::lock_guard<std::mutex> lock(log_.mutex);
    ++log_.stopPushes;
    pushing_ = false;
  }
  bool isPushing() override { return pushing_; }
  bool hasLiveSession() override { return pushing_; }
  bool switchCamera() override { return log_.cameraResult; }
  void switchOrientation() override {}
  bool changeResolution(int, int) override { return log_.resolutionResult; }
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
  void setVideoBitrateKbps(int kbps) override {
    std::lock_guard<std::mutex> lock(log_.mutex);
    log_.bitrates.push_back(kbps);
  }
  void setVideoFps(int) override {}
  void setVideoFrameInterceptor(void*) override {}
  void clearVideoFrameInterceptor() override {}
  void updateConfig(const StreamingConfig&) override {
    std::lock_guard<std::mutex> lock(log_.mutex);
    ++log_.updateConfigs;
  }
  StreamingStats getStats() override { return {}; }

 private:
  FakePusherLog& log_;
  // Both flags are atomic because startPush runs on the manager's start thread while the test
  // thread may stop or query the same pusher.
  std::atomic<bool> previewing_{false};
  std::atomic<bool> pushing_{false};
};

// Records the events and the thread each arrived on.
class RecordingListener : public IStreamingListener {
 public:
  // Flattens an event to one string, such as state:CONNECTING:connecting, so that tests can
  // compare whole sequences. The extras are dropped, and of an error only the message is kept.
  void onStateUpdate(StreamingState state, const std::string& message, const StreamingExtras&) override {
    record("state:" + std::string(streamingStateName(state)) + ":" + message);
  }
  void onError(const StreamingError& error) override { record("error:" + error.message); }

  // Returns a copy, so a test can walk it while the listener thread appends more.
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<std::string> threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }
  // Satisfied by at least this many events. A test that needs the exact set compares events() as
  // well.
  bool waitForCount(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kWait, [&] { return events_.size() >= count; });
  }
  // Waits for an event that begins with `prefix`.
  bool waitForEvent(const std::string& prefix) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kWait, [&] {
      for (const std::string& event : events_) {
        // rfind with position 0 can match only at the start, so state:STOPPED finds
        // state:STOPPED:Stream stopped but not the same text further inside a message.
        if (event.rfind(prefix, 0) == 0) return true;
      }
      return false;
    });
  }
  std::function<void()> onEvent;  // runs on the listener thread before recording

 private:
  void record(const std::string& event) {
    // Called before mutex_ is taken, so a hook that blocks holds up the listener thread while
    // events() stays usable from the test.
    if (onEvent) onEvent();
    // Linux thread names hold 15 characters and a terminator. A longer name arrives cut, which is
    // why the tests expect halvo-listener- with its closing dash: exactly 15 characters.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Both lists grow under one lock, so the same index in events_ and threads_ describes the
      // same event.
      events_.push_back(event);
      threads_.push_back(name);
    }
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::vector<std::string> threads_;
};

// Holds what managers and pushers refer to. Managers are locals of the test body and so are
// destroyed before the listener, the log and tarvik_ that they use.
class StreamingManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty JSON object in a temporary folder takes the place of the internal configuration, so
    // the tests do not depend on a file found on the machine.
    ASSERT_TRUE(folder_.writeFile("internal.json", "{}"));
    InternalConfig::instance().setPath(folder_.file("internal.json"));
  }
  // The configuration instance is shared by the whole process, so its path is taken back before
  // folder_ is destroyed.
  void TearDown() override { InternalConfig::instance().setPath(""); }

  // The list names the protocols the factory can serve; for others it returns null. With {0}, a
  // switch to protocol 1 therefore fails for want of a pusher. The factory copies the list but
  // captures the fixture, so the manager must not outlive it.
  std::unique_ptr<StreamingManagerImpl> makeManager(std::vector<int> protocolsWithPusher = {0, 1}) {
    auto factory = [this, protocolsWithPusher](int protocol) -> std::unique_ptr<IPusher> {
      for (int p : protocolsWithPusher) {
        if (p == protocol) return std::make_unique<FakePusher>(pushers_, protocol);
      }
      return nullptr;
    };
    // Sound comes from a hand-fed source, so no sound server is needed.
    StreamingManagerImpl::Makers makers;
    makers.audioSource = [](const AudioSourceConfig&) { return std::make_unique<FakeAudioSource>(); };
    return std::make_unique<StreamingManagerImpl>(factory, tarvik_, makers);
  }
  // Names the host directly, so the stream URL needs no node lookup. Tests of the lookup clear the
  // host and set rsName instead.
  static StreamingConfig config(int protocol = 0) {
    StreamingConfig c;
    c.protocol = protocol;
    c.host = "10.0.0.5";
    c.appName = "live";
    c.streamName = "cam1";
    return c;
  }
  std::unique_ptr<StreamingManagerImpl> initialized(int protocol = 0) {
    auto manager = makeManager();
    manager->updateStreamConfig(config(protocol));
    manager->setListener(&listener_);
    // EXPECT rather than ASSERT, because a fatal gtest assertion returns void and cannot stand in
    // a function that returns a value.
    EXPECT_EQ(manager->initialize(), 0);
    return manager;
  }

  test_support::TempDir folder_{"streaming-manager"};
  TarvikManager tarvik_;
  FakePusherLog pushers_;
  RecordingListener listener_;
};

TEST_F(StreamingManagerTest, InitializeCreatesThePusherOnceAndRefusesWhatItCannotMake) {
  auto manager = initialized(0);
  // A repeated initialize is refused with 3 and leaves the first pusher in place, as the creation
  // count of 1 shows.
  EXPECT_EQ(manager->initialize(), 3);
  EXPECT_EQ(pushers_.created, 1);
  EXPECT_EQ(manager->getState(), StreamingState::IDLE);

  struct Case {
    const char* name;
    int protocol;
    bool initResult;
  };
  // The two rows fail at different steps: for protocol 7 the factory returns null, while for
  // protocol 0 a pusher is made and its initialize returns false. Callers see the same 900.
  const Case failures[] = {{"no pusher for the protocol", 7, true}, {"pusher initialisation fails", 0, false}};
  for (const Case& c : failures) {
    auto other = makeManager({0});
    pushers_.initResult = c.initResult;
    other->updateStreamConfig(config(c.protocol));
    test_support::LogCapture log;
    EXPECT_EQ(other->initialize(), 900) << c.name;
    EXPECT_FALSE(other->isPreviewing());
    // After the failed initialize the manager answers as if none had been tried: 2 is also what an
    // uninitialized manager returns from switchCamera.
    EXPECT_EQ(other->startPreview(1), 2) << c.name;
    pushers_.initResult = true;
  }

  // The library's own factory makes both publishers and nothing for another protocol.
  EXPECT_NE(dynamic_cast<RtmpPusher*>(createPusherForProtocol(0).get()), nullptr);
  EXPECT_NE(dynamic_cast<WhipPusher*>(createPusherForProtocol(1).get()), nullptr);
  test_support::LogCapture log;
  StreamingManagerImpl unknown;
  unknown.updateStreamConfig(config(9));
  EXPECT_EQ(unknown.initialize(), 900);
  EXPECT_TRUE(log.contains("StreamingManager: Unknown protocol"));
}

TEST_F(StreamingManagerTest, StartReachesThePusherAndEventsArriveInOrderOnTheListenerThread) {
  pushers_.reportStreaming = true;
  auto manager = initialized(0);
  StreamingConfig withToken = config(0);
  withToken.token = "sec.ret";  // not base64: vhost and app stay
  manager->updateStreamConfig(withToken);
  test_support::LogCapture log;
  ASSERT_EQ(manager->startStreaming(), 0);
  ASSERT_TRUE(listener_.waitForCount(2));
  // Joining puts the start thread's writes before the reads below, which look at pushers_.urls
  // without its mutex.
  manager->joinAsyncStreamingThreads();
  EXPECT_EQ(listener_.events(), (std::vector<std::string>{"state:CONNECTING:connecting", "state:STREAMING:live"}));
  for (const std::string& thread : listener_.threads()) EXPECT_EQ(thread, "halvo-listener-");
  EXPECT_EQ(manager->getState(), StreamingState::STREAMING);
  EXPECT_TRUE(manager->isStreaming());
  ASSERT_EQ(pushers_.urls.size(), 1u);
  // Media-server form: the pusher gets the token, the log shows asterisks.
  EXPECT_EQ(pushers_.urls[0], "rtmp://10.0.0.5:1935/live/cam1?vhost=__defaultVhost__&token=sec.ret");
  EXPECT_TRUE(log.contains("StreamingManager: Built streaming URL: "
                           "rtmp://10.0.0.5:1935/live/cam1?vhost=__defaultVhost__&token=*** (protocol=RTMP"));
  EXPECT_TRUE(log.contains("StreamingManager: startPush() initiated for "
                           "rtmp://10.0.0.5:1935/live/cam1?vhost=__defaultVhost__&token=***"));
  // Searches everything logged since the capture began, so the token may not slip out through some
  // line other than the two checked above.
  EXPECT_FALSE(log.contains("sec.ret"));

  // A second start while streaming is refused and reported.
  EXPECT_EQ(manager->startStreaming(), 5);
  // The refusal is returned at once, but its message travels over the listener thread. It is the
  // third event, after CONNECTING and STREAMING.
  ASSERT_TRUE(listener_.waitForCount(3));
  EXPECT_EQ(listener_.events().back(), "error:Already streaming");

  manager->stopStreaming();
  EXPECT_EQ(manager->getState(), StreamingState::STOPPED);
  EXPECT_EQ(pushers_.stopPushes, 1);
  // Switching protocol is refused while streaming only.
  EXPECT_TRUE(manager->switchProtocol(0));
}

TEST_F(StreamingManagerTest, StopDuringTheStartEndsStoppedWithNothingPublished) {
  const char* const checkpoints[] = {"afterSwitch", "afterUrl", "beforeAudio", "beforeStartPush"};
  for (const char* checkpoint : checkpoints) {
    SCOPED_TRACE(checkpoint);
    // The log is shared by the rounds; without clearing it, the URL of the previous round's second
    // start would look like a push that escaped the stop.
    pushers_.urls.clear();
    // A new listener per round keeps earlier events out of the exact comparison. It is declared
    // before the manager, so it outlives it.
    RecordingListener listener;
    auto manager = makeManager();
    manager->updateStreamConfig(config(0));
    manager->setListener(&listener);
    ASSERT_EQ(manager->initialize(), 0);
    // The start runs with the other protocol so that the switch happens too.
    manager->updateStreamConfig(config(1));
    // Stopping from inside the start places the stop at an exact step instead of racing two
    // threads. If the manager no longer reached a checkpoint of that name, no stop would happen
    // and the STOPPED expectation would fail.
    manager->setStartCheckpointHook([&, checkpoint](const char* reached) {
      if (std::string(reached) == checkpoint) manager->stopStreaming();
    });
    ASSERT_EQ(manager->startStreaming(), 0);
    manager->joinAsyncStreamingThreads();
    EXPECT_EQ(manager->getState(), StreamingState::STOPPED);
    EXPECT_FALSE(manager->isStreaming());
    // Holds even for beforeStartPush: a stop at that point still keeps the URL from reaching the
    // pusher.
    EXPECT_TRUE(pushers_.urls.empty());
    // The listener hears the stop, once.
    ASSERT_TRUE(listener.waitForEvent("state:STOPPED"));
    // Comparing the whole list also shows that no CONNECTING and no error came out of the
    // abandoned start.
    EXPECT_EQ(listener.events(), std::vector<std::string>{"state:STOPPED:Stream stopped"});
    // A new start works afterwards.
    manager->setStartCheckpointHook({});
    ASSERT_EQ(manager->startStreaming(), 0);
    manager->joinAsyncStreamingThreads();
    // Exactly one URL: the stopped start left none, and the new start is not held back by the
    // earlier stop request.
    EXPECT_EQ(pushers_.urls.size(), 1u);
    // Release comes before the last look at the events, so nothing can be added while they are
    // checked.
    manager->release();
    for (const std::string& event : listener.events()) EXPECT_EQ(event.rfind("error:", 0), std::string::npos);
  }
}

// What the pusher reports of a push that the stop ends (it connects, even goes live) reaches
// nobody: the stop's STOPPED is the last state the listener hears.
TEST_F(StreamingManagerTest, StopWhileStartPushConnectsStopsThePushWhenItReturns) {
  for (const bool pushSucceeds : {true, false}) {
    SCOPED_TRACE(pushSucceeds);
    Latch gate;
    pushers_.pushGate = &gate;
    pushers_.pushResult = pushSucceeds;
    pushers_.reportStreaming = true;
    pushers_.stopPushes = 0;
    pushers_.pushEntered.reset();
    RecordingListener listener;
    auto manager = makeManager();
    manager->updateStreamConfig(config(0));
    manager->setListener(&listener);
    ASSERT_EQ(manager->initialize(), 0);
    ASSERT_EQ(manager->startStreaming(), 0);
    // Once this returns, the start thread is inside startPush, so the stop below falls into the
    // middle of the connect.
    ASSERT_TRUE(pushers_.pushEntered.wait());
    // Must return while the push is still held, since the gate opens only afterwards. A stop that
    // waited for startPush would hang here until the latch timed out.
    manager->stopStreaming();
    EXPECT_EQ(manager->getState(), StreamingState::STOPPED);
    gate.open();
    manager->joinAsyncStreamingThreads();
    EXPECT_EQ(manager->getState(), StreamingState::STOPPED);
    EXPECT_FALSE(manager->isStreaming());
    // A push that succeeds after the stop has to be ended by the manager, hence one stopPush. One
    // that returns false left nothing to end, hence none.
    EXPECT_EQ(pushers_.stopPushes, pushSucceeds ? 1 : 0);
    // A marker event behind everything the stop and the start queued.
    manager->onError(StreamingError{0, "marker", 0, 0});
    ASSERT_TRUE(listener.waitForEvent("error:marker"));
    // The CONNECTING and STREAMING that the successful push reports are missing here, and so is an
    // error for the failed push.
    EXPECT_EQ(listener.events(), (std::vector<std::string>{"state:STOPPED:Stream stopped", "error:marker"}));
    // The gate ends with this round; a pointer left behind would dangle in the next use of the
    // log.
    pushers_.pushGate = nullptr;
    pushers_.reportStreaming = false;
    manager->release();
  }
}

TEST_F(StreamingManagerTest, StartFailuresEndFailedWithTheirMessage) {
  struct Case {
    const char* name;
    std::string host;
    bool pushResult;
    bool previewing;
    std::string error;
    bool pusherKept;
  };
  // The last column tells whether the pusher survives the failure. Without a URL it is dropped
  // when nobody previews, but a running preview keeps it; a refused startPush keeps it without a
  // preview too.
  const Case cases[] = {
      {"no URL without preview", "", true, false, "error:Invalid streaming URL", false},
      {"no URL while previewing", "", true, true, "error:Invalid streaming URL", true},
      {"startPush fails", "10.0.0.5", false, false, "error:Failed to start streaming", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingListener listener;
    pushers_.pushResult = c.pushResult;
    auto manager = makeManager();
    StreamingConfig settings = config(0);
    // With the host empty and no rsName set, there is nothing to build a URL from or to look a
    // node up by.
    settings.host = c.host;
    manager->updateStreamConfig(settings);
    manager->setListener(&listener);
    ASSERT_EQ(manager->initialize(), 0);
    if (c.previewing) {
      ASSERT_EQ(manager->startPreview(42), 0);
    }
    ASSERT_EQ(manager->startStreaming(), 0);
    manager->joinAsyncStreamingThreads();
    EXPECT_EQ(manager->getState(), StreamingState::FAILED);
    ASSERT_TRUE(listener.waitForCount(1));
    EXPECT_EQ(listener.events().back(), c.error);
    // The failed start must leave the preview as it was: running in the second row, off in the
    // others.
    EXPECT_EQ(manager->isPreviewing(), c.previewing);
    // Only a kept pusher can preview again.
    manager->stopPreview();
    // stopPreview above makes this a new start in each row, so a 0 here depends on the pusher
    // still being there.
    EXPECT_EQ(manager->startPreview(42) == 0, c.pusherKept);
    pushers_.pushResult = true;
  }
}

TEST_F(StreamingManagerTest, ProtocolSwitchKeepsTheOldPusherWhenTheNewOneCannotBeMade) {
  auto manager = makeManager({0});
  manager->updateStreamConfig(config(0));
  manager->setListener(&listener_);
  ASSERT_EQ(manager->initialize(), 0);
  ASSERT_EQ(manager->startPreview(42), 0);
  // switchProtocol reports the failure directly. The stored configuration must stay on 0 too, or a
  // later start would again ask for the protocol that cannot be made.
  EXPECT_FALSE(manager->switchProtocol(1));
  EXPECT_EQ(manager->getProtocol(), 0);
  EXPECT_EQ(manager->getConfig().protocol, 0);
  EXPECT_TRUE(manager->isPreviewing());
  // A start that asks for the missing protocol fails and still leaves the RTMP pusher.
  manager->updateStreamConfig(config(1));
  // Still 0, because the pusher is replaced on the start thread. The failure shows only in the
  // state and the listener event after the join.
  ASSERT_EQ(manager->startStreaming(), 0);
  manager->joinAsyncStreamingThreads();
  EXPECT_EQ(manager->getState(), StreamingState::FAILED);
  EXPECT_EQ(manager->getProtocol(), 0);
  EXPECT_TRUE(manager->isPreviewing());
  ASSERT_TRUE(listener_.waitForCount(1));
  EXPECT_EQ(listener_.events().back(), "error:Failed to create pusher");
  // One creation in the whole test proves that the first pusher was kept, not dropped and made
  // again.
  EXPECT_EQ(pushers_.created, 1);
}

TEST_F(StreamingManagerTest, SwitchWhilePreviewingWorksAndIsRefusedWhileStreaming) {
  pushers_.reportStreaming = true;
  auto manager = initialized(0);
  // Asking for the current protocol succeeds without building a new pusher.
  EXPECT_TRUE(manager->switchProtocol(0));
  EXPECT_EQ(pushers_.created, 1);
  ASSERT_EQ(manager->startPreview(42), 0);
  EXPECT_TRUE(manager->switchProtocol(1));
  EXPECT_EQ(manager->getProtocol(), 1);
  EXPECT_EQ(pushers_.created, 2);
  EXPECT_FALSE(manager->isPreviewing());  // switchProtocol does not resume the preview

  ASSERT_EQ(manager->startStreaming(), 0);
  manager->joinAsyncStreamingThreads();
  ASSERT_TRUE(manager->isStreaming());
  EXPECT_FALSE(manager->switchProtocol(0));
  EXPECT_EQ(manager->getProtocol(), 1);
  // CONNECTING, STREAMING and the refusal make three; the successful switches before the start
  // raised no event.
  ASSERT_TRUE(listener_.waitForCount(3));
  EXPECT_EQ(listener_.events().back(), "error:Cannot switch protocol while streaming");
  EXPECT_EQ(manager->getState(), StreamingState::STREAMING);
}

TEST_F(StreamingManagerTest, ConfigUpdateKeepsTheKeyDecodesTheTokenAndSwitchesWhilePreviewing) {
  auto manager = initialized(0);
  ASSERT_EQ(manager->setXorKey("a1b2"), 0);
  struct Case {
    const char* name;
    std::string token;
    std::string vhost;
    std::string app;
  };
  // The decoded token replaces vhost and app only when it holds two fields and the first is not
  // empty. In the other rows both stay as the caller gave them, so a half-usable token changes
  // neither.
  const Case cases[] = {
      {"two fields", "di5leGFtcGxlfGxpdmUy", "v.example", "live2"},  // "v.example|live2"
      {"one field", "di5leGFtcGxl", "caller.vhost", "live"},          // "v.example"
      {"foreign character", "di5le*GFtcGxlfGxpdmUy", "caller.vhost", "live"},
      {"empty first field", "fGxpdmU=", "caller.vhost", "live"},  // "|live"
  };
  for (const Case& c : cases) {
    StreamingConfig next = config(0);
    next.vhost = "caller.vhost";
    next.token = c.token;
    // The value has a form setXorKey would accept, so finding a1b2 afterwards shows that an update
    // ignores the key, not that it rejected a bad one.
    next.xorKey = "ffff";
    manager->updateStreamConfig(next);
    const StreamingConfig stored = manager->getConfig();
    EXPECT_EQ(stored.vhost, c.vhost) << c.name;
    EXPECT_EQ(stored.appName, c.app) << c.name;
    EXPECT_EQ(stored.xorKey, "a1b2") << c.name;
  }

  // Another protocol while not previewing only stores it; while previewing the pusher is replaced
  // at once and the preview resumes on the new one.
  manager->updateStreamConfig(config(1));
  // getProtocol follows the pusher in use, not the stored configuration, which already asks for 1.
  EXPECT_EQ(manager->getProtocol(), 0);
  EXPECT_EQ(pushers_.created, 1);
  // Back to 0, so that the preview starts on the first pusher and the next update is a real change
  // of protocol.
  manager->updateStreamConfig(config(0));
  ASSERT_EQ(manager->startPreview(42), 0);
  manager->updateStreamConfig(config(1));
  EXPECT_EQ(manager->getProtocol(), 1);
  EXPECT_EQ(pushers_.created, 2);
  EXPECT_TRUE(manager->isPreviewing());
  // One start by the test and one by the manager, which resumed the preview on the replacement.
  EXPECT_EQ(pushers_.previewStarts, 2);
}

TEST_F(StreamingManagerTest, BitrateWhileStreamingGoesToThePusherWithoutConfigUpdate) {
  pushers_.reportStreaming = true;
  auto manager = initialized(0);
  ASSERT_EQ(manager->startStreaming(), 0);
  manager->joinAsyncStreamingThreads();
  ASSERT_TRUE(manager->isStreaming());
  // Earlier steps may have updated the configuration already, so the test compares with this count
  // instead of zero.
  const int updates = pushers_.updateConfigs;
  StreamingConfig next = config(0);
  // The configuration counts in bits per second and the pusher in kilobits: 1800000 / 1000 gives
  // the 1800 expected below.
  next.videoBitrate = 1800000;
  manager->updateStreamConfig(next);
  EXPECT_EQ(pushers_.bitrates, std::vector<int>{1800});
  EXPECT_EQ(pushers_.updateConfigs, updates);
  // Zero is passed on and stored as it is, neither ignored nor replaced by a default.
  manager->setVideoBitrateKbps(0);
  EXPECT_EQ(pushers_.bitrates.back(), 0);
  EXPECT_EQ(manager->getConfig().videoBitrate, 0);
}

TEST_F(StreamingManagerTest, CameraAndResolutionGoToThePusher) {
  auto fresh = makeManager();
  // Without initialize there is no pusher to ask, so both calls return 2.
  EXPECT_EQ(fresh->switchCamera(), 2);
  EXPECT_EQ(fresh->changeResolution(640, 360), 2);
  auto manager = initialized(0);
  // The facing goes from 1 to 0 once the pusher has agreed to switch, and the stored configuration
  // follows it.
  EXPECT_EQ(manager->getCameraFacing(), 1);
  EXPECT_EQ(manager->switchCamera(), 0);
  EXPECT_EQ(manager->getCameraFacing(), 0);
  EXPECT_EQ(manager->getConfig().cameraFacing, 0);
  pushers_.cameraResult = false;
  // When the pusher refuses, the facing must stay at 0, or it would no longer match the camera in
  // use.
  EXPECT_EQ(manager->switchCamera(), 200);
  EXPECT_EQ(manager->getCameraFacing(), 0);
  ASSERT_TRUE(listener_.waitForCount(1));
  EXPECT_EQ(listener_.events().back(), "error:Failed to switch camera");

  EXPECT_EQ(manager->changeResolution(640, 360), 0);
  pushers_.resolutionResult = false;
  EXPECT_EQ(manager->changeResolution(320, 180), 900);
  // The size is kept even when the pusher refuses it.
  EXPECT_EQ(manager->getConfig().width, 320);
  EXPECT_EQ(manager->getConfig().height, 180);
  EXPECT_TRUE(manager->setBitmapSource("pixels", 1, 1));
  // The same call on a manager that was not initialized has no pusher to go to and returns false.
  EXPECT_FALSE(makeManager()->setBitmapSource("pixels", 1, 1));
}

TEST_F(StreamingManagerTest, XorKeyValidation) {
  auto manager = initialized(0);
  struct Case {
    std::string key;
    int result;
    std::string stored;
  };
  // The rows run in order on one manager, so a rejected key must leave the last accepted one.
  // Rejected are an odd length (abc), characters that are not hex (zz) and 66 digits, or 33 bytes;
  // 64 digits, or 32 bytes, still pass. Letter case is kept, and an empty string clears the key.
  const Case cases[] = {
      {"a1B2", 0, "a1B2"}, {"abc", 1, "a1B2"}, {"zz", 1, "a1B2"}, {std::string(66, 'a'), 1, "a1B2"},
      {std::string(64, 'f'), 0, std::string(64, 'f')}, {"", 0, ""},
  };
  test_support::LogCapture log;
  for (const Case& c : cases) {
    EXPECT_EQ(manager->setXorKey(c.key), c.result) << c.key;
    EXPECT_EQ(manager->getXorKey(), c.stored) << c.key;
  }
  EXPECT_TRUE(log.contains("StreamingManager: xorKey cleared, len=0 bytes (applies when the next session is built)"));
  EXPECT_TRUE(log.contains("StreamingManager: setXorKey rejected: "));
}

TEST_F(StreamingManagerTest, ReleaseSilencesTheListenerEvenForQueuedEvents) {
  auto manager = initialized(0);
  Latch inFirst;
  Latch letFirstGo;
  // Blocks only the first event: once inFirst is open, later ones pass. This holds the listener
  // thread busy while more events queue up behind it.
  listener_.onEvent = [&] {
    if (!inFirst.isOpen()) {
      inFirst.open();
      letFirstGo.wait();
    }
  };
  manager->onStateUpdate(StreamingState::CONNECTING, "first", {});
  ASSERT_TRUE(inFirst.wait());
  manager->onStateUpdate(StreamingState::STREAMING, "queued", {});
  manager->onError(StreamingError{0, "queued error", 0, 0});
  // Release waits for the running event, which waits for letFirstGo. Called on the test thread, it
  // would keep the test from opening that latch.
  std::thread releaser([&] { manager->release(); });
  // release clears the listener before it waits for the running event.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  // STOPPED is the sign that release has got far enough for the blocked event to be let go. The
  // deadline turns a release that does not get there into a failed expectation.
  while (manager->getState() != StreamingState::STOPPED && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(manager->getState(), StreamingState::STOPPED);
  letFirstGo.open();
  releaser.join();
  EXPECT_FALSE(manager->isPreviewing());
  manager->onStateUpdate(StreamingState::FAILED, "after release", {});
  // The two events queued while the listener was still set are dropped as well, not only the one
  // raised after release.
  EXPECT_EQ(listener_.events(), std::vector<std::string>{"state:CONNECTING:first"});

  // A new initialize needs a new setListener. An event raised while no listener is set stays
  // unheard, also when one is set before the queue gets to the event.
  Latch inBusy;
  Latch letBusyGo;
  // The hook can be replaced without a lock because release has finished with the listener, so no
  // event is running on it.
  listener_.onEvent = [&] {
    if (!inBusy.isOpen()) {
      inBusy.open();
      letBusyGo.wait();
    }
  };
  ASSERT_EQ(manager->initialize(), 0);
  // Release took the listener away, so this error is raised with none set and must stay unheard
  // although one follows on the next line.
  manager->onError(StreamingError{0, "unheard before setListener", 0, 0});
  manager->setListener(&listener_);
  manager->onError(StreamingError{0, "busy", 0, 0});
  ASSERT_TRUE(inBusy.wait());
  // Returns while the busy event is still running: that event is let go only further down.
  manager->setListener(nullptr);
  manager->onError(StreamingError{0, "unheard", 0, 0});
  // The same listener comes back before the queue moves on. The queued error may therefore not be
  // judged by who is set at delivery; what counts is that nobody was set when it was raised.
  manager->setListener(&listener_);
  letBusyGo.open();
  manager->onError(StreamingError{0, "heard", 0, 0});
  ASSERT_TRUE(listener_.waitForCount(3));
  EXPECT_EQ(listener_.events(), (std::vector<std::string>{"state:CONNECTING:first", "error:busy", "error:heard"}));
}

TEST_F(StreamingManagerTest, StopWhenIdleChangesNothingAndReleaseOfANewManagerOnlyLogs) {
  auto manager = initialized(0);
  test_support::LogCapture log;
  manager->stopStreaming();
  EXPECT_EQ(manager->getState(), StreamingState::IDLE);
  EXPECT_TRUE(log.contains("StreamingManager: Not streaming, nothing to stop"));
  auto fresh = makeManager();
  fresh->release();
  EXPECT_TRUE(log.contains("StreamingManager: release() called but not initialized, skipping"));
  // Release on an uninitialized manager must not move the state to STOPPED, as it does after an
  // initialize.
  EXPECT_EQ(fresh->getState(), StreamingState::IDLE);
  EXPECT_EQ(fresh->getStats().lossPercent, -1.0);
}

TEST_F(StreamingManagerTest, UplinkMonitorReportsAStallOnceAndLogsSilenceEverySixSeconds) {
  pushers_.reportStreaming = true;
  auto manager = initialized(0);
  int64_t now = 1000;
  // Time moves only when the test sets now, in milliseconds, so the limits below are exact and do
  // not depend on the machine's speed.
  manager->setUplinkClock([&now] { return now; });
  ASSERT_EQ(manager->startStreaming(), 0);
  manager->joinAsyncStreamingThreads();
  ASSERT_TRUE(manager->isStreaming());
  test_support::LogCapture log;
  StreamingStats stats;
  stats.audioLevel = 0.2;
  // The clock is set before the sample is handed over, because the monitor reads it while handling
  // the sample. The bytes are a running total: the same number twice means nothing went out in
  // between.
  const auto report = [&](int64_t at, uint64_t bytes, double level) {
    now = at;
    stats.audioBytesSent = bytes;
    stats.audioLevel = level;
    manager->onStats(stats);
  };
  report(1000, 100, 0.2);   // the first sample arms the monitor
  report(4000, 100, 0.2);   // exactly 3 s: not yet
  report(4001, 100, 0.2);   // stalled
  report(6000, 100, 0.2);   // still stalled: reported once
  report(6500, 200, 0.2);   // bytes again
  // Bytes last changed at 6500, so 3100 ms have passed. The recovery armed the monitor again,
  // which makes this a second report.
  report(9600, 200, 0.2);   // stalled again
  ASSERT_TRUE(listener_.waitForCount(4));  // CONNECTING, STREAMING and two stalls
  std::vector<std::string> errors;
  for (const std::string& event : listener_.events()) {
    if (event.rfind("error:", 0) == 0) errors.push_back(event);
  }
  // Two stalls give two errors; neither the repeated sample at 6000 nor the recovery adds one.
  EXPECT_EQ(errors, std::vector<std::string>(2, "error:no audio packets are going out"));
  EXPECT_EQ(log.count("StreamingManager: no audio packets going out for 3001ms", rtc::LS_WARNING), 1u);
  EXPECT_EQ(log.count("StreamingManager: audio uplink recovered", rtc::LS_WARNING), 1u);

  // Silence with bytes flowing: one warning per 6 s, no listener error.
  report(10000, 300, 0.5);
  // The total grows with each sample, so no stall can be reported. The silence lasts from 10500 to
  // 23000, 12.5 s, long enough for two warnings 6 s apart but not for a third.
  for (int64_t at = 10500; at <= 23000; at += 500) report(at, 300 + at, 0.0);
  EXPECT_EQ(log.count("StreamingManager: captured signal all 0s for ", rtc::LS_WARNING), 2u);
  // Not streaming or audio off: the monitor only follows the clock.
  manager->setAudioEnabled(false);
  EXPECT_FALSE(manager->isAudioEnabled());
  report(60000, 300, 0.0);
  report(70000, 300, 0.0);
  manager->setAudioEnabled(true);
  // Only 500 ms after the last sample taken with audio off. Had the monitor kept its reference
  // from 23000, this would count as a stall of 47.5 s; the total of 2 is still the stalls at 4001
  // and 9600.
  report(70500, 300, 0.0);
  EXPECT_EQ(log.count("StreamingManager: no audio packets going out", rtc::LS_WARNING), 2u);
}

// The library's RTMP pusher against nginx, the node found through the routing proxy.
TEST_F(StreamingManagerTest, PublishesToNginxThroughANodeLookupAndStopsOnRequest) {
  test_support::NginxRtmpServer nginx;
  TOVRELA_START_OR_SKIP(nginx.start());
  tovrela_tools::RoutingProxy proxy;
  std::string error;
  ASSERT_TRUE(proxy.start(&error)) << error;
  const std::string node = "127.0.0.1:" + std::to_string(nginx.port());
  // The proxy answers the node lookup for room-9 with the address of the local nginx, and the
  // node_source it sends shows up in the logged URL line.
  proxy.setTable({{"routes", nlohmann::json::array({{{"path", "/live/sdk/node-ip"},
                                                     {"headers", {{"rs_name", "room-9"}}},
                                                     {"body", {{"ip", node}, {"node_source", "zlm"}}}}})}});
  tarvik_.setProxyAddress(proxy.baseUrl());

  StreamingManagerImpl::Makers makers;
  makers.audioSource = [](const AudioSourceConfig&) { return std::make_unique<FakeAudioSource>(); };
  StreamingManagerImpl manager(&createPusherForProtocol, tarvik_, makers);
  StreamingConfig settings = config(0);
  // An empty host together with rsName makes the manager look the node up instead of using a fixed
  // address.
  settings.host.clear();
  settings.rsName = "room-9";
  settings.width = 320;
  settings.height = 240;
  manager.updateStreamConfig(settings);
  manager.setListener(&listener_);
  ASSERT_EQ(manager.initialize(), 0);
  test_support::LogCapture log;
  ASSERT_EQ(manager.startStreaming(), 0);
  ASSERT_TRUE(listener_.waitForEvent("state:STREAMING")) << nginx.logTail();
  ASSERT_TRUE(manager.isStreaming());
  EXPECT_TRUE(log.contains("StreamingManager: Built streaming URL: rtmp://" + node +
                           "/live/cam1?vhost=__defaultVhost__ (protocol=RTMP, nodeSource=zlm, tcUrl=(default))"));
  EXPECT_FALSE(manager.switchProtocol(1));

  manager.stopStreaming();
  EXPECT_EQ(manager.getState(), StreamingState::STOPPED);
  // Checks the server's side as well: the manager's own STOPPED would not show that the connection
  // has really ended.
  ASSERT_TRUE(nginx.waitForDisconnects(1, kWait));
  ASSERT_TRUE(listener_.waitForEvent("state:STOPPED"));
  // After release nothing more is delivered, so the copy taken next is complete and can be
  // compared again at the end.
  manager.release();
  const std::vector<std::string> events = listener_.events();
  const auto position = [&](const std::string& prefix) {
    return std::find_if(events.begin(), events.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
  };
  // In the order the pusher reported them.
  ASSERT_NE(position("state:STREAMING"), events.end());
  // A missing event gives end(), which would pass as the larger side. STREAMING is therefore
  // checked to exist just above, and STOPPED was waited for.
  EXPECT_LT(position("state:CONNECTING"), position("state:STREAMING"));
  EXPECT_LT(position("state:STREAMING"), position("state:STOPPED"));
  EXPECT_NE(std::find(events.begin(), events.end(), "error:Cannot switch protocol while streaming"), events.end());
  for (const std::string& thread : listener_.threads()) EXPECT_EQ(thread, "halvo-listener-");
  // Nothing arrives once released.
  manager.onStateUpdate(StreamingState::FAILED, "late", {});
  EXPECT_EQ(listener_.events(), events);
}

// True when something connects to 127.0.0.1:port within `window`: a listener that only watches.
bool connectionArrives(test_support::HeldPort& port, std::chrono::milliseconds window) {
  EXPECT_TRUE(port.listen());
  // A listening socket becomes readable once a connection is waiting, so the connection is noticed
  // without being accepted.
  pollfd watched{port.fd(), POLLIN, 0};
  return poll(&watched, 1, static_cast<int>(window.count())) > 0;
}

// A stop while the library's RTMP pusher retries a refused first connect ends the push for good:
// the state and the listener say STOPPED, and no retry reaches the server once it comes up.
TEST_F(StreamingManagerTest, StopWhileTheFirstConnectIsRetriedEndsTheRetries) {
  // Refused until it listens, and taken by no other program meanwhile.
  test_support::HeldPort held;
  // Until connectionArrives starts to listen, connects to this port are refused, which keeps the
  // pusher retrying.
  const uint16_t port = held.port();
  ASSERT_NE(port, 0);
  tovrela_tools::RoutingProxy proxy;
  std::string error;
  ASSERT_TRUE(proxy.start(&error)) << error;
  proxy.setTable({{"routes", nlohmann::json::array({{{"path", "/live/sdk/node-ip"},
                                                     {"headers", {{"rs_name", "room-9"}}},
                                                     {"body", {{"ip", "127.0.0.1:" + std::to_string(port)},
                                                               {"node_source", "zlm"}}}}})}});
  tarvik_.setProxyAddress(proxy.baseUrl());
  StreamingManagerImpl::Makers makers;
  makers.audioSource = [](const AudioSourceConfig&) { return std::make_unique<FakeAudioSource>(); };
  StreamingManagerImpl manager(&createPusherForProtocol, tarvik_, makers);
  StreamingConfig settings = config(0);
  settings.host.clear();
  settings.rsName = "room-9";
  // 1000 retries at 100 ms apart give about 100 s, so the attempts cannot run out by themselves
  // during the one second watched below.
  settings.retryLimit = 1000;
  settings.retryIntervalMs = 100;
  manager.updateStreamConfig(settings);
  manager.setListener(&listener_);
  ASSERT_EQ(manager.initialize(), 0);
  ASSERT_EQ(manager.startStreaming(), 0);
  // Waits until the first retry is announced, so that the stop hits a pusher that is between
  // attempts and not one still starting.
  ASSERT_TRUE(listener_.waitForEvent("state:RECONNECTING:Retry 1/1000: Connection refused"));

  manager.stopStreaming();
  EXPECT_EQ(manager.getState(), StreamingState::STOPPED);
  EXPECT_FALSE(manager.isStreaming());
  EXPECT_TRUE(listener_.waitForEvent("state:STOPPED"));
  // Ten retry intervals with the server up.
  EXPECT_FALSE(connectionArrives(held, 1000ms)) << "a retry came after the stop";
  EXPECT_EQ(manager.getState(), StreamingState::STOPPED);
  // Events are delivered in order, so once the marker is heard, everything queued before it has
  // been heard too.
  manager.onError(StreamingError{0, "marker", 0, 0});
  ASSERT_TRUE(listener_.waitForEvent("error:marker"));
  const std::vector<std::string> events = listener_.events();
  ASSERT_GE(events.size(), 2u);
  // How many retries were reported before the stop depends on timing, so only the end is compared:
  // STOPPED must come directly before the marker, with no RECONNECTING after it.
  EXPECT_EQ(events[events.size() - 2], "state:STOPPED:Stream stopped");
  manager.release();
}

}  // namespace
}  // namespace halvo::internal
