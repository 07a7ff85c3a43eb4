#ifndef TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_GOALS_H_
#define TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_GOALS_H_

#include <optional>

#include "tests/support/media_content_clock.h"
#include "tests/support/media_content_tone_continuity.h"

namespace test_support {

// Every bound a content test holds a path to, and every allowance the run's evidence may earn,
// each with its cap. A path's test changes the rows its path is known for, saying why; the caps
// are the harness's, and its own test plants each fault with every allowance at its cap.
//
// Evidence widens a bound only near the event it excuses and only up to the allowance's cap. A run
// whose evidence goes past one of the evidence caps is not judged: checkContent() says so, with the
// evidence and the cap, and the test skips instead of passing.
struct ContentGoals {
  // The path.
  double fps = 0;   // pictures a second the sender was configured for
  double rate = 1;  // the source plays at this rate (a player's tempo): its clicks this much closer
  // Whether the figures that depend on speed are held (a sanitizer build runs slowly).
  bool real_time = kRealTimeFigures;

  // Held at any speed.
  // Of the tone's frequency: a digital chain keeps the pitch to the sample clock, and a receiver
  // that plays fast or slow shows here long before its delay moves.
  double pitch_tolerance = 0.001;
  // The pitch read by the tone's turn between splices (ToneContinuity::frequency) rather than over
  // the whole: where a tempo stage splices the tone, each splice's small miss of its phase adds up
  // to a wander of a few tenths of a hertz over seconds.
  bool pitch_between_splices = false;
  double purity_share = 0.9;           // of the source's own purity: the tone clean
  double max_unreadable_share = 0.05;  // pictures without a readable stamp
  double psnr_threshold = 30;          // dB against the drawing: below it a picture shows other colours
  double max_share_below_psnr = 0.05;  // of the pictures

  // The start, from the start call.
  double max_picture_after_start = 2;
  double max_sound_after_start = 2;
  // How long after the start call the source made the sound the path's first sound carries: the
  // opening a live path leaves out, whatever its latency. None: not held (a source placed by the
  // output, or a start that is not what the test is about).
  std::optional<double> max_sound_made_after_start;
  // Between the first picture and the first sound: a path carries both from when it begins.
  double max_start_spread = 0.5;
  // How old the screen the first picture shows may be when it comes.
  double max_first_picture_age = 0.5;
  // The first click the pictures could show against its flash, where the path's start is bound
  // otherwise than its settled run; none: as settled.
  std::optional<double> first_click_early;
  std::optional<double> first_click_late;
  // Content skipped where the pictures catch up after the first; none: as max_gap_seconds.
  std::optional<double> max_first_skip_seconds;
  // A source played from its beginning (a clip): its first click is the first heard, after the
  // whole of the sound before it (opening_early..opening_late), and its first sound comes with
  // the first picture of its time (max_start_spread).
  bool from_the_start = false;
  double opening_early = 0.02;
  double opening_late = 0.02;
  // A receiver that starts its sound before its buffer holds its delay and builds that up while
  // it plays: the first click may lead its flash by as much as the sound's delay grew after it, up
  // to this.
  double max_start_stretch = 0;
  // Such a receiver stretches what it plays by putting pieces of it in, each a jump of the tone:
  // up to this many before the settled run.
  int start_stretch_discontinuities = 0;
  // Pictures shown ahead of the sound of their time at the start (a live join's first key picture
  // is older than the sound that comes with it), up to this; the player holds them back until the
  // lead has closed, at start_lead_closing seconds a second, and the late bound follows it.
  double max_start_lead = 0;
  double start_lead_closing = 0.5;

  // The settled run, from settle_seconds after the first picture on.
  double settle_seconds = 1;
  // Sound against its picture (positive: sound late).
  double av_early = 0.045;
  double av_late = 0.125;
  int min_settled_pairs = 3;
  // The delay of the sound (by its clicks) and of the pictures (by every new picture) after the
  // source grown per second over the settled run, net of the lag the evidence allows: a path that
  // drifts. Judged over at least three points two seconds apart; a run with fewer is not judged.
  // Besides, what the points' own scatter leaves unknown of the growth, up to a cap: the sound's
  // (its clicks are placed to the sample, so scatter there is the path's own) at this; the
  // pictures' at the source's drawing interval over the span, the most a delay read to a drawing
  // can wander by; and the pictures' grain over the span (ContentFigures::picture_grain).
  double max_delay_growth_per_second = 0.001;
  double max_sound_growth_scatter = 0.0005;
  // Each settled click's delay against the line of the run's own delays: a path whose delay jitters
  // stretches and squeezes the sound between its clicks, and one whose delay steps keeps a part of
  // the run off the rest's line.
  double max_delay_jitter = 0.03;
  // Sound and pictures at one pace (output seconds per source second, the one against the other).
  double pace_tolerance = 0.02;
  // The pictures at the source's own pace too (a file played by the player's clock, not a sender's;
  // the source's times are at the rate it plays at).
  bool own_pace = false;
  double max_silence_share = 0.01;    // of the sound, where the source had none
  double max_silence_seconds = 0.05;  // the longest such silence
  // Holes (such silences over kHoleSeconds) and discontinuities of the tone beyond the source's own,
  // and freezes over kFreezeSeconds, each a minute (rounded down over the run), but for those a
  // stall near each excuses: a quiet run has none.
  double max_holes_per_minute = 1;
  double max_discontinuities_per_minute = 1;
  double max_freezes_per_minute = 1;
  // Discontinuities a path makes on its own at random now and then beyond that rate, in any run.
  int path_discontinuities = 0;
  // A receiver whose WebRTC stack counted sound put in or taken out between two reads of its
  // statistics (RunEvidence::receiver_stretches) may have spliced the tone there by as much as it
  // counted beyond whole periods; what its jitter buffer gave then plays up to its playout's buffer
  // later, and a recording off the sink's monitor and a jump's place are each known to some
  // milliseconds either way. One discontinuity each such moment near it, of that step within
  // stretch_jump_match_periods; a run whose receiver stretched more often than the cap a minute is
  // not judged. Beside a machine busy on its other cores ben's stack stretched his sound up to 10
  // times in a settled run of 25 s, two runs in twenty past a cap of 20 a minute.
  double stretch_jump_match_periods = 0.05;
  double max_receiver_stretches_per_minute = 30;
  double stretch_reach_before = 0.05;
  double stretch_reach_after = 0.15;
  // Dips of the sound before the settled run a receiver's start may leave (its jitter buffer
  // building up its delay), as start_stretch_discontinuities are.
  int start_stretch_dips = 0;
  // A receiver whose stack starts a stream's sound with its first packet, its jitter buffer still
  // empty, plays the next packet's wait when that one comes late as sound it makes up, and fades or
  // gaps there; its counters show it (RunEvidence::receiver_stretches: concealed samples). Up to
  // this many dips before the settled run, each one where such a concealment of the start reaches
  // (stretch_reach_before and _after) and no longer than what it concealed and a block of the
  // merge back into the sound; a hole the dip holds goes with it.
  int start_concealment_dips = 0;
  // A path whose output begins with a mix's first block, which fades its inputs in, rises to its
  // level within this long of where the output begins, and a dip there from its first sound on is
  // that rise.
  double opening_fade_seconds = 0;
  // A step of the tone's phase beyond this share of a period is a discontinuity.
  double tone_jump_periods = kToneJumpPeriods;
  // The screen's last image after a motion that stops (ContentSource::motion_stops) comes at the
  // pictures' usual delay, within the scatter of their delays and their grain, and this: a sender
  // that held the image back as the screen changed faster than it sends has its capturer's idle
  // replay carry it that long after.
  double max_last_image_wait = 0.04;
  double min_rate_share = 0.9;        // new pictures a second, of fps (and of the rate, when slower)
  double max_freeze_seconds = 0.3;    // no new picture for longer than this
  double max_gap_seconds = 0.3;       // no content skipped for longer than this
  // The last picture and the last sound come this near the end of the span their source ran in;
  // where the span ends with the source's own end (a clip played to its end), the events due before
  // it are counted too, not only those half a second before.
  double max_end_shortfall = 0.5;
  double max_sound_end_shortfall = 0.5;
  bool to_the_end = false;
  // Clicks the path itself loses (a tempo stage that drops pieces of the sound), as a share of
  // those that should have come, and how many more a run may lose where its clicks fall on the
  // pieces' phases unevenly: the share of n and this many, rounded down.
  double path_lost_click_share = 0;
  double path_lost_clicks_beyond_share = 2.5;

  // Evidence caps: a run with more is not judged.
  // Stalls of each kind within the span measured: the sound server's (both sides), a late sender's
  // stretches, and a screen sampler's spells over kSamplerStallSeconds.
  int max_stalls = 4;
  double max_stall_seconds = 0.25;    // the longest sound stall
  double max_source_pause_seconds = 0.3;  // the stamped window's longest pause beyond its interval
  // Of the span, all its pauses beyond its interval and the path's picture interval.
  double max_source_pause_share = 0.1;
  // A sender outside the path, late after its capture: at most as long as a sound stall, whose reach
  // its stretches are given.
  double max_sender_late_seconds = 0.25;
  // A sampled screen unseen beyond its sampler's interval where it changed, the longest spell.
  double max_unseen_seconds = 0.3;

  // Allowances the evidence earns, each near its event and capped.
  // A stall is near an event of the output from this long before it to this long after it: a
  // player's buffer and a receiver's jitter buffer hand its effect on that much later.
  double stall_reach_before = 0.2;
  double stall_reach_after = 0.5;
  // A click lost in a stall's silence, and a click or flash left without its partner there: one
  // each a stall near it, at most this many in all.
  int max_excused_lost_clicks = 2;
  int max_excused_unpaired = 2;
  // Holes in the audio's timestamps a stall of the sending side leaves (a live publisher's capture
  // ran dry), one a stall, at most this many; none for a player's decoded sound.
  int max_excused_audio_gaps = 2;
  // Silence a stall near it leaves: as long as the stall, at least a player's buffer, and in all
  // no more than max_excused_silence.
  double silence_per_stall = 0.1;
  double max_excused_silence = 0.3;
  // Lag a stage kept where a stall left silence: the delay grown between two clicks where such
  // silence was added there, at most that silence, kept for the clicks after it only while the
  // delay still holds it, at most this in all.
  double max_kept_lag = 0.15;
  // Pictures a held sound server made the player leave out as they caught up with its sound: as
  // many as the stalls lasted, at fps.
  bool pictures_follow_sound = false;
  // A sender outside the path late beyond this starved the receiver, which conceals what it lacked:
  // each such stretch is a stall, near which the receiver's silence, holes, discontinuities,
  // freezes and picture rate are excused as near any stall.
  double sender_starved_seconds = 0.1;
};

}  // namespace test_support

#endif  // TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_GOALS_H_
