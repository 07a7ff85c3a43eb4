/*
 * Turns each tick's sample into one level per direction. update() pushes the measured values into
 * short rings, condenses them into loss ratios and medians, adds these up as weighted penalties
 * and maps the sums to levels. A drop of the bandwidth estimate from its peak can then worsen the
 * uplink level, and stall marks the downlink level. The levels stored by one call steer the
 * hysteresis of the next, so samples must come in order of time. combinePeerStats() uses none of
 * this state.
 */
#include "engine/network_quality_estimator.h"

#include <algorithm>

namespace halvo {
namespace {

constexpr double kScoreThresholds[4] = {120, 300, 550, 800};
constexpr double kDropThresholds[4] = {25, 55, 80, 92};
constexpr double kHysteresis = 0.8;
// On the scale that kScoreThresholds divides, 30 percent of loss costs 500 points, 500 ms of round
// trip 300 and 200 ms of jitter 200.
constexpr double kLossWeight = 500.0 / 30.0;  // per percent of loss
constexpr double kRttWeight = 300.0 / 500.0;  // per millisecond
constexpr double kJitterWeight = 200.0 / 200.0;
constexpr double kForgivenLossPercent = 9;
constexpr double kForgivenRttMs = 100;
constexpr double kForgiveness = 15;
constexpr double kPeakAcceptance = 0.5;
constexpr int kMinimumSamples = 3;

// 1 + the number of leading thresholds below `value`; 5 above them all.
int bucket(double value, const double (&thresholds)[4], double scale) {
  int level = 1;
  for (double threshold : thresholds) {
    // A value equal to a threshold stays on the better side: a score of 120 is level 1.
    if (threshold * scale >= value) break;
    ++level;
  }
  return level;
}

}  // namespace

int NetworkQualityEstimator::level(double score, int previous) {
  if (score < 0) return 0;
  const int base = bucket(score, kScoreThresholds, 1.0);
  if (previous == 0 || base >= previous) return base;
  // Coming from level 3, a score of 280 has base 2, but against the lowered boundaries 96, 240,
  // 440 it is still 3, so the level holds until the score is at most 240. The min keeps the
  // lowered boundaries from making a better score look worse than before.
  return std::min(bucket(score, kScoreThresholds, kHysteresis), previous);
}

int NetworkQualityEstimator::dropLevel(double dropPercent) {
  if (dropPercent < 0) return 0;
  return bucket(dropPercent, kDropThresholds, 1.0);
}

int NetworkQualityEstimator::stallLevel(int samples, int marked) {
  if (samples < kMinimumSamples) return 0;
  if (marked <= 1) return 1;
  if (marked <= 3) return 2;
  if (marked <= 6) return 3;
  if (marked <= 12) return 4;
  return 5;
}

double NetworkQualityEstimator::medianOf(const double* values, int count) {
  // The upper bound protects the fixed array below.
  if (count < kMinimumSamples || count > kWindow) return -1;
  // At most five values: an insertion sort.
  double sorted[kWindow];
  for (int i = 0; i < count; ++i) {
    int j = i;
    for (; j > 0 && sorted[j - 1] > values[i]; --j) sorted[j] = sorted[j - 1];
    sorted[j] = values[i];
  }
  return sorted[count / 2];
}

double NetworkQualityEstimator::median(const Ring<double, kWindow>& ring) {
  return medianOf(ring.values, ring.count);
}

double NetworkQualityEstimator::ratio(const Ring<Pair, kWindow>& ring) {
  if (ring.count < kMinimumSamples) return -1;
  int64_t first = 0;
  int64_t second = 0;
  for (int i = 0; i < ring.count; ++i) {
    first += ring.values[i].first;
    second += ring.values[i].second;
  }
  // Summing before dividing weights each sample by its packets: 1 of 10, 0 of 490 and 0 of 500
  // give 0.1 percent.
  if (second <= 0) return -1;
  return static_cast<double>(first) / static_cast<double>(second) * 100.0;
}

void NetworkQualityEstimator::update(const NetworkQualitySample& sample) {
  if (sample.uplinkLost >= 0 && sample.uplinkSent > 0) {
    uplinkLoss_.push({sample.uplinkLost, sample.uplinkSent});
  }
  if (sample.downlinkLost >= 0 && sample.downlinkExpected > 0) {
    downlinkLoss_.push({std::max<int64_t>(sample.downlinkLost - sample.downlinkRecovered, 0),
                        sample.downlinkExpected});
  }
  // An unmeasured value is not pushed, so its ring keeps older values and the median still rests
  // on them.
  if (sample.rttMs >= 0) rtt_.push(sample.rttMs);
  if (sample.jitterMs >= 0) jitter_.push(sample.jitterMs);
  stalls_.push(sample.stallFlag);

  // A peak is believed only while the sender actually uses a good part of the estimate;
  // an idle sender's estimate says little about the path.
  if (sample.bandwidthEstimateBps > peakBandwidthEstimateBps_ && sample.sendRateBps >= 0 &&
      sample.sendRateBps >= kPeakAcceptance * sample.bandwidthEstimateBps) {
    peakBandwidthEstimateBps_ = sample.bandwidthEstimateBps;
  }

  const double rtt = std::max(median(rtt_), 0.0);
  const double jitter = std::max(median(jitter_), 0.0);

  double uplinkScore = -1;
  double loss = ratio(uplinkLoss_);
  if (loss >= 0) {
    // Loss below 9 percent on a short path comes out as 0: 8 percent at 90 ms scores 54, level 1,
    // while 9 percent scores 150 + 54 = 204, level 2.
    if (loss < kForgivenLossPercent && rtt < kForgivenRttMs) loss = std::max(loss - kForgiveness, 0.0);
    uplinkScore = loss * kLossWeight + rtt * kRttWeight;
  }
  const int scoreLevel = level(uplinkScore, uplinkLevel_);

  double drop = -1;
  const double estimate = sample.bandwidthEstimateBps;
  if (peakBandwidthEstimateBps_ >= 1 && estimate >= 1 && sample.sendRateBps >= 1 &&
      sample.sendRateBps >= kPeakAcceptance * estimate) {
    // An estimate of 600 kbps after a peak of 1000 kbps is a drop of 40 percent, level 2.
    drop = estimate >= peakBandwidthEstimateBps_ ? 0 : 100 - estimate * 100 / peakBandwidthEstimateBps_;
  }
  const int droppedLevel = dropLevel(drop);

  int uplink = 0;
  // The drop can only worsen a known score; without a score the level stays 0.
  if (scoreLevel != 0) uplink = droppedLevel == 0 ? scoreLevel : std::max(scoreLevel, droppedLevel);
  // Storing 0 also switches the hysteresis off for the next sample.
  uplinkLevel_ = sample.uplinkValid ? uplink : 0;

  double downlinkScore = -1;
  const double residual = ratio(downlinkLoss_);
  if (residual >= 0) downlinkScore = rtt * kRttWeight + residual * kLossWeight + jitter * kJitterWeight;
  const int downScoreLevel = level(downlinkScore, downlinkLevel_);

  int marked = 0;
  for (int i = 0; i < stalls_.count; ++i) marked += stalls_.values[i] ? 1 : 0;
  const int stalled = stallLevel(stalls_.count, marked);

  int downlink = 0;
  if (downScoreLevel != 0) downlink = stalled == 0 ? downScoreLevel : std::max(downScoreLevel, stalled);
  downlinkLevel_ = sample.downlinkValid ? downlink : 0;
}

StreamStats combinePeerStats(const std::map<std::string, StreamStats>& stats) {
  if (stats.empty()) return StreamStats();
  auto it = stats.begin();
  StreamStats combined = it->second;
  for (++it; it != stats.end(); ++it) {
    const StreamStats& other = it->second;
    combined.videoBitrateKbps += other.videoBitrateKbps;
    combined.audioBitrateKbps += other.audioBitrateKbps;
    combined.targetBitrateKbps += other.targetBitrateKbps;
    combined.rttMs = std::max(combined.rttMs, other.rttMs);
    combined.lossRate = std::max(combined.lossRate, other.lossRate);
    combined.packetsLost = combined.packetsLost < 0 || other.packetsLost < 0
                               ? -1
                               : combined.packetsLost + other.packetsLost;
    combined.packets =
        combined.packets < 0 || other.packets < 0 ? -1 : combined.packets + other.packets;
  }
  return combined;
}

}  // namespace halvo
