#include "platform/linux/audio/wasapi_loopback_capturer.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/src/platform/linux/audio/audio_test_util.h"
#include "tests/support/child_process.h"
#include "tests/support/pulse_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tone_player.h"

namespace halvo::internal {
namespace {

using audio_test::Block;
using audio_test::BlockCollector;
using test_support::TonePlayer;
using test_support::PulseServer;

constexpr int kAmplitude = 8000;

bool isSilentTenMs(const Block& b) {
  return b.peak == 0 && b.frames == 480 && b.channels == 2 && b.sampleRate == 48000;
}
bool hasTone(const Block& b) { return b.peak > kAmplitude / 2; }

// A tone of `hz` fitted in windows of 4 ms, a whole number of cycles of both tones the tests mix
// (1000 and 1250 Hz), so each fit sees its own tone only.
constexpr size_t kFitWindow = 192;
constexpr size_t kFitStep = 48;

struct ToneFit {
  double amplitude = 0;
  double phase = 0;  // cycles, against a tone that started at sample 0
};

ToneFit fitTone(const std::vector<int16_t>& samples, size_t from, int hz) {
  double re = 0, im = 0;
  for (size_t i = from; i < from + kFitWindow; ++i) {
    const double angle = 2 * M_PI * hz * static_cast<double>(i) / 48000;
    re += samples[i] * std::cos(angle);
    im -= samples[i] * std::sin(angle);
  }
  return {2 * std::hypot(re, im) / kFitWindow, std::atan2(im, re) / (2 * M_PI)};
}

// The first sample from which the tone of `hz` plays at full level; samples.size() if none.
size_t toneStart(const std::vector<int16_t>& samples, int hz) {
  for (size_t at = 0; at + kFitWindow <= samples.size(); at += kFitStep) {
    if (fitTone(samples, at, hz).amplitude > 0.9 * kAmplitude) return at;
  }
  return samples.size();
}

// Where a steady tone of `hz` breaks within [from, to): its level drops, or its phase moves, which
// a span of sound lost or silence put in does. Each break is given once, as its time in seconds.
std::vector<double> toneBreaks(const std::vector<int16_t>& samples, size_t from, size_t to, int hz) {
  std::vector<double> breaks;
  std::optional<double> phase;
  bool inBreak = false;
  for (size_t at = from; at + kFitWindow <= to; at += kFitStep) {
    const ToneFit fit = fitTone(samples, at, hz);
    const bool broken = fit.amplitude < 0.8 * kAmplitude ||
                        (phase && std::abs(std::remainder(fit.phase - *phase, 1.0)) > 0.05);
    if (broken && !inBreak) breaks.push_back(static_cast<double>(at) / 48000);
    inBreak = broken;
    if (!broken) phase = fit.phase;
  }
  return breaks;
}

std::string secondsList(const std::vector<double>& seconds) {
  std::string list;
  for (double s : seconds) list += (list.empty() ? "" : ", ") + std::to_string(s);
  return list;
}

TEST(ProcessTreeTest, ThisProcessAndItsChildrenAreInsideOthersAreNot) {
  EXPECT_TRUE(isInOwnProcessTree(getpid()));
  EXPECT_FALSE(isInOwnProcessTree(1));
  EXPECT_FALSE(isInOwnProcessTree(getppid()));
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = test_support::forkChild([&] {
    char byte;
    close(ready[1]);
    return static_cast<int>(read(ready[0], &byte, 1) < 0);
  });
  close(ready[0]);
  EXPECT_TRUE(isInOwnProcessTree(child));
  close(ready[1]);
  test_support::waitChild(child);
}

class LoopbackCapturerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TOVRELA_START_OR_SKIP(server_.start({{"speakers"}, {"headset"}}));
    wav_ = temp_.path() + "/tone.wav";
    ASSERT_TRUE(test_support::writeToneWav(wav_, 1000, 30, kAmplitude));
  }

  std::unique_ptr<WasapiLoopbackCapturer> start(BlockCollector& collector,
                                                const std::string& sink = "") {
    auto capturer = WasapiLoopbackCapturer::create();
    capturer->setRenderEndpointId(sink);
    capturer->setAudioCallback(collector.callback());
    EXPECT_EQ(capturer->initialize(AudioCaptureConfig()), 0);
    EXPECT_EQ(capturer->startCapture(), 0);
    return capturer;
  }

  PulseServer server_;
  test_support::TempDir temp_{"tovrela-loopback"};
  std::string wav_;
};

TEST_F(LoopbackCapturerTest, ProcessLoopbackIdleGivesTenMillisecondSilence) {
  BlockCollector collector;
  auto capturer = start(collector);
  EXPECT_TRUE(capturer->isProcessLoopback());
  ASSERT_TRUE(collector.waitFor([](auto& blocks) { return blocks.size() >= 20; }));
  for (const Block& block : collector.blocks()) EXPECT_TRUE(isSilentTenMs(block));
  EXPECT_EQ(capturer->stopCapture(), 0);
  EXPECT_EQ(capturer->startCapture(), 0) << "restarts after a stop";
  collector.clear();
  EXPECT_TRUE(collector.waitFor([](auto& blocks) { return blocks.size() >= 5; }));
}

TEST_F(LoopbackCapturerTest, ProcessLoopbackTakesForeignPlayersNotOwnChildren) {
  BlockCollector process, endpoint;
  auto capturer = start(process);
  auto oracle = start(endpoint, "speakers");
  EXPECT_FALSE(oracle->isProcessLoopback());

  // The named sink hears this process's own child ...
  TonePlayer own;
  ASSERT_TRUE(own.start("speakers", wav_, false));
  ASSERT_TRUE(endpoint.waitFor([](auto& blocks) {
    return audio_test::trailing(blocks, hasTone) >= 50;
  }));
  // ... the process loopback, running all the while, does not.
  for (const Block& block : process.blocks()) EXPECT_EQ(block.peak, 0);
  own.stop();

  TonePlayer foreign;
  ASSERT_TRUE(foreign.start("speakers", wav_, true));
  EXPECT_TRUE(process.waitFor([](auto& blocks) {
    return audio_test::trailing(blocks, hasTone) >= 20;
  })) << "the detached player's tone reaches process loopback";
  for (const Block& block : process.blocks()) {
    EXPECT_EQ(block.channels, 2);
    EXPECT_EQ(block.sampleRate, 48000);
  }
  ASSERT_TRUE(endpoint.waitFor([](auto& blocks) {
    return audio_test::trailing(blocks, hasTone) >= 20;
  }));

  foreign.stop();
  // After the tone ends the stream falls back to 10 ms silent blocks.
  EXPECT_TRUE(process.waitFor([](auto& blocks) {
    return audio_test::trailing(blocks, isSilentTenMs) >= 20;
  }));
}

TEST_F(LoopbackCapturerTest, ProcessLoopbackTakesAPlayerThatWasPlayingBeforeItOpened) {
  // Music already playing when a session starts: its stream exists before the capturer does.
  BlockCollector endpoint;
  auto oracle = start(endpoint, "speakers");
  TonePlayer foreign;
  ASSERT_TRUE(foreign.start("speakers", wav_, true));
  ASSERT_TRUE(endpoint.waitFor([](auto& blocks) {
    return audio_test::trailing(blocks, hasTone) >= 20;
  }));

  BlockCollector process;
  auto capturer = start(process);
  ASSERT_TRUE(capturer->isProcessLoopback());
  EXPECT_TRUE(process.waitFor([](auto& blocks) {
    return audio_test::trailing(blocks, hasTone) >= 50;
  })) << "the tone that played before initialize never reached process loopback";

  // A second run of the same capturer hears it too.
  EXPECT_EQ(capturer->stopCapture(), 0);
  process.clear();
  EXPECT_EQ(capturer->startCapture(), 0);
  EXPECT_TRUE(process.waitFor([](auto& blocks) {
    return audio_test::trailing(blocks, hasTone) >= 50;
  })) << "the tone is gone after a restart";
}

// A second program starts to play while one plays: each player's sound goes on whole in the mix,
// neither cut into by the other's timing.
TEST_F(LoopbackCapturerTest, ProcessLoopbackMixesTwoPlayersWithoutBreakingEither) {
  const std::string second_wav = temp_.path() + "/second.wav";
  ASSERT_TRUE(test_support::writeToneWav(second_wav, 1250, 30, kAmplitude));
  BlockCollector collector;
  auto capturer = start(collector);
  TonePlayer first;
  ASSERT_TRUE(first.start("speakers", wav_, true));
  ASSERT_TRUE(collector.waitFor([](auto& blocks) { return audio_test::trailing(blocks, hasTone) >= 20; }));
  TonePlayer second;
  ASSERT_TRUE(second.start("speakers", second_wav, true));
  // Both tones together peak well above either.
  ASSERT_TRUE(collector.waitFor([](auto& blocks) {
    return audio_test::trailing(blocks, [](const Block& b) { return b.peak > kAmplitude * 3 / 2; }) >= 20;
  })) << "the second player's tone never reached the capture";
  const size_t heard = collector.blocks().size();
  ASSERT_TRUE(collector.waitFor([&](auto& blocks) { return blocks.size() >= heard + 350; }));
  const std::vector<int16_t> samples = collector.firstChannel();
  // Three seconds of both from a fifth of a second after the second tone came in.
  const size_t from = toneStart(samples, 1250) + 48000 / 5;
  const size_t to = from + 3 * 48000;
  ASSERT_LE(to, samples.size());
  EXPECT_EQ(secondsList(toneBreaks(samples, from, to, 1000)), "") << "where the first tone broke, in seconds of capture";
  EXPECT_EQ(secondsList(toneBreaks(samples, from, to, 1250)), "") << "where the second tone broke, in seconds of capture";
  second.stop();
  first.stop();
}

// A second program starts to play while one plays, again and again: the capture hands on the
// first one's sound no later while the second plays than before. The capture learns of a stream
// before its monitor's first fragment comes, sometimes after the first player's fragment of the
// same moment: a stream that had not yet played held that fragment back, and the first player's
// sound then came a block late for as long as the second played.
TEST_F(LoopbackCapturerTest, ProcessLoopbackHoldsNoPlayerBackWhenAnotherJoins) {
  const std::string second_wav = temp_.path() + "/second.wav";
  ASSERT_TRUE(test_support::writeToneWav(second_wav, 1250, 1, kAmplitude));
  BlockCollector collector;
  auto capturer = start(collector);
  TonePlayer first;
  ASSERT_TRUE(first.start("speakers", wav_, true));
  ASSERT_TRUE(collector.waitFor([](auto& blocks) { return audio_test::trailing(blocks, hasTone) >= 50; }));
  auto both = [](const Block& b) { return b.peak > kAmplitude * 3 / 2; };
  // A join meets that moment about one time in fifteen.
  constexpr int kJoins = 40;
  for (int join = 0; join < kJoins; ++join) {
    TonePlayer second;
    ASSERT_TRUE(second.start("speakers", second_wav, true));
    ASSERT_TRUE(collector.waitFor([&](auto& blocks) { return audio_test::trailing(blocks, both) >= 35; }))
        << "the second player's tone never reached the capture, join " << join;
    second.stop();
    ASSERT_TRUE(collector.waitFor(
        [&](auto& blocks) { return audio_test::trailing(blocks, hasTone) >= 35 && !both(blocks.back()); }));
  }
  first.stop();
  // Each block's delivery against where its sound lies in the capture, at the capture's own rate.
  const std::vector<Block> blocks = collector.blocks();
  std::vector<double> lag;
  double position = 0;
  for (const Block& block : blocks) {
    lag.push_back((block.timestampNs - blocks.front().timestampNs) / 1e9 - position);
    position += static_cast<double>(block.frames) / block.sampleRate;
  }
  auto mean = [&](size_t from, size_t to) {
    double sum = 0;
    for (size_t i = from; i < to; ++i) sum += lag[i];
    return sum / static_cast<double>(to - from);
  };
  int joins = 0;
  std::string late;
  for (size_t i = 30; i + 30 < blocks.size(); ++i) {
    if (!both(blocks[i]) || both(blocks[i - 1])) continue;
    ++joins;
    // From 100 ms on, while the second tone plays, against the 300 ms before it came.
    const double step = mean(i + 10, i + 30) - mean(i - 30, i);
    if (step > 0.003) late += " " + std::to_string(std::lround(step * 1000)) + " ms at join " + std::to_string(joins);
  }
  EXPECT_EQ(joins, kJoins);
  EXPECT_EQ(late, "") << "the first player's sound came later while the second played";
}

TEST_F(LoopbackCapturerTest, FollowsTheDefaultSinkAndSurvivesItsRemoval) {
  auto loaded = server_.pactl({"load-module", "module-null-sink", "sink_name=third"});
  ASSERT_TRUE(loaded.ok()) << loaded.output;
  const std::string module = loaded.output.substr(0, loaded.output.find_first_of("\r\n"));
  ASSERT_TRUE(server_.pactl({"set-default-sink", "third"}).ok());
  BlockCollector collector;
  auto capturer = start(collector);

  TonePlayer onThird;
  ASSERT_TRUE(onThird.start("third", wav_, true));
  ASSERT_TRUE(collector.waitFor([](auto& blocks) {
    return audio_test::trailing(blocks, hasTone) >= 10;
  }));

  // The captured sink goes away: capture reopens on whatever becomes the default.
  ASSERT_TRUE(server_.pactl({"unload-module", module}).ok());
  onThird.stop();
  ASSERT_TRUE(server_.pactl({"set-default-sink", "speakers"}).ok());
  collector.clear();
  TonePlayer onSpeakers;
  ASSERT_TRUE(onSpeakers.start("speakers", wav_, true));
  EXPECT_TRUE(collector.waitFor([](auto& blocks) {
    return audio_test::trailing(blocks, hasTone) >= 10;
  })) << "capture reopened after the sink was removed";
  onSpeakers.stop();

  // A new default: capture moves with it.
  TonePlayer onHeadset;
  ASSERT_TRUE(onHeadset.start("headset", wav_, true));
  ASSERT_TRUE(collector.waitFor([](auto& blocks) {
    return audio_test::trailing(blocks, isSilentTenMs) >= 10;
  }));
  ASSERT_TRUE(server_.pactl({"set-default-sink", "headset"}).ok());
  EXPECT_TRUE(collector.waitFor([](auto& blocks) {
    return audio_test::trailing(blocks, hasTone) >= 10;
  })) << "capture follows the new default sink";
}

// A record stream is a recording to the sound server and the desktop, corked or not: there are
// streams only while the capturer captures, for endpoint loopback and for process loopback of a
// player that plays all the while.
TEST_F(LoopbackCapturerTest, RecordsOnTheServerOnlyWhileCapturing) {
  TonePlayer foreign;
  ASSERT_TRUE(foreign.start("speakers", wav_, true));
  for (const std::string& sink : {std::string("speakers"), std::string()}) {
    SCOPED_TRACE(sink.empty() ? "process loopback" : "endpoint loopback of " + sink);
    auto capturer = WasapiLoopbackCapturer::create();
    capturer->setRenderEndpointId(sink);
    ASSERT_EQ(capturer->initialize(AudioCaptureConfig()), 0);
    EXPECT_EQ(server_.sourceOutputs().size(), 0u) << "a stream before the capture started";
    BlockCollector collector;
    capturer->setAudioCallback(collector.callback());
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run);
      // The tone heard is the stream's own: the server has it by then.
      collector.clear();
      ASSERT_EQ(capturer->startCapture(), 0);
      ASSERT_TRUE(collector.waitFor([](auto& blocks) { return audio_test::trailing(blocks, hasTone) >= 5; }));
      const std::vector<test_support::SourceOutput> open = server_.sourceOutputs();
      ASSERT_EQ(open.size(), 1u);
      EXPECT_EQ(open[0].source, "speakers.monitor");
      EXPECT_EQ(open[0].pid, getpid());
      if (run == 0) {
        ASSERT_EQ(capturer->stopCapture(), 0);
        EXPECT_EQ(server_.sourceOutputs().size(), 0u) << "the streams outlived the capture";
      }
    }
    capturer->release();
    EXPECT_EQ(server_.sourceOutputs().size(), 0u) << "the streams outlived release";
  }
  foreign.stop();
}

TEST_F(LoopbackCapturerTest, ReportsMissingNamedSinkAndRequiresInitialize) {
  auto capturer = WasapiLoopbackCapturer::create();
  EXPECT_EQ(capturer->startCapture(), -1);
  capturer->setRenderEndpointId("no_such_sink");
  EXPECT_EQ(capturer->initialize(AudioCaptureConfig()), -2);
  EXPECT_FALSE(capturer->isInitialized());
}

}  // namespace
}  // namespace halvo::internal
