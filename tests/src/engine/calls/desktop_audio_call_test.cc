// The audio a host sends in a call: what its audio source type, its microphone switch and its
// screen share let out, heard by the controller, and whether the capture device is open at all.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/interactive_engine_impl.h"
#include "gtest/gtest.h"
#include "streaming/audio/audio_device_selection.h"
#include "tests/src/engine/calls/call_test_support.h"
#include "tests/src/engine/engine_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/pulse_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_display.h"
#include "tests/support/tone_player.h"
#include "tools/peer_server/peer_server.h"

namespace halvo {
namespace {

using call_test::CallEngine;

constexpr auto kLevelWait = std::chrono::seconds(30);

// The volumes an engine reports: the loudest of its own sent audio (the entry marked as voice),
// and every report of one remote user in order. An engine calls its handler until it is released,
// so a test declares its handlers before its engines.
class VolumeHandler : public test_support::RecordingHandler {
 public:
  // Keeps the reports of `remote` from now on.
  void listenTo(const std::string& remote) {
    std::lock_guard<std::mutex> lock(mutex_);
    remote_ = remote;
  }

  void onAudioVolumeIndication(const std::vector<AudioVolumeInfo>& speakers) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const AudioVolumeInfo& speaker : speakers) {
      if (speaker.voice) loudest_ = std::max(loudest_, speaker.volume);
      if (!speaker.voice && speaker.userId == remote_) remoteReports_.push_back(speaker.volume);
    }
    changed_.notify_all();
  }
  bool waitForLocalAbove(int level) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kLevelWait, [&] { return loudest_ > level; });
  }
  int loudest() {
    std::lock_guard<std::mutex> lock(mutex_);
    return loudest_;
  }
  // Waits for a report of the remote user above `level`, counting from now.
  bool waitForRemoteAbove(int level) {
    std::unique_lock<std::mutex> lock(mutex_);
    const size_t from = remoteReports_.size();
    return changed_.wait_for(lock, kLevelWait, [&] {
      return std::any_of(remoteReports_.begin() + from, remoteReports_.end(), [&](int v) { return v > level; });
    });
  }
  // Waits until `count` reports in a row, counting from now, say the remote user is silent.
  bool waitForRemoteSilence(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    const size_t from = remoteReports_.size();
    return changed_.wait_for(lock, kLevelWait, [&] {
      size_t run = 0;
      for (size_t i = from; i < remoteReports_.size(); ++i) run = remoteReports_[i] == 0 ? run + 1 : 0;
      return run >= count;
    });
  }
  std::string remoteReports() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::ostringstream out;
    for (int v : remoteReports_) out << v << ' ';
    return out.str();
  }

 private:
  std::mutex mutex_;  // guards everything below
  std::string remote_;
  std::condition_variable changed_;
  int loudest_ = 0;
  std::vector<int> remoteReports_;
};

// Two engines of one process in a call, on a sound server of their own: "speakers" is the default
// output (the system audio a host shares), "quiet" the output the controller plays into so that
// what it hears never reaches the host's system audio, and "mic" a sine tone as the default
// microphone. A display lets the host share its screen.
class CallSentAudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TOVRELA_START_OR_SKIP(pulse_.start({{"speakers"}, {"quiet"}}));
    ASSERT_TRUE(pulse_.pactl({"load-module", "module-sine-source", "source_name=mic", "frequency=440"}).ok());
    ASSERT_TRUE(pulse_.pactl({"set-default-source", "mic"}).ok());
    TOVRELA_START_OR_SKIP(display_.start(640, 480));
    displayEnv_.set("DISPLAY", display_.name());
    internal::setEngineMediaFactories(call_test::loopbackMedia());
    std::string error;
    ASSERT_TRUE(server_.start(&error)) << error;
    ASSERT_EQ(internal::AudioDeviceSelection::instance().setPlaybackDevice("quiet", true),
              internal::AudioDeviceSelection::kApplied);
  }
  void TearDown() override {
    internal::AudioDeviceSelection::instance().setPlaybackDevice("", false);
    internal::setEngineMediaFactories({});
  }

  // Calls, then lets the controller report the host's audio every 200 ms.
  void connect(CallEngine& controller, CallEngine& host, VolumeHandler& heard) {
    ASSERT_TRUE(controller.signIn(server_));
    ASSERT_TRUE(host.signIn(server_));
    ASSERT_TRUE(call_test::connectCall(controller, host));
    heard.listenTo(host.key());
    controller.engine.setEventHandler(&heard);
    controller.engine.enableAudioVolumeIndication(200);
  }

  void shareScreen(CallEngine& host) {
    ScreenCaptureOptions options;
    options.frameRate = 5;
    ASSERT_EQ(host.engine.startScreenCapture(0, options), 0);
    ASSERT_TRUE(host.handler.waitFor("onScreenShareStarted"));
  }

  // Streams recording from the microphone source, running or corked: either is a recording.
  int microphoneStreams() {
    int count = 0;
    for (const test_support::SourceOutput& output : pulse_.sourceOutputs()) count += output.source == "mic";
    return count;
  }
  // The server learns of a stream's start and stop shortly after its client.
  bool waitForMicrophoneStreams(int wanted) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (microphoneStreams() != wanted) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  bool hostCaptureRunning(CallEngine& host) {
    return host.onControl<bool>([&] {
      EngineWebRtcContext* context = host.engine.webRtcContext();
      return context && context->libraryAudioDevice && context->libraryAudioDevice->captureRunning();
    });
  }

  test_support::PulseServer pulse_;
  test_support::XvfbDisplay display_;
  test_support::ScopedEnv displayEnv_;
  test_support::ScopedInternalConfig config_;
  peer_server::PeerServer server_;
};

TEST_F(CallSentAudioTest, HostInACallSendsAForeignPlayersToneWhileSharingItsScreen) {
  test_support::TempDir temp("desktop-audio-call");
  const std::string wav = temp.path() + "/tone.wav";
  ASSERT_TRUE(test_support::writeToneWav(wav, 1000, 60, 20000));
  test_support::LogCapture log;
  VolumeHandler heard;
  VolumeHandler hostVolumes;
  CallEngine controller("controller");
  CallEngine host("host");
  host.engine.setAudioSourceType(AUDIO_SOURCE_LOOPBACK);
  ASSERT_NO_FATAL_FAILURE(connect(controller, host, heard));
  EXPECT_TRUE(log.contains("SdkAudioDeviceModule: scene=desktop-share capture=1"));
  EXPECT_TRUE(log.contains("Using loopback-capable ADM, audio source = LOOPBACK"));
  // System audio is the screen share's: nothing is captured before it starts.
  EXPECT_FALSE(hostCaptureRunning(host));
  ASSERT_NO_FATAL_FAILURE(shareScreen(host));

  // The host's sent level follows another program's tone on the default output.
  host.engine.setEventHandler(&hostVolumes);
  host.engine.enableAudioVolumeIndication(200);
  test_support::TonePlayer player;
  ASSERT_TRUE(player.start("speakers", wav, true));
  EXPECT_TRUE(hostVolumes.waitForLocalAbove(50)) << "loudest " << hostVolumes.loudest();
  EXPECT_TRUE(heard.waitForRemoteAbove(30)) << heard.remoteReports();
  player.stop();
}

TEST_F(CallSentAudioTest, MixedSourceWithTheMicrophoneOffSendsTheShareWithoutTheMicrophone) {
  VolumeHandler heard;
  CallEngine controller("controller");
  CallEngine host("host");
  host.engine.setAudioSourceType(AUDIO_SOURCE_MIXED);
  ASSERT_EQ(host.engine.setMicrophoneEnabled(true), 0);
  ASSERT_NO_FATAL_FAILURE(connect(controller, host, heard));
  ASSERT_NO_FATAL_FAILURE(shareScreen(host));
  ASSERT_TRUE(heard.waitForRemoteAbove(20)) << "the microphone's tone never arrived: " << heard.remoteReports();

  // The share keeps the audio going, with the microphone muted inside the open capture.
  ASSERT_EQ(host.engine.setMicrophoneEnabled(false), 0);
  EXPECT_TRUE(heard.waitForRemoteSilence(10)) << heard.remoteReports();
  EXPECT_TRUE(hostCaptureRunning(host));

  ASSERT_EQ(host.engine.setMicrophoneEnabled(true), 0);
  EXPECT_TRUE(heard.waitForRemoteAbove(20)) << heard.remoteReports();
}

TEST_F(CallSentAudioTest, MicrophoneSourceSwitchedOffClosesTheDeviceAndSendsNothing) {
  VolumeHandler heard;
  CallEngine controller("controller");
  CallEngine host("host");
  ASSERT_EQ(host.engine.setMicrophoneEnabled(true), 0);
  ASSERT_NO_FATAL_FAILURE(connect(controller, host, heard));
  ASSERT_TRUE(heard.waitForRemoteAbove(20)) << "the microphone's tone never arrived: " << heard.remoteReports();
  // Only the host records: the controller's microphone was never switched on.
  EXPECT_TRUE(waitForMicrophoneStreams(1));

  ASSERT_EQ(host.engine.setMicrophoneEnabled(false), 0);
  EXPECT_FALSE(hostCaptureRunning(host));
  EXPECT_TRUE(waitForMicrophoneStreams(0)) << microphoneStreams() << " streams record the microphone";
  EXPECT_TRUE(heard.waitForRemoteSilence(10)) << heard.remoteReports();
  // Not silence but nothing: the controller's count of the host's audio packets stands still over
  // two seconds of reports (silence goes at some 50 packets a second).
  const uint64_t before = controller.engine.getRemoteStats(host.key(), "").audioPacketsReceived;
  EXPECT_GT(before, 0u);
  EXPECT_TRUE(heard.waitForRemoteSilence(10)) << heard.remoteReports();
  EXPECT_EQ(controller.engine.getRemoteStats(host.key(), "").audioPacketsReceived, before);

  // Sharing the screen does not open a microphone-only device behind the switch.
  ASSERT_NO_FATAL_FAILURE(shareScreen(host));
  EXPECT_FALSE(hostCaptureRunning(host));
  EXPECT_EQ(microphoneStreams(), 0);

  ASSERT_EQ(host.engine.setMicrophoneEnabled(true), 0);
  EXPECT_TRUE(hostCaptureRunning(host));
  EXPECT_TRUE(heard.waitForRemoteAbove(20)) << heard.remoteReports();
}

// Without a microphone on the machine the engine falls back to the platform's own audio device,
// which records the default source (here a sink's monitor) for as long as anything is sent: with
// the host's microphone off it stays closed and nothing goes out, not even silence.
TEST_F(CallSentAudioTest, WithoutAMicrophoneAHostWhoseMicrophoneIsOffRecordsAndSendsNothing) {
  ASSERT_TRUE(pulse_.pactl({"unload-module", "module-sine-source"}).ok());
  VolumeHandler heard;
  CallEngine controller("controller");
  CallEngine host("host");
  ASSERT_NO_FATAL_FAILURE(connect(controller, host, heard));
  // Two seconds of reports of the call (silence would go at some 50 packets a second).
  ASSERT_TRUE(heard.waitForRemoteSilence(10)) << heard.remoteReports();
  const StreamStats quiet = controller.engine.getRemoteStats(host.key(), "");
  EXPECT_GE(quiet.packets, 0) << "the controller's stack lists no stream of the host";
  EXPECT_EQ(quiet.audioPacketsReceived, 0u);
  // Neither engine of this process has its microphone on.
  EXPECT_EQ(pulse_.sourceOutputs().size(), 0u) << "recording:\n" << pulse_.pactl({"list", "source-outputs"}).output;

  // Switched on, the platform's device records and the audio goes out.
  ASSERT_EQ(host.engine.setMicrophoneEnabled(true), 0);
  const auto deadline = std::chrono::steady_clock::now() + kLevelWait;
  while (controller.engine.getRemoteStats(host.key(), "").audioPacketsReceived == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GT(controller.engine.getRemoteStats(host.key(), "").audioPacketsReceived, 0u);
  EXPECT_EQ(pulse_.sourceOutputs().size(), 1u);
}

// A program calls out as a controller first (microphone source, microphone off), then hosts with
// the desktop's sound: the host's sound is the desktop's, and its microphone stays closed.
TEST_F(CallSentAudioTest, AnEngineThatCalledOutFirstHostsWithTheDesktopsSoundNotItsMicrophone) {
  test_support::TempDir temp("desktop-audio-call");
  const std::string wav = temp.path() + "/tone.wav";
  ASSERT_TRUE(test_support::writeToneWav(wav, 1000, 60, 20000));
  VolumeHandler heard;
  CallEngine controller("controller");
  CallEngine host("host");
  ASSERT_TRUE(controller.signIn(server_));
  ASSERT_TRUE(host.signIn(server_));
  ASSERT_TRUE(call_test::connectCall(host, controller));
  ASSERT_EQ(host.engine.hangupPeer(), 0);
  ASSERT_TRUE(controller.handler.waitFor("onUserLeave " + host.key() + " 0"));

  host.engine.setAudioSourceType(AUDIO_SOURCE_LOOPBACK);
  ASSERT_TRUE(call_test::connectCall(controller, host));
  heard.listenTo(host.key());
  controller.engine.setEventHandler(&heard);
  controller.engine.enableAudioVolumeIndication(200);
  ASSERT_NO_FATAL_FAILURE(shareScreen(host));
  test_support::TonePlayer player;
  ASSERT_TRUE(player.start("speakers", wav, true));
  EXPECT_TRUE(heard.waitForRemoteAbove(30)) << heard.remoteReports();
  EXPECT_EQ(microphoneStreams(), 0) << "the host records its microphone";
  player.stop();
}

}  // namespace
}  // namespace halvo
