/*
 * Checks the core's numeric building blocks: Fourier transforms, 16-bit rounding, high-pass and
 * emphasis filters, and windows. Seeded random signals go through the fast and the direct
 * transforms, and the results are compared with a plain double-precision DFT or with each other.
 * The filters keep memory between calls, so they are fed one 64-sample block after another, in
 * order. The rounding and window tests use fixed tables of inputs and expected values instead.
 */
#include "aec/core_signal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <vector>

#include "aec/core.h"
#include "aec/filter_services.h"
#include "tests/src/aec/aec_test_support.h"

namespace {

using aec_test::Noise;

struct FftDeleter {
  void operator()(libaec_fft* fft) const { libaec_fft_free(fft); }
};
using FftPtr = std::unique_ptr<libaec_fft, FftDeleter>;

// Returns null when creation fails, so tests can check for an accepted length by comparing with
// nullptr.
FftPtr makeFft(int n) {
  libaec_fft* fft = nullptr;
  return libaec_fft_create(n, &fft) == 0 ? FftPtr(fft) : nullptr;
}

std::vector<float> randomSignal(int n, uint64_t seed) {
  Noise noise(seed);
  std::vector<float> x(n);
  for (float& v : x) v = static_cast<float>(3000.0 * noise.uniform());
  return x;
}

TEST(CoreFft, CreationAcceptsPowersOfTwoUpTo1024) {
  for (int n : {2, 4, 64, 128, 256, 512, 1024}) EXPECT_NE(makeFft(n), nullptr) << n;
  // 96 and 1536 are not powers of two, 0 and 1 are too short, and 2048 is a power of two beyond
  // the limit.
  for (int n : {0, 1, 3, 96, 1536, 2048}) EXPECT_EQ(makeFft(n), nullptr) << n;
  // Starts non-null to show that a refused length clears the caller's pointer.
  libaec_fft* fft = reinterpret_cast<libaec_fft*>(1);
  EXPECT_EQ(libaec_fft_create(96, &fft), LIBAEC_ERR_UNSPECIFIED);
  EXPECT_EQ(fft, nullptr);
  EXPECT_EQ(libaec_fft_create(64, nullptr), LIBAEC_ERR_UNSPECIFIED);
  libaec_fft_free(nullptr);
}

TEST(CoreFft, ForwardIsPackedAndInverseReturnsTheSignal) {
  for (int n = 2; n <= 1024; n *= 2) {
    SCOPED_TRACE(n);
    FftPtr fft = makeFft(n);
    const std::vector<float> x = randomSignal(n, n);
    std::vector<float> packed(n);
    ASSERT_EQ(libaec_fft_forward(fft.get(), x.data(), packed.data(), n), 0);
    const auto reference = aec_test::naiveDft(std::vector<double>(x.begin(), x.end()));
    // A bin sums n samples, so the permitted error grows with n: 3.84 for n = 128.
    const double tolerance = 1e-5 * 3000.0 * n;
    // For real input the first and the middle bin have no imaginary part. The middle bin's real
    // part therefore takes slot 1, and n floats hold the whole spectrum.
    EXPECT_NEAR(packed[0], reference[0].real(), tolerance);
    EXPECT_NEAR(packed[1], reference[n / 2].real(), tolerance);
    for (int k = 1; k < n / 2; ++k) {
      ASSERT_NEAR(packed[2 * k], reference[k].real(), tolerance);
      // The packed layout stores the imaginary part with its sign flipped against the reference.
      // libaec_dft_split, tested below, does not flip it, so the two outputs cannot be mixed
      // without a sign change.
      ASSERT_NEAR(packed[2 * k + 1], -reference[k].imag(), tolerance);
    }
    // The caller scales by 2/N; the inverse gives N/2 times the signal.
    for (float& v : packed) v *= 2.0f / n;
    std::vector<float> back(n);
    ASSERT_EQ(libaec_fft_inverse(fft.get(), packed.data(), back.data(), n), 0);
    for (int i = 0; i < n; ++i) ASSERT_NEAR(back[i], x[i], 0.05) << i;
  }
}

TEST(CoreFft, TransformsRefuseAMismatchedLength) {
  FftPtr fft = makeFft(128);
  std::vector<float> in(256, 0.0f), out(256, 0.0f);
  // The length must equal the one given at creation; a smaller power of two is refused as well.
  // The buffers hold 256 floats, enough for the largest length tried here.
  EXPECT_EQ(libaec_fft_forward(fft.get(), in.data(), out.data(), 64), LIBAEC_ERR_UNSPECIFIED);
  EXPECT_EQ(libaec_fft_forward(fft.get(), nullptr, out.data(), 128), LIBAEC_ERR_UNSPECIFIED);
  EXPECT_EQ(libaec_fft_forward(nullptr, in.data(), out.data(), 128), LIBAEC_ERR_UNSPECIFIED);
  EXPECT_EQ(libaec_fft_inverse(fft.get(), in.data(), out.data(), 256), LIBAEC_ERR_UNSPECIFIED);
  EXPECT_EQ(libaec_fft_inverse(fft.get(), in.data(), nullptr, 128), LIBAEC_ERR_UNSPECIFIED);
}

TEST(CoreFft, DirectTransformsMatchTheFft) {
  for (int n : {8, 96, 128, 192, 384}) {
    SCOPED_TRACE(n);
    const std::vector<float> x = randomSignal(n, 3 * n);
    const auto reference = aec_test::naiveDft(std::vector<double>(x.begin(), x.end()));
    std::vector<float> re(n / 2 + 1), im(n / 2 + 1);
    libaec_dft_split(x.data(), re.data(), im.data(), n);
    // Compared exactly, because the function must deliver true zeros at both ends. The reference
    // may carry rounding residue there, so the loop skips these two bins for the imaginary part.
    EXPECT_EQ(im[0], 0.0f);
    EXPECT_EQ(im[n / 2], 0.0f);
    for (int k = 0; k <= n / 2; ++k) {
      ASSERT_NEAR(re[k], reference[k].real(), 0.05);
      if (k > 0 && k < n / 2) {
        ASSERT_NEAR(im[k], reference[k].imag(), 0.05);
      }
    }
  }
}

TEST(CoreFft, PackedTransformUsesTheCoresHandlesOrFallsBack) {
  aec_test::CorePtr core = aec_test::makeCore();  // 16 kHz: frame_len 128.
  ASSERT_NE(core, nullptr);
  const std::vector<float> x128 = randomSignal(128, 11);
  const std::vector<float> x512 = randomSignal(512, 12);
  std::vector<float> direct128(128), direct512(512), viaFft(512);
  // Without handles: the direct transform in packed layout.
  ASSERT_EQ(libaec_fft_packed_or_dft(core.get(), x128.data(), direct128.data(), 128), 0);
  ASSERT_EQ(libaec_fft_packed_or_dft(core.get(), x512.data(), direct512.data(), 512), 0);
  // With handles of 128 and 512 on the core, the same calls can use the FFT. The close match with
  // the earlier direct results shows that order, sign and scale do not depend on which path runs.
  ASSERT_EQ(libaec_fft_create(128, &core->fft_frame), 0);
  ASSERT_EQ(libaec_fft_create(512, &core->fft_nlp_a), 0);
  ASSERT_EQ(libaec_fft_packed_or_dft(core.get(), x128.data(), viaFft.data(), 128), 0);
  for (int i = 0; i < 128; ++i) ASSERT_NEAR(viaFft[i], direct128[i], 0.1) << i;
  ASSERT_EQ(libaec_fft_packed_or_dft(core.get(), x512.data(), viaFft.data(), 512), 0);
  for (int i = 0; i < 512; ++i) ASSERT_NEAR(viaFft[i], direct512[i], 0.2) << i;
  // A length neither handle has still gets the direct transform.
  std::vector<float> x96 = randomSignal(96, 13), out96(96), reference96(96);
  ASSERT_EQ(libaec_fft_packed_or_dft(core.get(), x96.data(), out96.data(), 96), 0);
  libaec_dft_packed(x96.data(), reference96.data(), 96);
  for (int i = 0; i < 96; ++i) ASSERT_NEAR(out96[i], reference96[i], 0.05) << i;
}

TEST(CoreSignal, QuantiserClampsAndRoundsTiesToEven) {
  const std::pair<float, int16_t> cases[] = {
      {40000.0f, 32767}, {-40000.0f, -32768}, {32767.4f, 32767}, {-32768.6f, -32768},
      {2.5f, 2},         {3.5f, 4},           {-2.5f, -2},       {0.49f, 0},
      {-0.51f, -1},      {NAN, 0},            {INFINITY, 32767}, {-INFINITY, -32768},
  };
  for (auto [in, expected] : cases) {
    int16_t out = 99;
    libaec_quantise16(&in, &out, 1);
    EXPECT_EQ(out, expected) << in;
  }
  // The same answers in a longer block, where most samples are done several at a time: each case
  // at every position of 0..30, between ordinary values.
  const int count = static_cast<int>(std::size(cases));
  // The twelve cases are laid in a row from each start position and wrap round at 31. Every case
  // thus passes through every place in the block, including the odd samples left at the end. The
  // sample just after the row must still come out as 7.
  for (int position = 0; position < 31; ++position) {
    std::vector<float> in(31, 7.0f);
    std::vector<int16_t> out(31, 99);
    for (int c = 0; c < count; ++c) {
      in[(position + c) % 31] = cases[c].first;
    }
    libaec_quantise16(in.data(), out.data(), 31);
    for (int c = 0; c < count; ++c) {
      EXPECT_EQ(out[(position + c) % 31], cases[c].second) << cases[c].first << " at " << position;
    }
    EXPECT_EQ(out[(position + count) % 31], 7);
  }
}

TEST(CoreSignal, HighPassRemovesAConstantAndPassesSpeechBand) {
  aec_test::CorePtr core = aec_test::makeCore({}, /*with_io=*/true);
  std::vector<float> in(64, 1000.0f), out(64);
  for (int block = 0; block < 100; ++block) libaec_highpass(core.get(), in.data(), out.data(), 64);
  for (float v : out) EXPECT_NEAR(v, 0.0f, 0.5f);
  // A 1 kHz tone passes at about its level.
  double sum = 0.0;
  for (int block = 0; block < 100; ++block) {
    // The period is 16 samples, which is 1 kHz at 16 kHz. Counting from block * 64 keeps the phase
    // continuous across blocks; a jump would add other frequencies.
    for (int i = 0; i < 64; ++i) in[i] = static_cast<float>(1000.0 * std::sin(2.0 * M_PI * (block * 64 + i) / 16.0));
    libaec_highpass(core.get(), in.data(), out.data(), 64);
    // The filter still remembers the constant from the first part, so the first 50 blocks are left
    // to settle and only the last 50 are measured.
    if (block >= 50) {
      for (float v : out) sum += v * v;
    }
  }
  EXPECT_NEAR(std::sqrt(sum / (50 * 64)), 1000.0 / std::sqrt(2.0), 20.0);
}

TEST(CoreSignal, DeEmphasisUndoesPreEmphasisAcrossBlocks) {
  aec_test::CorePtr core = aec_test::makeCore();
  const std::vector<float> x = randomSignal(640, 21);
  std::vector<float> y(640);
  // Each direction has its own memory, carried from block to block. Sharing or resetting one would
  // cause errors at the block edges.
  float pre_memory = 0.0f;
  float de_memory = 0.0f;
  for (int b = 0; b < 10; ++b) {
    libaec_preemphasis(core.get(), &pre_memory, x.data() + 64 * b, y.data() + 64 * b, 64);
    libaec_deemphasis(core.get(), &de_memory, y.data() + 64 * b, 64);
  }
  for (int i = 0; i < 640; ++i) ASSERT_NEAR(y[i], x[i], 0.05) << i;
  // The de-emphasis memory is the last output sample, from which the next block continues.
  EXPECT_EQ(de_memory, y[639]);
}

TEST(CoreSignal, WindowValuesFollowTheFrameLength) {
  EXPECT_EQ(libaec_window(-1, 128), 0.0f);
  EXPECT_EQ(libaec_window(128, 128), 0.0f);
  EXPECT_EQ(libaec_window(0, 128), 0.0f);
  EXPECT_NEAR(libaec_window(64, 128), 1.0f, 1e-7);
  // The expected values at 128, 512 and 1024 fit sqrt(128 / N) * sin(pi * i / N): index 0 is
  // exactly zero and the peak falls as the frame grows. Lengths 64 and 96 use sin((i + 0.5) * pi /
  // N) instead, unscaled and non-zero at index 0.
  EXPECT_NEAR(libaec_window(256, 512), 0.5f, 1e-7);  // sqrt(128/512).
  // The common lengths come from a table held to six decimals.
  EXPECT_EQ(libaec_sine_window(1, 128), 0.024541f);
  EXPECT_EQ(libaec_sine_window(512, 1024), 0.353553f);
  EXPECT_FLOAT_EQ(libaec_sine_window(5, 64), std::sin(5.5 * M_PI / 64));
  EXPECT_NEAR(libaec_window(0, 96), std::sin(0.5 * M_PI / 96), 1e-7);
  EXPECT_NEAR(libaec_window(47, 96), std::sin(47.5 * M_PI / 96), 1e-7);
  // A zero length gives 0 instead of a division by zero.
  EXPECT_EQ(libaec_sine_window(5, 0), 0.0f);
}

}  // namespace
