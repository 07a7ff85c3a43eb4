#ifndef TOVRELA_SRC_PLATFORM_DESKTOP_RENDERER_LEASE_H_
#define TOVRELA_SRC_PLATFORM_DESKTOP_RENDERER_LEASE_H_

#include <cstdint>
#include <memory>

#include "halvo/video_renderer.h"

namespace halvo {

// One owner's reference on the shared renderer of a window, taken from the process's renderer
// registry: every lease of one window shares a single renderer, made the first time the window is
// leased and released with its last lease. Owned by one object and changed under its lock.
class RendererLease {
 public:
  RendererLease() = default;
  ~RendererLease();
  RendererLease(const RendererLease&) = delete;
  RendererLease& operator=(const RendererLease&) = delete;

  // Releases the previous window's renderer and acquires `window`'s (none for 0).
  void setWindow(uintptr_t window);
  uintptr_t window() const { return window_; }
  std::shared_ptr<IVideoRenderer> renderer() const { return renderer_; }

 private:
  uintptr_t window_ = 0;
  std::shared_ptr<IVideoRenderer> renderer_;
};

}  // namespace halvo

#endif  // TOVRELA_SRC_PLATFORM_DESKTOP_RENDERER_LEASE_H_
