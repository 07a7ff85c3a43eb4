/*
 * Keeps one process-wide set of hooks behind a mutex; installing replaces the whole set, while
 * reading copies it and fills the gaps with idle hooks.
 */
#include "platform/linux/capture/capture_diagnostics.h"

#include <mutex>

namespace halvo::internal {
namespace {

std::mutex& installedMutex() {
  static std::mutex mutex;
  return mutex;
}

// Guarded by installedMutex().
CaptureDiagnostics& installed() {
  // Never deleted, so it stays usable while other static objects are destroyed at exit.
  static CaptureDiagnostics* diagnostics = new CaptureDiagnostics();
  return *diagnostics;
}

}  // namespace

void installCaptureDiagnostics(CaptureDiagnostics diagnostics) {
  std::lock_guard<std::mutex> lock(installedMutex());
  installed() = std::move(diagnostics);
}

CaptureDiagnostics captureDiagnostics() {
  CaptureDiagnostics result;
  {
    std::lock_guard<std::mutex> lock(installedMutex());
    result = installed();
  }
  // Defaults go into the copy, outside the lock, so the stored set keeps its nulls.
  if (!result.makeTimingRecorder)
    result.makeTimingRecorder = [] { return std::make_unique<CaptureTimingRecorder>(); };
  if (!result.probe)
    result.probe = std::make_shared<TimestampProbe>();
  if (!result.stages)
    result.stages = std::make_shared<EncodeStageStamps>();
  if (!result.frameDump)
    result.frameDump = std::make_shared<CaptureFrameDump>();
  return result;
}

}  // namespace halvo::internal
