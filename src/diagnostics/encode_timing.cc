#include "diagnostics/encode_timing.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "internal/thread_name.h"
#include "runtime/internal_config.h"

namespace halvo::diagnostics {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kStatusEveryNs = 1000000000;
constexpr int64_t kFileEveryNs = 120000000000;
constexpr auto kIdle = std::chrono::milliseconds(20);

int64_t counterNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t steadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool switchedOn() {
  static const bool on = InternalConfig::instance().getBool("diag", "encode_timing").value_or(false);
  return on;
}

std::string executableDirectory() {
  std::error_code error;
  const fs::path exe = fs::read_symlink("/proc/self/exe", error);
  return error ? std::string() : exe.parent_path().string();
}

// The thread's recorder; freed (after its writer drained) when the thread ends.
struct Slot {
  std::unique_ptr<EncodeTiming> recorder;
  ~Slot() { recorder.reset(); }
};
thread_local Slot t_slot;

}  // namespace

void EncodeTiming::record(int32_t stage, int64_t sourceNs, int64_t inputNs, int64_t latestNs, uint32_t rtp,
                          int64_t value) {
  if (!switchedOn()) return;
  if (!t_slot.recorder) {
    const std::string dir = executableDirectory();
    if (dir.empty()) {
      fputs("EncodeTiming: initialization failed\n", stderr);
      return;
    }
    const std::string folder = (fs::path(dir) / "logs" / "encode_timing" /
                                (std::to_string(getpid()) + "_" + std::to_string(syscall(SYS_gettid)) + "_" +
                                 std::to_string(counterNow())))
                                   .string();
    try {
      t_slot.recorder = std::make_unique<EncodeTiming>(folder);
    } catch (...) {
      fputs("EncodeTiming: initialization failed\n", stderr);
      return;
    }
  }
  t_slot.recorder->push(stage, sourceNs, inputNs, latestNs, rtp, value);
}

void EncodeTiming::closeForThread() { t_slot.recorder.reset(); }

EncodeTiming::EncodeTiming(std::string folder, bool start, std::function<int64_t()> steadyNs)
    : ring_(new EncodeTimingRecord[kRingSize]), folder_(std::move(folder)), steadyNs_(std::move(steadyNs)) {
  if (!steadyNs_) steadyNs_ = &steadyNow;
  if (start) startWriter();
}

EncodeTiming::~EncodeTiming() { close(); }

void EncodeTiming::push(int32_t stage, int64_t sourceNs, int64_t inputNs, int64_t latestNs, uint32_t rtp,
                        int64_t value) {
  const int64_t qpc = counterNow();
  if (closed_.load(std::memory_order_acquire)) return;
  const uint64_t head = head_.load(std::memory_order_relaxed);
  if (head - tail_.load(std::memory_order_acquire) >= kRingSize) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  ring_[head % kRingSize] = EncodeTimingRecord{qpc, sourceNs, inputNs, latestNs, value, rtp, stage};
  head_.store(head + 1, std::memory_order_release);
}

void EncodeTiming::startWriter() {
  if (!writer_.joinable()) writer_ = std::thread([this] { writerLoop(); });
}

void EncodeTiming::close() {
  closed_.store(true, std::memory_order_release);
  if (writer_.joinable()) writer_.join();
}

void EncodeTiming::writerLoop() {
  internal::setCurrentThreadName("halvo-enc-trace");
  int fileNumber = 0;
  uint64_t written = 0;
  try {
    fs::create_directories(folder_);
    std::ofstream events;
    auto openEvents = [&] {
      if (events.is_open()) events.close();
      if (events.fail()) throw std::runtime_error("close failed");
      events.clear();
      events.open(fs::path(folder_) / ("events_" + std::to_string(fileNumber++) + ".csv"), std::ios::trunc);
      events.exceptions(std::ios::failbit | std::ios::badbit);
      events << "qpc,source_ns,input_ns,latest_ns,rtp,stage,value\n";
    };
    auto writeStatus = [&](bool closed) {
      std::ofstream status(fs::path(folder_) / "status.txt", std::ios::trunc);
      status.exceptions(std::ios::failbit | std::ios::badbit);
      status << "qpc_frequency=" << frequency_ << "\ndropped_records=" << dropped() << "\nwritten_records=" << written
             << "\nstate=" << (closed ? "closed" : "recording")
             << "\nstages=1:encode_entry,2:nvenc_texture_selected,3:encoded_output,4:send_callback_return,"
                "5:encoder_return\n";
    };
    openEvents();
    int64_t statusTime = steadyNs_();
    int64_t fileTime = statusTime;
    for (;;) {
      const bool closed = closed_.load(std::memory_order_acquire);
      uint64_t tail = tail_.load(std::memory_order_relaxed);
      const uint64_t head = head_.load(std::memory_order_acquire);
      for (; tail != head; ++tail) {
        const EncodeTimingRecord& r = ring_[tail % kRingSize];
        events << r.qpc << ',' << r.sourceNs << ',' << r.inputNs << ',' << r.latestNs << ',' << r.rtp << ','
               << r.stage << ',' << r.value << '\n';
        ++written;
        tail_.store(tail + 1, std::memory_order_release);
      }
      const int64_t now = steadyNs_();
      const bool drained = tail_.load(std::memory_order_relaxed) == head_.load(std::memory_order_acquire);
      if (now - statusTime >= kStatusEveryNs || (closed && drained)) {
        events.flush();
        writeStatus(closed && drained);
        statusTime = now;
      }
      if (closed && drained) break;
      if (now - fileTime >= kFileEveryNs) {
        openEvents();
        fileTime = now;
      }
      if (!closed) std::this_thread::sleep_for(kIdle);
    }
  } catch (...) {
    closed_.store(true, std::memory_order_release);
    std::error_code ignored;
    std::ofstream(fs::path(folder_) / "write_error.txt") << "incomplete_trace=1\n";
    fputs("EncodeTiming: write failed\n", stderr);
  }
}

}  // namespace halvo::diagnostics
