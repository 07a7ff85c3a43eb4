#include "streaming/video/webrtc_hw_video_decoder.h"

#include <algorithm>

#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "diagnostics/frame_trace.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "platform/linux/gpu/d3d11_texture_frame.h"
#include "rtc_base/logging.h"
#include "streaming/video/video_decoder_factory.h"

namespace halvo::internal {

namespace {

constexpr char kTag[] = "WebRtcHwVideoDecoder";

}  // namespace

rtc::scoped_refptr<webrtc::I420BufferInterface> HalvoNativeFrameBuffer::ToI420() {
  if (!frame_)
    return nullptr;
  std::shared_ptr<IVideoFrame> i420 = frame_->type() == VideoFrameType::I420 ? frame_ : frame_->toI420();
  if (!i420 || !i420->dataY() || !i420->dataU() || !i420->dataV())
    return nullptr;
  return webrtc::I420Buffer::Copy(i420->width(), i420->height(), i420->dataY(), i420->strideY(),
                                  i420->dataU(), i420->strideU(), i420->dataV(), i420->strideV());
}

std::shared_ptr<IVideoFrame> HalvoNativeFrameBuffer::frameAt(int64_t timestamp_ns) const {
  auto* texture = dynamic_cast<D3D11TextureFrame*>(frame_.get());
  if (!texture)
    return frame_;
  std::shared_ptr<IVideoFrame> original = frame_;
  std::shared_ptr<D3D11TextureFrame> stamped = makeD3D11TextureFrame(
      texture->d3d11Device(), texture->d3d11Texture(), texture->width(), texture->height(), timestamp_ns,
      texture->rotation(), texture->sharedHandle(), texture->dxgiFormat(), [original]() {},
      texture->scratchCache());
  if (!stamped)
    return frame_;
  stamped->setCropToFrameSize(texture->cropToFrameSize());
  stamped->setFullRange(texture->fullRange());
  stamped->setDecodeBinding(texture->decodeBinding());
  return stamped;
}

WebRtcHwVideoDecoder::WebRtcHwVideoDecoder(int codec_id, DecoderMaker maker, webrtc::Clock* clock)
    : codec_id_(codec_id),
      maker_(std::move(maker)),
      clock_(clock),
      binding_(std::make_shared<DecodeDeviceBinding>()) {}

WebRtcHwVideoDecoder::~WebRtcHwVideoDecoder() {
  Release();
}

std::unique_ptr<IVideoDecoder> WebRtcHwVideoDecoder::makeDecoder() {
  const RendererDeviceInfo* device = nullptr;
  if (renderer_device_ && renderer_context_) {
    device_info_ = RendererDeviceInfo{renderer_device_.get(), renderer_context_.get(), nullptr};
    device = &device_info_;
  }
  std::unique_ptr<IVideoDecoder> decoder =
      maker_ ? maker_(codec_id_, device) : VideoDecoderFactory::create(codec_id_, device, nullptr);
  if (!decoder)
    return nullptr;
  if (!decoder->initialize(codec_id_, width_, height_, nullptr, 0))
    return nullptr;
  decoder->setFrameCallback([this](std::shared_ptr<IVideoFrame> frame) { onFrame(std::move(frame)); });
  decoder->setLowLatency(true);
  decoder->setCallback([this](const int64_t& timestamp, const bool& key_frame) { onFrameDropped(timestamp, key_frame); });
  return decoder;
}

void WebRtcHwVideoDecoder::setActiveDevice(ID3D11Device* device) {
  std::lock_guard<std::mutex> lock(binding_->mutex);
  binding_->active_device = device;
  if (binding_->switching_device == device)
    binding_->switching_device = nullptr;
}

bool WebRtcHwVideoDecoder::Configure(const Settings& settings) {
  width_ = settings.max_render_resolution().Width();
  height_ = settings.max_render_resolution().Height();
  std::unique_ptr<IVideoDecoder> decoder = makeDecoder();
  if (!decoder && renderer_device_) {
    RTC_LOG(LS_WARNING) << kTag << ": HW decoder failed on the renderer device, "
                        << "falling back to a decoder-owned device";
    {
      std::lock_guard<std::mutex> lock(binding_->mutex);
      binding_->failed_device = renderer_device_;
    }
    renderer_device_ = nullptr;
    renderer_context_ = nullptr;
    decoder = makeDecoder();
  }
  if (!decoder) {
    RTC_LOG(LS_WARNING) << kTag << ": HW decoder unavailable — software fallback will take over";
    return false;
  }
  if (decoder_)
    decoder_->release();
  decoder_ = std::move(decoder);
  setActiveDevice(renderer_device_.get());
  RTC_LOG(LS_INFO) << kTag << ": configured (" << decoder_->name() << " HW), " << width_ << "x" << height_
                   << (renderer_device_ ? " on renderer device" : " on own device");
  return true;
}

bool WebRtcHwVideoDecoder::switchDevice(bool key_frame) {
  if (binding_->offer_pending.load()) {
    std::unique_lock<std::mutex> lock(binding_->mutex);
    if (binding_->offered_device) {
      binding_->switching_device = binding_->offered_device.get();
      rtc::scoped_refptr<ID3D11Device> device = std::move(binding_->offered_device);
      rtc::scoped_refptr<ID3D11DeviceContext> context = std::move(binding_->offered_context);
      binding_->offered_device = nullptr;
      binding_->offered_context = nullptr;
      binding_->offer_pending = false;
      lock.unlock();
      if (!candidate_device_)
        key_frame_request_us_ = 0;
      candidate_device_ = std::move(device);
      candidate_context_ = std::move(context);
      RTC_LOG(LS_INFO) << kTag << ": renderer offered its D3D11 device; "
                       << "switching on the next key frame";
    }
  }
  if (!candidate_device_)
    return false;
  if (!key_frame) {
    const int64_t now = clock_->TimeInMicroseconds();
    if (key_frame_request_us_ == 0 || now - key_frame_request_us_ > kKeyFrameRequestIntervalUs) {
      key_frame_request_us_ = now;
      return true;
    }
    return false;
  }
  rtc::scoped_refptr<ID3D11Device> previous_device = std::move(renderer_device_);
  rtc::scoped_refptr<ID3D11DeviceContext> previous_context = std::move(renderer_context_);
  renderer_device_ = std::move(candidate_device_);
  renderer_context_ = std::move(candidate_context_);
  candidate_device_ = nullptr;
  candidate_context_ = nullptr;
  key_frame_request_us_ = 0;
  std::unique_ptr<IVideoDecoder> decoder = makeDecoder();
  if (decoder) {
    if (decoder_)
      decoder_->release();
    clearQueue();
    decoder_ = std::move(decoder);
    setActiveDevice(renderer_device_.get());
    RTC_LOG(LS_INFO) << kTag << ": now decoding on the renderer D3D11 device (" << decoder_->name()
                     << "), single-device zero-copy path";
  } else {
    RTC_LOG(LS_WARNING) << kTag << ": HW decoder failed on the renderer device; "
                        << "staying on the current decoder";
    {
      std::lock_guard<std::mutex> lock(binding_->mutex);
      binding_->failed_device = renderer_device_;
      if (binding_->switching_device == renderer_device_.get())
        binding_->switching_device = nullptr;
    }
    renderer_device_ = std::move(previous_device);
    renderer_context_ = std::move(previous_context);
  }
  return false;
}

int32_t WebRtcHwVideoDecoder::Decode(const webrtc::EncodedImage& image, bool, int64_t) {
  if (!decoder_)
    return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
  if (!image.GetEncodedData() || !image.data() || image.size() == 0)
    return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
  const bool previous_failed = previous_failed_.exchange(false);
  if (previous_failed)
    RTC_LOG(LS_WARNING) << kTag << ": previous frame failed to decode; requesting key frame";
  const bool key_frame = image._frameType == webrtc::VideoFrameType::kVideoFrameKey;
  const bool want_key_frame = switchDevice(key_frame);
  const uint32_t rtp_timestamp = image.Timestamp();
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    while (queue_.size() >= kMaxPendingTimestamps)
      queue_.pop_front();
    queue_.push_back(rtp_timestamp);
  }
  if (diagnostics::FrameTrace::videoDumpEnabled()) {
    int64_t first_packet = -1;
    int64_t last_packet = -1;
    for (const webrtc::RtpPacketInfo& info : image.PacketInfos()) {
      const int64_t received = info.receive_time().us();
      if (first_packet < 0 || received < first_packet)
        first_packet = received;
      last_packet = std::max(last_packet, received);
    }
    diagnostics::FrameTrace::dumpEncodedFrame(codec_id_ != kCodecIdH264, image.data(), image.size(), rtp_timestamp,
                                              key_frame, static_cast<int>(image._encodedWidth),
                                              static_cast<int>(image._encodedHeight), first_packet, last_packet,
                                              diagnostics::FrameTrace::nowMicros());
  }
  if (decoder_->decode(image.data(), static_cast<int>(image.size()), static_cast<int64_t>(rtp_timestamp)))
    return previous_failed || want_key_frame ? WEBRTC_VIDEO_CODEC_OK_REQUEST_KEYFRAME : WEBRTC_VIDEO_CODEC_OK;
  if (decoder_->needsSoftwareFallback()) {
    RTC_LOG(LS_WARNING) << kTag << ": unrecoverable HW error; requesting immediate software fallback";
    clearQueue();
    return WEBRTC_VIDEO_CODEC_FALLBACK_SOFTWARE;
  }
  RTC_LOG(LS_WARNING) << kTag << ": decode() failed";
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    auto it = std::find(queue_.begin(), queue_.end(), rtp_timestamp);
    if (it != queue_.end())
      queue_.erase(it);
  }
  return WEBRTC_VIDEO_CODEC_ERROR;
}

void WebRtcHwVideoDecoder::onFrame(std::shared_ptr<IVideoFrame> frame) {
  if (!callback_ || !frame)
    return;
  uint32_t rtp_timestamp = 0;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    if (!queue_.empty()) {
      rtp_timestamp = queue_.front();
      queue_.pop_front();
    }
  }
  if (auto* texture = dynamic_cast<D3D11TextureFrame*>(frame.get()))
    texture->setDecodeBinding(binding_);
  webrtc::VideoFrame out = webrtc::VideoFrame::Builder()
                               .set_video_frame_buffer(rtc::make_ref_counted<HalvoNativeFrameBuffer>(std::move(frame)))
                               .set_timestamp_rtp(rtp_timestamp)
                               .build();
  callback_->Decoded(out);
}

void WebRtcHwVideoDecoder::onFrameDropped(int64_t timestamp, bool request_key_frame) {
  if (timestamp >= 0) {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    auto it = std::find(queue_.begin(), queue_.end(), static_cast<uint32_t>(timestamp));
    if (it != queue_.end())
      queue_.erase(it);
  }
  if (request_key_frame)
    previous_failed_ = true;
}

void WebRtcHwVideoDecoder::clearQueue() {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  queue_.clear();
}

size_t WebRtcHwVideoDecoder::pendingTimestamps() const {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  return queue_.size();
}

int32_t WebRtcHwVideoDecoder::RegisterDecodeCompleteCallback(webrtc::DecodedImageCallback* callback) {
  callback_ = callback;
  return WEBRTC_VIDEO_CODEC_OK;
}

int32_t WebRtcHwVideoDecoder::Release() {
  if (decoder_) {
    decoder_->release();
    decoder_.reset();
  }
  candidate_device_ = nullptr;
  candidate_context_ = nullptr;
  key_frame_request_us_ = 0;
  {
    std::lock_guard<std::mutex> lock(binding_->mutex);
    binding_->switching_device = nullptr;
  }
  clearQueue();
  return WEBRTC_VIDEO_CODEC_OK;
}

webrtc::VideoDecoder::DecoderInfo WebRtcHwVideoDecoder::GetDecoderInfo() const {
  DecoderInfo info;
  info.implementation_name = decoder_ ? decoder_->name() : "HalvoHW";
  info.is_hardware_accelerated = true;
  return info;
}

}  // namespace halvo::internal
