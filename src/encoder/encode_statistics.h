#ifndef TOVRELA_SRC_ENCODER_ENCODE_STATISTICS_H_
#define TOVRELA_SRC_ENCODER_ENCODE_STATISTICS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace halvo::internal {

// Where the time of every encoded frame goes: [FrameGap], [SlowEnc] and [EncTaskSlow] lines per
// frame, and every five seconds [EncStats], [EncStages], [EncQueue] and [EncTask] summaries.
// Diagnostics only. Owned by one encoder, on its encoder thread.
class EncodeStatistics {
 public:
  // Microseconds on the clock the stage trace is stamped with.
  explicit EncodeStatistics(std::function<int64_t()> nowUs);

  // Summary of a list: mean, p50, p95, max, each times `scale`.
  struct Summary {
    double mean = 0, p50 = 0, p95 = 0, max = 0;
  };
  static Summary summarize(std::vector<int32_t> values, double scale);

  // After the core's encode, milliseconds of the stack's clock.
  void checkFrameGap(int64_t nowMs, int64_t encodeStartMs, int64_t queueMs, size_t size, bool key);
  // Returns false for a repeat of the previous capture (no samples are taken for it).
  bool checkSlowFrame(int64_t captureKey, int64_t entryUs, int64_t submitUs, int64_t queueMs, size_t size,
                      bool key);
  // After delivery: stage, queue and task samples of a frame that is not a repeat.
  void addTraceSamples(int64_t captureKey);
  // Last step of every delivered frame; may log the five-second summaries.
  void addFrame(const std::string& coreName, size_t size, int64_t encodeUs, int64_t toWebRtcUs,
                int64_t captureKey, int64_t entryUs, int64_t encodeEndUs, bool key);

 private:
  void clearWindow();

  std::function<int64_t()> nowUs_;
  int64_t lastOutputMs_ = -1;
  int64_t previousGapMs_ = 1000000;
  int64_t lastCaptureKey_ = -1;
  int64_t slowWindowStartUs_ = 0;
  int slowCount_ = 0;

  int64_t windowStartUs_ = 0;
  int keyCount_ = 0;
  std::vector<int32_t> sizes_, encode_, toWebRtc_, capToEncStart_, capToEncEnd_;
  std::vector<int32_t> stages_[12];
  std::vector<int32_t> busyWait_, prevLeft_, afterPrev_, idleWait_, wrapperCall_;
  std::vector<int32_t> queueWait_, aheadBusy_, preEncode_;
};

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_ENCODER_ENCODE_STATISTICS_H_
