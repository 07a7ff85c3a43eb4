#ifndef TOVRELA_SRC_STREAMING_VIDEO_VIDEO_DECODER_H_
#define TOVRELA_SRC_STREAMING_VIDEO_VIDEO_DECODER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "halvo/video_frame.h"

namespace halvo {

namespace internal {
class ID3D11Device;
class ID3D11DeviceContext;
}  // namespace internal

// The device of a renderer that a decoder may decode on, so its frames need no copy. Borrowed:
// the record must outlive the decoder that is given it. The exported renderer and player
// interfaces hand it out by pointer and leave it opaque.
struct RendererDeviceInfo {
  internal::ID3D11Device* device = nullptr;
  internal::ID3D11DeviceContext* context = nullptr;
  // Guards the context; null when it needs no lock.
  std::mutex* context_mutex = nullptr;
};

}  // namespace halvo

namespace halvo::internal {

using ::halvo::RendererDeviceInfo;

// Codec ids in FFmpeg's numbering.
inline constexpr int kCodecIdH264 = 27;
inline constexpr int kCodecIdHevc = 173;

// A platform video decoder. Callers: create, set callbacks, initialize, then decode, reset and
// flush, then release or destroy. Driven by one thread at a time; frames reach the frame callback
// on the thread the decoder delivers them on.
class IVideoDecoder {
 public:
  using FrameCallback = std::function<void(std::shared_ptr<IVideoFrame>)>;
  // Timestamp of a frame that will not be output (negative when it has none) and whether a key
  // frame should be requested.
  using FrameDroppedCallback = std::function<void(const int64_t&, const bool&)>;

  virtual ~IVideoDecoder() = default;

  virtual bool initialize(int codec_id, int width, int height, const uint8_t* extradata,
                          unsigned extradata_size) = 0;
  // One access unit; INT64_MIN stands for a missing timestamp.
  virtual bool decode(const uint8_t* data, int size, int64_t timestamp) = 0;
  // Drops every resource; the decoder may be initialised again.
  virtual void release() = 0;
  // Discards pictures held for output.
  virtual void reset() = 0;
  // Outputs every picture still held.
  virtual void flush() = 0;
  virtual const char* name() const = 0;
  virtual const char* fallbackReason() const { return ""; }
  virtual bool needsSoftwareFallback() const { return false; }
  virtual bool outputsInDecodeOrder() const { return false; }
  virtual void setLowLatency(bool) {}
  virtual void setCallback(FrameDroppedCallback) {}
  virtual void setFrameCallback(FrameCallback callback) { frame_callback_ = std::move(callback); }

 protected:
  FrameCallback frame_callback_;
};

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_STREAMING_VIDEO_VIDEO_DECODER_H_
