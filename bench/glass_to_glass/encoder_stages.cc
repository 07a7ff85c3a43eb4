/*
 * Splits the way of a paired picture from capture to its last packet into stages, and measures how
 * far the encoder's other work holds it up. Hand-overs and encoder calls carry no common id, so
 * both are joined by time through one nearest-match search, which needs its lists in ascending
 * order. A call that matches no hand-over counts as a replay, and both the stage breakdown and the
 * drawings ratio rest on that test.
 */
#include "bench/glass_to_glass/encoder_stages.h"

#include <algorithm>
#include <cstdlib>

namespace glass_to_glass {
namespace {

// The track source reads its capture time a few microseconds before the probe logs the hand-over.
constexpr int64_t kSameHandOverUs = 1000;

// The index of the element whose time (`timeOf`) is nearest `atUs` within kSameHandOverUs, or -1;
// `items` ascend by that time.
template <typename T, typename TimeOf>
int nearest(const std::vector<T>& items, int64_t atUs, TimeOf timeOf) {
  const auto after =
      std::lower_bound(items.begin(), items.end(), atUs, [&](const T& item, int64_t at) { return timeOf(item) < at; });
  int found = -1;
  int64_t best = kSameHandOverUs + 1;
  // Only the neighbours on either side of atUs can be nearest. On a tie the earlier one stays, and
  // 1000 us apart still matches while 1001 does not.
  for (auto it = after == items.begin() ? after : after - 1; it != items.end() && it <= after; ++it) {
    const int64_t apart = std::abs(timeOf(*it) - atUs);
    if (apart < best) {
      best = apart;
      found = static_cast<int>(it - items.begin());
    }
  }
  return found;
}

double msBetweenUs(int64_t fromUs, int64_t toUs) { return (toUs - fromUs) / 1000.0; }

// The hand-over whose capture the encoder was called with, -1 for a replay.
int handOverOf(const EncodeCall& call, const std::vector<HandOver>& handOvers) {
  return nearest(handOvers, call.captureUs, [](const HandOver& handOver) { return handOver.atUs; });
}

}  // namespace

EncoderBreakdown encoderStages(const Pairing& pairing, const std::vector<EncodeCall>& calls,
                               const std::vector<HandOver>& handOvers, const std::vector<Span>& measuredSpans) {
  EncoderBreakdown breakdown;
  const auto captureUs = [](const EncodeCall& call) { return call.captureUs; };
  const auto isReplay = [&](const EncodeCall& call) { return handOverOf(call, handOvers) < 0; };

  for (const PairedFrame& frame : pairing.frames) {
    if (!frame.paired) continue;
    const int64_t handedAt = frame.handOver.atUs;
    const int index = nearest(calls, handedAt, captureUs);
    // A frame whose call is not found or gave no output has no encode or send stage, so it is left
    // out of the breakdown.
    if (index < 0 || calls[index].outputUs < 0) continue;
    const EncodeCall& call = calls[index];
    EncoderStages stages;
    stages.handOver = msBetweenUs(frame.capture.acquireUs, handedAt);
    stages.queue = msBetweenUs(handedAt, call.startUs);
    stages.encode = msBetweenUs(call.startUs, call.outputUs);
    // The four stages share their end points, so they add up to lastPacketUs - acquireUs.
    stages.send = msBetweenUs(call.outputUs, frame.shown.lastPacketUs);
    // The encoder's last call started before the hand-over, if it was not over by then.
    for (int other = index - 1; other >= 0; --other) {
      if (calls[other].startUs > handedAt) continue;
      if (calls[other].busyUntilUs() > handedAt) {
        stages.busy = true;
        stages.behindReplay = isReplay(calls[other]);
        // This wait overlaps the queue stage and must not be added to it.
        stages.waitBehind = msBetweenUs(handedAt, calls[other].busyUntilUs());
      }
      break;
    }
    breakdown.frames.push_back(stages);
  }
  size_t replays = 0;
  int64_t measuredUs = 0;
  for (const Span& span : measuredSpans) {
    measuredUs += span.toUs - span.fromUs;
    for (const EncodeCall& call : calls) {
      // The span is half-open, so a call starting where two spans meet counts once.
      if (call.startUs < span.fromUs || call.startUs >= span.toUs || !isReplay(call)) continue;
      ++replays;
      if (call.outputUs >= 0) breakdown.replayEncodeMs.push_back(msBetweenUs(call.startUs, call.outputUs));
    }
  }
  // For example, 3 replays in 2,000,000 us give 1.5 per second.
  if (measuredUs > 0) breakdown.replaysPerSecond = replays * 1e6 / static_cast<double>(measuredUs);
  return breakdown;
}

double drawingsPerEncodedPicture(const std::set<uint32_t>& drawings, const std::vector<EncodeCall>& calls,
                                 const std::vector<HandOver>& handOvers, const std::map<int64_t, Capture>& captures) {
  size_t encoded = 0;
  for (const EncodeCall& call : calls) {
    const int handOver = call.outputUs < 0 ? -1 : handOverOf(call, handOvers);
    if (handOver < 0) continue;
    const auto capture = captures.find(handOvers[handOver].key);
    // Drawings are known by the low 32 bits of their time, hence the cast before the lookup.
    encoded += capture != captures.end() && drawings.count(static_cast<uint32_t>(capture->second.drawnUs)) != 0;
  }
  return encoded == 0 ? 0 : drawings.size() / static_cast<double>(encoded);
}

// Both ends count: a call busy from 100 to 200 is at work in a span from 200 to 300.
bool encoderAtWork(const std::vector<EncodeCall>& calls, const Span& span) {
  return std::any_of(calls.begin(), calls.end(), [&](const EncodeCall& call) {
    return call.startUs <= span.toUs && call.busyUntilUs() >= span.fromUs;
  });
}

}  // namespace glass_to_glass
