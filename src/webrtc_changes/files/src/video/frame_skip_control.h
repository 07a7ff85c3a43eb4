/*
 * Skip mode of the video stream encoder: while the network controller reports
 * that new video would wait too long, frames are dropped until "skip_max" has
 * passed since the last frame handed to the encoder.
 */
#ifndef VIDEO_FRAME_SKIP_CONTROL_H_
#define VIDEO_FRAME_SKIP_CONTROL_H_

#include <stdint.h>

#include "api/field_trials_view.h"
#include "api/units/time_delta.h"
#include "api/units/timestamp.h"

namespace webrtc {

class FrameSkipControl {
 public:
  // Drop ratio of the target-rate message that asks for skipping.
  static constexpr double kSkipDropRatio = 2.0;

  // Reads "skip_max" of "WebRTC-Halvo-VideoBurst".
  explicit FrameSkipControl(const FieldTrialsView& trials);

  // Follows the congestion-window drop ratio of a bitrate update; returns
  // whether skip mode is on.
  bool OnDropRatio(double cwnd_reduce_ratio);

  // Decides for a frame that the stack would otherwise encode whether it is
  // skipped; counts the skip.
  bool ShouldSkip(Timestamp post_time, bool keyframe_requested);

  // A frame was handed to the encoder.
  void OnFrameEncoded(Timestamp post_time) { last_encode_time_ = post_time; }

  bool active() const { return skip_active_; }
  TimeDelta skip_max() const { return skip_max_; }
  int64_t skipped_frames() const { return skipped_frames_; }

 private:
  bool skip_active_ = false;
  TimeDelta skip_max_;
  Timestamp last_encode_time_ = Timestamp::MinusInfinity();
  int64_t skipped_frames_ = 0;
};

}  // namespace webrtc

#endif  // VIDEO_FRAME_SKIP_CONTROL_H_
