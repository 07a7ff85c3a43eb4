#include "tests/support/media_content_tone_continuity.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <sstream>

#include "tests/support/media_content_event_code.h"
#include "tests/support/media_content_tone_analysis.h"

namespace test_support {
namespace {

// The two phase readings around a moment lie this far either side of it, each over two periods.
constexpr double kGuardSeconds = 0.001;
constexpr double kHopSeconds = 0.0005;
// Readings above the threshold this near each other are one discontinuity.
constexpr double kMergeSeconds = 0.01;
// A reading where the tone is below half its usual level is left out (a hole, a fade).
constexpr double kLeastLevel = 0.5;
constexpr size_t kListed = 10;

}  // namespace

std::string ToneContinuity::describe() const {
  std::ostringstream out;
  out << discontinuities << " discontinuities of the tone over " << std::lround(seconds * 10) / 10.0 << " s";
  if (!at.empty()) {
    out << ", at";
    out.setf(std::ios::fixed);
    out.precision(3);
    for (double time : at) out << " " << time;
  }
  return out.str();
}

ToneContinuity measureToneContinuity(const PcmAudio& audio, double frequency) {
  ToneContinuity result;
  if (frequency <= 0 || audio.rate <= 0) return result;
  const std::vector<float> mono = audio.mono();
  const size_t n = mono.size();
  const auto length = static_cast<size_t>(std::lround(2 * audio.rate / frequency));
  const auto guard = static_cast<size_t>(std::lround(kGuardSeconds * audio.rate));
  const auto hop = std::max<size_t>(1, static_cast<size_t>(std::lround(kHopSeconds * audio.rate)));
  if (n < 2 * (length + guard) + 1) return result;

  // The tone's phase against `frequency` over any window, from prefix sums of the demodulated
  // signal; and which samples belong to a click or its code.
  std::vector<std::complex<double>> sums(n + 1);
  const std::complex<double> step = std::polar(1.0, -2 * M_PI * frequency / audio.rate);
  std::complex<double> rotor = 1;
  for (size_t i = 0; i < n; ++i) {
    sums[i + 1] = sums[i] + static_cast<double>(mono[i]) * rotor;
    rotor *= step;
    if ((i & 1023) == 1023) rotor /= std::abs(rotor);
  }
  std::vector<int> excluded(n + 1, 0);
  for (double click : findClicks(audio)) {
    const double from = (click - audio.start_seconds - 0.002) * audio.rate;
    const double to = (click - audio.start_seconds + kNumberedClickSeconds + 0.005) * audio.rate;
    for (auto i = static_cast<size_t>(std::max(0.0, from)); i < std::min<double>(n, to); ++i) excluded[i + 1] = 1;
  }
  for (size_t i = 0; i < n; ++i) excluded[i + 1] += excluded[i];
  auto window = [&](size_t from) { return (sums[from + length] - sums[from]) / static_cast<double>(length); };
  auto clear = [&](size_t from) { return excluded[from + length] == excluded[from]; };

  struct Reading {
    size_t at;
    double turn;  // radians from the window before to the window after
  };
  std::vector<Reading> readings;
  std::vector<double> levels;
  for (size_t at = length + guard; at + guard + length <= n; at += hop) {
    const size_t before = at - guard - length, after = at + guard;
    if (!clear(before) || !clear(after)) continue;
    const std::complex<double> a = window(before), b = window(after);
    levels.push_back(std::min(std::abs(a), std::abs(b)));
    readings.push_back({at, std::arg(b / a)});
  }
  if (readings.empty()) return result;
  std::vector<double> sorted = levels;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(sorted.size() / 2), sorted.end());
  const double least = kLeastLevel * sorted[sorted.size() / 2];
  // A tone a little off `frequency` turns by as much at every reading: the usual turn is none.
  std::complex<double> usual = 0;
  for (size_t i = 0; i < readings.size(); ++i) {
    if (levels[i] >= least) usual += std::polar(1.0, readings[i].turn);
  }
  const double base = std::arg(usual);

  size_t measured = 0;
  double last_above = -1;  // seconds of the last reading above the threshold
  for (size_t i = 0; i < readings.size(); ++i) {
    if (levels[i] < least) continue;
    ++measured;
    const double turn = std::abs(std::arg(std::polar(1.0, readings[i].turn - base))) / (2 * M_PI);
    if (turn <= kToneJumpPeriods) continue;
    const double time = audio.start_seconds + static_cast<double>(readings[i].at) / audio.rate;
    if (last_above < 0 || time - last_above > kMergeSeconds) {
      ++result.discontinuities;
      if (result.at.size() < kListed) result.at.push_back(time);
    }
    last_above = time;
  }
  result.seconds = static_cast<double>(measured * hop) / audio.rate;
  return result;
}

}  // namespace test_support
