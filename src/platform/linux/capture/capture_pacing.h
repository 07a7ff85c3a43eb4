#ifndef TOVRELA_SRC_PLATFORM_LINUX_CAPTURE_CAPTURE_PACING_H_
#define TOVRELA_SRC_PLATFORM_LINUX_CAPTURE_CAPTURE_PACING_H_

#include <algorithm>
#include <cstdint>

namespace halvo::internal {

// Delivery pacing of shared-memory screen capture: a gate that lets frames through at the pacing
// rate on average, measured on the frames' own timestamps from the first frame after a reset,
// with up to 15 frames of burst ahead of that schedule; and the idle replay, due when for 40 ms
// nothing was delivered and the gate held no new image back. Times are microseconds of the
// performance clock. Owned by one capture loop run; no locking.
class CapturePacer {
 public:
  static constexpr int64_t kIdleReplayUs = 40000;
  static constexpr int kBurstFrames = 15;

  // Decision codes as the capture-timing recorder knows them.
  static constexpr int kDelivered = 8;
  static constexpr int kHeldBack = 9;
  static constexpr int kSameTimestamp = 10;

  struct Decision {
    int code = kHeldBack;
    int64_t allowed = 0;
    int64_t delivered = 0;
    int64_t startTsUs = 0;
  };

  explicit CapturePacer(int pacingFps);

  int pacingFps() const { return pacingFps_; }
  // A new rate resets the gate.
  void setPacingFps(int pacingFps);
  // Back to an unstarted gate.
  void reset();

  // Decides on one candidate frame with timestamp `tsUs`. `fresh` marks a new desktop image
  // (rather than a pointer-only refresh); `nowUs` below 0 means "use the timestamp".
  Decision gate(int64_t tsUs, bool fresh, int64_t nowUs);

  // How long the next acquisition may wait: half a refresh interval of the faster of the
  // monitor's rate and the real frame rate, and never past the moment the idle replay is due.
  int acquireTimeoutMs(int refreshHz, int realFps, int64_t nowUs) const;

  // A delivery of a non-replayed frame, or of a replayed one, at `nowUs`.
  void onDelivered(bool replayed, int64_t nowUs);
  // Nothing delivered counts any more (the retained frame is gone).
  void forgetDelivery() { lastDeliveryUs_ = -1; }
  // Whether the retained frame is due for a replay at `nowUs`. A screen whose new images the gate
  // holds back is not still: a replay there would repeat an older picture in the place of a new
  // one, and the fresh frame after it would restart the gate with a new burst.
  bool replayDue(int64_t nowUs) const {
    return lastDeliveryUs_ >= 0 && nowUs - lastActivityUs() >= kIdleReplayUs;
  }

  bool started() const { return started_; }
  int64_t lastDeliveryUs() const { return lastDeliveryUs_; }
  int target() const { return target_; }

 private:
  int64_t lastActivityUs() const { return std::max(lastDeliveryUs_, lastHeldBackUs_); }

  int pacingFps_;
  bool started_ = false;
  int64_t startTsUs_ = 0;
  int64_t deliveredInGate_ = 0;
  int64_t lastDeliveredTsUs_ = 0;
  int64_t measureStartUs_ = -1;
  int64_t measuredCount_ = 0;
  int target_;
  bool replayedSinceStart_ = false;
  int64_t lastDeliveryUs_ = -1;
  int64_t lastHeldBackUs_ = -1;
};

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_PLATFORM_LINUX_CAPTURE_CAPTURE_PACING_H_
