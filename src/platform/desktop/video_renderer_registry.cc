/*
 * Keeps a counted map from window to renderer, so that owners drawing into one window get the same
 * object. Acquire either raises the count or builds and initialises a renderer under the lock, and
 * stores it only once it works. Release lowers the count and, at zero, takes the entry out and
 * shuts the renderer down. A null result from acquire adds no count and so must not be paired with
 * a release.
 */
#include "platform/desktop/video_renderer_registry.h"

#include <cstdlib>

#include "platform/desktop/desktop_platform.h"
#include "platform/linux/render/gdi_video_renderer.h"
#include "rtc_base/logging.h"

namespace halvo {

namespace {

void* handleOf(uintptr_t window) {
  return reinterpret_cast<void*>(window);
}

}  // namespace

VideoRendererRegistry& VideoRendererRegistry::instance() {
  static VideoRendererRegistry registry;
  return registry;
}

std::shared_ptr<IVideoRenderer> VideoRendererRegistry::acquire(uintptr_t window) {
  if (window == 0)
    return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(window);
  if (it != entries_.end()) {
    ++it->second.count;
    RTC_LOG(LS_INFO) << "Renderer for window " << handleOf(window) << " reused, refs=" << it->second.count;
    return it->second.renderer;
  }
  std::shared_ptr<IVideoRenderer> renderer(createD3D11VideoRenderer());
  const char* force = std::getenv("FORCE_GDI_RENDERER");
  bool ready = false;
  // Only the first character counts: "10" forces the fallback too, "true" does not. `ready` then
  // stays false, which leads into the branch below.
  if (renderer && force && force[0] == '1') {
    RTC_LOG(LS_WARNING) << "FORCE_GDI_RENDERER=1: skipping the D3D11 renderer";
  } else if (renderer) {
    ready = renderer->initialize(window) == 0;
  }
  if (!ready) {
    RTC_LOG(LS_WARNING) << "D3D11 renderer unavailable for window " << handleOf(window) << ", falling back to GDI";
    renderer = std::make_shared<GdiVideoRenderer>();
    if (renderer->initialize(window) != 0) {
      RTC_LOG(LS_ERROR) << "Renderer failed to initialize for window " << handleOf(window);
      return nullptr;
    }
  }
  // The count starts at 1 for this caller: a second acquire makes it 2, and two releases erase the
  // entry.
  entries_[window] = Entry{renderer, 1};
  RTC_LOG(LS_INFO) << "Renderer created for window " << handleOf(window) << ", windows=" << entries_.size();
  return renderer;
}

void VideoRendererRegistry::release(uintptr_t window) {
  if (window == 0)
    return;
  // Declared outside the locked block so that the renderer outlives its map entry.
  std::shared_ptr<IVideoRenderer> renderer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(window);
    if (it == entries_.end()) {
      RTC_LOG(LS_WARNING) << "Release for unregistered window " << handleOf(window) << " (double release?)";
      return;
    }
    if (--it->second.count >= 1) {
      RTC_LOG(LS_INFO) << "Renderer for window " << handleOf(window) << " still held, refs=" << it->second.count;
      return;
    }
    renderer = std::move(it->second.renderer);
    entries_.erase(it);
    RTC_LOG(LS_INFO) << "Renderer for window " << handleOf(window) << " dropped, windows=" << entries_.size();
  }
  // Outside the lock: a renderer may wait for its own thread here.
  renderer->release();
}

}  // namespace halvo
