#ifndef TOVRELA_SRC_STREAMING_WHIP_WHIP_VIDEO_TRACK_SOURCE_H_
#define TOVRELA_SRC_STREAMING_WHIP_WHIP_VIDEO_TRACK_SOURCE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "api/video/video_frame.h"
#include "halvo/video_frame.h"
#include "halvo/video_renderer.h"
#include "media/base/video_broadcaster.h"
#include "pc/video_track_source.h"

namespace halvo {

// A frame sink made of a callback and a name; ready exactly while it has a callback.
class VideoFrameSinkAdapter : public IVideoFrameSink {
 public:
  using Callback = std::function<void(const std::shared_ptr<IVideoFrame>&)>;
  VideoFrameSinkAdapter(Callback callback, std::string name)
      : callback_(std::move(callback)), name_(std::move(name)) {}
  void onFrame(const std::shared_ptr<IVideoFrame>& frame) override {
    if (callback_) callback_(frame);
  }
  std::string sinkName() const override { return name_; }
  bool isReady() const override { return static_cast<bool>(callback_); }

 private:
  const Callback callback_;
  const std::string name_;
};

}  // namespace halvo

namespace halvo::internal {

// The output size of a frame of `width` x `height` under a longer-side cap: 0 x 0 when the frame
// fits (or `maxLongSide` is 0), else the longer side becomes the cap rounded down to even and the
// shorter side keeps the aspect ratio, rounded down to even and at least 2.
void capLongSide(int width, int height, int maxLongSide, int* outWidth, int* outHeight);

// Whether a frame at `nowUs` passes a throttle to `fps`: always below 1 fps and for the first
// frame, else once at least 1,000,000 / fps - 2,000 us passed since the last frame that passed.
// Frames of one producer arrive in order, so the state needs no lock.
class FrameRateThrottle {
 public:
  bool pass(int fps, int64_t nowUs);

 private:
  int64_t lastUs_ = 0;
  bool any_ = false;
};

// The WebRTC video source of the publisher's tracks: converts library frames (I420, NV12, BGRA;
// texture frames pass on as native buffers) to I420, scales them with the box filter to the target
// size (or under the longer-side cap) and stamps strictly increasing NTP times. Frames come from
// one producer at a time; the settings may change from the control queue.
class HalvoVideoTrackSource : public webrtc::VideoTrackSource {
 public:
  // The stack's clocks; tests give their own.
  struct Clock {
    std::function<int64_t()> nowUs;
    std::function<int64_t()> ntpMs;
  };

  HalvoVideoTrackSource();
  explicit HalvoVideoTrackSource(Clock clock);

  void setScreencast(bool screencast);
  void setTargetResolution(int width, int height);
  void setMaxLongSide(int pixels) { maxLongSide_.store(pixels); }
  int targetWidth() const { return targetWidth_.load(); }
  int targetHeight() const { return targetHeight_.load(); }
  int maxLongSide() const { return maxLongSide_.load(); }

  void convertAndDeliver(const std::shared_ptr<IVideoFrame>& frame);
  // The next NTP time in ms: the clock's, or one past the last one when the clock did not move on.
  int64_t nextNtpTimeMs();

  bool is_screencast() const override { return screencast_.load(); }

 protected:
  rtc::VideoSourceInterface<webrtc::VideoFrame>* source() override { return &broadcaster_; }

 private:
  Clock clock_;
  rtc::VideoBroadcaster broadcaster_;
  int64_t lastNtpMs_ = 0;
  std::atomic<bool> screencast_{false};
  std::atomic<int> targetWidth_{0};
  std::atomic<int> targetHeight_{0};
  std::atomic<int> maxLongSide_{0};
};

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_STREAMING_WHIP_WHIP_VIDEO_TRACK_SOURCE_H_
