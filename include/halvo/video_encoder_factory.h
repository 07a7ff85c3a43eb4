#ifndef HALVO_VIDEO_ENCODER_FACTORY_H_
#define HALVO_VIDEO_ENCODER_FACTORY_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "halvo/video_encoder.h"
#include "halvo/video_encoder_config.h"
#include "tovrela_export.h"

namespace halvo {

// Kinds of encoder. 1 is the Media Foundation entry, 5 the software one; 1 to 4 are hardware kinds.
enum class EncoderType : int32_t {
  Auto = 0,
  MediaFoundation = 1,
  Hardware2 = 2,
  Hardware3 = 3,
  Hardware4 = 4,
  Software = 5,
  Any = 6,
};

struct EncoderCapability {
  EncoderType type = EncoderType::Auto;
  std::string name;
  std::vector<VideoCodecType> codecs;
  int maxWidth = 0;
  int maxHeight = 0;
  bool isHardware = false;
  bool flag1 = false;
  bool flag2 = false;
  bool flag3 = false;
};

// Stand-alone video encoders: every one is the library's encoder chain for H.264, hardware first
// with software fallback. Any thread.
class TOVRELA_API VideoEncoderFactory {
 public:
  static std::unique_ptr<IVideoEncoder> create(const VideoEncoderConfig& config);
  static std::unique_ptr<IVideoEncoder> create(EncoderType type, const VideoEncoderConfig& config);
  static std::vector<EncoderCapability> getAvailableEncoders();
  static bool isEncoderAvailable(EncoderType type);
  static bool isHardwareEncodingAvailable(VideoCodecType codec);
};

}  // namespace halvo

#endif  // HALVO_VIDEO_ENCODER_FACTORY_H_
