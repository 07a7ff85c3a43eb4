/*
 * Checks the audio source factory, the microphone source and the device lists, the last two
 * against a sound server started by each test. Microphone frames pass through a callback into a
 * mutex-guarded holder, where the test thread waits for new ones. State changes are gathered in a
 * list and compared as one sequence at the end. The server must be running, and a sine source
 * loaded as "mic", before a microphone can be opened or listed.
 */
#include <condition_variable>
#include <mutex>

#include "gtest/gtest.h"
#include "streaming/audio/audio_source_factory.h"
#include "streaming/audio/audio_source_microphone.h"
#include "tests/support/log_capture.h"
#include "tests/support/pulse_server.h"

namespace halvo::internal {
namespace {

TEST(AudioSourceFactoryTest, MakesTheThreeCaptureSourcesOnly) {
  struct Case {
    // A plain int, so that the table can also hold 42, which the factory must refuse as unknown.
    int type;
    bool made;
    // Null when the row expects no particular message.
    const char* log;
  };
  const Case cases[] = {
      {AUDIO_SOURCE_MICROPHONE, true, nullptr},
      {AUDIO_SOURCE_LOOPBACK, true, nullptr},
      {AUDIO_SOURCE_MIXED, true, nullptr},
      {AUDIO_SOURCE_SCREEN_CAPTURE, false, "Screen capture audio source not supported"},
      {AUDIO_SOURCE_FILE, false, "File audio source not implemented yet"},
      {AUDIO_SOURCE_CUSTOM, false, "Custom audio source requires manual creation"},
      {42, false, "Unknown audio source type"},
  };
  for (const Case& c : cases) {
    test_support::LogCapture log;
    AudioSourceConfig config;
    config.type = c.type;
    auto source = AudioSourceFactory::create(config);
    EXPECT_EQ(source != nullptr, c.made) << c.type;
    if (source) {
      EXPECT_EQ(source->sourceType(), c.type);
      EXPECT_FALSE(source->isInitialized());
    }
    if (c.log) {
      EXPECT_TRUE(log.contains(c.log)) << c.type;
    }
  }
  EXPECT_STREQ(audioSourceTypeName(3), "SCREEN_CAPTURE");
  EXPECT_STREQ(audioSourceTypeName(-1), "UNKNOWN");
}

class CapturedFrames {
 public:
  // The returned callback keeps a bare pointer to this object, which must therefore outlive every
  // call to it.
  AudioFrameHandler handler() {
    return [this](const AudioFrame& frame) {
      std::lock_guard<std::mutex> lock(mutex_);
      last_.assign(frame.samples, frame.samples + frame.samplesPerChannel * frame.channels);
      ++count_;
      changed_.notify_all();
    };
  }
  // Waits for `n` more frames and returns the last one's samples.
  std::vector<int16_t> next(int n = 3) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Counted from the moment of the call: with 10 frames seen and n = 3 it waits for the 13th, so
    // a frame stored before a volume or mute change is not returned. A timeout gives an empty
    // vector.
    const int target = count_ + n;
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return count_ >= target; });
    return count_ >= target ? last_ : std::vector<int16_t>();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int16_t> last_;
  int count_ = 0;
};

TEST(MicrophoneAudioSourceTest, LifeCycleVolumeAndMute) {
  test_support::PulseServer server;
  TOVRELA_START_OR_SKIP(server.start({{"speakers"}}));
  MicrophoneAudioSource source;
  EXPECT_EQ(source.start(), -1);
  AudioSourceConfig config;
  EXPECT_EQ(source.initialize(config), -1) << "only monitors: no microphone";
  EXPECT_EQ(source.lastError(), AUDIO_SOURCE_ERROR_DEVICE_FAILED);
  EXPECT_FALSE(source.isInitialized());

  ASSERT_TRUE(server.pactl({"load-module", "module-sine-source", "source_name=mic"}).ok());
  CapturedFrames frames;
  std::vector<int32_t> states;
  source.setAudioFrameCallback(frames.handler());
  // Set after the failed initialize above, so the list starts with the successful one.
  source.setStateCallback([&](int32_t state) { states.push_back(state); });
  ASSERT_EQ(source.initialize(config), 0);
  EXPECT_EQ(source.initialize(config), 0);
  EXPECT_EQ(source.sampleRate(), 48000);
  EXPECT_EQ(source.channels(), 2);
  ASSERT_EQ(source.start(), 0);
  EXPECT_EQ(source.start(), 0);
  auto full = frames.next();
  ASSERT_FALSE(full.empty());
  int peak = 0;
  for (int16_t s : full) peak = std::max(peak, std::abs(static_cast<int>(s)));
  EXPECT_GT(peak, 1000);

  source.setVolume(1.7f);
  EXPECT_FLOAT_EQ(source.volume(), 1.0f);
  source.setVolume(-0.2f);
  EXPECT_FLOAT_EQ(source.volume(), 0.0f);
  // Back to full volume, so that the silence checked next comes from muting and not from the zero
  // volume.
  source.setVolume(1.0f);
  source.setMuted(true);
  auto muted = frames.next();
  // Muting must not stop delivery: frames still arrive, but silent.
  ASSERT_FALSE(muted.empty());
  EXPECT_EQ(*std::max_element(muted.begin(), muted.end()), 0);
  source.setMuted(false);

  EXPECT_EQ(source.pause(), 0);
  EXPECT_EQ(source.pause(), 0);
  EXPECT_EQ(source.resume(), 0);
  EXPECT_TRUE(source.isRunning());
  source.release();
  // The repeated initialize, start and pause return 0 yet add no entry. Releasing a running source
  // reports INITIALIZED before IDLE.
  EXPECT_EQ(states, (std::vector<int32_t>{SOURCE_STATE_INITIALIZED, SOURCE_STATE_RUNNING,
                                          SOURCE_STATE_PAUSED, SOURCE_STATE_RUNNING,
                                          SOURCE_STATE_INITIALIZED, SOURCE_STATE_IDLE}));
}

TEST(AudioDeviceListTest, RecordingAndPlaybackListsComeFromTheServer) {
  test_support::PulseServer server;
  TOVRELA_START_OR_SKIP(server.start({{"speakers"}, {"headset"}}));
  ASSERT_TRUE(server.pactl({"load-module", "module-sine-source", "source_name=mic"}).ok());
  auto playback = enumeratePlaybackDevices();
  ASSERT_EQ(playback.size(), 2u);
  EXPECT_EQ(playback[0].id, "speakers");
  EXPECT_TRUE(playback[0].isDefault);
  EXPECT_FALSE(playback[0].isCapture);
  auto recording = enumerateRecordingDevices();
  // Each sink also has a monitor source, but neither monitor may be listed as a recording device.
  ASSERT_EQ(recording.size(), 1u);
  EXPECT_EQ(recording[0].id, "mic");
  EXPECT_TRUE(recording[0].isCapture);
}

}  // namespace
}  // namespace halvo::internal
