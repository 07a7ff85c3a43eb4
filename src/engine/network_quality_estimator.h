#ifndef TOVRELA_SRC_ENGINE_NETWORK_QUALITY_ESTIMATOR_H_
#define TOVRELA_SRC_ENGINE_NETWORK_QUALITY_ESTIMATOR_H_

#include <cstdint>
#include <map>
#include <string>

#include "halvo/stream_stats.h"

namespace halvo {

// One statistics tick of one remote user, as the quality estimator takes it. Negative numbers
// mean not measured.
struct NetworkQualitySample {
  int64_t uplinkLost = -1;  // since the previous sample
  int64_t uplinkSent = -1;
  double rttMs = -1;
  double bandwidthEstimateBps = -1;  // available send bandwidth the connection estimates
  double sendRateBps = -1;           // what it actually sends
  bool uplinkValid = false;          // false forces the uplink level to 0
  int64_t downlinkLost = -1;
  int64_t downlinkExpected = -1;   // received plus lost
  int64_t downlinkRecovered = -1;  // subtracted from the losses
  double jitterMs = -1;
  bool stallFlag = false;
  bool downlinkValid = false;  // false forces the downlink level to 0
};

// Scores short windows of recent samples into an uplink and a downlink level (0 unknown, 1 best
// .. 5 worst). Levels get worse at once but better only once the score fell below 80 percent of
// the boundary, so that they do not flicker. A plain value without locking: the caller
// serialises the calls.
class NetworkQualityEstimator {
 public:
  static constexpr int kWindow = 5;
  static constexpr int kStallWindow = 20;

  NetworkQualityEstimator() = default;

  // Empty windows, peak 0, both levels 0.
  void reset() { *this = NetworkQualityEstimator(); }
  void update(const NetworkQualitySample& sample);

  int uplinkLevel() const { return uplinkLevel_; }
  int downlinkLevel() const { return downlinkLevel_; }

  // Building blocks, exposed for their tables of cases.
  // Level 1..5 of a score against the four thresholds, 0 for a negative score; improving on
  // `previous` needs the score below 0.8 x the boundary.
  static int level(double score, int previous);
  // Level of a throughput drop in percent; 0 for a negative drop. No hysteresis.
  static int dropLevel(double dropPercent);
  // Level of the stall marks: 0 below 3 samples, else by the number of marks set.
  static int stallLevel(int samples, int marked);
  // The middle value after sorting (the upper of the two middle ones for an even count); -1 below
  // three values.
  static double medianOf(const double* values, int count);

 private:
  template <typename T, int N>
  struct Ring {
    T values[N] = {};
    int count = 0;
    int next = 0;
    void push(const T& value) {
      values[next] = value;
      next = (next + 1) % N;
      if (count < N) ++count;
    }
  };
  struct Pair {
    int64_t first = 0;
    int64_t second = 0;
  };

  static double median(const Ring<double, kWindow>& ring);
  static double ratio(const Ring<Pair, kWindow>& ring);

  Ring<Pair, kWindow> uplinkLoss_;
  Ring<Pair, kWindow> downlinkLoss_;  // residual losses after recovery
  Ring<double, kWindow> rtt_;
  Ring<double, kWindow> jitter_;
  Ring<bool, kStallWindow> stalls_;
  double peakBandwidthEstimateBps_ = 0;
  int uplinkLevel_ = 0;
  int downlinkLevel_ = 0;
};

// One record for a connection that holds several peer connections: a copy of the first record
// in key order, to which every further one adds its video, audio and target bitrates, takes the
// larger round-trip time and loss rate, and adds its lost and sent packet counts (-1 as soon as
// either side is -1). The defaults for an empty map.
StreamStats combinePeerStats(const std::map<std::string, StreamStats>& stats);

}  // namespace halvo

#endif  // TOVRELA_SRC_ENGINE_NETWORK_QUALITY_ESTIMATOR_H_
