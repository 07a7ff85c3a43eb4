/*
 * Implements what the encoder cores and the WebRTC encoder classes share: codec names and mapping,
 * an error category, the growing bitstream buffer and the common InitEncode entry points. Errors
 * travel as std::error_code values whose numbers come from EncoderError and whose text comes from
 * one shared category object. The buffer counts its own references, starting at zero, and frees
 * itself when the last one is dropped. Both InitEncode forms lead to the subclass's
 * initEncodeWithFormat.
 */
#include "encoder/video_encoder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "rtc_base/logging.h"

namespace halvo::internal {

const char* encoderCodecName(EncoderCodec codec) {
  switch (codec) {
    case EncoderCodec::H264: return "H264";
    case EncoderCodec::H265: return "H265";
    case EncoderCodec::VP8: return "VP8";
    case EncoderCodec::VP9: return "VP9";
    case EncoderCodec::AV1: return "AV1";
    default: return "Unknown";
  }
}

// A type without a counterpart, such as the generic one, becomes Unknown, so callers have to be
// ready for that value.
EncoderCodec encoderCodecFromType(webrtc::VideoCodecType type) {
  switch (type) {
    case webrtc::kVideoCodecVP8: return EncoderCodec::VP8;
    case webrtc::kVideoCodecVP9: return EncoderCodec::VP9;
    case webrtc::kVideoCodecAV1: return EncoderCodec::AV1;
    case webrtc::kVideoCodecH264: return EncoderCodec::H264;
    case webrtc::kVideoCodecH265: return EncoderCodec::H265;
    default: return EncoderCodec::Unknown;
  }
}

namespace {

class EncoderErrorCategoryImpl final : public std::error_category {
 public:
  const char* name() const noexcept override { return "encoder"; }
  std::string message(int value) const override {
    // The numbers are those of EncoderError: HardwareError is 4 and yields "Hardware error". A new
    // enumerator needs its own case here, or it reads as "Unknown error".
    switch (value) {
      case 0: return "Success";
      case 1: return "Encoder not initialized";
      case 2: return "Invalid parameter";
      case 3: return "Out of memory";
      case 4: return "Hardware error";
      case 5: return "Unsupported format";
      case 6: return "Frame dropped";
      case 7: return "Fallback to software";
      case 8: return "Encoder needs reset";
      default: return "Unknown error";
    }
  }
};

}  // namespace

// std::error_code compares categories by address, so every error must refer to this one static
// instance for equality to work.
const std::error_category& encoderErrorCategory() {
  static const EncoderErrorCategoryImpl category;
  return category;
}

// Success maps to value 0, so its error_code converts to false and callers can test the result
// directly.
std::error_code makeEncoderError(EncoderError error) {
  return std::error_code(static_cast<int>(error), encoderErrorCategory());
}

rtc::scoped_refptr<EncodedImageBuffer> EncodedImageBuffer::create(size_t capacity) {
  return rtc::scoped_refptr<EncodedImageBuffer>(new EncodedImageBuffer(capacity));
}

// At least one byte is requested, since calloc may return null for zero bytes; capacity_ still
// reports the size that was asked for.
EncodedImageBuffer::EncodedImageBuffer(size_t capacity)
    : capacity_(capacity), storage_(static_cast<uint8_t*>(std::calloc(std::max<size_t>(capacity, 1), 1))) {}

EncodedImageBuffer::~EncodedImageBuffer() { std::free(storage_); }

void EncodedImageBuffer::reallocate(size_t capacity) {
  std::free(storage_);
  storage_ = static_cast<uint8_t*>(std::calloc(std::max<size_t>(capacity, 1), 1));
  capacity_ = capacity;
  offset_ = 0;
  size_ = 0;
}

// With capacity 100, offset 10 and size 80, appending 20 bytes needs 110, so the storage grows to
// max(200, 110) = 200 and the first 90 bytes are copied. Pointers taken from data() before a
// growth are dangling after it.
void EncodedImageBuffer::append(const uint8_t* bytes, size_t n) {
  const size_t needed = offset_ + size_ + n;
  if (needed > capacity_) {
    const size_t grown = std::max(2 * capacity_, needed);
    uint8_t* storage = static_cast<uint8_t*>(std::calloc(grown, 1));
    std::memcpy(storage, storage_, offset_ + size_);
    std::free(storage_);
    storage_ = storage;
    capacity_ = grown;
  }
  // memcpy must not be given a null pointer even for zero bytes, so an empty append skips it.
  if (n > 0)
    std::memcpy(storage_ + offset_ + size_, bytes, n);
  size_ += n;
}

void EncodedImageBuffer::AddRef() const { refs_.fetch_add(1, std::memory_order_relaxed); }

rtc::RefCountReleaseStatus EncodedImageBuffer::Release() const {
  // fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
  // The acquire-release order makes other threads' earlier writes visible before the delete.
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete this;
    return rtc::RefCountReleaseStatus::kDroppedLastRef;
  }
  return rtc::RefCountReleaseStatus::kOtherRefsRemained;
}

VideoEncoder::VideoEncoder(uint32_t deviceId, uint64_t adapterId) : deviceId_(deviceId), adapterId_(adapterId) {
  RTC_LOG(LS_VERBOSE) << "VideoEncoder" << ": Created with device_id=" << deviceId << ", adapter_id=" << adapterId;
}

int VideoEncoder::InitEncode(const webrtc::VideoCodec* codecSettings, const webrtc::VideoEncoder::Settings& settings) {
  return initEncodeWithFormat(codecSettings, settings, 0);
}

int32_t VideoEncoder::InitEncode(const webrtc::VideoCodec* codecSettings, int32_t numberOfCores,
                                 size_t maxPayloadSize) {
  // This older signature carries no capabilities, so loss notification is declared as not
  // supported.
  const webrtc::VideoEncoder::Settings settings(webrtc::VideoEncoder::Capabilities(/*loss_notification=*/false),
                                                numberOfCores, maxPayloadSize);
  return initEncodeWithFormat(codecSettings, settings, 0);
}

}  // namespace halvo::internal
