#ifndef TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_TONE_CONTINUITY_H_
#define TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_TONE_CONTINUITY_H_

#include <string>
#include <vector>

#include "tests/support/media_content_pcm.h"

namespace test_support {

// Where a steady tone does not run on as itself: a piece of it played twice or left out, or
// spliced in at another phase. The phase of the tone, taken over two of its periods just before
// and just after each moment, must advance as the tone's own frequency makes it; a jump of more
// than kToneJumpPeriods is a discontinuity. A piece whose length is a whole number of the
// tone's periods keeps the phase and shows no jump (the clicks' timing shows it); nor does one within
// kToneJumpPeriods of such a length, as a tempo stage's splices by the waveform are. Clicks and their
// codes and stretches without the tone (holes, which the silence measure counts) are left out.
struct ToneContinuity {
  int discontinuities = 0;
  std::vector<double> at;  // on the audio's timeline, the first few
  double seconds = 0;      // measured over
  // Discontinuities per minute of what was measured.
  double perMinute() const { return seconds > 0 ? discontinuities * 60 / seconds : 0; }
  std::string describe() const;
};

// A phase step of more than this share of a period counts: a tempo stage that splices the tone by
// its waveform misses by up to a tenth of a period now and then, and a little more once in minutes.
inline constexpr double kToneJumpPeriods = 0.15;

ToneContinuity measureToneContinuity(const PcmAudio& audio, double frequency);

}  // namespace test_support

#endif  // TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_TONE_CONTINUITY_H_
