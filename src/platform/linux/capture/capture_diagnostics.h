#ifndef TOVRELA_SRC_PLATFORM_LINUX_CAPTURE_CAPTURE_DIAGNOSTICS_H_
#define TOVRELA_SRC_PLATFORM_LINUX_CAPTURE_CAPTURE_DIAGNOSTICS_H_

// Hooks through which screen capture feeds the diagnostics: the capture-timing recorder, the
// timestamp probe, the encode-stage trace and the frame dump. Every hook does nothing until the diagnostics
// install their own; capture calls them unconditionally, so an idle hook costs one virtual call.

#include <cstdint>
#include <functional>
#include <memory>

namespace halvo::internal {

// Rows of raw performance-counter values, one per acquisition of one screen capturer. Counter
// values here are nanoseconds of CLOCK_MONOTONIC. Called on the capture thread.
class CaptureTimingRecorder {
 public:
  virtual ~CaptureTimingRecorder() = default;

  // True only on the call that started recording.
  virtual bool checkEnableMarker() { return false; }
  // The new row's number counted from 1, or 0 when not recording.
  virtual uint32_t record(int64_t /*callTime*/, int64_t /*returnTime*/, int64_t /*lastPresentTime*/,
                          int64_t /*lastMouseUpdateTime*/, uint32_t /*accumulatedFrames*/,
                          uint32_t /*totalMetadataBufferSize*/) {
    return 0;
  }
  virtual void setDirtyBounds(uint32_t /*row*/, uint8_t /*flag*/, int32_t /*left*/, int32_t /*top*/,
                              int32_t /*right*/, int32_t /*bottom*/) {}
  // outcome: 1 frame produced, 2 empty update skipped, 3 no frame.
  virtual void finishRow(uint32_t /*row*/, int64_t /*timestampNs*/, int64_t /*dirtyArea*/,
                         int /*outcome*/) {}
  // decision: 8 delivered, 9 held back by the gate, 10 same timestamp as the last delivery.
  virtual void recordPacing(int64_t /*frameTimestampNs*/, int64_t /*gateStartTicks*/,
                            int64_t /*allowed*/, int64_t /*delivered*/, int /*deliveryFps*/,
                            int /*decision*/) {}
  virtual void markDelivered(int64_t /*frameTimestampNs*/) {}
  virtual void onCaptureStopped() {}
};

// The timestamp probe: a coded strip on the screen whose value tells when an image was drawn.
// Any thread.
class TimestampProbe {
 public:
  virtual ~TimestampProbe() = default;

  virtual bool isEnabled() { return false; }
  // Desktop position of the 336 x 8 strip; false while the probe is off.
  virtual bool stripPosition(int* /*x*/, int* /*y*/) { return false; }
  virtual void recordAcquire(int64_t /*frameTimestampNs*/, int64_t /*acquireUs*/) {}
  virtual bool decodeStrip(const uint8_t* /*bytes*/, int /*rowPitch*/, uint32_t* /*value*/) {
    return false;
  }
  virtual void logCaptureAcquire(int64_t /*frameTimestampNs*/, uint32_t /*value*/) {}
  virtual void countUndecoded() {}
  virtual void countOutside() {}
};

// Stage stamps of the encode-stage trace, keyed by a frame's capture time in microseconds.
// Any thread.
class EncodeStageStamps {
 public:
  virtual ~EncodeStageStamps() = default;

  // Stamps the current time.
  virtual void stamp(int64_t /*frameKey*/, int /*stage*/) {}
  virtual void stampValue(int64_t /*frameKey*/, int /*stage*/, int64_t /*valueUs*/) {}
};

// The frame dump of the capture side: pictures of acquired desktop images. The capturer calls
// dump() only while isEnabled() holds. Called on the capture thread.
class CaptureFrameDump {
 public:
  virtual ~CaptureFrameDump() = default;

  virtual bool isEnabled() { return false; }
  // `bgra` holds `height` rows of `width` pixels, `pitch` bytes apart; `label` describes the
  // image's present timing.
  virtual void dump(const uint8_t* /*bgra*/, int /*width*/, int /*height*/, int /*pitch*/,
                    int64_t /*correlationNs*/, const char* /*label*/) {}
};

struct CaptureDiagnostics {
  // Makes the recorder that one screen capturer embeds; null makes an idle one.
  std::function<std::unique_ptr<CaptureTimingRecorder>()> makeTimingRecorder;
  std::shared_ptr<TimestampProbe> probe;
  std::shared_ptr<EncodeStageStamps> stages;
  std::shared_ptr<CaptureFrameDump> frameDump;
};

// Installs the diagnostics' hooks; capturers made afterwards use them. Missing members stay idle.
// Any thread.
void installCaptureDiagnostics(CaptureDiagnostics diagnostics);
// The installed hooks with every member present (idle ones where nothing was installed).
CaptureDiagnostics captureDiagnostics();

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_PLATFORM_LINUX_CAPTURE_CAPTURE_DIAGNOSTICS_H_
