#include "streaming/video/fallback_decoder_wrapper.h"

#include "rtc_base/logging.h"

namespace halvo::internal {

FallbackDecoderWrapper::FallbackDecoderWrapper(std::vector<std::unique_ptr<IVideoDecoder>> candidates)
    : candidates_(std::move(candidates)) {}

FallbackDecoderWrapper::~FallbackDecoderWrapper() {
  for (auto& candidate : candidates_) {
    if (candidate)
      candidate->release();
  }
  active_ = nullptr;
  fallback_reason_.clear();
  dropped_callback_ = nullptr;
  candidates_.clear();
}

bool FallbackDecoderWrapper::initialize(int codec_id, int width, int height,
                                        const uint8_t* extradata, unsigned extradata_size) {
  active_ = nullptr;
  fallback_reason_.clear();
  std::string failed;
  for (auto& candidate : candidates_) {
    if (!candidate)
      continue;
    candidate->setFrameCallback(frame_callback_);
    if (dropped_callback_)
      candidate->setCallback(dropped_callback_);
    if (candidate->initialize(codec_id, width, height, extradata, extradata_size)) {
      active_ = candidate.get();
      RTC_LOG(LS_WARNING) << "FallbackDecoder: using " << candidate->name();
      if (!failed.empty()) {
        fallback_reason_ = failed + " init failed";
        RTC_LOG(LS_WARNING) << "FallbackDecoder: fallback reason: " << fallback_reason_;
      }
      return true;
    }
    RTC_LOG(LS_WARNING) << "FallbackDecoder: " << candidate->name() << " init failed, trying next";
    if (!failed.empty())
      failed += ", ";
    failed += candidate->name();
    candidate->release();
  }
  RTC_LOG(LS_ERROR) << "FallbackDecoder: all candidates failed";
  fallback_reason_ = failed.empty() ? "no decoder candidates" : failed + " init failed";
  return false;
}

bool FallbackDecoderWrapper::decode(const uint8_t* data, int size, int64_t timestamp) {
  return active_ ? active_->decode(data, size, timestamp) : false;
}

void FallbackDecoderWrapper::release() {
  for (auto& candidate : candidates_) {
    if (candidate)
      candidate->release();
  }
  active_ = nullptr;
}

void FallbackDecoderWrapper::reset() {
  if (active_)
    active_->reset();
}

void FallbackDecoderWrapper::flush() {
  if (active_)
    active_->flush();
}

const char* FallbackDecoderWrapper::name() const {
  return active_ ? active_->name() : "FallbackDecoder(none)";
}

bool FallbackDecoderWrapper::needsSoftwareFallback() const {
  return active_ ? active_->needsSoftwareFallback() : false;
}

bool FallbackDecoderWrapper::outputsInDecodeOrder() const {
  return active_ ? active_->outputsInDecodeOrder() : false;
}

void FallbackDecoderWrapper::setLowLatency(bool on) {
  if (active_)
    active_->setLowLatency(on);
}

void FallbackDecoderWrapper::setCallback(FrameDroppedCallback callback) {
  dropped_callback_ = std::move(callback);
  if (active_)
    active_->setCallback(dropped_callback_);
}

void FallbackDecoderWrapper::setFrameCallback(FrameCallback callback) {
  frame_callback_ = std::move(callback);
  if (active_)
    active_->setFrameCallback(frame_callback_);
}

}  // namespace halvo::internal
