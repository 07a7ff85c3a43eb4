// The fixed digital gain control: its generated tables, the limiter and the envelope.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "aec/agc.h"
#include "aec/tovrela_aec.h"
#include "tests/src/aec/aec_test_support.h"

namespace {

// Lets the smart pointer release the handle through the library's own free function, so a test
// that returns early from a failed ASSERT still gives it back.
struct AgcDeleter {
  void operator()(libaec_agc* agc) const { libaec_agc_free(agc); }
};
using AgcPtr = std::unique_ptr<libaec_agc, AgcDeleter>;

AgcPtr makeAgc(int rate = 16000) {
  libaec_agc* agc = nullptr;
  // A check that fails here can't end the test, because ASSERT needs a function returning void.
  // The caller then gets whatever pointer the call left, which may be null.
  EXPECT_EQ(libaec_agc_create(rate, &agc), 0);
  return AgcPtr(agc);
}

TEST(Agc, GeneratedTablesMatchTheStoredOnes) {
  const int32_t on[32] = {22890,  32862,  65544,  65544,  65708,  82876,  104796, 131376,
                          165392, 205968, 243352, 257816, 260592, 260984, 261040, 261040,
                          261040, 261040, 261040, 261040, 261008, 261040, 261040, 261008,
                          261040, 261040, 261008, 261040, 261040, 261008, 261040, 261040};
  int32_t table[32];
  ASSERT_EQ(libaec_agc_generate_table(table, 12, 6, 1, 20), 0);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(table[i], on[i]) << i;
  // Clearing the fourth argument changes just the first two entries: 22890 becomes 65530 and 32862
  // becomes 65544. From entry 2 on both tables agree, so the loop below starts there.
  ASSERT_EQ(libaec_agc_generate_table(table, 12, 6, 0, 20), 0);
  EXPECT_EQ(table[0], 65530);  // Only with 32-bit wrap-around.
  EXPECT_EQ(table[1], 65544);
  for (int i = 2; i < 32; ++i) EXPECT_EQ(table[i], on[i]) << i;

  AgcPtr agc = makeAgc();
  ASSERT_NE(agc, nullptr);
  EXPECT_EQ(agc->limiter, 0);  // The second configuration stays.
  EXPECT_EQ(agc->gain_table[0], 65530);
  EXPECT_EQ(agc->mode, 3);
}

TEST(Agc, CreationAndArgumentChecks) {
  // A deliberately bogus non-null pointer: the check for null below passes only if a failed create
  // overwrites it.
  libaec_agc* agc = reinterpret_cast<libaec_agc*>(1);
  EXPECT_EQ(libaec_agc_create(8000, &agc), LIBAEC_ERR_BAD_LAYOUT);
  EXPECT_EQ(agc, nullptr);
  EXPECT_EQ(libaec_agc_create(16000, nullptr), LIBAEC_ERR_NULL_ARGUMENT);
  AgcPtr ok = makeAgc(48000);
  std::vector<int16_t> block(160);
  // Half a block is refused, as 160 samples make up the block in the accepted calls here.
  EXPECT_EQ(libaec_agc_process(ok.get(), block.data(), block.data(), 80), LIBAEC_ERR_UNSPECIFIED);
  EXPECT_EQ(libaec_agc_configure(ok.get(), 32, 12, 0, 20), LIBAEC_ERR_UNSPECIFIED);
  EXPECT_EQ(libaec_agc_configure(ok.get(), 6, 12, 2, 20), LIBAEC_ERR_UNSPECIFIED);
  EXPECT_EQ(libaec_agc_analyze(ok.get(), block.data(), 160), 0);
  const int16_t* bands[4] = {block.data(), block.data(), block.data(), block.data()};
  EXPECT_EQ(libaec_agc_analyze_bands(ok.get(), bands, 4), LIBAEC_ERR_UNSPECIFIED);
}

TEST(Agc, FullScaleIsLimitedWithoutWrapping) {
  AgcPtr agc = makeAgc();
  std::vector<int16_t> in(160);
  std::vector<int16_t> out(160);
  for (int b = 0; b < 50; ++b) {
    for (int i = 0; i < 160; ++i) in[i] = i % 2 == 0 ? 32767 : -32768;
    ASSERT_EQ(libaec_agc_process(agc.get(), in.data(), out.data(), 160), 0);
    for (int i = 0; i < 160; ++i) {
      // A sample that wrapped would come out with the opposite sign and make the product negative.
      // Zero passes. The largest product, -32768 times -32768, is 2^30 and fits an int.
      ASSERT_GE(static_cast<int>(out[i]) * in[i], 0) << "block " << b << " sample " << i;
    }
  }
  EXPECT_LT(agc->gain, 2 * 65536);
}

TEST(Agc, SilenceRaisesTheGainTowardTheLowLevelEntries) {
  AgcPtr agc = makeAgc();
  std::vector<int16_t> silence(160, 0);
  std::vector<int16_t> out(160);
  // At 16 kHz 200 blocks of 160 samples are two seconds, time for the gain to climb.
  for (int b = 0; b < 200; ++b) {
    ASSERT_EQ(libaec_agc_process(agc.get(), silence.data(), out.data(), 160), 0);
  }
  EXPECT_GT(agc->gain, 65536);
  EXPECT_LE(agc->gain, agc->gain_table[31]);
  // A quiet tone comes out louder.
  std::vector<int16_t> tone(160);
  // The phase restarts in each block, and both buffers are overwritten each time, so the energies
  // below compare the last block alone.
  for (int b = 0; b < 20; ++b) {
    for (int i = 0; i < 160; ++i) tone[i] = static_cast<int16_t>(300.0 * std::sin(0.3 * i));
    ASSERT_EQ(libaec_agc_process(agc.get(), tone.data(), out.data(), 160), 0);
  }
  double in_energy = 0.0;
  double out_energy = 0.0;
  for (int i = 0; i < 160; ++i) {
    in_energy += static_cast<double>(tone[i]) * tone[i];
    out_energy += static_cast<double>(out[i]) * out[i];
  }
  EXPECT_GT(out_energy, in_energy);
}

TEST(Agc, FarEndDetectorCountsBlocks) {
  AgcPtr agc = makeAgc();
  aec_test::Noise noise(4);
  std::vector<int16_t> far(160);
  for (int b = 0; b < 12; ++b) {
    for (int16_t& v : far) v = static_cast<int16_t>(8000.0 * noise.gaussian());
    ASSERT_EQ(libaec_agc_add_farend(agc.get(), far.data(), 160), 0);
  }
  // Twelve blocks went in, so the counter must have passed 10 by counting nearly all of them.
  EXPECT_GT(agc->far_vad.counter, 10);
  EXPECT_EQ(libaec_agc_add_farend(agc.get(), far.data(), 100), LIBAEC_ERR_UNSPECIFIED);
}

TEST(Agc, SquareRootIsCloseToTheTrueOne) {
  // The result is 16-bit: values up to about 2^30 fit.
  for (int32_t v : {1, 2, 100, 4096, 65536, 1000000, 123456789, 1000000000}) {
    // The tolerance is 2 up to a root of 1000 and 0.2 percent above it: for 1000000000 the root is
    // about 31623 and the allowance about 63.
    EXPECT_NEAR(libaec_agc_sqrt(v), std::sqrt(static_cast<double>(v)),
                std::max(2.0, 0.002 * std::sqrt(static_cast<double>(v))))
        << v;
  }
  EXPECT_EQ(libaec_agc_sqrt(0), 0);
}

}  // namespace
