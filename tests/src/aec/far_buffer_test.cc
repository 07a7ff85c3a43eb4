// The far-end buffer's rings, moves and readers.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "aec/core_process.h"
#include "aec/core_signal.h"
#include "aec/diagnostic_print.h"
#include "aec/echo_filter.h"
#include "aec/far_buffer.h"
#include "aec/nlp.h"
#include "tests/src/aec/aec_test_support.h"

namespace {

// The log callback receives nothing but the text, so its count has to live at file scope; a test
// must zero it before installing the callback.
int g_full_steps = 0;
void countFullSteps(const char* line) {
  // The whole text is compared, so one changed word in that message would leave the count at 0.
  if (std::string(line) == "AEC_Buffer, MoveFarReadPtr by 1 block since far buffers are full") {
    ++g_full_steps;
  }
}

aec_test::FullCorePtr core16(const std::function<void(libaec_config&)>& adjust = {}) {
  int32_t result = 0;
  aec_test::FullCorePtr core = aec_test::createCore(adjust, &result);
  // EXPECT and not ASSERT, because gtest's ASSERT macros only compile in functions that return
  // void. A failed creation is recorded here, and the calling test still runs on.
  EXPECT_EQ(result, 0);
  return core;
}

// The ring holds 512 blocks. The first 512 insertions fill it, and each of the other 600 - 512 =
// 88 must push the read position on by one, so write - read stays at 512.
TEST(FarBuffer, SixHundredInsertionsRunTheFullStepEightyEightTimes) {
  aec_test::FullCorePtr core = core16();
  g_full_steps = 0;
  libaec_set_log_callback(countFullSteps);
  std::vector<float> block(64, 1.0f);
  for (int i = 0; i < 600; ++i) {
    ASSERT_EQ(libaec_farbuf_put_reference(core.get(), block.data(), 64), 0);
  }
  // Removed before the checks, so that cores built by later tests don't reach this counter.
  libaec_set_log_callback(nullptr);
  EXPECT_EQ(g_full_steps, 88);
  const libaec_farbuf_ring& ring0 = core->far_buf->rings[0];
  EXPECT_EQ(ring0.write - ring0.read, 512);
  EXPECT_EQ(libaec_farbuf_put_reference(core.get(), block.data(), 63), LIBAEC_ERR_UNSPECIFIED);
}

TEST(FarBuffer, MovesStayInsideTheRingWindow) {
  aec_test::FullCorePtr core = core16();
  std::vector<float> block(64, 1.0f);
  // Exactly fills the ring: write is 512 and read is still 0, as no insertion has forced a step
  // yet.
  for (int i = 0; i < 512; ++i) libaec_farbuf_put_reference(core.get(), block.data(), 64);
  libaec_farbuf_ring& ring0 = core->far_buf->rings[0];
  ring0.read = ring0.write;  // Everything read.
  // A move of -600 from 512 would end at -88, before the oldest block. It is refused as a whole,
  // not cut to the limit, so read keeps its value; -512 lands exactly on the oldest block and
  // passes.
  EXPECT_EQ(libaec_farbuf_move_read(core.get(), 0, -600), LIBAEC_ERR_UNSPECIFIED);
  EXPECT_EQ(ring0.read, 512);
  EXPECT_EQ(libaec_farbuf_move_read(core.get(), 0, -512), 0);
  EXPECT_EQ(ring0.read, 0);
  EXPECT_EQ(libaec_farbuf_move_read(core.get(), 0, 1), 0);
  EXPECT_EQ(libaec_farbuf_move_read(core.get(), 4, 1), LIBAEC_ERR_UNSPECIFIED);
  // Stepping stops where ring 0 refuses.
  ring0.read = ring0.write - 2;
  // Two blocks are left to read, so five requested steps report 2, the number really made. Steps
  // backwards are reported with their sign.
  EXPECT_EQ(libaec_farbuf_step_read(core.get(), 5), 2);
  EXPECT_EQ(libaec_farbuf_step_read(core.get(), -3), -3);
}

TEST(FarBuffer, ReadingAnEmptyRingAnswersNotReadyAndKeepsTheEnergy) {
  aec_test::FullCorePtr core = core16();
  std::vector<float> block(64, 2.0f);
  ASSERT_EQ(libaec_farbuf_put_reference(core.get(), block.data(), 64), 0);
  float re[65];
  float im[65];
  ASSERT_EQ(libaec_farbuf_read_ring(core.get(), 0, re, im, 65), 0);
  // The frame is [zeros | block]: 64 samples of 2.
  EXPECT_FLOAT_EQ(core->far_block_energy, 256.0f);
  // A marker value that no block here produces, so an unwanted write by the failing read would
  // show.
  core->far_block_energy = 9.0f;
  EXPECT_EQ(libaec_farbuf_read_ring(core.get(), 0, re, im, 65), LIBAEC_ERR_NOT_READY);
  EXPECT_EQ(core->far_block_energy, 9.0f);
  // The ring is empty here too, yet the answer differs from the one above: a wrong length is
  // reported ahead of missing data.
  EXPECT_EQ(libaec_farbuf_read_ring(core.get(), 0, re, im, 66), LIBAEC_ERR_UNSPECIFIED);
}

TEST(FarBuffer, RowBlocksAppearOneBlockLate) {
  aec_test::FullCorePtr core = core16();
  std::vector<float> samples(64 * 4);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i);
  // A row block needs 128 samples before the first one appears, so 127 write nothing and one more
  // completes it. After that 64 new samples are enough for the next.
  ASSERT_EQ(libaec_farbuf_put_row(core.get(), 1, samples.data(), 127), 0);
  EXPECT_EQ(core->far_buf->rings[1].write, 0);
  ASSERT_EQ(libaec_farbuf_put_row(core.get(), 1, samples.data() + 127, 1), 0);
  EXPECT_EQ(core->far_buf->rings[1].write, 1);
  ASSERT_EQ(libaec_farbuf_put_row(core.get(), 1, samples.data() + 128, 64), 0);
  EXPECT_EQ(core->far_buf->rings[1].write, 2);
  float re[65];
  ASSERT_EQ(libaec_farbuf_read_ring(core.get(), 1, re, nullptr, 65), 0);
  // Ring 1 hands back plain samples: its first block is samples 0 to 63, though it took 128 to
  // release it. The last slot is padding; running on into the next block would give 64.
  EXPECT_EQ(re[0], 0.0f);
  EXPECT_EQ(re[63], 63.0f);
  EXPECT_EQ(re[64], 0.0f);
  EXPECT_EQ(libaec_farbuf_put_row(core.get(), 3, samples.data(), 1), LIBAEC_ERR_UNSPECIFIED);
}

TEST(FarBuffer, NlpWindowKeepsTheLastFrameOfReference) {
  aec_test::FullCorePtr core = core16([](libaec_config& c) { c.nlp_fft_size = 1024; });
  ASSERT_EQ(core->nlp_frame, 1024);
  std::vector<float> block(64);
  for (int b = 0; b < 20; ++b) {
    for (int i = 0; i < 64; ++i) block[i] = static_cast<float>(b * 64 + i);
    ASSERT_EQ(libaec_farbuf_put_reference(core.get(), block.data(), 64), 0);
  }
  const float* window = core->far_buf->nlp_window;
  // Twenty blocks carry samples 0 to 1279, so a window of 1024 runs from 256 to 1279, oldest
  // first.
  EXPECT_EQ(window[1023], 20.0f * 64 - 1);
  EXPECT_EQ(window[0], 20.0f * 64 - 1024);
}

TEST(FarBuffer, NlpSpectrumIsTheWindowedFrameEndingAtTheReadBlock) {
  // Read at the newest block, at the oldest a full ring keeps (its frame reaches fifteen blocks
  // further back), early in the stream (zeros before it began) and before the oldest (zeros).
  struct Case {
    int blocks;
    int64_t index;  // the block read; -1 counts from the newest
    bool zero;
  };
  // With 1100 blocks the stream has gone round the buffer's sample ring (65536 samples at 64 a
  // block): the frame of block 1030 straddles the turn.
  const Case cases[] = {{600, -1, false}, {600, 600 - 512, false}, {600, 300, false},
                        {10, 5, false},   {10, 0, false},          {600, 600 - 513, true},
                        {1100, 1030, false}, {1100, -1, false},    {1100, 1100 - 512, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.blocks) + " blocks, index " + std::to_string(c.index));
    aec_test::FullCorePtr core = core16([](libaec_config& config) { config.nlp_fft_size = 1024; });
    ASSERT_EQ(core->nlp_frame, 1024);
    aec_test::Noise noise(5);
    std::vector<float> stream(static_cast<size_t>(c.blocks) * 64);
    for (float& v : stream) v = static_cast<float>(std::round(3000.0 * noise.gaussian()));
    for (int b = 0; b < c.blocks; ++b) {
      ASSERT_EQ(libaec_farbuf_put_reference(core.get(), stream.data() + 64 * b, 64), 0);
    }
    const int64_t index = c.index < 0 ? c.blocks + c.index : c.index;
    // The read position is one past the block last read, so block `index` counts as read once read
    // is index + 1.
    core->far_buf->rings[0].read = index + 1;
    ASSERT_EQ(libaec_filter_peak_partition(core.get()), 0);
    std::vector<float> re(513);
    std::vector<float> im(513);
    ASSERT_EQ(libaec_farbuf_nlp_far_spectrum(core.get(), re.data(), im.data()), 0);

    std::vector<float> expected_re(513, 0.0f);
    std::vector<float> expected_im(513, 0.0f);
    if (!c.zero) {
      std::vector<float> windowed(1024);
      for (int i = 0; i < 1024; ++i) {
        // The frame ends with the last sample of the read block. For index 5 it starts at 6 * 64 -
        // 1024 = -640, so 640 zeros come before samples 0 to 383. For index 1030 it covers 64960
        // to 65983, across the turn at 65536.
        const int64_t at = (index + 1) * 64 - 1024 + i;
        windowed[i] = (at < 0 ? 0.0f : stream[at]) * libaec_sine_window(i, 1024);
      }
      libaec_fft* fft = nullptr;
      ASSERT_EQ(libaec_fft_create(1024, &fft), 0);
      std::vector<float> packed(1024);
      ASSERT_EQ(libaec_fft_forward(fft, windowed.data(), packed.data(), 1024), 0);
      libaec_fft_free(fft);
      libaec_unpack_spectrum(packed.data(), expected_re.data(), expected_im.data(), 1024);
    }
    for (int k = 0; k < 513; ++k) {
      // Exact equality can be asked because the expected spectrum uses the library's own window,
      // transform and unpacking; a tolerance would hide a sample taken from the wrong place.
      ASSERT_EQ(re[k], expected_re[k]) << k;
      ASSERT_EQ(im[k], expected_im[k]) << k;
    }
  }
}

TEST(FarBuffer, FinderPairsComeInArrivalOrder) {
  aec_test::FullCorePtr core = core16();
  std::vector<float> block(64, 1.0f);
  for (int i = 0; i < 3; ++i) libaec_farbuf_put_reference(core.get(), block.data(), 64);
  int64_t positions[8];
  float blocks[8][192];
  std::vector<float> near(64, 5.0f);
  // Three far blocks are waiting, but one near block yields one pair. It takes the oldest far
  // block, position 0, and the next call goes on with 1; neither jumps to the newest.
  EXPECT_EQ(libaec_farbuf_finder_pairs(core.get(), near.data(), 64, positions, blocks, 8), 1);
  EXPECT_EQ(positions[0], 0);
  EXPECT_EQ(blocks[0][0], 5.0f);
  EXPECT_EQ(libaec_farbuf_finder_pairs(core.get(), near.data(), 64, positions, blocks, 8), 1);
  EXPECT_EQ(positions[0], 1);
}

}  // namespace
