/*
 * Tests the conversion of audio to 16 kHz, both block by block and in portions of 10 ms. A record
 * is made for one input rate, which settles its conversion; a call then takes a block and reports
 * through its count how many samples it delivered, which can be 0 while input is still being
 * collected. State carries over from call to call, so a record has to be fed one continuous signal
 * in order.
 */
#include "aec/to16k.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "aec/tovrela_aec.h"

namespace {

struct To16kDeleter {
  void operator()(libaec_to16k* r) const { libaec_to16k_free(r); }
};
using To16kPtr = std::unique_ptr<libaec_to16k, To16kDeleter>;

// The smart pointer takes over the record on success; for rates that creation refuses the result
// is null.
To16kPtr make(int in_rate, int out_rate = 16000) {
  libaec_to16k* record = nullptr;
  return libaec_to16k_create(in_rate, out_rate, &record) == 0 ? To16kPtr(record) : nullptr;
}

TEST(To16k, CreationKnowsItsConversions) {
  struct Case {
    int in_rate;
    int out_rate;
    int32_t result;
    int mode;
  };
  // Rates that are positive but unsupported give the bad-rate code, while zero and negative ones
  // give the unspecified code.
  const Case cases[] = {
      {32000, 16000, 0, LIBAEC_TO16K_FROM_32K}, {48000, 16000, 0, LIBAEC_TO16K_FROM_48K},
      {24000, 16000, 0, LIBAEC_TO16K_RESAMPLED}, {16000, 16000, 0, LIBAEC_TO16K_SAME_RATE},
      {44100, 16000, LIBAEC_ERR_BAD_RATE, 0},    {48000, 8000, LIBAEC_ERR_BAD_RATE, 0},
      {0, 16000, LIBAEC_ERR_UNSPECIFIED, 0},     {48000, -1, LIBAEC_ERR_UNSPECIFIED, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in_rate);
    // A made-up value that is not null, so the null expected after a refusal must have been
    // written by the call.
    libaec_to16k* record = reinterpret_cast<libaec_to16k*>(1);
    EXPECT_EQ(libaec_to16k_create(c.in_rate, c.out_rate, &record), c.result);
    if (c.result != 0) {
      EXPECT_EQ(record, nullptr);
      continue;
    }
    EXPECT_EQ(record->mode, c.mode);
    libaec_to16k_free(record);
  }
  EXPECT_EQ(libaec_to16k_create(48000, 16000, nullptr), LIBAEC_ERR_NULL_ARGUMENT);
  libaec_to16k_free(nullptr);
}

TEST(To16k, FinderBlocksAreDecimatedByTheRateRatio) {
  To16kPtr r32 = make(32000);
  std::vector<float> in(480, 0.0f), out(480, -1.0f);
  int32_t count = -1;
  ASSERT_EQ(libaec_to16k_block(r32.get(), in.data(), 128, out.data(), 480, &count), 0);
  EXPECT_EQ(count, 64);
  To16kPtr r48 = make(48000);
  // 190 is not a multiple of 3. The count is set to 0 even on a refusal, so a caller that goes by
  // the count alone takes no samples.
  EXPECT_EQ(libaec_to16k_block(r48.get(), in.data(), 190, out.data(), 480, &count),
            LIBAEC_ERR_UNSPECIFIED);
  EXPECT_EQ(count, 0);
  // 192 / 3 = 64 results do not fit into 63 places.
  EXPECT_EQ(libaec_to16k_block(r48.get(), in.data(), 192, out.data(), 63, &count),
            LIBAEC_ERR_UNSPECIFIED);
  // 483 is a multiple of 3 and its 161 results would fit, so it is the input length itself that is
  // over the limit. It has to be refused before any reading, as the array holds 480.
  EXPECT_EQ(libaec_to16k_block(r48.get(), in.data(), 483, out.data(), 480, &count),
            LIBAEC_ERR_UNSPECIFIED);
  ASSERT_EQ(libaec_to16k_block(r48.get(), in.data(), 192, out.data(), 64, &count), 0);
  EXPECT_EQ(count, 64);
  To16kPtr same = make(16000);
  // With equal rates the samples are passed through, so the ramp's last value, 63, has to arrive
  // in the last place.
  for (int i = 0; i < 64; ++i) in[i] = static_cast<float>(i);
  ASSERT_EQ(libaec_to16k_block(same.get(), in.data(), 64, out.data(), 64, &count), 0);
  EXPECT_EQ(count, 64);
  EXPECT_EQ(out[63], 63.0f);
  EXPECT_EQ(libaec_to16k_block(same.get(), in.data(), 64, out.data(), 63, &count),
            LIBAEC_ERR_UNSPECIFIED);
  EXPECT_EQ(libaec_to16k_block(nullptr, in.data(), 64, out.data(), 64, &count),
            LIBAEC_ERR_NULL_ARGUMENT);
  EXPECT_EQ(count, 0);
}

// Level in dB of a tone after block-wise decimation, once the filter has settled.
double decimatedLevel(int rate, double frequency, double phase = 0.0) {
  To16kPtr r = make(rate);
  // 4 ms of input: 128 samples at 32 kHz or 192 at 48 kHz, both of which come out as 64.
  const int block = rate / 250;
  std::vector<float> in(block), out(block);
  double sum = 0.0;
  int counted = 0;
  for (int b = 0; b < 200; ++b) {
    for (int i = 0; i < block; ++i) {
      // Time runs on across blocks through b * block + i. Starting over in each block would put
      // phase jumps, and so other frequencies, into the tone.
      in[i] = static_cast<float>(
          std::sin(2.0 * M_PI * frequency * (b * block + i) / rate + phase));
    }
    int32_t count = 0;
    libaec_to16k_block(r.get(), in.data(), block, out.data(), block, &count);
    // The first 20 blocks, 80 ms, are fed because they fill the filter's state, but they are not
    // measured.
    if (b < 20) continue;
    for (int i = 0; i < count; ++i) sum += out[i] * out[i];
    counted += count;
  }
  // 0.5 is the mean power of a unit sine, so a tone that passes unchanged reads 0 dB.
  return 10.0 * std::log10(sum / counted / 0.5);
}

TEST(To16k, DecimatorsPassSpeechAndStopAliases) {
  for (int rate : {32000, 48000}) {
    SCOPED_TRACE(rate);
    // Unity gain at DC: a constant 1 has twice the power of a unit sine.
    EXPECT_NEAR(decimatedLevel(rate, 0.0, M_PI / 2), 10.0 * std::log10(2.0), 1e-4);
    EXPECT_NEAR(decimatedLevel(rate, 1000.0), 0.0, 0.1);
    EXPECT_GT(decimatedLevel(rate, 7000.0), -1.5);
    // 8 kHz lands on the output's Nyquist frequency, where one phase alone can vanish; the
    // powers of two phases a quarter period apart add up to the filter's gain.
    const double at_8k =
        10.0 * std::log10(std::pow(10.0, decimatedLevel(rate, 8000.0) / 10.0) +
                          std::pow(10.0, decimatedLevel(rate, 8000.0, M_PI / 2) / 10.0)) -
        10.0 * std::log10(2.0);
    // With a filter gain g, one phase reads 2 g^2 cos^2 against the sine's half and the other 2
    // g^2 sin^2. They add up to 2 g^2, and taking off 10 log10(2) leaves g^2 in dB, wanted within
    // 1 dB of -9.5.
    EXPECT_LT(at_8k, -8.5);
    EXPECT_GT(at_8k, -10.5);
    // Tones above 8 kHz fold back into the output band, 9000 Hz to 7000 Hz for example, where they
    // can no longer be told from speech.
    for (double f = 9000.0; f < rate / 2.0; f += 500.0) {
      EXPECT_LT(decimatedLevel(rate, f), -45.0) << f;
    }
  }
}

TEST(To16k, TwentyFourKilohertzBlocksWaitForTenMilliseconds) {
  To16kPtr r = make(24000);
  std::vector<float> in(96, 100.0f), out(64);
  // Input is converted in groups of 240 samples, 10 ms, which give 160. Two calls bring 192, too
  // few; the third makes 288, so 160 are queued and 64 delivered. The queue then holds 96, 32, 128
  // after the next group, 64 and 0, and call 8 completes another group just in time.
  const int expected[] = {0, 0, 64, 64, 64, 64, 64, 64, 64};
  for (int call = 0; call < 9; ++call) {
    int32_t count = -1;
    ASSERT_EQ(libaec_to16k_block(r.get(), in.data(), 96, out.data(), 64, &count), 0);
    EXPECT_EQ(count, expected[call]) << "call " << call + 1;
  }
  // Blocks must hold whole groups of three samples.
  int32_t count = 0;
  EXPECT_EQ(libaec_to16k_block(r.get(), in.data(), 95, out.data(), 64, &count),
            LIBAEC_ERR_UNSPECIFIED);
}

TEST(To16k, LargeTwentyFourKilohertzBlocksDoNotOverrunTheQueue) {
  To16kPtr r = make(24000);
  // 480 samples are two whole groups and give 320 results, so a call takes out as much as it puts
  // in. Over fifty calls, anything left behind in the queue would add up.
  std::vector<float> in(480, 1.0f), out(320);
  for (int call = 0; call < 50; ++call) {
    int32_t count = -1;
    ASSERT_EQ(libaec_to16k_block(r.get(), in.data(), 480, out.data(), 320, &count), 0) << call;
    EXPECT_EQ(count, 320);
  }
}

TEST(To16k, TapConverterDeliversEveryTenMilliseconds) {
  To16kPtr r = make(48000);
  std::vector<float> in(192, 0.0f), out(160);
  std::vector<int> delivering;
  for (int call = 1; call <= 10; ++call) {
    int32_t count = -1;
    ASSERT_EQ(libaec_to16k_10ms(r.get(), in.data(), 192, out.data(), &count), 0);
    if (count == 160) delivering.push_back(call);
    EXPECT_TRUE(count == 0 || count == 160);
  }
  // 10 ms are 480 input samples and a call brings 192. Call 3 reaches 576 and leaves 96 over, call
  // 5 then reaches 480 exactly, and the pattern repeats with calls 8 and 10.
  EXPECT_EQ(delivering, (std::vector<int>{3, 5, 8, 10}));
  int32_t count = 0;
  std::vector<float> big(961, 0.0f);
  EXPECT_EQ(libaec_to16k_10ms(r.get(), big.data(), 961, out.data(), &count),
            LIBAEC_ERR_UNSPECIFIED);
  EXPECT_EQ(libaec_to16k_10ms(r.get(), big.data(), -1, out.data(), &count),
            LIBAEC_ERR_UNSPECIFIED);
  EXPECT_EQ(libaec_to16k_10ms(r.get(), nullptr, 10, out.data(), &count), LIBAEC_ERR_NULL_ARGUMENT);
}

}  // namespace
