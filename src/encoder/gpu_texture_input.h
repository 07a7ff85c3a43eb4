#ifndef TOVRELA_SRC_ENCODER_GPU_TEXTURE_INPUT_H_
#define TOVRELA_SRC_ENCODER_GPU_TEXTURE_INPUT_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "encoder/d3d11_color_converter.h"
#include "platform/linux/gpu/d3d11_device.h"

namespace halvo::internal {

class D3D11TextureFrame;
struct SharedOutputLatest;

// The changed rectangles of compositions fromSeq+1 .. toSeq, clipped to width x height; false
// when the ring no longer tells (void, gap, whole frame, 64 or more apart) or when more than 32
// rectangles or half the picture changed.
bool changedRectsSince(SharedOutputLatest& output, uint64_t fromSeq, uint64_t toSeq, int width, int height,
                       std::vector<ConvertRegion>* out);

struct DeliveryLookup {
  int64_t deliveredNs = 0;
  int64_t latestNs = 0;
  uint64_t sequence = 0;
};
DeliveryLookup lookupDelivery(SharedOutputLatest* output, HANDLE handle, ID3D11Texture2D* texture);

// The screen-capture input of the Quick Sync and AMF cores. Capture's shared BGRA textures are
// opened by handle on a CPU device of the D3D11-shaped layer under their keyed mutex and
// converted to NV12 there (zero-copy between capture and encoder memory); capture on another
// adapter comes as the frame's CPU copy. The core then moves the NV12 picture onto its vendor
// surface. Used on the core's encoding thread only.
class GpuTextureInput {
 public:
  enum class Result { Done, Dropped, NotHandled };
  static constexpr int kOpenFailureLimit = 30;

  // `tag` starts the log lines; `gpu` names the encoder's GPU ("QSV", "AMD"); `api` the encoder
  // ("QSV", "AMF").
  GpuTextureInput(const char* tag, const char* gpu, const char* api);
  ~GpuTextureInput();

  // A CPU device and the encode size; `regionTracking` keeps per-surface dirty sequences.
  bool open(int width, int height, bool regionTracking);
  void close();
  ID3D11Device* device() const { return device_.get(); }

  // An NV12 texture of the CPU device of the encode size, one per encoder surface, so that a
  // surface converted by regions keeps its earlier picture.
  ID3D11Texture2D* surfaceTexture(int surface);
  void setSurfaceCount(int count);
  // What the last fill() left in `surface`: the sequence its picture shows; 0 forgets it.
  void forgetSurface(int surface);

  // Fills the surface's texture from a capture frame with a shared handle.
  Result fill(const D3D11TextureFrame& frame, int surface);

  // For tests and statistics.
  bool crossAdapter() const { return crossAdapter_; }
  int openFailures() const { return openFailures_; }
  int wholeConversions() const { return whole_; }
  int partialConversions() const { return partial_; }
  int emptyConversions() const { return none_; }
  int openedTextures() const { return opened_; }

 private:
  struct Key {
    HANDLE handle = nullptr;
    ID3D11Texture2D* source = nullptr;
    bool operator==(const Key& other) const { return handle == other.handle && source == other.source; }
  };
  struct Entry {
    Key key;
    rtc::scoped_refptr<ID3D11Texture2D> texture;
    rtc::scoped_refptr<IDXGIKeyedMutex> mutex;
    rtc::scoped_refptr<ID3D11ShaderResourceView> view;
  };

  bool zeroCopy(const D3D11TextureFrame& frame, int surface, int retries);
  bool crossCopy(const D3D11TextureFrame& frame, int surface);
  bool ensureConverter();
  bool convertRegions(SharedOutputLatest* output, uint64_t sequence, int surface);

  std::string tag_;
  std::string gpu_;
  std::string api_;
  int width_ = 0;
  int height_ = 0;
  bool regionTracking_ = false;
  rtc::scoped_refptr<ID3D11Device> device_;
  rtc::scoped_refptr<ID3D11DeviceContext> context_;
  std::unique_ptr<D3D11ColorConverter> converter_;
  Entry current_;
  Entry previous_;
  Key failedKey_;
  int openFailures_ = 0;
  bool adapterDecided_ = false;
  bool crossAdapter_ = false;
  rtc::scoped_refptr<ID3D11Texture2D> upload_;
  rtc::scoped_refptr<ID3D11ShaderResourceView> uploadView_;
  int uploadWidth_ = 0;
  int uploadHeight_ = 0;
  std::vector<rtc::scoped_refptr<ID3D11Texture2D>> surfaces_;
  std::vector<uint64_t> surfaceSeq_;
  const SharedOutputLatest* dirtySource_ = nullptr;
  std::vector<ConvertRegion> regions_;
  int whole_ = 0;
  int partial_ = 0;
  int none_ = 0;
  int opened_ = 0;
};

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_ENCODER_GPU_TEXTURE_INPUT_H_
