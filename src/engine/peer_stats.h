#ifndef TOVRELA_SRC_ENGINE_PEER_STATS_H_
#define TOVRELA_SRC_ENGINE_PEER_STATS_H_

#include <cstdint>
#include <memory>
#include <string>

#include "api/stats/rtc_stats_report.h"
#include "halvo/stream_stats.h"
#include "halvo/video_renderer.h"

namespace halvo {

// Condenses the standard statistics reports of one peer connection into a receive and a send
// `StreamStats`, keeping between reports what bitrates, the rendered frame rate and the codec texts
// need: byte totals, the previous report time, the camera renderer and its count, and the last
// known codec and implementation names.
// Used by one thread at a time (the peer connection's signaling thread); not locked.
class PeerStatsCollector {
 public:
  // `logPrefix` starts the uplink change line ("PeerHolder [peer").
  explicit PeerStatsCollector(std::string logPrefix);

  // `nowMs` is the caller's monotonic clock; `renderer` is the camera renderer of this moment (may
  // be null). Fills both records from the defaults; `receive` gets `peerId` as its user id.
  void convert(const webrtc::RTCStatsReport& report, int64_t nowMs, const std::string& peerId,
               const std::shared_ptr<IVideoRenderer>& renderer, StreamStats* receive,
               StreamStats* send);

 private:
  struct ByteTotal {
    int64_t previous = 0;
  };

  const std::string logPrefix_;
  int64_t lastReportMs_ = 0;  // 0 before the first report
  ByteTotal videoReceived_, audioReceived_, videoSent_, audioSent_;
  const void* lastRenderer_ = nullptr;
  int64_t lastRenderedCount_ = -1;
  std::string lastOutVideoCodec_, lastOutAudioCodec_, lastEncoder_;
  std::string lastInVideoCodec_, lastInAudioCodec_, lastDecoder_;
  std::string loggedUplinkCodec_, loggedUplinkEncoder_;
};

}  // namespace halvo

#endif  // TOVRELA_SRC_ENGINE_PEER_STATS_H_
