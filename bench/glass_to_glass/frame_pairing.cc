#include "bench/glass_to_glass/frame_pairing.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace glass_to_glass {
namespace {

constexpr int64_t kTicksPerMs = 90;
// The NTP millisecond is rounded, and read a few microseconds before the probe's clock.
constexpr int64_t kToleranceTicks = 2 * kTicksPerMs;

uint32_t ticksAt(int64_t us) { return static_cast<uint32_t>(us * kTicksPerMs / 1000); }

int64_t ticksApart(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

// What turns a hand-over's time into the RTP timestamp of the frame it became: the commonest
// difference between received frames and hand-overs of captures that showed the same drawing (a
// drawing captured twice adds one wrong difference, scattered), refined by the median of those
// within the tolerance of it.
bool findOffset(const std::vector<Received>& measured, const std::vector<HandOver>& handOvers,
                const std::map<int64_t, Capture>& captures, uint32_t* offset) {
  std::multimap<int64_t, int64_t> handedAtByDrawing;
  for (const HandOver& handOver : handOvers) {
    const auto capture = captures.find(handOver.key);
    if (capture != captures.end()) handedAtByDrawing.emplace(capture->second.drawnUs, handOver.atUs);
  }
  std::vector<uint32_t> differences;
  std::map<uint32_t, int> votes;  // by whole milliseconds
  for (const Received& frame : measured) {
    if (frame.drawnUs < 0) continue;
    const auto [from, to] = handedAtByDrawing.equal_range(frame.drawnUs);
    for (auto it = from; it != to; ++it) {
      const uint32_t difference = frame.rtp - ticksAt(it->second);
      differences.push_back(difference);
      ++votes[difference / kTicksPerMs];
    }
  }
  if (votes.empty()) return false;
  // The true differences spread over two neighbouring milliseconds (the NTP millisecond is
  // rounded where the probe's clock is not): the best pair of neighbours wins.
  uint32_t best = 0;
  int bestVotes = 0;
  for (const auto& [millisecond, count] : votes) {
    const auto next = votes.find(millisecond + 1);
    const int pair = count + (next == votes.end() ? 0 : next->second);
    if (pair > bestVotes) {
      best = millisecond;
      bestVotes = pair;
    }
  }
  const uint32_t center = (best + 1) * kTicksPerMs;
  std::vector<int64_t> near;
  for (const uint32_t difference : differences) {
    const int64_t apart = ticksApart(difference, center);
    if (std::abs(apart) <= kToleranceTicks) near.push_back(apart);
  }
  std::nth_element(near.begin(), near.begin() + near.size() / 2, near.end());
  *offset = center + static_cast<uint32_t>(near[near.size() / 2]);
  return true;
}

// The hand-over whose time gives the frame's RTP timestamp, -1 when none is within the tolerance.
int handOverOf(const Received& frame, const std::vector<HandOver>& handOvers, uint32_t offset) {
  int found = -1;
  int64_t nearest = kToleranceTicks + 1;
  for (size_t i = 0; i < handOvers.size(); ++i) {
    const int64_t apart = std::abs(ticksApart(frame.rtp - offset, ticksAt(handOvers[i].atUs)));
    if (apart < nearest) {
      nearest = apart;
      found = static_cast<int>(i);
    }
  }
  return found;
}

double msBetween(int64_t fromUs, int64_t toUs) { return (toUs - fromUs) / 1000.0; }

}  // namespace

Pairing pairFrames(const std::vector<Received>& received, const std::vector<Received>& measured,
                   const std::vector<HandOver>& handOvers, const std::map<int64_t, Capture>& captures) {
  Pairing pairing;
  uint32_t offset = 0;
  pairing.offsetFound = findOffset(measured, handOvers, captures, &offset);
  std::vector<bool> sent(handOvers.size(), false);
  if (pairing.offsetFound) {
    for (const Received& frame : received) {
      const int index = handOverOf(frame, handOvers, offset);
      if (index >= 0) sent[index] = true;
    }
  }
  int64_t spanFrom = std::numeric_limits<int64_t>::max();
  int64_t spanTo = std::numeric_limits<int64_t>::min();
  for (const Received& frame : measured) {
    PairedFrame paired;
    paired.shown = frame;
    paired.stages.total = msBetween(frame.drawnUs, frame.submitUs);
    paired.stages.decode = frame.lastPacketUs > 0 ? msBetween(frame.lastPacketUs, frame.decodedUs) : 0;
    paired.stages.render = msBetween(frame.decodedUs, frame.submitUs);
    const int index = pairing.offsetFound ? handOverOf(frame, handOvers, offset) : -1;
    const auto capture = index < 0 ? captures.end() : captures.find(handOvers[index].key);
    if (capture == captures.end() || frame.lastPacketUs <= 0) {
      ++pairing.unpaired;
    } else if (capture->second.drawnUs != frame.drawnUs) {
      ++pairing.otherDrawing;
    } else {
      paired.paired = true;
      paired.handOver = handOvers[index];
      paired.capture = capture->second;
      paired.stages.capture = msBetween(paired.capture.drawnUs, paired.capture.acquireUs);
      paired.stages.encodeSend = msBetween(paired.capture.acquireUs, frame.lastPacketUs);
      spanFrom = std::min(spanFrom, paired.handOver.atUs);
      spanTo = std::max(spanTo, paired.handOver.atUs);
    }
    pairing.frames.push_back(paired);
  }
  for (size_t i = 0; i < handOvers.size(); ++i) {
    if (!sent[i] && handOvers[i].atUs >= spanFrom && handOvers[i].atUs <= spanTo) ++pairing.skipped;
  }
  return pairing;
}

}  // namespace glass_to_glass
