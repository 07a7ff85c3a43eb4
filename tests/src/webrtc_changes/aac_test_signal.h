// Test signals for the audio codec tests: an interleaved sine source and a tone's SNR.
#ifndef TOVRELA_TESTS_SRC_WEBRTC_CHANGES_AAC_TEST_SIGNAL_H_
#define TOVRELA_TESTS_SRC_WEBRTC_CHANGES_AAC_TEST_SIGNAL_H_

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "api/array_view.h"

namespace test_aac {

class SineSource {
 public:
  SineSource(int rate_hz, size_t channels, double tone_hz, int amplitude)
      : rate_hz_(rate_hz), channels_(channels), tone_hz_(tone_hz), amplitude_(amplitude) {}

  // The next `samples_per_channel` samples, interleaved; valid until the next call.
  rtc::ArrayView<const int16_t> next(size_t samples_per_channel) {
    block_.resize(samples_per_channel * channels_);
    for (size_t i = 0; i < samples_per_channel; ++i, ++n_) {
      const double v = amplitude_ * std::sin(2 * M_PI * tone_hz_ * double(n_) / rate_hz_);
      for (size_t ch = 0; ch < channels_; ++ch)
        block_[i * channels_ + ch] = static_cast<int16_t>(std::lround(v));
    }
    return block_;
  }

 private:
  const int rate_hz_;
  const size_t channels_;
  const double tone_hz_;
  const int amplitude_;
  uint64_t n_ = 0;
  std::vector<int16_t> block_;
};

inline std::vector<int16_t> channel(const std::vector<int16_t>& interleaved, size_t channels,
                                    size_t which) {
  std::vector<int16_t> out;
  for (size_t i = which; i < interleaved.size(); i += channels)
    out.push_back(interleaved[i]);
  return out;
}

// Ratio of the best-fitting tone of `tone_hz` (any phase and amplitude, plus an offset) to what
// remains, over `length` samples from `start`, in dB.
inline double sineSnrDb(const std::vector<int16_t>& x, size_t start, size_t length, int rate_hz,
                        double tone_hz) {
  if (start + length > x.size())
    return -100.0;
  // Least squares on sin, cos and 1: the three are near-orthogonal over whole periods.
  double ss = 0, sc = 0, s1 = 0, cc = 0, c1 = 0, n = 0, ys = 0, yc = 0, y1 = 0;
  for (size_t i = 0; i < length; ++i) {
    const double t = 2 * M_PI * tone_hz * double(i) / rate_hz;
    const double s = std::sin(t), c = std::cos(t), y = x[start + i];
    ss += s * s; sc += s * c; s1 += s; cc += c * c; c1 += c; n += 1;
    ys += y * s; yc += y * c; y1 += y;
  }
  // Solve the 3x3 normal equations by Cramer's rule.
  const double a[3][3] = {{ss, sc, s1}, {sc, cc, c1}, {s1, c1, n}};
  const double b[3] = {ys, yc, y1};
  auto det = [](const double m[3][3]) {
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
           m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  };
  const double d = det(a);
  double coef[3];
  for (int k = 0; k < 3; ++k) {
    double m[3][3];
    for (int r = 0; r < 3; ++r)
      for (int col = 0; col < 3; ++col)
        m[r][col] = col == k ? b[r] : a[r][col];
    coef[k] = det(m) / d;
  }
  double signal = 0, noise = 0;
  for (size_t i = 0; i < length; ++i) {
    const double t = 2 * M_PI * tone_hz * double(i) / rate_hz;
    const double fit = coef[0] * std::sin(t) + coef[1] * std::cos(t);
    const double e = x[start + i] - fit - coef[2];
    signal += fit * fit;
    noise += e * e;
  }
  if (signal <= 0)
    return -100.0;
  return 10 * std::log10(signal / std::max(noise, 1e-9));
}

}  // namespace test_aac

#endif  // TOVRELA_TESTS_SRC_WEBRTC_CHANGES_AAC_TEST_SIGNAL_H_
