// The core's entry points and per-call framing.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "aec/core_process.h"
#include "aec/diagnostic_print.h"
#include "aec/far_buffer.h"
#include "aec/nlp.h"
#include "tests/src/aec/aec_test_support.h"

namespace {

// Uses EXPECT, not ASSERT, because gtest's ASSERT macros return without a value and cannot be used
// in a function that returns a pointer. A wrong status therefore marks the test failed but still
// hands the core back, and the caller goes on with whatever createCore gave.
aec_test::FullCorePtr core(const std::function<void(libaec_config&)>& adjust = {},
                           int32_t expected = 0) {
  int32_t result = 0;
  aec_test::FullCorePtr c = aec_test::createCore(adjust, &result);
  EXPECT_EQ(result, expected);
  return c;
}

// The log callback receives text and no user pointer, so the vector that collects the lines has to
// be reached through this global. While it is null, incoming lines are dropped.
std::vector<std::string>* g_lines = nullptr;
void collect(const char* line) {
  if (g_lines != nullptr) g_lines->push_back(line);
}

TEST(CoreEntry, CreationAnswersAndKeepsTheCoreWithoutTheNeuralStage) {
  libaec_config config;
  libaec_default_config(&config);
  // Starts as a non-null dummy, so the null checks below prove that a failed creation overwrites
  // the caller's pointer instead of leaving it alone.
  libaec_core* out = reinterpret_cast<libaec_core*>(1);
  EXPECT_EQ(libaec_core_create(&config, nullptr), LIBAEC_ERR_NULL_ARGUMENT);
  EXPECT_EQ(libaec_core_create(nullptr, &out), LIBAEC_ERR_NULL_ARGUMENT);
  EXPECT_EQ(out, nullptr);
  config.aec_rate_hz = 24000;
  EXPECT_EQ(libaec_core_create(&config, &out), LIBAEC_ERR_BAD_RATE);
  EXPECT_EQ(out, nullptr);

  // LIBAEC_AI_NLP_UNAVAILABLE is a non-zero status that still comes with a usable core. Code that
  // treats any non-zero result as failure would lose that core.
  for (int mode : {1, 2}) {
    aec_test::FullCorePtr c = core([&](libaec_config& cfg) { cfg.ai_nlp_mode = mode; },
                                   LIBAEC_AI_NLP_UNAVAILABLE);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->ai_ready, 0u);
    EXPECT_EQ(c->ai_flag, 1);
    EXPECT_NE(c->ai_scratch, nullptr);
    EXPECT_EQ(c->nlp_frame, 1024);
  }
  // 16 kHz needs no rate converters; blocks of 64, frames of 128 with 65 bins.
  aec_test::FullCorePtr plain = core();
  for (libaec_to16k* converter : plain->to16k) EXPECT_EQ(converter, nullptr);
  EXPECT_EQ(plain->frame_len, 128);
  EXPECT_EQ(plain->bins, 65);
  EXPECT_NE(plain->fft_frame, nullptr);
  aec_test::FullCorePtr wide = core([](libaec_config& c) {
    c.sample_rate_hz = 48000;
    c.aec_rate_hz = 48000;
  });
  // Here 48 kHz runs right through the core, so the converters exist and the frame is three times
  // the 16 kHz one: 3 * 128 = 384.
  for (libaec_to16k* converter : wide->to16k) EXPECT_NE(converter, nullptr);
  EXPECT_EQ(wide->fft_frame, nullptr);  // 384 is not a power of two.
}

TEST(CoreEntry, LinearOutputTapStartsTwoMillisecondsLate) {
  aec_test::FullCorePtr c = core();
  float linear[64];
  float near[64];
  // Before keep_linear_output there is no tap to read, which is reported as an unspecified error
  // and not as NOT_READY; that code appears once the core is torn down.
  EXPECT_EQ(libaec_core_take_linear_output(c.get(), linear, near, 1), LIBAEC_ERR_UNSPECIFIED);
  ASSERT_EQ(libaec_core_keep_linear_output(c.get()), 0);
  // Two milliseconds at 16 kHz are 32 samples, and the tap holds exactly that many zeros at the
  // start. Asking for 33 fails as a whole: nothing is consumed, so the request for 32 that follows
  // still succeeds.
  EXPECT_EQ(libaec_core_take_linear_output(c.get(), linear, near, 33), LIBAEC_ERR_UNSPECIFIED);
  ASSERT_EQ(libaec_core_take_linear_output(c.get(), linear, near, 32), 0);
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(linear[i], 0.0f);
    EXPECT_EQ(near[i], 0.0f);
  }
  // The tap is empty by now, yet the answer names the null pointer, so the pointer check comes
  // before the fill check.
  EXPECT_EQ(libaec_core_take_linear_output(c.get(), nullptr, near, 1), LIBAEC_ERR_NULL_ARGUMENT);
}

TEST(CoreEntry, UnreadTapOverflowsOnTheSixteenthBlock) {
  aec_test::FullCorePtr c = core();
  ASSERT_EQ(libaec_core_keep_linear_output(c.get()), 0);
  std::vector<int16_t> near(160, 100);
  std::vector<int16_t> out(160);
  // Six calls bring 960 samples, exactly 15 blocks of 64. With the 32 starting zeros the tap then
  // holds 992 of its 1024 samples, so these calls must still succeed.
  for (int call = 1; call <= 6; ++call) {
    ASSERT_EQ(libaec_core_process(c.get(), near.data(), out.data(), 160, 0), 0) << call;
  }
  // Block 16 ends within the seventh call: 32 + 15 * 64 + 64 > 1024.
  EXPECT_EQ(libaec_core_process(c.get(), near.data(), out.data(), 160, 0), LIBAEC_ERR_NOT_READY);
}

TEST(CoreEntry, FarEndChecksAndChannelUse) {
  aec_test::FullCorePtr c = core([](libaec_config& cfg) {
    cfg.sample_rate_hz = 48000;
    cfg.far_channels = 2;
    cfg.stereo_farend = 1;
  });
  std::vector<int16_t> far(2 * 480);
  for (int i = 0; i < 480; ++i) {
    // The two values add up to an odd number on purpose: 1201 / 2 is 600 in integers but 600.5 in
    // floating point, so the checks on rows 0 and 5 tell the two apart.
    far[2 * i] = 300;
    far[2 * i + 1] = 901;
  }
  EXPECT_EQ(libaec_core_buffer_farend(c.get(), 0, far.data(), 481), LIBAEC_ERR_UNSPECIFIED);
  EXPECT_EQ(libaec_core_buffer_farend(c.get(), 4, far.data(), 480), LIBAEC_ERR_UNSPECIFIED);
  EXPECT_EQ(libaec_core_buffer_farend(c.get(), 0, nullptr, 480), LIBAEC_ERR_NULL_ARGUMENT);
  EXPECT_EQ(libaec_core_buffer_farend(nullptr, 0, far.data(), 480), LIBAEC_ERR_NULL_ARGUMENT);
  // Stream 1 takes channel 0 only.
  ASSERT_EQ(libaec_core_buffer_farend(c.get(), 1, far.data(), 480), 0);
  // 480 frames at 48 kHz become 160 samples at 16 kHz, three to one. Row 5 stays empty because it
  // is filled along with stream 0, not stream 1.
  EXPECT_EQ(c->io->queues[1].fill, 160u);
  EXPECT_EQ(c->io->queues[1].samples[0], 300.0f);
  EXPECT_EQ(c->io->queues[5].fill, 0u);
  // Stream 0 with a stereo far end: (left + right) / 2 in integers, in rows 0 and 5.
  ASSERT_EQ(libaec_core_buffer_farend(c.get(), 0, far.data(), 480), 0);
  EXPECT_EQ(c->io->queues[0].samples[0], 600.0f);
  EXPECT_EQ(c->io->queues[5].samples[0], 600.0f);
  EXPECT_EQ(c->io->queues[5].fill, 160u);
  // Stream 3 goes unchanged to row 3.
  ASSERT_EQ(libaec_core_buffer_farend(c.get(), 3, far.data(), 480), 0);
  // 480 samples in and 480 queued: unlike streams 0 and 1, this row is not brought down to 16 kHz.
  EXPECT_EQ(c->io->queues[3].fill, 480u);
  EXPECT_EQ(libaec_core_farend_active(nullptr), 0);
  // The level is planted by hand, so the test needs no far-end audio to be processed first. A null
  // core counts as inactive instead of giving an error code.
  c->far_level = 45.5f;
  EXPECT_EQ(libaec_core_farend_active(c.get()), 1);
  // Band blocks.
  std::vector<int16_t> band(160, 7);
  EXPECT_EQ(libaec_core_buffer_farend_band(c.get(), 3, band.data(), 160), LIBAEC_ERR_UNSPECIFIED);
  EXPECT_EQ(libaec_core_buffer_farend_band(c.get(), 2, band.data(), 481), LIBAEC_ERR_UNSPECIFIED);
  ASSERT_EQ(libaec_core_buffer_farend_band(c.get(), 2, band.data(), 160), 0);
  EXPECT_EQ(c->io->queues[2].samples[0], 7.0f);
  std::vector<float> first(160, 1.0f);
  std::vector<float> second(160, 2.0f);
  EXPECT_EQ(libaec_core_buffer_farend_stereo(c.get(), 0, first.data(), second.data(), 159),
            LIBAEC_ERR_UNSPECIFIED);
  ASSERT_EQ(libaec_core_buffer_farend_stereo(c.get(), 0, first.data(), second.data(), 160), 0);
  // Row 5 already held 160 samples from the stereo call on stream 0, so the new ones begin at
  // index 160. The value is 2, not the mean 1.5: this entry keeps the second channel apart instead
  // of averaging.
  EXPECT_EQ(c->io->queues[5].samples[160], 2.0f);
}

// Teardown empties the core but does not free the struct itself, which is why its fields can be
// read afterwards and why c still owns it. The arguments passed here are valid, so NOT_READY can
// come only from the missing state.
TEST(CoreEntry, TeardownLeavesEveryEntryNotReady) {
  aec_test::FullCorePtr c = core();
  libaec_core_teardown(c.get());
  std::vector<int16_t> x(160);
  int16_t* bands[3] = {x.data(), x.data(), x.data()};
  float f[160];
  EXPECT_EQ(libaec_core_process(c.get(), x.data(), x.data(), 160, 0), LIBAEC_ERR_NOT_READY);
  EXPECT_EQ(libaec_core_process_bands(c.get(), bands, bands, 160), LIBAEC_ERR_NOT_READY);
  EXPECT_EQ(libaec_core_buffer_farend(c.get(), 0, x.data(), 160), LIBAEC_ERR_NOT_READY);
  EXPECT_EQ(libaec_core_keep_linear_output(c.get()), LIBAEC_ERR_NOT_READY);
  EXPECT_EQ(libaec_core_take_linear_output(c.get(), f, f, 1), LIBAEC_ERR_NOT_READY);
  EXPECT_EQ(libaec_core_set_speech_probability(c.get(), 0.5f), LIBAEC_ERR_NOT_READY);
  EXPECT_EQ(libaec_core_set_spectrum(c.get(), f), LIBAEC_ERR_NOT_READY);
  EXPECT_EQ(libaec_core_run_block(c.get(), f, x.data(), 64), LIBAEC_ERR_NOT_READY);
  EXPECT_EQ(c->far_buf, nullptr);
  EXPECT_EQ(c->nlp, nullptr);
  EXPECT_EQ(c->io, nullptr);
}

TEST(CoreEntry, ProcessChecksItsArguments) {
  aec_test::FullCorePtr c = core();
  std::vector<int16_t> x(320);
  EXPECT_EQ(libaec_core_process(c.get(), x.data(), x.data(), 100, 0), LIBAEC_ERR_UNSPECIFIED);
  EXPECT_EQ(libaec_core_process(c.get(), x.data(), x.data(), 0, 0), LIBAEC_ERR_UNSPECIFIED);
  EXPECT_EQ(libaec_core_process(c.get(), x.data(), nullptr, 160, 0), LIBAEC_ERR_NULL_ARGUMENT);
  EXPECT_EQ(libaec_core_run_interleaved(c.get(), x.data(), x.data(), 100), LIBAEC_ERR_UNSPECIFIED);
  int16_t* bands[1] = {x.data()};
  // The length of 160 and the pointers are accepted elsewhere; what is refused is the use of the
  // band entry on a core with the default configuration.
  EXPECT_EQ(libaec_core_run_bands(c.get(), bands, bands, 160), LIBAEC_ERR_BAD_LAYOUT);
  // A disabled core copies.
  aec_test::FullCorePtr off = core([](libaec_config& cfg) { cfg.aec_enabled = 0; });
  std::vector<int16_t> in(160);
  // A ramp gives every sample its own value (0 to 477), so a shift, a gain or a filter in the
  // disabled path would break the comparison.
  for (int i = 0; i < 160; ++i) in[i] = static_cast<int16_t>(i * 3);
  std::vector<int16_t> out(160);
  ASSERT_EQ(libaec_core_process(off.get(), in.data(), out.data(), 160, 0), 0);
  EXPECT_EQ(out, in);
  // Creation accepts this combination with status 0; the refusal comes from the process call. The
  // buffer holds 480 frames of two channels, so its size is not the cause.
  aec_test::FullCorePtr split = core([](libaec_config& cfg) {
    cfg.sample_rate_hz = 48000;
    cfg.aec_rate_hz = 24000;
    cfg.near_channels = 2;
  });
  std::vector<int16_t> stereo(960);
  EXPECT_EQ(libaec_core_process(split.get(), stereo.data(), stereo.data(), 480, 0),
            LIBAEC_ERR_BAD_LAYOUT);
}

TEST(CoreEntry, DelayAlignmentMovesTheReadPositionsOnce) {
  aec_test::FullCorePtr c = core();
  std::vector<int16_t> far(30 * 64, 0);
  ASSERT_EQ(libaec_core_buffer_farend(c.get(), 0, far.data(), static_cast<int32_t>(far.size())), 0);
  ASSERT_EQ(libaec_core_queues_drain(c.get()), 0);
  const int64_t read_before = c->far_buf->rings[0].read;
  // The delay is written straight into the core, as if it had been found already; delay_set marks
  // the value as one to apply.
  c->delay_ms = 100;
  c->delay_set = 1;
  std::vector<int16_t> near(80, 0);
  std::vector<int16_t> out(160);
  // One chunk: t = (0 - 32 - 1600) / 64 = -25.
  std::vector<std::string> lines;
  g_lines = &lines;
  libaec_set_log_callback(collect);
  // The same kind of core gives BAD_LAYOUT for valid band pointers, so the null check must run
  // before the layout check.
  ASSERT_EQ(libaec_core_run_bands(c.get(), nullptr, nullptr, 160), LIBAEC_ERR_NULL_ARGUMENT);
  ASSERT_EQ(libaec_core_run_interleaved(c.get(), std::vector<int16_t>(160).data(), out.data(), 160),
            0);
  libaec_set_log_callback(nullptr);
  g_lines = nullptr;
  // 100 ms at 16 samples per millisecond are 1600 samples. The move is -1632 / 64 = -25.5, cut
  // toward zero to -25 blocks; at 4 ms a block this is the -100 in the log line.
  EXPECT_EQ(c->far_buf->applied_delay_samples, 1600);
  EXPECT_EQ(c->far_buf->moved_blocks, -25);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "AEC_Delay, PreDelay=0 CurrDelay=100 MovedElements=-100");
  // Two blocks were read in that call, after the 25-block move of its first chunk.
  EXPECT_EQ(c->far_buf->rings[0].read, read_before - 25 + 2);
}

TEST(CoreEntry, FixedLatencyIsThreeShortChunks) {
  aec_test::FullCorePtr c = core([](libaec_config& cfg) { cfg.bypass_nlp = 1; });
  std::vector<int16_t> near(1600, 0);
  // A single impulse in silence makes the latency visible as the shift of the largest output
  // sample. No far end is queued and the nonlinear stage is bypassed, so what remains is framing
  // delay and the high-pass filter.
  near[500] = 10000;
  std::vector<int16_t> out(1600);
  for (int at = 0; at < 1600; at += 160) {
    ASSERT_EQ(libaec_core_process(c.get(), near.data() + at, out.data() + at, 160, 0), 0);
  }
  int peak = 0;
  for (int i = 0; i < 1600; ++i) {
    // The strict comparison keeps the first of several equal peaks, so a later repeat cannot hide
    // an early one.
    if (std::abs(out[i]) > std::abs(out[peak])) peak = i;
  }
  EXPECT_EQ(peak, 500 + 48);
  EXPECT_EQ(out[peak], 9820);  // The high-pass filter's first coefficient, 0.982.
}

TEST(CoreEntry, InterleavedEntryAveragesAndRepeatsAtFortyEightKilohertz) {
  aec_test::FullCorePtr c = core([](libaec_config& cfg) {
    cfg.sample_rate_hz = 48000;
    cfg.near_channels = 2;
    cfg.bypass_nlp = 1;
  });
  std::vector<int16_t> near(2 * 4800, 0);
  // Output sample 200 at 16 kHz is the mean of frames 600..602 over both channels.
  const int16_t group[6] = {3000, 9000, -600, 600, 0, 0};
  for (int k = 0; k < 6; ++k) near[2 * 600 + k] = group[k];
  std::vector<int16_t> out(near.size());
  for (int at = 0; at < 4800; at += 480) {
    ASSERT_EQ(libaec_core_process(c.get(), near.data() + 2 * at, out.data() + 2 * at, 480, 0), 0);
  }
  // Sample 200 comes out 48 samples later at 16 kHz, and three 48 kHz frames stand for each such
  // sample: 3 * 248 = 744.
  const int frame = 3 * (200 + 48);
  for (int k = 0; k < 6; ++k) EXPECT_EQ(out[2 * frame + k], 1964) << k;  // 0.982 * 2000.
  // The next group starts at frame 747 and must differ, which shows that the value is repeated for
  // three frames and no longer.
  EXPECT_NE(out[2 * (frame + 3)], 1964);
}

TEST(CoreEntry, BandEntryTakesTwoAndThreeBands) {
  for (int rate : {32000, 48000}) {
    aec_test::FullCorePtr c = core([&](libaec_config& cfg) {
      cfg.sample_rate_hz = rate;
      cfg.bypass_nlp = 1;
    });
    const int bands = rate / 16000;
    std::vector<std::vector<int16_t>> in(bands, std::vector<int16_t>(1600, 0));
    std::vector<std::vector<int16_t>> out(bands, std::vector<int16_t>(1600, 0));
    // The impulse goes into the highest band while the low band stays silent, so the test follows
    // the path of an upper band alone.
    in[bands - 1][300] = 8000;
    for (int at = 0; at < 1600; at += 160) {
      // Sized for the three-band case; with two bands the last pointer stays null.
      const int16_t* in_ptrs[3] = {};
      int16_t* out_ptrs[3] = {};
      for (int b = 0; b < bands; ++b) {
        in_ptrs[b] = in[b].data() + at;
        out_ptrs[b] = out[b].data() + at;
      }
      ASSERT_EQ(libaec_core_process_bands(c.get(), in_ptrs, out_ptrs, 160), 0) << rate;
    }
    // The upper bands lag by the framing's 48 samples and nlp_frame - block_len (64), scaled by
    // the mean gain of the low band's top quarter (1 before any frame).
    EXPECT_EQ(out[bands - 1][300 + 48 + 64], 8000) << rate;
  }
}

TEST(CoreEntry, NeuralModeOneFallsBackToTheClassicProcessor) {
  aec_test::Noise noise(3);
  std::vector<int16_t> far(16000);
  std::vector<int16_t> near(16000);
  for (size_t i = 0; i < far.size(); ++i) {
    far[i] = static_cast<int16_t>(3000.0 * noise.gaussian());
    // The microphone signal is the far end at half level, 800 samples (50 ms) late, plus
    // independent noise, so the processor has a real echo to work on.
    near[i] = static_cast<int16_t>(0.5 * (i >= 800 ? far[i - 800] : 0) + 300.0 * noise.gaussian());
  }
  auto run = [&](const std::function<void(libaec_config&)>& adjust, int32_t expected) {
    aec_test::FullCorePtr c = core(adjust, expected);
    // The function takes no core, so the noise state is not tied to one. Without this reset the
    // second run would go on from where the first stopped, and the exact comparison below would
    // fail.
    libaec_nlp_reset_noise_seed();
    std::vector<int16_t> out(near.size());
    for (size_t at = 0; at < near.size(); at += 160) {
      // EXPECT is needed here, since the lambda returns a vector and ASSERT would return nothing.
      EXPECT_EQ(libaec_core_buffer_farend(c.get(), 0, far.data() + at, 160), 0);
      EXPECT_EQ(libaec_core_process(c.get(), near.data() + at, out.data() + at, 160, 0), 0);
    }
    return out;
  };
  const std::vector<int16_t> neural =
      run([](libaec_config& c) { c.ai_nlp_mode = 1; }, LIBAEC_AI_NLP_UNAVAILABLE);
  // The neural modes set nlp_frame to 1024 even when the stage is unavailable. The classic run
  // must ask for the same size, or the outputs could not match sample for sample.
  const std::vector<int16_t> classic = run([](libaec_config& c) { c.nlp_fft_size = 1024; }, 0);
  EXPECT_EQ(neural, classic);
}

TEST(CoreEntry, StoppedFarEndMovesTheRingsBackEveryBlock) {
  aec_test::FullCorePtr c = core();
  std::vector<int16_t> far(160, 1000);
  std::vector<int16_t> near(160, 0);
  std::vector<int16_t> out(160);
  // Far and near end run in step for five calls, so the rings have a history to move back into
  // once the far end stops.
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(libaec_core_buffer_farend(c.get(), 0, far.data(), 160), 0);
    ASSERT_EQ(libaec_core_process(c.get(), near.data(), out.data(), 160, 0), 0);
  }
  std::vector<std::string> lines;
  g_lines = &lines;
  libaec_set_log_callback(collect);
  // Each call's chunks rescue the empty ring by moving back three blocks.
  ASSERT_EQ(libaec_core_process(c.get(), near.data(), out.data(), 160, 0), 0);
  ASSERT_EQ(libaec_core_process(c.get(), near.data(), out.data(), 160, 0), 0);
  int rescues = 0;
  for (const std::string& line : lines) {
    // rfind with position 0 tests for a prefix, because the rest of the line is not fixed here.
    rescues += line.rfind("AEC_Buffer, MoveFarReadPtr by -3 block for only", 0) == 0 ? 1 : 0;
  }
  EXPECT_GE(rescues, 2);
  // A block that finds ring 0 empty moves the rings back by two itself.
  lines.clear();
  libaec_farbuf_ring& ring0 = c->far_buf->rings[0];
  // Setting read equal to write empties the ring by hand. Calling run_block directly then skips
  // the chunk framing and its three-block rescue, so the one line logged must come from the
  // block's own two-block move.
  ring0.read = ring0.write;
  const float block[64] = {};
  int16_t block_out[64];
  ASSERT_EQ(libaec_core_run_block(c.get(), block, block_out, 64), 0);
  libaec_set_log_callback(nullptr);
  g_lines = nullptr;
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "MovedElements=-2");
  EXPECT_EQ(ring0.write - ring0.read, 1);  // Back two, then one read.
}

}  // namespace
