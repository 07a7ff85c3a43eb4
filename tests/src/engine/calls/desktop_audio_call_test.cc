#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "engine/interactive_engine_impl.h"
#include "gtest/gtest.h"
#include "tests/src/engine/calls/call_test_support.h"
#include "tests/src/engine/engine_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/pulse_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tone_player.h"
#include "tools/peer_server/peer_server.h"

namespace halvo {
namespace {

using call_test::CallEngine;

// Keeps the loudest level of the engine's own sent audio (the entry marked as voice).
class VolumeHandler : public test_support::RecordingHandler {
 public:
  void onAudioVolumeIndication(const std::vector<AudioVolumeInfo>& speakers) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const AudioVolumeInfo& speaker : speakers) {
      if (speaker.voice) loudest_ = std::max(loudest_, speaker.volume);
    }
    changed_.notify_all();
  }
  bool waitForLocalAbove(int level) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return loudest_ > level; });
  }
  int loudest() {
    std::lock_guard<std::mutex> lock(mutex_);
    return loudest_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int loudest_ = 0;
};

TEST(DesktopAudioCallTest, HostInACallSendsAForeignPlayersTone) {
  test_support::PulseServer pulse;
  TOVRELA_START_OR_SKIP(pulse.start({{"speakers"}}));
  test_support::TempDir temp("desktop-audio-call");
  const std::string wav = temp.path() + "/tone.wav";
  ASSERT_TRUE(test_support::writeToneWav(wav, 1000, 60, 20000));
  internal::setEngineMediaFactories(call_test::loopbackMedia());
  peer_server::PeerServer server;
  std::string error;
  ASSERT_TRUE(server.start(&error)) << error;
  test_support::LogCapture log;
  {
    CallEngine controller("controller");
    CallEngine host("host");
    host.engine.setAudioSourceType(AUDIO_SOURCE_LOOPBACK);
    ASSERT_TRUE(controller.signIn(server));
    ASSERT_TRUE(host.signIn(server));
    ASSERT_TRUE(call_test::connectCall(controller, host));
    EXPECT_TRUE(log.contains("SdkAudioDeviceModule: scene=desktop-share capture=1"));
    EXPECT_TRUE(log.contains("Using loopback-capable ADM, audio source = LOOPBACK"));

    // The host's sent level follows another program's tone on the default output.
    VolumeHandler hostVolumes;
    host.engine.setEventHandler(&hostVolumes);
    host.engine.enableAudioVolumeIndication(200);
    test_support::TonePlayer player;
    ASSERT_TRUE(player.start("speakers", wav, true));
    EXPECT_TRUE(hostVolumes.waitForLocalAbove(50)) << "loudest " << hostVolumes.loudest();
    player.stop();
    host.engine.setEventHandler(&host.handler);
  }
  internal::setEngineMediaFactories({});
}

}  // namespace
}  // namespace halvo
