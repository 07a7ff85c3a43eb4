/*
 * Tests the real FFT plan against a naive DFT, a direct inverse sum, known spectra and numpy. A
 * plan is created for one size, held by PlanPtr, and passed with plain arrays to the packed or the
 * split transforms; the split form uses two arrays of n / 2 + 1 values, the packed form a single
 * array of n. stockhamReference borrows the plan's own twiddles, because its result must match
 * exactly and not within a tolerance.
 */
#include "aec/real_fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <vector>

#include "tests/src/aec/aec_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

using aec_test::naiveDft;
using aec_test::Noise;

struct PlanDeleter {
  void operator()(libaec_fft_plan* plan) const { libaec_fft_plan_free(plan); }
};
using PlanPtr = std::unique_ptr<libaec_fft_plan, PlanDeleter>;

// Tells whether n / 2 has no prime factor above 5: for 12 the half 6 goes to 3 and then 1, for 14
// the half stays at 7. n must be at least 2, as a half of 0 would divide without end.
bool halfIsSmooth(int n) {
  int h = n / 2;
  for (int p : {2, 3, 5}) {
    while (h % p == 0) h /= p;
  }
  return h == 1;
}

// Every size the plan accepts up to 1024.
std::vector<int> plannableSizes() {
  std::vector<int> sizes;
  for (int n = 2; n <= 1024; n += 2) {
    if (halfIsSmooth(n)) sizes.push_back(n);
  }
  return sizes;
}

std::vector<float> randomSignal(int n, uint64_t seed) {
  Noise noise(seed);
  std::vector<float> x(n);
  for (float& v : x) v = static_cast<float>(1000.0 * noise.uniform());
  return x;
}

double rms(const std::vector<std::complex<double>>& x) {
  double sum = 0.0;
  for (const auto& v : x) sum += std::norm(v);
  return std::sqrt(sum / x.size());
}

TEST(RealFftPlan, BuildsOnlySizesWithSmallFactors) {
  struct Case {
    int n;
    bool builds;
    std::vector<int> factors;  // (radix, remaining) pairs
  };
  // For 256 the half 128 is taken apart as 4 leaving 32, 4 leaving 8, 4 leaving 2, and 2 leaving
  // 1. Size 2 has a half of 1 and so an empty list.
  const Case cases[] = {
      {2, true, {}},
      {4, true, {2, 1}},
      {8, true, {4, 1}},
      {12, true, {2, 3, 3, 1}},
      {16, true, {4, 2, 2, 1}},
      {24, true, {4, 3, 3, 1}},
      {128, true, {4, 16, 4, 4, 4, 1}},
      {256, true, {4, 32, 4, 8, 4, 2, 2, 1}},
      {320, true, {4, 40, 4, 10, 2, 5, 5, 1}},
      {480, true, {4, 60, 4, 15, 3, 5, 5, 1}},
      {512, true, {4, 64, 4, 16, 4, 4, 4, 1}},
      {960, true, {4, 120, 4, 30, 2, 15, 3, 5, 5, 1}},
      {14, false, {}},
      {22, false, {}},
      {0, false, {}},
      {1, false, {}},
      {3, false, {}},
      {-4, false, {}},
      {2 * 129140163, false, {}},  // 3^17: seventeen factors.
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    PlanPtr plan(libaec_fft_plan_create(c.n));
    ASSERT_EQ(plan != nullptr, c.builds);
    if (!plan) continue;
    EXPECT_EQ(plan->size, c.n);
    EXPECT_EQ(plan->half, c.n / 2);
    std::vector<int> factors;
    for (int i = 0; i < 16 && plan->factors[2 * i] != 0; ++i) {
      factors.push_back(plan->factors[2 * i]);
      factors.push_back(plan->factors[2 * i + 1]);
    }
    EXPECT_EQ(factors, c.factors);
  }
}

TEST(RealFftPlan, CheckedCreationLimitsTheSize) {
  EXPECT_EQ(PlanPtr(libaec_fft_plan_create_checked(1026)), nullptr);
  EXPECT_EQ(PlanPtr(libaec_fft_plan_create_checked(14)), nullptr);
  EXPECT_NE(PlanPtr(libaec_fft_plan_create_checked(1024)), nullptr);
  EXPECT_NE(PlanPtr(libaec_fft_plan_create_checked(2)), nullptr);
  libaec_fft_plan_free(nullptr);
  libaec_fft_plan_destroy(nullptr);
}

TEST(RealFftPlan, PackedTransformMatchesNaiveDftAtEverySize) {
  for (int n : plannableSizes()) {
    SCOPED_TRACE(n);
    PlanPtr plan(libaec_fft_plan_create(n));
    ASSERT_NE(plan, nullptr);
    const std::vector<float> x = randomSignal(n, n);
    std::vector<float> packed(n);
    libaec_fft_plan_packed(plan.get(), x.data(), packed.data());
    const auto reference = naiveDft(std::vector<double>(x.begin(), x.end()));
    // The allowance follows the spectrum's level and grows slowly with size as rounding errors
    // build up: sqrt(log2(n) + 1) is 1.41 at n = 2 and 3.32 at 1024.
    const double tolerance = 2e-6 * rms(reference) * std::sqrt(std::log2(n) + 1.0) + 1e-3;
    EXPECT_NEAR(packed[0], reference[0].real(), tolerance);
    // Bins 0 and n / 2 of a real signal have no imaginary part, so slot 1 is free to hold the real
    // value of bin n / 2.
    EXPECT_NEAR(packed[1], reference[n / 2].real(), tolerance);
    for (int k = 1; k < n / 2; ++k) {
      ASSERT_NEAR(packed[2 * k], reference[k].real(), tolerance) << "bin " << k;
      // The packed imaginary part has the opposite sign to the reference, while the split forward
      // transform keeps the reference's sign.
      ASSERT_NEAR(packed[2 * k + 1], -reference[k].imag(), tolerance) << "bin " << k;
    }
  }
}

// The power-of-two transform one value at a time: radix-4 stages from stride 1 (a radix-2 stage
// last for odd powers), then the split step, each value formed by the same operations in the same
// order as the plan is meant to use, with the plan's own twiddles.
std::vector<float> stockhamReference(const libaec_fft_plan& plan, const std::vector<float>& in) {
  const int n = plan.half;
  std::vector<float> xr(n), xi(n), yr(n), yi(n);
  for (int j = 0; j < n; ++j) {
    xr[j] = in[2 * j];
    xi[j] = in[2 * j + 1];
  }
  int len = n;
  int s = 1;
  // len * s stays equal to n. For a half of 128 these stages run at len 128, 32 and 8, leaving len
  // 2 and s 64 for the radix-2 stage; a half of 64 ends at len 1 and skips it.
  for (; len >= 4; len /= 4, s *= 4) {
    const int m = len / 4;
    const int step = n / len;
    for (int p = 0; p < m; ++p) {
      const libaec_complex w1 = plan.twiddles[p * step];
      const libaec_complex w2 = plan.twiddles[2 * p * step];
      const libaec_complex w3 = plan.twiddles[3 * p * step];
      for (int q = 0; q < s; ++q) {
        // Inputs lie n / 4 apart and outputs s apart, which gives natural order without a
        // bit-reversal pass. With n = 8, s = 1 and p = 1 the butterfly reads 1, 3, 5, 7 and writes
        // 4, 5, 6, 7.
        const int a = s * p + q, b = s * (p + m) + q, c = s * (p + 2 * m) + q;
        const int d = s * (p + 3 * m) + q, o = s * 4 * p + q;
        const float apc_r = xr[a] + xr[c], apc_i = xi[a] + xi[c];
        const float amc_r = xr[a] - xr[c], amc_i = xi[a] - xi[c];
        const float bpd_r = xr[b] + xr[d], bpd_i = xi[b] + xi[d];
        // This is j * (b - d): multiplying by j swaps the parts and negates the new real one, so
        // no twiddle is needed.
        const float jbmd_r = xi[d] - xi[b], jbmd_i = xr[b] - xr[d];
        // The grouping of these sums and products is part of the check. Float addition is not
        // associative, so a regrouped expression may differ in its last bit and fail the exact
        // comparison.
        yr[o] = apc_r + bpd_r;
        yi[o] = apc_i + bpd_i;
        const float t1r = amc_r - jbmd_r, t1i = amc_i - jbmd_i;
        yr[o + s] = t1r * w1.re - t1i * w1.im;
        yi[o + s] = t1r * w1.im + t1i * w1.re;
        const float t2r = apc_r - bpd_r, t2i = apc_i - bpd_i;
        yr[o + 2 * s] = t2r * w2.re - t2i * w2.im;
        yi[o + 2 * s] = t2r * w2.im + t2i * w2.re;
        const float t3r = amc_r + jbmd_r, t3i = amc_i + jbmd_i;
        yr[o + 3 * s] = t3r * w3.re - t3i * w3.im;
        yi[o + 3 * s] = t3r * w3.im + t3i * w3.re;
      }
    }
    std::swap(xr, yr);
    std::swap(xi, yi);
  }
  if (len == 2) {
    for (int q = 0; q < s; ++q) {
      yr[q] = xr[q] + xr[q + s];
      yi[q] = xi[q] + xi[q + s];
      yr[q + s] = xr[q] - xr[q + s];
      yi[q + s] = xi[q] - xi[q + s];
    }
    std::swap(xr, yr);
    std::swap(xi, yi);
  }
  std::vector<float> out(2 * n);
  // Bins 0 and n both come from the first complex value. For the input 1, 2, 3, 4 that value is 4
  // + 6j, giving the sum 10 and the alternating sum -2.
  out[0] = xr[0] + xi[0];
  out[1] = xr[0] - xi[0];
  for (int k = 1; k < n; ++k) {
    const float are = xr[k], aim = xi[k], bre = xr[n - k], bim = xi[n - k];
    const libaec_complex w = plan.split_twiddles[k];
    // t + ju is the spectrum of the odd samples, recovered from bin k and the conjugate of bin n -
    // k; the remaining halved terms are that of the even samples. At k = n / 2 both bins are the
    // same and u is zero.
    const float t = (aim + bim) * 0.5f;
    const float u = -(are - bre) * 0.5f;
    out[2 * k] = t * w.re - u * w.im + (are + bre) * 0.5f;
    out[2 * k + 1] = -(t * w.im + u * w.re + (aim - bim) * 0.5f);
  }
  return out;
}

TEST(RealFftPlan, PowerOfTwoSizesGiveTheirStagesBitForBit) {
  // Whatever width the loops run at, on this processor, every value is the one the stages give.
  for (int n = 4; n <= 1024; n *= 2) {
    SCOPED_TRACE(n);
    PlanPtr plan(libaec_fft_plan_create(n));
    ASSERT_NE(plan, nullptr);
    for (uint64_t seed : {1u, 2u}) {
      const std::vector<float> x = randomSignal(n, 31 * n + seed);
      std::vector<float> packed(n);
      libaec_fft_plan_packed(plan.get(), x.data(), packed.data());
      const std::vector<float> expected = stockhamReference(*plan, x);
      for (int i = 0; i < n; ++i) ASSERT_EQ(packed[i], expected[i]) << "value " << i;
    }
  }
}

TEST(RealFftPlan, SplitTransformsMatchNaiveDftAndInvert) {
  for (int n : plannableSizes()) {
    SCOPED_TRACE(n);
    PlanPtr plan(libaec_fft_plan_create(n));
    const std::vector<float> x = randomSignal(n, 7 * n);
    // The -1 fill makes the exact zeros expected in im[0] and im[n / 2] proof that the transform
    // writes them.
    std::vector<float> re(n / 2 + 1, -1.0f);
    std::vector<float> im(n / 2 + 1, -1.0f);
    libaec_fft_plan_forward_split(plan.get(), x.data(), re.data(), im.data(), n);
    const auto reference = naiveDft(std::vector<double>(x.begin(), x.end()));
    const double tolerance = 2e-6 * rms(reference) * std::sqrt(std::log2(n) + 1.0) + 1e-3;
    EXPECT_EQ(im[0], 0.0f);
    EXPECT_EQ(im[n / 2], 0.0f);
    for (int k = 0; k <= n / 2; ++k) {
      ASSERT_NEAR(re[k], reference[k].real(), tolerance) << "bin " << k;
      if (k > 0 && k < n / 2) {
        ASSERT_NEAR(im[k], reference[k].imag(), tolerance) << "bin " << k;
      }
    }
    // The edge imaginary parts are ignored by the inverse.
    im[0] = 123.0f;
    im[n / 2] = -45.0f;
    std::vector<float> back(n);
    libaec_fft_plan_inverse_split(plan.get(), re.data(), im.data(), back.data(), n);
    for (int i = 0; i < n; ++i) ASSERT_NEAR(back[i], x[i], 2e-3) << "sample " << i;
  }
}

TEST(RealFftPlan, InverseMatchesNaiveInverseOfAHermitianSpectrum) {
  for (int n : {6, 64, 96, 160, 384, 1000}) {
    SCOPED_TRACE(n);
    PlanPtr plan(libaec_fft_plan_create(n));
    ASSERT_NE(plan, nullptr);
    Noise noise(n);
    std::vector<float> re(n / 2 + 1);
    std::vector<float> im(n / 2 + 1, 0.0f);
    for (int k = 0; k <= n / 2; ++k) {
      // The spectrum is drawn at random and not taken from the forward transform, so an error
      // shared by both directions cannot cancel out.
      re[k] = static_cast<float>(noise.uniform());
      if (k > 0 && k < n / 2) im[k] = static_cast<float>(noise.uniform());
    }
    std::vector<float> out(n);
    libaec_fft_plan_inverse_split(plan.get(), re.data(), im.data(), out.data(), n);
    for (int i = 0; i < n; ++i) {
      double expected = re[0] + re[n / 2] * std::cos(M_PI * i);
      for (int k = 1; k < n / 2; ++k) {
        // Reducing k * i modulo n keeps the angle within one turn and the cosine accurate: for n =
        // 1000, k = 499 and i = 999, 498501 becomes 501.
        const double a = 2.0 * M_PI * static_cast<double>((static_cast<long>(k) * i) % n) / n;
        // These bins count twice because their conjugates in the upper half of the spectrum are
        // not stored.
        expected += 2.0 * (re[k] * std::cos(a) - im[k] * std::sin(a));
      }
      ASSERT_NEAR(out[i], expected / n, 1e-5) << "sample " << i;
    }
  }
}

TEST(RealFftPlan, UnitImpulseAndCosineGiveTheirKnownSpectra) {
  for (int n : {2, 8, 128, 480, 960}) {
    SCOPED_TRACE(n);
    PlanPtr plan(libaec_fft_plan_create(n));
    std::vector<float> impulse(n, 0.0f);
    impulse[0] = 1.0f;
    std::vector<float> packed(n);
    libaec_fft_plan_packed(plan.get(), impulse.data(), packed.data());
    EXPECT_FLOAT_EQ(packed[0], 1.0f);
    EXPECT_FLOAT_EQ(packed[1], 1.0f);
    for (int k = 1; k < n / 2; ++k) {
      EXPECT_NEAR(packed[2 * k], 1.0f, 1e-6);
      EXPECT_NEAR(packed[2 * k + 1], 0.0f, 1e-6);
    }
    if (n < 8) continue;
    // The cosine makes exactly k0 turns, so it lands in one bin with the value n / 2: for n = 480
    // that is 240 in bin 60. Size 2 would give k0 = 0.
    const int k0 = n / 8;
    std::vector<float> cosine(n);
    for (int i = 0; i < n; ++i) cosine[i] = static_cast<float>(std::cos(2.0 * M_PI * k0 * i / n));
    std::vector<float> re(n / 2 + 1);
    std::vector<float> im(n / 2 + 1);
    libaec_fft_plan_forward_split(plan.get(), cosine.data(), re.data(), im.data(), n);
    for (int k = 0; k <= n / 2; ++k) {
      EXPECT_NEAR(re[k], k == k0 ? n / 2.0 : 0.0, 1e-3 * n) << "bin " << k;
      EXPECT_NEAR(im[k], 0.0, 1e-3 * n) << "bin " << k;
    }
  }
}

TEST(RealFftPlan, SplitTransformsRefuseSizesOutsideTheirRange) {
  // Plain creation builds 2048, but the split transforms must refuse it and return without
  // writing, which the 7.0 fill makes visible.
  PlanPtr plan(libaec_fft_plan_create(2048));
  ASSERT_NE(plan, nullptr);
  std::vector<float> x(2048, 1.0f);
  std::vector<float> re(1025, 7.0f);
  std::vector<float> im(1025, 7.0f);
  libaec_fft_plan_forward_split(plan.get(), x.data(), re.data(), im.data(), 2048);
  for (int k = 0; k <= 1024; ++k) {
    ASSERT_EQ(re[k], 7.0f);
    ASSERT_EQ(im[k], 7.0f);
  }
  std::vector<float> out(2048, 7.0f);
  libaec_fft_plan_inverse_split(plan.get(), re.data(), im.data(), out.data(), 2048);
  EXPECT_EQ(out[0], 7.0f);
  libaec_fft_plan_inverse_split(nullptr, re.data(), im.data(), out.data(), 64);
  EXPECT_EQ(out[0], 7.0f);
  // A size other than the plan's would run past the caller's arrays.
  PlanPtr small(libaec_fft_plan_create(64));
  libaec_fft_plan_forward_split(small.get(), x.data(), re.data(), im.data(), 128);
  EXPECT_EQ(re[0], 7.0f);
}

// numpy's rfft as an independent reference.
TEST(RealFftPlan, MatchesNumpyRfft) {
  const std::string python = aec_test::pythonWithNumpy();
  if (python.empty()) GTEST_SKIP() << "python3 with numpy is not installed (python3-numpy)";
  test_support::TempDir dir("tovrela-aec-fft");
  const std::vector<int> sizes = {2, 6, 10, 64, 96, 128, 160, 192, 240, 256, 320, 384, 480,
                                  512, 640, 768, 960, 1000, 1024};
  std::ostringstream input;
  // Nine significant digits are enough to restore a float exactly, so numpy works on the same
  // samples as the plan.
  input.precision(9);
  for (int n : sizes) {
    const std::vector<float> x = randomSignal(n, 1000 + n);
    input << n;
    for (float v : x) input << ' ' << v;
    input << '\n';
  }
  ASSERT_TRUE(dir.writeFile("in.txt", input.str()));
  const std::string script =
      "import numpy as np, sys\n"
      "out = open(sys.argv[2], 'w')\n"
      "for line in open(sys.argv[1]):\n"
      "    v = line.split()\n"
      "    x = np.array([float(t) for t in v[1:]], dtype=np.float64)\n"
      "    X = np.fft.rfft(x)\n"
      "    out.write(' '.join('%.12g %.12g' % (c.real, c.imag) for c in X) + '\\n')\n";
  ASSERT_TRUE(dir.writeFile("rfft.py", script));
  test_support::ToolResult result =
      test_support::runTool({python, dir.file("rfft.py"), dir.file("in.txt"), dir.file("out.txt")});
  ASSERT_TRUE(result.ok()) << result.output;
  std::istringstream lines(test_support::readFile(dir.file("out.txt")));
  // The sizes must be walked in the order they were written, one output line each, and the same
  // seeds rebuild each input.
  for (int n : sizes) {
    SCOPED_TRACE(n);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    std::istringstream values(line);
    PlanPtr plan(libaec_fft_plan_create(n));
    const std::vector<float> x = randomSignal(n, 1000 + n);
    std::vector<float> re(n / 2 + 1);
    std::vector<float> im(n / 2 + 1);
    libaec_fft_plan_forward_split(plan.get(), x.data(), re.data(), im.data(), n);
    double max_error = 0.0;
    double peak = 0.0;
    for (int k = 0; k <= n / 2; ++k) {
      double expected_re = 0.0;
      double expected_im = 0.0;
      ASSERT_TRUE(values >> expected_re >> expected_im);
      max_error = std::max({max_error, std::fabs(re[k] - expected_re),
                            std::fabs(im[k] - expected_im)});
      peak = std::max(peak, std::hypot(expected_re, expected_im));
    }
    // The limit scales with the largest bin, as rounding errors follow the level of the whole
    // spectrum and not of the bin where they land.
    EXPECT_LT(max_error, 1e-5 * peak + 1e-3);
  }
}

}  // namespace
