// Keyframe tracks with cubic-Bézier easing, and the fixed tracks of the session tab dock's
// animation. Positions are in units of 60 ms on the pull timeline (12.5 pressed, 26 torn off,
// at most 40) or the landing timeline (58.333 near an edge, 65 released, unbounded).
#ifndef APP_UI_SESSION_KEYFRAME_TRACK_H_
#define APP_UI_SESSION_KEYFRAME_TRACK_H_

#include <stdint.h>

#include <initializer_list>

namespace tvl {

struct Keyframe {
  double time;
  double value;
  int32_t easing;  // for the segment that starts here: 0 linear, 1 in, 2 out, 4 symmetric, else in-out
};

class KeyframeTrack {
 public:
  static constexpr int kMaxKeyframes = 13;

  constexpr KeyframeTrack(std::initializer_list<Keyframe> keyframes) : count_(0), keys_{} {
    for (const Keyframe& keyframe : keyframes) keys_[count_++] = keyframe;
  }

  // Before the first keyframe the first value, after the last the last value.
  double valueAt(double t) const;
  int size() const { return count_; }

 private:
  int count_;
  Keyframe keys_[kMaxKeyframes];
};

// The dock's tracks.
namespace dock_tracks {
extern const KeyframeTrack kSurfaceLength;
extern const KeyframeTrack kSurfaceThickness;
extern const KeyframeTrack kSurfaceOpacity;
extern const KeyframeTrack kDropOpacity;
extern const KeyframeTrack kDropDepth;
extern const KeyframeTrack kDropWidth;
extern const KeyframeTrack kDropOffset;
extern const KeyframeTrack kTailOpacity;
extern const KeyframeTrack kTailDepth;
extern const KeyframeTrack kTailWidth;
extern const KeyframeTrack kTailOffset;
extern const KeyframeTrack kPulledTabOpacity;
extern const KeyframeTrack kLandingThickness;
extern const KeyframeTrack kLandingOpacity;
extern const KeyframeTrack kLandingLength;
extern const KeyframeTrack kBallScaleA;
extern const KeyframeTrack kBallScaleB;
extern const KeyframeTrack kBallOpacity;
extern const KeyframeTrack kLandedThickness;
extern const KeyframeTrack kLandedLength;
extern const KeyframeTrack kLandedOpacity;
}  // namespace dock_tracks

}  // namespace tvl

#endif  // APP_UI_SESSION_KEYFRAME_TRACK_H_
