#include "video/frame_skip_control.h"

#include "rtc_base/experiments/field_trial_parser.h"
#include "rtc_base/experiments/field_trial_units.h"
#include "rtc_base/logging.h"

namespace webrtc {

namespace {

TimeDelta ReadSkipMax(const FieldTrialsView& trials) {
  FieldTrialParameter<TimeDelta> skip_max("skip_max", TimeDelta::Millis(500));
  ParseFieldTrial({&skip_max}, trials.Lookup("WebRTC-Halvo-VideoBurst"));
  return skip_max.Get();
}

}  // namespace

FrameSkipControl::FrameSkipControl(const FieldTrialsView& trials)
    : skip_max_(ReadSkipMax(trials)) {}

bool FrameSkipControl::OnDropRatio(double cwnd_reduce_ratio) {
  const bool skip = cwnd_reduce_ratio >= kSkipDropRatio;
  if (skip != skip_active_) {
    if (RTC_LOG_CHECK_LEVEL(LS_WARNING)) {
      RTC_LOG(LS_WARNING) << "halvo-skip-frame " << (skip ? "on" : "off")
                          << " skipped=" << skipped_frames_;
    }
    skip_active_ = skip;
  }
  return skip_active_;
}

bool FrameSkipControl::ShouldSkip(Timestamp post_time,
                                  bool keyframe_requested) {
  if (!skip_active_ || keyframe_requested)
    return false;
  if (!post_time.IsFinite() || !last_encode_time_.IsFinite())
    return false;
  const TimeDelta since_encode = post_time - last_encode_time_;
  if (since_encode >= skip_max_)
    return false;
  const int64_t before = skipped_frames_++;
  if (before % 30 == 0 && RTC_LOG_CHECK_LEVEL(LS_WARNING)) {
    RTC_LOG(LS_WARNING) << "halvo-skip-frame skipped=" << skipped_frames_
                        << " since_encode=" << since_encode.ms() << "ms";
  }
  return true;
}

}  // namespace webrtc
