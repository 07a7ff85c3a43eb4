#ifndef TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_TONE_CONTINUITY_H_
#define TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_TONE_CONTINUITY_H_

#include <string>
#include <vector>

#include "tests/support/media_content_event_code.h"
#include "tests/support/media_content_pcm.h"

namespace test_support {

// A step of a steady tone's phase off where its own frequency takes it, in periods of the tone.
struct ToneJump {
  double at = 0;       // on the audio's timeline
  double periods = 0;  // the largest step read there (at most half a period either way)
};

// Where a steady tone does not run on as itself: a piece of it played twice or left out, or
// spliced in at another phase. The phase of the tone, taken over a few of its periods on either side
// of a gap wide enough to hold a crossfade of up to kToneCrossfadeSeconds, must advance as the
// tone's own frequency makes it; a step of more than a threshold is a discontinuity. A piece whose
// length is a whole number of the tone's periods keeps the phase and shows no jump (the clicks'
// timing shows it); nor does one within the threshold of such a length, as a tempo stage's splices
// by the waveform are. Stretches without the tone (holes, which the silence measure counts) are
// left out, and the audio's last 22 ms, where a click measured up to may have smeared. Each click
// and its code are read across, from a window before them to one after, against the turn the tone's
// own frequency (from its mean turn elsewhere) makes in between: a step there counts as any other,
// at the click's time.
struct ToneContinuity {
  int discontinuities = 0;
  std::vector<ToneJump> jumps;  // each discontinuity, in time order
  double seconds = 0;           // measured over
  double threshold = 0;         // of a period: a step beyond it is a discontinuity
  // The largest step read away from the discontinuities: how close to the threshold the tone's own
  // run came.
  double largest_elsewhere = 0;
  double largest_elsewhere_at = 0;
  // The tone's frequency by its turn from one reading to the next where it runs on as itself: what
  // is heard between a stage's splices, whose steps move a reading over seconds either way.
  double frequency = 0;
  std::vector<double> at() const;
  // Discontinuities per minute of what was measured.
  double perMinute() const { return seconds > 0 ? discontinuities * 60 / seconds : 0; }
  // Only the jumps beyond `periods` (at least this one's threshold) count.
  ToneContinuity above(double periods) const;
  std::string describe() const;
};

// A phase step of more than this share of a period counts where no stage splices the tone.
inline constexpr double kToneJumpPeriods = 0.07;
// A tempo stage that splices the tone by its waveform misses by up to a tenth of a period now and
// then, and a little more once in minutes: the threshold where one plays.
inline constexpr double kTempoToneJumpPeriods = 0.15;
// The longest crossfade a splice may hide its step in.
inline constexpr double kToneCrossfadeSeconds = 0.02;
// How long after a click's code the tone is still left out: a lossy codec smears the code's end.
inline constexpr double kAfterCodeSeconds = 0.005;

// `code_seconds`: how long each click and its code last in `audio` (a tempo stage stretches them
// with the rest of the sound). Codes a tempo stage stretched are not read across: it spliced them by
// their own waveform, which leaves the tone after them at a phase of its choosing.
ToneContinuity measureToneContinuity(const PcmAudio& audio, double frequency, double threshold = kToneJumpPeriods,
                                     double code_seconds = kNumberedClickSeconds);

}  // namespace test_support

#endif  // TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_TONE_CONTINUITY_H_
