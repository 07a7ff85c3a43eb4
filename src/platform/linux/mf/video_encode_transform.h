#ifndef TOVRELA_SRC_PLATFORM_LINUX_MF_VIDEO_ENCODE_TRANSFORM_H_
#define TOVRELA_SRC_PLATFORM_LINUX_MF_VIDEO_ENCODE_TRANSFORM_H_

// The video encoder transforms of the Media Foundation layer, backed by libavcodec: the hardware
// transform is FFmpeg's VA-API encoder on a render node that offers encoding, the software
// transform libx264. Transforms are driven synchronously: one input, then one output at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace halvo::internal::mf {

// Results of the transform calls besides 0 (success) and negative failures.
inline constexpr int kNotAccepting = 1;   // collect output first, then submit again
inline constexpr int kNeedMoreInput = 2;  // no output ready

struct VideoTransformInfo {
  std::string friendlyName;
  bool hardware = false;
  bool hevc = false;
  std::string renderNode;  // hardware transforms only
};

// Encoder transforms for H.264 (or HEVC) of the hardware or the software kind, best first. A
// hardware transform runs on the GPU of `adapterLuid` (drm_adapters.h) when that GPU offers
// encoding, else on the first one that does.
std::vector<VideoTransformInfo> enumerateVideoEncoders(bool hardware, bool hevc, uint64_t adapterLuid = 0);

// The render node that offers an encode entry point for H.264 (or HEVC): the one of the adapter
// `adapterLuid` when it does, else the first of the GPUs and then of /dev/dri that does; empty
// when none does. Tests replace the probe.
using EncodeEntryPointProbe = std::function<std::string(bool hevc)>;
std::string findEncodeRenderNode(bool hevc, uint64_t adapterLuid = 0);
void setEncodeEntryPointProbeForTest(EncodeEntryPointProbe probe);

struct VideoTransformTypes {
  int width = 0;
  int height = 0;
  int bitrate = 0;     // mean, bits per second
  int maxBitrate = 0;  // 0: none; constant-rate transforms do not use it
  int frameRate = 30;
  int gopSize = 60;
};

// One activated transform. Not thread-safe; the owner drives it from one thread.
class VideoEncodeTransform {
 public:
  virtual ~VideoEncodeTransform() = default;

  static std::unique_ptr<VideoEncodeTransform> activate(const VideoTransformInfo& info);

  virtual std::string friendlyName() const = 0;
  // Output type (H.264 in the constrained baseline profile), input type (NV12), CBR, low
  // latency, no B-frames, GOP. 0 or negative.
  virtual int setTypes(const VideoTransformTypes& types) = 0;
  // One NV12 picture of the configured size; time in 100-nanosecond units.
  virtual int processInput(const uint8_t* y, int strideY, const uint8_t* uv, int strideUV, int64_t sampleTime,
                           bool forceKeyFrame) = 0;
  // One access unit in Annex B appended to `out`; kNeedMoreInput when none is ready.
  virtual int processOutput(std::vector<uint8_t>& out, bool* cleanPoint) = 0;
  // The rate for the pictures to come. A transform whose encoder fixes its rate control when
  // opened takes it by opening again, which starts with a key frame.
  virtual void setMeanBitrate(uint32_t bitrate) = 0;
  // Ends the stream: pending pictures are drained and dropped.
  virtual void drain() = 0;
};

}  // namespace halvo::internal::mf

#endif  // TOVRELA_SRC_PLATFORM_LINUX_MF_VIDEO_ENCODE_TRANSFORM_H_
