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

namespace halvo {

// The GPU renderer: a CPU device of the D3D11-shaped layer that it offers to the decoders whose
// frames it draws, and a render thread of its own that draws the newest frame (a mailbox of one; a
// frame not drawn yet is replaced by a newer one) with OpenGL 3.3 core through GLX into the window,
// converting YUV limited-range BT.601 in the shader, and presents with glXSwapBuffers. The size
// follows the window. initialize fails where the display offers no GLX, so the registry falls
// back to the CPU renderer.
class D3D11VideoRenderer : public IVideoRenderer {
 public:
  D3D11VideoRenderer();
  ~D3D11VideoRenderer() override;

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
  void setCallback(std::function<void()> callback) override;
  int64_t reservedValue() const override { return presented_.load(); }
  int viewportWidth() const override { return viewport_width_.load(); }
  int viewportHeight() const override { return viewport_height_.load(); }

  // The device this renderer offers to the decoders whose texture frames it draws, so that they
  // decode where the frames are drawn.
  internal::ID3D11Device* offeredDevice() const { return device_.get(); }
  // Frames replaced in the mailbox before they were drawn.
  int64_t droppedFrames() const { return dropped_.load(); }
  // Waits until `count` frames have been presented; false on time-out.
  bool waitForPresented(int64_t count, int timeout_ms);

 private:
  struct Gl;

  void renderLoop(uintptr_t window, std::shared_ptr<std::promise<bool>> started);
  void stopThread();
  // Empties the mailbox; returns the trace key of the frame it held (0 when none or untraced).
  uint64_t dropPendingLocked();

  std::mutex lifecycle_mutex_;  // serialises initialize, release and destruction
  std::thread thread_;
  std::mutex mutex_;  // guards the mailbox, the requests and the callback
  std::condition_variable wake_;
  std::shared_ptr<IVideoFrame> pending_;
  // The mailbox frame's trace key (0: not traced) and its render-entry and publish times.
  uint64_t pending_trace_ = 0;
  int64_t pending_entry_us_ = 0;
  int64_t pending_publish_us_ = 0;
  bool stop_ = false;
  bool clear_requested_ = false;
  std::function<void()> callback_;
  std::condition_variable presented_changed_;
  std::atomic<bool> initialized_{false};
  std::atomic<bool> mirror_{false};
  std::atomic<int> scale_mode_{0};
  std::atomic<int> rotation_{0};
  std::atomic<int> viewport_width_{0};
  std::atomic<int> viewport_height_{0};
  std::atomic<int64_t> presented_{0};
  std::atomic<int64_t> dropped_{0};
  rtc::scoped_refptr<internal::ID3D11Device> device_;
  rtc::scoped_refptr<internal::ID3D11DeviceContext> context_;
};

}  // namespace halvo

#endif  // TOVRELA_SRC_PLATFORM_LINUX_RENDER_D3D11_VIDEO_RENDERER_H_
