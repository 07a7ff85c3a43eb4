#ifndef TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_PATH_GOALS_H_
#define TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_PATH_GOALS_H_

#include "tests/support/media_content_goals.h"

namespace test_support {

// The goals of each path the content tests measure, each path's rows with their reasons: in one
// place, so that the harness's own test plants the faults of a path under that path's rows.

// The clicks the tempo stage loses at 1.5 times the clip's rate. SoundTouch takes 73.5 ms of the
// clip there for each 49 ms it gives (its sequence less its 8 ms overlap): a third of the sound is
// dropped in pieces of 24.5 ms, and a 10 ms click that falls in one, or is cut at its edge so that
// too little of it stays to be heard as a click, is lost. Over clicks that fall on every phase of
// the pieces that is 23 % of them; the tempo stage's own test measures it.
inline constexpr double kClicksLostAtOneAndAHalf = 0.25;

// The library publishing a screen and a microphone to an RTMP server, as the server recorded it.
ContentGoals rtmpPublishGoals(double fps);
// The library publishing a screen and a microphone over WHIP, as the receiving server decoded it.
ContentGoals whipPublishGoals(double fps);
// A group call: what the sharing member's conference publisher sent, at the server, and what
// another member saw and heard.
ContentGoals groupPublishedGoals(double fps);
ContentGoals groupMemberGoals(double fps);
// A one-to-one session: the host's screen and sound at the controller.
ContentGoals oneToOneGoals(double fps);

// The pull player playing a clip of `fps` pictures a second over each path, from the start call.
enum class PullPath { kFile, kHttpFlv, kHls, kRtmp, kWhep };
ContentGoals pullGoals(PullPath path, double fps);
// A file started at `rate` through the tempo stage.
ContentGoals pullRateGoals(double fps, double rate);
// A window of a file whose rate changed to `rate` on the way, held as a stream that plays on from
// the window's first moment.
ContentGoals pullRateWindowGoals(double fps, double rate);

}  // namespace test_support

#endif  // TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_PATH_GOALS_H_
