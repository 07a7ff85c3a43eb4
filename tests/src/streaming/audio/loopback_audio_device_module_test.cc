/*
 * Checks the loopback audio device module at two levels. The plain tests drive it through its
 * public calls, with a hand-moved clock or recorded failure events, and need no sound server. The
 * CaptureModuleTest cases start a sound server, play tones into its sinks and look at the blocks
 * that reach a fake transport. Audio and failures arrive asynchronously there, so the helpers
 * store them under a mutex and let the test wait for a condition instead of sleeping.
 */
#include "streaming/audio/loopback_audio_device_module.h"

#include <condition_variable>
#include <mutex>

#include "gtest/gtest.h"
#include "streaming/audio/sdk_audio_device_module.h"
#include "tests/support/log_capture.h"
#include "tests/support/pulse_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tone_player.h"

namespace halvo::internal {
namespace {

using streaming::AudioScene;
using test_support::LogCapture;

// Peak of the test tone in 16-bit sample units. The thresholds below are fractions of it: half is
// 4000 and a quarter is 2000.
constexpr int kAmplitude = 8000;

// What the stack's audio transport would receive: every recorded 10 ms block.
class FakeTransport : public webrtc::AudioTransport {
 public:
  struct Block {
    size_t frames, channels;
    uint32_t rate;
    int peak;
  };
  // Reduces each block to its format and its largest absolute sample over all channels. Widening
  // to int before abs() matters for -32768, whose absolute value does not fit in 16 bits. The scan
  // runs before the lock is taken, so a waiting test holds up the caller only for the push.
  int32_t RecordedDataIsAvailable(const void* samples, size_t frames, size_t, size_t channels,
                                  uint32_t rate, uint32_t, int32_t, uint32_t, bool,
                                  uint32_t& newMicLevel) override {
    newMicLevel = 0;
    const int16_t* s = static_cast<const int16_t*>(samples);
    int peak = 0;
    for (size_t i = 0; i < frames * channels; ++i) peak = std::max(peak, std::abs(int{s[i]}));
    std::lock_guard<std::mutex> lock(mutex_);
    blocks_.push_back({frames, channels, rate, peak});
    changed_.notify_all();
    return 0;
  }
  int32_t NeedMorePlayData(size_t, size_t, size_t, uint32_t, void*, size_t& out, int64_t*,
                           int64_t*) override {
    out = 0;
    return 0;
  }
  void PullRenderData(int, int, size_t, size_t, void*, int64_t*, int64_t*) override {}

  // Blocks already stored count too, since the predicate is tested before the first wait. It runs
  // with mutex_ held, so it must use the vector it is given: calling blocks() from it would lock
  // the same mutex twice. Returns false if 30 seconds pass first.
  bool waitFor(const std::function<bool(const std::vector<Block>&)>& done) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return done(blocks_); });
  }
  std::vector<Block> blocks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return blocks_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Block> blocks_;
};

// Counts back from the newest block and stops at the first that fails pred. With peaks 0, 9, 0, 8,
// 7 and a test for more than 5 the result is 2, so a caller asking for 20 gets 200 ms without a
// break, whatever came earlier.
size_t trailing(const std::vector<FakeTransport::Block>& blocks,
                const std::function<bool(const FakeTransport::Block&)>& pred) {
  size_t n = 0;
  for (auto it = blocks.rbegin(); it != blocks.rend() && pred(*it); ++it) ++n;
  return n;
}

// Records failure events in order of arrival. The listener it hands out keeps a plain pointer to
// the log, so the log has to be alive whenever that listener is called.
class FailureLog {
 public:
  LoopbackAudioDeviceModule::FailureListener listener() {
    return [this](int code, const std::string& message) {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back({code, message});
      changed_.notify_all();
    };
  }
  bool waitForCount(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return events_.size() >= n; });
  }
  std::vector<std::pair<int, std::string>> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<int, std::string>> events_;
};

// Module rules that need no sound server.
TEST(LoopbackAudioDeviceModuleTest, FixedAnswersBeforeInit) {
  auto module = LoopbackAudioDeviceModule::create();
  // Starts as true so that the check below proves the call wrote false.
  bool available = true;
  EXPECT_EQ(module->RecordingIsAvailable(&available), 0);
  EXPECT_FALSE(available);
  EXPECT_EQ(module->InitRecording(), -1);
  EXPECT_EQ(module->StartRecording(), -1);
  // Both entries are listed even though recording is unavailable before Init. Valid indexes are 0
  // and 1, so index 2 must be refused.
  EXPECT_EQ(module->RecordingDevices(), 2);
  char name[webrtc::kAdmMaxDeviceNameSize], guid[webrtc::kAdmMaxGuidSize];
  ASSERT_EQ(module->RecordingDeviceName(0, name, guid), 0);
  EXPECT_STREQ(name, "Desktop Audio (Loopback)");
  EXPECT_STREQ(guid, "loopback");
  ASSERT_EQ(module->RecordingDeviceName(1, name, guid), 0);
  EXPECT_STREQ(name, "Microphone");
  EXPECT_STREQ(guid, "microphone");
  EXPECT_EQ(module->RecordingDeviceName(2, name, guid), -1);
  EXPECT_EQ(module->PlayoutDevices(), 0);
  EXPECT_EQ(module->InitPlayout(), -1);
  EXPECT_EQ(module->StopPlayout(), 0);
  EXPECT_EQ(module->SetSpeakerVolume(1), -1);
  EXPECT_EQ(module->recordedPeakLevel(), 0.0);
  // Terminate() without a preceding Init() succeeds and must not be taken for a second
  // termination.
  LogCapture log;
  EXPECT_EQ(module->Terminate(), 0);
  EXPECT_FALSE(log.contains("Double termination"));
}

// Time comes from the variable now, which the module reads through the lambda, so each assignment
// to it moves the clock. A request that comes too soon leaves the type as it was and logs the rest
// of the 500 ms.
TEST(LoopbackAudioDeviceModuleTest, SourceTypeChangesAreSpacedByHalfASecond) {
  auto module = LoopbackAudioDeviceModule::create();
  auto now = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  module->setClock([&] { return now; });
  LogCapture log;
  module->setAudioSourceType(AUDIO_SOURCE_MICROPHONE);
  EXPECT_EQ(module->audioSourceType(), AUDIO_SOURCE_MICROPHONE);
  EXPECT_TRUE(log.contains("SwitchableADM: Changed audio source from LOOPBACK to MICROPHONE"));
  struct Step {
    int afterMs;
    AudioSourceType type;
    AudioSourceType expected;
    const char* log;
  };
  // Times count from the switch to MICROPHONE. At 300 ms the wait is 500 - 300 = 200. Refused
  // requests do not restart the spacing, or the one at 500 would fail after that at 499. The
  // accepted change at 500 does restart it, so at 600 only 100 ms have passed and 400 remain.
  const Step steps[] = {
      {300, AUDIO_SOURCE_MIXED, AUDIO_SOURCE_MICROPHONE, "need to wait 200ms"},
      {499, AUDIO_SOURCE_MIXED, AUDIO_SOURCE_MICROPHONE, "need to wait 1ms"},
      {500, AUDIO_SOURCE_MIXED, AUDIO_SOURCE_MIXED, "from MICROPHONE to MIXED"},
      {600, AUDIO_SOURCE_MICROPHONE, AUDIO_SOURCE_MIXED, "need to wait 400ms"},
      {1000, AUDIO_SOURCE_MIXED, AUDIO_SOURCE_MIXED, "already set to requested value"},
  };
  auto base = now;
  for (const Step& step : steps) {
    now = base + std::chrono::milliseconds(step.afterMs);
    module->setAudioSourceType(step.type);
    EXPECT_EQ(module->audioSourceType(), step.expected) << step.afterMs;
    EXPECT_TRUE(log.contains(step.log)) << step.afterMs;
  }

  // A live mix changes gains only, at once, with no spacing.
  auto live = createSdkAudioDeviceModule(AudioScene::LivePush, {AUDIO_SOURCE_MIXED, ""});
  live->setClock([&] { return now; });
  // The clock stands still between these two calls, so spacing would have refused the second.
  live->setAudioSourceType(AUDIO_SOURCE_LOOPBACK);
  live->setAudioSourceType(AUDIO_SOURCE_MICROPHONE);
  EXPECT_EQ(live->audioSourceType(), AUDIO_SOURCE_MICROPHONE);
  EXPECT_TRUE(log.contains("live audio mix changed without restarting capture: MICROPHONE"));
}

// Listeners hear changes of the code, not every report, and code 0 means recovery. One that
// registers during a failure is told of it at once, with a general text instead of the reported
// one.
TEST(LoopbackAudioDeviceModuleTest, FailureListenersFollowTheReportedCode) {
  auto module = LoopbackAudioDeviceModule::create();
  FailureLog first, late;
  module->addMicrophoneFailureListener(1, first.listener());
  module->addMicrophoneFailureListener(0, first.listener());  // key 0 is refused
  module->reportMicrophoneFailure(3, "lost");
  module->reportMicrophoneFailure(3, "lost again");  // same code: silent
  module->addMicrophoneFailureListener(2, late.listener());
  ASSERT_EQ(late.events().size(), 1u);
  EXPECT_EQ(late.events()[0], std::make_pair(3, std::string("microphone capture is currently unavailable")));
  LogCapture log;
  module->reportMicrophoneFailure(0, "back");
  EXPECT_TRUE(log.contains("LoopbackADM/policy: microphone capture recovered"));
  module->removeMicrophoneFailureListener(2);
  module->reportMicrophoneFailure(7, "cannot open");
  // Had key 0 been accepted, the same log would hold each event twice.
  EXPECT_EQ(first.events(), (std::vector<std::pair<int, std::string>>{
                                {3, "lost"}, {0, "back"}, {7, "cannot open"}}));
  // The late log has the notice given on registration and the recovery; code 7 came after its
  // removal.
  EXPECT_EQ(late.events().size(), 2u);
}

// The scene alone fixes which directions exist and whether echo is cancelled. A scene without
// capture lists no recording devices, and a value outside the enum still yields a module, with
// everything off.
TEST(SdkAudioDeviceModuleTest, ScenesDecideCaptureAndPlayout) {
  struct Case {
    AudioScene scene;
    const char* name;
    bool capture;
    bool playout;
    bool aec;
  };
  const Case cases[] = {
      {AudioScene::LivePush, "live-push", true, false, false},
      {AudioScene::LivePull, "live-pull", false, true, false},
      {AudioScene::Call, "call", true, true, true},
      {AudioScene::ConferencePublish, "conference-publish", true, false, true},
      {AudioScene::ConferenceSubscribe, "conference-subscribe", false, true, false},
      {AudioScene::DesktopShare, "desktop-share", true, false, false},
      {static_cast<AudioScene>(9), "unknown", false, false, false},
  };
  for (const Case& c : cases) {
    LogCapture log;
    auto module = createSdkAudioDeviceModule(c.scene, {AUDIO_SOURCE_LOOPBACK, ""});
    ASSERT_TRUE(module) << c.name;
    EXPECT_STREQ(audioSceneName(c.scene), c.name);
    EXPECT_EQ(module->captureEnabled(), c.capture) << c.name;
    EXPECT_EQ(module->hasPlayoutModule(), c.playout) << c.name;
    EXPECT_EQ(module->echoCancellation(), c.aec) << c.name;
    EXPECT_EQ(module->RecordingDevices(), c.capture ? 2 : 0) << c.name;
    EXPECT_TRUE(log.contains(std::string("SdkAudioDeviceModule: scene=") + c.name)) << c.name;
  }
}

// Gives each test its own sound server with a sink named "speakers", a tone file and a transport
// that collects the recorded blocks.
class CaptureModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TOVRELA_START_OR_SKIP(server_.start({{"speakers"}}));
    wav_ = temp_.path() + "/tone.wav";
    ASSERT_TRUE(test_support::writeToneWav(wav_, 1000, 30, kAmplitude));
  }
  // Also runs when SetUp() ended early, and one test clears module_ after terminating it itself,
  // hence the null check.
  void TearDown() override {
    if (module_) {
      module_->StopRecording();
      module_->Terminate();
    }
  }
  // The order matters: the transport is registered before anything can record, and InitRecording()
  // fails until Init() has run.
  void startRecording(AudioScene scene, AudioSourceType type) {
    module_ = createSdkAudioDeviceModule(scene, {type, ""});
    ASSERT_TRUE(module_);
    ASSERT_EQ(module_->RegisterAudioCallback(&transport_), 0);
    ASSERT_EQ(module_->Init(), 0);
    ASSERT_EQ(module_->InitRecording(), 0);
    ASSERT_EQ(module_->StartRecording(), 0);
  }

  test_support::PulseServer server_;
  test_support::TempDir temp_{"tovrela-adm"};
  std::string wav_;
  FakeTransport transport_;
  // Declared last so that it is destroyed first: the module was given the bare address of
  // transport_.
  rtc::scoped_refptr<LoopbackAudioDeviceModule> module_;
};

TEST_F(CaptureModuleTest, SystemSoundReachesTheTransportInTenMillisecondBlocks) {
  startRecording(AudioScene::DesktopShare, AUDIO_SOURCE_LOOPBACK);
  test_support::TonePlayer player;
  ASSERT_TRUE(player.start("speakers", wav_, true));
  ASSERT_TRUE(transport_.waitFor([](auto& blocks) {
    return trailing(blocks, [](auto& b) { return b.peak > kAmplitude / 2; }) >= 20;
  }));
  // Covers every block received so far, including those from before the tone became audible.
  for (const auto& block : transport_.blocks()) {
    EXPECT_EQ(block.frames, 480u);
    EXPECT_EQ(block.channels, 2u);
    EXPECT_EQ(block.rate, 48000u);
  }
  EXPECT_GT(module_->recordedPeakLevel(), 0.1);
  player.stop();
  // Silence has to arrive as blocks whose samples are exactly zero; a capture that merely paused
  // would add none and time out.
  EXPECT_TRUE(transport_.waitFor([](auto& blocks) {
    return trailing(blocks, [](auto& b) { return b.peak == 0; }) >= 20;
  })) << "silent blocks keep coming once the tone stops";
  // Starting while already recording succeeds, and one stop is still enough to end the capture.
  EXPECT_EQ(module_->StartRecording(), 0);
  EXPECT_EQ(module_->StopRecording(), 0);
  EXPECT_FALSE(module_->captureRunning());
}

// Removes the microphone in use during a mixed recording. The module must report the loss, move to
// the other microphone and report recovery, while system capture and the mix thread keep running.
TEST_F(CaptureModuleTest, UnpluggedMicrophoneSwitchesWithoutGapInSystemSound) {
  // Microphones: sources fed by their own null sinks, so a test decides what each one hears.
  ASSERT_TRUE(server_.addNullSink({"room_a"}));
  ASSERT_TRUE(server_.addNullSink({"room_b"}));
  auto first = server_.pactl({"load-module", "module-remap-source", "master=room_a.monitor",
                              "source_name=mic_a"});
  ASSERT_TRUE(first.ok()) << first.output;
  ASSERT_TRUE(server_.pactl({"load-module", "module-remap-source", "master=room_b.monitor",
                             "source_name=mic_b"})
                  .ok());
  // Makes mic_a the one the module opens, as the check on currentMicrophoneId() confirms.
  ASSERT_TRUE(server_.pactl({"set-default-source", "mic_a"}).ok());
  FailureLog failures;
  LogCapture log;
  startRecording(AudioScene::DesktopShare, AUDIO_SOURCE_MIXED);
  module_->addMicrophoneFailureListener(1, failures.listener());
  EXPECT_EQ(module_->currentMicrophoneId(), "mic_a");

  // System sound alone is mixed at half level (both inputs at full gain).
  test_support::TonePlayer system;
  ASSERT_TRUE(system.start("speakers", wav_, true));
  // The tone of 8000 arrives at about 4000 after halving, well above this limit of 2000.
  auto audible = [](const FakeTransport::Block& b) { return b.peak > kAmplitude / 4; };
  ASSERT_TRUE(transport_.waitFor([&](auto& blocks) { return trailing(blocks, audible) >= 20; }));

  // The load command printed the index of the new module; unloading needs it without the line
  // ending.
  const std::string module = first.output.substr(0, first.output.find_first_of("\r\n"));
  ASSERT_TRUE(server_.pactl({"unload-module", module}).ok());
  // Two events are expected, in this order: the loss with code 3, then the recovery with code 0
  // that names the replacement.
  ASSERT_TRUE(failures.waitForCount(2));
  EXPECT_EQ(failures.events()[0].first, 3);
  EXPECT_EQ(failures.events()[1], std::make_pair(0, std::string("microphone switched to mic_b")));
  EXPECT_EQ(log.count("WasapiMicCapturer: capture stream lost"), 1u);

  // The new microphone is heard: a loud voice in its room.
  system.stop();
  // A peak of 24000 halves to 12000 and passes the limit of 10000 below. The system tone, at about
  // 4000 in the mix, could not, so only the new microphone can satisfy the wait.
  const std::string loud = temp_.path() + "/voice.wav";
  ASSERT_TRUE(test_support::writeToneWav(loud, 300, 30, 24000));
  test_support::TonePlayer voice;
  ASSERT_TRUE(voice.start("room_b", loud, false));
  EXPECT_TRUE(transport_.waitFor([&](auto& blocks) {
    return trailing(blocks, [](auto& b) { return b.peak > 10000; }) >= 10;
  }));
  EXPECT_EQ(module_->currentMicrophoneId(), "mic_b");
  // The switch must settle after one loss and one recovery, with no further reports while mic_b is
  // in use.
  EXPECT_EQ(failures.events().size(), 2u);
  // System capture and the mix ran through the switch untouched.
  EXPECT_EQ(log.count("WasapiLoopbackCapturer: Capture started"), 1u);
  EXPECT_EQ(log.count("WasapiLoopbackCapturer: Capture stopped"), 0u);
  EXPECT_EQ(log.count("MixedAudioSource: Mix thread started"), 1u);
}

// Capture stays open as long as a preview or a recording wants it and at least one input is
// enabled. The test adds and removes these reasons one by one and checks captureRunning() after
// each.
TEST_F(CaptureModuleTest, PreviewKeepsCaptureOutsideRecordingAndPolicyClosesIt) {
  ASSERT_TRUE(server_.pactl({"load-module", "module-sine-source", "source_name=mic"}).ok());
  module_ = createSdkAudioDeviceModule(AudioScene::DesktopShare, {AUDIO_SOURCE_MIXED, ""});
  ASSERT_EQ(module_->RegisterAudioCallback(&transport_), 0);
  ASSERT_EQ(module_->Init(), 0);
  std::mutex mutex;
  std::condition_variable changed;
  int previews = 0;
  // This callback refers to locals of the test, while module_ belongs to the fixture and outlives
  // them, so it has to be cleared before the test returns.
  module_->setPreviewCallback([&](const int16_t*, int frames, int channels, int rate) {
    EXPECT_EQ(frames, 480);
    EXPECT_EQ(channels, 2);
    EXPECT_EQ(rate, 48000);
    std::lock_guard<std::mutex> lock(mutex);
    ++previews;
    changed.notify_all();
  });
  // The target counts from the present total, so the wait needs n new previews and earlier ones do
  // not help.
  auto waitPreviews = [&](int n) {
    std::unique_lock<std::mutex> lock(mutex);
    const int target = previews + n;
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return previews >= target; });
  };
  ASSERT_TRUE(waitPreviews(5));
  EXPECT_TRUE(module_->captureRunning());
  EXPECT_TRUE(transport_.blocks().empty()) << "preview alone sends nothing";

  LogCapture log;
  ASSERT_EQ(module_->InitRecording(), 0);
  ASSERT_EQ(module_->StartRecording(), 0);
  EXPECT_TRUE(log.contains("Preview capture already running, marking as recording"));
  // The transport was empty before StartRecording(), so these five blocks can only come from the
  // recording that joined the running capture.
  ASSERT_TRUE(transport_.waitFor([](auto& blocks) { return blocks.size() >= 5; }));
  ASSERT_EQ(module_->StopRecording(), 0);
  EXPECT_TRUE(module_->captureRunning()) << "the preview keeps the capture";
  // With recording stopped, the preview was the last reason to capture, so removing it closes the
  // device.
  module_->setPreviewCallback(nullptr);
  EXPECT_FALSE(module_->captureRunning());

  // The app turning the microphone off while recording closes the device.
  ASSERT_EQ(module_->StartRecording(), 0);
  // Recording could start again after StopRecording() without another InitRecording().
  EXPECT_TRUE(module_->captureRunning());
  module_->setDesktopAudioEnabled(false);
  EXPECT_TRUE(module_->captureRunning()) << "the microphone still wants it open";
  module_->setMicrophoneEnabled(false);
  EXPECT_FALSE(module_->captureRunning());
  // Recording was never stopped, so enabling one input is enough to reopen the capture.
  module_->setMicrophoneEnabled(true);
  EXPECT_TRUE(module_->captureRunning());
  // The first call does the work; the second must return 0 as well and only log that it was
  // ignored.
  module_->Terminate();
  EXPECT_EQ(module_->Terminate(), 0);
  EXPECT_TRUE(log.contains("SwitchableADM: Double termination detected, ignoring"));
  // Keeps TearDown() from stopping and terminating the module once more.
  module_ = nullptr;
}

}  // namespace
}  // namespace halvo::internal
