/*
 * Checks the pre-emphasis, the sums and the plain transforms against values worked out by hand, a
 * naive DFT and the FFT plan. The packed layout is tied down in two steps: first against the
 * separate real and imaginary arrays, then slot by slot against the plan's output. Lengths that
 * are not powers of two are included, since the plain transforms have to take them.
 */
#include "aec/filter_services.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "aec/real_fft.h"
#include "tests/src/aec/aec_test_support.h"

namespace {

TEST(FilterServices, PreEmphasisKeepsTheLastInputAsMemory) {
  aec_test::CorePtr variant1 = aec_test::makeCore([](libaec_config& c) { c.core_variant = 1; });
  std::vector<float> in = {1.0f, -2.0f, 3.0f}, out(3);
  float memory = 9.0f;
  libaec_preemphasis(variant1.get(), &memory, in.data(), out.data(), 3);
  EXPECT_EQ(out, in);  // Coefficient 0 copies.
  EXPECT_EQ(memory, 3.0f);

  aec_test::CorePtr variant0 = aec_test::makeCore();
  memory = 10.0f;
  // Output overwrites input here, so the previous sample must be saved before it is replaced.
  // in[0] becomes 1 - 9.8 = -8.8, but in[1] still needs the old 1: -2 - 0.98 = -2.98. The memory
  // likewise ends as the raw 3, not as the filtered 4.96.
  libaec_preemphasis(variant0.get(), &memory, in.data(), in.data(), 3);  // In place.
  EXPECT_FLOAT_EQ(in[0], 1.0f - 0.98f * 10.0f);
  EXPECT_FLOAT_EQ(in[1], -2.0f - 0.98f * 1.0f);
  EXPECT_FLOAT_EQ(in[2], 3.0f + 0.98f * 2.0f);
  EXPECT_EQ(memory, 3.0f);
  // With no samples there is no last input, so the memory must stay as it was.
  libaec_preemphasis(variant0.get(), &memory, in.data(), out.data(), 0);
  EXPECT_EQ(memory, 3.0f);
  // Nothing is compared after this call; the test only needs it to return with a null memory.
  libaec_preemphasis(variant0.get(), nullptr, in.data(), out.data(), 3);
}

TEST(FilterServices, SumsAndProducts) {
  std::vector<float> a(11), b(11);
  // Eleven is no multiple of 4 or 8, so a loop working in groups must handle the rest as well. The
  // dot product is -308, and the energy is 1 + 4 + ... + 121 = 506.
  for (int i = 0; i < 11; ++i) {
    a[i] = static_cast<float>(i + 1);
    b[i] = static_cast<float>(2 - i);
  }
  double dot = 0.0;
  for (int i = 0; i < 11; ++i) dot += a[i] * b[i];
  EXPECT_FLOAT_EQ(libaec_dot(a.data(), b.data(), 11), static_cast<float>(dot));
  EXPECT_FLOAT_EQ(libaec_dot_from(a.data(), b.data(), 11, 5.0f), static_cast<float>(dot + 5.0));
  EXPECT_DOUBLE_EQ(libaec_energy(a.data(), 11), 506.0);
  std::vector<float> power(11);
  libaec_power_spectrum(a.data(), b.data(), power.data(), 11);
  EXPECT_FLOAT_EQ(power[3], 4.0f * 4.0f + 1.0f);
}

TEST(FilterServices, PlainDftOfAConstantHasOnlyDc) {
  for (int l : {8, 96, 128}) {
    std::vector<float> x(l, 3.0f), re(l / 2 + 1), im(l / 2 + 1);
    libaec_dft(x.data(), re.data(), im.data(), l);
    EXPECT_NEAR(re[0], 3.0f * l, 1e-3);
    EXPECT_EQ(im[0], 0.0f);
    EXPECT_EQ(im[l / 2], 0.0f);
    for (int k = 1; k <= l / 2; ++k) {
      EXPECT_NEAR(re[k], 0.0f, 1e-3) << k;
      EXPECT_NEAR(im[k], 0.0f, 1e-3) << k;
    }
  }
}

TEST(FilterServices, PlainTransformsMatchTheReferenceAndInvert) {
  for (int l : {2, 10, 96, 128, 192, 256}) {
    SCOPED_TRACE(l);
    aec_test::Noise noise(l);
    std::vector<float> x(l);
    for (float& v : x) v = static_cast<float>(2000.0 * noise.uniform());
    const auto reference = aec_test::naiveDft(std::vector<double>(x.begin(), x.end()));
    std::vector<float> re(l / 2 + 1), im(l / 2 + 1), packed(l), back(l);
    libaec_dft(x.data(), re.data(), im.data(), l);
    libaec_dft_packed(x.data(), packed.data(), l);
    for (int k = 0; k <= l / 2; ++k) {
      ASSERT_NEAR(re[k], reference[k].real(), 0.05);
      // Bins 0 and l/2 of a real signal have no imaginary part, so the packed form uses slot 1 for
      // the real part of bin l/2. Between them the imaginary part is stored with its sign turned.
      if (k > 0 && k < l / 2) {
        ASSERT_NEAR(im[k], reference[k].imag(), 0.05);
        ASSERT_EQ(packed[2 * k], re[k]);
        ASSERT_EQ(packed[2 * k + 1], -im[k]);
      }
    }
    EXPECT_EQ(packed[0], re[0]);
    if (l > 2) {
      EXPECT_EQ(packed[1], re[l / 2]);
    }
    // The inverse brings back x itself, so the division by l belongs to it and callers must not
    // scale again.
    libaec_idft(re.data(), im.data(), back.data(), l);
    for (int i = 0; i < l; ++i) ASSERT_NEAR(back[i], x[i], 0.02) << i;
  }
}

TEST(FilterServices, PackedDftAgreesWithTheFftPlan) {
  const int l = 256;
  aec_test::Noise noise(99);
  std::vector<float> x(l), direct(l), fast(l);
  for (float& v : x) v = static_cast<float>(noise.uniform());
  libaec_dft_packed(x.data(), direct.data(), l);
  libaec_fft_plan* plan = libaec_fft_plan_create(l);
  libaec_fft_plan_packed(plan, x.data(), fast.data());
  libaec_fft_plan_free(plan);
  for (int i = 0; i < l; ++i) ASSERT_NEAR(direct[i], fast[i], 1e-4) << i;
}

}  // namespace
