#include "streaming/audio/echo_reference_tap.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <iterator>

#include "gtest/gtest.h"
#include "runtime/internal_config.h"
#include "streaming/audio/sdk_audio_device_module.h"
#include "tests/src/streaming/audio/audio_monitor_meter.h"
#include "tests/support/child_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/pulse_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tone_player.h"

namespace halvo::internal {
namespace {

EchoReferenceBlock filled(int16_t value) {
  EchoReferenceBlock block;
  block.fill(value);
  return block;
}

int16_t firstOf(EchoReferenceMixer& mixer, int64_t now) {
  EchoReferenceBlock out;
  mixer.readReference(out.data(), now);
  return out[0];
}

constexpr int64_t kMs = 1000000;

TEST(EchoReferenceMixerTest, QueuesSumsAndForgetsSources) {
  struct Step {
    const char* what;
    int source;     // 0: read; 1 or 2: push from that source
    int16_t value;  // pushed value, or the expected first sample of a read
    int64_t atMs;
  };
  const std::vector<std::vector<Step>> cases = {
      // Two sources are summed and clipped to 16 bits.
      {{"push", 1, 30000, 1}, {"push", 2, 10000, 1}, {"read", 0, 32767, 2},
       {"push", 1, -30000, 3}, {"push", 2, -10000, 3}, {"read", 0, -32768, 4},
       {"push", 1, 100, 5}, {"push", 2, -40, 5}, {"read", 0, 60, 6}},
      // A 150 ms gap: what was queued before it is not replayed.
      {{"push", 1, 5, 1}, {"push", 1, 6, 2}, {"push", 1, 7, 152}, {"read", 0, 7, 153},
       {"read", 0, 0, 154}},
      // A source silent for more than 100 ms leaves the reference at the next read.
      {{"push", 1, 9, 1}, {"read", 0, 9, 2}, {"read", 0, 0, 150}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EchoReferenceMixer mixer;
    const int a = 0, b = 0;
    for (const Step& step : cases[i]) {
      SCOPED_TRACE(step.atMs);
      if (step.source == 0) {
        EXPECT_EQ(firstOf(mixer, step.atMs * kMs), step.value) << step.what;
      } else {
        mixer.pushBlock(step.source == 1 ? &a : &b, filled(step.value), step.atMs * kMs);
      }
    }
  }
  // One push more than the queue holds between reads: the oldest goes, the read takes the
  // second-oldest.
  EchoReferenceMixer mixer;
  const int key = 0;
  const int pushes = EchoReferenceMixer::kMaxQueuedBlocks + 1;
  for (int i = 1; i <= pushes; ++i) mixer.pushBlock(&key, filled(i), i * kMs);
  for (int i = 2; i <= pushes; ++i) EXPECT_EQ(firstOf(mixer, (pushes + i) * kMs), i);
  EXPECT_EQ(firstOf(mixer, 3 * pushes * kMs), 0) << "an empty queue adds silence";

  mixer.pushBlock(&key, filled(1), 1 * kMs);
  EXPECT_EQ(mixer.sourceCount(), 1u);
  EXPECT_EQ(firstOf(mixer, 150 * kMs), 0);
  EXPECT_EQ(mixer.sourceCount(), 0u);
}

// Playout and microphone each take a 10 ms block per 10 ms, but not in step on a busy machine.
// A queue that fills while the microphone is late drains when it catches up, and nothing is lost.
// A playout that stalls and then catches up leaves blocks queued for good, each read then a block
// later than the echo it belongs to; that backlog goes within two windows, and the reads then take
// the block just played.
TEST(EchoReferenceMixerTest, AbsorbsJitterButDropsAStandingBacklog) {
  const int window = EchoReferenceMixer::kBacklogWindowReads;
  struct Ticks {
    EchoReferenceMixer mixer;
    const int key = 0;  // the playout source
    int pushed = 0;
    int64_t nowMs = 0;
    void push() { mixer.pushBlock(&key, filled(static_cast<int16_t>(++pushed)), nowMs * kMs); }
    int16_t read() { return firstOf(mixer, nowMs * kMs); }
    int16_t tick() {  // one steady 10 ms step: a block played, then a microphone block
      nowMs += 10;
      push();
      return read();
    }
  };

  Ticks late;
  for (int i = 0; i < 50; ++i) late.tick();
  for (int i = 0; i < 8; ++i) {  // the microphone stalls for 80 ms, then catches up
    late.nowMs += 10;
    late.push();
  }
  std::vector<int16_t> reads;
  for (int i = 0; i < 8; ++i) reads.push_back(late.read());
  for (int i = 0; i < 3 * window; ++i) reads.push_back(late.tick());
  for (size_t i = 0; i < reads.size(); ++i) ASSERT_EQ(reads[i], 51 + static_cast<int>(i)) << "read " << i;

  Ticks stalled;
  for (int i = 0; i < 50; ++i) stalled.tick();
  for (int i = 0; i < 4; ++i) {  // playout stalls for 40 ms, then plays four blocks at once
    stalled.nowMs += 10;
    EXPECT_EQ(stalled.read(), 0);
  }
  for (int i = 0; i < 4; ++i) stalled.push();
  EXPECT_EQ(stalled.tick(), 51) << "the backlog is read in order at first";
  for (int i = 0; i < 2 * window; ++i) stalled.tick();
  for (int i = 0; i < window; ++i) ASSERT_EQ(stalled.tick(), stalled.pushed) << "tick " << i;
}

TEST(EchoReferenceHubTest, ReachesEveryLiveMixerOnItsClock) {
  int64_t now = 1 * kMs;
  EchoReferenceHub hub([&] { return now; });
  auto first = hub.createMixer();
  auto second = hub.createMixer();
  const int key = 0;
  hub.pushRender(&key, filled(11));
  EXPECT_EQ(firstOf(*first, now), 11);
  EXPECT_EQ(firstOf(*second, now), 11);
  second.reset();
  hub.pushRender(&key, filled(12));  // an expired mixer is skipped
  hub.removeSource(&key);
  EXPECT_EQ(first->sourceCount(), 0u);
  now += 150 * kMs;
  hub.pushRender(&key, filled(13));
  EXPECT_EQ(firstOf(*first, now), 13);
}

// Plays what the test hands it and answers as the stack would.
class FakeTransport : public webrtc::AudioTransport {
 public:
  int32_t RecordedDataIsAvailable(const void*, size_t, size_t, size_t, uint32_t, uint32_t,
                                  int32_t, uint32_t, bool, uint32_t& level) override {
    level = 0;
    ++recorded;
    return 0;
  }
  int32_t NeedMorePlayData(size_t frames, size_t, size_t channels, uint32_t, void* audio,
                           size_t& out, int64_t*, int64_t*) override {
    std::fill_n(static_cast<int16_t*>(audio), frames * channels, value);
    out = shortAnswer ? frames * channels / 2 : frames * channels;
    return 0;
  }
  void PullRenderData(int, int, size_t, size_t, void*, int64_t*, int64_t*) override {}
  int16_t value = 1000;
  bool shortAnswer = false;
  int recorded = 0;
};

// An inner module that only keeps the transport it was given.
class InnerModule : public webrtc::AudioDeviceModule {
 public:
  int32_t ActiveAudioLayer(AudioLayer*) const override { return 0; }
  int32_t RegisterAudioCallback(webrtc::AudioTransport* transport) override {
    this->transport = transport;
    return 0;
  }
  int32_t Init() override { return 0; }
  int32_t Terminate() override { return 0; }
  bool Initialized() const override { return true; }
  int16_t PlayoutDevices() override { return 3; }
  int16_t RecordingDevices() override { return 0; }
  int32_t PlayoutDeviceName(uint16_t, char*, char*) override { return 0; }
  int32_t RecordingDeviceName(uint16_t, char*, char*) override { return -1; }
  int32_t SetPlayoutDevice(uint16_t) override { return 0; }
  int32_t SetPlayoutDevice(WindowsDeviceType) override { return 0; }
  int32_t SetRecordingDevice(uint16_t) override { return 0; }
  int32_t SetRecordingDevice(WindowsDeviceType) override { return 0; }
  int32_t PlayoutIsAvailable(bool*) override { return 0; }
  int32_t InitPlayout() override { return 0; }
  bool PlayoutIsInitialized() const override { return true; }
  int32_t RecordingIsAvailable(bool*) override { return 0; }
  int32_t InitRecording() override { return -1; }
  bool RecordingIsInitialized() const override { return false; }
  int32_t StartPlayout() override { return 0; }
  int32_t StopPlayout() override {
    ++stops;
    return 0;
  }
  bool Playing() const override { return true; }
  int32_t StartRecording() override { return -1; }
  int32_t StopRecording() override { return 0; }
  bool Recording() const override { return false; }
  int32_t InitSpeaker() override { return 0; }
  bool SpeakerIsInitialized() const override { return true; }
  int32_t InitMicrophone() override { return 0; }
  bool MicrophoneIsInitialized() const override { return false; }
  int32_t SpeakerVolumeIsAvailable(bool*) override { return 0; }
  int32_t SetSpeakerVolume(uint32_t) override { return -1; }
  int32_t SpeakerVolume(uint32_t*) const override { return -1; }
  int32_t MaxSpeakerVolume(uint32_t*) const override { return -1; }
  int32_t MinSpeakerVolume(uint32_t*) const override { return -1; }
  int32_t MicrophoneVolumeIsAvailable(bool*) override { return 0; }
  int32_t SetMicrophoneVolume(uint32_t) override { return -1; }
  int32_t MicrophoneVolume(uint32_t*) const override { return -1; }
  int32_t MaxMicrophoneVolume(uint32_t*) const override { return -1; }
  int32_t MinMicrophoneVolume(uint32_t*) const override { return -1; }
  int32_t SpeakerMuteIsAvailable(bool*) override { return 0; }
  int32_t SetSpeakerMute(bool) override { return -1; }
  int32_t SpeakerMute(bool*) const override { return -1; }
  int32_t MicrophoneMuteIsAvailable(bool*) override { return 0; }
  int32_t SetMicrophoneMute(bool) override { return -1; }
  int32_t MicrophoneMute(bool*) const override { return -1; }
  int32_t StereoPlayoutIsAvailable(bool*) const override { return 0; }
  int32_t SetStereoPlayout(bool) override { return 0; }
  int32_t StereoPlayout(bool*) const override { return 0; }
  int32_t StereoRecordingIsAvailable(bool*) const override { return 0; }
  int32_t SetStereoRecording(bool) override { return 0; }
  int32_t StereoRecording(bool*) const override { return 0; }
  int32_t PlayoutDelay(uint16_t*) const override { return 0; }
  bool BuiltInAECIsAvailable() const override { return false; }
  bool BuiltInAGCIsAvailable() const override { return false; }
  bool BuiltInNSIsAvailable() const override { return false; }
  int32_t EnableBuiltInAEC(bool) override { return -1; }
  int32_t EnableBuiltInAGC(bool) override { return -1; }
  int32_t EnableBuiltInNS(bool) override { return -1; }

  webrtc::AudioTransport* transport = nullptr;
  int stops = 0;
};

class EchoTapModuleTest : public ::testing::Test {
 protected:
  EchoTapModuleTest() : hub_([this] { return now_; }) {
    inner_ = rtc::make_ref_counted<InnerModule>();
    module_ = createEchoTapAudioDeviceModule(inner_, hub_);
    mixer_ = hub_.createMixer();
  }

  // Plays one request of `frames` at `rate` with `channels`; returns the samples played.
  std::vector<int16_t> play(size_t frames, size_t channels, uint32_t rate) {
    std::vector<int16_t> buffer(frames * channels);
    size_t out = 0;
    inner_->transport->NeedMorePlayData(frames, 2 * channels, channels, rate, buffer.data(), out,
                                        nullptr, nullptr);
    return buffer;
  }

  int64_t now_ = 10 * kMs;
  EchoReferenceHub hub_;
  rtc::scoped_refptr<InnerModule> inner_;
  rtc::scoped_refptr<webrtc::AudioDeviceModule> module_;
  std::shared_ptr<EchoReferenceMixer> mixer_;
  FakeTransport transport_;
};

TEST_F(EchoTapModuleTest, TapsTenMillisecondBlocksAsStereoAt48k) {
  EXPECT_FALSE(createEchoTapAudioDeviceModule(nullptr, hub_));
  EXPECT_EQ(module_->PlayoutDevices(), 3) << "forwarded";
  ASSERT_EQ(module_->RegisterAudioCallback(&transport_), 0);
  ASSERT_TRUE(inner_->transport);
  ASSERT_NE(inner_->transport, &transport_) << "the tap stands in between";

  struct Case {
    const char* what;
    size_t frames, channels;
    uint32_t rate;
    bool shortAnswer;
    bool tapped;
  };
  for (const Case& c : {Case{"48k stereo", 480, 2, 48000, false, true},
                        Case{"44.1k stereo resampled", 441, 2, 44100, false, true},
                        Case{"16k mono duplicated", 160, 1, 16000, false, true},
                        Case{"20 ms", 960, 2, 48000, false, false},
                        Case{"short answer", 480, 2, 48000, true, false},
                        Case{"three channels", 480, 3, 48000, false, false}}) {
    SCOPED_TRACE(c.what);
    mixer_->clear();
    transport_.shortAnswer = c.shortAnswer;
    // Several blocks, so the resampler's start-up has settled by the last one.
    for (int i = 0; i < 3; ++i) {
      const std::vector<int16_t> played = play(c.frames, c.channels, c.rate);
      EXPECT_EQ(played[0], 1000) << "always played";
      EchoReferenceBlock reference;
      mixer_->readReference(reference.data(), now_);
      if (i < 2) continue;
      if (c.tapped) {
        EXPECT_NEAR(reference[kEchoBlockSamples - 2], 1000, 30);
        EXPECT_NEAR(reference[kEchoBlockSamples - 1], 1000, 30);
      } else {
        EXPECT_EQ(reference[kEchoBlockSamples - 1], 0);
      }
    }
  }
  transport_.shortAnswer = false;

  // Stop removes the queued reference at once.
  play(480, 2, 48000);
  EXPECT_EQ(mixer_->sourceCount(), 1u);
  EXPECT_EQ(module_->StopPlayout(), 0);
  EXPECT_EQ(inner_->stops, 1);
  EXPECT_EQ(mixer_->sourceCount(), 0u);
  EchoReferenceBlock reference;
  EXPECT_EQ(mixer_->readReference(reference.data(), now_)[0], 0);

  // Unregistering the transport: nothing reaches the stack and nothing is tapped.
  play(480, 2, 48000);
  webrtc::AudioTransport* tap = inner_->transport;
  EXPECT_EQ(module_->RegisterAudioCallback(nullptr), 0);
  EXPECT_EQ(mixer_->sourceCount(), 0u);
  std::vector<int16_t> buffer(960, 7);
  size_t out = 99;
  EXPECT_EQ(tap->NeedMorePlayData(480, 4, 2, 48000, buffer.data(), out, nullptr, nullptr), 0);
  EXPECT_EQ(out, 0u);
  EXPECT_EQ(mixer_->sourceCount(), 0u);
}

// Band-limited noise, a far end the canceller can learn from.
std::vector<int16_t> noise(int amplitude, int channels, uint32_t* seed) {
  std::vector<int16_t> samples(kEchoBlockFrames * channels);
  double last = 0;
  for (int i = 0; i < kEchoBlockFrames; ++i) {
    *seed = *seed * 1664525u + 1013904223u;
    const double white = (static_cast<int>(*seed >> 16) - 32768) / 32768.0;
    last = 0.7 * last + 0.3 * white;
    const auto value = static_cast<int16_t>(amplitude * last);
    for (int c = 0; c < channels; ++c) samples[i * channels + c] = value;
  }
  return samples;
}

double rms(const std::vector<int16_t>& samples) {
  double sum = 0;
  for (int16_t s : samples) sum += double(s) * s;
  return std::sqrt(sum / samples.size());
}

TEST(EchoReferenceTapTest, CancelsTheFarEndOnlyForTenMillisecondBlocksAt48k) {
  int64_t now = 1 * kMs;
  EchoReferenceHub hub([&] { return now; });
  EchoReferenceTap tap(hub);
  EXPECT_FALSE(tap.usesLibaec());
  const int source = 0;
  uint32_t seed = 1;
  double lastRms = 0, firstRms = 0;
  for (int block = 0; block < 500; ++block) {
    now += 10 * kMs;
    std::vector<int16_t> far = noise(12000, 2, &seed);
    EchoReferenceBlock reference;
    std::copy(far.begin(), far.end(), reference.begin());
    hub.pushRender(&source, reference);
    // The microphone hears the far end, 20 ms late and 6 dB down.
    static std::deque<std::vector<int16_t>> delay;
    delay.push_back(far);
    std::vector<int16_t> mic(kEchoBlockFrames, 0);
    if (delay.size() > 2) {
      const auto& heard = delay.front();
      for (int i = 0; i < kEchoBlockFrames; ++i) mic[i] = heard[2 * i] / 2;
      delay.pop_front();
    }
    const double before = rms(mic);
    tap.processCapture(mic.data(), kEchoBlockFrames, 1, 48000);
    if (block == 10) firstRms = before;
    if (block >= 450) lastRms = std::max(lastRms, rms(mic));
  }
  ASSERT_GT(firstRms, 1000);
  EXPECT_LT(20 * std::log10(lastRms / firstRms), -15.0) << lastRms << " vs " << firstRms;
  EXPECT_EQ(tap.failureCount(), 0);

  // Anything but 480 frames at 48000 Hz with one or two channels is left alone.
  struct Odd {
    int frames, channels, rate;
  };
  for (const Odd& odd : {Odd{441, 1, 44100}, Odd{960, 1, 48000}, Odd{480, 3, 48000}}) {
    std::vector<int16_t> block(odd.frames * odd.channels, 1234);
    tap.processCapture(block.data(), odd.frames, odd.channels, odd.rate);
    EXPECT_EQ(block, std::vector<int16_t>(odd.frames * odd.channels, 1234));
  }
  tap.processCapture(nullptr, 480, 1, 48000);
}

TEST(EchoReferenceTapTest, ConfigurationChoosesTheCanceller) {
  test_support::TempDir dir("tovrela-tap-config");
  struct Case {
    const char* json;
    bool libaec;
    const char* logged;
  };
  for (const Case& c :
       {Case{"{}", false, "EchoReferenceTap: microphone AEC3 before system-audio mix"},
        Case{R"({"audio": {"aec": "LIBAEC"}})", false,
             "EchoReferenceTap: unknown [audio].aec \"LIBAEC\", using AEC3"},
        Case{R"({"audio": {"aec": "libaec", "aec_nlp": 7}})", true,
             "EchoReferenceTap: invalid [audio].aec_nlp 7, using 2"},
        Case{R"({"audio": {"aec": "libaec", "libaec_post_ns": false}})", true,
             "EchoReferenceTap: libaec post NS off"}}) {
    SCOPED_TRACE(c.json);
    ASSERT_TRUE(dir.writeFile("config.json", c.json));
    InternalConfig::instance().setPath(dir.file("config.json"));
    test_support::LogCapture log;
    int64_t now = 0;
    EchoReferenceHub hub([&] { return now; });
    EchoReferenceTap tap(hub);
    EXPECT_EQ(tap.usesLibaec(), c.libaec);
    EXPECT_TRUE(log.contains(c.logged));
    // Every block after a reset re-creates the libaec instance.
    std::vector<int16_t> mic(kEchoBlockFrames, 100);
    tap.processCapture(mic.data(), kEchoBlockFrames, 1, 48000);
    if (c.libaec) {
      log.clear();
      tap.reset();
      tap.processCapture(mic.data(), kEchoBlockFrames, 1, 48000);
      EXPECT_TRUE(log.contains("EchoReferenceTap: libaec created, nlp_mode=2"));
    }
    EXPECT_EQ(tap.failureCount(), 0);
  }
  InternalConfig::instance().setPath("");
}

TEST(EchoCanceller3ConfigTest, CallTuningChangesTheDominantNearEndDetection) {
  const webrtc::EchoCanceller3Config tuned = callTunedAec3Config();
  const auto& nearend = tuned.suppressor.dominant_nearend_detection;
  EXPECT_FLOAT_EQ(nearend.enr_threshold, 0.5f);
  EXPECT_FLOAT_EQ(nearend.snr_threshold, 15.0f);
  EXPECT_EQ(nearend.hold_duration, 75);
  EXPECT_EQ(nearend.trigger_threshold, 6);
  EXPECT_TRUE(createEchoCanceller3Factory());
}

}  // namespace
}  // namespace halvo::internal

namespace halvo::internal {
namespace {

// The stack's side of a call: plays far-end speech when asked and keeps what the microphone
// path delivers (first channel).
class CallTransport : public webrtc::AudioTransport {
 public:
  explicit CallTransport(std::vector<int16_t> speech) : speech_(std::move(speech)) {}
  int32_t RecordedDataIsAvailable(const void* audio, size_t frames, size_t, size_t channels,
                                  uint32_t, uint32_t, int32_t, uint32_t, bool,
                                  uint32_t& level) override {
    level = 0;
    const auto* samples = static_cast<const int16_t*>(audio);
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < frames; ++i) processed_.push_back(samples[i * channels]);
    changed_.notify_all();
    return 0;
  }
  int32_t NeedMorePlayData(size_t frames, size_t, size_t channels, uint32_t, void* audio,
                           size_t& out, int64_t*, int64_t*) override {
    auto* samples = static_cast<int16_t*>(audio);
    const bool on = farOn_;
    for (size_t i = 0; i < frames; ++i) {
      const int16_t value = on ? speech_[position_++ % speech_.size()] : 0;
      for (size_t c = 0; c < channels; ++c) samples[i * channels + c] = value;
    }
    out = frames * channels;
    return 0;
  }
  void PullRenderData(int, int, size_t, size_t, void*, int64_t*, int64_t*) override {}

  void setFar(bool on) { farOn_ = on; }
  size_t processedSize() {
    std::lock_guard<std::mutex> lock(mutex_);
    return processed_.size();
  }
  // Waits until `count` more samples arrived after `from`; returns them.
  std::vector<int16_t> collect(size_t from, size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(60),
                           [&] { return processed_.size() >= from + count; })) {
      return {};
    }
    return std::vector<int16_t>(processed_.begin() + from, processed_.begin() + from + count);
  }

 private:
  const std::vector<int16_t> speech_;
  size_t position_ = 0;  // playout thread only
  std::atomic<bool> farOn_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int16_t> processed_;
};

double levelDb(const std::vector<int16_t>& samples, size_t from, size_t to) {
  double sum = 0;
  to = std::min(to, samples.size());
  for (size_t i = from; i < to; ++i) sum += double(samples[i]) * samples[i];
  return 10 * std::log10(std::max(sum / std::max<size_t>(to - from, 1), 1e-9));
}

}  // namespace
}  // namespace halvo::internal

namespace halvo::internal {
namespace {

constexpr size_t kSecond = 48000;

// Speech from espeak-ng as 48000 Hz mono samples; empty when the tools are missing.
std::vector<int16_t> speech(const test_support::TempDir& dir, const std::string& name,
                            const std::string& voice, const std::string& text) {
  const std::string wav = dir.file(name + ".wav"), raw = dir.file(name + ".raw");
  if (!test_support::runTool({"espeak-ng", "-v", voice, "-s", "150", "-w", wav, text}).ok() ||
      !test_support::runTool({"ffmpeg", "-loglevel", "error", "-y", "-i", wav, "-ar", "48000",
                              "-ac", "1", "-f", "s16le", raw})
           .ok()) {
    return {};
  }
  std::ifstream in(raw, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// A call through a real sound server: the microphone is a remap of the monitor of "speaker",
// 6 dB down, so it hears what the call plays there after the output's and the capture's own
// buffering. A second voice played into "speaker" is the near end; it is not in the reference.
//
// The echo path holds still while the machine is loaded, as a device's does: the monitor carries
// exactly what the sink played. An earlier room made of module-loopback (speaker monitor into a
// second sink, 50 ms) did not: on a busy machine its queue runs dry several times a second, each
// time padding silence into the room and raising its latency, so the echo moved by tens of
// milliseconds at a time (100 ms and more within a few seconds), which no room or device does
// and no canceller can follow.
class EchoCallTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (test_support::findProgram("espeak-ng").empty() ||
        test_support::findProgram("ffmpeg").empty()) {
      GTEST_SKIP() << "espeak-ng or ffmpeg missing";
    }
    TOVRELA_START_OR_SKIP(server_.start({{"speaker"}}));
    ASSERT_TRUE(server_.pactl({"set-source-volume", "speaker.monitor", "-6dB"}).ok());
    ASSERT_TRUE(server_.pactl({"load-module", "module-remap-source", "source_name=mic",
                               "master=speaker.monitor"}).ok());
    const std::string config = std::string("{\"audio\": {\"aec\": \"") + GetParam() + "\"}}";
    ASSERT_TRUE(temp_.writeFile("internal.json", config));
    InternalConfig::instance().setPath(temp_.file("internal.json"));
  }
  void TearDown() override { InternalConfig::instance().setPath(""); }

  test_support::PulseServer server_;
  test_support::TempDir temp_{"tovrela-echo"};
};

TEST_P(EchoCallTest, FarEndIsCancelledAndTheNearEndGoesThrough) {
  std::vector<int16_t> far = speech(temp_, "far", "en", 
      "The quick brown fox jumps over the lazy dog. Pack my box with five dozen liquor jugs. "
      "How vexingly quick daft zebras jump. Sphinx of black quartz, judge my vow.");
  ASSERT_GT(far.size(), 2 * kSecond);
  ASSERT_FALSE(speech(temp_, "near", "en+f3",
                      "Hello there, this is the near end talking over the far end for a while, "
                      "counting one two three four five six seven eight nine ten.")
                   .empty());
  test_support::LogCapture log;
  CallTransport transport(far);
  auto module = createSdkAudioDeviceModule(streaming::AudioScene::Call, {AUDIO_SOURCE_MICROPHONE, "mic"});
  ASSERT_TRUE(module);
  ASSERT_EQ(module->RegisterAudioCallback(&transport), 0);
  ASSERT_EQ(module->Init(), 0);
  EXPECT_TRUE(log.contains(std::string("EchoReferenceTap: microphone ") +
                           (std::string(GetParam()) == "libaec" ? "libaec" : "AEC3") +
                           " before system-audio mix"));
  ASSERT_EQ(module->InitRecording(), 0);
  ASSERT_EQ(module->StartRecording(), 0);
  ASSERT_EQ(module->StartPlayout(), 0);

  // The near end alone first: its level through the same gain stages is the yardstick.
  test_support::TonePlayer nearVoice;
  size_t start = transport.processedSize();
  ASSERT_TRUE(nearVoice.start("speaker", temp_.file("near.wav"), false));
  const double nearDb = levelDb(transport.collect(start, 4 * kSecond), kSecond, 4 * kSecond);
  nearVoice.stop();

  // Far end only. A busy machine now and then delays the call's own output past its buffer (the
  // sound server plays a moment of silence there), which moves the echo path, and the canceller
  // takes a while to find it again; on two loaded cores that has taken several seconds. So the
  // output is judged from the first second (the 4th or later, within 40 s) that lies well below
  // what the microphone hears: most of the nine seconds from there on must stay there. A reference
  // that does not match the echo leaves every second loud.
  audio_test::MonitorMeter raw;
  ASSERT_TRUE(raw.start("mic"));
  transport.setFar(true);
  start = transport.processedSize();
  const double quietDb = nearDb - 15;
  size_t cancelledFrom = 0;
  std::vector<double> searched;
  for (size_t second = 4; second < 40 && cancelledFrom == 0; ++second) {
    const std::vector<int16_t> sofar = transport.collect(start, (second + 1) * kSecond);
    ASSERT_FALSE(sofar.empty());
    searched.push_back(levelDb(sofar, second * kSecond, (second + 1) * kSecond));
    if (searched.back() <= quietDb) cancelledFrom = second;
  }
  ASSERT_NE(cancelledFrom, 0u) << "no second of the far end alone fell below " << quietDb
                               << " dB: " << testing::PrintToString(searched);
  const std::vector<int16_t> farOnly = transport.collect(start, (cancelledFrom + 9) * kSecond);
  ASSERT_FALSE(farOnly.empty());
  const std::vector<int16_t> rawSamples = raw.samples();
  raw.stop();
  ASSERT_GT(rawSamples.size(), 8 * kSecond);
  const double rawDb = levelDb(rawSamples, 3 * kSecond, 9 * kSecond);
  std::vector<double> seconds;
  for (size_t second = cancelledFrom; second < cancelledFrom + 9; ++second) {
    seconds.push_back(levelDb(farOnly, second * kSecond, (second + 1) * kSecond));
  }
  std::vector<double> sorted = seconds;
  std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
  const double outDb = sorted[sorted.size() / 2];
  EXPECT_GT(rawDb, 50) << "the sink carries the far end";
  EXPECT_LE(outDb, quietDb) << "raw echo " << rawDb << " dB, after the tap " << outDb
                            << " dB (median second of " << testing::PrintToString(seconds) << " from second "
                            << cancelledFrom << "), near end alone " << nearDb << " dB";

  // Both at once: the near end keeps most of its level in double talk.
  start = transport.processedSize();
  ASSERT_TRUE(nearVoice.start("speaker", temp_.file("near.wav"), false));
  const double doubleTalkDb =
      levelDb(transport.collect(start, 4 * kSecond), kSecond, 4 * kSecond);
  nearVoice.stop();
  EXPECT_GE(doubleTalkDb, nearDb - 10) << "near " << nearDb << " dB, double talk " << doubleTalkDb;

  module->StopPlayout();
  module->StopRecording();
  module->Terminate();
}

INSTANTIATE_TEST_SUITE_P(Cancellers, EchoCallTest, ::testing::Values("webrtc", "libaec"));

}  // namespace
}  // namespace halvo::internal
