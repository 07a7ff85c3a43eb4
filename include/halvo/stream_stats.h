#ifndef HALVO_STREAM_STATS_H_
#define HALVO_STREAM_STATS_H_

#include <cstdint>
#include <string>

namespace halvo {

// Statistics of one media stream as the engine reports them. Fields marked "not measured: -1" keep
// -1 until a report measures them; other numbers start at 0 and texts empty. A plain value, copied
// freely between threads.
struct StreamStats {
  std::string userId;  // remote user or peer; empty for a local record
  int width = 0;
  int height = 0;
  double fps = 0;
  double renderFps = -1;  // frames rendered per second; not measured: -1
  int videoBitrateKbps = 0;
  int audioBitrateKbps = 0;
  double rttMs = 0;
  double lossRate = 0;  // fraction of packets lost, 0..1
  std::string videoCodec;
  std::string audioCodec;
  std::string codecImplementation;  // encoder or decoder implementation
  std::string decoderDetail;        // not filled by peer connections
  std::string remoteAddress;        // remote ICE candidate of the pair in use
  int remotePort = 0;
  std::string transportProtocol;
  std::string localCandidateType;
  std::string remoteCandidateType;
  double jitterMs = -1;        // not measured: -1
  int64_t packetsLost = -1;    // not measured: -1
  int64_t packets = -1;        // received or sent; not measured: -1
  int64_t nackCount = 0;
  int64_t retransmittedPackets = 0;
  double remoteReportTimeMs = -1;  // latest report of the remote side; not measured: -1
  double audioLevel = -1;          // not measured: -1
  uint64_t framesDecoded = 0;
  uint64_t audioPacketsReceived = 0;
  double targetBitrateKbps = 0;
  int64_t videoBytesSent = 0;
  int64_t audioBytesSent = 0;
  int64_t videoBytesReceived = 0;
  int64_t audioBytesReceived = 0;
  double freezeDurationMs = -1;     // not measured: -1
  double audioInterruptionMs = -1;  // not measured: -1
};

}  // namespace halvo

#endif  // HALVO_STREAM_STATS_H_
