#include "tests/support/media_content_added_silence.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <sstream>

namespace test_support {
namespace {

// Where a silence's edges are looked for: a window that still holds more than a period of every
// tone the tests play, moved on in steps this much finer.
constexpr double kEdgeWindowSeconds = 0.0025;
constexpr double kEdgeStepSeconds = 0.00025;

}  // namespace

DelayPoints clickDelays(const std::vector<double>& copy_clicks, const std::vector<double>& source_clicks,
                        double max_delay_seconds) {
  DelayPoints delays;
  for (double heard : copy_clicks) {
    const auto after = std::upper_bound(source_clicks.begin(), source_clicks.end(), heard);
    if (after == source_clicks.begin()) continue;
    const double delay = heard - *(after - 1);
    if (delay <= max_delay_seconds) delays.emplace_back(heard, delay);
  }
  return delays;
}

DelayPoints clickDelays(const std::vector<NumberedEvent>& copy_clicks, const std::vector<NumberedEvent>& source_clicks) {
  DelayPoints delays;
  for (const EventPair& pair : pairByNumber(source_clicks, copy_clicks).pairs) {
    delays.emplace_back(pair.second, pair.offset());
  }
  std::sort(delays.begin(), delays.end());
  return delays;
}

std::string AddedSilence::describe() const {
  std::ostringstream out;
  out << std::fixed << std::setprecision(3) << added_windows << " of " << windows << " windows silent where the source was not ("
      << fraction * 100 << "%, " << seconds << " s, longest " << longest_seconds << " s), " << silent_windows
      << " silent in all";
  if (!runs.empty()) {
    out << "; added:";
    for (size_t i = 0; i < runs.size() && i < 10; ++i) out << " [" << runs[i].first << ", " << runs[i].second << ")";
    if (runs.size() > 10) out << " and " << runs.size() - 10 << " more";
  }
  return out.str();
}

double AddedSilence::secondsBefore(double time) const {
  double total = 0;
  for (const auto& [from, to] : runs) {
    if (to <= time) total += to - from;
  }
  return total;
}

AddedSilence measureAddedSilence(const PcmAudio& copy, const PcmAudio& source, const DelayPoints& delays,
                                 double tolerance_seconds, const SilenceOptions& options) {
  AddedSilence result;
  if (delays.empty() || copy.rate <= 0) return result;
  // Each side is judged against its own level, as measureSilence does over the whole of it.
  SilenceOptions copy_options = options;
  copy_options.reference_rms = options.reference_rms > 0 ? options.reference_rms : measureSilence(copy, options).reference_rms;
  SilenceOptions source_options = options;
  source_options.reference_rms = measureSilence(source, options).reference_rms;
  const double window = options.window_seconds;
  const auto count = static_cast<int64_t>(copy.durationSeconds() / window);
  bool run_open = false;  // the last window was added and its run is being kept
  for (int64_t w = 0; w < count; ++w) {
    const double from = copy.start_seconds + static_cast<double>(w) * window;
    const double middle = from + window / 2;
    const auto nearest = std::min_element(delays.begin(), delays.end(), [&](const auto& a, const auto& b) {
      return std::abs(a.first - middle) < std::abs(b.first - middle);
    });
    const double place = middle - nearest->second;
    bool added = false;
    if (place >= source.start_seconds && place <= source.endSeconds()) {
      ++result.windows;
      if (measureSilence(copy.slice(from, from + window), copy_options).silent_windows > 0) {
        ++result.silent_windows;
        const PcmAudio around = source.slice(place - tolerance_seconds - window / 2, place + tolerance_seconds + window / 2);
        added = measureSilence(around, source_options).silent_windows == 0;
      }
    }
    if (!added) {
      run_open = false;
      continue;
    }
    ++result.added_windows;
    if (run_open) {
      result.runs.back().second = from + window;
    } else {
      result.runs.emplace_back(from, from + window);
      run_open = true;
    }
  }
  // Each run to its edges: a silence cuts a window at each end, which its level does not call
  // silent, so a 45 ms hole read as three or four windows. A finer window moved outwards in fine
  // steps while it stays silent in the copy finds each edge to a step, as far as a window beyond.
  const std::vector<float> mono = copy.mono();
  const auto fine = static_cast<int64_t>(std::lround(kEdgeWindowSeconds * copy.rate));
  const auto step = std::max<int64_t>(1, std::lround(kEdgeStepSeconds * copy.rate));
  const auto coarse = static_cast<int64_t>(std::lround(window * copy.rate));
  const double threshold = copy_options.reference_rms * copy_options.relative_threshold;
  auto silent = [&](int64_t from) {
    if (from < 0 || from + fine > static_cast<int64_t>(mono.size())) return false;
    double sum = 0;
    bool zero = true;
    for (int64_t i = from; i < from + fine; ++i) {
      sum += static_cast<double>(mono[i]) * mono[i];
      zero = zero && mono[i] == 0;
    }
    return zero || std::sqrt(sum / static_cast<double>(fine)) < threshold;
  };
  auto frame = [&](double time) { return static_cast<int64_t>(std::llround((time - copy.start_seconds) * copy.rate)); };
  result.longest_seconds = 0;
  result.seconds = 0;
  for (auto& [from, to] : result.runs) {
    const int64_t first = frame(from), last = frame(to);
    int64_t begin = first, end = last;
    while (begin - step >= first - coarse && silent(begin - step)) begin -= step;
    while (end + step <= last + coarse && silent(end + step - fine)) end += step;
    from = copy.start_seconds + static_cast<double>(begin) / copy.rate;
    to = copy.start_seconds + static_cast<double>(end) / copy.rate;
    result.longest_seconds = std::max(result.longest_seconds, to - from);
    result.seconds += to - from;
  }
  result.fraction = result.windows > 0 ? static_cast<double>(result.added_windows) / result.windows : 0;
  return result;
}

}  // namespace test_support
