#ifndef TOVRELA_SRC_DIAGNOSTICS_CAPTURE_TIMING_H_
#define TOVRELA_SRC_DIAGNOSTICS_CAPTURE_TIMING_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace halvo::diagnostics {

struct CaptureTimingRow {
  int64_t acquireCallQpc = 0;
  int64_t acquireReturnQpc = 0;
  int64_t presentQpc = 0;
  int64_t mouseQpc = 0;
  int64_t processedQpc = 0;
  int64_t callbackCaptureNs = 0;
  int64_t deliveredQpc = 0;
  int64_t dirtyArea = -1;
  uint32_t accumulatedFrames = 0;
  uint32_t metadataBytes = 0;
  int32_t status = 0;
  int32_t peripheral = 0;
  int32_t dirtyLeft = 0;
  int32_t dirtyTop = 0;
  int32_t dirtyRight = 0;
  int32_t dirtyBottom = 0;
  int64_t gateOriginQpc = 0;
  int64_t gateSlot = -1;
  int64_t nextSlot = 0;
  int32_t targetFps = 0;
  int32_t initialDecision = 0;
  int32_t disposition = 0;
};

// Capture pacing rows of one screen capturer ([diag] capture_timing, and only while the marker
// file capture_timing.enable lies beside the executable): one row per acquired frame, in
// segments of at most 120 s or 80000 rows, each written by a writer thread ("halvo-capt-dump")
// into <exe dir>/logs/capture_timing/<segment>/frames.csv and status.txt. Counter values are
// CLOCK_MONOTONIC nanoseconds (frequency 1e9). Failures go to stderr only.
// Called on the capture thread only; takes no lock.
class CaptureTiming {
 public:
  static constexpr size_t kMaxRows = 80000;

  struct Options {
    bool enabled = false;
    std::string executableDir;
    std::function<int64_t()> tickMs;  // millisecond ticks of the marker checks
  };
  // The library's recorder: the switch, the executable's folder and the steady clock.
  CaptureTiming();
  explicit CaptureTiming(Options options);
  ~CaptureTiming();
  CaptureTiming(const CaptureTiming&) = delete;
  CaptureTiming& operator=(const CaptureTiming&) = delete;

  bool checkEnableMarker();
  uint64_t record(int64_t acquireCallQpc, int64_t acquireReturnQpc, int64_t presentQpc, int64_t mouseQpc,
                  uint32_t accumulatedFrames, uint32_t metadataBytes);
  void setRowDirty(uint64_t row, bool peripheral, int32_t left, int32_t top, int32_t right, int32_t bottom);
  void finishRow(uint64_t row, int64_t callbackCaptureNs, int64_t dirtyArea, int32_t status);
  void markDelivered(int64_t callbackCaptureNs);
  void setGate(int64_t callbackCaptureNs, int64_t gateOriginQpc, int64_t gateSlot, int64_t nextSlot,
               int32_t targetFps, int32_t gateCode);
  void onCaptureStopped();

  bool recording() const { return recording_; }
  bool writerIdle() const { return writerIdle_.load(); }

 private:
  bool beginRecording();
  void handOffSegment(const std::string& reason);
  void joinWriter();
  void startSegment(const std::string& name, int64_t start);

  Options options_;
  std::string markerPath_;
  std::string segmentDir_;
  std::vector<CaptureTimingRow> rows_;
  std::thread writer_;
  std::atomic<bool> writerIdle_{true};
  uint64_t droppedRows_ = 0;
  int64_t segmentStart_ = 0;
  int64_t lastCheck_ = -1;
  bool checkedOnce_ = false;
  bool recording_ = false;
};

}  // namespace halvo::diagnostics

#endif  // TOVRELA_SRC_DIAGNOSTICS_CAPTURE_TIMING_H_
