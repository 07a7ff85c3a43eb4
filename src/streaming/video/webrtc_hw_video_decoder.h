#ifndef TOVRELA_SRC_STREAMING_VIDEO_WEBRTC_HW_VIDEO_DECODER_H_
#define TOVRELA_SRC_STREAMING_VIDEO_WEBRTC_HW_VIDEO_DECODER_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "api/scoped_refptr.h"
#include "api/video/video_frame_buffer.h"
#include "api/video_codecs/video_decoder.h"
#include "halvo/video_frame.h"
#include "platform/linux/gpu/d3d11_device.h"
#include "platform/linux/gpu/decode_device_binding.h"
#include "streaming/video/video_decoder.h"
#include "system_wrappers/include/clock.h"

namespace halvo::internal {

// A WebRTC frame buffer that carries one of the library's frames; the library's sinks take the
// frame out without a copy, other consumers convert to I420.
class HalvoNativeFrameBuffer : public webrtc::VideoFrameBuffer {
 public:
  explicit HalvoNativeFrameBuffer(std::shared_ptr<IVideoFrame> frame) : frame_(std::move(frame)) {}

  Type type() const override { return Type::kNative; }
  int width() const override { return frame_ ? frame_->width() : 0; }
  int height() const override { return frame_ ? frame_->height() : 0; }
  rtc::scoped_refptr<webrtc::I420BufferInterface> ToI420() override;
  const std::shared_ptr<IVideoFrame>& frame() const { return frame_; }
  // The frame as the receiving side hands it on, stamped with that side's time (the decoder's
  // own stamps are RTP times). A texture frame stays over the same texture, without a copy.
  std::shared_ptr<IVideoFrame> frameAt(int64_t timestamp_ns) const;

 private:
  const std::shared_ptr<IVideoFrame> frame_;
};

// The webrtc::VideoDecoder for H.264 and H.265 over the library's platform decoders. Frames leave
// as HalvoNativeFrameBuffers matched to RTP timestamps in input order. When a renderer offers its
// device through the binding, decoding moves onto it at the next key frame.
class WebRtcHwVideoDecoder : public webrtc::VideoDecoder {
 public:
  // Makes the platform decoder; VideoDecoderFactory::create when empty.
  using DecoderMaker = std::function<std::unique_ptr<IVideoDecoder>(int codec_id, const RendererDeviceInfo* device)>;

  static constexpr size_t kMaxPendingTimestamps = 12;
  static constexpr int64_t kKeyFrameRequestIntervalUs = 1'000'000;

  explicit WebRtcHwVideoDecoder(int codec_id, DecoderMaker maker = nullptr,
                                webrtc::Clock* clock = webrtc::Clock::GetRealTimeClock());
  ~WebRtcHwVideoDecoder() override;

  bool Configure(const Settings& settings) override;
  int32_t Decode(const webrtc::EncodedImage& image, bool missing_frames, int64_t render_time_ms) override;
  int32_t RegisterDecodeCompleteCallback(webrtc::DecodedImageCallback* callback) override;
  int32_t Release() override;
  DecoderInfo GetDecoderInfo() const override;

  const std::shared_ptr<DecodeDeviceBinding>& binding() const { return binding_; }
  size_t pendingTimestamps() const;

 private:
  std::unique_ptr<IVideoDecoder> makeDecoder();
  // True when a key frame should be requested.
  bool switchDevice(bool key_frame);
  void onFrame(std::shared_ptr<IVideoFrame> frame);
  void onFrameDropped(int64_t timestamp, bool request_key_frame);
  void setActiveDevice(ID3D11Device* device);
  void clearQueue();

  const int codec_id_;
  const DecoderMaker maker_;
  webrtc::Clock* const clock_;
  std::shared_ptr<DecodeDeviceBinding> binding_;
  rtc::scoped_refptr<ID3D11Device> renderer_device_;
  rtc::scoped_refptr<ID3D11DeviceContext> renderer_context_;
  RendererDeviceInfo device_info_;
  rtc::scoped_refptr<ID3D11Device> candidate_device_;
  rtc::scoped_refptr<ID3D11DeviceContext> candidate_context_;
  int64_t key_frame_request_us_ = 0;
  std::unique_ptr<IVideoDecoder> decoder_;
  webrtc::DecodedImageCallback* callback_ = nullptr;
  int width_ = 0;
  int height_ = 0;
  mutable std::mutex queue_mutex_;  // guards queue_
  std::deque<uint32_t> queue_;
  std::atomic<bool> previous_failed_{false};
};

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_STREAMING_VIDEO_WEBRTC_HW_VIDEO_DECODER_H_
