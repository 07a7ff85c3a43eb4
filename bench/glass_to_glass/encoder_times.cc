/*
 * Wraps an encoder factory so that the encoders it creates are decorators which record their work
 * in one shared EncoderTimes. A picture's record is opened before the wrapped encoder is called
 * and completed by two events, the output and the return of the call, each finding it by RTP
 * timestamp. To see the output, the decorator registers itself as the encoder's callback and
 * passes the images on to the stack's own.
 */
#include "bench/glass_to_glass/encoder_times.h"

#include <atomic>
#include <string>
#include <utility>

#include "api/video/encoded_image.h"
#include "api/video/video_frame.h"
#include "api/video_codecs/video_encoder.h"
#include "diagnostics/ts_probe.h"
#include "modules/video_coding/include/video_error_codes.h"

namespace glass_to_glass {
namespace {

// Everything goes to the wrapped encoder unchanged, its encoder info included, so the stack
// drives it as it would without the decorator.
class TimedEncoder final : public webrtc::VideoEncoder, public webrtc::EncodedImageCallback {
 public:
  TimedEncoder(std::unique_ptr<webrtc::VideoEncoder> encoder, std::shared_ptr<EncoderTimes> times)
      : encoder_(std::move(encoder)), times_(std::move(times)) {}

  void SetFecControllerOverride(webrtc::FecControllerOverride* override) override {
    encoder_->SetFecControllerOverride(override);
  }
  int InitEncode(const webrtc::VideoCodec* codec, const Settings& settings) override {
    return encoder_->InitEncode(codec, settings);
  }
  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override {
    // Stored before the registration, so that an output arriving straight after it already finds
    // its receiver. A null goes through as null, so unregistering does not leave the decorator
    // registered.
    callback_.store(callback);
    return encoder_->RegisterEncodeCompleteCallback(callback == nullptr ? nullptr : this);
  }
  int32_t Release() override { return encoder_->Release(); }
  int32_t Encode(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>* types) override {
    // A picture held back is answered with OK, since an error could make the stack treat the
    // encoder as failed. It gets no record and no output.
    if (times_->holdsBack()) return WEBRTC_VIDEO_CODEC_OK;
    EncodeCall call;
    call.rtp = frame.timestamp();
    call.captureUs = frame.timestamp_us();
    call.startUs = halvo::diagnostics::qpcNowMicros();
    // The record must exist before the call: an encoder may deliver its output from inside Encode,
    // and output() would then find no record or an older one.
    times_->started(call);
    const int32_t result = encoder_->Encode(frame, types);
    times_->returned(call.rtp, halvo::diagnostics::qpcNowMicros());
    return result;
  }
  void SetRates(const RateControlParameters& parameters) override { encoder_->SetRates(parameters); }
  void OnPacketLossRateUpdate(float rate) override { encoder_->OnPacketLossRateUpdate(rate); }
  void OnRttUpdate(int64_t rttMs) override { encoder_->OnRttUpdate(rttMs); }
  void OnLossNotification(const LossNotification& notification) override { encoder_->OnLossNotification(notification); }
  EncoderInfo GetEncoderInfo() const override { return encoder_->GetEncoderInfo(); }

  Result OnEncodedImage(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo* info) override {
    // The time is taken before the image is passed on, so the stack's handling of it does not
    // count as encoding.
    times_->output(image.Timestamp(), halvo::diagnostics::qpcNowMicros());
    webrtc::EncodedImageCallback* callback = callback_.load();
    return callback == nullptr ? Result(Result::ERROR_SEND_FAILED) : callback->OnEncodedImage(image, info);
  }
  void OnDroppedFrame(DropReason reason) override {
    if (webrtc::EncodedImageCallback* callback = callback_.load()) callback->OnDroppedFrame(reason);
  }

 private:
  const std::unique_ptr<webrtc::VideoEncoder> encoder_;
  const std::shared_ptr<EncoderTimes> times_;
  std::atomic<webrtc::EncodedImageCallback*> callback_{nullptr};
};

class TimedEncoderFactory final : public webrtc::VideoEncoderFactory {
 public:
  TimedEncoderFactory(std::unique_ptr<webrtc::VideoEncoderFactory> factory, std::shared_ptr<EncoderTimes> times)
      : factory_(std::move(factory)), times_(std::move(times)) {}

  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override { return factory_->GetSupportedFormats(); }
  std::vector<webrtc::SdpVideoFormat> GetImplementations() const override { return factory_->GetImplementations(); }
  CodecSupport QueryCodecSupport(const webrtc::SdpVideoFormat& format,
                                 absl::optional<std::string> scalabilityMode) const override {
    return factory_->QueryCodecSupport(format, std::move(scalabilityMode));
  }
  std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(const webrtc::SdpVideoFormat& format) override {
    std::unique_ptr<webrtc::VideoEncoder> encoder = factory_->CreateVideoEncoder(format);
    // A null stays null; a decorator around it would dereference it on its first forwarded call.
    if (!encoder) return nullptr;
    return std::make_unique<TimedEncoder>(std::move(encoder), times_);
  }
  std::unique_ptr<EncoderSelectorInterface> GetEncoderSelector() const override {
    return factory_->GetEncoderSelector();
  }

 private:
  const std::unique_ptr<webrtc::VideoEncoderFactory> factory_;
  const std::shared_ptr<EncoderTimes> times_;
};

}  // namespace

void EncoderTimes::started(const EncodeCall& call) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The size before the push is the new record's index: with 3 records it is 3. A repeated
  // timestamp overwrites the entry, so later times go to the newer call.
  latest_[call.rtp] = calls_.size();
  calls_.push_back(call);
}

void EncoderTimes::returned(uint32_t rtp, int64_t atUs) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (EncodeCall* call = latest(rtp)) call->returnUs = atUs;
}

void EncoderTimes::output(uint32_t rtp, int64_t atUs) {
  std::lock_guard<std::mutex> lock(mutex_);
  EncodeCall* call = latest(rtp);
  // The first output's time stands if an encoder gives several images for one picture.
  if (call != nullptr && call->outputUs < 0) call->outputUs = atUs;
}

std::vector<EncodeCall> EncoderTimes::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

bool EncoderTimes::holdsBack() {
  // A picture that passes this check just before hold(true) is still encoded, so holding does not
  // stop work already begun.
  if (!held_.load()) return false;
  ++heldBack_;
  return true;
}

// The caller must hold mutex_ and drop the pointer before releasing it, as a later push_back may
// move the records.
EncodeCall* EncoderTimes::latest(uint32_t rtp) {
  const auto found = latest_.find(rtp);
  return found == latest_.end() ? nullptr : &calls_[found->second];
}

std::unique_ptr<webrtc::VideoEncoderFactory> timedEncoderFactory(std::unique_ptr<webrtc::VideoEncoderFactory> factory,
                                                                 std::shared_ptr<EncoderTimes> times) {
  if (!factory) return nullptr;
  return std::make_unique<TimedEncoderFactory>(std::move(factory), std::move(times));
}

}  // namespace glass_to_glass
