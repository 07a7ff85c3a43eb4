#include "tests/support/media_content_tone_continuity.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <iomanip>
#include <sstream>

#include "tests/support/media_content_tone_analysis.h"

namespace test_support {
namespace {

// The two phase readings around a moment lie this far either side of it, each over the fewest
// whole periods that last kReadingSeconds (two of a 440 Hz tone, four of its octave): a crossfade
// that lies between them shows its whole step.
constexpr double kGuardSeconds = kToneCrossfadeSeconds / 2 + 0.001;
constexpr double kReadingSeconds = 0.0045;
// A lossy codec spreads a click's energy over the frame it falls in, up to 20 ms before it: the
// readings leave that out with the click.
constexpr double kBeforeClickSeconds = 0.022;
constexpr double kHopSeconds = 0.0005;
// A reading where the tone is below half its usual level is left out (a hole, a fade).
constexpr double kLeastLevel = 0.5;
constexpr size_t kListed = 10;

}  // namespace

std::vector<double> ToneContinuity::at() const {
  std::vector<double> times;
  for (const ToneJump& jump : jumps) times.push_back(jump.at);
  return times;
}

ToneContinuity ToneContinuity::above(double periods) const {
  ToneContinuity kept = *this;
  kept.threshold = std::max(threshold, periods);
  kept.jumps.clear();
  for (const ToneJump& jump : jumps) {
    if (jump.periods > kept.threshold) kept.jumps.push_back(jump);
    else if (jump.periods > kept.largest_elsewhere) kept.largest_elsewhere = jump.periods, kept.largest_elsewhere_at = jump.at;
  }
  kept.discontinuities = static_cast<int>(kept.jumps.size());
  return kept;
}

std::string ToneContinuity::describe() const {
  std::ostringstream out;
  out << discontinuities << " discontinuities of the tone over " << std::lround(seconds * 10) / 10.0 << " s (steps over "
      << threshold << " of a period; the largest elsewhere " << std::lround(largest_elsewhere * 1000) / 1000.0 << " at "
      << std::fixed << std::setprecision(3) << largest_elsewhere_at << ")";
  out.unsetf(std::ios::fixed);
  if (!jumps.empty()) {
    out << ", at";
    out.setf(std::ios::fixed);
    out.precision(3);
    for (size_t i = 0; i < jumps.size() && i < kListed; ++i) out << " " << jumps[i].at << " (" << jumps[i].periods << ")";
    if (jumps.size() > kListed) out << " and " << jumps.size() - kListed << " more";
  }
  return out.str();
}

ToneContinuity measureToneContinuity(const PcmAudio& audio, double frequency, double threshold, double code_seconds) {
  ToneContinuity result;
  result.threshold = threshold;
  if (frequency <= 0 || audio.rate <= 0) return result;
  const std::vector<float> mono = audio.mono();
  const size_t n = mono.size();
  const auto length = static_cast<size_t>(std::lround(std::ceil(kReadingSeconds * frequency) * audio.rate / frequency));
  const auto guard = static_cast<size_t>(std::lround(kGuardSeconds * audio.rate));
  const auto hop = std::max<size_t>(1, static_cast<size_t>(std::lround(kHopSeconds * audio.rate)));
  if (n < 2 * (length + guard) + 1) return result;
  // A step shows at every moment whose two readings straddle it: readings above the threshold this
  // near each other are one discontinuity.
  const double merge_seconds = static_cast<double>(2 * (guard + length) + hop) / audio.rate;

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
    const double from = (click - audio.start_seconds - kBeforeClickSeconds) * audio.rate;
    const double to = (click - audio.start_seconds + code_seconds + 0.005) * audio.rate;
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
    if (turn <= threshold) continue;
    const double time = audio.start_seconds + static_cast<double>(readings[i].at) / audio.rate;
    if (last_above < 0 || time - last_above > merge_seconds) {
      result.jumps.push_back({time, turn});
    } else if (turn > result.jumps.back().periods) {
      // The step itself lies where the two readings straddle it whole.
      result.jumps.back() = {time, turn};
    }
    last_above = time;
  }
  // Readings under the threshold that only lean on a step say nothing of the tone's own run.
  for (size_t i = 0; i < readings.size(); ++i) {
    if (levels[i] < least) continue;
    const double time = audio.start_seconds + static_cast<double>(readings[i].at) / audio.rate;
    const bool by_a_jump = std::any_of(result.jumps.begin(), result.jumps.end(),
                                       [&](const ToneJump& jump) { return std::abs(jump.at - time) <= merge_seconds; });
    if (by_a_jump) continue;
    const double turn = std::abs(std::arg(std::polar(1.0, readings[i].turn - base))) / (2 * M_PI);
    if (turn > result.largest_elsewhere) {
      result.largest_elsewhere = turn;
      result.largest_elsewhere_at = time;
    }
  }
  result.discontinuities = static_cast<int>(result.jumps.size());
  result.seconds = static_cast<double>(measured * hop) / audio.rate;
  return result;
}

}  // namespace test_support
