/*
 * Gives back the old window's renderer before taking the new one's, so setting the same window
 * again as its sole holder rebuilds the renderer.
 */
#include "platform/desktop/renderer_lease.h"

#include "platform/desktop/video_renderer_registry.h"

namespace halvo {

RendererLease::~RendererLease() {
  setWindow(0);
}

void RendererLease::setWindow(uintptr_t window) {
  if (renderer_)
    VideoRendererRegistry::instance().release(window_);
  renderer_.reset();
  window_ = window;
  if (window != 0)
    renderer_ = VideoRendererRegistry::instance().acquire(window);
}

}  // namespace halvo
