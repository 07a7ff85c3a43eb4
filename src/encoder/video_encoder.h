#ifndef TOVRELA_SRC_ENCODER_VIDEO_ENCODER_H_
#define TOVRELA_SRC_ENCODER_VIDEO_ENCODER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "api/scoped_refptr.h"
#include "api/video/color_space.h"
#include "api/video/encoded_image.h"
#include "api/video/video_codec_type.h"
#include "api/video/video_frame_buffer.h"
#include "api/video_codecs/video_encoder.h"

namespace halvo::internal {

// Codec of an encoder core; the values are shared with the cores' own tables.
enum class EncoderCodec : int { H264 = 0, H265 = 1, VP8 = 2, VP9 = 3, AV1 = 4, Unknown = 5 };

const char* encoderCodecName(EncoderCodec codec);
EncoderCodec encoderCodecFromType(webrtc::VideoCodecType type);

// What a core is opened with.
struct EncoderCoreConfig {
  int width = 0;
  int height = 0;
  std::optional<int> bitrate;
  std::optional<int> maxBitrate;
  std::optional<int> frameRate;  // absent: 30
  int keyFrameInterval = 0;
  int maxPayloadSize = 0;
  uint64_t adapterLuid = 0;  // 0: no preference
  int inputFormat = 1;       // 0 NV12, 1 BGRA, 2 RGBA
  EncoderCodec codec = EncoderCodec::H264;
};

inline constexpr int kFrameTypeKey = 3;
inline constexpr int kFrameTypeDelta = 4;

class EncodedImageBuffer;

// One encode request. frameType, qp and output are written back by the core.
struct EncoderCoreFrame {
  std::optional<uint16_t> frameId;
  int width = 0;
  int height = 0;
  int64_t ntpTimeMs = 0;
  int64_t captureTimeMs = 0;
  uint32_t rtpTimestamp = 0;
  int rotation = 0;
  int frameType = kFrameTypeDelta;
  uint8_t contentType = 1;
  std::optional<webrtc::ColorSpace> colorSpace;
  std::optional<int> qp;
  rtc::scoped_refptr<EncodedImageBuffer> output;
  rtc::scoped_refptr<webrtc::VideoFrameBuffer> frameBuffer;
  int64_t encodeStartMs = 0;
};

struct EncoderCoreRates {
  uint32_t targetBitrate = 0;
  uint32_t maxBitrate = 0;  // the bandwidth allocation
  uint32_t frameRate = 0;
  uint32_t previousFrameRate = 0;
  bool bottleneck = false;
};

enum class EncoderError : int {
  Success = 0,
  NotInitialized = 1,
  InvalidParameter = 2,
  OutOfMemory = 3,
  HardwareError = 4,
  UnsupportedFormat = 5,
  FrameDropped = 6,
  FallbackToSoftware = 7,
  NeedsReset = 8,
};

const std::error_category& encoderErrorCategory();
std::error_code makeEncoderError(EncoderError error);

// The bitstream buffer a core writes into. Reference counted with an atomic count, because
// delivered images release it on network threads while the encoder thread asks hasOneRef().
class EncodedImageBuffer final : public webrtc::EncodedImageBufferInterface {
 public:
  static rtc::scoped_refptr<EncodedImageBuffer> create(size_t capacity);

  const uint8_t* data() const override { return storage_ + offset_; }
  uint8_t* data() override { return storage_ + offset_; }
  size_t size() const override { return size_; }
  size_t capacity() const { return capacity_; }
  size_t offset() const { return offset_; }

  void setSize(size_t size) { size_ = size; }
  void setOffset(size_t offset) { offset_ = offset; }
  // New zeroed storage of `capacity` bytes; the content is lost.
  void reallocate(size_t capacity);
  // Appends after the data, growing to max(2 x capacity, needed) and keeping what is there.
  void append(const uint8_t* bytes, size_t n);
  bool hasOneRef() const { return refs_.load(std::memory_order_acquire) == 1; }

  void AddRef() const override;
  rtc::RefCountReleaseStatus Release() const override;

 private:
  explicit EncodedImageBuffer(size_t capacity);
  ~EncodedImageBuffer() override;

  mutable std::atomic<int> refs_{0};
  size_t capacity_ = 0;
  size_t offset_ = 0;
  size_t size_ = 0;
  uint8_t* storage_ = nullptr;
};

// A hardware encoder written without knowledge of the WebRTC stack. Driven by one thread at a
// time (the stack's encoder thread); requestKeyFrame() may come from any thread.
class IVideoEncoderCore {
 public:
  virtual ~IVideoEncoderCore() = default;
  virtual std::error_code initialize(const EncoderCoreConfig& config) = 0;
  virtual std::error_code prepareInput(EncoderCoreFrame& frame) = 0;
  virtual std::error_code encode(EncoderCoreFrame& frame) = 0;
  virtual void release() = 0;
  virtual void reconfigure(const EncoderCoreRates& rates) = 0;
  virtual std::string name() const = 0;
  virtual void requestKeyFrame() = 0;
};

// Base of the library's WebRTC encoders: both InitEncode forms end in initEncodeWithFormat with
// NV12 input. Runs on the stack's encoder thread.
class VideoEncoder : public webrtc::VideoEncoder {
 public:
  VideoEncoder(uint32_t deviceId, uint64_t adapterId);

  int InitEncode(const webrtc::VideoCodec* codecSettings, const webrtc::VideoEncoder::Settings& settings) override;
  int32_t InitEncode(const webrtc::VideoCodec* codecSettings, int32_t numberOfCores, size_t maxPayloadSize) override;

  virtual int initEncodeWithFormat(const webrtc::VideoCodec* codecSettings,
                                   const webrtc::VideoEncoder::Settings& settings, int inputFormat) = 0;

  uint32_t deviceId() const { return deviceId_; }
  uint64_t adapterId() const { return adapterId_; }

 protected:
  uint32_t deviceId_;
  uint64_t adapterId_;
  EncoderCodec codec_ = EncoderCodec::Unknown;
  int inputFormat_ = 0;
};

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_ENCODER_VIDEO_ENCODER_H_
