#ifndef TOVRELA_SRC_PLATFORM_LINUX_RENDER_GDI_VIDEO_RENDERER_H_
#define TOVRELA_SRC_PLATFORM_LINUX_RENDER_GDI_VIDEO_RENDERER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "halvo/video_renderer.h"

typedef struct _XImage XImage;

namespace halvo {

namespace internal {
class XConnection;
}

// The renderer that needs no GPU: every frame is brought to BGRA in CPU memory (YUV as BT.601,
// limited range unless the frame says full range), mirrored, rotated and scaled there (bilinear),
// and put into the window over MIT-SHM, or with XPutImage where the server refuses shared memory.
// Draws synchronously on the caller's thread.
class GdiVideoRenderer : public IVideoRenderer {
 public:
  GdiVideoRenderer();
  ~GdiVideoRenderer() override;

  void onFrame(const std::shared_ptr<IVideoFrame>& frame) override { renderFrame(frame); }
  std::string sinkName() const override { return "VideoRenderer"; }
  bool isReady() const override { return isInitialized(); }
  RendererDeviceInfo* sharedDevice() override { return nullptr; }
  int initialize(uintptr_t window) override;
  void release() override;
  bool isInitialized() const override { return initialized_.load(); }
  int renderFrame(const std::shared_ptr<IVideoFrame>& frame) override;
  void setMirror(bool mirror) override { mirror_ = mirror; }
  bool mirror() const override { return mirror_.load(); }
  void setScaleMode(int mode) override { scale_mode_ = mode; }
  int scaleMode() const override { return scale_mode_.load(); }
  bool reservedFlag() const override { return false; }
  void setRotation(int degrees) override { rotation_ = degrees; }
  int rotation() const override { return rotation_.load(); }
  void clear() override;
  void setCallback(std::function<void(int, int)>) override {}
  int viewportWidth() const override { return viewport_width_.load(); }
  int viewportHeight() const override { return viewport_height_.load(); }

  // Whether the last frame went through MIT-SHM.
  bool usedSharedMemory() const { return used_shm_.load(); }

 private:
  struct ShmImage;

  void releaseLocked();
  // Converts a frame of type 0 to 5 into BGRA rows of `stride` bytes, its YUV samples as limited
  // range or, with `full_range`, over 0-255; `shared`: `out` is the shared-memory image that the
  // server reads next.
  bool toBgra(const IVideoFrame& frame, bool full_range, uint8_t* out, int stride, bool shared = false);
  bool windowSize(int* width, int* height);
  bool putImage(int width, int height);

  std::mutex mutex_;  // guards everything below the atomics
  std::atomic<bool> initialized_{false};
  std::atomic<bool> mirror_{false};
  std::atomic<int> scale_mode_{0};
  std::atomic<int> rotation_{0};
  std::atomic<int> viewport_width_{0};
  std::atomic<int> viewport_height_{0};
  std::atomic<bool> used_shm_{false};
  std::unique_ptr<internal::XConnection> connection_;
  unsigned long window_ = 0;
  void* gc_ = nullptr;
  int depth_ = 0;
  void* visual_ = nullptr;
  bool shm_refused_ = false;
  std::unique_ptr<ShmImage> shm_;
  int32_t drawn_ = 0;
  std::vector<uint8_t> picture_;
  std::vector<uint8_t> scratch_;
  std::vector<uint8_t> window_pixels_;  // the composed window for XPutImage
  // Where the picture went in the composed window when its bars were last painted.
  struct Placement {
    const uint8_t* image = nullptr;
    int width = 0, height = 0, x = 0, y = 0, picture_width = 0, picture_height = 0;
    bool operator==(const Placement&) const = default;
  };
  Placement bars_placement_;
};

}  // namespace halvo

#endif  // TOVRELA_SRC_PLATFORM_LINUX_RENDER_GDI_VIDEO_RENDERER_H_
