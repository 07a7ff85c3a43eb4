#include "streaming/audio/audio_source_mixed.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/log_capture.h"
#include "tests/support/pulse_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tone_player.h"

namespace halvo::internal {
namespace {

constexpr size_t kBlock = 480 * 2;

TEST(SampleFifoTest, PopsOldestFirstAndZeroFillsWhatIsMissing) {
  SampleFifo fifo;
  fifo.configure(2, 48000);
  const int16_t in[] = {1, 2, 3, 4};
  fifo.push(in, 4, 0);
  int16_t out[6] = {9, 9, 9, 9, 9, 9};
  fifo.pop(out, 2);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 2);
  fifo.pop(out, 6);
  EXPECT_EQ(std::vector<int16_t>(out, out + 6), (std::vector<int16_t>{3, 4, 0, 0, 0, 0}));
  EXPECT_EQ(fifo.size(), 0u);
}

TEST(SampleFifoTest, OverHalfASecondKeepsTheNewestQuarterInWholeFrames) {
  SampleFifo fifo;
  fifo.configure(2, 1000);  // limit 1000 samples
  std::vector<int16_t> block(1001);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<int16_t>(i);
  fifo.push(block.data(), block.size(), 0);
  // 1001 - 500 = 501 to drop, less 501 % 2: 500 dropped, the rest stays.
  EXPECT_EQ(fifo.size(), 501u);
  int16_t first;
  fifo.pop(&first, 1);
  EXPECT_EQ(first, 500) << "whole frames go from the front";
}

TEST(PrimedInputTest, WaitsForThreeBlocksAndPrimesAgainWhenDry) {
  SampleFifo fifo;
  fifo.configure(2, 48000);
  PrimedInput input;
  std::vector<int16_t> ones(kBlock, 1), block(kBlock, 5);
  struct Step {
    int push;        // blocks pushed before the tick
    bool fromFifo;   // the tick's block came from the FIFO
    size_t leftBlocks;
  };
  const Step steps[] = {{1, false, 1}, {1, false, 2}, {1, true, 2}, {0, true, 1},
                        {0, true, 0},  {0, false, 0}, {2, false, 2}, {1, true, 2}};
  int index = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(index++);
    for (int i = 0; i < step.push; ++i) fifo.push(ones.data(), ones.size(), 0);
    input.take(fifo, block.data(), kBlock, 0);
    EXPECT_EQ(block[0], step.fromFifo ? 1 : 0);
    EXPECT_EQ(fifo.size(), step.leftBlocks * kBlock);
  }
}

// A capture device whose clock runs some ppm apart from the steady clock that paces the mix. It
// hands on a tone in packets of `leastFrames` to `mostFrames`, each up to `mostLateNs` after its
// last frame was captured; the mix takes a block every 10 ms, up to 1 ms late as a woken thread is.
struct DriftingDevice {
  const char* what;
  int leastFrames, mostFrames;
  int64_t mostLateNs;
};

// One run of a device into a PrimedInput on simulated time, and what disturbs it.
struct DeviceRun {
  DriftingDevice device;
  double ppm = 0;
  int toneHz = 997;
  int64_t ticks = 0;
  // Captured before the mix's first tick and handed at it: a stream that opens with a backlog.
  int64_t backlogNs = 0;
  // The mix thread held up for `heldTicks` from this tick: longer than missed ticks are made up
  // for, so it takes up again at the current time.
  int64_t heldAtTick = -1;
  int64_t heldTicks = 0;
};

// A block the input gave once it first flowed, as the device's side sees it.
struct TakenBlock {
  int64_t tick;
  const std::vector<int16_t>& samples;
  int64_t framesTaken;  // source frames taken out of the FIFO for it
  double delayMs;       // how long ago the source frame the next block starts with was captured
  bool priming;
};

void runDevice(const DeviceRun& run, const std::function<void(const TakenBlock&)>& onBlock) {
  constexpr int kRate = 48000;
  constexpr int64_t kTickNs = 10000000;
  const DriftingDevice& device = run.device;
  const double frameNs = 1e9 / kRate / (1 + run.ppm * 1e-6);
  std::vector<int16_t> tone(kRate);  // frame k of the tone is tone[k × toneHz mod 48000]
  for (int i = 0; i < kRate; ++i) tone[i] = static_cast<int16_t>(std::lrint(8000 * std::sin(2 * M_PI * i / kRate)));
  uint32_t random = 12345;
  auto below = [&random](int64_t bound) {
    random = random * 1664525u + 1013904223u;
    return static_cast<int64_t>((random >> 8) % static_cast<uint32_t>(bound));
  };
  auto nextSize = [&] { return device.leastFrames + static_cast<int>(below(device.mostFrames - device.leastFrames + 1)); };
  // Frame k of the source was captured at capturedNs(k).
  auto capturedNs = [&](int64_t frame) { return frame * frameNs - static_cast<double>(run.backlogNs); };

  SampleFifo fifo;
  fifo.configure(2, kRate);
  PrimedInput input;
  std::vector<int16_t> packet, block(kBlock);
  int64_t pushedFrames = 0, consumedBefore = 0;
  int packetFrames = nextSize();
  int64_t packetDueNs = static_cast<int64_t>(capturedNs(packetFrames)) + below(device.mostLateNs);
  bool flowing = false;
  for (int64_t tick = 0; tick < run.ticks; ++tick) {
    if (tick >= run.heldAtTick && tick < run.heldAtTick + run.heldTicks) continue;
    const int64_t dueNs = tick * kTickNs;
    const int64_t wokeNs = dueNs + below(1000000);
    while (packetDueNs <= wokeNs) {
      packet.resize(2 * static_cast<size_t>(packetFrames));
      for (int i = 0; i < packetFrames; ++i) {
        packet[2 * i] = packet[2 * i + 1] = tone[((pushedFrames + i) * run.toneHz) % kRate];
      }
      fifo.push(packet.data(), packet.size(), packetDueNs);
      pushedFrames += packetFrames;
      packetFrames = nextSize();
      packetDueNs = static_cast<int64_t>(capturedNs(pushedFrames + packetFrames)) + below(device.mostLateNs);
    }
    input.take(fifo, block.data(), kBlock, dueNs);
    // Frames the FIFO cut count as taken: the next block starts after them.
    const int64_t consumed = pushedFrames - static_cast<int64_t>(fifo.size() / 2);
    const int64_t taken = consumed - consumedBefore;
    consumedBefore = consumed;
    if (input.priming() && !flowing) continue;
    flowing = true;
    onBlock(TakenBlock{tick, block, taken, (dueNs - capturedNs(consumed)) / 1e6, input.priming()});
  }
}

struct DriftRun {
  double mostAddedLagMs = 0;  // the output's delay behind the source, against where it began
  double largestStepMs = 0;   // the largest change of that delay from one block to the next
  size_t discontinuities = 0;
  double firstDiscontinuityS = -1;
};

// A 997 Hz tone (no whole number of periods in a block, so a block too many or too few shows)
// for a simulated hour.
DriftRun runDriftingDevice(const DriftingDevice& device, double ppm) {
  constexpr int kTone = 997;
  const double twoCos = 2 * std::cos(2 * M_PI * kTone / 48000);
  double previousDelayMs = 0, startDelayMs = 0;
  bool started = false;
  int16_t y1 = 0, y2 = 0;  // the last two samples out, left channel
  size_t seen = 0;
  DriftRun run;
  runDevice(DeviceRun{device, ppm, kTone, 360000}, [&](const TakenBlock& block) {
    if (!started) {
      started = true;
      startDelayMs = previousDelayMs = block.delayMs;
    }
    run.mostAddedLagMs = std::max(run.mostAddedLagMs, std::fabs(block.delayMs - startDelayMs));
    run.largestStepMs = std::max(run.largestStepMs, std::fabs(block.delayMs - previousDelayMs));
    previousDelayMs = block.delayMs;
    // A pure tone follows y[n] = 2 cos(ω) y[n-1] - y[n-2]; rounding leaves a few units.
    for (size_t i = 0; i < kBlock; i += 2) {
      if (seen++ >= 2 && std::fabs(block.samples[i] - twoCos * y1 + y2) > 40) {
        if (run.discontinuities++ == 0) run.firstDiscontinuityS = block.tick / 100.0;
      }
      y2 = y1;
      y1 = block.samples[i];
    }
  });
  return run;
}

// A device clock some ppm apart from the steady clock fills the FIFO (a lag that grows all hour,
// until a quarter second is cut) or drains it (30 ms of silence each time it primes again). The
// FIFO is held near its working level without a sound of it.
TEST(PrimedInputTest, HoldsTheFifoAtItsWorkingLevelWhileTheDeviceClockDrifts) {
  const DriftingDevice devices[] = {
      {"10 ms packets", 480, 480, 3000000},
      {"uneven fragments", 240, 720, 4000000},
  };
  for (const DriftingDevice& device : devices) {
    for (const double ppm : {100.0, -100.0}) {
      SCOPED_TRACE(std::string(device.what) + ", " + std::to_string(static_cast<int>(ppm)) + " ppm for an hour");
      const DriftRun run = runDriftingDevice(device, ppm);
      EXPECT_LT(run.mostAddedLagMs, 20.0);
      EXPECT_LT(run.largestStepMs, 1.0) << "a jump of the sound against its source";
      EXPECT_EQ(run.discontinuities, 0u) << "in the tone, the first at " << run.firstDiscontinuityS << " s";
    }
  }
}

// The delay of each block once it first flowed, and how many blocks were silence since.
struct LevelRun {
  std::vector<double> delayMs;
  size_t silentBlocks = 0;
};

LevelRun runForLevel(const DeviceRun& run) {
  LevelRun result;
  runDevice(run, [&](const TakenBlock& block) {
    result.delayMs.push_back(block.delayMs);
    if (block.priming) ++result.silentBlocks;
  });
  return result;
}

// The FIFO's working level is measured in the first seconds after priming. Sound it holds beyond
// what priming leaves then only lags (a stream that opened with a backlog, what was left after a
// hold too long to make up): it is brought back toward the priming level, where the same device
// without it sits, rather than held there for good. Priming ends at the first tick the FIFO holds
// three blocks, with 10 ms packets a block more at times: the device's own level may be either.
TEST(PrimedInputTest, AnExcessInTheFirstSecondsIsBroughtBackToThePrimingLevel) {
  const DriftingDevice device{"10 ms packets", 480, 480, 3000000};
  struct Case {
    const char* what;
    double ppm;
    int64_t backlogNs, heldAtTick, heldTicks;
  };
  const Case cases[] = {
      {"a stream that opens with 100 ms gathered", 0, 100000000, -1, 0},
      {"the same on a device 100 ppm slow", -100, 100000000, -1, 0},
      {"the mix thread held up 0.6 s half a second after priming", 0, 0, 55, 60},
  };
  // Brought back one frame a block, 2 ms a second: the 340 ms the hold leaves take under three
  // of these four minutes.
  constexpr int64_t kTicks = 24000;
  constexpr double kBlockMs = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const LevelRun plain = runForLevel(DeviceRun{device, c.ppm, 997, kTicks});
    const LevelRun disturbed =
        runForLevel(DeviceRun{device, c.ppm, 997, kTicks, c.backlogNs, c.heldAtTick, c.heldTicks});
    ASSERT_FALSE(plain.delayMs.empty());
    ASSERT_FALSE(disturbed.delayMs.empty());
    // The delay after four minutes, against the same device's without it.
    EXPECT_LT(disturbed.delayMs.back(), plain.delayMs.back() + kBlockMs + 1) << "an excess kept";
    EXPECT_GT(disturbed.delayMs.back(), plain.delayMs.back() - 1) << "brought back too far";
    EXPECT_EQ(disturbed.silentBlocks, 0u) << "brought back so far that the FIFO ran dry";
  }
}

// The blocks that take a frame more or less are resampled over their length: a tone near the top
// of the band keeps its level across them. Between two frames, in the middle of each such block,
// a 12 kHz tone lost 3 dB (16 kHz 6 dB): the highs wavered at 100 Hz while the FIFO was brought back.
TEST(PrimedInputTest, AHighToneKeepsItsLevelThroughTheBlocksThatAreResampled) {
  constexpr int kTone = 12000;
  // A cubic through four frames leaves 12 kHz at most 1.07 dB low, halfway between two frames.
  constexpr double kMostLossDb = 1.25;
  constexpr size_t kSpan = 48;  // frames a level is measured over: 12 periods of the tone
  const double inputRms = 8000 / std::sqrt(2.0);
  // A device clock 1000 ppm apart: half the blocks take a frame more (fast) or fewer (slow).
  for (const double ppm : {1000.0, -1000.0}) {
    SCOPED_TRACE(std::to_string(static_cast<int>(ppm)) + " ppm");
    size_t resampled = 0;
    double lowestDb = 0, highestDb = -100;
    runDevice(DeviceRun{{"10 ms packets", 480, 480, 3000000}, ppm, kTone, 2000}, [&](const TakenBlock& block) {
      if (block.priming || block.framesTaken == AudioBlockMixer::kFrames) return;
      ++resampled;
      for (size_t first = 0; first + kSpan <= AudioBlockMixer::kFrames; first += kSpan) {
        double sum = 0;
        for (size_t frame = first; frame < first + kSpan; ++frame) sum += std::pow(block.samples[2 * frame], 2);
        const double db = 20 * std::log10(std::sqrt(sum / kSpan) / inputRms);
        lowestDb = std::min(lowestDb, db);
        highestDb = std::max(highestDb, db);
      }
    });
    EXPECT_GT(resampled, 500u) << "blocks that took a frame more or less in 20 s";
    EXPECT_GT(lowestDb, -kMostLossDb) << "the tone's level across a resampled block, against its input's";
    EXPECT_LT(highestDb, 0.1);
  }
}

TEST(AudioBlockMixerTest, RampsOverTwentyMillisecondsAndNormalisesTheSum) {
  AudioBlockMixer mixer;
  mixer.configure(2, 48000);
  mixer.resetRamp();
  std::vector<int16_t> mic(kBlock, 10000), loop(kBlock, 10000);
  // The first block ramps from 0 toward 1: 480 of the 960 frames of a full swing.
  auto out = mixer.mix(mic.data(), loop.data(), 1, 1, 1);
  EXPECT_NEAR(mixer.micGain(), 0.5f, 0.01f);
  EXPECT_LT(out[0], out[kBlock - 1]);
  mixer.mix(mic.data(), loop.data(), 1, 1, 1);
  EXPECT_NEAR(mixer.micGain(), 1.0f, 1e-4f);
  // Both inputs at full gain are halved each: the sum never exceeds the master gain.
  out = mixer.mix(mic.data(), loop.data(), 1, 1, 1);
  EXPECT_EQ(out[0], 10000);

  struct Case {
    float micTarget, loopTarget, masterTarget;
    int16_t mic, loop;
    int16_t expected;
  };
  const Case cases[] = {
      {1, 0, 1, 20000, 30000, 20000},    // one input passes at the master gain
      {0, 1, 0.5f, 20000, -30001, -15000},  // truncation toward zero
      {1, 1, 1, 32767, 32767, 32767},    // halved sum of two full-scale inputs
      {1, 0, 1, -32768, 0, -32768},
      {2, -1, 3, 100, 100, 100},         // targets are clamped to 0..1
  };
  for (const Case& c : cases) {
    AudioBlockMixer settled;
    settled.configure(2, 48000);
    std::vector<int16_t> m(kBlock, c.mic), l(kBlock, c.loop);
    for (int i = 0; i < 4; ++i) settled.mix(m.data(), l.data(), c.micTarget, c.loopTarget,
                                             c.masterTarget);
    EXPECT_EQ(settled.mix(m.data(), l.data(), c.micTarget, c.loopTarget, c.masterTarget)[1],
              c.expected)
        << c.micTarget << " " << c.loopTarget << " " << c.masterTarget;
  }
  // A missing input is silence.
  AudioBlockMixer single;
  single.configure(2, 48000);
  for (int i = 0; i < 4; ++i) single.mix(mic.data(), nullptr, 1, 1, 1);
  EXPECT_EQ(single.mix(mic.data(), nullptr, 1, 1, 1)[0], 5000);
}

class FrameCollector {
 public:
  AudioFrameHandler handler() {
    return [this](const AudioFrame& frame) {
      int peak = 0;
      for (int i = 0; i < frame.samplesPerChannel * frame.channels; ++i) {
        peak = std::max(peak, std::abs(static_cast<int>(frame.samples[i])));
      }
      std::lock_guard<std::mutex> lock(mutex_);
      frames_.push_back({frame.samplesPerChannel, frame.channels, frame.sampleRate,
                         frame.timestamp, peak});
      changed_.notify_all();
    };
  }
  struct Seen {
    int frames, channels, rate;
    int64_t timestamp;
    int peak;
  };
  bool waitFor(const std::function<bool(const std::vector<Seen>&)>& done) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return done(frames_); });
  }
  std::vector<Seen> frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Seen> frames_;
};

class MixedAudioSourceTest : public ::testing::Test {
 protected:
  void SetUp() override { TOVRELA_START_OR_SKIP(server_.start({{"speakers"}})); }

  // A 1 kHz tone playing on the speakers, its stream on the sink before this returns.
  ::testing::AssertionResult playTone() {
    const std::string wav = toneDir_.path() + "/tone.wav";
    if (!test_support::writeToneWav(wav, 1000, 30, 8000)) return ::testing::AssertionFailure() << "cannot write " << wav;
    if (!tone_.start("speakers", wav, true)) return ::testing::AssertionFailure() << "the player did not start";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (server_.pactl({"list", "short", "sink-inputs"}).output.empty()) {
      if (std::chrono::steady_clock::now() >= deadline) return ::testing::AssertionFailure() << "the player never played";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ::testing::AssertionSuccess();
  }

  test_support::PulseServer server_;
  test_support::TempDir toneDir_{"tovrela-mixed-tone"};
  test_support::TonePlayer tone_;
};

TEST_F(MixedAudioSourceTest, MixesMicrophoneIntoTenMillisecondBlocksAndRebindsInPlace) {
  ASSERT_TRUE(server_.pactl({"load-module", "module-sine-source", "source_name=mic_a"}).ok());
  MixedAudioSource source;
  FrameCollector collector;
  std::vector<int32_t> states;
  source.setAudioFrameCallback(collector.handler());
  source.setStateCallback([&](int32_t state) { states.push_back(state); });
  AudioSourceConfig config;
  config.type = AUDIO_SOURCE_MIXED;
  ASSERT_EQ(source.initialize(config), 0);
  EXPECT_TRUE(source.hasMicrophone());
  ASSERT_EQ(source.start(), 0);
  ASSERT_TRUE(collector.waitFor([](auto& frames) {
    return !frames.empty() && frames.back().peak > 1000;
  }));
  auto frames = collector.frames();
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].frames, 480);
    EXPECT_EQ(frames[i].channels, 2);
    EXPECT_EQ(frames[i].rate, 48000);
    EXPECT_EQ(frames[i].timestamp, static_cast<int64_t>(i + 1) * 10000000);
  }

  // Rebinding to a missing microphone leaves the mix running on system audio.
  EXPECT_EQ(source.rebindMicrophone("missing_mic"), 0) << "falls back to the default device";
  ASSERT_TRUE(server_.pactl({"load-module", "module-sine-source", "source_name=mic_b"}).ok());
  EXPECT_EQ(source.rebindMicrophone("mic_b"), 0);
  EXPECT_TRUE(source.isRunning());
  size_t seen = collector.frames().size();
  ASSERT_TRUE(collector.waitFor([&](auto& f) {
    return f.size() > seen + 5 && f.back().peak > 1000;
  }));
  source.setMuted(true);
  seen = collector.frames().size();
  EXPECT_TRUE(collector.waitFor([&](auto& f) { return f.size() > seen + 5 && f.back().peak == 0; }));
  EXPECT_EQ(source.stop(), 0);
  source.release();
  EXPECT_EQ(states, (std::vector<int32_t>{SOURCE_STATE_INITIALIZED, SOURCE_STATE_RUNNING,
                                          SOURCE_STATE_INITIALIZED, SOURCE_STATE_IDLE}));
}

TEST_F(MixedAudioSourceTest, SystemAudioCarriesSoundThatWasPlayingBeforeTheSourceStarted) {
  // Playing: its stream is on the sink before the source opens its capture.
  ASSERT_TRUE(playTone());

  MixedAudioSource source;
  FrameCollector collector;
  source.setAudioFrameCallback(collector.handler());
  AudioSourceConfig config;
  config.type = AUDIO_SOURCE_LOOPBACK;
  ASSERT_EQ(source.initialize(config), 0);
  ASSERT_EQ(source.start(), 0);
  // The microphone's gain stays at 1 without a microphone: the tone comes through halved.
  auto toneRun = [](const std::vector<FrameCollector::Seen>& frames) {
    size_t run = 0;
    for (const auto& frame : frames) run = frame.peak > 2000 ? run + 1 : 0;
    return run >= 50;
  };
  EXPECT_TRUE(collector.waitFor(toneRun)) << "system audio stayed silent";
  source.release();
}

// The system audio comes in real time whatever the mix thread does: a thread held up (a busy
// machine) that went on one block per tick from then on would fall behind its input for good, the
// sound queued in the FIFO as lag until the FIFO cuts a quarter second of it.
TEST_F(MixedAudioSourceTest, TicksTheMixThreadMissedAreMadeUpFromTheSoundThatCameMeanwhile) {
  ASSERT_TRUE(playTone());

  MixedAudioSource source;
  std::mutex mutex;
  std::condition_variable changed;
  // Each block's arrival on the steady clock, and its peak.
  std::vector<std::pair<std::chrono::steady_clock::time_point, int>> blocks;
  constexpr size_t kHeldAt = 100;
  constexpr auto kHeld = std::chrono::milliseconds(300);
  source.setAudioFrameCallback([&](const AudioFrame& frame) {
    int peak = 0;
    for (int i = 0; i < frame.samplesPerChannel * frame.channels; ++i) {
      peak = std::max(peak, std::abs(static_cast<int>(frame.samples[i])));
    }
    size_t count;
    {
      std::lock_guard<std::mutex> lock(mutex);
      blocks.emplace_back(std::chrono::steady_clock::now(), peak);
      count = blocks.size();
    }
    changed.notify_all();
    // The callback runs on the mix thread: this holds the thread up.
    if (count == kHeldAt) std::this_thread::sleep_for(kHeld);
  });
  AudioSourceConfig config;
  config.type = AUDIO_SOURCE_LOOPBACK;
  ASSERT_EQ(source.initialize(config), 0);
  ASSERT_EQ(source.start(), 0);
  constexpr size_t kWanted = kHeldAt + 200;
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return blocks.size() >= kWanted; }));
  }
  source.release();

  std::lock_guard<std::mutex> lock(mutex);
  // How many ticks behind the steady clock each block came: a thread held up later comes late
  // for a while, but a tick it skipped stays behind for good.
  auto behind = [&](size_t i) {
    const double since = std::chrono::duration<double>(blocks[i].first - blocks.front().first).count();
    return since / 0.01 - static_cast<double>(i);
  };
  double least = 1e9;
  for (size_t i = kWanted - 50; i < kWanted; ++i) least = std::min(least, behind(i));
  EXPECT_LT(least, 5) << "the last 50 blocks came at least " << least << " ticks behind the clock after the mix "
                      << "thread was held up " << kHeld.count() << " ms";
  // What was made up is the sound that came meanwhile, not silence in its place (a stall of the
  // sound server may leave a block or two quiet).
  int loud = 0;
  for (size_t i = kHeldAt; i < kHeldAt + 30; ++i) loud += blocks[i].second > 2000 ? 1 : 0;
  EXPECT_GE(loud, 25) << "of the 30 blocks after the hold";
}

TEST_F(MixedAudioSourceTest, MissingMicrophoneIsReportedAndTheMixGoesOn) {
  MixedAudioSource source;
  FrameCollector collector;
  std::vector<std::pair<AudioSourceError, std::string>> errors;
  source.setAudioFrameCallback(collector.handler());
  source.setErrorCallback([&](AudioSourceError e, const std::string& m) {
    errors.push_back({e, m});
  });
  AudioSourceConfig config;
  config.type = AUDIO_SOURCE_MIXED;
  ASSERT_EQ(source.initialize(config), 0);
  EXPECT_FALSE(source.hasMicrophone());
  EXPECT_EQ(source.microphoneError(), AUDIO_SOURCE_ERROR_DEVICE_FAILED);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].second, "microphone capture unavailable; the mix continues without it");
  ASSERT_EQ(source.start(), 0);
  EXPECT_TRUE(collector.waitFor([](auto& frames) { return frames.size() >= 10; }));
  EXPECT_EQ(source.rebindMicrophone("none"), -1);
  EXPECT_TRUE(source.isRunning());

  MixedAudioSource micOnly;
  config.type = AUDIO_SOURCE_MICROPHONE;
  test_support::LogCapture log;
  EXPECT_EQ(micOnly.initialize(config), -1);
  EXPECT_TRUE(log.contains("MixedAudioSource: No audio capturer could be initialized"));
  EXPECT_EQ(micOnly.start(), -1);
}

// The microphone's record stream is connected when capture starts: a microphone that was there
// at initialize but whose stream cannot be connected then is missing all the same, and the caller
// hears of it as of one that could not be opened.
TEST_F(MixedAudioSourceTest, MicrophoneWhoseStreamCannotBeConnectedIsReported) {
  const auto loaded = server_.pactl({"load-module", "module-sine-source", "source_name=mic_gone"});
  ASSERT_TRUE(loaded.ok());
  const std::string module = loaded.output.substr(0, loaded.output.find_first_not_of("0123456789"));
  MixedAudioSource source;
  FrameCollector collector;
  std::vector<std::pair<AudioSourceError, std::string>> errors;
  source.setAudioFrameCallback(collector.handler());
  source.setErrorCallback([&](AudioSourceError e, const std::string& m) { errors.push_back({e, m}); });
  AudioSourceConfig config;
  config.type = AUDIO_SOURCE_MIXED;
  config.deviceId = "mic_gone";
  ASSERT_EQ(source.initialize(config), 0);
  ASSERT_TRUE(source.hasMicrophone());
  EXPECT_TRUE(errors.empty());
  // The source vanishes between initialize and start.
  ASSERT_TRUE(server_.pactl({"unload-module", module}).ok());

  ASSERT_EQ(source.start(), 0) << "the mix goes on with system audio";
  EXPECT_EQ(source.microphoneError(), AUDIO_SOURCE_ERROR_DEVICE_FAILED);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].first, AUDIO_SOURCE_ERROR_DEVICE_FAILED);
  EXPECT_EQ(errors[0].second, "microphone capture unavailable; the mix continues without it");
  EXPECT_TRUE(collector.waitFor([](auto& frames) { return frames.size() >= 10; }));
  source.release();
}

}  // namespace
}  // namespace halvo::internal
