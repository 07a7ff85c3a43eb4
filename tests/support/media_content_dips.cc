#include "tests/support/media_content_dips.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <sstream>

namespace test_support {
namespace {

// Windows are moved on in steps this fine, so a dip's length is read to a step.
constexpr double kStepSeconds = 0.00025;
// The settled level around a window: the median of the windows this far either side, read in
// blocks of kBlockSeconds. Long beside any dip, short beside a gain control's slow moves.
constexpr double kLevelSpanSeconds = 0.5;
constexpr double kBlockSeconds = 0.05;
constexpr size_t kListed = 10;

// The level of every window of `audio`, moved on a step at a time, and of each whether it is low
// against the median of the windows around it.
struct Levels {
  double start = 0;  // the middle of the first window, on the audio's timeline
  double step = 0;
  std::vector<double> rms;
  std::vector<double> settled;
  std::vector<int> low_before;  // low windows before each (a prefix count)
  size_t size() const { return rms.size(); }
  bool low(size_t i) const { return low_before[i + 1] > low_before[i]; }
  // Whether a window whose middle lies within [from, to] is low.
  bool anyLow(double from, double to) const {
    if (rms.empty()) return false;
    const double first = std::ceil((from - start) / step), last = std::floor((to - start) / step);
    const auto a = static_cast<size_t>(std::clamp(first, 0.0, static_cast<double>(size())));
    const auto b = static_cast<size_t>(std::clamp(last + 1, 0.0, static_cast<double>(size())));
    return b > a && low_before[b] > low_before[a];
  }
};

Levels levelsOf(const PcmAudio& audio, double depth) {
  Levels levels;
  const std::vector<float> mono = audio.mono();
  const auto window = static_cast<size_t>(std::lround(kDipWindowSeconds * audio.rate));
  const auto step = std::max<size_t>(1, static_cast<size_t>(std::lround(kStepSeconds * audio.rate)));
  levels.step = static_cast<double>(step) / audio.rate;
  levels.start = audio.start_seconds + static_cast<double>(window) / 2 / audio.rate;
  if (mono.size() < window) return levels;
  std::vector<double> squares(mono.size() + 1, 0);
  for (size_t i = 0; i < mono.size(); ++i) squares[i + 1] = squares[i] + static_cast<double>(mono[i]) * mono[i];
  for (size_t from = 0; from + window <= mono.size(); from += step) {
    levels.rms.push_back(std::sqrt(std::max(0.0, squares[from + window] - squares[from]) / static_cast<double>(window)));
  }
  const size_t n = levels.size();
  const auto block = std::max<size_t>(1, static_cast<size_t>(std::lround(kBlockSeconds / levels.step)));
  const auto span = static_cast<size_t>(std::lround(kLevelSpanSeconds / levels.step));
  levels.settled.resize(n);
  std::vector<double> around;
  for (size_t from = 0; from < n; from += block) {
    const size_t middle = std::min(n - 1, from + block / 2);
    const size_t a = middle > span ? middle - span : 0, b = std::min(n, middle + span + 1);
    around.assign(levels.rms.begin() + static_cast<long>(a), levels.rms.begin() + static_cast<long>(b));
    std::nth_element(around.begin(), around.begin() + static_cast<long>(around.size() / 2), around.end());
    std::fill(levels.settled.begin() + static_cast<long>(from), levels.settled.begin() + static_cast<long>(std::min(n, from + block)),
              around[around.size() / 2]);
  }
  levels.low_before.assign(n + 1, 0);
  for (size_t i = 0; i < n; ++i) {
    const bool low = levels.rms[i] < depth * levels.settled[i];
    levels.low_before[i + 1] = levels.low_before[i] + (low ? 1 : 0);
  }
  return levels;
}

std::string seconds3(double seconds) {
  std::ostringstream out;
  out << std::fixed << std::setprecision(3) << seconds;
  return out.str();
}

}  // namespace

std::string SoundDips::describe() const {
  std::ostringstream out;
  out << runs.size() << " dips of " << kLeastDipSeconds * 1000 << " ms or more over " << std::lround(seconds * 10) / 10.0
      << " s where the source had none (longest " << std::lround(longest_seconds * 10000) / 10.0
      << " ms; the longest shorter low stretch " << std::lround(longest_short_seconds * 10000) / 10.0 << " ms)";
  for (size_t i = 0; i < runs.size() && i < kListed; ++i) {
    out << (i == 0 ? ", at " : ", ") << seconds3(runs[i].first) << " (" << std::lround((runs[i].second - runs[i].first) * 10000) / 10.0
        << " ms, " << std::lround(depths_db[i]) << " dB)";
  }
  if (runs.size() > kListed) out << " and " << runs.size() - kListed << " more";
  return out.str();
}

std::vector<std::pair<double, double>> dipsAndShortSilences(const std::vector<std::pair<double, double>>& runs,
                                                            const std::vector<std::pair<double, double>>& silences,
                                                            double hole_seconds) {
  std::vector<std::pair<double, double>> all = runs;
  for (const auto& [from, to] : silences) {
    if (to - from + 1e-9 < kLeastDipSeconds || to - from > hole_seconds) continue;
    const bool held = std::any_of(runs.begin(), runs.end(), [&](const auto& dip) { return dip.first < to && dip.second > from; });
    if (!held) all.emplace_back(from, to);
  }
  std::sort(all.begin(), all.end());
  return all;
}

SoundDips measureDips(const PcmAudio& copy, const PcmAudio& source, const DelayPoints& delays, double tolerance_seconds) {
  SoundDips result;
  if (delays.empty() || copy.rate <= 0 || source.rate <= 0) return result;
  const Levels own = levelsOf(copy, kDipDepth);
  const Levels theirs = levelsOf(source, kSourceDipDepth);
  auto placeOf = [&](double time) {
    const auto nearest = std::min_element(delays.begin(), delays.end(), [&](const auto& a, const auto& b) {
      return std::abs(a.first - time) < std::abs(b.first - time);
    });
    return time - nearest->second;
  };
  // Each window of the copy: whether it has a place in the source, and whether it is low there
  // where the source is not.
  const double first_place = source.start_seconds + kDipWindowSeconds / 2;
  const double last_place = source.endSeconds() - kDipWindowSeconds / 2;
  size_t placed = 0;
  size_t run_from = 0, run_to = 0;  // the run of added low windows being kept, [from, to]
  bool open = false;
  auto close = [&] {
    if (!open) return;
    open = false;
    const double from = own.start + static_cast<double>(run_from) * own.step - kDipWindowSeconds / 4;
    const double to = own.start + static_cast<double>(run_to) * own.step + kDipWindowSeconds / 4 + own.step;
    // From the middle of the first window to that of the last, and half a window: where a dropout
    // lies, the windows at least three quarters in it are low.
    const double length = to - from;
    if (length + 1e-9 < kLeastDipSeconds) {
      result.longest_short_seconds = std::max(result.longest_short_seconds, length);
      return;
    }
    double lowest = 1;
    for (size_t i = run_from; i <= run_to; ++i) {
      if (own.settled[i] > 0) lowest = std::min(lowest, own.rms[i] / own.settled[i]);
    }
    result.runs.emplace_back(from, to);
    result.depths_db.push_back(20 * std::log10(std::max(lowest, 1e-5)));
    result.longest_seconds = std::max(result.longest_seconds, length);
  };
  for (size_t i = 0; i < own.size(); ++i) {
    const double middle = own.start + static_cast<double>(i) * own.step;
    const double place = placeOf(middle);
    if (place < first_place || place > last_place) {
      close();
      continue;
    }
    ++placed;
    const bool added = own.low(i) && !theirs.anyLow(place - tolerance_seconds, place + tolerance_seconds);
    if (!added) {
      close();
      continue;
    }
    if (!open) run_from = i, open = true;
    run_to = i;
  }
  close();
  result.seconds = static_cast<double>(placed) * own.step;
  return result;
}

}  // namespace test_support
