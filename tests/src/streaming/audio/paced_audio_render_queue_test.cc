#include "streaming/audio/paced_audio_render_queue.h"

#include <cmath>
#include <future>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/log_capture.h"

namespace halvo::internal {
namespace {

std::vector<int16_t> constant(int frames, int channels, int16_t value) {
  return std::vector<int16_t>(static_cast<size_t>(frames) * channels, value);
}

TEST(PacedAudioRenderQueueTest, ConvertsToTheOutputFormat) {
  struct Case {
    const char* what;
    int rate, channels;
    int frames;
    int minOut, maxOut;
  };
  for (const Case& c : {Case{"pass-through", 48000, 2, 480, 480, 480},
                        Case{"44.1k upsampled", 44100, 2, 4410, 4700, 4800},
                        Case{"mono to stereo", 48000, 1, 480, 480, 480}}) {
    SCOPED_TRACE(c.what);
    PacedAudioRenderQueue queue;
    queue.configureOutput(48000, 2, 0.05);
    queue.start();
    const auto input = constant(c.frames, c.channels, 1000);
    queue.push(input.data(), c.frames, c.channels, c.rate, -1, 1.0);
    EXPECT_EQ(queue.sourceRate(), c.rate);
    EXPECT_EQ(queue.sourceChannels(), c.channels);
    std::vector<int16_t> out(2 * 8000, 0);
    const int written = queue.fill(out.data(), 8000, false);
    EXPECT_GE(written, c.minOut);
    EXPECT_LE(written, c.maxOut);
    // The resampler spreads mono over both channels at -3 dB.
    EXPECT_NEAR(out[2 * (written / 2)], c.channels == 1 ? 707 : 1000, 50);
    EXPECT_EQ(out[2 * (written / 2) + 1], out[2 * (written / 2)]) << "both channels";
  }
}

TEST(PacedAudioRenderQueueTest, FillsOnlyWhileRunningAndConfigured) {
  PacedAudioRenderQueue queue;
  std::vector<int16_t> out(960);
  EXPECT_EQ(queue.fill(out.data(), 480, false), 0) << "before any push";
  queue.configureOutput(48000, 2, 0.05);
  const auto input = constant(480, 2, 100);
  queue.push(input.data(), 480, 2, 48000, -1, 1.0);
  EXPECT_EQ(queue.fill(out.data(), 480, false), 0) << "while stopped";
  queue.start();
  queue.configureOutput(48000, 2, 0.05);
  EXPECT_EQ(queue.fill(out.data(), 480, false), 0) << "what came before configuring is gone";
  queue.push(input.data(), 480, 2, 48000, -1, 1.0);
  queue.setGain(0.5f);
  std::vector<float> floats(960);
  EXPECT_EQ(queue.fill(floats.data(), 480, true), 480);
  EXPECT_FLOAT_EQ(floats[0], 100 / 32768.0f * 0.5f);
}

// The device builds its output only once the queue knows the format of the first PCM, so a stream's
// opening is always pushed before the first configuration: it plays. A client the device rebuilds
// later (another sink, another format) drops what was queued for the old one.
TEST(PacedAudioRenderQueueTest, KeepsTheOpeningForTheFirstConfigurationOnly) {
  PacedAudioRenderQueue queue;
  queue.start();
  std::vector<double> heard;
  queue.setAudibleClockCallback([&](double seconds) { heard.push_back(seconds); });
  // 300 ms of the opening, 100 ms at a time, stamped from 1 s on.
  for (int i = 0; i < 3; ++i) {
    const auto block = constant(4800, 2, static_cast<int16_t>(100 * (i + 1)));
    queue.push(block.data(), 4800, 2, 48000, 1000000000 + i * 100000000LL, 1.0);
  }
  queue.configureOutput(48000, 2, 0.05);
  std::vector<int16_t> out(2 * 14400, 0);
  ASSERT_EQ(queue.fill(out.data(), 14400, false), 14400) << "the opening was dropped";
  EXPECT_EQ(out[0], 100);
  EXPECT_EQ(out[2 * 4800], 200);
  EXPECT_EQ(out[2 * 14400 - 1], 300);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_NEAR(heard.back(), 1.3 - 0.05, 1e-9) << "the clock starts at the opening's first time";

  const auto late = constant(4800, 2, 400);
  queue.push(late.data(), 4800, 2, 48000, 1300000000, 1.0);
  queue.configureOutput(44100, 2, 0.05);
  EXPECT_EQ(queue.fill(out.data(), 4800, false), 0) << "queued for the client the device rebuilt";

  // A device that was stopped builds a new output for the next playback, whose opening plays.
  queue.stop();
  queue.releaseOutput();
  EXPECT_EQ(queue.fill(out.data(), 4800, false), 0) << "no output while released";
  queue.start();
  const auto next = constant(4800, 2, 500);
  queue.push(next.data(), 4800, 2, 48000, 2000000000, 1.0);
  queue.configureOutput(48000, 2, 0.05);
  ASSERT_EQ(queue.fill(out.data(), 4800, false), 4800);
  EXPECT_EQ(out[0], 500);
}

// PCM of a stopped playback that reaches the queue after the device let its output go, from a
// producer still inside push while the player stopped or from one that pushed after it, belongs to
// no playback: it must not open the next one, nor leave its format for the device to build that
// playback's output for (it would rebuild it, dropping the opening, when the first PCM came in
// another format).
TEST(PacedAudioRenderQueueTest, PcmOfAStoppedPlaybackNeverReachesTheNext) {
  for (const bool heldAcrossStop : {true, false}) {
    SCOPED_TRACE(heldAcrossStop ? "a push held inside push across stop" : "a push after stop");
    PacedAudioRenderQueue queue;
    queue.start();
    const auto block = constant(441, 2, 1111);
    queue.push(block.data(), 441, 2, 44100, -1, 1.0);
    queue.configureOutput(44100, 2, 0.05);

    std::promise<void> held, resume;
    std::shared_future<void> resumed = resume.get_future().share();
    std::thread producer;
    if (heldAcrossStop) {
      queue.setPushCheckedHookForTest([&] {
        held.set_value();
        resumed.wait();
      });
      producer = std::thread([&] { queue.push(block.data(), 441, 2, 44100, -1, 1.0); });
      held.get_future().wait();
    }
    queue.stop();
    queue.releaseOutput();
    if (heldAcrossStop) {
      resume.set_value();
      producer.join();
      queue.setPushCheckedHookForTest(nullptr);
    } else {
      queue.push(block.data(), 441, 2, 44100, -1, 1.0);
    }
    EXPECT_EQ(queue.sourceRate(), 0) << "the stopped playback's format outlived releaseOutput";
    EXPECT_EQ(queue.sourceChannels(), 0);
    EXPECT_EQ(queue.queuedInputSamples(), 0u) << "the stopped playback's PCM is still queued";

    queue.start();
    const auto next = constant(480, 1, 2222);
    queue.push(next.data(), 480, 1, 48000, -1, 1.0);
    EXPECT_EQ(queue.sourceRate(), 48000) << "the next playback's first PCM names the format";
    EXPECT_EQ(queue.sourceChannels(), 1);
    queue.configureOutput(48000, 1, 0.05);
    std::vector<int16_t> out(4800, 0);
    EXPECT_EQ(queue.fill(out.data(), 4800, false), 480) << "frames the next playback opened with";
    EXPECT_EQ(out[0], 2222) << "the next playback opened with another's PCM";
  }
}

// A paused player still takes PCM, and the device builds its output from the format that PCM
// names once playback resumes: a clip pushed wholly while paused, before the device had any
// format, plays after the resume.
TEST(PacedAudioRenderQueueTest, PcmPushedWhilePausedNamesItsFormat) {
  PacedAudioRenderQueue queue;
  queue.start();
  queue.stop();
  for (int i = 0; i < 20; ++i) {
    const auto block = constant(480, 2, static_cast<int16_t>(100 + i));
    queue.push(block.data(), 480, 2, 48000, -1, 1.0);
  }
  EXPECT_EQ(queue.sourceRate(), 48000);
  EXPECT_EQ(queue.sourceChannels(), 2);
  queue.start();
  queue.configureOutput(48000, 2, 0.05);
  std::vector<int16_t> out(2 * 9600, 0);
  ASSERT_EQ(queue.fill(out.data(), 9600, false), 9600) << "the clip pushed while paused";
  EXPECT_EQ(out[0], 100);
  EXPECT_EQ(out[2 * 9600 - 1], 119);
}

TEST(PacedAudioRenderQueueTest, AudibleClockFollowsAnchorsAndRates) {
  PacedAudioRenderQueue queue;
  queue.configureOutput(48000, 2, 0.02);
  queue.start();
  std::vector<double> heard;
  queue.setAudibleClockCallback([&](double seconds) { heard.push_back(seconds); });
  test_support::LogCapture log;
  std::vector<int16_t> out(2 * 480);
  const auto block = constant(480, 2, 1);
  struct Step {
    int64_t ptsNs;
    double factor;
    double expected;  // audible time after the fill
  };
  // Stamped chunks set the anchor; unstamped ones advance it by their duration times their factor.
  for (const Step& step : {Step{1000000000, 1.0, 1.01 - 0.02}, Step{-1, 1.0, 1.02 - 0.02},
                           Step{-1, 2.0, 1.04 - 2 * 0.02}, Step{1500000000, 1.0, 1.51 - 0.02},
                           Step{5000000000, 1.0, 5.01 - 0.02}}) {
    queue.push(block.data(), 480, 2, 48000, step.ptsNs, step.factor);
    ASSERT_EQ(queue.fill(out.data(), 480, false), 480);
    ASSERT_FALSE(heard.empty());
    EXPECT_NEAR(heard.back(), step.expected, 1e-9);
  }
  EXPECT_EQ(log.count("PacedAudioRenderQueue: audible clock re-anchored"), 1u)
      << "only the jump of more than a second";
}

TEST(PacedAudioRenderQueueTest, BoundsTheInputWhileRunningAndWhileStopped) {
  PacedAudioRenderQueue queue;
  queue.configureOutput(48000, 2, 0.05);
  const auto block = constant(4800, 2, 1);  // 100 ms
  // Stopped: no waiting, but still no more than a quarter second plus the newest chunk.
  for (int i = 0; i < 20; ++i) queue.push(block.data(), 4800, 2, 48000, -1, 1.0);
  EXPECT_LE(queue.queuedInputSamples(), 2 * 12000u + 9600u);
  // Running with nobody draining: each push waits, then the oldest go.
  queue.start();
  for (int i = 0; i < 3; ++i) queue.push(block.data(), 4800, 2, 48000, -1, 1.0);
  EXPECT_LE(queue.queuedInputSamples(), 2 * 12000u + 9600u);
  // Stop wakes a waiting producer.
  std::thread producer([&] {
    for (int i = 0; i < 5; ++i) queue.push(block.data(), 4800, 2, 48000, -1, 1.0);
  });
  queue.stop();
  producer.join();
}

TEST(PacedAudioRenderQueueTest, PlaybackRateIsClamped) {
  PacedAudioRenderQueue queue;
  for (auto [set, stored] : std::vector<std::pair<double, double>>{{10, 4.0}, {0.1, 0.25}, {1.5, 1.5}}) {
    queue.setPlaybackRate(set);
    EXPECT_DOUBLE_EQ(queue.playbackRate(), stored);
  }
}

}  // namespace
}  // namespace halvo::internal
