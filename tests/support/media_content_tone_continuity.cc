#include "tests/support/media_content_tone_continuity.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <iomanip>
#include <optional>
#include <sstream>
#include <utility>

#include "tests/support/media_content_tone_analysis.h"

namespace test_support {
namespace {

// The two phase readings around a moment lie this far either side of it, each over the fewest
// whole periods that last kReadingSeconds (two of a 440 Hz tone, four of its octave): a crossfade
// that lies between them shows its whole step.
constexpr double kGuardSeconds = kToneCrossfadeSeconds / 2 + 0.001;
constexpr double kReadingSeconds = 0.0045;
// A lossy codec spreads a click's energy over the frame it falls in, up to 20 ms before it: the
// windows leave that out with the click, and a bridge reads across it.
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
  const double rate = audio.rate;
  // A step shows in every reading whose windows lie either side of it: readings above the threshold
  // whose spans between their windows come this near each other are one discontinuity.
  const double merge_seconds = static_cast<double>(2 * length + hop) / rate;

  // The tone's phase against `frequency` over any window, from prefix sums of the demodulated
  // signal; and the stretches of the clicks and their codes.
  std::vector<std::complex<double>> sums(n + 1);
  const std::complex<double> step = std::polar(1.0, -2 * M_PI * frequency / rate);
  std::complex<double> rotor = 1;
  for (size_t i = 0; i < n; ++i) {
    sums[i + 1] = sums[i] + static_cast<double>(mono[i]) * rotor;
    rotor *= step;
    if ((i & 1023) == 1023) rotor /= std::abs(rotor);
  }
  struct Stretch {
    size_t from, to;  // samples
    double click;     // on the audio's timeline
  };
  std::vector<Stretch> stretches;
  for (double click : findClicks(audio)) {
    const double from = std::max(0.0, (click - audio.start_seconds - kBeforeClickSeconds) * rate);
    const double to =
        std::min<double>(static_cast<double>(n), (click - audio.start_seconds + code_seconds + kAfterCodeSeconds) * rate);
    if (to <= from) continue;
    const auto first = static_cast<size_t>(from), last = static_cast<size_t>(std::ceil(to));
    if (!stretches.empty() && first <= stretches.back().to) stretches.back().to = std::max(stretches.back().to, last);
    else stretches.push_back({first, last, click});
  }
  // Measured from click to click, the audio ends at a click's first sample, too soon to find it but
  // not its smear: the end is left out as long.
  const auto smear = static_cast<size_t>(std::lround(kBeforeClickSeconds * rate));
  if (stretches.empty() || stretches.back().to < n - smear) stretches.push_back({n - smear, n, audio.endSeconds()});
  else stretches.back().to = n;
  std::vector<int> excluded(n + 1, 0);
  for (const Stretch& stretch : stretches) {
    for (size_t i = stretch.from; i < stretch.to; ++i) excluded[i + 1] = 1;
  }
  for (size_t i = 0; i < n; ++i) excluded[i + 1] += excluded[i];
  auto window = [&](size_t from) { return (sums[from + length] - sums[from]) / static_cast<double>(length); };
  auto clear = [&](size_t from) { return excluded[from + length] == excluded[from]; };

  // Each reading compares a window with one later: over the span between them the tone turns by
  // its own frequency's share of a turn; whatever more it turned is a step in that span.
  struct Reading {
    size_t before, after;  // the windows' first samples
    double level;
    double turn;  // radians from the window before to the window after
    bool bridge = false;
    double click = 0;  // a bridge's
  };
  std::vector<Reading> readings;
  auto read = [&](size_t before, size_t after) {
    const std::complex<double> a = window(before), b = window(after);
    return Reading{before, after, std::min(std::abs(a), std::abs(b)), std::arg(b / a)};
  };
  for (size_t at = length + guard; at + guard + length <= n; at += hop) {
    const size_t before = at - guard - length, after = at + guard;
    if (!clear(before) || !clear(after)) continue;
    readings.push_back(read(before, after));
  }
  if (readings.empty()) return result;
  std::vector<double> sorted;
  for (const Reading& reading : readings) sorted.push_back(reading.level);
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(sorted.size() / 2), sorted.end());
  const double least = kLeastLevel * sorted[sorted.size() / 2];
  // A tone a little off `frequency` turns by as much at every reading: the usual turn is none. Its
  // frequency comes from the readings that step no further than the threshold off the first mean,
  // so that a bridge, several times as long, expects the turn the tone itself makes.
  const double spacing = static_cast<double>(2 * guard + length);
  auto usualTurn = [&](std::optional<double> near) {
    std::complex<double> usual = 0;
    for (const Reading& reading : readings) {
      if (reading.level < least) continue;
      if (near && std::abs(std::arg(std::polar(1.0, reading.turn - *near))) > 2 * M_PI * threshold) continue;
      usual += std::polar(1.0, reading.turn);
    }
    return std::abs(usual) > 0 ? std::arg(usual) : near.value_or(0);
  };
  const double per_sample = usualTurn(usualTurn(std::nullopt)) / spacing;
  result.frequency = frequency + per_sample * audio.rate / (2 * M_PI);

  // Each stretch is bridged by readings from a window before it to one after it, the windows
  // moved out together by a hop at a time as far as a usual reading reaches, so that a step just
  // outside the stretch lies whole between the windows of one of them. A tempo stage splices a
  // code by the code's own waveform, which leaves the tone after it at any phase: stretched codes
  // are not bridged.
  size_t measured = 0;
  for (const Reading& reading : readings) measured += reading.level >= least ? hop : 0;
  const size_t usual_readings = readings.size();
  const bool bridging = std::abs(code_seconds - kNumberedClickSeconds) < 1e-6;
  for (const Stretch& stretch : stretches) {
    if (!bridging) break;
    bool bridged = false;
    for (size_t out = 0; out <= guard + length; out += hop) {
      if (stretch.from < length + out || stretch.to + out + length > n) break;
      const size_t before = stretch.from - length - out, after = stretch.to + out;
      if (!clear(before) || !clear(after)) break;
      Reading reading = read(before, after);
      reading.bridge = true;
      reading.click = stretch.click;
      bridged = bridged || reading.level >= least;
      readings.push_back(reading);
    }
    if (bridged) measured += stretch.to - stretch.from + 2 * (guard + length);
  }
  std::sort(readings.begin() + static_cast<long>(usual_readings), readings.end(),
            [](const Reading& a, const Reading& b) { return a.before + a.after < b.before + b.after; });
  std::inplace_merge(readings.begin(), readings.begin() + static_cast<long>(usual_readings), readings.end(),
                     [](const Reading& a, const Reading& b) { return a.before + a.after < b.before + b.after; });

  auto offTurn = [&](const Reading& reading) {
    const double expected = per_sample * static_cast<double>(reading.after - reading.before);
    return std::abs(std::arg(std::polar(1.0, reading.turn - expected))) / (2 * M_PI);
  };
  // Where a reading places its step: a usual one at its middle, a bridge at its click.
  auto timeOf = [&](const Reading& reading) {
    if (reading.bridge) return reading.click;
    return audio.start_seconds + static_cast<double>(reading.before + reading.after + length) / 2 / rate;
  };
  // The span between a reading's windows, in seconds of the audio's timeline.
  auto spanOf = [&](const Reading& reading) {
    return std::pair(audio.start_seconds + static_cast<double>(reading.before + length) / rate,
                     audio.start_seconds + static_cast<double>(reading.after) / rate);
  };
  auto apart = [](std::pair<double, double> a, std::pair<double, double> b) {
    return std::max(a.first, b.first) - std::min(a.second, b.second);
  };

  std::vector<std::pair<double, double>> jump_spans;  // of each jump's largest reading
  std::optional<std::pair<double, double>> last_above;  // the spans of the readings of the last jump
  for (const Reading& reading : readings) {
    if (reading.level < least) continue;
    const double turn = offTurn(reading);
    if (turn <= threshold) continue;
    const std::pair<double, double> span = spanOf(reading);
    if (!last_above || apart(span, *last_above) > merge_seconds) {
      result.jumps.push_back({timeOf(reading), turn});
      jump_spans.push_back(span);
      last_above = span;
      continue;
    }
    if (turn > result.jumps.back().periods) {
      // The step itself lies where the two windows lie either side of it whole.
      result.jumps.back() = {timeOf(reading), turn};
      jump_spans.back() = span;
    }
    last_above = std::pair(std::min(span.first, last_above->first), std::max(span.second, last_above->second));
  }
  // Readings under the threshold that only lean on a step say nothing of the tone's own run.
  for (const Reading& reading : readings) {
    if (reading.level < least) continue;
    const std::pair<double, double> span = spanOf(reading);
    const bool by_a_jump = std::any_of(jump_spans.begin(), jump_spans.end(),
                                       [&](const auto& jump) { return apart(span, jump) <= merge_seconds; });
    if (by_a_jump) continue;
    const double turn = offTurn(reading);
    if (turn > result.largest_elsewhere) {
      result.largest_elsewhere = turn;
      result.largest_elsewhere_at = timeOf(reading);
    }
  }
  result.discontinuities = static_cast<int>(result.jumps.size());
  result.seconds = static_cast<double>(measured) / rate;
  return result;
}

}  // namespace test_support
