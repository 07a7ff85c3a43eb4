/*
 * Fits a straight latency line to when sound and pictures arrived, measures how far each piece
 * lies off it, and turns what strays too far into messages on a verdict. holdDelivery() calls
 * measureDelivery(), which caps the evidence's stalls once and hands the list to measureKind() for
 * each kind; holdKind() then judges the figures. Measuring passes no judgement itself: it records
 * growth, late stretches and what a stall excuses, and describe() prints those same figures. Both
 * halves work out the lateness bound separately, as jitter plus grain, so a change to one has to
 * be made in the other.
 */
#include "tests/support/media_content_delivery.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "tests/support/media_content_check.h"
#include "tests/support/media_content_figures.h"

namespace test_support {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// NaN stands for a figure that was not measured and prints as "none". Rounding to a whole number
// also drops the sign of a negative zero, so an `early` of 0 negated by the callers still prints
// "0 ms".
std::string ms(double seconds) {
  if (std::isnan(seconds)) return "none";
  return std::to_string(std::lround(seconds * 1000)) + " ms";
}

// Fixed notation keeps the milliseconds of a large steady clock time: by default a stream has six
// significant digits and would print 123456.789 as 123457.
std::string at(double time) {
  std::ostringstream out;
  out.setf(std::ios::fixed);
  out.precision(3);
  out << time;
  return out.str();
}

// Takes seconds gained per second and prints milliseconds to one decimal: 0.00304 becomes 30.4,
// rounds to 30 and prints as "3"; 0.0008 prints as "0.8".
std::string perSecond(double seconds_a_second) {
  std::ostringstream out;
  out << std::lround(seconds_a_second * 1e4) / 10.0;
  return out.str();
}

// Takes a copy because nth_element reorders it, while the callers' lists stay in capture order. An
// even count gives the upper of the two middle values, not their mean: {1, 2, 3, 4} gives 3. An
// empty list gives NaN.
double median(std::vector<double> values) {
  if (values.empty()) return kNaN;
  const auto middle = values.begin() + static_cast<long>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

// A stall of the evidence on the steady clock, and how much lateness it excuses near it: as long as
// it held, up to its kind's cap.
struct HeldStall {
  double from = 0;
  double to = 0;
  double held = 0;
};

// The sound server's two sides are merged together and the sender's stalls apart from them,
// because the two groups have different caps. A sender stall no longer than sender_starved_seconds
// is dropped before merging, so short ones cannot add up to an excuse.
std::vector<HeldStall> stallsOf(const RunEvidence& evidence, const ContentGoals& goals) {
  std::vector<HeldStall> stalls;
  std::vector<SoundStall> sound = evidence.source_stalls, sender;
  sound.insert(sound.end(), evidence.receiver_stalls.begin(), evidence.receiver_stalls.end());
  for (const SoundStall& stall : evidence.sender_stalls) {
    if (stall.seconds() > goals.sender_starved_seconds) sender.push_back(stall);
  }
  for (const SoundStall& stall : mergedStalls(sound)) {
    stalls.push_back({stall.from, stall.to, std::min(stall.seconds(), goals.max_stall_seconds)});
  }
  for (const SoundStall& stall : mergedStalls(sender)) {
    stalls.push_back({stall.from, stall.to, std::min(stall.seconds(), goals.max_sender_late_seconds)});
  }
  return stalls;
}

KindDelivery measureKind(const char* kind, const DeliveryTrack& track, const ContentGoals& goals,
                         const std::vector<HeldStall>& stalls) {
  KindDelivery figures;
  figures.kind = kind;
  figures.grain = track.grain;
  std::vector<DeliveryPoint> points = track.points;
  if (points.empty()) return figures;
  // The first capture and the runs of consecutive pieces below both depend on capture order,
  // whatever order the track was filled in.
  std::sort(points.begin(), points.end(),
            [](const DeliveryPoint& a, const DeliveryPoint& b) { return a.captured < b.captured; });
  // Taken from the first piece before any are erased; the start of the run must not bend the line
  // or count as late.
  const double settled_from = points.front().captured + goals.settle_seconds;
  std::erase_if(points, [&](const DeliveryPoint& point) { return point.captured < settled_from; });
  figures.points = points.size();
  std::vector<std::pair<double, double>> line;
  std::vector<double> latencies;
  for (const DeliveryPoint& point : points) {
    line.emplace_back(point.captured, point.latency());
    latencies.push_back(point.latency());
  }
  figures.settled_latency = median(latencies);
  figures.growth_per_second = growthPerSecond(line);
  figures.growth_scatter = growthUncertainty(line, figures.growth_per_second);
  // Without a slope there is no line to measure against. The count and the median latency stay
  // filled in, `late` stays empty, and holdKind() reports the NaN as too few pieces.
  if (std::isnan(figures.growth_per_second)) return figures;
  std::vector<double> intercepts;
  for (const auto& [x, y] : line) intercepts.push_back(y - figures.growth_per_second * x);
  // The median keeps a few held pieces from lifting the line towards themselves. The intercept
  // lies at clock zero, far from the run, so it can be negative: 40 ms of latency at time 100 with
  // 3 ms a second of growth gives 0.04 - 0.3 = -0.26.
  const double intercept = median(intercepts);
  std::vector<double> off;
  for (const auto& [x, y] : line) off.push_back(y - intercept - figures.growth_per_second * x);

  // Consecutive pieces late beyond the scatter and grain, each run a stretch; a stall near it (as
  // near as its effect reaches what came out) excuses one stretch of the kind.
  const double beyond = goals.max_delay_jitter + figures.grain;
  std::vector<bool> used(stalls.size(), false), excused(points.size(), false);
  // `i` moves on by one over a punctual piece and jumps to `end` after a run, so stretches never
  // overlap and are stored in capture order.
  for (size_t i = 0; i < points.size();) {
    if (off[i] <= beyond) {
      ++i;
      continue;
    }
    size_t end = i;
    LateStretch stretch{points[i].captured, points[i].arrived, 0, 0};
    for (; end < points.size() && off[end] > beyond; ++end) {
      // Pieces may arrive out of capture order, so the end is the latest arrival of the run, not
      // simply the last piece's.
      stretch.to = std::max(stretch.to, points[end].arrived);
      stretch.late = std::max(stretch.late, off[end]);
    }
    int taken = -1;
    for (size_t k = 0; k < stalls.size(); ++k) {
      // The stall, widened by its reach on both sides, must touch the span from the stretch's
      // first capture to its latest arrival. A stall already taken by an earlier stretch is passed
      // over.
      if (used[k] || stalls[k].from - goals.stall_reach_before > stretch.to ||
          stalls[k].to + goals.stall_reach_after < stretch.from) {
        continue;
      }
      // Of the free stalls in reach the one that held longest is taken; on a tie the earlier in
      // the list stays.
      if (taken < 0 || stalls[k].held > stalls[static_cast<size_t>(taken)].held) taken = static_cast<int>(k);
    }
    if (taken >= 0) {
      // The stall is used up even if it proves too short to cover the lateness, so a later stretch
      // cannot have it.
      used[static_cast<size_t>(taken)] = true;
      stretch.excused = stalls[static_cast<size_t>(taken)].held;
      // Only a stretch that is covered in full is left out of the stray figure; one that is still
      // too late keeps counting there.
      if (stretch.late <= beyond + stretch.excused) std::fill(excused.begin() + static_cast<long>(i), excused.begin() + static_cast<long>(end), true);
    }
    figures.late.push_back(stretch);
    i = end;
  }
  for (size_t i = 0; i < points.size(); ++i) {
    // Starting from 0, only a late piece can set the stray. If none does, `stray_at` stays NaN and
    // describe() leaves out the place.
    if (!excused[i] && off[i] > figures.stray) {
      figures.stray = off[i];
      figures.stray_at = points[i].captured;
    }
    if (off[i] < figures.early) {
      figures.early = off[i];
      figures.early_at = points[i].captured;
    }
  }
  return figures;
}

void holdKind(const KindDelivery& figures, const ContentGoals& goals, ContentVerdict& verdict) {
  auto fail = [&](const std::string& what) { verdict.missed.push_back(what); };
  const std::string kind = figures.kind;
  if (std::isnan(figures.growth_per_second)) {
    fail(std::to_string(figures.points) + " pieces of the " + kind + " arrived from " + ms(goals.settle_seconds) +
         " after the first on: too few to time their delivery (three, two seconds apart)");
    return;
  }
  // As the sound's delay: the growth within what the scatter leaves unknown of it, up to its cap.
  const double scatter = std::min(figures.growth_scatter, goals.max_sound_growth_scatter);
  const double bound = goals.max_delay_growth_per_second + scatter;
  // Negated so that NaN fails: std::min() returns its first argument when that is NaN, the bound
  // becomes NaN too, and every comparison with it is false.
  if (!(std::abs(figures.growth_per_second) <= bound)) {
    fail("the " + kind + "'s arrival latency grew " + perSecond(figures.growth_per_second) +
         " ms a second (at most " + perSecond(bound) + " either way: " + perSecond(goals.max_delay_growth_per_second) +
         " and " + perSecond(scatter) + " its scatter allows)");
  }
  const double beyond = goals.max_delay_jitter + figures.grain;
  // The pointers refer into `figures.late`, which stays unchanged throughout this call.
  std::vector<const LateStretch*> failed, allowed;
  for (const LateStretch& stretch : figures.late) {
    (stretch.late > beyond + stretch.excused ? failed : allowed).push_back(&stretch);
  }
  if (!failed.empty()) {
    const LateStretch& first = *failed.front();
    const LateStretch* most = *std::max_element(failed.begin(), failed.end(),
                                                [](const LateStretch* a, const LateStretch* b) { return a->late < b->late; });
    fail(std::to_string(failed.size()) + " stretches of the " + kind +
         " arrived late of its latency line, the first captured from " + at(first.from) + " and arrived by " +
         at(first.to) + ", " + ms(first.late) + " late, the most " + ms(most->late) + " (at most " +
         ms(goals.max_delay_jitter) + " and its grain, " + ms(figures.grain) +
         ", and near a stall as long as it held, up to " + ms(goals.max_stall_seconds) + ")");
  }
  // Stalls excuse lateness only, so the early side has the plain bound. Just the single earliest
  // piece is reported, however many lie beyond it.
  if (-figures.early > beyond) {
    fail("the " + kind + " captured at " + at(figures.early_at) + " arrived " + ms(-figures.early) +
         " early of its latency line (at most " + ms(goals.max_delay_jitter) + " and its grain, " + ms(figures.grain) + ")");
  }
  if (!allowed.empty()) {
    std::string text = std::to_string(allowed.size()) + " stretches of the " + kind + " late near stalls, from";
    for (const LateStretch* stretch : allowed) text += " " + at(stretch->from) + " (" + ms(stretch->late) + ")";
    verdict.allowed.push_back(text);
  }
}

}  // namespace

// Longest in time from first capture to latest arrival, not the most late. The first wins a tie,
// an empty list gives null, and the pointer is good only while `late` is left alone.
const LateStretch* KindDelivery::longest() const {
  const LateStretch* longest = nullptr;
  for (const LateStretch& stretch : late) {
    if (longest == nullptr || stretch.to - stretch.from > longest->to - longest->from) longest = &stretch;
  }
  return longest;
}

std::string KindDelivery::describe() const {
  std::ostringstream out;
  out << kind << ": " << points << " settled, latency " << ms(settled_latency) << ", grown "
      << perSecond(growth_per_second) << " ms a second (+- " << perSecond(growth_scatter) << "), the farthest "
      << ms(stray) << " late of its line";
  if (!std::isnan(stray_at)) out << " at " << at(stray_at);
  out << " and " << ms(-early) << " early, grain " << ms(grain) << "; " << late.size() << " late stretches";
  if (const LateStretch* stretch = longest()) {
    out << ", the longest " << ms(stretch->to - stretch->from) << " from " << at(stretch->from) << ", "
        << ms(stretch->late) << " late";
    // A stall is named whenever one was taken, even where it did not cover the whole lateness.
    if (stretch->excused > 0) out << " near a stall that held " << ms(stretch->excused);
  }
  return out.str();
}

std::string DeliveryFigures::describe() const { return sound.describe() + "; " + pictures.describe(); }

DeliveryFigures measureDelivery(const Delivery& delivery, const ContentGoals& goals, const RunEvidence& evidence) {
  const std::vector<HeldStall> stalls = stallsOf(evidence, goals);
  return {measureKind("sound", delivery.sound, goals, stalls), measureKind("pictures", delivery.pictures, goals, stalls)};
}

// Without a delivery the verdict is left untouched; otherwise misses and allowances are appended
// to what it already holds, the sound's first.
void holdDelivery(const std::optional<Delivery>& delivery, const RunEvidence& evidence, const ContentGoals& goals,
                  ContentVerdict& verdict) {
  if (!delivery) return;
  const DeliveryFigures figures = measureDelivery(*delivery, goals, evidence);
  holdKind(figures.sound, goals, verdict);
  holdKind(figures.pictures, goals, verdict);
}

}  // namespace test_support
