/*
 * Checks how RtcRuntime::acquire shares, separates and rebuilds WebRTC runtimes, and how audio
 * choices reach them. The fixture replaces the media hooks with lambdas that append short texts
 * such as "create:5:0:mic-a" to one list under a mutex, and each test compares that list after a
 * step. The hooks have to be installed before the first acquire, because the audio device is made
 * while the runtime is built. Taking the list also empties it, so a comparison sees what happened
 * since the last one. The last test installs no hooks and lets the stack's own device fail.
 */
#include "runtime/rtc_runtime.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "api/make_ref_counted.h"
#include "gtest/gtest.h"
#include "modules/audio_device/include/audio_device_default.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"

namespace halvo::streaming {
namespace {

// An audio module that answers everything with success, except Init when told to fail, and
// remembers on which thread it was initialised and terminated.
class TestAudioDevice
    : public webrtc::webrtc_impl::AudioDeviceModuleDefault<webrtc::AudioDeviceModule> {
 public:
  explicit TestAudioDevice(int32_t initResult) : initResult_(initResult) {}
  int32_t Init() override {
    std::lock_guard<std::mutex> lock(mutex);
    // Current() is null on a thread that has no rtc::Thread attached, so such a caller is recorded
    // as an empty name instead of crashing the test.
    initThread = rtc::Thread::Current() ? rtc::Thread::Current()->name() : "";
    return initResult_;
  }
  int32_t Terminate() override {
    std::lock_guard<std::mutex> lock(mutex);
    terminateThread = rtc::Thread::Current() ? rtc::Thread::Current()->name() : "";
    return 0;
  }
  std::mutex mutex;
  std::string initThread;
  std::string terminateThread;

 private:
  const int32_t initResult_;
};

// Installs seams that record what the runtime asks of its audio module; restores the stack's
// defaults afterwards.
class RtcRuntimeTest : public ::testing::Test {
 protected:
  // A non-zero initResult makes Init fail for the devices created from now on. The lambdas capture
  // the fixture, which is why TearDown has to replace them before it is destroyed.
  void install(int32_t initResult) {
    RtcRuntimeMedia media;
    media.createAudioDevice = [this, initResult](AudioScene scene, int type, const std::string& mic) {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back("create:" + std::to_string(static_cast<int>(scene)) + ":" +
                       std::to_string(type) + ":" + mic);
      // The fixture keeps its own reference, so a device can still be inspected after the runtime
      // that used it is gone.
      devices_.push_back(rtc::make_ref_counted<TestAudioDevice>(initResult));
      return rtc::scoped_refptr<webrtc::AudioDeviceModule>(devices_.back());
    };
    media.setAudioSourceType = [this](webrtc::AudioDeviceModule&, int type) {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back("type:" + std::to_string(type));
    };
    media.setRecordingDevice = [this](webrtc::AudioDeviceModule&, const std::string& mic) {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back("mic:" + mic);
    };
    RtcRuntime::setMedia(std::move(media));
  }
  void TearDown() override { RtcRuntime::setMedia({}); }

  // Hands over the recorded calls and leaves the list empty, so the next comparison starts from
  // nothing.
  std::vector<std::string> takeCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> calls;
    calls.swap(calls_);
    return calls;
  }

  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<rtc::scoped_refptr<TestAudioDevice>> devices_;
};

TEST_F(RtcRuntimeTest, TheSameVariantIsSharedAndGetsTheNewCallersAudioChoice) {
  test_support::LogCapture logs;
  install(0);
  auto first = RtcRuntime::acquire(0, "mic-a", /*livePush=*/false, /*conferencePublish=*/false);
  ASSERT_TRUE(first);
  EXPECT_EQ(takeCalls(), std::vector<std::string>{"create:5:0:mic-a"});  // desktop-share
  EXPECT_EQ(devices_.back()->initThread, "halvo_worker");
  EXPECT_TRUE(logs.contains("RtcRuntime: shared WebRTC runtime ready, adm=set loopbackAdm=set"));
  EXPECT_EQ(first->networkThread()->name(), "halvo_network");
  EXPECT_EQ(first->workerThread()->name(), "halvo_worker");
  EXPECT_EQ(first->signalingThread()->name(), "halvo_signaling");
  ASSERT_TRUE(first->factory());

  // A different source type and microphone do not make a new variant. The existing device is told
  // both values in turn, type before microphone, and no second "create" appears.
  auto second = RtcRuntime::acquire(2, "mic-b", false, false);
  EXPECT_EQ(second, first);
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{"type:2", "mic:mic-b"}));
}

TEST_F(RtcRuntimeTest, VariantsAreSeparateRuntimesWithTheirOwnThreadsAndScenes) {
  install(0);
  auto desktop = RtcRuntime::acquire(0, "", false, false);
  auto live = RtcRuntime::acquire(0, "", true, false);
  // With both flags set the conference scene 3 wins over the live scene 0. The next test gets
  // scene 3 with livePush off as well.
  auto conference = RtcRuntime::acquire(0, "", true, true);
  ASSERT_TRUE(desktop && live && conference);
  EXPECT_NE(desktop, live);
  EXPECT_NE(live, conference);
  EXPECT_NE(desktop->workerThread(), live->workerThread());
  EXPECT_NE(desktop->factory(), conference->factory());
  EXPECT_EQ(takeCalls(),
            (std::vector<std::string>{"create:5:0:", "create:0:0:", "create:3:0:"}));
}

TEST_F(RtcRuntimeTest, ARuntimeGoesWithItsLastHolderAndTheNextAcquireBuildsAnew) {
  test_support::LogCapture logs;
  install(0);
  auto runtime = RtcRuntime::acquire(1, "", false, true);
  ASSERT_TRUE(runtime);
  // A weak pointer watches the runtime without keeping it alive. If anything besides the test
  // still held a strong reference, expired() would stay false after the reset.
  std::weak_ptr<RtcRuntime> weak = runtime;
  rtc::scoped_refptr<TestAudioDevice> device = devices_.back();
  runtime.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(logs.contains("RtcRuntime: shared WebRTC runtime torn down"));
  EXPECT_EQ(device->terminateThread, "halvo_worker");
  // Drops the "create" entry of the first runtime, so that the comparison below shows the second
  // one alone.
  takeCalls();

  auto again = RtcRuntime::acquire(1, "", false, true);
  ASSERT_TRUE(again);
  EXPECT_EQ(takeCalls(), std::vector<std::string>{"create:3:1:"});
  EXPECT_EQ(logs.count("shared WebRTC runtime ready"), 2u);
}

TEST_F(RtcRuntimeTest, MicrophoneSelectionReachesEveryLiveRuntimeAndNothingElse) {
  install(0);
  // With no runtime alive the selection must neither reach a device nor create one.
  RtcRuntime::applyMicrophoneSelection("mic-nobody");
  EXPECT_TRUE(takeCalls().empty());
  auto a = RtcRuntime::acquire(0, "", false, false);
  auto b = RtcRuntime::acquire(0, "", true, false);
  takeCalls();
  RtcRuntime::applyMicrophoneSelection("mic-c");
  // The two entries are equal because the text does not name the device; their number shows that
  // both runtimes were told.
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{"mic:mic-c", "mic:mic-c"}));
}

TEST_F(RtcRuntimeTest, AFailedAudioModuleLeavesARuntimeWithoutOne) {
  test_support::LogCapture logs;
  install(-1);
  auto runtime = RtcRuntime::acquire(0, "", false, false);
  ASSERT_TRUE(runtime);
  EXPECT_TRUE(runtime->factory());
  EXPECT_FALSE(runtime->audioDevice());
  EXPECT_TRUE(logs.contains("RtcRuntime: Loopback ADM Init failed: -1", rtc::LS_ERROR));
  EXPECT_TRUE(logs.contains("RtcRuntime: shared WebRTC runtime ready, adm=null loopbackAdm=null"));
  // Without a module nothing is re-applied to a re-used runtime.
  takeCalls();
  EXPECT_EQ(RtcRuntime::acquire(1, "mic", false, false), runtime);
  EXPECT_TRUE(takeCalls().empty());
}

TEST_F(RtcRuntimeTest, WithoutAnyAudioDeviceTheRuntimeStillComesUpSilent) {
  test_support::LogCapture logs;
  // No seams and no sound server: the stack's own device cannot start.
  test_support::ScopedEnv no_pulse("PULSE_SERVER", "unix:/nonexistent/tovrela-no-pulse");
  auto runtime = RtcRuntime::acquire(0, "", false, false);
  // The variable matters while acquire builds the runtime, so it is put back before the checks,
  // which may leave the test early.
  no_pulse.restore();
  ASSERT_TRUE(runtime);
  EXPECT_TRUE(runtime->factory());
  EXPECT_FALSE(runtime->audioDevice());
  EXPECT_TRUE(logs.contains("RtcRuntime: platform audio device unavailable, audio is silent"));
  EXPECT_TRUE(logs.contains("adm=null loopbackAdm=null"));
}

}  // namespace
}  // namespace halvo::streaming
