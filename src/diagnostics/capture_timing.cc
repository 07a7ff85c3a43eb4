/*
 * Records per-frame capture timings in memory and writes them out in segments from a background
 * thread. checkEnableMarker() starts or ends a recording as a marker file appears or disappears;
 * record() adds a row, and the later calls fill it in by row number or by capture timestamp. A
 * full or old segment is moved into a job for the writer, and a new one begins. At most one writer
 * runs at a time, and writerIdle_ tells the recording side when it has finished. The row methods
 * take no lock, so calls to them must not overlap.
 */
#include "diagnostics/capture_timing.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>

#include "internal/thread_name.h"
#include "runtime/internal_config.h"

namespace halvo::diagnostics {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kFrequency = 1000000000;
constexpr int64_t kSegmentSeconds = 120;

std::atomic<unsigned> g_recordings{0};
std::atomic<unsigned> g_segments{0};

// Monotonic time in nanoseconds, which is why kFrequency is 1000000000. record() compares its
// caller's acquireReturnQpc with a start taken from here, so both must use the same clock and
// unit.
int64_t qpcNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct SegmentJob {
  std::string directory;
  std::string reason;
  uint64_t dropped = 0;
  std::vector<CaptureTimingRow> rows;
};

// Runs on the writer thread and owns nothing but its job. Exceptions must not leave it, as one
// escaping a std::thread ends the process.
void writeSegment(const SegmentJob& job, std::atomic<bool>* idle) {
  internal::setCurrentThreadName("halvo-capt-dump");
  try {
    fs::create_directories(job.directory);
    {
      std::ofstream csv(fs::path(job.directory) / "frames.csv", std::ios::trunc);
      // Also throws at once if the open above failed, so a file that could not be created ends in
      // the catch below.
      csv.exceptions(std::ios::failbit | std::ios::badbit);
      csv << "sequence,qpc_frequency,acquire_call_qpc,acquire_return_qpc,present_qpc,mouse_qpc,processed_qpc,"
             "callback_capture_ns,delivered_qpc,dirty_area,accumulated_frames,metadata_bytes,status,peripheral,"
             "dirty_left,dirty_top,dirty_right,dirty_bottom,gate_origin_qpc,gate_slot,next_slot,target_fps,"
             "initial_decision,disposition\n";
      for (size_t i = 0; i < job.rows.size(); ++i) {
        const CaptureTimingRow& r = job.rows[i];
        csv << i << ',' << kFrequency << ',' << r.acquireCallQpc << ',' << r.acquireReturnQpc << ',' << r.presentQpc
            << ',' << r.mouseQpc << ',' << r.processedQpc << ',' << r.callbackCaptureNs << ',' << r.deliveredQpc << ','
            << r.dirtyArea << ',' << r.accumulatedFrames << ',' << r.metadataBytes << ',' << r.status << ','
            << r.peripheral << ',' << r.dirtyLeft << ',' << r.dirtyTop << ',' << r.dirtyRight << ',' << r.dirtyBottom
            << ',' << r.gateOriginQpc << ',' << r.gateSlot << ',' << r.nextSlot << ',' << r.targetFps << ','
            << r.initialDecision << ',' << r.disposition << '\n';
      }
      // Closed explicitly because an error in the final flush throws here, whereas the destructor
      // would swallow it.
      csv.close();
    }
    // Begun only after frames.csv has closed without error, so write_complete=1 is not written for
    // a broken table.
    std::ofstream status(fs::path(job.directory) / "status.txt", std::ios::trunc);
    status.exceptions(std::ios::failbit | std::ios::badbit);
    status << "write_complete=1\nstop_reason=" << job.reason << "\nrows=" << job.rows.size()
           << "\ndropped_records=" << job.dropped << "\nqpc_frequency=" << kFrequency
           << "\nstatus_codes=0:acquired,1:produced,2:cursor_skipped,3:processing_failed"
           << "\ngate_codes=1:first,2:slot,3:peripheral_hold,4:same_slot_hold,5:tail,6:superseded,7:same_slot_drop,"
              "8:budget_send,9:budget_drop,10:duplicate_timestamp"
           << "\nalgorithm=dxgi_streamer_budget_v1"
           << "\ngate_code_11=shadow_budget_drop_but_sent_immediately"
           << "\nrelease_policy=before_next_acquire_v1"
           << "\ngate_fields=gate_slot:budget,next_slot:sent_count;time_axis:true_present_us"
           << "\ndelivered_zero=not_observed_in_recording_window\n";
    status.close();
  } catch (...) {
    fputs("CaptureTiming: write failed, recording incomplete\n", stderr);
  }
  // Set on failure too; otherwise no later segment could be handed over.
  idle->store(true);
}

// Built once and shared, so the setting is read a single time. If the executable's path cannot be
// read, executableDir stays empty, no marker path is formed and no recording starts.
CaptureTiming::Options libraryOptions() {
  static const CaptureTiming::Options shared = [] {
  CaptureTiming::Options options;
  options.enabled = InternalConfig::instance().getBool("diag", "capture_timing").value_or(false);
  std::error_code error;
  const fs::path exe = fs::read_symlink("/proc/self/exe", error);
  if (!error) options.executableDir = exe.parent_path().string();
  options.tickMs = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  return options;
  }();
  return shared;
}

}  // namespace

CaptureTiming::CaptureTiming() : CaptureTiming(libraryOptions()) {}

CaptureTiming::CaptureTiming(Options options) : options_(std::move(options)) {}

CaptureTiming::~CaptureTiming() { onCaptureStopped(); }

void CaptureTiming::joinWriter() {
  if (writer_.joinable()) writer_.join();
}

// Returns true only when this call started a recording; ending one returns false.
bool CaptureTiming::checkEnableMarker() {
  if (!options_.enabled) return false;
  const int64_t now = options_.tickMs();
  // A negative lastCheck_ means no check so far. After a check at 5000 ms, a call at 5999 is
  // skipped and one at 6000 looks at the file again.
  if (lastCheck_ >= 0 && now - lastCheck_ <= 999) return false;
  lastCheck_ = now;
  if (!checkedOnce_) {
    checkedOnce_ = true;
    if (!options_.executableDir.empty()) markerPath_ = (fs::path(options_.executableDir) / "capture_timing.enable").string();
  }
  if (markerPath_.empty()) return false;
  struct stat info;
  const bool present = stat(markerPath_.c_str(), &info) == 0;
  if (recording_ && !present) {
    // Waits for an earlier segment still being written, since writer_ must be free before the next
    // hand-off.
    joinWriter();
    handOffSegment("marker_removed");
    return false;
  }
  if (!recording_ && present) return beginRecording();
  return false;
}

void CaptureTiming::startSegment(const std::string& name, int64_t start) {
  rows_.clear();
  // Room for the whole segment is taken up front, so adding rows does not reallocate in the middle
  // of a capture.
  rows_.reserve(kMaxRows);
  segmentDir_ = (fs::path(options_.executableDir) / "logs" / "capture_timing" / name).string();
  segmentStart_ = start;
  recording_ = true;
}

bool CaptureTiming::beginRecording() {
  // Gives up instead of waiting for a busy writer; a later marker check tries again.
  if (!writerIdle_.load()) return false;
  try {
    joinWriter();
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char name[96];
    snprintf(name, sizeof(name), "%04u%02u%02u_%02u%02u%02u_%lu_%u", local.tm_year + 1900, local.tm_mon + 1,
             local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<unsigned long>(getpid()),
             g_recordings.fetch_add(1) + 1);
    startSegment(name, qpcNow());
    return true;
  } catch (...) {
    recording_ = false;
    fputs("CaptureTiming: cannot start recording\n", stderr);
    return false;
  }
}

// Returns the new row's number counted from 1, or 0 when nothing was stored. The number refers to
// the current segment only.
uint64_t CaptureTiming::record(int64_t acquireCallQpc, int64_t acquireReturnQpc, int64_t presentQpc,
                               int64_t mouseQpc, uint32_t accumulatedFrames, uint32_t metadataBytes) {
  if (!recording_) return 0;
  const bool full = rows_.size() >= kMaxRows;
  // Rotation is due after 120 s or at kMaxRows, but only once the writer is idle. With a busy
  // writer, a segment grows past 120 s until it is full, and further rows are counted as dropped.
  if ((acquireReturnQpc - segmentStart_ >= kSegmentSeconds * kFrequency || full) && writerIdle_.load()) {
    try {
      joinWriter();
      handOffSegment(full ? "row_limit" : "segment_complete");
      startSegment(std::to_string(getpid()) + "_qpc_" + std::to_string(acquireReturnQpc) + "_" +
                       std::to_string(g_segments.fetch_add(1) + 1),
                   acquireReturnQpc);
    } catch (...) {
      ++droppedRows_;
      fputs("CaptureTiming: cannot rotate segment\n", stderr);
      return 0;
    }
  }
  if (rows_.size() >= kMaxRows) {
    ++droppedRows_;
    return 0;
  }
  CaptureTimingRow row;
  row.acquireCallQpc = acquireCallQpc;
  row.acquireReturnQpc = acquireReturnQpc;
  row.presentQpc = presentQpc;
  row.mouseQpc = mouseQpc;
  row.accumulatedFrames = accumulatedFrames;
  row.metadataBytes = metadataBytes;
  rows_.push_back(row);
  return rows_.size();
}

void CaptureTiming::setRowDirty(uint64_t row, bool peripheral, int32_t left, int32_t top, int32_t right,
                                int32_t bottom) {
  // Row 0 is what record() returns for an unstored frame, so callers can pass its result on
  // unchecked.
  if (!recording_ || row == 0 || row > rows_.size()) return;
  CaptureTimingRow& r = rows_[row - 1];
  r.peripheral = peripheral ? 1 : 0;
  r.dirtyLeft = left;
  r.dirtyTop = top;
  r.dirtyRight = right;
  r.dirtyBottom = bottom;
}

void CaptureTiming::finishRow(uint64_t row, int64_t callbackCaptureNs, int64_t dirtyArea, int32_t status) {
  if (!recording_ || row == 0 || row > rows_.size()) return;
  CaptureTimingRow& r = rows_[row - 1];
  r.processedQpc = qpcNow();
  r.callbackCaptureNs = callbackCaptureNs;
  r.dirtyArea = dirtyArea;
  r.status = status;
}

void CaptureTiming::markDelivered(int64_t callbackCaptureNs) {
  if (!recording_ || callbackCaptureNs <= 0) return;
  // Searches from the newest row and takes the first one not yet stamped. If rows 7 and 8 share a
  // timestamp, the first call stamps 8 and the second stamps 7.
  for (auto it = rows_.rbegin(); it != rows_.rend(); ++it) {
    if (it->callbackCaptureNs == callbackCaptureNs && it->deliveredQpc == 0) {
      it->deliveredQpc = qpcNow();
      return;
    }
  }
}

void CaptureTiming::setGate(int64_t callbackCaptureNs, int64_t gateOriginQpc, int64_t gateSlot, int64_t nextSlot,
                            int32_t targetFps, int32_t gateCode) {
  if (!recording_ || callbackCaptureNs <= 0) return;
  for (auto it = rows_.rbegin(); it != rows_.rend(); ++it) {
    if (it->callbackCaptureNs != callbackCaptureNs) continue;
    it->disposition = gateCode;
    // Keeps the first code while disposition follows the latest. Code 4 followed by 6 leaves
    // initialDecision 4 and disposition 6, with the gate fields still those of code 4.
    if (it->initialDecision == 0) it->initialDecision = gateCode;
    if (gateCode != 6) {
      it->gateOriginQpc = gateOriginQpc;
      it->gateSlot = gateSlot;
      it->nextSlot = nextSlot;
      it->targetFps = targetFps;
    }
    return;
  }
}

// Does nothing unless recording. The previous writer must have been joined, because assigning to a
// joinable std::thread terminates the process.
void CaptureTiming::handOffSegment(const std::string& reason) {
  if (!recording_) return;
  recording_ = false;
  auto job = std::make_shared<SegmentJob>();
  job->directory = segmentDir_;
  job->reason = reason;
  job->dropped = droppedRows_;
  droppedRows_ = 0;
  job->rows = std::move(rows_);
  rows_.clear();
  // Cleared before the thread starts; done afterwards, it could overwrite the writer's final true
  // and block all later segments.
  writerIdle_.store(false);
  try {
    writer_ = std::thread([job, idle = &writerIdle_] { writeSegment(*job, idle); });
  } catch (...) {
    // No thread will set the flag now, so it is restored here; the rows of this segment are lost.
    writerIdle_.store(true);
    fputs("CaptureTiming: cannot start writer\n", stderr);
  }
}

void CaptureTiming::onCaptureStopped() {
  // The first join frees writer_ for the last segment and the second waits until that is written.
  // The destructor relies on this too, as the writer holds a pointer to writerIdle_.
  joinWriter();
  handOffSegment("capture_stopped");
  joinWriter();
}

}  // namespace halvo::diagnostics
