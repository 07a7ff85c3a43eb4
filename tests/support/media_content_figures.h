#ifndef TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_FIGURES_H_
#define TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_FIGURES_H_

#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/media_content_added_silence.h"
#include "tests/support/media_content_av_sync.h"
#include "tests/support/media_content_clock.h"
#include "tests/support/media_content_frame_sequence.h"
#include "tests/support/media_content_numbered_events.h"
#include "tests/support/media_content_pcm.h"
#include "tests/support/media_content_picture.h"
#include "tests/support/media_content_stamped_window.h"
#include "tests/support/media_content_tone_analysis.h"

namespace test_support {

// The known content as the source made it, on the steady clock: a stamped window, a flash and a
// clicking tone (AvSyncSource), and what the path's own input heard of the tone.
struct ContentSource {
  std::vector<NumberedEvent> clicks;   // every click played (AvSyncSource::clickEvents())
  std::vector<NumberedEvent> flashes;  // every flash drawn (AvSyncSource::flashEvents())
  std::vector<DrawnFrame> drawn;       // the stamped window's pictures (StampedWindow::drawnFrames())
  // What the path's input heard meanwhile (the microphone, the sink it records), so that silence
  // the source itself had is not counted against the path.
  PcmAudio heard;
  double click_period = 1;
  double tone_frequency = 440;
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
  // Holes in the audio's timestamps that a decoder filled with silence (DecodedMedia::audio_gaps).
  int audio_gaps = 0;
  // Whether the output's timeline is the steady clock (a live capture, or a recording placed at
  // the capture times); a recording on its own timestamps is not, and its start is then read
  // through the stamps: the first picture at the moment its content was drawn.
  bool steady_timeline = true;
};

// The pictures of `pictures` reduced for ContentOutput: the stamp read in `stamp` (the PSNR of the
// stamped picture against its drawing there) and the flash area.
void addPictures(ContentOutput& output, const std::vector<TimedPicture>& pictures, const PictureArea& stamp,
                 const PictureArea& flash);

// How the stream began, on the output's timeline.
struct StreamStart {
  double start_call = std::numeric_limits<double>::quiet_NaN();
  double first_picture = std::numeric_limits<double>::quiet_NaN();  // the first with a readable stamp
  double first_sound = std::numeric_limits<double>::quiet_NaN();    // the first sample above -26 dBFS
  // How old the screen the first picture showed was when it came (by its stamp's drawing time; NaN
  // without the drawing times): late capture shows as a small age, late delivery as a large one.
  double first_picture_age = std::numeric_limits<double>::quiet_NaN();
  double pictureAfterStart() const { return first_picture - start_call; }
  double soundAfterStart() const { return first_sound - start_call; }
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
  std::string describe() const;
};

// The figures of one run of a path against its goals.
struct ContentFigures {
  StreamStart start;
  double from = 0;  // the first picture or sound, whichever came first
  double to = 0;    // the last picture or sound, whichever came last
  // The tone from the first click to the last, and the source's own purity over its clicks.
  double tone_frequency = 0;  // the source's
  ToneMeasurement tone;
  double source_purity = 0;
  // Silence the source's input did not have, from the first sound on, and the silence the source
  // itself had over its clicks (a sound server starved on a busy machine).
  AddedSilence silence;
  SilenceMeasurement source_silence;
  // The source's clicks, at the times its player gave, against where its input heard them: a
  // click whose offset differs from the rest was not made when the source says.
  EventPairing source_heard;
  // The sound's lag grown from its first click to each later one (by number) where the path left as
  // much more silence between the clicks than the source had: samples a stalled stage kept.
  std::map<int64_t, double> lag_kept;
  // How much later than the pictures' usual delay each flash (by number) came where a freeze ended
  // just before it, at most as long as that freeze beyond the usual picture interval: a picture the
  // path held back and has not caught up yet, which shows its sound early by as much.
  std::map<int64_t, double> picture_held;
  int audio_gaps = 0;
  // Pictures from the first on: new counters, freezes, pictures from the past.
  CounterSequence counters;
  // The most content time between two consecutive new pictures, by the stamps' drawing times: a
  // gap of pictures that never came out.
  double longest_gap_seconds = 0;
  double longest_gap_from = 0;
  // The source's own longest pause in drawing its stamps over the run beyond its usual interval,
  // and all its pauses beyond that interval as a share of the run (a starved display).
  double source_freeze_seconds = 0;
  double source_pause_share = 0;
  PsnrSummary psnr;
  // Every flash with its click by number.
  AvSyncMeasurement sync;
  // From how long after the first picture on the settled figures below hold.
  double settle_seconds = 1;
  // The pairs of `sync` whose flash came from settle_seconds after the first picture on.
  AvSyncMeasurement settled_sync;
  // Each flash and click of the source against where it came out, by number: the delays, and the
  // source's events that never came out while the output ran.
  EventPairing picture_path;
  EventPairing sound_path;
  // The sound's delay after the source at its last three clicks less that at its first three.
  double lag_growth = 0;
  // Output seconds per source second between the first and the last event of each kind.
  double sound_pace = 0;
  double picture_pace = 0;
  // The same from settle_seconds after the first picture on: a path that starts behind and catches
  // up goes faster than the source until it has, which is its start, not its pace.
  double settled_sound_pace = 0;
  double settled_picture_pace = 0;
  std::string describe() const;
};

// The silence `output` has from its first sound at `sound_from` to a click at `click`, less what
// `heard` has in as long a span before the source made that click at `made`, in seconds: the
// silence the path added before the click (a stall of the sound server), which delays it as much.
// Each level is the reference its own silence is measured against (SilenceOptions).
double silenceAddedBefore(const PcmAudio& output, const SilenceOptions& output_level, double sound_from, double click,
                          const PcmAudio& heard, const SilenceOptions& heard_level, double made);

// The figures of a run; those called settled from `settle_seconds` after the first picture on
// (checkContent() holds them from its goals' settle_seconds, whatever was measured here).
ContentFigures measureContent(const ContentOutput& output, const ContentSource& source, double start_call,
                              double settle_seconds = 1);

// What the run itself showed of a busy machine, counted by the source: each allowance of the
// checks below is tied to one of these, so a run with none is held to the plain goals.
struct RunEvidence {
  // Times the sound server ran the source's tone dry (its underruns): each may leave up to 0.1 s of
  // silence, a click lost in it and 50 ms more lag in every stream the server plays or records. A
  // run with any may show one silence that much longer than a quiet run's.
  int sound_stalls = 0;
  // The longest the source went without samples at one of them: a silence may last that long when
  // it is over 0.1 s.
  double longest_stall_seconds = 0;
  // Times the sound server ran the receiving end's playback stream dry (the receiver's thread held
  // up): each may leave up to 0.1 s of silence in what it plays and a click lost in it, kept as lag.
  int playout_underruns = 0;
  // What each of them adds to the receiver's lag without leaving silence: a playback that raises its
  // buffer after it ran dry keeps that much more sound queued from then on.
  double playout_lag_per_underrun_seconds = 0;
};

// The goals of a faithful path on a quiet machine.
struct ContentGoals {
  double fps = 0;                   // the rate the sender was configured for
  double pitch_tolerance = 0.01;    // of the tone's frequency
  double purity_share = 0.9;        // of the source's own purity
  double max_silence_share = 0.01;  // of the sound, where the source had none
  double max_silence_seconds = 0.05;  // the longest such silence
  double min_rate_share = 0.9;      // new pictures a second, of fps
  double max_freeze_seconds = 0.3;  // no new picture for longer than this
  double max_gap_seconds = 0.3;     // no content skipped for longer than this
  double max_unreadable_share = 0.05;
  double psnr_threshold = 30;
  double max_share_below_psnr = 0.05;
  // Sound against its picture (positive: sound late) from settle_seconds after the first picture.
  double av_early = 0.045;
  double av_late = 0.125;
  double settle_seconds = 1;
  // The first click the pictures could show against its flash, where the path's start is bound
  // otherwise than its settled run (a stage that fills its buffer as it plays); none: as settled.
  std::optional<double> first_click_early;
  std::optional<double> first_click_late;
  // Content skipped where the pictures catch up after the first, where the path's start is bound
  // otherwise than its settled run; none: as max_gap_seconds.
  std::optional<double> max_first_skip_seconds;
  double max_picture_after_start = 2;
  double max_sound_after_start = 2;
  double pace_tolerance = 0.02;
  // Whether the figures that depend on speed are checked (a sanitizer build runs slowly).
  bool real_time = kRealTimeFigures;
};

// Every goal the figures miss, with the figure and the bound; empty when all hold. The allowances
// come from `evidence` and from the figures themselves: a sound that lags beyond the goal by as much
// as the silence the path left before it (a mixer that stalled keeps the samples it missed as lag
// and left that much silence) is no fault of its own.
std::vector<std::string> checkContent(const ContentFigures& figures, const ContentGoals& goals,
                                      const RunEvidence& evidence = {});

}  // namespace test_support

#endif  // TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_FIGURES_H_
