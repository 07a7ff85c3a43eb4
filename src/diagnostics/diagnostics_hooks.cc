#include "diagnostics/diagnostics_hooks.h"

#include <memory>
#include <mutex>

#include "diagnostics/capture_timing.h"
#include "diagnostics/encode_timing.h"
#include "diagnostics/encoded_stream_dump.h"
#include "diagnostics/frame_dump.h"
#include "diagnostics/frame_trace.h"
#include "diagnostics/ts_probe.h"
#include "encoder/encode_diagnostics.h"
#include "platform/linux/capture/capture_diagnostics.h"
#include "platform/linux/render/render_trace.h"

namespace halvo::diagnostics {
namespace {

class CaptureTimingHook : public internal::CaptureTimingRecorder {
 public:
  bool checkEnableMarker() override { return timing_.checkEnableMarker(); }
  uint32_t record(int64_t callTime, int64_t returnTime, int64_t lastPresentTime, int64_t lastMouseUpdateTime,
                  uint32_t accumulatedFrames, uint32_t totalMetadataBufferSize) override {
    return static_cast<uint32_t>(timing_.record(callTime, returnTime, lastPresentTime, lastMouseUpdateTime,
                                                accumulatedFrames, totalMetadataBufferSize));
  }
  void setDirtyBounds(uint32_t row, uint8_t flag, int32_t left, int32_t top, int32_t right, int32_t bottom) override {
    timing_.setRowDirty(row, flag != 0, left, top, right, bottom);
  }
  void finishRow(uint32_t row, int64_t timestampNs, int64_t dirtyArea, int outcome) override {
    timing_.finishRow(row, timestampNs, dirtyArea, outcome);
  }
  void recordPacing(int64_t frameTimestampNs, int64_t gateStartTicks, int64_t allowed, int64_t delivered,
                    int deliveryFps, int decision) override {
    timing_.setGate(frameTimestampNs, gateStartTicks, allowed, delivered, deliveryFps, decision);
  }
  void markDelivered(int64_t frameTimestampNs) override { timing_.markDelivered(frameTimestampNs); }
  void onCaptureStopped() override { timing_.onCaptureStopped(); }

 private:
  CaptureTiming timing_;
};

class CaptureProbeHook : public internal::TimestampProbe {
 public:
  bool isEnabled() override { return TsProbe::isEnabled(); }
  bool stripPosition(int* x, int* y) override { return TsProbe::probePosition(x, y); }
  void recordAcquire(int64_t frameTimestampNs, int64_t acquireUs) override {
    TsProbe::registerCapture(static_cast<uint64_t>(frameTimestampNs), acquireUs);
  }
  bool decodeStrip(const uint8_t* bytes, int rowPitch, uint32_t* value) override {
    return readCaptureStrip(bytes, rowPitch, value);
  }
  void logCaptureAcquire(int64_t frameTimestampNs, uint32_t value) override {
    TsProbe::logCaptureAcquire(static_cast<uint64_t>(frameTimestampNs), value);
  }
};

class CaptureFrameDumpHook : public internal::CaptureFrameDump {
 public:
  bool isEnabled() override { return FrameDump::isEnabled(); }
  void dump(const uint8_t* bgra, int width, int height, int pitch, int64_t correlationNs, const char* label) override {
    FrameDump::dumpPixels(0, bgra, width, height, pitch, correlationNs, label);
  }
};

class EncodeProbeHook : public internal::EncodeTimestampProbe {
 public:
  void logEncodeStart(uint16_t frameId) override { TsProbe::logEncodeStart(frameId); }
  void logEncodeEnd(uint16_t frameId, size_t size, uint32_t rtpTimestamp) override {
    TsProbe::logEncodeEnd(frameId, size, rtpTimestamp);
  }
};

class EncodeTimingHook : public internal::EncodeTimingRecorder {
 public:
  void record(int stage, int64_t sourceTimeNs, uint32_t rtpTimestamp, int64_t value) override {
    EncodeTiming::record(stage, sourceTimeNs, 0, 0, rtpTimestamp, value);
  }
  void closeForThread() override { EncodeTiming::closeForThread(); }
};

class EncodedDumpHook : public internal::EncodedStreamDump {
 public:
  void appendFrame(const uint8_t* data, size_t size, int codecTag, bool key, uint32_t rtpTimestamp,
                   int64_t captureTimeNs, uint16_t frameId, int width, int height) override {
    dump_.appendFrame(data, size, codecTag, key, rtpTimestamp, captureTimeNs, frameId, width, height);
  }
  void close() override { dump_.close(); }

 private:
  EncodedDump dump_;
};

class RenderTraceHook : public internal::RenderFrameTrace {
 public:
  uint64_t handToRenderer(uint64_t frameKey) override { return FrameTrace::handToRenderer(frameKey, -1); }
  int64_t nowMicros() override { return FrameTrace::nowMicros(); }
  void setRenderTimes(uint64_t key, int64_t entry, int64_t publish, int64_t pickup, int64_t presentCall) override {
    FrameTrace::setRenderTimes(key, entry, publish, pickup, presentCall);
  }
  void finish(uint64_t key, int64_t submit, int64_t glass, const char* result) override {
    FrameTrace::finishRenderedFrame(key, submit, glass, result);
  }
};

// The library installs its hooks when it is loaded.
const bool g_installed_at_load = (installDiagnosticsHooks(), true);

}  // namespace

void installDiagnosticsHooks() {
  static std::once_flag once;
  std::call_once(once, [] {
    internal::CaptureDiagnostics capture;
    capture.makeTimingRecorder = [] { return std::make_unique<CaptureTimingHook>(); };
    capture.probe = std::make_shared<CaptureProbeHook>();
    capture.frameDump = std::make_shared<CaptureFrameDumpHook>();
    internal::installCaptureDiagnostics(std::move(capture));
    internal::EncodeDiagnostics encode;
    encode.probe = std::make_shared<EncodeProbeHook>();
    encode.timing = std::make_shared<EncodeTimingHook>();
    encode.makeDump = [] { return std::make_unique<EncodedDumpHook>(); };
    internal::installEncodeDiagnostics(std::move(encode));
    internal::installRenderFrameTrace(std::make_shared<RenderTraceHook>());
  });
}

}  // namespace halvo::diagnostics
