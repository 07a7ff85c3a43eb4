#ifndef HALVO_VIDEO_RENDERER_H_
#define HALVO_VIDEO_RENDERER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "halvo/video_frame.h"
#include "tovrela_export.h"

namespace halvo {

struct RendererDeviceInfo;

// Anything that frames are fanned out to. The order of the virtual operations is part of the
// exported class interface: append, never reorder.
class TOVRELA_API IVideoFrameSink {
 public:
  virtual ~IVideoFrameSink() = default;
  virtual void onFrame(const std::shared_ptr<IVideoFrame>& frame) = 0;
  virtual std::string sinkName() const = 0;
  virtual bool isReady() const = 0;
};

// An object that draws frames into one window (an X11 window id). Frames may arrive on any thread;
// each renderer says which of its operations are bound to a thread.
class TOVRELA_API IVideoRenderer : public IVideoFrameSink {
 public:
  // The device on which frames can be handed over without a copy; null when there is none.
  virtual RendererDeviceInfo* sharedDevice() = 0;
  // 0 on success, -1 on failure.
  virtual int initialize(uintptr_t window) = 0;
  virtual void release() = 0;
  virtual bool isInitialized() const = 0;
  // 0 when the frame was accepted, -1 otherwise.
  virtual int renderFrame(const std::shared_ptr<IVideoFrame>& frame) = 0;
  virtual void setMirror(bool mirror) = 0;
  virtual bool mirror() const = 0;
  // 0 fits the frame with bars; any other value fills the window.
  virtual void setScaleMode(int mode) = 0;
  virtual int scaleMode() const = 0;
  virtual bool reservedFlag() const = 0;
  // Degrees, added to each frame's own rotation.
  virtual void setRotation(int degrees) = 0;
  virtual int rotation() const = 0;
  virtual void clear() = 0;
  // Hears the size of a frame the renderer shows whenever it differs from that of the frame shown
  // before (the first frame included). What was reported belongs to the renderer, not to the
  // callback: a new callback hears only later changes. A renderer may also never call it.
  virtual void setCallback(std::function<void(int width, int height)> callback) = 0;
  // Frames rendered so far; -1 when the renderer does not count them.
  virtual int64_t reservedValue() const { return -1; }
  virtual int viewportWidth() const = 0;
  virtual int viewportHeight() const = 0;
};

}  // namespace halvo

#endif  // HALVO_VIDEO_RENDERER_H_
