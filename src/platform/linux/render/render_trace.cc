/*
 * Keeps one process-wide trace hook behind a mutex and hands out shared ownership of it, so a
 * caller can go on using a hook that another thread has just replaced.
 */
#include "platform/linux/render/render_trace.h"

#include <mutex>

namespace halvo::internal {
namespace {

std::mutex& installedMutex() {
  static std::mutex mutex;
  return mutex;
}

// Guarded by installedMutex().
std::shared_ptr<RenderFrameTrace>& installed() {
  // Allocated once and not deleted, so it stays usable during static destruction.
  static auto* trace = new std::shared_ptr<RenderFrameTrace>();
  return *trace;
}

}  // namespace

void installRenderFrameTrace(std::shared_ptr<RenderFrameTrace> trace) {
  std::lock_guard<std::mutex> lock(installedMutex());
  installed() = std::move(trace);
}

std::shared_ptr<RenderFrameTrace> renderFrameTrace() {
  {
    std::lock_guard<std::mutex> lock(installedMutex());
    if (installed())
      return installed();
  }
  static const auto idle = std::make_shared<RenderFrameTrace>();
  return idle;
}

}  // namespace halvo::internal
