#include "tests/support/media_content_check.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <sstream>
#include <tuple>

#include "tests/support/media_content_delivery.h"

namespace test_support {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();
// Events this near the end of the span are not counted missing: their partner may lie past it.
constexpr double kEdgeSeconds = 0.5;

std::string ms(double seconds) {
  if (std::isnan(seconds)) return "none";
  return std::to_string(std::lround(seconds * 1000)) + " ms";
}

std::string str(double value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

std::string perSecond(double seconds_a_second) { return str(std::lround(seconds_a_second * 1e4) / 10.0); }

// The stalls of a run on the output's timeline, within the span measured: the sound server's
// (merged with each other), the late sender's (merged with each other) and the screen sampler's.
// A stall of the source's player touched the sound as it was made: it comes out as late as the
// sound does.
enum class StallKind {
  kSound,
  kSender,   // the sender outside the path, which holds the pictures too
  kSampler,  // the sampler of a screen held off: it hid the pictures, nothing came out otherwise
};

struct Stall {
  double from = 0;
  double to = 0;
  StallKind kind = StallKind::kSound;
  double seconds() const { return to - from; }
};

class StallsNear {
 public:
  // The evidence's stalls near what came out from `from` to `to` on the output's timeline, which
  // lies `shift` after the steady clock, its sound `sound_delay` after the source's; and the
  // sampler's, on the output's timeline.
  StallsNear(const RunEvidence& evidence, const ContentGoals& goals, double shift, double sound_delay, double from,
             double to, const std::vector<std::pair<double, double>>& sampler_stalls = {})
      : before_(goals.stall_reach_before), after_(goals.stall_reach_after) {
    std::vector<SoundStall> sound, sender, sampler;
    for (const SoundStall& stall : evidence.source_stalls) {
      sound.push_back({stall.from + shift + sound_delay, stall.to + shift + sound_delay});
    }
    for (const SoundStall& stall : evidence.receiver_stalls) sound.push_back({stall.from + shift, stall.to + shift});
    for (const SoundStall& stall : evidence.sender_stalls) {
      if (stall.seconds() > goals.sender_starved_seconds) sender.push_back({stall.from + shift, stall.to + shift});
    }
    for (const auto& [stall_from, stall_to] : sampler_stalls) sampler.push_back({stall_from, stall_to});
    if (std::isnan(from)) from = -kInfinity;
    for (const auto& [kind, list] : {std::pair<StallKind, const std::vector<SoundStall>*>{StallKind::kSound, &sound},
                                     {StallKind::kSender, &sender},
                                     {StallKind::kSampler, &sampler}}) {
      for (const SoundStall& stall : mergedStalls(*list)) {
        if (stall.to >= from - after_ && stall.from <= to + before_) stalls_.push_back({stall.from, stall.to, kind});
      }
    }
  }
  StallsNear(const ContentFigures& figures, const ContentGoals& goals, const RunEvidence& evidence)
      : StallsNear(evidence, goals, figures.shift, figures.sound_path.pairs.empty() ? 0 : figures.sound_path.median_offset,
                   figures.from, figures.span_end, figures.sampler_stalls) {}
  const std::vector<Stall>& all() const { return stalls_; }
  int count(StallKind kind) const {
    return static_cast<int>(std::count_if(stalls_.begin(), stalls_.end(), [&](const Stall& stall) { return stall.kind == kind; }));
  }
  double longest(StallKind kind) const {
    double longest = 0;
    for (const Stall& stall : stalls_) {
      if (stall.kind == kind) longest = std::max(longest, stall.seconds());
    }
    return longest;
  }
  // The stalls near something that came out from `from` to `to`, of those `counts` takes; by
  // default those that touch the sound (a sampler held off touched nothing that came out).
  std::vector<size_t> near(double from, double to, const std::function<bool(const Stall&)>& counts = {}) const {
    std::vector<size_t> found;
    for (size_t i = 0; i < stalls_.size(); ++i) {
      if (counts ? !counts(stalls_[i]) : stalls_[i].kind == StallKind::kSampler) continue;
      if (stalls_[i].from - before_ <= to && stalls_[i].to + after_ >= from) found.push_back(i);
    }
    return found;
  }
  bool anyNear(double from, double to) const { return !near(from, to).empty(); }
  // Where a stall reaches what came out (its effect comes that much before and after it).
  std::pair<double, double> reach(const Stall& stall) const { return {stall.from - before_, stall.to + after_}; }

 private:
  const double before_;
  const double after_;
  std::vector<Stall> stalls_;
};

// The silence a stall leaves: as long as the stall, at least a player's buffer, within the cap.
double silenceLeftBy(const Stall& stall, const ContentGoals& goals) {
  const double cap = stall.kind == StallKind::kSender ? goals.max_sender_late_seconds : goals.max_stall_seconds;
  return std::min(std::max(goals.silence_per_stall, stall.seconds()), cap);
}

// Of the silences `runs` (on the output's timeline) within `from`..`to`, how much lies near stalls:
// each stall excuses what lies near it, up to the silence it leaves.
double silenceNearStalls(const std::vector<std::pair<double, double>>& runs, double from, double to,
                         const StallsNear& stalls, const ContentGoals& goals) {
  std::vector<double> left(stalls.all().size());
  for (size_t i = 0; i < left.size(); ++i) left[i] = silenceLeftBy(stalls.all()[i], goals);
  double excused = 0;
  for (const auto& [run_from, run_to] : runs) {
    const double a = std::max(run_from, from), b = std::min(run_to, to);
    if (b <= a) continue;
    double remaining = b - a;
    for (size_t i : stalls.near(a, b)) {
      const double taken = std::min(remaining, left[i]);
      left[i] -= taken;
      remaining -= taken;
      excused += taken;
    }
  }
  return excused;
}

// Events of `events` that each take a stall of their own near them (of those `counts` takes), each
// stall excusing one: the excused ones' places.
std::vector<std::pair<double, double>> excusedByStalls(const std::vector<std::pair<double, double>>& spans,
                                                       const StallsNear& stalls,
                                                       const std::function<bool(const Stall&)>& counts = {}) {
  std::vector<bool> used(stalls.all().size(), false);
  std::vector<std::pair<double, double>> excused;
  for (const auto& [from, to] : spans) {
    for (size_t i : stalls.near(from, to, counts)) {
      if (used[i]) continue;
      used[i] = true;
      excused.emplace_back(from, to);
      break;
    }
  }
  return excused;
}

std::vector<double> excusedByStalls(const std::vector<double>& times, const StallsNear& stalls) {
  std::vector<std::pair<double, double>> spans;
  for (double time : times) spans.emplace_back(time, time);
  std::vector<double> excused;
  for (const auto& [from, to] : excusedByStalls(spans, stalls)) excused.push_back(from);
  return excused;
}

// "at 1003.250, 1006.100" of the places `times`.
std::string places(const std::vector<double>& times) {
  std::ostringstream out;
  out.setf(std::ios::fixed);
  out.precision(3);
  for (size_t i = 0; i < times.size(); ++i) out << (i == 0 ? "at " : ", ") << times[i];
  return out.str();
}

// How many of an event a rate a minute allows over `seconds`: whole events only.
int allowedAtRate(double per_minute, double seconds) {
  return static_cast<int>(std::floor(per_minute * std::max(0.0, seconds) / 60 + 1e-9));
}

// The most of `n` events a path loses on its own (ContentGoals::path_lost_click_share).
int pathLosses(size_t n, const ContentGoals& goals) {
  if (goals.path_lost_click_share <= 0 || n == 0) return 0;
  return static_cast<int>(std::floor(static_cast<double>(n) * goals.path_lost_click_share +
                                     goals.path_lost_clicks_beyond_share));
}

// Where the sound of each moment the receiver's stack counted a stretch (RunEvidence::
// receiver_stretches) may come out on the output's timeline, which lies `shift` after the steady
// clock, and the step of a tone of `frequency` that the sound put in or taken out there leaves
// (its length's share of a period beyond whole periods, either way: at most half a period).
struct StretchReach {
  double from = 0;
  double to = 0;
  double periods = 0;
};

// The stack counts its receiver's stretches in samples of its 48 kHz output.
constexpr double kReceiverSampleRate = 48000;

std::vector<StretchReach> stretchReach(const RunEvidence& evidence, double shift, double frequency,
                                       const ContentGoals& goals) {
  std::vector<StretchReach> reach;
  for (const ReceiverStretch& stretch : evidence.receiver_stretches) {
    const double samples =
        static_cast<double>(stretch.inserted_samples + stretch.concealed_samples - stretch.removed_samples);
    const double turn = samples * frequency / kReceiverSampleRate;
    const double beyond = turn - std::floor(turn);
    reach.push_back({stretch.from + shift - goals.stretch_reach_before, stretch.to + shift + goals.stretch_reach_after,
                     std::min(beyond, 1 - beyond)});
  }
  return reach;
}

// The tone's jumps against the goals and the stalls near each: the same for a whole run and for a
// span of a tone of its own. It runs on without a jump but for the source's own, those a stall near
// each left, `stretched` of a receiver's stretch at its start (the first ones) and of the rest, one
// each moment the receiver's stack counted a stretch of its own whose `stretches` reach it, where
// the jump is the step that stretch's length leaves.
void holdToneJumps(const ToneContinuity& measured_jumps, const ToneContinuity& source_jumps, int stretched,
                   const StallsNear& stalls, const std::vector<StretchReach>& stretches, const ContentGoals& goals,
                   ContentVerdict& verdict) {
  auto fail = [&](const std::string& what) { verdict.missed.push_back(what); };
  {
    const ToneContinuity jumps = measured_jumps.above(goals.tone_jump_periods);
    const std::vector<double> at = jumps.at();
    const std::vector<double> excused = excusedByStalls(at, stalls);
    std::vector<double> by_receiver;
    std::vector<bool> used(stretches.size(), false);
    for (size_t k = static_cast<size_t>(std::max(stretched, 0)); k < at.size(); ++k) {
      if (std::find(excused.begin(), excused.end(), at[k]) != excused.end()) continue;
      for (size_t i = 0; i < stretches.size(); ++i) {
        if (used[i] || at[k] < stretches[i].from || at[k] > stretches[i].to) continue;
        if (std::abs(jumps.jumps[k].periods - stretches[i].periods) > goals.stretch_jump_match_periods) continue;
        used[i] = true;
        by_receiver.push_back(at[k]);
        break;
      }
    }
    const int own = source_jumps.above(goals.tone_jump_periods).discontinuities;
    const int allowed = own + static_cast<int>(excused.size()) + stretched + static_cast<int>(by_receiver.size()) +
                        goals.path_discontinuities + allowedAtRate(goals.max_discontinuities_per_minute, jumps.seconds);
    if (jumps.discontinuities > allowed) {
      fail(jumps.describe() + " (" + str(jumps.perMinute()) + " a minute; at most " + std::to_string(allowed) + ": " +
           std::to_string(own) + " the source's own, " + std::to_string(excused.size()) + " near stalls, " +
           std::to_string(stretched) + " of the start's stretch, " + std::to_string(by_receiver.size()) + " of " +
           std::to_string(stretches.size()) + " stretches the receiver's stack counted, each its own step, " +
           std::to_string(goals.path_discontinuities) + " of the path's own)");
    } else if (!excused.empty() || stretched > 0 || !by_receiver.empty()) {
      verdict.allowed.push_back(std::to_string(excused.size()) + " discontinuities of the tone near stalls" +
                                (excused.empty() ? "" : " " + places(excused)) + ", " + std::to_string(stretched) +
                                " in the start's stretch, " + std::to_string(by_receiver.size()) +
                                " the steps of stretches the receiver's stack counted" +
                                (by_receiver.empty() ? "" : " " + places(by_receiver)));
    }
  }
}

// A dip of a receiver's start that its stack's counters show it made up sound for
// (ContentGoals::start_concealment_dips), and the read of the counters that shows it.
struct ConcealedDip {
  std::pair<double, double> dip;
  ReceiverStretch stretch;
};

// NetEq merges what it made up back into the sound over the next output block, and a dip is read
// in windows of its own length: how much longer than the concealment its dip may be.
constexpr double kConcealmentMergeSeconds = 0.010 + kDipWindowSeconds;

// The first dips before the settled run, up to the goals' count, each one a concealment of the
// start that the receiver's counters show (sound made up, not silence) reaches and that lasts no
// longer than it concealed and its merge back; each concealment excuses one.
std::vector<ConcealedDip> concealedAtStart(const std::vector<std::pair<double, double>>& dips,
                                           const RunEvidence& evidence, double shift, double settled_from,
                                           const ContentGoals& goals) {
  std::vector<ConcealedDip> concealed;
  std::vector<bool> used(evidence.receiver_stretches.size(), false);
  for (const auto& dip : dips) {
    if (static_cast<int>(concealed.size()) >= goals.start_concealment_dips || dip.first >= settled_from) break;
    for (size_t i = 0; i < evidence.receiver_stretches.size(); ++i) {
      const ReceiverStretch& stretch = evidence.receiver_stretches[i];
      const int64_t made_up = stretch.concealed_samples - stretch.silent_concealed_samples;
      if (used[i] || made_up <= 0 || stretch.from + shift >= settled_from) continue;
      const double from = stretch.from + shift - goals.stretch_reach_before;
      const double to = stretch.to + shift + goals.stretch_reach_after;
      const double longest = static_cast<double>(made_up) / kReceiverSampleRate + kConcealmentMergeSeconds;
      if (dip.first < from || dip.second > to || dip.second - dip.first > longest + 1e-9) continue;
      used[i] = true;
      concealed.push_back({dip, stretch});
      break;
    }
  }
  return concealed;
}

// The sound's silence and holes against the goals and the stalls near each, as holdToneJumps().
void holdSilence(const AddedSilence& silence, const std::vector<std::pair<double, double>>& silences,
                 const std::vector<std::pair<double, double>>& all_holes, const StallsNear& stalls,
                 const ContentGoals& goals, ContentVerdict& verdict, const std::vector<ConcealedDip>& concealed = {}) {
  auto fail = [&](const std::string& what) { verdict.missed.push_back(what); };
  std::vector<std::pair<double, double>> holes;
  for (const auto& hole : all_holes) {
    const bool in_concealed = std::any_of(concealed.begin(), concealed.end(), [&](const ConcealedDip& c) {
      return hole.first >= c.dip.first && hole.second <= c.dip.second;
    });
    if (!in_concealed) holes.push_back(hole);
  }
  const double sound_seconds = silence.windows * kSilenceWindowSeconds;
  // Silence where the source had sound. A stall near a silence may leave as much as it lasted, at
  // least a player's buffer, up to the cap in all, and only there.
  if (silence.windows < 100) fail("too little sound to measure silence in: " + silence.describe());
  double longest_allowed = goals.max_silence_seconds;
  double longest = 0;
  for (const auto& [from, to] : silences) {
    if (to - from <= longest) continue;
    longest = to - from;
    double here = 0;
    for (size_t i : stalls.near(from, to)) here = std::max(here, silenceLeftBy(stalls.all()[i], goals));
    longest_allowed = goals.max_silence_seconds + here;
  }
  const double excused = std::min(silenceNearStalls(silences, -kInfinity, kInfinity, stalls, goals), goals.max_excused_silence);
  const double allowed_silence = goals.max_silence_share * sound_seconds + excused;
  if (silence.seconds > allowed_silence + 1e-9) {
    fail("silence the source did not have: " + ms(silence.seconds) + " (at most " + ms(allowed_silence) + ", " +
         ms(excused) + " of it near stalls)");
  }
  if (silence.longest_seconds > longest_allowed + 1e-9) {
    fail("the longest silence the source did not have: " + ms(silence.longest_seconds) + " (at most " +
         ms(longest_allowed) + ")");
  }
  if (excused > 0) verdict.allowed.push_back(ms(excused) + " of silence near stalls");
  const std::vector<std::pair<double, double>> holes_excused = excusedByStalls(holes, stalls);
  const int holes_allowed =
      static_cast<int>(holes_excused.size()) + allowedAtRate(goals.max_holes_per_minute, sound_seconds);
  if (static_cast<int>(holes.size()) > holes_allowed) {
    fail(std::to_string(holes.size()) + " holes over " + str(kHoleSeconds * 1000) + " ms in the sound, " +
         str(holes.size() * 60 / std::max(sound_seconds, 1e-9)) + " a minute, the first at " + str(holes.front().first) +
         " (at most " + std::to_string(holes_allowed) + ", " + std::to_string(holes_excused.size()) + " near stalls)");
  } else if (!holes_excused.empty()) {
    std::vector<double> at;
    for (const auto& [from, to] : holes_excused) at.push_back(from);
    verdict.allowed.push_back(std::to_string(holes_excused.size()) + " holes near stalls " + places(at));
  }
}

// The sound's dips (with its silences too short to be holes) that end by `until` against the stalls
// near each: none away from a stall, each stall excusing one near it.
void holdDips(const std::vector<std::pair<double, double>>& all_dips, double until, const StallsNear& stalls,
              ContentVerdict& verdict, double settled_from = -kInfinity, int start_stretch_dips = 0,
              const std::vector<ConcealedDip>& concealed = {}, std::optional<std::pair<double, double>> fade = {}) {
  std::vector<std::pair<double, double>> dips, at_start;
  // The dip the opening's fade leaves begins with the first sound, to a window the dip is read in,
  // and ends within the fade (`fade`: from the first sound, to the end of the fade from where the
  // output begins).
  auto fades_in = [&](const std::pair<double, double>& dip) {
    return fade && dip.first <= fade->first + kDipWindowSeconds && dip.second <= fade->second;
  };
  for (const ConcealedDip& c : concealed) {
    const ReceiverStretch& by = c.stretch;
    verdict.allowed.push_back(
        "a dip of the sound at the start at " + str(c.dip.first) + ", " + ms(c.dip.second - c.dip.first) +
        ", where the receiver's stack made up " +
        ms(static_cast<double>(by.concealed_samples - by.silent_concealed_samples) / kReceiverSampleRate) +
        " (its concealedSamples grew by " + std::to_string(by.concealed_samples) + ", " +
        std::to_string(by.silent_concealed_samples) + " of them silent, in " + std::to_string(by.concealment_events) +
        " concealments, from " + str(by.from) + " to " + str(by.to) + ")");
  }
  for (const auto& dip : all_dips) {
    if (dip.second > until) continue;
    if (std::any_of(concealed.begin(), concealed.end(), [&](const ConcealedDip& c) { return c.dip == dip; })) continue;
    if (fades_in(dip)) {
      verdict.allowed.push_back("the opening's fade-in, " + ms(dip.second - dip.first) + " low from its first sound at " +
                                str(dip.first));
      continue;
    }
    if (dip.first < settled_from && static_cast<int>(at_start.size()) < start_stretch_dips) at_start.push_back(dip);
    else dips.push_back(dip);
  }
  if (!at_start.empty()) {
    std::vector<double> at;
    for (const auto& [from, to] : at_start) at.push_back(from);
    verdict.allowed.push_back(std::to_string(at_start.size()) + " dips of the sound in the start's stretch " + places(at));
  }
  const std::vector<std::pair<double, double>> excused = excusedByStalls(dips, stalls);
  if (dips.size() > excused.size()) {
    const auto first = std::find_if(dips.begin(), dips.end(), [&](const auto& dip) {
      return std::find(excused.begin(), excused.end(), dip) == excused.end();
    });
    verdict.missed.push_back(std::to_string(dips.size()) + " dips in the sound of " + str(kLeastDipSeconds * 1000) +
                             " ms or more, 6 dB under its level or silent, where the source had none: the first away "
                             "from a stall at " + str(first->first) + ", " + ms(first->second - first->first) +
                             " (at most " + std::to_string(excused.size()) + ", those near stalls)");
  } else if (!excused.empty()) {
    std::vector<double> at;
    for (const auto& [from, to] : excused) at.push_back(from);
    verdict.allowed.push_back(std::to_string(excused.size()) + " dips of the sound near stalls " + places(at));
  }
}

}  // namespace


std::string ContentVerdict::describe() const {
  std::ostringstream out;
  if (!judged) {
    out << "not judged: the run's evidence went past its cap:";
    for (const std::string& line : beyond_caps) out << "\n  " << line;
    out << "\n  (evidence: " << evidence << ")";
    if (!missed_at_any_load.empty()) {
      out << "\n  goals missed at any load:";
      for (const std::string& line : missed_at_any_load) out << "\n    " << line;
    }
    if (!missed.empty()) {
      out << "\n  the goals it would have missed:";
      for (const std::string& line : missed) out << "\n    " << line;
    }
    return out.str();
  }
  const bool met = missed_at_any_load.empty() && missed.empty();
  out << (met ? "judged: every goal met" : "judged: goals missed:");
  for (const std::string& line : missed_at_any_load) out << "\n  " << line;
  for (const std::string& line : missed) out << "\n  " << line;
  out << "\n  evidence: " << evidence;
  for (const std::string& line : allowed) out << "\n  allowed: " << line;
  return out.str();
}

std::map<int64_t, double> keptLag(const ContentFigures& figures, const ContentGoals& goals, const RunEvidence& evidence) {
  std::map<int64_t, double> kept;
  const StallsNear stalls(figures, goals, evidence);
  if (stalls.all().empty() || !figures.start.first_click) return kept;
  const StreamStart& start = figures.start;
  // Silence a stall left before the first click delays it, and every click after it while the
  // delay holds it: as much of it as lies near the stall.
  double lag = std::min({start.silence_before_first_click,
                         silenceNearStalls(figures.silences, start.first_sound, start.first_click_time, stalls, goals),
                         goals.max_kept_lag});
  // The delay since before that silence.
  double grown = lag;
  kept[*start.first_click] = lag;
  for (const SoundInterval& interval : figures.sound_intervals) {
    grown += interval.growth;
    double earned = 0;
    if (interval.added_silence > 0 && stalls.anyNear(interval.from, interval.to)) {
      earned = std::clamp(interval.growth, 0.0, interval.added_silence);
    }
    lag = std::clamp(std::min(lag + earned, grown), 0.0, goals.max_kept_lag);
    kept[interval.number] = lag;
  }
  return kept;
}

double settleSecondsFor(const ContentFigures& figures, const ContentGoals& goals) {
  // Pictures ahead of their sound at the start are held back until the lead has closed: the run
  // settles only once it has.
  const double lead = std::min(std::max(figures.start.first_picture_lead, 0.0), goals.max_start_lead);
  return std::max(goals.settle_seconds, goals.max_start_lead > 0 ? (lead - goals.av_late) / goals.start_lead_closing : 0);
}

ContentVerdict checkContent(const ContentFigures& measured, const ContentGoals& goals, const RunEvidence& evidence) {
  ContentFigures figures = measured;
  const double lead = std::min(std::max(measured.start.first_picture_lead, 0.0), goals.max_start_lead);
  const double settle_seconds = settleSecondsFor(measured, goals);
  if (figures.settle_seconds != settle_seconds) settleFigures(figures, settle_seconds);
  ContentVerdict verdict;
  auto fail = [&](const std::string& what) { verdict.missed.push_back(what); };
  auto fail_at_any_load = [&](const std::string& what) { verdict.missed_at_any_load.push_back(what); };
  const StreamStart& start = figures.start;

  if (std::isnan(start.first_picture)) fail_at_any_load("no picture with a readable stamp came out");
  if (std::isnan(start.first_sound)) fail_at_any_load("no sound came out");
  if (!verdict.missed_at_any_load.empty()) return verdict;

  // The evidence of the span measured, against its caps.
  const StallsNear stalls(figures, goals, evidence);
  const double source_pause_share = sourcePauseShare(figures, goals.fps > 0 ? 1 / goals.fps : 0);
  {
    std::ostringstream text;
    text << stalls.count(StallKind::kSound) << " sound stalls in the span measured, the longest "
         << ms(stalls.longest(StallKind::kSound));
    if (!figures.made_by_test) {
      text << "; the stamped window's longest pause " << ms(figures.source_freeze_seconds) << ", its pauses "
           << std::lround(source_pause_share * 1000) / 10.0 << "% of the span";
    }
    if (figures.sampled_screen) {
      text << "; the screen unseen by its sampler " << ms(figures.unseen_longest) << " at most where it changed, "
           << stalls.count(StallKind::kSampler) << " times over " << ms(kSamplerStallSeconds)
           << "; the display kept a read waiting " << ms(figures.display_wait_longest) << " at most";
    }
    if (evidence.sender_late_seconds) {
      text << "; the sender outside the path " << ms(*evidence.sender_late_seconds) << " late at most, "
           << stalls.count(StallKind::kSender) << " times beyond " << ms(goals.sender_starved_seconds)
           << " in the span, the longest " << ms(stalls.longest(StallKind::kSender));
    }
    verdict.evidence = text.str();
  }
  auto beyond = [&](const std::string& what) {
    verdict.judged = false;
    verdict.beyond_caps.push_back(what);
  };
  {
    // The receiver's stretches after its start's own, on the output's timeline.
    const double from = figures.start.first_picture + settle_seconds;
    const auto stretches = std::count_if(evidence.receiver_stretches.begin(), evidence.receiver_stretches.end(),
                                         [&](const ReceiverStretch& stretch) {
                                           const double at = stretch.from + figures.shift;
                                           return at >= from && at <= figures.span_end;
                                         });
    const int cap = allowedAtRate(goals.max_receiver_stretches_per_minute, figures.span_end - from);
    if (stretches > cap) {
      beyond("the receiver's stack stretched its sound " + std::to_string(stretches) + " times in the settled run (cap " +
             std::to_string(cap) + ", " + str(goals.max_receiver_stretches_per_minute) + " a minute)");
    }
  }
  if (stalls.count(StallKind::kSound) > goals.max_stalls) {
    beyond(std::to_string(stalls.count(StallKind::kSound)) + " sound stalls in the span measured (cap " +
           std::to_string(goals.max_stalls) + ")");
  }
  if (stalls.longest(StallKind::kSound) > goals.max_stall_seconds) {
    beyond("a sound stall of " + ms(stalls.longest(StallKind::kSound)) + " (cap " + ms(goals.max_stall_seconds) + ")");
  }
  if (figures.source_freeze_seconds > goals.max_source_pause_seconds) {
    beyond("the stamped window paused " + ms(figures.source_freeze_seconds) + " beyond its interval (cap " +
           ms(goals.max_source_pause_seconds) + ")");
  }
  if (source_pause_share > goals.max_source_pause_share) {
    beyond("the stamped window's pauses " + str(source_pause_share * 100) + "% of the span (cap " +
           str(goals.max_source_pause_share * 100) + "%)");
  }
  if (figures.unseen_longest > goals.max_unseen_seconds) {
    beyond("the screen unseen by its sampler for " + ms(figures.unseen_longest) + " (cap " +
           ms(goals.max_unseen_seconds) + ")");
  }
  if (stalls.count(StallKind::kSampler) > goals.max_stalls) {
    beyond("the screen's sampler held off " + std::to_string(stalls.count(StallKind::kSampler)) + " times over " +
           ms(kSamplerStallSeconds) + " in the span (cap " + std::to_string(goals.max_stalls) + ")");
  }
  if (evidence.sender_late_seconds && *evidence.sender_late_seconds > goals.max_sender_late_seconds) {
    beyond("the sender outside the path " + ms(*evidence.sender_late_seconds) + " late (cap " +
           ms(goals.max_sender_late_seconds) + ")");
  }
  if (stalls.longest(StallKind::kSender) > goals.max_sender_late_seconds) {
    beyond("the sender outside the path late for " + ms(stalls.longest(StallKind::kSender)) + " on end (cap " +
           ms(goals.max_sender_late_seconds) + ")");
  }
  if (stalls.count(StallKind::kSender) > goals.max_stalls) {
    beyond("the sender outside the path late " + std::to_string(stalls.count(StallKind::kSender)) +
           " times in the span (cap " + std::to_string(goals.max_stalls) + ")");
  }

  // Pitch and purity of the tone; pictures in order, readable and close to their drawing; every
  // event once; the source's clicks where it says. No load excuses any of these.
  const double heard_at = goals.pitch_between_splices && figures.continuity.frequency > 0 ? figures.continuity.frequency
                                                                                          : figures.tone.frequency;
  if (!(std::abs(heard_at - figures.tone_frequency) <= goals.pitch_tolerance * figures.tone_frequency)) {
    fail_at_any_load("the tone at " + str(heard_at) + " Hz" + (goals.pitch_between_splices ? " between splices" : "") +
                     ", not " + str(figures.tone_frequency) + " Hz");
  }
  if (goals.purity_share > 0 && figures.source_purity > 0 &&
      figures.tone.purity < goals.purity_share * figures.source_purity) {
    fail_at_any_load("the tone's purity " + str(figures.tone.purity) + " is under " + str(goals.purity_share) +
                     " of the source's " + str(figures.source_purity));
  }
  if (figures.counters.reversals > 0) fail_at_any_load(std::to_string(figures.counters.reversals) + " pictures from the past");
  if (figures.counters.pictures == 0 ||
      figures.counters.unreadable > goals.max_unreadable_share * figures.counters.pictures) {
    fail_at_any_load(std::to_string(figures.counters.unreadable) + " of " + std::to_string(figures.counters.pictures) +
                     " pictures without a readable stamp");
  }
  const PsnrSummary psnr = summarizePsnr(figures.psnrs, goals.psnr_threshold);
  if (psnr.pictures == 0 || psnr.share_below > goals.max_share_below_psnr) {
    fail_at_any_load(psnr.describe() + ": more than " + str(goals.max_share_below_psnr * 100) + "% under");
  }
  if (!start.first_click) fail_at_any_load("no numbered click came out");
  auto numbers = [](const std::vector<int64_t>& list) {
    std::string text;
    for (int64_t number : list) text += " #" + std::to_string(number);
    return text;
  };
  if (!figures.repeated_clicks.empty()) {
    fail_at_any_load(std::to_string(figures.repeated_clicks.size()) + " clicks came out more than once:" +
                     numbers(figures.repeated_clicks));
  }
  if (!figures.repeated_flashes.empty()) {
    fail_at_any_load(std::to_string(figures.repeated_flashes.size()) + " flashes came out more than once:" +
                     numbers(figures.repeated_flashes));
  }
  // The source made its clicks when it says, as an independent recording of it heard them: each
  // within 5 ms of the rest (the recording may place the whole run a few milliseconds off).
  for (const EventPair& pair : figures.source_heard.pairs) {
    if (std::abs(pair.offset() - figures.source_heard.median_offset) > 0.005) {
      fail_at_any_load("the source's click #" + std::to_string(pair.number) + " was heard " + ms(pair.offset()) +
                       " after its time, the others " + ms(figures.source_heard.median_offset) +
                       ": not where the source says");
      break;
    }
  }
  // The tone: its jumps, its silence and its holes.
  {
    const double settled_from = start.first_picture + settle_seconds;
    const std::vector<double> jumps_at = figures.continuity.above(goals.tone_jump_periods).at();
    const int stretched = std::min(goals.start_stretch_discontinuities,
                                   static_cast<int>(std::count_if(jumps_at.begin(), jumps_at.end(),
                                                                  [&](double at) { return at < settled_from; })));
    holdToneJumps(figures.continuity, figures.source_continuity, stretched, stalls,
                  stretchReach(evidence, figures.shift,
                               figures.tone.frequency > 0 ? figures.tone.frequency : figures.tone_frequency, goals),
                  goals, verdict);
  }
  if (!goals.real_time) return verdict;

  // The start.
  if (std::isnan(start.start_call)) fail("the time of the start call was not given: the start is not measured");
  if (!start.first_shown_click) {
    fail("no numbered click came out whose flash the pictures could show");
  } else if (std::isnan(start.first_shown_click_offset)) {
    fail("the first click heard whose flash the pictures could show, #" + std::to_string(*start.first_shown_click) +
         ", came without its flash");
  }
  if (std::isfinite(goals.max_picture_after_start) && !(start.pictureAfterStart() <= goals.max_picture_after_start)) {
    fail("the first picture came " + ms(start.pictureAfterStart()) + " after the start (at most " +
         ms(goals.max_picture_after_start) + ")");
  }
  if (std::isfinite(goals.max_sound_after_start) && !(start.soundAfterStart() <= goals.max_sound_after_start)) {
    fail("the first sound came " + ms(start.soundAfterStart()) + " after the start (at most " +
         ms(goals.max_sound_after_start) + ")");
  }
  if (goals.max_sound_made_after_start && !figures.placed_by_output &&
      !(start.soundMadeAfterStart() <= *goals.max_sound_made_after_start)) {
    fail("the first sound carried what the source made " + ms(start.soundMadeAfterStart()) + " after the " +
         (std::isnan(start.connected) ? "start" : "connection came up") + ": the opening was left out (at most " +
         ms(*goals.max_sound_made_after_start) + ")");
  }
  if (!(std::abs(start.first_sound - start.first_picture) <= goals.max_start_spread)) {
    fail("the first sound came " + ms(start.first_sound - start.first_picture) + " after the first picture (at most " +
         ms(goals.max_start_spread) + " apart)");
  }
  if (!figures.placed_by_output &&
      (std::isnan(start.first_picture_age) || start.first_picture_age > goals.max_first_picture_age)) {
    fail("the first picture showed the screen of " + ms(start.first_picture_age) + " before (at most " +
         ms(goals.max_first_picture_age) + ")");
  }
  if (goals.from_the_start) {
    if (start.first_click.value_or(-1) != 0) {
      fail("the source's first click was not the first heard: #" + std::to_string(start.first_click.value_or(-1)));
    } else if (!std::isnan(figures.source_opening)) {
      // The whole of the sound before the first click came out before it; silence a stall near it
      // left there delays it as much.
      const double silence =
          std::min({start.silence_before_first_click,
                    silenceNearStalls(figures.silences, start.first_sound, start.first_click_time, stalls, goals),
                    goals.max_kept_lag});
      const double opening = start.first_click_time - start.first_sound - silence;
      if (opening < figures.source_opening - goals.opening_early ||
          opening > figures.source_opening + goals.opening_late) {
        fail("the first click came " + ms(opening) + " after the first sound, " + ms(silence) +
             " of silence near a stall left out, where the source has " + ms(figures.source_opening) + " (" +
             ms(-goals.opening_early) + ".." + ms(goals.opening_late) + ")");
      }
    }
    // The first sound with the first picture of its time (a source placed by the output's first
    // picture makes that picture's age nought).
    const double age = figures.placed_by_output ? 0 : start.first_picture_age;
    const double due = figures.source_sound_start + age;
    if (!(std::abs(start.first_sound - due) <= goals.max_start_spread)) {
      fail("the first sound came " + ms(start.first_sound - due) + " after the source's beginning was due by the "
           "first picture (at most " + ms(goals.max_start_spread) + " apart)");
    }
  }

  // Sound against pictures. The late bound widens where a stall near it left silence a stage kept
  // as lag, and over a lead the pictures had at their start that has not closed yet; the early
  // bound where a freeze held the flash's picture back.
  const std::map<int64_t, double> kept = keptLag(figures, goals, evidence);
  auto kept_at = [&](int64_t number) {
    const auto at = kept.find(number);
    return at == kept.end() ? 0.0 : at->second;
  };
  if (goals.max_start_lead > 0 && start.first_picture_lead > goals.max_start_lead) {
    fail("the first picture came " + ms(start.first_picture_lead) + " ahead of its sound (at most " +
         ms(goals.max_start_lead) + ")");
  }
  auto late_bound = [&](const EventPair& pair, double late) {
    const double closing = std::max(0.0, lead - (pair.first - start.first_picture) * goals.start_lead_closing);
    return late + kept_at(pair.number) + closing;
  };
  auto early_bound = [&](const EventPair& pair, double early) {
    const auto held = figures.picture_held.find(pair.number);
    return early + (held == figures.picture_held.end() ? 0 : std::min(held->second, goals.max_freeze_seconds));
  };
  // A flash is known to lie between two pictures: each pair holds within half that interval.
  auto outside = [&](const EventPair& pair, double early, double late) {
    return pair.offset() + pair.uncertainty() < -early_bound(pair, early) ||
           pair.offset() - pair.uncertainty() > late_bound(pair, late);
  };
  auto pair_text = [&](const EventPair& pair, double early, double late) {
    return "#" + std::to_string(pair.number) + ": sound " + ms(pair.offset()) + " +- " + ms(pair.uncertainty()) +
           " after its picture (" + ms(-early_bound(pair, early)) + ".." + ms(late_bound(pair, late)) + ")";
  };
  if (start.first_shown_click && !std::isnan(start.first_shown_click_offset)) {
    // A receiver that builds its delay up as it plays: the first click leads by as much as the
    // delay grew after it, up to the cap.
    double stretched = 0;
    if (goals.max_start_stretch > 0) {
      for (const EventPair& pair : figures.sound_path.pairs) {
        if (pair.number == *start.first_shown_click) {
          stretched = std::clamp(figures.sound_path.median_offset - pair.offset(), 0.0, goals.max_start_stretch);
        }
      }
    }
    const double early = goals.first_click_early.value_or(goals.av_early) + stretched;
    const double late = goals.first_click_late.value_or(goals.av_late);
    for (const EventPair& pair : figures.sync.pairing.pairs) {
      if (pair.number == *start.first_shown_click && outside(pair, early, late)) {
        fail("the first click heard with its flash, " + pair_text(pair, early, late));
      }
    }
  }
  const std::string settled_span = "from " + str(settle_seconds) + " s after the first picture on";
  if (static_cast<int>(figures.settled_sync.offsets.size()) < goals.min_settled_pairs) {
    fail(std::to_string(figures.settled_sync.offsets.size()) + " clicks came with their flash " + settled_span +
         " (at least " + std::to_string(goals.min_settled_pairs) + ")");
  }
  std::vector<std::string> off;
  for (const EventPair& pair : figures.settled_sync.pairing.pairs) {
    if (outside(pair, goals.av_early, goals.av_late)) off.push_back(pair_text(pair, goals.av_early, goals.av_late));
  }
  if (!off.empty()) {
    std::string text = std::to_string(off.size()) + " of " + std::to_string(figures.settled_sync.offsets.size()) +
                       " clicks " + settled_span + " off their picture, the first " + off.front();
    if (off.size() > 1) text += ", the last " + off.back();
    fail(text);
  }
  if (!kept.empty() && kept.rbegin()->second > 0) {
    std::string text = "lag kept where a stall left silence, ms:";
    for (const auto& [number, lag] : kept) {
      if (lag > 0) text += " #" + std::to_string(number) + ":" + std::to_string(std::lround(lag * 1000));
    }
    verdict.allowed.push_back(text);
  }
  if (!figures.picture_held.empty()) {
    std::string text = "flashes a freeze held back, ms:";
    for (const auto& [number, held] : figures.picture_held) text += " #" + std::to_string(number) + ":" + std::to_string(std::lround(held * 1000));
    verdict.allowed.push_back(text);
  }
  if (figures.unplaced_flashes > 0) {
    verdict.allowed.push_back(std::to_string(figures.unplaced_flashes) +
                              " flashes the sampler read too late to place, left out of the pairs");
  }

  // Every event that should have come out over the span the path carried the source: each kind
  // from when it had to begin (the start call and its bound, or the other kind's start and the
  // spread between them) to near the end of the span, or, where the span ends with the source's
  // own end, to the end's own bound.
  const double pictures_from =
      std::min(start.start_call + goals.max_picture_after_start, start.first_sound + goals.max_start_spread);
  const double sound_from =
      std::min(start.start_call + goals.max_sound_after_start, start.first_picture + goals.max_start_spread);
  const double until = figures.span_end - (goals.to_the_end ? goals.max_end_shortfall : kEdgeSeconds);
  const double settled_from = start.first_picture + settle_seconds;

  // The delays grown per second over the settled run, net of the lag kept where the pictures
  // follow the sound as the sound is; and the clicks' delays against the run's own line.
  {
    std::vector<std::pair<double, double>> sound, pictures;
    std::vector<int64_t> numbers;
    // What a receiver's stack put into its sound before a moment, less what it took out, by its own
    // counters (RunEvidence::receiver_stretches): its jitter buffer moved every later click's delay by
    // as much. A stretch counts from the first read that may hold it.
    auto stretched_before = [&](double time) {
      double samples = 0;
      for (const ReceiverStretch& stretch : evidence.receiver_stretches) {
        if (stretch.from + figures.shift >= time) continue;
        samples += static_cast<double>(stretch.inserted_samples + stretch.concealed_samples -
                                       stretch.silent_concealed_samples - stretch.removed_samples);
      }
      return samples / kReceiverSampleRate;
    };
    std::vector<std::string> restretched;
    for (const EventPair& pair : figures.sound_path.pairs) {
      if (pair.second < settled_from) continue;
      const double stretched = stretched_before(pair.second) - stretched_before(settled_from);
      sound.emplace_back(pair.second, pair.offset() - kept_at(pair.number) - stretched);
      numbers.push_back(pair.number);
      if (std::abs(stretched) >= 0.0005) restretched.push_back("#" + std::to_string(pair.number) + ":" + ms(stretched));
    }
    if (!restretched.empty()) {
      std::string list;
      for (const std::string& item : restretched) list += " " + item;
      verdict.allowed.push_back("the clicks' delays net of what the receiver's stack put in or took out since the "
                                "settled run began, by its counters:" + list);
    }
    // The lag kept between the clicks either side of each picture; a picture where the lag changed
    // between them is not known to have followed it yet, and is left out.
    auto kept_around = [&](double time) -> std::optional<double> {
      double before = 0, after = 0;
      bool after_found = false;
      for (const EventPair& pair : figures.sound_path.pairs) {
        if (pair.second <= time) {
          before = kept_at(pair.number);
        } else {
          after = kept_at(pair.number);
          after_found = true;
          break;
        }
      }
      if (after_found && after != before) return std::nullopt;
      return before;
    };
    for (const auto& [time, delay] : figures.picture_delays) {
      if (time < settled_from) continue;
      if (!goals.pictures_follow_sound) {
        pictures.emplace_back(time, delay);
      } else if (const std::optional<double> lag = kept_around(time)) {
        pictures.emplace_back(time, delay - *lag);
      }
    }
    // A run too short for three clicks two seconds apart once settled cannot show a drift; one
    // that had them and lost them did.
    const bool long_enough = until - settled_from >= 2;
    // Within what the points' scatter leaves unknown of the growth, up to a cap a second and a cap
    // over the span, and the points' grain over the span.
    auto hold = [&](const std::string& what, const std::vector<std::pair<double, double>>& points,
                    double scatter_cap_a_second, double scatter_cap_seconds, double grain, const std::string& of) {
      const double growth = growthPerSecond(points);
      if (std::isnan(growth)) {
        const std::string text = std::to_string(points.size()) + " of the " + what + " events came out " +
                                 settled_span + ": too few to hold the delay's growth (three, two seconds apart)";
        if (long_enough) fail(text);
        else beyond(text + ", and the span measured is too short for them");
        return growth;
      }
      const double span = std::max(1.0, points.back().first - points.front().first);
      const double scatter =
          std::min(growthUncertainty(points, growth), scatter_cap_a_second + scatter_cap_seconds / span);
      const double bound = goals.max_delay_growth_per_second + scatter + grain / span;
      if (std::abs(growth) > bound) {
        fail("the " + what + " delay grew " + perSecond(growth) + " ms a second " + settled_span + of + " (at most " +
             perSecond(bound) + " either way: " + perSecond(goals.max_delay_growth_per_second) + ", " +
             perSecond(scatter) + " its scatter allows and " + perSecond(grain / span) + " its grain)");
      }
      return growth;
    };
    const double net = hold("sound's", sound, goals.max_sound_growth_scatter, 0, 0, ", net of the lag kept");
    const double picture_growth = hold("pictures'", pictures, 0, figures.drawing_interval, figures.picture_grain,
                                       goals.pictures_follow_sound ? ", net of the lag kept" : "");
    // Each settled picture's delay against the line of the pictures' own, as the clicks' below: a
    // display latency that steps keeps a part of the run off the rest's line. A picture's delay is
    // known to its grain. Pictures a start ahead of its sound still holds back, and those near a
    // stall that holds pictures (as the freezes below), are left out.
    const double lead_closed_at =
        goals.max_start_lead > 0 && goals.start_lead_closing > 0 ? start.first_picture + lead / goals.start_lead_closing : 0;
    std::vector<std::pair<double, double>> on_line;
    for (const auto& point : pictures) {
      const bool held = !stalls
                             .near(point.first, point.first,
                                   [&](const Stall& stall) {
                                     return stall.kind == StallKind::kSender ||
                                            (stall.kind == StallKind::kSound && goals.pictures_follow_sound);
                                   })
                             .empty();
      if (point.first >= lead_closed_at && !held) on_line.push_back(point);
    }
    // A picture held late where a freeze ended is the freezes' to judge (runsOfFive()).
    const std::vector<std::pair<double, double>> runs_of_five = runsOfFive(on_line);
    const LineStray picture_stray = farthestFromLine(runs_of_five, picture_growth);
    if (picture_stray.index >= 0 && picture_stray.seconds > goals.max_delay_jitter + figures.picture_grain) {
      fail("the pictures around " + str(on_line[static_cast<size_t>(picture_stray.index)].first) + " stray " +
           ms(picture_stray.seconds) + " from the line of the settled pictures' delays" +
           (goals.pictures_follow_sound ? ", net of the lag kept" : "") + " (at most " + ms(goals.max_delay_jitter) +
           " and its grain, " + ms(figures.picture_grain) + ")");
    }
    if (!kept.empty() && kept.rbegin()->second > 0 && !std::isnan(net)) {
      verdict.allowed.push_back("the sound's delay grew " + perSecond(net) + " ms a second net of the lag kept");
    }
    const LineStray stray = farthestFromLine(sound, net);
    if (stray.index >= 0 && stray.seconds > goals.max_delay_jitter) {
      fail("click #" + std::to_string(numbers[static_cast<size_t>(stray.index)]) + " strays " + ms(stray.seconds) +
           " from the line of the settled clicks' delays" + (kept.empty() ? "" : ", net of the lag kept") +
           " (at most " + ms(goals.max_delay_jitter) + ")");
    }
  }

  auto expected_times = [&](const std::vector<NumberedEvent>& missing, double delay, double from) {
    std::vector<double> times;
    for (const NumberedEvent& event : missing) {
      const double there = event.time + delay;
      if (there >= from && there <= until) times.push_back(there);
    }
    return times;
  };
  const std::vector<double> lost_flashes =
      expected_times(figures.picture_path.without_second, figures.picture_path.median_offset, pictures_from);
  if (!lost_flashes.empty()) {
    fail(std::to_string(lost_flashes.size()) + " flashes of the source did not come out, the first at " +
         str(lost_flashes.front()));
  }
  const std::vector<double> lost_clicks =
      expected_times(figures.sound_path.without_second, figures.sound_path.median_offset, sound_from);
  {
    size_t expected = lost_clicks.size();
    for (const EventPair& pair : figures.sound_path.pairs) {
      if (pair.second >= sound_from && pair.second <= until) ++expected;
    }
    const int own = pathLosses(expected, goals);
    std::vector<double> excused = excusedByStalls(lost_clicks, stalls);
    excused.resize(std::min<size_t>(excused.size(), goals.max_excused_lost_clicks));
    if (static_cast<int>(lost_clicks.size()) > own + static_cast<int>(excused.size())) {
      fail(std::to_string(lost_clicks.size()) + " of " + std::to_string(expected) +
           " clicks of the source did not come out, the first at " + str(lost_clicks.front()) + " (at most " +
           std::to_string(own) + " lost by the path itself and " + std::to_string(excused.size()) + " near stalls)");
    } else if (!lost_clicks.empty()) {
      verdict.allowed.push_back(std::to_string(lost_clicks.size()) + " clicks lost, " + std::to_string(excused.size()) +
                                " of them near stalls" + (excused.empty() ? "" : " " + places(excused)));
    }
  }
  {
    const double both_from = std::max(pictures_from, sound_from);
    std::vector<double> unpaired;
    for (const NumberedEvent& flash : figures.sync.pairing.without_second) {
      if (flash.time >= both_from && flash.time <= until) unpaired.push_back(flash.time);
    }
    for (const NumberedEvent& click : figures.sync.pairing.without_first) {
      if (click.time >= both_from && click.time <= until) unpaired.push_back(click.time);
    }
    std::sort(unpaired.begin(), unpaired.end());
    const int own = pathLosses(unpaired.size() + figures.sync.pairing.pairs.size(), goals);
    std::vector<double> excused = excusedByStalls(unpaired, stalls);
    excused.resize(std::min<size_t>(excused.size(), goals.max_excused_unpaired));
    if (static_cast<int>(unpaired.size()) > own + static_cast<int>(excused.size())) {
      fail(std::to_string(unpaired.size()) + " flashes without their click or clicks without their flash, the first at " +
           str(unpaired.front()) + " (at most " + std::to_string(own + static_cast<int>(excused.size())) + ")");
    } else if (!excused.empty()) {
      verdict.allowed.push_back(std::to_string(excused.size()) + " flashes or clicks without their partner near stalls " +
                                places(excused));
    }
  }
  // The last new picture and the last sound near the end of the span.
  for (const auto& [what, last, end, shortfall] :
       {std::tuple<const char*, double, double, double>{"new picture", figures.last_picture, figures.picture_span_end,
                                                        goals.max_end_shortfall},
        std::tuple<const char*, double, double, double>{"sound", figures.last_sound, figures.sound_span_end,
                                                        goals.max_sound_end_shortfall}}) {
    if (!(last >= end - shortfall)) {
      fail(std::string("the last ") + what + " came " + ms(end - last) +
           " before the end of the span the source ran in (at most " + ms(shortfall) + ")");
    }
  }

  // Each kind's arrival against its capture: a sender that holds its pieces back with their
  // timestamps right, or a send queue that grows, plays out of step for a viewer.
  holdDelivery(figures.delivery, evidence, goals, verdict);

  // Silence where the source had sound, and holes in the timestamps a stall of the sending side left.
  const std::vector<ConcealedDip> concealed = concealedAtStart(figures.dips, evidence, figures.shift, settled_from, goals);
  holdSilence(figures.silence, figures.silences, figures.holes, stalls, goals, verdict, concealed);
  // A clip's end is held by the last sound's own bound.
  std::optional<std::pair<double, double>> fade;
  if (goals.opening_fade_seconds > 0) {
    fade = std::pair(figures.start.first_sound, figures.start.sound_begins + goals.opening_fade_seconds);
  }
  holdDips(figures.dips, goals.to_the_end ? figures.sound_span_end - goals.max_sound_end_shortfall : kInfinity, stalls,
           verdict, settled_from, goals.start_stretch_dips, concealed, fade);
  if (figures.audio_gaps) {
    const int excused = std::min(stalls.count(StallKind::kSound), goals.max_excused_audio_gaps);
    if (*figures.audio_gaps > excused) {
      fail(std::to_string(*figures.audio_gaps) + " holes in the audio timestamps (at most " + std::to_string(excused) +
           ", one a stall)");
    }
  }

  // Pictures: the rate, freezes and content skipped beyond the source's own pauses. A late sender
  // holds them, and so does a held sound server where the pictures follow the sound; a sampler held
  // off did not see them.
  {
    auto holds_pictures = [&](const Stall& stall) {
      return stall.kind == StallKind::kSender || (stall.kind == StallKind::kSound && goals.pictures_follow_sound);
    };
    auto held = [&](const Stall& stall) {
      return std::min(stall.seconds(), stall.kind == StallKind::kSender ? goals.max_sender_late_seconds
                                                                        : goals.max_stall_seconds);
    };
    // The new pictures a second over the settled span less where a stall that holds the pictures
    // reaches and where the sampler did not look: the pictures that fell due while held are left
    // out as they catch up.
    std::vector<std::pair<double, double>> left_out;
    for (const Stall& stall : stalls.all()) {
      if (holds_pictures(stall)) left_out.push_back(stalls.reach(stall));
      else if (stall.kind == StallKind::kSampler) left_out.emplace_back(stall.from, stall.to);
    }
    std::sort(left_out.begin(), left_out.end());
    const double rate_from = settled_from;
    const double rate_to = figures.new_pictures.empty() ? rate_from : figures.new_pictures.back();
    double counted = rate_to - rate_from, last_to = rate_from;
    for (const auto& [from, to] : left_out) {
      const double a = std::max(from, last_to), b = std::min(to, rate_to);
      if (b > a) counted -= b - a;
      last_to = std::max(last_to, to);
    }
    auto left_out_at = [&](double time) {
      return std::any_of(left_out.begin(), left_out.end(), [&](const auto& span) { return time >= span.first && time <= span.second; });
    };
    const double new_pictures = static_cast<double>(std::count_if(figures.new_pictures.begin(), figures.new_pictures.end(), [&](double time) {
      return time > rate_from && time <= rate_to && !left_out_at(time);
    }));
    const double shown_rate = goals.fps * std::min(goals.rate, 1.0);
    const double min_rate = goals.min_rate_share * shown_rate * (1 - source_pause_share);
    const double rate = counted >= 1 ? new_pictures / counted : kNaN;
    if (!(rate >= min_rate)) {
      fail(str(rate) + " new pictures a second " + settled_span + " over " + str(std::lround(counted * 10) / 10.0) +
           " s no stall reached (at least " + str(min_rate) + ")");
    } else if (counted < rate_to - rate_from - 1e-9) {
      verdict.allowed.push_back("the picture rate counted over " + str(std::lround(counted * 10) / 10.0) + " of " +
                                str(std::lround((rate_to - rate_from) * 10) / 10.0) + " s, the rest near stalls");
    }
    // The longest freeze may last as long as the longest stall near it held the pictures.
    const PictureBreak& freeze = figures.longest_freeze;
    double held_there = 0;
    for (size_t i : stalls.near(freeze.at - freeze.seconds, freeze.at, holds_pictures)) {
      held_there = std::max(held_there, held(stalls.all()[i]));
    }
    const double freeze_allowed = goals.max_freeze_seconds + held_there;
    if (freeze.seconds > freeze_allowed) {
      fail("a freeze of " + ms(freeze.seconds) + " up to " + str(freeze.at) + " beyond the source's own pauses (at most " +
           ms(freeze_allowed) + ")");
    }
    std::vector<std::pair<double, double>> freezes;
    for (const PictureBreak& each : figures.freezes) freezes.emplace_back(each.at - each.seconds, each.at);
    const double seconds = figures.frames.back().time - figures.frames.front().time;
    const std::vector<std::pair<double, double>> freezes_excused = excusedByStalls(freezes, stalls, holds_pictures);
    const int freezes_allowed =
        static_cast<int>(freezes_excused.size()) + allowedAtRate(goals.max_freezes_per_minute, seconds);
    if (static_cast<int>(freezes.size()) > freezes_allowed) {
      fail(std::to_string(freezes.size()) + " freezes over " + ms(kFreezeSeconds) + ", " + str(figures.freezesPerMinute()) +
           " a minute, the first up to " + str(freezes.front().second) + " (at most " + std::to_string(freezes_allowed) +
           ", " + std::to_string(freezes_excused.size()) + " near stalls)");
    } else if (!freezes_excused.empty()) {
      std::vector<double> at;
      for (const auto& [from, to] : freezes_excused) at.push_back(to);
      verdict.allowed.push_back(std::to_string(freezes_excused.size()) + " freezes near stalls, up to " + places(at).substr(3));
    }
    // The screen's last image after its motion stopped: it comes, at the pictures' usual delay and
    // within their scatter, grain and a capturer's idle replay wait of it, and a stall that holds the
    // pictures near it may hold it as long.
    if (figures.motion_end) {
      const MotionEnd& end = *figures.motion_end;
      if (!end.shown()) {
        fail("the screen's last image never came: " + end.describe());
      } else {
        std::vector<double> delays;
        for (const auto& [time, delay] : figures.picture_delays) {
          if (time >= settled_from) delays.push_back(delay);
        }
        std::sort(delays.begin(), delays.end());
        const double usual = delays.empty() ? kNaN : delays[delays.size() / 2];
        double end_held = 0;
        for (size_t i : stalls.near(end.drawn, end.came, holds_pictures)) end_held = std::max(end_held, held(stalls.all()[i]));
        const double allowed = usual + goals.max_delay_jitter + figures.picture_grain + goals.max_last_image_wait + end_held;
        if (!(end.delay() <= allowed)) {
          fail("the screen's last image " + end.describe() + ", the pictures' usual delay " + ms(usual) + " (at most " +
               ms(allowed) + ": " + ms(goals.max_delay_jitter) + " of scatter, " + ms(figures.picture_grain) + " of grain, " +
               ms(goals.max_last_image_wait) + " of a replay's wait" +
               (end_held > 0 ? ", " + ms(end_held) + " a stall near it held the pictures" : std::string()) + ")");
        }
      }
    }
  }
  const double first_skip_allowed = goals.max_first_skip_seconds.value_or(goals.max_gap_seconds);
  if (start.first_skip_seconds > first_skip_allowed) {
    fail(ms(start.first_skip_seconds) + " of content skipped after the first picture (at most " +
         ms(first_skip_allowed) + ")");
  }
  if (figures.longest_gap.seconds > goals.max_gap_seconds) {
    fail(ms(figures.longest_gap.seconds) + " of content skipped up to " + str(figures.longest_gap.at) +
         " beyond the source's own pauses (at most " + ms(goals.max_gap_seconds) + ")");
  }

  // Sound and pictures at one pace once settled, but for the lag kept over that span.
  {
    std::vector<EventPair> settled;
    for (const EventPair& pair : figures.sound_path.pairs) {
      if (pair.second >= settled_from) settled.push_back(pair);
    }
    const double span = settled.size() >= 2 ? settled.back().first - settled.front().first : kNaN;
    const double kept_growth = settled.size() >= 2 ? kept_at(settled.back().number) - kept_at(settled.front().number) : 0;
    const double tolerance = goals.pace_tolerance + (span > 0 ? std::abs(kept_growth) / span : 0);
    if (!(std::abs(figures.settled_sound_pace / figures.settled_picture_pace - 1) <= tolerance)) {
      fail("the sound goes at " + str(figures.settled_sound_pace) + " and the pictures at " +
           str(figures.settled_picture_pace) + " of the source's pace " + settled_span + " (within " +
           str(tolerance * 100) + "%)");
    }
    if (goals.own_pace && !(std::abs(figures.settled_picture_pace - 1) <= tolerance)) {
      fail("the pictures go at " + str(figures.settled_picture_pace) + " of the source's pace " + settled_span +
           " (within " + str(tolerance * 100) + "%)");
    }
  }
  return verdict;
}

ContentVerdict checkToneSpan(const ToneSpan& span, const ContentGoals& goals, const RunEvidence& evidence,
                             double sound_delay) {
  ContentVerdict verdict;
  if (!(std::abs(span.tone.frequency - span.frequency) <= goals.pitch_tolerance * span.frequency)) {
    verdict.missed_at_any_load.push_back("the tone at " + str(span.tone.frequency) + " Hz, not " + str(span.frequency) +
                                         " Hz");
  }
  const StallsNear stalls(evidence, goals, 0, sound_delay, span.from, span.to);
  verdict.evidence = std::to_string(stalls.count(StallKind::kSound)) + " sound stalls near the span, the longest " +
                     ms(stalls.longest(StallKind::kSound));
  if (stalls.count(StallKind::kSound) > goals.max_stalls) {
    verdict.judged = false;
    verdict.beyond_caps.push_back(std::to_string(stalls.count(StallKind::kSound)) + " sound stalls near the span (cap " +
                                  std::to_string(goals.max_stalls) + ")");
  }
  if (stalls.longest(StallKind::kSound) > goals.max_stall_seconds) {
    verdict.judged = false;
    verdict.beyond_caps.push_back("a sound stall of " + ms(stalls.longest(StallKind::kSound)) + " (cap " +
                                  ms(goals.max_stall_seconds) + ")");
  }
  holdToneJumps(span.continuity, span.source_continuity, 0, stalls, stretchReach(evidence, 0, span.frequency, goals), goals,
                verdict);
  if (goals.real_time) {
    holdSilence(span.silence, span.silences, span.holes, stalls, goals, verdict);
    holdDips(span.dips, kInfinity, stalls, verdict);
  }
  return verdict;
}

}  // namespace test_support
