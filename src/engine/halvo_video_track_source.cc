/*
 * Turns library frames into WebRTC frames for the track's sinks. deliverFrame copies or converts
 * the pixels into a pooled I420 buffer, or wraps a texture that fits the cap, then shrinks what is
 * too large and passes the result to emit. emit stamps the frame, with monotonicNtpMs supplying
 * the NTP time, and hands it to OnFrame. Both clocks are corrected against the last value given
 * out, which is kept in plain members, so frames must come in one after another.
 */
#include "engine/halvo_video_track_source.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "api/video/i420_buffer.h"
#include "diagnostics/ts_probe.h"
#include "engine/engine_utils.h"
#include "engine/frame_buffer_pool.h"
#include "libyuv/convert.h"
#include "libyuv/planar_functions.h"
#include "libyuv/scale.h"
#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"
#include "system_wrappers/include/clock.h"

namespace halvo {
namespace {

// Five seconds in microseconds, the unit of the capture times it is compared with.
constexpr int64_t kNtpLogIntervalUs = 5000000;

// Both readings come from WebRTC's one real-time clock; the struct keeps no state of its own.
class StackClock final : public HalvoVideoTrackSource::Clock {
 public:
  int64_t nowUs() override { return webrtc::Clock::GetRealTimeClock()->TimeInMicroseconds(); }
  void ntpNow(uint32_t* seconds, uint32_t* fraction) override {
    const webrtc::NtpTime ntp = webrtc::Clock::GetRealTimeClock()->CurrentNtpTime();
    *seconds = ntp.seconds();
    *fraction = ntp.fractions();
  }
};

// Half away from zero, as the scaled sizes are specified.
int evenScaled(int size, float ratio) {
  // Halving before rounding and doubling after it makes the result even, which suits the half-size
  // chroma planes of I420. Example: 101 at ratio 0.5 gives 25.25, rounded to 25, so 50.
  const int scaled = 2 * static_cast<int>(std::lround(static_cast<double>(size * ratio * 0.5f)));
  // A very flat picture would otherwise round to nothing: height 2 at ratio 0.16 gives 0 and is
  // raised to 2.
  return std::max(scaled, 2);
}

}  // namespace

HalvoVideoTrackSource::HalvoVideoTrackSource() : HalvoVideoTrackSource(std::make_unique<StackClock>()) {}

HalvoVideoTrackSource::HalvoVideoTrackSource(std::unique_ptr<Clock> clock)
    : clock_(std::move(clock)), framePool_(std::make_shared<internal::FrameBufferPool>()) {}

HalvoVideoTrackSource::~HalvoVideoTrackSource() = default;

void HalvoVideoTrackSource::setMaxEncodeResolution(int width, int height) {
  maxEncodeWidth_.store(width);
  maxEncodeHeight_.store(height);
  RTC_LOG(LS_INFO) << "HalvoVideoTrackSource: max encode resolution set to " << width << "x" << height;
}

void HalvoVideoTrackSource::deliverFrame(const std::shared_ptr<IVideoFrame>& frame) {
  if (!frame) {
    droppedFrames_.fetch_add(1);
    return;
  }
  const int w = frame->width();
  const int h = frame->height();
  // Frames without area leave here uncounted; droppedFrames_ counts null pointers only.
  if (w < 1 || h < 1) return;
  // Read once per frame, so that the texture branch and the scaling step below judge by the same
  // cap even if another thread changes it meanwhile.
  const int maxWidth = maxEncodeWidth_.load();
  const int maxHeight = maxEncodeHeight_.load();
  rtc::scoped_refptr<webrtc::I420Buffer> buffer;
  switch (frame->type()) {
    case VideoFrameType::I420: {
      buffer = framePool_->createI420(w, h);
      // A stride below 1 is taken as not given, and the rows as tightly packed. The chroma width
      // rounds up, so a 5 pixel wide frame has 3 chroma samples per row.
      const int strideY = frame->strideY() >= 1 ? frame->strideY() : w;
      const int strideU = frame->strideU() >= 1 ? frame->strideU() : (w + 1) / 2;
      const int strideV = frame->strideV() >= 1 ? frame->strideV() : (w + 1) / 2;
      libyuv::I420Copy(frame->dataY(), strideY, frame->dataU(), strideU, frame->dataV(), strideV,
                       buffer->MutableDataY(), buffer->StrideY(), buffer->MutableDataU(), buffer->StrideU(),
                       buffer->MutableDataV(), buffer->StrideV(), w, h);
      break;
    }
    case VideoFrameType::NV12: {
      buffer = framePool_->createI420(w, h);
      const int strideY = frame->strideY() >= 1 ? frame->strideY() : w;
      const int strideUV = frame->strideUV() >= 1 ? frame->strideUV() : w;
      libyuv::NV12ToI420(frame->dataY(), strideY, frame->dataUV(), strideUV, buffer->MutableDataY(),
                         buffer->StrideY(), buffer->MutableDataU(), buffer->StrideU(), buffer->MutableDataV(),
                         buffer->StrideV(), w, h);
      break;
    }
    case VideoFrameType::BGRA: {
      buffer = framePool_->createI420(w, h);
      // Four bytes per pixel when no stride is given. libyuv names this layout ARGB after the
      // 32-bit word; in memory the bytes run B, G, R, A, which is why the ARGB function fits here.
      const int stride = frame->strideY() >= 1 ? frame->strideY() : 4 * w;
      libyuv::ARGBToI420(frame->dataY(), stride, buffer->MutableDataY(), buffer->StrideY(), buffer->MutableDataU(),
                         buffer->StrideU(), buffer->MutableDataV(), buffer->StrideV(), w, h);
      break;
    }
    case VideoFrameType::D3D11Texture: {
      // Either cap dimension at zero or below switches the cap off. The wrapper is given the frame
      // itself instead of a copy of its pixels, and the output size is stored here because this
      // branch returns before the common end.
      if (maxWidth <= 0 || maxHeight <= 0 || (w <= maxWidth && h <= maxHeight)) {
        outputWidth_.store(w);
        outputHeight_.store(h);
        emit(rtc::make_ref_counted<internal::D3D11TextureVideoFrameBuffer>(frame, 0, 0, framePool_), frame->timestampNs());
        return;
      }
      // A texture over the cap is turned into an I420 copy that goes through this method again and
      // is scaled there. From then on the copy's timestamp counts, not the texture's. Without a
      // copy the frame is dropped and not counted.
      if (std::shared_ptr<IVideoFrame> copy = frame->toI420()) deliverFrame(copy);
      return;
    }
    default:
      return;
  }

  if (maxWidth > 0 && maxHeight > 0 && (w > maxWidth || h > maxHeight)) {
    // The smaller ratio makes both sides fit and keeps the proportions. Example: 1920x1080 under a
    // cap of 640x480 gives 0.333 and 0.444; 0.333 wins and the result is 640x360.
    const float ratio = std::min(static_cast<float>(maxWidth) / w, static_cast<float>(maxHeight) / h);
    const int scaledWidth = evenScaled(w, ratio);
    const int scaledHeight = evenScaled(h, ratio);
    // Rounding can lead back to the original size, as for a 2x2 frame under a 1x1 cap; the buffer
    // is then passed on without a second copy.
    if (scaledWidth != w || scaledHeight != h) {
      rtc::scoped_refptr<webrtc::I420Buffer> scaled = framePool_->createI420(scaledWidth, scaledHeight);
      libyuv::I420Scale(buffer->DataY(), buffer->StrideY(), buffer->DataU(), buffer->StrideU(), buffer->DataV(),
                        buffer->StrideV(), w, h, scaled->MutableDataY(), scaled->StrideY(), scaled->MutableDataU(),
                        scaled->StrideU(), scaled->MutableDataV(), scaled->StrideV(), scaledWidth, scaledHeight,
                        libyuv::kFilterBox);
      // Only the first scaled frame is logged; later changes of size or cap are just counted.
      if (scaleCount_++ == 0) {
        RTC_LOG(LS_INFO) << "HalvoVideoTrackSource: scaling " << w << "x" << h << " -> " << scaledWidth << "x"
                         << scaledHeight << " (ratio=" << ratio << ")";
      }
      buffer = std::move(scaled);
    }
  }
  outputWidth_.store(buffer->width());
  outputHeight_.store(buffer->height());
  emit(buffer, frame->timestampNs());
}

void HalvoVideoTrackSource::emit(rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer, int64_t sourceTimestamp) {
  int64_t captureUs = clock_->nowUs();
  // Keeps capture times strictly increasing when the clock stalls or steps back: after 1000 a
  // reading of 998 becomes 1001. Zero means that no frame has been stamped yet.
  if (lastCaptureTimeUs_ > 0 && lastCaptureTimeUs_ >= captureUs) captureUs = lastCaptureTimeUs_ + 1;
  lastCaptureTimeUs_ = captureUs;
  // The source timestamp sets neither time of the frame; it serves the probe call and the NTP log
  // line.
  const webrtc::VideoFrame out = webrtc::VideoFrame::Builder()
                                     .set_video_frame_buffer(std::move(buffer))
                                     .set_timestamp_us(captureUs)
                                     .set_ntp_time_ms(monotonicNtpMs(sourceTimestamp, captureUs))
                                     .set_rotation(webrtc::kVideoRotation_0)
                                     .set_id(diagnostics::TsProbe::logDelivered(static_cast<uint64_t>(sourceTimestamp)))
                                     .set_frame_tag(1)
                                     .build();
  OnFrame(out);
}

int64_t HalvoVideoTrackSource::monotonicNtpMs(int64_t sourceTimestamp, int64_t captureUs) {
  uint32_t seconds = 0;
  uint32_t fraction = 0;
  clock_->ntpNow(&seconds, &fraction);
  // One millisecond is 4294967.296 units of the 32-bit fraction, and 0.5 rounds to the nearest. A
  // fraction of 2147483648 gives 500; one just below the top gives 1000, which carries into the
  // next second through the addition.
  const int64_t raw = static_cast<int64_t>(seconds) * 1000 + static_cast<int64_t>(fraction / 4294967.296 + 0.5);
  // A reading that repeats or goes back yields the last output plus one. After 5000, readings of
  // 4990 and 4991 come out as 5001 and 5002, and this goes on until the clock has passed the
  // output.
  if (lastNtpMs_ > 0 && raw <= lastNtpMs_) {
    const int64_t out = lastNtpMs_ + 1;
    lastNtpMs_ = out;
    ++ntpAdjustCount_;
    // A clock that stepped back can need a correction on every frame, so the first one is logged
    // and then at most one per interval.
    if (ntpAdjustCount_ == 1 || captureUs - lastNtpLogUs_ >= kNtpLogIntervalUs) {
      lastNtpLogUs_ = captureUs;
      RTC_LOG(LS_INFO) << "[VideoTimestamp] monotonic_ntp_v1 sourceNs=" << sourceTimestamp << " rawNtpMs=" << raw
                       << " outputNtpMs=" << out << " correctionMs=" << (out - raw)
                       << " adjusted=" << ntpAdjustCount_;
    }
    return out;
  }
  lastNtpMs_ = raw;
  return raw;
}

}  // namespace halvo
