#ifndef HALVO_VIDEO_ENCODER_H_
#define HALVO_VIDEO_ENCODER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "halvo/video_encoder_config.h"
#include "halvo/video_frame.h"
#include "halvo/video_renderer.h"
#include "tovrela_export.h"

namespace halvo {

enum class VideoCodecType : int32_t { H264 = 0, H265 = 1 };
enum class EncoderType : int32_t;

struct EncodedVideoFrame {
  std::vector<uint8_t> data;
  bool keyFrame = false;
  int64_t pts = 0;  // microseconds
  int64_t dts = 0;  // microseconds, equal to pts
  int64_t reserved = 0;
  int32_t codec = 0;  // VideoCodecType
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> sps;  // parameter sets of a key frame, without start code
  std::vector<uint8_t> pps;
  std::vector<uint8_t> vps;
};

// A stand-alone video encoder fed with frames outside a WebRTC call. The order of the virtual
// operations is part of the exported class interface.
class TOVRELA_API IVideoEncoder : public IVideoFrameSink {
 public:
  using EncodedFrameCallback = std::function<void(const EncodedVideoFrame&)>;
  using ErrorCallback = std::function<void(int, const std::string&)>;

  ~IVideoEncoder() override = default;
  void onFrame(const std::shared_ptr<IVideoFrame>& frame) override;
  std::string sinkName() const override;
  bool isReady() const override;
  virtual int initialize(const VideoEncoderConfig& config) = 0;
  virtual void release() = 0;
  virtual bool isInitialized() const = 0;
  virtual int encode(const std::shared_ptr<IVideoFrame>& frame) = 0;
  virtual void requestKeyFrame() = 0;
  virtual int setBitrate(int bitrate) = 0;
  virtual int setFrameRate(int frameRate) = 0;
  virtual VideoEncoderConfig config() const = 0;
  virtual EncoderType encoderType() const = 0;
  virtual std::string encoderName() const = 0;
  virtual void setEncodedFrameCallback(EncodedFrameCallback callback) = 0;
  virtual void setErrorCallback(ErrorCallback callback) = 0;
  virtual void flush() = 0;
};

}  // namespace halvo

#endif  // HALVO_VIDEO_ENCODER_H_
