// The engine's part in the library's audio device choice, on a sound server of the test's own:
// the devices it lists, and a choice made through the library-wide selection reaching the audio
// module of a call.
#include <string>
#include <vector>

#include "engine/interactive_engine_impl.h"
#include "gtest/gtest.h"
#include "streaming/audio/audio_device_selection.h"
#include "streaming/audio/audio_source.h"
#include "tests/src/engine/engine_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/pulse_server.h"

namespace halvo {
namespace {

using internal::AudioDeviceSelection;

// Keeps the order of the list, so the comparisons below check order as well as content.
std::vector<std::string> idsOf(const std::vector<AudioDeviceInfo>& devices) {
  std::vector<std::string> ids;
  for (const AudioDeviceInfo& device : devices) ids.push_back(device.id);
  return ids;
}

class EngineAudioDevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order of the two outputs matters: the playout test expects headset at index 1.
    TOVRELA_START_OR_SKIP(pulse_.start({{"speakers"}, {"headset"}}));
    // Sine sources stand in for microphones. Both must be loaded before one can be named the
    // default.
    ASSERT_TRUE(pulse_.pactl({"load-module", "module-sine-source", "source_name=mic_a"}).ok());
    ASSERT_TRUE(pulse_.pactl({"load-module", "module-sine-source", "source_name=mic_b"}).ok());
    ASSERT_TRUE(pulse_.pactl({"set-default-source", "mic_a"}).ok());
  }
  // The selection is one instance for the whole process, so a device chosen in one test would
  // carry over into the next. GoogleTest runs this even when SetUp failed or skipped.
  void TearDown() override {
    AudioDeviceSelection::instance().setRecordingDevice("", false);
    AudioDeviceSelection::instance().setPlaybackDevice("", false);
  }

  test_support::PulseServer pulse_;
};

TEST_F(EngineAudioDevicesTest, ListsTheSoundServersDevicesUnderTheLibrarysIdsBeforeAnyCall) {
  InteractiveEngineImpl engine;
  const std::vector<AudioDeviceInfo> microphones = engine.getAudioDevices(true);
  EXPECT_EQ(idsOf(microphones), idsOf(internal::enumerateRecordingDevices()));
  // PulseAudio gives every sink a monitor source as well; the exact list shows that those are not
  // offered as microphones.
  EXPECT_EQ(idsOf(microphones), (std::vector<std::string>{"mic_a", "mic_b"}));
  for (const AudioDeviceInfo& device : microphones) {
    EXPECT_EQ(device.kind, 4);
    EXPECT_TRUE(device.isCapture);
    // True for mic_a alone, which SetUp made the server's default.
    EXPECT_EQ(device.isDefault, device.id == "mic_a");
  }
  const std::vector<AudioDeviceInfo> speakers = engine.getAudioDevices(false);
  EXPECT_EQ(idsOf(speakers), (std::vector<std::string>{"speakers", "headset"}));
  for (const AudioDeviceInfo& device : speakers) {
    EXPECT_EQ(device.kind, 0);
    EXPECT_FALSE(device.isCapture);
  }
}

TEST_F(EngineAudioDevicesTest, ACallsOwnAudioModuleTakesTheChosenMicrophoneAndSpeaker) {
  InteractiveEngineImpl engine;
  ASSERT_TRUE(engine.initWebRtcForCalls());
  // Without the library's own module in the call, the log lines checked below would have no
  // source, so the test stops here.
  ASSERT_TRUE(engine.webRtcContext()->libraryAudioDevice) << "the call did not get the library's module";
  // Capturing starts after the call is set up, so lines logged during the setup cannot satisfy the
  // checks.
  test_support::LogCapture log;
  AudioDeviceSelection& selection = AudioDeviceSelection::instance();
  // An id from the list above is the id the module takes.
  EXPECT_EQ(selection.setRecordingDevice("mic_b", true), AudioDeviceSelection::kApplied);
  EXPECT_TRUE(log.contains("microphone selection -> mic_b"));
  EXPECT_FALSE(log.contains("applyRecordingDevice: ADM"));

  EXPECT_EQ(selection.setPlaybackDevice("headset", true), AudioDeviceSelection::kApplied);
  // Index 1 is the second output given to the server in SetUp.
  EXPECT_TRUE(log.contains("Playout device switched to index 1"));
  EXPECT_EQ(selection.setPlaybackDevice("", false), AudioDeviceSelection::kApplied);
  EXPECT_TRUE(log.contains("Playout device switched to index 0 (system default)"));
  engine.releaseWebRtcContext();
}

TEST_F(EngineAudioDevicesTest, AModuleWithoutPlayoutIgnoresTheSpeakerChoice) {
  InteractiveEngineImpl engine;
  // The source type is set before the WebRTC context is made, so that the module is created for
  // loopback.
  engine.setAudioSourceType(AUDIO_SOURCE_LOOPBACK);
  ASSERT_TRUE(engine.initWebRtcForCalls());
  ASSERT_TRUE(engine.webRtcContext()->libraryAudioDevice);
  test_support::LogCapture log;
  // The selection answers kApplied here just as it does when the speaker really switches, so only
  // the log tells the two cases apart.
  EXPECT_EQ(AudioDeviceSelection::instance().setPlaybackDevice("headset", true), AudioDeviceSelection::kApplied);
  EXPECT_TRUE(log.contains("setPlaybackDevice ignored: this audio source has no playout"));
  EXPECT_FALSE(log.contains("Playout device switched"));
  engine.releaseWebRtcContext();
}

}  // namespace
}  // namespace halvo
