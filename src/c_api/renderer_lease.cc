#include "c_api/renderer_lease.h"

#include <map>
#include <mutex>

#include "platform/desktop/desktop_platform.h"

namespace halvo::capi {
namespace {

// Window to its shared renderer; an entry stays only as long as some lease holds the renderer.
class WindowRendererRegistry {
 public:
  static WindowRendererRegistry& instance() {
    static WindowRendererRegistry* registry = new WindowRendererRegistry();
    return *registry;
  }

  std::shared_ptr<IVideoRenderer> acquire(uintptr_t window) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::shared_ptr<IVideoRenderer> existing = renderers_[window].lock()) return existing;
    std::unique_ptr<IVideoRenderer> made = createD3D11VideoRenderer();
    if (!made || made->initialize(window) != 0) {
      renderers_.erase(window);
      return nullptr;
    }
    std::shared_ptr<IVideoRenderer> shared(made.release(), [](IVideoRenderer* renderer) {
      renderer->release();
      delete renderer;
    });
    renderers_[window] = shared;
    return shared;
  }

 private:
  std::mutex mutex_;  // guards renderers_
  std::map<uintptr_t, std::weak_ptr<IVideoRenderer>> renderers_;
};

}  // namespace

void RendererLease::setWindow(uintptr_t window) {
  renderer_.reset();
  window_ = window;
  if (window != 0) renderer_ = WindowRendererRegistry::instance().acquire(window);
}

}  // namespace halvo::capi
