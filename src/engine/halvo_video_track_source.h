#ifndef TOVRELA_SRC_ENGINE_HALVO_VIDEO_TRACK_SOURCE_H_
#define TOVRELA_SRC_ENGINE_HALVO_VIDEO_TRACK_SOURCE_H_

#include <atomic>
#include <cstdint>
#include <memory>

#include "absl/types/optional.h"
#include "api/video/video_frame.h"
#include "halvo/video_frame.h"
#include "media/base/adapted_video_track_source.h"

namespace halvo {
namespace internal {
class FrameBufferPool;
}

// The WebRTC video source of the engine's local camera track and of its screen track. The
// engine's capture paths feed it library frames; it converts them to I420 (texture frames that
// fit pass on as native buffers without a copy), scales them down to the largest size the encoder
// is given (0 x 0: no cap) and stamps strictly increasing capture and NTP times.
//
// One capture path feeds a source at a time (deliverFrame and its counters belong to that
// thread); the cap and the output size may be read and set from any thread.
class HalvoVideoTrackSource : public rtc::AdaptedVideoTrackSource {
 public:
  // The stack's clocks; tests give their own.
  struct Clock {
    virtual ~Clock() = default;
    virtual int64_t nowUs() = 0;
    // NTP seconds and 32-bit fraction.
    virtual void ntpNow(uint32_t* seconds, uint32_t* fraction) = 0;
  };

  HalvoVideoTrackSource();
  explicit HalvoVideoTrackSource(std::unique_ptr<Clock> clock);
  ~HalvoVideoTrackSource() override;

  void setMaxEncodeResolution(int width, int height);
  int maxEncodeWidth() const { return maxEncodeWidth_.load(); }
  int maxEncodeHeight() const { return maxEncodeHeight_.load(); }

  // Hands one frame to the track's sinks; an empty frame is counted and dropped.
  void deliverFrame(const std::shared_ptr<IVideoFrame>& frame);
  // NTP milliseconds of the frame captured at `captureUs`, never repeating or going back.
  int64_t monotonicNtpMs(int64_t sourceTimestamp, int64_t captureUs);

  int outputWidth() const { return outputWidth_.load(); }
  int outputHeight() const { return outputHeight_.load(); }
  int64_t droppedFrames() const { return droppedFrames_.load(); }
  int64_t ntpAdjustCount() const { return ntpAdjustCount_; }

  SourceState state() const override { return kLive; }
  bool remote() const override { return false; }
  bool is_screencast() const override { return false; }
  absl::optional<bool> needs_denoising() const override { return false; }

 private:
  void emit(rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer, int64_t sourceTimestamp);

  const std::unique_ptr<Clock> clock_;
  // The I420 buffers this source hands on, its texture frames' copies among them; shared with
  // those buffers, which may outlive the source on an encoder thread.
  const std::shared_ptr<internal::FrameBufferPool> framePool_;
  std::atomic<int> maxEncodeWidth_{0};
  std::atomic<int> maxEncodeHeight_{0};
  std::atomic<int> outputWidth_{0};
  std::atomic<int> outputHeight_{0};
  std::atomic<int64_t> droppedFrames_{0};
  int64_t lastCaptureTimeUs_ = 0;
  int64_t lastNtpMs_ = 0;
  int64_t ntpAdjustCount_ = 0;
  int64_t lastNtpLogUs_ = 0;
  int64_t scaleCount_ = 0;
};

}  // namespace halvo

#endif  // TOVRELA_SRC_ENGINE_HALVO_VIDEO_TRACK_SOURCE_H_
