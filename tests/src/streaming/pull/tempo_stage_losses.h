#ifndef TOVRELA_TESTS_SRC_STREAMING_PULL_TEMPO_STAGE_LOSSES_H_
#define TOVRELA_TESTS_SRC_STREAMING_PULL_TEMPO_STAGE_LOSSES_H_

namespace halvo {

// The clicks the tempo stage loses at 1.5 times the clip's rate. SoundTouch takes 73.5 ms of the
// clip there for each 49 ms it gives (its sequence less its 8 ms overlap): a third of the sound is
// dropped in pieces of 24.5 ms, and a 10 ms click that falls in one, or is cut at its edge so that
// too little of it stays to be heard as a click, is lost. Over clicks that fall on every phase of
// the pieces that is 23 % of them; the tempo stage's own test measures it.
inline constexpr double kClicksLostAtOneAndAHalf = 0.25;

}  // namespace halvo

#endif  // TOVRELA_TESTS_SRC_STREAMING_PULL_TEMPO_STAGE_LOSSES_H_
