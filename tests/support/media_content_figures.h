#ifndef TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_FIGURES_H_
#define TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_FIGURES_H_

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/media_content_added_silence.h"
#include "tests/support/media_content_av_sync.h"
#include "tests/support/media_content_clock.h"
#include "tests/support/media_content_delivery.h"
#include "tests/support/media_content_dips.h"
#include "tests/support/media_content_frame_sequence.h"
#include "tests/support/media_content_goals.h"
#include "tests/support/media_content_motion_end.h"
#include "tests/support/media_content_numbered_events.h"
#include "tests/support/media_content_pcm.h"
#include "tests/support/media_content_picture.h"
#include "tests/support/media_content_stamped_window.h"
#include "tests/support/media_content_tone_analysis.h"
#include "tests/support/media_content_tone_continuity.h"

namespace test_support {

// The known content as the source made it, on the steady clock: a stamped window, a flash and a
// clicking tone (AvSyncSource), and what the path's own input heard of the tone.
struct ContentSource {
  std::vector<NumberedEvent> clicks;   // every click played (AvSyncSource::clickEvents())
  std::vector<NumberedEvent> flashes;  // every flash drawn (AvSyncSource::flashEvents())
  std::vector<DrawnFrame> drawn;       // the stamped window's pictures (StampedWindow::drawnFrames())
  // The clicks a stall of the sound server moved on after the source placed them
  // (AvSyncSource::movedClicks()): heard later than their time says.
  std::set<int64_t> moved_clicks;
  // What the path's input heard meanwhile (the microphone, the sink it records), so that silence
  // the source itself had is not counted against the path.
  PcmAudio heard;
  double click_period = 1;
  double tone_frequency = 440;
  // The rate the source plays at (a clip through a tempo stage), which stretches its clicks' codes
  // with the rest of its sound.
  double rate = 1;
  // Where a source played from its beginning (a clip), when its sound began; NaN: a live source.
  double sound_start = std::numeric_limits<double>::quiet_NaN();
  // The source's times were placed by the output's first picture (a clip, whose playing start only
  // its output shows): the first picture's age says nothing of the path then, and is not measured.
  bool placed_by_output = false;
  // The stamped window ended its drawing with a motion that stops (StampedWindow::hold()): its last
  // picture stood still from then to the end of the span, and must come out.
  bool motion_stops = false;
  // The source is a clip the test made: `heard` is its own sound, no recording of what was played,
  // and `drawn` its schedule. Where its clicks were heard, whether its tone ran on and the pauses
  // of its drawing are so by its making, and are not measured.
  bool made_by_test = false;
};

// What came out of a path, each picture reduced to its stamp, its flash area and its PSNR against
// its drawing, and the sound.
struct ContentOutput {
  std::vector<StampedFrame> frames;  // each picture's counter and time
  std::vector<TimedLevel> flash;     // each picture's flash area (flashLevel())
  // The PSNR of the pictures held against their drawing (every one, or a sample), with their times.
  std::vector<std::pair<double, double>> psnrs;
  PcmAudio audio;
  // The time on the output's timeline of a time of `audio`'s sample timeline, where the two
  // differ (DecodedMedia::audioTimeOf for audio whose timestamps jitter); none: the same.
  std::function<double(double)> audio_time;
  // The clicks of `audio` with the numbers the path gives them, where their codes cannot be read
  // (a tempo stage stretches each code with the sound); none: read from their codes.
  std::optional<std::vector<NumberedEvent>> clicks;
  // Holes in the audio's timestamps that a decoder filled with silence (DecodedMedia::audio_gaps);
  // none where the output carries no timestamps to tell.
  std::optional<int> audio_gaps;
  // Whether the output's timeline is the steady clock (a live capture, or a recording placed at
  // the capture times); a recording on its own timestamps is not, and its start is then read
  // through the stamps: the first picture at the moment its content was drawn.
  bool steady_timeline = true;
  // Where the pictures are a screen read by a sampler, its interval; none: the pictures as the path
  // handed them over. Where a read began later than its interval after the one before (the sampler
  // itself held off on a busy machine), the screen went unseen for as long; a read that waited on
  // the display saw the display hold its picture (StampedFrame::read_from tells the two apart).
  std::optional<double> sampled_every;
  // Where the flash area is read by a sampler of its own, its interval; none: as sampled_every.
  std::optional<double> flash_sampled_every;
  // When each piece of sound and each picture was captured and when it arrived where the path hands
  // it over (a receiver's decoder, a reader of a live stream); none: not timed.
  std::optional<Delivery> delivery;
};

// The pictures of `pictures` reduced for ContentOutput: the stamp read in `stamp` (the PSNR of the
// stamped picture against its drawing there) and the flash area.
void addPictures(ContentOutput& output, const std::vector<TimedPicture>& pictures, const PictureArea& stamp,
                 const PictureArea& flash);

// The span a run was measured over, on the steady clock: from the call that started the path to
// the moment the test stopped taking its output (NaN: the output's own end).
struct ContentSpan {
  double start_call = std::numeric_limits<double>::quiet_NaN();
  double end = std::numeric_limits<double>::quiet_NaN();
  // Where a server outside the path reports when the path's connection with it came up (a WebRTC
  // peer's ICE and DTLS done): nothing of the source could come out from before. NaN: not known.
  double connected = std::numeric_limits<double>::quiet_NaN();
};

// How the stream began, on the output's timeline.
struct StreamStart {
  double start_call = std::numeric_limits<double>::quiet_NaN();
  double first_picture = std::numeric_limits<double>::quiet_NaN();  // the first with a readable stamp
  double first_sound = std::numeric_limits<double>::quiet_NaN();    // the first sample above -26 dBFS
  // The output's first sample, sound or not: where a recording begins.
  double sound_begins = std::numeric_limits<double>::quiet_NaN();
  // When the source made the sound the first sound carries: the first sound less the delay of the
  // first click (NaN without one). How much of the source's sound after the start call, or after
  // the path's connection came up where a server outside it reports that (ContentSpan::connected),
  // the path left out at its opening, whatever its own latency.
  double first_sound_made = std::numeric_limits<double>::quiet_NaN();
  double connected = std::numeric_limits<double>::quiet_NaN();
  // How old the screen the first picture showed was when it came (by its stamp's drawing time; NaN
  // without the drawing times): late capture shows as a small age, late delivery as a large one.
  double first_picture_age = std::numeric_limits<double>::quiet_NaN();
  double pictureAfterStart() const { return first_picture - start_call; }
  double soundAfterStart() const { return first_sound - start_call; }
  double soundMadeAfterStart() const {
    return first_sound_made - (std::isnan(connected) ? start_call : std::max(start_call, connected));
  }
  // The first click that came out, and its own flash (NaN offset: none came).
  std::optional<int64_t> first_click;
  double first_click_time = std::numeric_limits<double>::quiet_NaN();
  double first_click_offset = std::numeric_limits<double>::quiet_NaN();
  // The first click that came out of those whose flash the pictures could show: its flash was
  // drawn after the screen the first picture showed (a flash lit already in the first picture
  // shows no rise to be found), and that flash (NaN offset: none came).
  std::optional<int64_t> first_shown_click;
  double first_shown_click_time = std::numeric_limits<double>::quiet_NaN();
  double first_shown_click_offset = std::numeric_limits<double>::quiet_NaN();
  // Content skipped at the first new picture after the first: a path whose first picture came old
  // catches up there. Not part of the figures' longest gap.
  double first_skip_seconds = 0;
  // How far the first picture came ahead of the sound of its own time: the sound's delay at the
  // first click less the first picture's age (0 without either).
  double first_picture_lead = 0;
  // Silence the path added between the first sound and the first click (a stall of the sound
  // server delays the click as much).
  double silence_before_first_click = 0;
};

// Between two consecutive clicks that came out (by number): how much the sound's delay grew and
// how much silence the path added there beyond what the source's input had.
struct SoundInterval {
  int64_t number = 0;  // of the later click
  double from = 0;     // the two clicks, on the output's timeline
  double to = 0;
  double growth = 0;
  double added_silence = 0;
};

// A stretch without new pictures, or of content never shown, between two consecutive new pictures,
// beyond the source's own pauses between their drawings.
struct PictureBreak {
  double seconds = 0;  // beyond the source's own pauses
  double at = 0;       // the later picture, on the output's timeline
};

// Silence the source did not have longer than this is a hole (one of 20 ms, read to its edges in
// windows of kSilenceWindowSeconds, reads at least this long), and no new picture for longer than
// this beyond the source's own pauses a freeze: each is counted, per minute of the run.
inline constexpr double kHoleSeconds = 0.0175;
inline constexpr double kFreezeSeconds = 0.15;
// The silence measure's windows: shorter than the shortest dropout held, so that one of 10 ms holds
// a window whole.
inline constexpr double kSilenceWindowSeconds = 0.005;
// A sampler held off longer than this between two reads where the screen changed is a stall of the
// machine the run's evidence counts.
inline constexpr double kSamplerStallSeconds = 0.1;
// A flash or a picture a sampler read later than this many of its intervals after the read before
// cannot be placed: it is left out of the pairs and of the pictures' delays.
inline constexpr double kPlacedWithinIntervals = 3;

// The delay of `points` (time, delay) grown per second: the median of the slopes between every two
// points at least a second apart, so that a click or two that strays moves it little. NaN for
// fewer than three points over less than two seconds.
double growthPerSecond(const std::vector<std::pair<double, double>>& points);
// How far that figure can be off by the points' own scatter about its line (twice its standard
// error, from the median distance of the points from the line): a delay that wanders by a picture's
// interval from one flash to the next tells a growth only that closely.
double growthUncertainty(const std::vector<std::pair<double, double>>& points, double growth_per_second);
// The point of `points` farthest from their own line (the slope `growth_per_second`, through the
// median of the points' intercepts), and how far: a delay that steps once strays from the line the
// rest of the run keeps, wherever in the run it steps. Index -1 for no points.
struct LineStray {
  int index = -1;
  double seconds = 0;
};
LineStray farthestFromLine(const std::vector<std::pair<double, double>>& points, double growth_per_second);
// Each point's delay as the median of it and the two either side of it: what a picture's delay
// says of the path's latency, where one picture held late at the end of a freeze says nothing of it
// and a latency held for a third of a second shows.
std::vector<std::pair<double, double>> runsOfFive(const std::vector<std::pair<double, double>>& points);

// The figures of one run of a path.
struct ContentFigures {
  StreamStart start;
  // The output's timeline against the steady clock: a source time plus `shift` is on it.
  double shift = 0;
  double from = 0;  // the first picture or sound, whichever came first
  double to = 0;    // the last picture or sound, whichever came last
  // The last new picture and the last sound above the first sound's level.
  double last_picture = std::numeric_limits<double>::quiet_NaN();
  double last_sound = std::numeric_limits<double>::quiet_NaN();
  // Whether the source was placed by the output, or made by the test (ContentSource's).
  bool placed_by_output = false;
  bool made_by_test = false;
  // Where the path should have carried the source, on the output's timeline: from the first
  // moment each kind had to come (set by checkContent() from its goals, or `from`) to the end of
  // the span measured or of the source, whichever came first; for each kind, of its own source (the
  // stamped window's drawing; the clicks, or a clip's own sound).
  double span_end = 0;
  double picture_span_end = 0;
  double sound_span_end = 0;
  // Where the source's motion stopped (ContentSource::motion_stops): its last picture in the output.
  std::optional<MotionEnd> motion_end;
  // Where the source played from its beginning (ContentSource::sound_start), that beginning on the
  // output's timeline, and how long its sound ran before its first click; NaN for a live source.
  double source_sound_start = std::numeric_limits<double>::quiet_NaN();
  double source_opening = std::numeric_limits<double>::quiet_NaN();
  // The tone from the first click to the last, and the source's own purity over its clicks.
  double tone_frequency = 0;  // the source's
  ToneMeasurement tone;
  double source_purity = 0;
  // Silence the source's input did not have, from the first sound on.
  AddedSilence silence;
  // The runs of that silence on the output's timeline, and those longer than kHoleSeconds.
  std::vector<std::pair<double, double>> silences;
  std::vector<std::pair<double, double>> holes;
  double holesPerMinute() const;
  // Dips of the sound where the source had none, and the silences too short to be holes that no
  // dip holds (kLeastDipSeconds to kHoleSeconds), on the output's timeline.
  SoundDips sound_dips;
  std::vector<std::pair<double, double>> dips;
  // Where the tone jumped from the first click to the last, and where the source's own did over
  // its clicks.
  ToneContinuity continuity;
  ToneContinuity source_continuity;
  // The source's clicks, at the times its player gave, against where its input heard them; the
  // clicks a stall moved after they were placed are left out.
  EventPairing source_heard;
  // Each consecutive pair of clicks that came out.
  std::vector<SoundInterval> sound_intervals;
  std::optional<int> audio_gaps;
  // Pictures from the first on, and what their counters did: new ones, freezes, pictures from the
  // past.
  std::vector<StampedFrame> frames;
  CounterSequence counters;
  // The longest stretch without a new picture and the most content skipped between two new
  // pictures, each beyond the source's own pauses there.
  PictureBreak longest_freeze;
  PictureBreak longest_gap;
  // Every stretch without a new picture longer than kFreezeSeconds beyond the source's pauses.
  std::vector<PictureBreak> freezes;
  // A sampled screen (ContentOutput::sampled_every): the longest time, and the time in all, the
  // sampler itself was held off before a read that found a new picture, which no freeze nor content skipped counts; each
  // such spell over kSamplerStallSeconds, on the output's timeline; the longest a read waited on the
  // display; the flashes it read too late to place (left out of the pairs).
  bool sampled_screen = false;
  double unseen_longest = 0;
  double unseen_seconds = 0;  // in all
  std::vector<std::pair<double, double>> sampler_stalls;
  double display_wait_longest = 0;
  int unplaced_flashes = 0;
  double freezesPerMinute() const;
  // How much later than the pictures' usual delay each flash (by number) came where a freeze ended
  // just before it, at most as long as that freeze beyond the usual picture interval: a picture the
  // path held back and has not caught up yet, which shows its sound early by as much.
  std::map<int64_t, double> picture_held;
  // The source's own longest pause in drawing its stamps over the run beyond its usual interval,
  // and the intervals between its drawings over the run (a starved display pauses).
  double source_freeze_seconds = 0;
  std::vector<double> source_intervals;
  // Each new picture from the first on: when it came, and its delay after the drawing of the stamp
  // it shows (those a sampler could not place left out); and how closely each delay is known: the
  // source's drawing interval where the path took its pictures of a drawn screen, and a sampler's
  // interval where the output was read by one.
  std::vector<double> new_pictures;
  std::vector<std::pair<double, double>> picture_delays;
  double drawing_interval = 0;
  double picture_grain = 0;
  // ContentOutput::delivery, on the steady clock.
  std::optional<Delivery> delivery;
  // The PSNR of each picture held against its drawing, from the first picture on.
  std::vector<double> psnrs;
  PsnrSummary psnr;
  // Every flash with its click by number.
  AvSyncMeasurement sync;
  // From how long after the first picture on the settled figures below hold.
  double settle_seconds = 1;
  AvSyncMeasurement settled_sync;
  // Each flash and click of the source against where it came out, by number: the delays, and the
  // source's events that never came out while the output ran.
  EventPairing picture_path;
  EventPairing sound_path;
  // Numbers that came out more than once, read from their codes each time.
  std::vector<int64_t> repeated_clicks;
  std::vector<int64_t> repeated_flashes;
  // The delay of the sound (by its clicks) and of the pictures (by every new picture) after the
  // source grown per second (growthPerSecond()), from settle_seconds after the first picture on, and
  // what their scatter tells of it (growthUncertainty()); NaN with too few.
  double lag_growth_per_second = std::numeric_limits<double>::quiet_NaN();
  double lag_growth_scatter = std::numeric_limits<double>::quiet_NaN();
  double picture_growth_per_second = std::numeric_limits<double>::quiet_NaN();
  double picture_growth_scatter = std::numeric_limits<double>::quiet_NaN();
  // The click whose delay strays farthest from the line of the settled clicks' delays, and by how
  // much: a step of the delay.
  double sound_stray = 0;
  int64_t sound_stray_click = -1;
  // The settled picture farthest from the line of the pictures' delays, and how far.
  double picture_stray = 0;
  // Output seconds per source second between the first and the last event of each kind.
  double sound_pace = 0;
  double picture_pace = 0;
  // The same from settle_seconds after the first picture on.
  double settled_sound_pace = 0;
  double settled_picture_pace = 0;
  // The figures `goals` hold on the path, and only those: one the path cannot fail is left out.
  std::string describe(const ContentGoals& goals) const;
};

// The silence `output` has from its first sound at `sound_from` to a click at `click`, less what
// `heard` has in as long a span before the source made that click at `made`, in seconds: the
// silence the path added before the click (a stall of the sound server), which delays it as much.
// Each level is the reference its own silence is measured against (SilenceOptions).
double silenceAddedBefore(const PcmAudio& output, const SilenceOptions& output_level, double sound_from, double click,
                          const PcmAudio& heard, const SilenceOptions& heard_level, double made);

// A steady tone of its own on a span of the output, from `from` to `to` (one that began while the
// path ran, without clicks of its own), held against what the source's input heard of it: its
// pitch, the silence the path added (each window placed in the source by `delays`), the runs of
// it, on the output's timeline, and those longer than kHoleSeconds, and where it jumped, and where
// the source's own did.
struct ToneSpan {
  double from = 0;
  double to = 0;
  double frequency = 0;
  ToneMeasurement tone;
  AddedSilence silence;
  std::vector<std::pair<double, double>> silences;
  std::vector<std::pair<double, double>> holes;
  SoundDips sound_dips;
  std::vector<std::pair<double, double>> dips;
  ToneContinuity continuity;
  ToneContinuity source_continuity;
  std::string describe() const;
};

ToneSpan measureToneSpan(const PcmAudio& output, double from, double to, const PcmAudio& heard, const DelayPoints& delays,
                         double frequency);

// The figures of a run; those called settled from `settle_seconds` after the first picture on
// (checkContent() takes them again from its goals' settle_seconds, whatever was measured here).
ContentFigures measureContent(const ContentOutput& output, const ContentSource& source, const ContentSpan& span,
                              double settle_seconds = 1);

// The share of the run in which the source drew nothing new for longer than its usual interval
// and `frame_seconds` (a path's picture interval, which sees no pause shorter than itself).
double sourcePauseShare(const ContentFigures& figures, double frame_seconds);

// The settled figures again, from `settle_seconds` after the first picture on.
void settleFigures(ContentFigures& figures, double settle_seconds);

}  // namespace test_support

#endif  // TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_FIGURES_H_
