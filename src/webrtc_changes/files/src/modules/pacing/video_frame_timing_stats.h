/*
 * Per-frame queueing times of video in the pacer, summarised over windows of
 * one second.
 */
#ifndef MODULES_PACING_VIDEO_FRAME_TIMING_STATS_H_
#define MODULES_PACING_VIDEO_FRAME_TIMING_STATS_H_

#include <stdint.h>

#include "absl/types/optional.h"

namespace webrtc {

class VideoFrameTimingStats {
 public:
  struct WindowReport {
    int frames = 0;
    int64_t max_total_ms = 0;
    int64_t max_send_ms = 0;
    uint64_t max_frame_bytes = 0;
    bool max_is_keyframe = false;
  };

  // First packet of a frame queued at `now_ms`.
  void OnFrameStart(int64_t now_ms, bool is_keyframe);
  // A packet of the most recently queued frame was queued.
  void OnPacketQueued(int64_t size_bytes);
  // A video packet left the queue. Returns the previous window's summary when
  // this packet completes a frame that closes it.
  absl::optional<WindowReport> OnPacketSent(int64_t now_ms,
                                            bool first_in_frame,
                                            bool marker);

 private:
  int64_t frame_enqueue_ms_ = 0;
  int64_t frame_first_send_ms_ = 0;
  int64_t frame_bytes_ = 0;
  bool frame_is_key_ = false;
  int64_t window_start_ms_ = 0;
  WindowReport window_;
};

}  // namespace webrtc

#endif  // MODULES_PACING_VIDEO_FRAME_TIMING_STATS_H_
