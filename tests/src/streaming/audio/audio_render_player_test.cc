#include "streaming/audio/audio_render_player.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>
#include <thread>

#include "gtest/gtest.h"
#include "tests/src/streaming/audio/audio_monitor_meter.h"
#include "tests/support/log_capture.h"
#include "tests/support/pulse_server.h"

namespace halvo::internal {
namespace {

using audio_test::MonitorMeter;

// Pushes a 44100 Hz stereo tone with presentation times, paced by the queue's bound.
class ToneProducer {
 public:
  explicit ToneProducer(AudioRenderPlayer& player) : player_(player) {
    thread_ = std::thread([this] {
      std::vector<int16_t> chunk(441 * 2);
      double phase = 0;
      int64_t pts = 1000000000;
      while (running_) {
        for (size_t i = 0; i < 441; ++i) {
          chunk[2 * i] = chunk[2 * i + 1] = static_cast<int16_t>(8000 * std::sin(phase));
          phase += 2 * M_PI * 440 / 44100;
        }
        player_.push(chunk.data(), 441, 2, 44100, pts, 1.0);
        pts += 10000000;
        if (!player_.playing()) std::this_thread::yield();
      }
    });
  }
  ~ToneProducer() {
    running_ = false;
    thread_.join();
  }

 private:
  AudioRenderPlayer& player_;
  std::atomic<bool> running_{true};
  std::thread thread_;
};

class AudioRenderPlayerTest : public ::testing::Test {
 protected:
  void SetUp() override { TOVRELA_START_OR_SKIP(server_.start({{"speakers"}, {"headset"}})); }

  // Waits for a quarter second of uninterrupted tone on the sink's monitor.
  ::testing::AssertionResult toneOn(const std::string& sink) {
    MonitorMeter meter;
    if (!meter.start(sink + ".monitor")) return ::testing::AssertionFailure() << "cannot record " << sink << ".monitor";
    if (meter.waitFor([](auto& levels) { return MonitorMeter::loudTail(levels, 2000) >= 25; })) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "awaited a quarter second of uninterrupted tone on " << sink << "; heard "
                                         << MonitorMeter::describe(meter.levels(), 2000) << "; "
                                         << server_.describePlayback();
  }

  test_support::PulseServer server_;
};

TEST_F(AudioRenderPlayerTest, PlaysPushedPcmAndFollowsTheChosenDevice) {
  test_support::LogCapture log;
  auto device = std::make_unique<WasapiRenderDevice>();
  WasapiRenderDevice* raw = device.get();
  AudioRenderPlayer player(std::move(device));
  std::atomic<double> heard{-1};
  player.setAudibleClockCallback([&](double seconds) { heard = seconds; });
  EXPECT_EQ(player.start(), -1) << "not initialized";
  EXPECT_EQ(player.setRenderDevice("headset"), 0) << "remembered for initialize";
  ASSERT_EQ(player.initialize(), 0);
  ToneProducer producer(player);
  ASSERT_EQ(player.start(), 0);
  EXPECT_EQ(player.start(), 0);
  EXPECT_EQ(log.count("AudioRenderPlayer: playback started"), 1u);
  ASSERT_TRUE(toneOn("headset"));
  EXPECT_EQ(raw->endpointInUse(), "headset");
  EXPECT_GT(heard.load(), 1.0) << "the audible clock follows the pushed times";
  EXPECT_TRUE(log.contains("WasapiRenderDevice: Audio client configured - source 44100Hz -> "
                           "device 48000Hz/2ch"));

  ASSERT_EQ(player.setRenderDevice(""), 0);
  EXPECT_TRUE(toneOn("speakers"));
  ASSERT_EQ(player.setRenderDevice("headset"), 0);
  EXPECT_TRUE(toneOn("headset"));

  // The chosen device unplugged: playback moves to the default; back when it returns.
  auto modules = server_.pactl({"list", "short", "modules"});
  std::string headsetModule;
  std::istringstream lines(modules.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("sink_name=headset") != std::string::npos) {
      headsetModule = line.substr(0, line.find('\t'));
    }
  }
  ASSERT_TRUE(server_.pactl({"unload-module", headsetModule}).ok());
  EXPECT_TRUE(toneOn("speakers"));
  ASSERT_TRUE(server_.addNullSink({"headset"}));
  EXPECT_TRUE(toneOn("headset"));

  player.pause();
  EXPECT_TRUE(player.paused());
  EXPECT_FALSE(player.playing());
  EXPECT_EQ(player.start(), 0) << "resumes";
  EXPECT_TRUE(toneOn("headset"));
  player.setVolume(2.0f);
  EXPECT_FLOAT_EQ(player.volume(), 1.0f);
  player.setVolume(-1.0f);
  EXPECT_FLOAT_EQ(player.volume(), 0.0f);
  player.stop();
  player.release();
  EXPECT_FALSE(player.initialized());
}

// The next playback starts whole whatever its format: the device builds its output for that
// playback's first PCM, not for the format the playback before it ended with (a client built for
// that one is rebuilt once the new PCM comes, and what was queued for it is dropped).
TEST_F(AudioRenderPlayerTest, APlaybackInAnotherFormatStartsWhole) {
  test_support::LogCapture log;
  AudioRenderPlayer player(std::make_unique<WasapiRenderDevice>());
  ASSERT_EQ(player.initialize(), 0);
  {
    ToneProducer clipA(player);  // 44100 Hz stereo
    ASSERT_EQ(player.start(), 0);
    ASSERT_TRUE(toneOn("speakers"));
  }
  player.release();

  // Clip B, 48000 Hz mono: a 150 ms marker at full level, then a second at a quarter of it.
  constexpr int kRate = 48000, kMarkerFrames = kRate * 150 / 1000, kFrames = kMarkerFrames + kRate;
  constexpr int kMarkerPeak = 16000, kRestPeak = 4000;
  std::vector<int16_t> clipB(kFrames);
  for (int i = 0; i < kFrames; ++i) {
    const double level = i < kMarkerFrames ? kMarkerPeak : kRestPeak;
    clipB[i] = static_cast<int16_t>(level * std::sin(2 * M_PI * 1000.0 * i / kRate));
  }
  MonitorMeter meter;
  ASSERT_TRUE(meter.start("speakers.monitor"));
  ASSERT_EQ(player.initialize(), 0);
  log.clear();
  ASSERT_EQ(player.start(), 0);
  // Clip B comes once the device's pump has its endpoint, and then as fast as the queue takes it,
  // as a decoder's PCM would.
  ASSERT_TRUE(log.waitFor("WasapiRenderDevice: Using output device", std::chrono::seconds(10)));
  for (int i = 0; i < kFrames; i += 480) {
    player.push(clipB.data() + i, std::min(480, kFrames - i), 1, kRate, 0, 1.0);
  }
  ASSERT_TRUE(meter.waitFor([](auto& levels) {
    return MonitorMeter::loudTail(levels, kRestPeak / 2) >= 50;
  })) << MonitorMeter::describe(meter.levels(), kRestPeak / 2) << "; " << server_.describePlayback();
  player.release();

  const auto levels = meter.levels();
  const auto first = std::find_if(levels.begin(), levels.end(),
                                  [](const MonitorMeter::Level& l) { return l.peak > kRestPeak / 2; });
  ASSERT_NE(first, levels.end());
  EXPECT_GT(first->peak, kMarkerPeak * 3 / 4) << "clip B was first heard past its marker";
  // The marker spans 15 blocks of 10 ms (16 when its edges fall inside two): an underrun of the
  // sink would delay blocks of it, never take them away.
  const auto markerBlocks = std::count_if(first, levels.end(), [](const MonitorMeter::Level& l) {
    return l.peak > kMarkerPeak * 3 / 4;
  });
  EXPECT_GE(markerBlocks, 15) << "of the marker's 15 blocks; " << server_.describePlayback();
  EXPECT_EQ(log.count("WasapiRenderDevice: Audio client configured"), 1u)
      << "the output of clip B was built more than once";
  EXPECT_TRUE(log.contains("WasapiRenderDevice: Audio client configured - source 48000Hz -> "
                           "device 48000Hz/1ch"));
}

// A clip pushed wholly while the player is paused, before its device had any format (a preview
// paused at its start), plays once the player resumes: the device builds its output for the
// format that clip names.
TEST_F(AudioRenderPlayerTest, AClipPushedWhilePausedPlaysOnResume) {
  AudioRenderPlayer player(std::make_unique<WasapiRenderDevice>());
  ASSERT_EQ(player.initialize(), 0);
  MonitorMeter meter;
  ASSERT_TRUE(meter.start("speakers.monitor"));
  ASSERT_EQ(player.start(), 0);
  player.pause();
  // 200 ms of a 1 kHz tone, 10 ms at a time: within the quarter second a paused queue keeps.
  constexpr int kRate = 48000, kChunk = 480, kChunks = 20, kPeak = 8000;
  std::vector<int16_t> chunk(2 * kChunk);
  for (int c = 0; c < kChunks; ++c) {
    for (int i = 0; i < kChunk; ++i) {
      const double t = static_cast<double>(c * kChunk + i) / kRate;
      chunk[2 * i] = chunk[2 * i + 1] = static_cast<int16_t>(kPeak * std::sin(2 * M_PI * 1000 * t));
    }
    player.push(chunk.data(), kChunk, 2, kRate, -1, 1.0);
  }
  ASSERT_EQ(player.start(), 0);
  // Each of the clip's 10 ms blocks shows on one block of the monitor at least (one period of the
  // tone is 1 ms): a sink's underrun delays blocks, never takes them away.
  const auto loud = [](const std::vector<MonitorMeter::Level>& levels) {
    return std::count_if(levels.begin(), levels.end(),
                         [](const MonitorMeter::Level& l) { return l.peak > kPeak / 2; });
  };
  EXPECT_TRUE(meter.waitFor([&](auto& levels) { return loud(levels) >= kChunks; },
                            std::chrono::seconds(10)))
      << MonitorMeter::describe(meter.levels(), kPeak / 2) << "; " << server_.describePlayback();
  player.release();
}

// A device that builds its output when the test says, as a real one does once PCM has come.
class ScriptedRenderDevice : public IAudioRenderDevice {
 public:
  explicit ScriptedRenderDevice(AudioRenderSource** source) : source_(source) {}
  int open(AudioRenderSource* source) override {
    *source_ = source;
    return 0;
  }
  int start() override { return 0; }
  void pause() override {}
  void stop() override {}
  void close() override {}
  int setDevice(const std::string&) override { return 0; }

 private:
  AudioRenderSource** source_;
};

// Every start of the player is a playback whose output the device builds after the first PCM came
// (it knows no format before that): the PCM pushed before that is the playback's opening and is
// heard.
TEST(AudioRenderPlayerStateTest, EachPlaybackKeepsItsOpening) {
  AudioRenderSource* source = nullptr;
  AudioRenderPlayer player(std::make_unique<ScriptedRenderDevice>(&source));
  ASSERT_EQ(player.initialize(), 0);
  ASSERT_NE(source, nullptr);
  std::vector<int16_t> out(2 * 4800);
  for (const int16_t value : {100, 200}) {
    SCOPED_TRACE("playback of " + std::to_string(value));
    ASSERT_EQ(player.start(), 0);
    EXPECT_LT(source->sourceRate(), 1) << "the device would build its output before the first PCM";
    EXPECT_LT(source->sourceChannels(), 1);
    const std::vector<int16_t> opening(2 * 4800, value);
    player.push(opening.data(), 4800, 2, 48000, 0, 1.0);
    source->configureOutput(48000, 2, 0.05);
    ASSERT_EQ(source->fill(out.data(), 4800, false), 4800) << "the opening was dropped";
    EXPECT_EQ(out[0], value);
    player.stop();
  }
  player.release();
}

TEST(AudioRenderPlayerStateTest, WithoutADeviceNothingOpens) {
  test_support::LogCapture log;
  AudioRenderPlayer player(nullptr);
  EXPECT_EQ(player.initialize(), -1);
  EXPECT_TRUE(log.contains("AudioRenderPlayer: no device backend"));
  EXPECT_EQ(player.setRenderDevice("x"), 0);
  int16_t samples[4] = {1, 2, 3, 4};
  player.push(samples, 2, 2, 48000, -1, 1.0);
  EXPECT_EQ(player.queue().queuedInputSamples(), 0u) << "dropped before start";
}

}  // namespace
}  // namespace halvo::internal
