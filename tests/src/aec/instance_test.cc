// Instances: what libaec_create builds, and the pipeline around the core.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "aec/core.h"
#include "aec/instance.h"
#include "aec/tovrela_aec.h"
#include "aec/vad_test_hooks.h"
#include "tests/src/aec/aec_test_support.h"

namespace {

// Lets the smart pointer hand the instance back through libaec_free, so it is released even when
// an ASSERT leaves a test early. unique_ptr skips the deleter for a null pointer, so a refused
// creation needs no special case.
struct InstanceDeleter {
  void operator()(libaec_instance* instance) const { libaec_free(instance); }
};
using InstancePtr = std::unique_ptr<libaec_instance, InstanceDeleter>;

// Starts from the library's defaults, lets the caller change them and reports the status through
// `result`, because a nonzero status can still come with a usable instance. An empty function, as
// in `create({}, &result)`, means plain defaults.
InstancePtr create(const std::function<void(libaec_config&)>& adjust, int32_t* result) {
  libaec_config config;
  libaec_default_config(&config);
  if (adjust) adjust(config);
  // Starting from null means a creation that writes no instance yields an empty InstancePtr, which
  // the refusal checks compare with nullptr.
  libaec_instance* instance = nullptr;
  *result = libaec_create(&config, &instance);
  return InstancePtr(instance);
}

TEST(Instance, CreationBuildsTheLayout) {
  int32_t result = 0;
  // Three ways for a pair of rates to be refused: an AEC rate above the sample rate, a lower one
  // at a ratio of 4 to 3, and equal rates of 44100, which shows that equality alone is not enough.
  for (const auto& [rate, aec_rate] : {std::pair{16000, 32000}, std::pair{32000, 24000},
                                       std::pair{44100, 44100}}) {
    InstancePtr bad = create([&](libaec_config& c) {
      c.sample_rate_hz = rate;
      c.aec_rate_hz = aec_rate;
    }, &result);
    EXPECT_EQ(result, LIBAEC_ERR_BAD_RATE) << rate << "/" << aec_rate;
    EXPECT_EQ(bad, nullptr);
  }
  InstancePtr none = create([](libaec_config& c) { c.near_channels = 0; }, &result);
  EXPECT_EQ(result, LIBAEC_ERR_BAD_LAYOUT);
  EXPECT_EQ(none, nullptr);

  InstancePtr downmix = create([](libaec_config& c) { c.far_channels = 4; }, &result);
  ASSERT_EQ(result, 0);
  ASSERT_NE(downmix->downmix, nullptr);
  // The outer instance has no core of its own. The core hangs on the inner instance, whose
  // configuration says one far channel, so code that needs the core of a downmixing instance must
  // go through `downmix->core`.
  EXPECT_EQ(downmix->core, nullptr);
  EXPECT_NE(downmix->downmix->core, nullptr);
  EXPECT_EQ(downmix->downmix->config.far_channels, 1);

  // With `stereo_farend` set, two far channels keep a core directly on the instance.
  // DownmixAveragesTowardZero creates two channels without setting it and finds its core behind
  // `downmix`.
  InstancePtr stereo = create([](libaec_config& c) {
    c.far_channels = 2;
    c.stereo_farend = 1;
  }, &result);
  ASSERT_EQ(result, 0);
  EXPECT_NE(stereo->core, nullptr);

  InstancePtr pair = create([](libaec_config& c) { c.near_channels = 2; }, &result);
  ASSERT_EQ(result, 0);
  EXPECT_EQ(pair->group_wrapper_marker, -1);
  EXPECT_NE(pair->pair[0], nullptr);
  EXPECT_NE(pair->pair[1], nullptr);

  // Without a neural model every member is still made, and the group answers 12050.
  InstancePtr group = create([](libaec_config& c) {
    c.near_channels = 4;
    c.ai_nlp_mode = 2;
  }, &result);
  // This status is no refusal: the instance exists and its members are checked below. A caller
  // that treated each nonzero result as failure would throw away a working group.
  ASSERT_EQ(result, LIBAEC_AI_NLP_UNAVAILABLE);
  ASSERT_EQ(group->group_count, 4);
  for (int k = 0; k < 4; ++k) {
    ASSERT_NE(group->group[k], nullptr);
    EXPECT_EQ(group->group[k]->group_member, 1);
    // Each of the four members has a voice-activity detector of its own.
    EXPECT_NE(group->group[k]->vad, nullptr);
  }

  // The neural stage works at 16 kHz: 48000/48000 becomes 48000/16000.
  InstancePtr neural = create([](libaec_config& c) {
    c.sample_rate_hz = 48000;
    c.aec_rate_hz = 48000;
    c.ai_nlp_mode = 1;
  }, &result);
  ASSERT_EQ(result, LIBAEC_AI_NLP_UNAVAILABLE);
  ASSERT_NE(neural, nullptr);
  // Both places are checked: the lowered rate must be written back to the stored configuration and
  // must also have reached the core.
  EXPECT_EQ(neural->config.aec_rate_hz, 16000);
  EXPECT_EQ(neural->core->aec_rate_hz, 16000);

  libaec_config config;
  libaec_default_config(&config);
  // A non-null marker that is never dereferenced. Had `out` started as null, the test could not
  // tell whether creation clears it when the configuration is missing.
  libaec_instance* out = reinterpret_cast<libaec_instance*>(1);
  EXPECT_EQ(libaec_create(nullptr, &out), LIBAEC_ERR_NULL_ARGUMENT);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(libaec_create(&config, nullptr), LIBAEC_ERR_NULL_ARGUMENT);
  // There is nothing to compare here: the check is that freeing null returns.
  libaec_free(nullptr);
}

// Calls take whole 10 ms frames, so the accepted count follows the rate: 160 samples at 16 kHz,
// 480 at 48 kHz. A count of 100 is refused at the default rate, and 160, a third of a frame, is
// refused at 48 kHz.
TEST(Instance, CountsAreCheckedPerRate) {
  int32_t result = 0;
  InstancePtr narrow = create({}, &result);
  ASSERT_EQ(result, 0);
  std::vector<int16_t> x(960, 0);
  EXPECT_EQ(libaec_process(narrow.get(), x.data(), x.data(), 100, 0), LIBAEC_ERR_UNSPECIFIED);
  EXPECT_EQ(libaec_process(narrow.get(), nullptr, x.data(), 160, 0), LIBAEC_ERR_NULL_ARGUMENT);
  // A second argument of 4 is refused with the same status as a bad count, although 160 samples
  // would be accepted; the successful calls here pass 0.
  EXPECT_EQ(libaec_buffer_farend(narrow.get(), 4, x.data(), 160), LIBAEC_ERR_UNSPECIFIED);
  EXPECT_EQ(libaec_buffer_farend(narrow.get(), 0, x.data(), 100), LIBAEC_ERR_UNSPECIFIED);
  InstancePtr wide = create([](libaec_config& c) { c.sample_rate_hz = 48000; }, &result);
  ASSERT_EQ(result, 0);
  EXPECT_EQ(libaec_process(wide.get(), x.data(), x.data(), 160, 0), LIBAEC_ERR_UNSPECIFIED);
  EXPECT_EQ(libaec_process(wide.get(), x.data(), x.data(), 480, 0), 0);
}

// With the echo, noise and gain control stages off, 48 kHz input must come back sample for sample,
// without rounding or delay. The input gain runs once switched off and once switched on at 1.0,
// which must change nothing either.
TEST(Instance, WideBypassIsBitExact) {
  for (int gain_enabled : {0, 1}) {
    int32_t result = 0;
    InstancePtr instance = create([&](libaec_config& c) {
      c.sample_rate_hz = 48000;
      c.aec_enabled = 0;
      c.ns_enabled = 0;
      c.agc_enabled = 0;
      c.input_gain_enabled = gain_enabled;
      c.input_gain = 1.0f;
    }, &result);
    ASSERT_EQ(result, 0);
    aec_test::Noise noise(6);
    std::vector<int16_t> near(4800);
    for (int16_t& v : near) v = static_cast<int16_t>(8000.0 * noise.gaussian());
    std::vector<int16_t> out(near.size());
    // Ten calls of 480 samples, so state carried from one frame to the next is covered as well as
    // a single frame.
    for (size_t at = 0; at < near.size(); at += 480) {
      ASSERT_EQ(libaec_process(instance.get(), near.data() + at, out.data() + at, 480, 0), 0);
    }
    EXPECT_EQ(out, near) << gain_enabled;
  }
}

TEST(Instance, FarEndBeforeTheFirstProcessIsDropped) {
  for (int aec : {1, 0}) {
    int32_t result = 0;
    InstancePtr instance = create([&](libaec_config& c) { c.aec_enabled = aec; }, &result);
    ASSERT_EQ(result, 0);
    std::vector<int16_t> far(160, 1000);
    ASSERT_EQ(libaec_buffer_farend(instance.get(), 0, far.data(), 160), 0);
    // The far-end call reports success in both cases, so only the queue's fill shows the
    // difference: nothing is kept while echo cancelling is on, and the full 160 samples are kept
    // when it is off.
    EXPECT_EQ(instance->core->io->queues[0].fill, aec ? 0u : 160u) << aec;
  }
}

TEST(Instance, DownmixAveragesTowardZero) {
  int32_t result = 0;
  InstancePtr instance = create([](libaec_config& c) { c.far_channels = 2; }, &result);
  ASSERT_EQ(result, 0);
  std::vector<int16_t> near(160, 0);
  std::vector<int16_t> out(160);
  // A process call has to come first, since far-end samples that arrive before it can be dropped,
  // as FarEndBeforeTheFirstProcessIsDropped shows.
  ASSERT_EQ(libaec_process(instance.get(), near.data(), out.data(), 160, 0), 0);
  libaec_core* core = instance->downmix->core;
  // The fill before the call is also the index at which the first new sample lands, so it serves
  // below both as a count and as a position.
  const uint64_t before = core->io->queues[0].fill;
  std::vector<int16_t> far(320);
  for (int i = 0; i < 160; ++i) {
    // The pair 3 and -4 sums to -1. Halving toward zero gives 0, whereas rounding down would give
    // -1 and a float average -0.5, so the expected 0.0f tells the three apart.
    far[2 * i] = 3;
    far[2 * i + 1] = -4;
  }
  ASSERT_EQ(libaec_buffer_farend(instance.get(), 0, far.data(), 160), 0);
  ASSERT_EQ(core->io->queues[0].fill, before + 160);
  EXPECT_EQ(core->io->queues[0].samples[before], 0.0f);
}

// The capture path's settings on 480-sample frames: speech through a room is cancelled.
TEST(Instance, TapSettingsCancelEchoOnFortyEightKilohertzFrames) {
  aec_test::Speech speech = aec_test::generateSpeech(
      "The echo canceller runs on every ten milliseconds of the microphone, at forty eight "
      "kilohertz, against what the loudspeaker played. Speech from the far end must not come "
      "back.",
      10000.0f);
  // A missing speech generator skips the test, while a generator that ran and failed makes it
  // fail, so the skip reason has to be looked at first.
  if (!speech.skip_reason.empty()) GTEST_SKIP() << speech.skip_reason;
  ASSERT_TRUE(speech.error.empty()) << speech.error;
  std::string error;
  const std::vector<float> h = aec_test::numpyRoomResponse(3 * 1600, 3 * 480, 48, &error);
  ASSERT_TRUE(error.empty()) << error;
  std::vector<float> far16 = speech.samples;
  while (far16.size() < 10u * 16000) far16.insert(far16.end(), speech.samples.begin(), speech.samples.end());
  far16.resize(10u * 16000);
  const std::vector<float> far = aec_test::resampleSignal(far16, 16000, 48000);
  std::vector<float> near = aec_test::convolve(far, h);
  // A near-end talker joins after 7 s.
  aec_test::Speech talker =
      aec_test::generateSpeech("Seven silver swans swam silently seaward over the bay.", 8000.0f);
  ASSERT_TRUE(talker.error.empty()) << talker.error;
  const std::vector<float> talk = aec_test::resampleSignal(talker.samples, 16000, 48000);
  const size_t talk_at = 7 * 48000;
  const size_t talk_end = std::min(near.size(), talk_at + talk.size());
  // The talker alone, silent elsewhere and aligned with `near`. It is the reference for how much
  // of the near-end voice survives.
  std::vector<float> clean(near.size(), 0.0f);
  for (size_t i = talk_at; i < talk_end; ++i) {
    clean[i] = talk[i - talk_at];
    near[i] += clean[i];
  }

  int32_t result = 0;
  InstancePtr instance = create([](libaec_config& c) {
    c.sample_rate_hz = 48000;
    c.aec_rate_hz = 16000;
    c.near_channels = 1;
    c.far_channels = 1;
    c.tail_ms = 48;
    c.ai_nlp_mode = 2;
    c.nlp_mode = -1;
    c.finder_max_lag_ms = 512;
    c.warmup_ms = 5000;
    c.ai_nlp_period_ms = 6400;
    c.nlp_float_param = 0.9f;
    c.ai_nlp_budget_us = 0;
    c.ai_nlp_output_mode = 1;
    c.device_type = 3;
    c.ns_enabled = 1;
    c.agc_enabled = 0;
  }, &result);
  // No neural model is available in this run, so the suppression measured below has to come from
  // the other stages.
  ASSERT_EQ(result, LIBAEC_AI_NLP_UNAVAILABLE);
  // The integer division drops a last partial frame, which the loop below does not process either.
  std::vector<float> out(far.size() / 480 * 480);
  std::vector<int16_t> far_frame(480);
  std::vector<int16_t> near_frame(480);
  std::vector<int16_t> out_frame(480);
  for (size_t at = 0; at + 480 <= far.size(); at += 480) {
    for (int i = 0; i < 480; ++i) {
      // Clamping before rounding keeps the value inside int16_t, since echo and talker add up and
      // may pass full scale.
      far_frame[i] = static_cast<int16_t>(std::lround(std::clamp(far[at + i], -32768.0f, 32767.0f)));
      near_frame[i] = static_cast<int16_t>(std::lround(std::clamp(near[at + i], -32768.0f, 32767.0f)));
    }
    ASSERT_EQ(libaec_buffer_farend(instance.get(), 0, far_frame.data(), 480), 0);
    ASSERT_EQ(libaec_process(instance.get(), near_frame.data(), out_frame.data(), 480, 0), 0);
    for (int i = 0; i < 480; ++i) out[at + i] = out_frame[i];
  }
  // Suppression is taken from 4 s to 7 s, after the canceller has had time to settle and before
  // the talker starts, so `near` holds only echo there. The voice is then compared over just the
  // talker's own span.
  const double suppression = aec_test::ratioDb(near, out, 4 * 48000, 7 * 48000);
  const double kept = -aec_test::ratioDb(clean, out, talk_at, talk_end);
  // Recorded before the expectations, so the measured values reach the test report whether or not
  // the limits hold.
  RecordProperty("suppression_db", std::to_string(suppression));
  RecordProperty("near_kept_db", std::to_string(kept));
  EXPECT_GT(suppression, 30.0);
  EXPECT_GT(kept, -10.0);
  EXPECT_LT(kept, 10.0);
}

struct VadFailureCase {
  const char* name;
  int32_t rate;
  int32_t channels;
};

// A voice-activity stage that fails in the second frame of a call: 12001, with the first frame
// written and the second left as it was (no gain control, merge or interleave of that frame).
TEST(Instance, FailingVoiceActivityStopsTheCallWithPartialOutput) {
  const VadFailureCase cases[] = {
      {"16k", 16000, 1}, {"48k bands", 48000, 1}, {"16k pair", 16000, 2}};
  // A marker for samples nobody wrote. The noise has a scale of 3000, so 31111 lies more than ten
  // times that far out and is not expected in processed output.
  constexpr int16_t kUntouched = 31111;
  for (const VadFailureCase& c : cases) {
    int32_t result = 0;
    InstancePtr instance = create([&](libaec_config& config) {
      config.sample_rate_hz = c.rate;
      config.near_channels = c.channels;
    }, &result);
    ASSERT_EQ(result, 0) << c.name;
    // With two near channels the detectors belong to the members of the pair, so the failure is
    // planted in the first member.
    libaec_instance* first = c.channels == 2 ? instance->pair[0] : instance.get();
    ASSERT_NE(first->vad, nullptr) << c.name;
    const int32_t frame = c.rate / 100;
    aec_test::Noise noise(9);
    std::vector<int16_t> far(static_cast<size_t>(frame));
    // Two frames with the channels interleaved: 2 * 160 * 2 = 640 samples for the pair. The count
    // passed to libaec_process is per channel, 320 in that case.
    std::vector<int16_t> near(static_cast<size_t>(2 * frame * c.channels));
    for (int16_t& v : far) v = static_cast<int16_t>(3000.0 * noise.gaussian());
    for (int16_t& v : near) v = static_cast<int16_t>(3000.0 * noise.gaussian());
    std::vector<int16_t> out(near.size());
    // A clean call first, then the failing one.
    ASSERT_EQ(libaec_process(instance.get(), near.data(), out.data(), 2 * frame, 0), 0) << c.name;
    ASSERT_EQ(libaec_buffer_farend(instance.get(), 0, far.data(), frame), 0) << c.name;
    // The 2 counts detector calls from here on. One call per frame lets the first frame through
    // and fails the second.
    libaec_vad_fail_for_tests(first->vad, 2);
    std::fill(out.begin(), out.end(), kUntouched);
    EXPECT_EQ(libaec_process(instance.get(), near.data(), out.data(), 2 * frame, 0),
              LIBAEC_ERR_NOT_READY)
        << c.name;
    // Half of the interleaved buffer is exactly one frame of each channel. The first half only has
    // to differ from the marker somewhere, while the second must still hold it in each sample.
    const size_t half = out.size() / 2;
    EXPECT_NE(std::count(out.begin(), out.begin() + half, kUntouched),
              static_cast<std::ptrdiff_t>(half))
        << c.name << ": the first frame is written";
    EXPECT_EQ(std::count(out.begin() + half, out.end(), kUntouched),
              static_cast<std::ptrdiff_t>(half))
        << c.name << ": the failing frame is not";
    // The failure was one call of the detector's; the next frame goes through.
    EXPECT_EQ(libaec_process(instance.get(), near.data(), out.data(), frame, 0), 0) << c.name;
  }
}

}  // namespace
