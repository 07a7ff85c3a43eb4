/*
 * Each video frame is timed from queueing to its marker packet, and the largest values are
 * gathered until a later frame closes the window and returns them.
 */
#include "modules/pacing/video_frame_timing_stats.h"

namespace webrtc {

void VideoFrameTimingStats::OnFrameStart(int64_t now_ms, bool is_keyframe) {
  frame_enqueue_ms_ = now_ms;
  frame_bytes_ = 0;
  frame_is_key_ = is_keyframe;
}

void VideoFrameTimingStats::OnPacketQueued(int64_t size_bytes) {
  frame_bytes_ += size_bytes;
}

absl::optional<VideoFrameTimingStats::WindowReport>
VideoFrameTimingStats::OnPacketSent(int64_t now_ms,
                                    bool first_in_frame,
                                    bool marker) {
  if (first_in_frame)
    frame_first_send_ms_ = now_ms;
  if (!marker)
    return absl::nullopt;
  const int64_t total = now_ms - frame_enqueue_ms_;
  const int64_t send = now_ms - frame_first_send_ms_;
  if (window_start_ms_ == 0)
    window_start_ms_ = now_ms;
  absl::optional<WindowReport> report;
  // A window opened at 1000 ms still takes a frame completed at 1999 ms. One completed at 2000 ms
  // closes it and is counted as the first frame of the next window.
  if (now_ms - window_start_ms_ <= 999) {
    window_.frames += 1;
  } else {
    if (window_.frames > 0)
      report = window_;
    window_start_ms_ = now_ms;
    window_ = WindowReport();
    window_.frames = 1;
  }
  // The send time is that of the frame with the longest total, not a maximum of its own.
  if (total > window_.max_total_ms) {
    window_.max_total_ms = total;
    window_.max_send_ms = send;
  }
  if (static_cast<uint64_t>(frame_bytes_) > window_.max_frame_bytes) {
    window_.max_frame_bytes = static_cast<uint64_t>(frame_bytes_);
    window_.max_is_keyframe = frame_is_key_;
  }
  return report;
}

}  // namespace webrtc
