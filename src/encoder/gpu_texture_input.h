#ifndef TOVRELA_SRC_ENCODER_GPU_TEXTURE_INPUT_H_
#define TOVRELA_SRC_ENCODER_GPU_TEXTURE_INPUT_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "encoder/d3d11_color_converter.h"
#include "platform/linux/gpu/d3d11_device.h"
#include "platform/linux/gpu/d3d11_query.h"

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
// converted there (zero-copy between capture and encoder memory); capture on another adapter
// comes as the frame's CPU copy. The core then moves the picture onto its vendor surface. Used on
// the core's encoding thread only.
class GpuTextureInput {
 public:
  enum class Result { Done, Dropped, NotHandled };
  static constexpr int kOpenFailureLimit = 30;
  static constexpr int kTimingSlots = 4;

  // What the Quick Sync core adds to the plain convert-and-copy of the AMF core.
  struct Options {
    bool computeConvert = false;  // dirty-region conversion with per-surface sequences
    bool directConvert = false;   // convert straight into the surface texture
    bool gpuTiming = false;       // timestamp queries around each conversion
    bool bgraTarget = false;      // the encoder takes BGRA (RGB4): copy, do not convert
  };

  // `tag` starts the log lines; `gpu` names the encoder's GPU ("QSV", "AMD"); `api` the encoder
  // ("QSV", "AMF").
  GpuTextureInput(const char* tag, const char* gpu, const char* api);
  ~GpuTextureInput();

  // A CPU device and the encode size.
  bool open(int width, int height, const Options& options);
  void close();
  ID3D11Device* device() const { return device_.get(); }

  // A texture of the CPU device of the encode size (NV12, or BGRA for a BGRA target), one per
  // encoder surface, so that a surface converted by regions keeps its earlier picture.
  ID3D11Texture2D* surfaceTexture(int surface);
  void setSurfaceCount(int count);
  // What the last fill() left in `surface`: the sequence its picture shows; 0 forgets it.
  void forgetSurface(int surface);

  // Fills the surface's texture from a capture frame with a shared handle.
  Result fill(const D3D11TextureFrame& frame, int surface);

  // Logs the GPU timing and region-conversion lines of a statistics window and zeroes their
  // counters.
  void logWindowAndReset();

  // For tests and statistics.
  bool crossAdapter() const { return crossAdapter_; }
  int openFailures() const { return openFailures_; }
  int wholeConversions() const { return whole_; }
  int partialConversions() const { return partial_; }
  int emptyConversions() const { return none_; }
  int openedTextures() const { return opened_; }
  int gpuSamples() const { return gpuSamples_; }
  const Options& options() const { return options_; }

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
  struct TimingSlot {
    rtc::scoped_refptr<ID3D11Query> disjoint;
    rtc::scoped_refptr<ID3D11Query> start;
    rtc::scoped_refptr<ID3D11Query> end;
    bool inFlight = false;
  };

  bool zeroCopy(const D3D11TextureFrame& frame, int surface, int retries);
  bool crossCopy(const D3D11TextureFrame& frame, int surface);
  bool crossCopyBgra(const D3D11TextureFrame& frame, int surface);
  bool ensureConverter();
  bool convertRegions(SharedOutputLatest* output, uint64_t sequence, int surface);
  bool directOrCopy(ID3D11ShaderResourceView* source, int surface);
  void timingBegin();
  void timingEnd();

  std::string tag_;
  std::string gpu_;
  std::string api_;
  int width_ = 0;
  int height_ = 0;
  Options options_;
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
  bool convertedByRegions_ = false;
  int whole_ = 0;
  int partial_ = 0;
  int none_ = 0;
  // The statistics window's share of the counters (the totals above run on).
  int windowWhole_ = 0;
  int windowPartial_ = 0;
  int windowNone_ = 0;
  double areaPercentSum_ = 0;
  int opened_ = 0;
  TimingSlot timing_[kTimingSlots];
  int timingSlot_ = 0;
  bool timingOpen_ = false;
  int gpuSamples_ = 0;
  int windowGpuSamples_ = 0;
  double gpuSumMs_ = 0;
  double gpuMaxMs_ = 0;
};

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_ENCODER_GPU_TEXTURE_INPUT_H_
