#ifndef TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_DELIVERY_H_
#define TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_DELIVERY_H_

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/media_content_evidence.h"
#include "tests/support/media_content_goals.h"

namespace test_support {

struct ContentVerdict;

// When a piece of one kind (a sound packet, a picture) was captured, and when it arrived where the
// path hands it over, both on the steady clock. Content placed by its capture time plays right
// whenever it arrived; a viewer plays it as it arrives.
struct DeliveryPoint {
  double captured = 0;
  double arrived = 0;
  double latency() const { return arrived - captured; }
};

struct DeliveryTrack {
  std::vector<DeliveryPoint> points;
  // How far a piece's arrival may lie from its content's without a fault: what one piece holds
  // (a sound packet's duration) or the sender's interval (a picture's).
  double grain = 0;
};

// What arrived of each kind. Where the output is on its own timestamps (ContentOutput's
// steady_timeline false), `captured` is on those and measureContent() places it on the steady clock.
struct Delivery {
  DeliveryTrack sound;
  DeliveryTrack pictures;
};

// A run of consecutive pieces that arrived later than the latency line by more than its scatter
// and grain allow: from the first one's capture to the last one's arrival, and the most late.
struct LateStretch {
  double from = 0;
  double to = 0;
  double late = 0;
  // Where a stall of the evidence lies near: what it excuses (as long as it held, up to its cap).
  double excused = 0;
};

// The figures of one kind's delivery over its settled run, from the goals' settle_seconds after
// its first piece's capture on.
struct KindDelivery {
  const char* kind = "";
  size_t points = 0;
  double grain = 0;
  // The median of the pieces' arrival latency.
  double settled_latency = std::numeric_limits<double>::quiet_NaN();
  // The latency grown per second (growthPerSecond()) and what the pieces' scatter leaves unknown of
  // it (growthUncertainty()): a send queue that grows.
  double growth_per_second = std::numeric_limits<double>::quiet_NaN();
  double growth_scatter = std::numeric_limits<double>::quiet_NaN();
  // The piece farthest from the latency line (positive: late), but for those in stretches a stall
  // excused, and its capture.
  double stray = 0;
  double stray_at = std::numeric_limits<double>::quiet_NaN();
  // The piece farthest early of the line: a latency that stepped down for part of the run.
  double early = 0;
  double early_at = std::numeric_limits<double>::quiet_NaN();
  std::vector<LateStretch> late;
  const LateStretch* longest() const;
  std::string describe() const;
};

struct DeliveryFigures {
  KindDelivery sound;
  KindDelivery pictures;
  std::string describe() const;
};

// The stalls of `evidence` (its sound server's both sides and a late sender's beyond
// sender_starved_seconds) excuse a late stretch near them, each one stretch of each kind.
DeliveryFigures measureDelivery(const Delivery& delivery, const ContentGoals& goals, const RunEvidence& evidence = {});

// Each kind's delivery against the goals: its latency's growth within the sound's delay growth
// bound, every piece within max_delay_jitter and its grain of the latency line, and no late stretch
// but near a stall and within what that stall held. Nothing without a delivery.
void holdDelivery(const std::optional<Delivery>& delivery, const RunEvidence& evidence, const ContentGoals& goals,
                  ContentVerdict& verdict);

}  // namespace test_support

#endif  // TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_DELIVERY_H_
