/*
 * Plays a generated tone through a playout-only audio device module into a PulseAudio test server
 * and records the sinks' monitors to learn where the sound arrives. The fixture starts the server
 * with one sink, speakers; a test that plays then creates the module, calls Init, registers the
 * tone transport and starts playout, in that order. From then on the output thread pulls blocks
 * from the transport, while the test thread reads the last block's format through a mutex-guarded
 * copy.
 */
#include "streaming/audio/sdk_playout_audio_device_module.h"

#include <cmath>
#include <cstring>
#include <mutex>

#include "gtest/gtest.h"
#include "tests/src/streaming/audio/audio_monitor_meter.h"
#include "tests/support/log_capture.h"
#include "tests/support/pulse_server.h"

namespace halvo::internal {
namespace {

using audio_test::MonitorMeter;

// A quarter of the tone's peak of 8000, so a sink that carries the tone clears it with room to
// spare.
constexpr int kLoud = 2000;

// The voice engine's side: a 440 Hz tone for every 10 ms block asked for.
class ToneTransport : public webrtc::AudioTransport {
 public:
  int32_t RecordedDataIsAvailable(const void*, size_t, size_t, size_t, uint32_t, uint32_t,
                                  int32_t, uint32_t, bool, uint32_t& newMicLevel) override {
    newMicLevel = 0;
    return 0;
  }
  // Each block starts at the phase where the last one ended. At 48000 Hz a step is about 0.0576
  // rad, so 480 frames cover 4.4 cycles, and restarting at zero would put a jump between blocks.
  int32_t NeedMorePlayData(size_t frames, size_t bytesPerFrame, size_t channels, uint32_t rate,
                           void* audio, size_t& out, int64_t*, int64_t*) override {
    auto* samples = static_cast<int16_t*>(audio);
    for (size_t i = 0; i < frames; ++i) {
      const auto value = static_cast<int16_t>(8000 * std::sin(phase_));
      phase_ += 2 * M_PI * 440 / rate;
      for (size_t c = 0; c < channels; ++c) samples[i * channels + c] = value;
    }
    // Counts samples over all channels, not frames: 480 frames in stereo give 960.
    out = frames * channels;
    // The lock covers just the bookkeeping that seen() copies; phase_ needs none, as one thread
    // uses it.
    std::lock_guard<std::mutex> lock(mutex_);
    ++calls_;
    frames_ = frames;
    bytesPerFrame_ = bytesPerFrame;
    channels_ = channels;
    rate_ = rate;
    return 0;
  }
  void PullRenderData(int, int, size_t, size_t, void*, int64_t*, int64_t*) override {}

  struct Seen {
    int calls;
    size_t frames, bytesPerFrame, channels;
    uint32_t rate;
  };
  Seen seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return {calls_, frames_, bytesPerFrame_, channels_, rate_};
  }

 private:
  double phase_ = 0;  // output thread only
  std::mutex mutex_;
  int calls_ = 0;
  size_t frames_ = 0, bytesPerFrame_ = 0, channels_ = 0;
  uint32_t rate_ = 0;
};

class PlayoutModuleTest : public ::testing::Test {
 protected:
  void SetUp() override { TOVRELA_START_OR_SKIP(server_.start({{"speakers"}})); }
  // GoogleTest runs this even after a skipped SetUp, when module_ is still null. Terminate comes
  // while transport_ and server_ still exist, since the module was given a raw pointer to the
  // transport.
  void TearDown() override {
    if (module_) module_->Terminate();
  }

  // Loads a null sink and returns its module index.
  std::string loadSink(const std::string& name) {
    auto loaded = server_.pactl({"load-module", "module-null-sink", "sink_name=" + name, "rate=48000"});
    EXPECT_TRUE(loaded.ok()) << loaded.output;
    // Cuts the line break after the index so that the text can be passed back to unload-module;
    // without a line break, npos keeps the whole output.
    return loaded.output.substr(0, loaded.output.find_first_of("\r\n"));
  }

  // Matches on the guid, which this module fills with the sink's name; -1 means no device has it.
  int indexOf(const std::string& id) {
    for (int i = 0; i < module_->PlayoutDevices(); ++i) {
      char name[webrtc::kAdmMaxDeviceNameSize];
      char guid[webrtc::kAdmMaxGuidSize];
      if (module_->PlayoutDeviceName(i, name, guid) == 0 && id == guid) return i;
    }
    return -1;
  }

  // Waits for a quarter second of uninterrupted tone on the sink's monitor.
  ::testing::AssertionResult toneOn(const std::string& sink) {
    // A fresh meter for each call, so tone heard in an earlier check can't count. The 25 loud
    // levels make up the quarter second, 10 ms apiece.
    MonitorMeter meter;
    if (!meter.start(sink + ".monitor")) return ::testing::AssertionFailure() << "cannot record " << sink << ".monitor";
    if (meter.waitFor([](auto& levels) { return MonitorMeter::loudTail(levels, kLoud) >= 25; })) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "awaited a quarter second of uninterrupted tone on " << sink << "; heard "
                                         << MonitorMeter::describe(meter.levels(), kLoud) << "; "
                                         << server_.describePlayback();
  }

  test_support::PulseServer server_;
  ToneTransport transport_;
  rtc::scoped_refptr<webrtc::AudioDeviceModule> module_;
};

TEST_F(PlayoutModuleTest, PlaysTheToneOnTheChosenSinkFallsBackAndReturns) {
  const std::string headset = loadSink("headset");
  test_support::LogCapture log;
  module_ = createSdkPlayoutAudioDeviceModule();
  ASSERT_TRUE(module_);
  EXPECT_EQ(module_->RegisterAudioCallback(&transport_), -1);  // before Init
  ASSERT_EQ(module_->Init(), 0);
  ASSERT_EQ(module_->RegisterAudioCallback(&transport_), 0);
  const int index = indexOf("headset");
  ASSERT_GE(index, 0);
  ASSERT_EQ(module_->SetPlayoutDevice(index), 0);
  // Starting without InitPlayout opens the device itself.
  ASSERT_EQ(module_->StartPlayout(), 0);
  EXPECT_TRUE(module_->Playing());
  EXPECT_TRUE(module_->PlayoutIsInitialized());
  ASSERT_TRUE(toneOn("headset"));
  const ToneTransport::Seen seen = transport_.seen();
  EXPECT_EQ(seen.rate, 48000u);
  EXPECT_EQ(seen.channels, 2u);
  // 480 frames are 10 ms at 48000 Hz, and the 4 bytes per frame are two 16-bit channels.
  EXPECT_EQ(seen.frames, 480u);
  EXPECT_EQ(seen.bytesPerFrame, 4u);
  EXPECT_EQ(module_->SetPlayoutDevice(0), -1) << "refused while playout is initialized";

  // The test makes no call on the module here: it must notice the loss of the sink by itself.
  ASSERT_TRUE(server_.pactl({"unload-module", headset}).ok());
  EXPECT_TRUE(toneOn("speakers")) << "falls back to the default sink";
  EXPECT_TRUE(log.waitFor("SdkPlayoutADM: selected output device unavailable, falling back to "
                          "system default",
                          std::chrono::seconds(10)));
  // Same name, but no new SetPlayoutDevice call, so the earlier choice must have outlived the
  // sink.
  loadSink("headset");
  EXPECT_TRUE(toneOn("headset")) << "returns to the chosen sink";
  EXPECT_TRUE(log.contains("SdkPlayoutADM: output rebuilt on device change"));

  // Stop closes the device; a later start opens it again with the index then in force.
  ASSERT_EQ(module_->StopPlayout(), 0);
  EXPECT_FALSE(module_->Playing());
  EXPECT_FALSE(module_->PlayoutIsInitialized());
  // Accepted now because StopPlayout has closed the device; choosing a device got -1 while it was
  // open.
  ASSERT_EQ(module_->SetPlayoutDevice(webrtc::AudioDeviceModule::kDefaultDevice), 0);
  ASSERT_EQ(module_->StartPlayout(), 0);
  EXPECT_TRUE(toneOn("speakers"));
  uint16_t delay = 0;
  EXPECT_EQ(module_->PlayoutDelay(&delay), 0);
  EXPECT_LT(delay, 1000);
}

TEST_F(PlayoutModuleTest, FollowsTheDefaultSink) {
  loadSink("hdmi");
  module_ = createSdkPlayoutAudioDeviceModule();
  ASSERT_EQ(module_->Init(), 0);
  ASSERT_EQ(module_->RegisterAudioCallback(&transport_), 0);
  ASSERT_EQ(module_->StartPlayout(), 0);
  ASSERT_TRUE(toneOn("speakers"));
  // No device was chosen, so running playout has to move to the new default without a restart.
  ASSERT_TRUE(server_.pactl({"set-default-sink", "hdmi"}).ok());
  EXPECT_TRUE(toneOn("hdmi"));
}

TEST_F(PlayoutModuleTest, HasNoRecordingSideAndChecksItsArguments) {
  test_support::LogCapture log;
  module_ = createSdkPlayoutAudioDeviceModule();
  ASSERT_EQ(module_->Init(), 0);
  EXPECT_EQ(module_->RecordingDevices(), 0);
  EXPECT_EQ(module_->InitRecording(), -1);
  EXPECT_EQ(module_->StartRecording(), -1);
  EXPECT_EQ(module_->StopRecording(), 0);
  // Starts as true so that the false checked below must have been written by the call.
  bool available = true;
  EXPECT_EQ(module_->RecordingIsAvailable(&available), 0);
  EXPECT_FALSE(available);
  // Just the sink from SetUp is present, so index 0 is valid while 7 and 3 are out of range.
  EXPECT_EQ(module_->PlayoutDevices(), 1);
  EXPECT_EQ(module_->SetPlayoutDevice(7), -1);
  EXPECT_TRUE(log.contains("SdkPlayoutADM: SetPlayoutDevice: index 7 out of range"));
  char name[webrtc::kAdmMaxDeviceNameSize];
  char guid[webrtc::kAdmMaxGuidSize];
  ASSERT_EQ(module_->PlayoutDeviceName(0, name, guid), 0);
  EXPECT_STREQ(guid, "speakers");
  EXPECT_EQ(module_->PlayoutDeviceName(3, name, guid), -1);
  EXPECT_EQ(module_->SetStereoPlayout(false), 0);
  bool stereo = true;
  EXPECT_EQ(module_->StereoPlayout(&stereo), 0);
  EXPECT_FALSE(stereo);
}

}  // namespace
}  // namespace halvo::internal
