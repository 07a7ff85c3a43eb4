#ifndef TOVRELA_SRC_PLATFORM_DESKTOP_VIDEO_RENDERER_REGISTRY_H_
#define TOVRELA_SRC_PLATFORM_DESKTOP_VIDEO_RENDERER_REGISTRY_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "halvo/video_renderer.h"

namespace halvo {

// One renderer per window for the whole process, shared by everything that draws into that window:
// the GPU renderer first, the CPU (XShm) renderer as the fallback or when FORCE_GDI_RENDERER asks
// for it. Every successful acquire is paired with one release of the same window. Any thread.
class VideoRendererRegistry {
 public:
  static VideoRendererRegistry& instance();

  // The window's renderer, made on first use; null for a null window or when no renderer works.
  std::shared_ptr<IVideoRenderer> acquire(uintptr_t window);
  void release(uintptr_t window);

 private:
  struct Entry {
    std::shared_ptr<IVideoRenderer> renderer;
    int32_t count = 0;
  };

  std::mutex mutex_;  // guards entries_, renderer creation and initialisation
  std::map<uintptr_t, Entry> entries_;
};

}  // namespace halvo

#endif  // TOVRELA_SRC_PLATFORM_DESKTOP_VIDEO_RENDERER_REGISTRY_H_
