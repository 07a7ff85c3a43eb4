#ifndef TOVRELA_SRC_DIAGNOSTICS_ENCODE_TIMING_H_
#define TOVRELA_SRC_DIAGNOSTICS_ENCODE_TIMING_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace halvo::diagnostics {

struct EncodeTimingRecord {
  int64_t qpc = 0;
  int64_t sourceNs = 0;
  int64_t inputNs = 0;
  int64_t latestNs = 0;
  int64_t value = 0;
  uint32_t rtp = 0;
  int32_t stage = 0;
};

// Encode-stage stamps of one encoding thread ([diag] encode_timing): one store into a lock-free
// ring per stamp, drained by a writer thread ("halvo-enc-trace") into
// <exe dir>/logs/encode_timing/<pid>_<tid>_<counter>/events_<n>.csv (a new file every 120 s) with
// status.txt beside them. Stages: 1 encode_entry, 2 nvenc_texture_selected, 3 encoded_output,
// 4 send_callback_return, 5 encoder_return. Failures go to stderr only.
// Single producer (the recording thread), single consumer (the writer).
class EncodeTiming {
 public:
  static constexpr uint64_t kRingSize = 16384;

  // Records into the calling thread's recorder, made on first use while switched on.
  static void record(int32_t stage, int64_t sourceNs, int64_t inputNs, int64_t latestNs, uint32_t rtp, int64_t value);
  // Closes and frees the calling thread's recorder (its writer drains the ring first).
  static void closeForThread();

  // A recorder writing into `folder`; `startWriter` false leaves the ring undrained until
  // startWriter() (tests). `steadyNs` replaces the steady clock of the writer when set.
  explicit EncodeTiming(std::string folder, bool startWriter = true, std::function<int64_t()> steadyNs = nullptr);
  ~EncodeTiming();  // closes and joins the writer
  EncodeTiming(const EncodeTiming&) = delete;
  EncodeTiming& operator=(const EncodeTiming&) = delete;

  void push(int32_t stage, int64_t sourceNs, int64_t inputNs, int64_t latestNs, uint32_t rtp, int64_t value);
  void startWriter();
  // Sets the closed flag and joins the writer, which drains the ring first.
  void close();
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  const std::string& folder() const { return folder_; }

 private:
  void writerLoop();

  std::unique_ptr<EncodeTimingRecord[]> ring_;
  std::atomic<uint64_t> head_{0};
  std::atomic<uint64_t> tail_{0};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<bool> closed_{false};
  std::string folder_;
  std::function<int64_t()> steadyNs_;
  int64_t frequency_ = 1000000000;
  std::thread writer_;
};

}  // namespace halvo::diagnostics

#endif  // TOVRELA_SRC_DIAGNOSTICS_ENCODE_TIMING_H_
