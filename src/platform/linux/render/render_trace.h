#ifndef TOVRELA_SRC_PLATFORM_LINUX_RENDER_RENDER_TRACE_H_
#define TOVRELA_SRC_PLATFORM_LINUX_RENDER_RENDER_TRACE_H_

// Hook through which the video renderer reports its frames to the per-frame trace. It does nothing
// until the diagnostics install theirs. Any thread.

#include <cstdint>
#include <memory>

namespace halvo::internal {

class RenderFrameTrace {
 public:
  virtual ~RenderFrameTrace() = default;

  // A nonzero key for a frame (`frameKey`: its address) whose trace record waits for the
  // renderer; 0 when tracing is off or the frame was not traced.
  virtual uint64_t handToRenderer(uint64_t /*frameKey*/) { return 0; }
  // The trace clock in microseconds.
  virtual int64_t nowMicros() { return 0; }
  virtual void setRenderTimes(uint64_t /*key*/, int64_t /*entry*/, int64_t /*publish*/, int64_t /*pickup*/,
                              int64_t /*presentCall*/) {}
  // Writes the record of `key` (0: none) with its last stage and on-screen times (-1: none).
  virtual void finish(uint64_t /*key*/, int64_t /*submit*/, int64_t /*glass*/, const char* /*result*/) {}
};

void installRenderFrameTrace(std::shared_ptr<RenderFrameTrace> trace);
// The installed hook, an idle one when none is installed; never null.
std::shared_ptr<RenderFrameTrace> renderFrameTrace();

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_PLATFORM_LINUX_RENDER_RENDER_TRACE_H_
