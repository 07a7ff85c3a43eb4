#ifndef TOVRELA_SRC_PLATFORM_LINUX_RENDER_D3D11_VIDEO_RENDERER_H_
#define TOVRELA_SRC_PLATFORM_LINUX_RENDER_D3D11_VIDEO_RENDERER_H_

#include <atomic>
#include <condition_variable>
#include <future>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "api/scoped_refptr.h"
#include "halvo/video_renderer.h"
#include "platform/linux/gpu/d3d11_device.h"
#include "streaming/video/video_decoder.h"

namespace halvo::internal {
class D3D11TextureFrame;
}

namespace halvo {

// The GPU renderer: a CPU device of the D3D11-shaped layer that it offers to the decoders whose
// frames it draws, and a render thread of its own that draws the newest frame (a mailbox of one; a
// frame not drawn yet is replaced by a newer one) with OpenGL 3.3 core through GLX into the window,
// converting YUV as BT.601 (limited range, full range where the frame says so), and presents with
// glXSwapBuffers. Fit keeps the picture's shape with black bars, fill stretches it over the whole
// window. The size follows the window. initialize fails where the display offers no GLX, so the
// registry falls back to the CPU renderer; once it succeeded, a further initialize changes nothing
// until release.
//
// What the render thread uploads: CPU frames and decoder pictures (texture frames cropped to their
// size, on this device or opened by their shared handle) straight from their own memory, which the
// mailbox keeps alive; every other texture frame is first copied on this device into one of three
// staging slots, after which the producer has its texture back.
class D3D11VideoRenderer : public IVideoRenderer {
 public:
  D3D11VideoRenderer();
  ~D3D11VideoRenderer() override;

  void onFrame(const std::shared_ptr<IVideoFrame>& frame) override { renderFrame(frame); }
  std::string sinkName() const override { return "VideoRenderer"; }
  bool isReady() const override { return isInitialized(); }
  // The device and immediate context that decoders may decode on so that their frames are drawn
  // without a copy; null while not initialised. The record lives in the renderer.
  RendererDeviceInfo* sharedDevice() override;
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
  // The function object is destroyed without being called, as by every library renderer: the
  // engine learns of remote pictures and their sizes from the receive statistics.
  void setCallback(std::function<void(int width, int height)>) override {}
  int viewportWidth() const override { return viewport_width_.load(); }
  int viewportHeight() const override { return viewport_height_.load(); }

  // The device this renderer offers to the decoders whose texture frames it draws, so that they
  // decode where the frames are drawn.
  internal::ID3D11Device* offeredDevice() const { return device_.get(); }
  // Frames presented since initialize (reservedValue() stays -1: the engine counts no frames of
  // a library renderer).
  int64_t presentedFrames() const { return presented_.load(); }
  // Frames replaced in the mailbox before they were drawn.
  int64_t droppedFrames() const { return dropped_.load(); }
  // Pictures the render thread took but could not draw.
  int64_t failedPictures() const { return failed_.load(); }
  // Waits until `count` frames have been presented; false on time-out.
  bool waitForPresented(int64_t count, int timeout_ms);

 private:
  struct Gl;

  // A frame made ready for the render thread: what it uploads and where from.
  struct PreparedPicture {
    enum class Source { kNone, kFrame, kSlot, kDirect };
    Source source = Source::kNone;
    // kFrame: a CPU frame (or a texture frame of a class this renderer cannot open, converted on
    // the render thread); kDirect: the decoder's frame, which keeps its texture until drawn.
    std::shared_ptr<IVideoFrame> frame;
    // kSlot: the slot's texture on this device; kDirect: the decoder's texture.
    rtc::scoped_refptr<internal::ID3D11Texture2D> texture;
    // kDirect: the handle to open the texture by on this device; null when it is ours.
    internal::HANDLE shared_handle = nullptr;
    int width = 0;
    int height = 0;
    int rotation = 0;
    // YUV samples over 0-255; limited range otherwise.
    bool full_range = false;
    // Frame trace key (0: not traced) and the render-entry and publish times.
    uint64_t trace = 0;
    int64_t entry_us = 0;
    int64_t publish_us = 0;
  };

  // A texture of another device opened by its shared handle, with its keyed mutex.
  struct OpenedTexture {
    rtc::scoped_refptr<internal::ID3D11Texture2D> texture;
    rtc::scoped_refptr<internal::IDXGIKeyedMutex> mutex;
    internal::HANDLE handle = nullptr;
  };

  void renderLoop(uintptr_t window, std::shared_ptr<std::promise<bool>> started);
  void stopThread();
  // Empties the mailbox; returns the trace key of the frame it held (0 when none or untraced).
  uint64_t dropPendingLocked();
  // Under the state mutex: fills `picture` from a texture frame; false (logged) when it cannot be
  // drawn now.
  bool prepareTexture(const std::shared_ptr<IVideoFrame>& frame, internal::D3D11TextureFrame& texture_frame,
                      PreparedPicture* picture);
  // Under the state mutex: `opened` holds the texture of `handle` on this device.
  bool openShared(OpenedTexture* opened, internal::HANDLE handle, const char* kind);
  // Under the state mutex: the next staging slot, holding a texture like `desc` on this device.
  internal::ID3D11Texture2D* nextSlot(const internal::D3D11_TEXTURE2D_DESC& desc);
  // Under the state mutex: copies `source` (on this device) into the next slot.
  bool stage(internal::ID3D11Texture2D* source, PreparedPicture* picture);
  // Under the state mutex: a 32-bit texture of another device without a shared handle, read back
  // on its device and written into the next slot.
  bool stageThroughCpu(internal::ID3D11Texture2D* source, PreparedPicture* picture);
  void publish(PreparedPicture picture);
  void releaseFramePath();

  // Serialises initialize, release, renderFrame and destruction; guards the frame path's
  // resources below.
  std::mutex state_mutex_;
  std::thread thread_;
  rtc::scoped_refptr<internal::ID3D11Texture2D> slots_[3];
  int next_slot_ = 0;
  OpenedTexture opened_nv12_;
  OpenedTexture opened_bgra_;
  // Read-back texture on a source device for frames copied through the CPU.
  rtc::scoped_refptr<internal::ID3D11Texture2D> fallback_staging_;

  std::mutex mutex_;  // guards the mailbox and the requests
  std::condition_variable wake_;
  PreparedPicture pending_;
  bool stop_ = false;
  bool clear_requested_ = false;
  std::condition_variable presented_changed_;
  std::atomic<bool> initialized_{false};
  std::atomic<bool> mirror_{false};
  std::atomic<int> scale_mode_{0};
  std::atomic<int> rotation_{0};
  std::atomic<int> viewport_width_{0};
  std::atomic<int> viewport_height_{0};
  std::atomic<int64_t> presented_{0};
  std::atomic<int64_t> dropped_{0};
  std::atomic<int64_t> failed_{0};
  rtc::scoped_refptr<internal::ID3D11Device> device_;
  rtc::scoped_refptr<internal::ID3D11DeviceContext> context_;
  // Handed out by sharedDevice; guarded by the state mutex.
  RendererDeviceInfo shared_device_;
};

}  // namespace halvo

#endif  // TOVRELA_SRC_PLATFORM_LINUX_RENDER_D3D11_VIDEO_RENDERER_H_
