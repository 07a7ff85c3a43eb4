#include "streaming/whip/whip_video_track_source.h"

#include <algorithm>

#include "api/video/i420_buffer.h"
#include "engine/engine_utils.h"
#include "libyuv/convert.h"
#include "libyuv/planar_functions.h"
#include "libyuv/scale.h"
#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"
#include "system_wrappers/include/clock.h"

namespace halvo::internal {
namespace {

constexpr char kTag[] = "WhipPusher";

// One counter of scaled frames for every track source; it only drives the log line.
std::atomic<uint64_t> scaledFrames{0};

}  // namespace

void capLongSide(int width, int height, int maxLongSide, int* outWidth, int* outHeight) {
  *outWidth = 0;
  *outHeight = 0;
  const int longer = std::max(width, height);
  const int shorter = std::min(width, height);
  if (maxLongSide <= 0 || longer <= maxLongSide || longer <= 0) return;
  const int newLong = maxLongSide & ~1;
  const int newShort = std::max(2, static_cast<int>(static_cast<int64_t>(shorter) * maxLongSide / longer) & ~1);
  if (width >= height) {
    *outWidth = newLong;
    *outHeight = newShort;
  } else {
    *outWidth = newShort;
    *outHeight = newLong;
  }
}

bool FrameRateThrottle::pass(int fps, int64_t nowUs) {
  if (fps < 1 || !any_ || nowUs - lastUs_ >= 1000000 / fps - 2000) {
    any_ = true;
    lastUs_ = nowUs;
    return true;
  }
  return false;
}

HalvoVideoTrackSource::HalvoVideoTrackSource() : HalvoVideoTrackSource(Clock{}) {}

HalvoVideoTrackSource::HalvoVideoTrackSource(Clock clock)
    : webrtc::VideoTrackSource(/*remote=*/false), clock_(std::move(clock)) {
  if (!clock_.nowUs) clock_.nowUs = [] { return rtc::TimeMicros(); };
  if (!clock_.ntpMs) clock_.ntpMs = [] { return webrtc::Clock::GetRealTimeClock()->CurrentNtpInMilliseconds(); };
  RTC_LOG(LS_INFO) << kTag << ": HalvoVideoTrackSource created";
}

void HalvoVideoTrackSource::setScreencast(bool screencast) {
  screencast_.store(screencast);
  RTC_LOG(LS_INFO) << kTag << ": VideoTrackSource screencast frame mode=" << (screencast ? "true" : "false");
}

void HalvoVideoTrackSource::setTargetResolution(int width, int height) {
  targetWidth_.store(width);
  targetHeight_.store(height);
  RTC_LOG(LS_INFO) << kTag << ": Target resolution set to " << width << "x" << height;
}

int64_t HalvoVideoTrackSource::nextNtpTimeMs() {
  const int64_t now = clock_.ntpMs();
  const int64_t result = (lastNtpMs_ > 0 && lastNtpMs_ >= now) ? lastNtpMs_ + 1 : now;
  lastNtpMs_ = result;
  return result;
}

void HalvoVideoTrackSource::convertAndDeliver(const std::shared_ptr<IVideoFrame>& frame) {
  if (!frame) return;
  const int w = frame->width();
  const int h = frame->height();
  int outW = targetWidth_.load();
  int outH = targetHeight_.load();
  if (outW < 1 || outH < 1) capLongSide(w, h, maxLongSide_.load(), &outW, &outH);

  rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer;
  const VideoFrameType type = frame->type();
  if (type == VideoFrameType::D3D11Texture) {
    buffer = rtc::make_ref_counted<D3D11TextureVideoFrameBuffer>(frame, outW < 1 ? 0 : outW, outH < 1 ? 0 : outH);
  } else if (w < 1 || h < 1 || frame->dataY() == nullptr ||
             (type != VideoFrameType::I420 && type != VideoFrameType::NV12 && type != VideoFrameType::BGRA)) {
    RTC_LOG(LS_WARNING) << kTag << ": Unsupported frame type: " << static_cast<int>(type);
    return;
  } else {
    rtc::scoped_refptr<webrtc::I420Buffer> i420 = webrtc::I420Buffer::Create(w, h);
    if (type == VideoFrameType::I420) {
      const int strideY = frame->strideY() > 0 ? frame->strideY() : w;
      const int strideU = frame->strideU() > 0 ? frame->strideU() : (w + 1) / 2;
      const int strideV = frame->strideV() > 0 ? frame->strideV() : (w + 1) / 2;
      libyuv::I420Copy(frame->dataY(), strideY, frame->dataU(), strideU, frame->dataV(), strideV,
                       i420->MutableDataY(), i420->StrideY(), i420->MutableDataU(), i420->StrideU(),
                       i420->MutableDataV(), i420->StrideV(), w, h);
    } else if (type == VideoFrameType::NV12) {
      const int strideY = frame->strideY() > 0 ? frame->strideY() : w;
      const int strideUV = frame->strideUV() > 0 ? frame->strideUV() : w;
      libyuv::NV12ToI420(frame->dataY(), strideY, frame->dataUV(), strideUV, i420->MutableDataY(),
                         i420->StrideY(), i420->MutableDataU(), i420->StrideU(), i420->MutableDataV(),
                         i420->StrideV(), w, h);
    } else {
      const int stride = frame->strideY() > 0 ? frame->strideY() : 4 * w;
      libyuv::ARGBToI420(frame->dataY(), stride, i420->MutableDataY(), i420->StrideY(), i420->MutableDataU(),
                         i420->StrideU(), i420->MutableDataV(), i420->StrideV(), w, h);
    }
    if (outW > 0 && outH > 0 && (outW != w || outH != h)) {
      rtc::scoped_refptr<webrtc::I420Buffer> scaled = webrtc::I420Buffer::Create(outW, outH);
      libyuv::I420Scale(i420->DataY(), i420->StrideY(), i420->DataU(), i420->StrideU(), i420->DataV(),
                        i420->StrideV(), w, h, scaled->MutableDataY(), scaled->StrideY(), scaled->MutableDataU(),
                        scaled->StrideU(), scaled->MutableDataV(), scaled->StrideV(), outW, outH,
                        libyuv::kFilterBox);
      const uint64_t count = scaledFrames.fetch_add(1) + 1;
      if (count == 1 || count % 300 == 0) {
        RTC_LOG(LS_INFO) << kTag << ": Scaling frame from " << w << "x" << h << " to " << outW << "x" << outH;
      }
      i420 = scaled;
    }
    buffer = i420;
  }
  webrtc::VideoFrame out = webrtc::VideoFrame::Builder()
                               .set_video_frame_buffer(buffer)
                               .set_timestamp_us(clock_.nowUs())
                               .set_ntp_time_ms(nextNtpTimeMs())
                               .set_rotation(webrtc::kVideoRotation_0)
                               .build();
  broadcaster_.OnFrame(out);
}

}  // namespace halvo::internal
