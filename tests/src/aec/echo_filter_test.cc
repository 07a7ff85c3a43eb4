/*
 * Drives the adaptive filter with synthetic spectra and noise, and inspects both its output and
 * its internal arrays. Small tests feed silence or planted values to isolate one decision, such as
 * when adaptation pauses or which partition is the peak; the last ones run seconds of noise
 * through known echo paths and measure how much echo is left. A core must have its filter created
 * before anything is processed. For a two-channel filter, the second reference is handed over
 * ahead of the process call for the same block. Many checks read a foreground and a background
 * coefficient set, stored partition after partition.
 */
#include "aec/echo_filter.h"

#include <gtest/gtest.h>
#include <string.h>

#include <cmath>
#include <functional>
#include <vector>

#include "aec/core.h"
#include "aec/filter_services.h"
#include "aec/real_fft.h"
#include "tests/src/aec/aec_test_support.h"

namespace {

using aec_test::CorePtr;
using aec_test::FilterRig;
using aec_test::makeCore;
using aec_test::Noise;

// Gives a core with its filter already created, or null if either step fails. The 48 ms tail means
// 12 partitions of 4 ms unless the adjustment, which runs afterwards, changes it.
CorePtr filterCore(const std::function<void(libaec_config&)>& adjust = {}) {
  CorePtr core = makeCore(
      [&](libaec_config& c) {
        c.tail_ms = 48;
        if (adjust) adjust(c);
      },
      /*with_io=*/true);
  if (core == nullptr || libaec_filter_create(core.get()) != 0) return nullptr;
  return core;
}

// Returns a copy, so that a snapshot taken before a call can be compared with the live array after
// it. It spans the whole stride of every channel, including entries that lower rates do not use.
std::vector<float> coefficients(const libaec_filter* f, const float* array) {
  return std::vector<float>(array, array + static_cast<size_t>(f->channels) * f->channel_stride);
}

// The generator is passed by reference so that successive blocks continue one sequence instead of
// repeating the same noise.
std::vector<float> noiseBlock(Noise& noise, int n, double level) {
  std::vector<float> x(n);
  for (float& v : x) v = static_cast<float>(level * noise.gaussian());
  return x;
}

TEST(EchoFilter, CreationChecksTheCoreAndPicksTheChannelLayout) {
  EXPECT_EQ(libaec_filter_create(nullptr), LIBAEC_ERR_NULL_ARGUMENT);
  struct Case {
    const char* name;
    std::function<void(libaec_core*)> change;
    int32_t result;
  };
  // The changes are made to the core's fields after configuration, so it is the filter's own
  // checks that must catch them. Block 14 with frame 28 passes the size rules, being even and
  // exactly two blocks, and fails only because there is no 28-point transform; hence the different
  // error code.
  const Case cases[] = {
      {"regular", [](libaec_core*) {}, 0},
      {"odd block", [](libaec_core* c) { c->block_len = 63; c->frame_len = 126; },
       LIBAEC_ERR_UNSPECIFIED},
      {"frame not two blocks", [](libaec_core* c) { c->frame_len = 127; }, LIBAEC_ERR_UNSPECIFIED},
      {"block above 512", [](libaec_core* c) { c->block_len = 514; c->frame_len = 1028; },
       LIBAEC_ERR_UNSPECIFIED},
      {"tail 44", [](libaec_core* c) { c->cfg.tail_ms = 44; }, LIBAEC_ERR_UNSPECIFIED},
      {"tail 50", [](libaec_core* c) { c->cfg.tail_ms = 50; }, LIBAEC_ERR_UNSPECIFIED},
      {"tail 132", [](libaec_core* c) { c->cfg.tail_ms = 132; }, LIBAEC_ERR_UNSPECIFIED},
      {"no transform for 28 points", [](libaec_core* c) { c->block_len = 14; c->frame_len = 28; },
       LIBAEC_ERR_NOT_READY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Uses makeCore and not filterCore, since a second creation on the same core is refused.
    CorePtr core = makeCore([](libaec_config& config) { config.tail_ms = 48; });
    c.change(core.get());
    EXPECT_EQ(libaec_filter_create(core.get()), c.result);
    EXPECT_EQ(core->filter_a != nullptr, c.result == 0);
  }
  CorePtr core = filterCore();
  EXPECT_EQ(libaec_filter_create(core.get()), LIBAEC_ERR_NOT_READY);  // Already made.

  struct Layout {
    int rate;
    int stereo;
    int far_channels;
    int near_channels;
    int channels;
    int missing;
  };
  // A second channel needs the stereo flag: two far channels without it still give one. With the
  // flag but a single far channel, one near channel gives two filter channels with the second
  // reference marked missing, while two near channels fall back to one filter channel.
  const Layout layouts[] = {
      {16000, 0, 1, 1, 1, 0}, {16000, 1, 2, 1, 2, 0}, {48000, 1, 2, 2, 2, 0},
      {16000, 1, 1, 1, 2, 1}, {48000, 1, 1, 1, 2, 1}, {16000, 1, 1, 2, 1, 0},
      {16000, 0, 2, 1, 1, 0},
  };
  for (const Layout& l : layouts) {
    SCOPED_TRACE(testing::Message() << l.rate << " stereo " << l.stereo << " far "
                                    << l.far_channels << " near " << l.near_channels);
    CorePtr layout_core = filterCore([&](libaec_config& c) {
      c.sample_rate_hz = l.rate;
      c.stereo_farend = l.stereo;
      c.far_channels = l.far_channels;
      c.near_channels = l.near_channels;
    });
    ASSERT_NE(layout_core, nullptr);
    EXPECT_EQ(layout_core->filter_a->channels, l.channels);
    EXPECT_EQ(layout_core->filter_a->ref2_missing, l.missing);
  }
}

TEST(EchoFilter, StartsWithSmallCoefficientsAndDecayingPartitionWeights) {
  for (int aec_rate : {16000, 48000}) {
    SCOPED_TRACE(aec_rate);
    CorePtr core = filterCore([&](libaec_config& c) {
      c.sample_rate_hz = 48000;
      c.aec_rate_hz = aec_rate;
      c.tail_ms = 128;
    });
    const libaec_filter* f = core->filter_a;
    const int n = core->block_len;
    EXPECT_EQ(f->block_len, n);
    EXPECT_EQ(f->bins, n + 1);
    EXPECT_EQ(f->partitions, 32);
    // 6176 is 32 x 193, the space for 32 partitions of the 48 kHz block's 193 bins. The stride is
    // the same at 16 kHz, where only 32 x 65 = 2080 entries are in use, so code must not take it
    // for partitions times bins.
    EXPECT_EQ(f->channel_stride, 6176);
    EXPECT_EQ(core->tail_blocks, 32);
    // The starting imaginary part is positive for a block of 192 and negative for a block of 64.
    const float im = n == 192 ? 0.01f : -0.01f;
    for (int i = 0; i < 32 * (n + 1); ++i) {
      ASSERT_EQ(f->fg_re[i], 0.01f);
      ASSERT_EQ(f->bg_re[i], 0.01f);
      ASSERT_EQ(f->fg_im[i], im);
      ASSERT_EQ(f->bg_im[i], im);
    }
    for (int j = 0; j <= n; ++j) ASSERT_EQ(f->step[j], 1.0f);
    EXPECT_EQ(f->pey, 1.0f);
    EXPECT_EQ(f->pyy, 1.0f);
    // The weights share a total of 0.8, each smaller than the one before by the factor exp(-1/32),
    // about 0.97. Later partitions therefore adapt more slowly.
    double sum = 0.0;
    for (int p = 0; p < 32; ++p) sum += f->part_weight[p];
    EXPECT_NEAR(sum, 0.8, 1e-6);
    for (int p = 1; p < 32; ++p) {
      EXPECT_NEAR(f->part_weight[p] / f->part_weight[p - 1], std::exp(-1.0 / 32), 1e-5);
    }
  }
}

TEST(EchoFilter, ProcessRefusesBadArgumentsWithoutChangingAnything) {
  CorePtr core = filterCore();
  libaec_filter* f = core->filter_a;
  std::vector<float> spectrum(65, 1.0f), near(64, 100.0f), out(64, 0.0f);
  // Snapshot of the filter's entire storage, so that a refused call that changed even one value is
  // noticed.
  const std::vector<float> store(f->store, f->store + f->store_len);
  EXPECT_EQ(libaec_filter_process(core.get(), spectrum.data(), spectrum.data(), near.data(),
                                  out.data(), 63),
            LIBAEC_ERR_UNSPECIFIED);
  EXPECT_EQ(libaec_filter_process(core.get(), nullptr, spectrum.data(), near.data(), out.data(), 64),
            LIBAEC_ERR_NULL_ARGUMENT);
  EXPECT_EQ(libaec_filter_process(core.get(), spectrum.data(), spectrum.data(), near.data(),
                                  nullptr, 64),
            LIBAEC_ERR_NULL_ARGUMENT);
  EXPECT_EQ(std::vector<float>(f->store, f->store + f->store_len), store);
  CorePtr bare = makeCore();
  EXPECT_EQ(libaec_filter_process(bare.get(), spectrum.data(), spectrum.data(), near.data(),
                                  out.data(), 64),
            LIBAEC_ERR_NOT_READY);
}

TEST(EchoFilter, FirstSilentBlockOnlyConstrainsTheBackground) {
  CorePtr core = filterCore();
  libaec_filter* f = core->filter_a;
  const int n = 64;
  const std::vector<float> fg_re = coefficients(f, f->fg_re);
  // The output starts at 1 so that the zeros checked below must have been written by the call.
  std::vector<float> zeros(n + 1, 0.0f), out(n, 1.0f);
  ASSERT_EQ(libaec_filter_process(core.get(), zeros.data(), zeros.data(), zeros.data(), out.data(), n),
            0);
  for (float v : out) ASSERT_EQ(v, 0.0f);
  EXPECT_EQ(coefficients(f, f->fg_re), fg_re);
  // Each background partition is the initial one limited to N samples of impulse response.
  libaec_fft_plan* plan = libaec_fft_plan_create(2 * n);
  // Rebuilds the expected partition by hand: back to the time domain, clear the second half of the
  // frame, forward again. Limiting the response to one block is what keeps circular convolution
  // from wrapping into the output.
  std::vector<float> re(n + 1, 0.01f), im(n + 1, -0.01f), time(2 * n);
  libaec_fft_plan_inverse_split(plan, re.data(), im.data(), time.data(), 2 * n);
  for (int i = n; i < 2 * n; ++i) time[i] = 0.0f;
  libaec_fft_plan_forward_split(plan, time.data(), re.data(), im.data(), 2 * n);
  // The transform of a real signal has no imaginary part at the first and last bin, but the filter
  // leaves its starting value there, so the expectation is patched to match.
  im[0] = -0.01f;
  im[n] = -0.01f;
  libaec_fft_plan_free(plan);
  for (int p = 0; p < f->partitions; ++p) {
    for (int j = 0; j <= n; ++j) {
      ASSERT_NEAR(f->bg_re[p * (n + 1) + j], re[j], 1e-7) << p << " " << j;
      ASSERT_NEAR(f->bg_im[p * (n + 1) + j], im[j], 1e-7) << p << " " << j;
    }
  }
}

TEST(EchoFilter, SaturatedNearEndSkipsTheNextBackgroundUpdate) {
  // Two filters see the same far end; one near end reaches 32000, the other stops just short.
  std::vector<float> updated[2];
  // Both variants seed the generator alike and so see the same far end. They differ in one near
  // sample of the last block: 32000 raises the hold, 31999 does not.
  for (int variant = 0; variant < 2; ++variant) {
    CorePtr core = filterCore();
    libaec_filter* f = core->filter_a;
    FilterRig rig(core.get());
    Noise noise(8);
    std::vector<float> out(64);
    for (int block = 0; block < 3; ++block) {
      const std::vector<float> far = noiseBlock(noise, 64, 2000.0);
      std::vector<float> near(64, 0.0f);
      if (block == 2) near[10] = variant == 0 ? 32000.0f : 31999.0f;
      ASSERT_EQ(rig.block(far.data(), near.data(), out.data()), 0);
    }
    EXPECT_EQ(f->hold_adapt, variant == 0 ? 1 : 0);
    const std::vector<float> before = coefficients(f, f->bg_re);
    // The hold is used up by a single update. That update leaves the background as it was and
    // clears the flag, so adaptation can go on with the following block.
    libaec_filter_adapt(core.get());  // The next block's update.
    EXPECT_EQ(f->hold_adapt, 0);
    updated[variant] = coefficients(f, f->bg_re);
    if (variant == 0) {
      EXPECT_EQ(updated[variant], before);
    } else {
      EXPECT_NE(updated[variant], before);
    }
  }
}

TEST(EchoFilter, ClippingFlagNeedsFiveClippedSamplesOnBothSides) {
  for (int clipped : {4, 5, 6}) {
    CorePtr core = filterCore();
    std::vector<float> zeros(65, 0.0f), near(64, 0.0f), out(64);
    // The clipped samples are spread three apart, so they are counted and need not be adjacent. At
    // 30000 they count as clipped but stay below the 32000 that holds adaptation, which is why
    // hold_adapt remains 0.
    for (int i = 0; i < clipped; ++i) near[3 * i] = 30000.0f;
    ASSERT_EQ(libaec_filter_process(core.get(), zeros.data(), zeros.data(), near.data(), out.data(),
                                    64),
              0);
    EXPECT_EQ(core->event_in[0], clipped >= 5 ? 1u : 0u) << clipped;
    EXPECT_EQ(core->filter_a->hold_adapt, 0);
  }
}

TEST(EchoFilter, PeakPartitionIsSearchedEveryTwentyBlocks) {
  struct Case {
    std::vector<int> loud;
    int expected;
  };
  // Two equally strong partitions resolve to the earlier one, so {3, 5} gives 3. Partition 11 is
  // the last of the 12 and shows that the search reaches the end.
  for (const Case& c : {Case{{5}, 5}, Case{{3, 5}, 3}, Case{{11}, 11}}) {
    CorePtr core = filterCore();
    libaec_filter* f = core->filter_a;
    for (int p : c.loud) {
      // The planted 1.0 stands far above the starting 0.01. Silent blocks do not alter the
      // foreground, so it is still there when the search runs.
      for (int j = 0; j < 65; ++j) f->fg_re[p * 65 + j] = 1.0f;
    }
    std::vector<float> zeros(65, 0.0f), out(64);
    for (int block = 1; block <= 20; ++block) {
      ASSERT_EQ(libaec_filter_process(core.get(), zeros.data(), zeros.data(), zeros.data(),
                                      out.data(), 64),
                0);
      // The old peak must hold for 19 blocks and change exactly on the twentieth, after which the
      // counter starts again from zero.
      EXPECT_EQ(f->peak_partition, block < 20 ? 0 : c.expected) << block;
    }
    EXPECT_EQ(f->peak_count, 0);
  }
}

// Partitions whose background impulse response reaches into the second half of the frame.
int unconstrainedPartitions(const libaec_filter* f) {
  const int n = f->block_len;
  libaec_fft_plan* plan = libaec_fft_plan_create(2 * n);
  std::vector<float> time(2 * n);
  int count = 0;
  for (int p = 0; p < f->partitions; ++p) {
    // Works from the coefficients alone: a constrained partition has nothing in samples n to 2n -
    // 1 of its impulse response. The small threshold below absorbs rounding from the transforms,
    // so only real content counts.
    libaec_fft_plan_inverse_split(plan, f->bg_re + p * f->bins, f->bg_im + p * f->bins,
                                  time.data(), 2 * n);
    double tail = 0.0;
    for (int i = n; i < 2 * n; ++i) tail += time[i] * time[i];
    if (tail > 1e-12) ++count;
  }
  libaec_fft_plan_free(plan);
  return count;
}

TEST(EchoFilter, GradientConstraintCoversEveryPartitionOnlyForShortFilters) {
  struct Case {
    int tail;
    int mode;
    bool full;
  };
  // A 48 ms tail has 12 partitions and is constrained in full; 52 ms has 13 and is already past
  // the limit. Mode 2 forces the partial scheme even on the short filter.
  for (const Case& c : {Case{48, 0, true}, Case{52, 0, false}, Case{48, 2, false}, Case{128, 0, false}}) {
    SCOPED_TRACE(testing::Message() << "tail " << c.tail << " mode " << c.mode);
    CorePtr core = filterCore([&](libaec_config& config) {
      config.tail_ms = c.tail;
      config.constraint_mode = c.mode;
    });
    FilterRig rig(core.get());
    Noise noise(1);
    std::vector<float> out(64);
    // Long enough for every partition's update to see far-end data.
    for (int block = 0; block < 40; ++block) {
      const std::vector<float> far = noiseBlock(noise, 64, 3000.0);
      // The near end is independent noise that the filter can't cancel. The error therefore stays
      // large and keeps pushing the coefficients out of their constraint.
      const std::vector<float> near = noiseBlock(noise, 64, 3000.0);
      ASSERT_EQ(rig.block(far.data(), near.data(), out.data()), 0);
    }
    const int loose = unconstrainedPartitions(core->filter_a);
    if (c.full) {
      EXPECT_EQ(loose, 0);
    } else {
      // Only the peak partition and the rotating one were constrained in the last block.
      EXPECT_GE(loose, core->filter_a->partitions - 2);
      // With 13 partitions the count must be 11 or 12: at most two were just constrained, and at
      // least one was, the two being possibly the same partition.
      EXPECT_LT(loose, core->filter_a->partitions);
    }
  }
}

TEST(EchoFilter, NearPowerFollowsWholeBlocksOnly) {
  CorePtr core = filterCore();
  libaec_filter* f = core->filter_a;
  std::vector<float> block(193, 500.0f);
  // Any length other than the block's 64 is ignored silently, as the function reports no error.
  // The buffer holds 193 samples to cover the longest of these calls.
  for (int n : {0, 63, 65, 193}) libaec_filter_near_power_update(core.get(), block.data(), n);
  for (int j = 0; j < 193; ++j) ASSERT_EQ(f->near_power[j], 0.0f);
  libaec_filter_near_power_update(core.get(), block.data(), 64);
  // The frame is [zeros | 64 x 500]: its DC is 32000.
  EXPECT_NEAR(f->near_power[0], 0.1f * 32000.0f * 32000.0f, 10.0f);
  // The getter hands out the filter's own array, so the pointer shows later updates too. On a core
  // without a filter the queries give null, one partition and peak 0.
  EXPECT_EQ(libaec_filter_near_power(core.get()), f->near_power);
  CorePtr bare = makeCore();
  EXPECT_EQ(libaec_filter_near_power(bare.get()), nullptr);
  EXPECT_EQ(libaec_filter_partitions(bare.get()), 1);
  EXPECT_EQ(libaec_filter_peak_partition(bare.get()), 0);
  EXPECT_EQ(libaec_filter_partitions(core.get()), 12);
}

TEST(EchoFilter, ResetRestoresTheStartStateAndCountsItself) {
  CorePtr core = filterCore();
  libaec_filter* f = core->filter_a;
  FilterRig rig(core.get());
  Noise noise(4);
  std::vector<float> out(64);
  for (int block = 0; block < 60; ++block) {
    const std::vector<float> far = noiseBlock(noise, 64, 3000.0);
    std::vector<float> near(64);
    // A plain half-size copy is an easy echo to learn, so the filter moves well away from its
    // starting state before the reset.
    for (int i = 0; i < 64; ++i) near[i] = 0.5f * far[i];
    ASSERT_EQ(rig.block(far.data(), near.data(), out.data()), 0);
    libaec_filter_near_power_update(core.get(), near.data(), 64);
  }
  // These values are planted to be recognisable: the peak must survive the reset, while the
  // high-pass memory and the event flag must be cleared.
  f->peak_partition = 4;
  core->io->hpf_memory[0] = 3.0f;
  core->event_in[0] = 1;
  const float far_energy = f->far_energy;
  const float near_power = f->near_power[3];
  const int peak_count = f->peak_count;
  // Without a positive value here, finding zero after the reset would prove nothing.
  ASSERT_GT(core->erle_db, 0.0f);
  libaec_filter_reset(core.get());
  // A newly created filter supplies the expected start state, so the test need not repeat the
  // starting values.
  CorePtr fresh = filterCore();
  EXPECT_EQ(coefficients(f, f->fg_re), coefficients(fresh->filter_a, fresh->filter_a->fg_re));
  EXPECT_EQ(coefficients(f, f->bg_im), coefficients(fresh->filter_a, fresh->filter_a->bg_im));
  for (int j = 0; j < 65; ++j) ASSERT_EQ(f->step[j], 1.0f);
  for (int p = 0; p < 12; ++p) ASSERT_EQ(f->part_weight[p], fresh->filter_a->part_weight[p]);
  EXPECT_EQ(f->misadjust_count, 0);
  EXPECT_EQ(f->adapted, 0);
  EXPECT_EQ(f->sum_adapt, 0.0f);
  EXPECT_EQ(f->leak, 0.0f);
  EXPECT_EQ(f->pey, 1.0f);
  EXPECT_EQ(f->davg1, 0.0);
  EXPECT_EQ(f->near_energy, 0.0);
  EXPECT_EQ(core->filter_resets[0], 1);
  EXPECT_EQ(core->event_in[0], 0u);
  EXPECT_EQ(core->erle_db, 0.0f);
  EXPECT_EQ(core->erle_converged, 0);
  EXPECT_EQ(core->io->hpf_memory[0], 0.0f);
  // What describes the signals rather than the adaptation survives.
  EXPECT_EQ(f->peak_partition, 4);
  EXPECT_EQ(f->peak_count, peak_count);
  EXPECT_EQ(f->far_energy, far_energy);
  EXPECT_EQ(f->near_power[3], near_power);
  // A null core must be tolerated; the function returns nothing, so the check is that the call
  // comes back.
  libaec_filter_reset(nullptr);
}

TEST(EchoFilter, SecondReferenceIsAcceptedOnlyByTwoChannelFilters) {
  std::vector<float> re(65, 1.0f), im(65, 2.0f);
  CorePtr mono = filterCore();
  EXPECT_EQ(libaec_filter_set_reference2(mono.get(), re.data(), im.data(), 65),
            LIBAEC_ERR_UNSPECIFIED);
  CorePtr stereo = filterCore([](libaec_config& c) {
    c.stereo_farend = 1;
    c.far_channels = 2;
  });
  // The length has to equal the number of bins, 65, and not the block length of 64.
  EXPECT_EQ(libaec_filter_set_reference2(stereo.get(), re.data(), im.data(), 64),
            LIBAEC_ERR_UNSPECIFIED);
  EXPECT_EQ(libaec_filter_set_reference2(stereo.get(), nullptr, im.data(), 65),
            LIBAEC_ERR_NULL_ARGUMENT);
  EXPECT_EQ(libaec_filter_set_reference2(stereo.get(), re.data(), im.data(), 65), 0);
  // Acceptance raises the ready flag, and bin 64 is looked at because it is the last one and the
  // first to be lost if the copy were one short.
  EXPECT_EQ(stereo->filter_a->ref2_ready, 1);
  EXPECT_EQ(stereo->filter_a->ref2_im[64], 2.0f);
  CorePtr bare = makeCore();
  EXPECT_EQ(libaec_filter_set_reference2(bare.get(), re.data(), im.data(), 65),
            LIBAEC_ERR_NOT_READY);
}

// Two far-end channels through two different echo paths, each block with its own reference.
TEST(EchoFilter, LearnsTwoReferenceChannels) {
  for (int aec_rate : {16000, 32000, 48000}) {
    SCOPED_TRACE(aec_rate);
    CorePtr core = filterCore([&](libaec_config& c) {
      // The sample rate ends up equal to the AEC rate in all three runs; 32000 needs the
      // correction on the next line.
      c.sample_rate_hz = aec_rate == 16000 ? 16000 : 48000;
      if (aec_rate == 32000) c.sample_rate_hz = 32000;
      c.aec_rate_hz = aec_rate;
      c.stereo_farend = 1;
      c.far_channels = 2;
    });
    ASSERT_NE(core, nullptr);
    const int n = core->block_len;
    libaec_fft_plan* plan = libaec_fft_plan_create(2 * n);
    Noise noise(aec_rate);
    const int seconds = 3;
    std::vector<float> left(aec_rate * seconds), right(aec_rate * seconds), near(aec_rate * seconds);
    // The two channels must be independent noise. If one could be predicted from the other, many
    // pairs of echo paths would explain the same near end.
    for (size_t i = 0; i < left.size(); ++i) {
      left[i] = static_cast<float>(2000.0 * noise.gaussian());
      right[i] = static_cast<float>(2000.0 * noise.gaussian());
    }
    // The unit is 2.5 ms, 40 samples at 16 kHz. The left path starts there and the right path at
    // twice that, so the two can't be mistaken for each other. The loop begins at 2d + 2 to keep
    // every index at zero or above.
    const int d = aec_rate / 400;
    for (size_t i = 2 * d + 2; i < near.size(); ++i) {
      near[i] = 0.6f * left[i - d] - 0.2f * left[i - d - 2] + 0.4f * right[i - 2 * d];
    }
    // One pre-emphasis memory per stream (left, right, near). It must carry over from block to
    // block and must not be shared, or samples of one signal would leak into another.
    float memories[3] = {0.0f, 0.0f, 0.0f};
    std::vector<float> frames[2] = {std::vector<float>(2 * n, 0.0f), std::vector<float>(2 * n, 0.0f)};
    std::vector<float> re[2] = {std::vector<float>(n + 1), std::vector<float>(n + 1)};
    std::vector<float> im[2] = {std::vector<float>(n + 1), std::vector<float>(n + 1)};
    std::vector<float> pre(n), out(left.size());
    for (size_t b = 0; b + n <= left.size(); b += n) {
      const float* channels[2] = {&left[b], &right[b]};
      for (int c = 0; c < 2; ++c) {
        // Moves the previous block to the front of the frame and leaves the second half for the
        // new one, giving the half-overlapping frames the filter works on.
        memmove(frames[c].data(), frames[c].data() + n, sizeof(float) * n);
        libaec_preemphasis(core.get(), &memories[c], channels[c], frames[c].data() + n, n);
        libaec_fft_plan_forward_split(plan, frames[c].data(), re[c].data(), im[c].data(), 2 * n);
      }
      libaec_filter_far_energy(core.get(), &left[b], n);
      ASSERT_EQ(libaec_filter_set_reference2(core.get(), re[1].data(), im[1].data(), n + 1), 0);
      libaec_preemphasis(core.get(), &memories[2], &near[b], pre.data(), n);
      // The error stays pre-emphasised, like the near end it is compared with below.
      ASSERT_EQ(libaec_filter_process(core.get(), re[0].data(), im[0].data(), pre.data(), &out[b], n),
                0);
    }
    libaec_fft_plan_free(plan);
    std::vector<float> near_pre(near.size());
    float memory = 0.0f;
    // One pass over the whole signal equals the pass block by block above, because the filter
    // memory is the only state between calls.
    libaec_preemphasis(core.get(), &memory, near.data(), near_pre.data(), static_cast<int>(near.size()));
    const size_t last_second = static_cast<size_t>(aec_rate) * (seconds - 1);
    // Judged on the final second only, after two seconds of learning. 25 dB means the error keeps
    // about 1/316 of the echo's power.
    EXPECT_GT(aec_test::ratioDb(near_pre, out, last_second, near.size()), 25.0);
    EXPECT_EQ(core->filter_resets[0], 0);
  }
}

TEST(EchoFilter, EveryLayoutLearnsAnEchoPathFromNoise) {
  struct Case {
    int rate;
    int aec_rate;
    int stereo;
  };
  const Case cases[] = {{16000, 16000, 0}, {48000, 24000, 0}, {32000, 32000, 0},
                        {48000, 48000, 0}, {16000, 16000, 1}, {48000, 48000, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.aec_rate << " stereo " << c.stereo);
    CorePtr core = filterCore([&](libaec_config& config) {
      config.sample_rate_hz = c.rate;
      config.aec_rate_hz = c.aec_rate;
      config.stereo_farend = c.stereo;
    });
    ASSERT_NE(core, nullptr);
    Noise noise(5);
    std::vector<float> far(c.aec_rate * 3), near(c.aec_rate * 3, 0.0f), out;
    for (float& v : far) v = static_cast<float>(3000.0 * noise.gaussian());
    // With blocks of 4 ms, a delay of 5 ms falls in the second partition at every rate (80 samples
    // against a block of 64 at 16 kHz), so more than the first partition has to learn.
    const int d = c.aec_rate / 200;  // 5 ms.
    for (size_t i = d + 3; i < far.size(); ++i) {
      near[i] = 0.5f * far[i - d] - 0.3f * far[i - d - 1] + 0.1f * far[i - d - 3];
    }
    FilterRig rig(core.get());
    ASSERT_EQ(rig.run(far, near, &out), 0);
    // Two stages are checked: 20 dB in the second half of the first second shows speed, and 28 dB
    // over the third second shows how far it settles. No reset may have happened on the way.
    EXPECT_GT(aec_test::ratioDb(near, out, c.aec_rate / 2, c.aec_rate), 20.0);
    EXPECT_GT(aec_test::ratioDb(near, out, 2 * c.aec_rate, 3 * c.aec_rate), 28.0);
    EXPECT_EQ(core->filter_resets[0], 0);
  }
}

}  // namespace
