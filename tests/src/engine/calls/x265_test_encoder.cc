#include "tests/src/engine/calls/x265_test_encoder.h"

#include <string>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "api/video/encoded_image.h"
#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "api/video_codecs/sdp_video_format.h"
#include "api/video_codecs/video_encoder.h"
#include "modules/video_coding/include/video_codec_interface.h"
#include "modules/video_coding/include/video_error_codes.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

namespace call_test {
namespace {

class X265Encoder final : public webrtc::VideoEncoder {
 public:
  explicit X265Encoder(std::shared_ptr<std::atomic<int64_t>> encodedFrames)
      : encodedFrames_(std::move(encodedFrames)) {}
  ~X265Encoder() override { Release(); }

  int InitEncode(const webrtc::VideoCodec* settings, const Settings&) override {
    if (!settings) return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
    return open(settings->width, settings->height) ? WEBRTC_VIDEO_CODEC_OK : WEBRTC_VIDEO_CODEC_ERROR;
  }

  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override {
    callback_ = callback;
    return WEBRTC_VIDEO_CODEC_OK;
  }

  int32_t Release() override {
    avcodec_free_context(&context_);
    av_frame_free(&picture_);
    av_packet_free(&packet_);
    return WEBRTC_VIDEO_CODEC_OK;
  }

  int32_t Encode(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>* types) override {
    if (!callback_) return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
    rtc::scoped_refptr<webrtc::I420BufferInterface> i420 = frame.video_frame_buffer()->ToI420();
    if (!i420) return WEBRTC_VIDEO_CODEC_ERROR;
    bool key = types && !types->empty() && (*types)[0] == webrtc::VideoFrameType::kVideoFrameKey;
    if (!context_ || context_->width != i420->width() || context_->height != i420->height()) {
      if (!open(i420->width(), i420->height())) return WEBRTC_VIDEO_CODEC_ERROR;
      key = true;
    }
    if (av_frame_make_writable(picture_) < 0) return WEBRTC_VIDEO_CODEC_ERROR;
    for (int row = 0; row < i420->height(); ++row) {
      memcpy(picture_->data[0] + row * picture_->linesize[0], i420->DataY() + row * i420->StrideY(), i420->width());
    }
    for (int row = 0; row < i420->ChromaHeight(); ++row) {
      memcpy(picture_->data[1] + row * picture_->linesize[1], i420->DataU() + row * i420->StrideU(),
             i420->ChromaWidth());
      memcpy(picture_->data[2] + row * picture_->linesize[2], i420->DataV() + row * i420->StrideV(),
             i420->ChromaWidth());
    }
    picture_->pts = pts_++;
    picture_->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    if (avcodec_send_frame(context_, picture_) < 0) return WEBRTC_VIDEO_CODEC_ERROR;
    while (avcodec_receive_packet(context_, packet_) == 0) {
      webrtc::EncodedImage image;
      image.SetEncodedData(webrtc::EncodedImageBuffer::Create(packet_->data, packet_->size));
      image._encodedWidth = i420->width();
      image._encodedHeight = i420->height();
      image.SetTimestamp(frame.timestamp());
      image.capture_time_ms_ = frame.render_time_ms();
      image._frameType = (packet_->flags & AV_PKT_FLAG_KEY) ? webrtc::VideoFrameType::kVideoFrameKey
                                                            : webrtc::VideoFrameType::kVideoFrameDelta;
      webrtc::CodecSpecificInfo info;
      info.codecType = webrtc::kVideoCodecH265;
      info.codecSpecific.H265.packetization_mode = webrtc::H265PacketizationMode::NonInterleaved;
      info.codecSpecific.H265.idr_frame = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
      av_packet_unref(packet_);
      encodedFrames_->fetch_add(1);
      callback_->OnEncodedImage(image, &info);
    }
    return WEBRTC_VIDEO_CODEC_OK;
  }

  void SetRates(const RateControlParameters&) override {}

  EncoderInfo GetEncoderInfo() const override {
    EncoderInfo info;
    info.implementation_name = "libx265 (test)";
    info.supports_native_handle = false;
    info.is_hardware_accelerated = false;
    return info;
  }

 private:
  bool open(int width, int height) {
    Release();
    const AVCodec* codec = avcodec_find_encoder_by_name("libx265");
    if (!codec || width <= 0 || height <= 0) return false;
    context_ = avcodec_alloc_context3(codec);
    picture_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (!context_ || !picture_ || !packet_) return false;
    context_->width = width;
    context_->height = height;
    context_->pix_fmt = AV_PIX_FMT_YUV420P;
    context_->time_base = {1, 30};
    context_->bit_rate = 1'000'000;
    context_->max_b_frames = 0;
    context_->gop_size = 60;
    av_opt_set(context_->priv_data, "preset", "ultrafast", 0);
    av_opt_set(context_->priv_data, "tune", "zerolatency", 0);
    av_opt_set(context_->priv_data, "x265-params", "log-level=error:repeat-headers=1:bframes=0", 0);
    if (avcodec_open2(context_, codec, nullptr) < 0) return false;
    picture_->format = AV_PIX_FMT_YUV420P;
    picture_->width = width;
    picture_->height = height;
    return av_frame_get_buffer(picture_, 0) >= 0;
  }

  const std::shared_ptr<std::atomic<int64_t>> encodedFrames_;
  webrtc::EncodedImageCallback* callback_ = nullptr;
  AVCodecContext* context_ = nullptr;
  AVFrame* picture_ = nullptr;
  AVPacket* packet_ = nullptr;
  int64_t pts_ = 0;
};

class X265EncoderFactory final : public webrtc::VideoEncoderFactory {
 public:
  explicit X265EncoderFactory(std::shared_ptr<std::atomic<int64_t>> encodedFrames)
      : encodedFrames_(std::move(encodedFrames)) {}

  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override {
    return {webrtc::SdpVideoFormat("H265")};
  }

  std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(const webrtc::SdpVideoFormat& format) override {
    if (!absl::EqualsIgnoreCase(format.name, "H265")) return nullptr;
    return std::make_unique<X265Encoder>(encodedFrames_);
  }

 private:
  const std::shared_ptr<std::atomic<int64_t>> encodedFrames_;
};

}  // namespace

std::unique_ptr<webrtc::VideoEncoderFactory> createX265EncoderFactory(
    std::shared_ptr<std::atomic<int64_t>> encodedFrames) {
  return std::make_unique<X265EncoderFactory>(std::move(encodedFrames));
}

}  // namespace call_test
