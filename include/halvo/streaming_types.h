#ifndef HALVO_STREAMING_TYPES_H_
#define HALVO_STREAMING_TYPES_H_

#include <cstdint>
#include <string>

namespace halvo {

// State of a publish or a playback as the streaming listeners see it.
enum class StreamingState : int32_t { IDLE = 0, CONNECTING = 1, STREAMING = 2, RECONNECTING = 3, STOPPED = 4, FAILED = 5 };

inline const char* streamingStateName(StreamingState state) {
  switch (state) {
    case StreamingState::IDLE: return "IDLE";
    case StreamingState::CONNECTING: return "CONNECTING";
    case StreamingState::STREAMING: return "STREAMING";
    case StreamingState::RECONNECTING: return "RECONNECTING";
    case StreamingState::STOPPED: return "STOPPED";
    case StreamingState::FAILED: return "FAILED";
  }
  return "?";
}

struct StreamingError {
  int32_t type = 0;  // 0 publishing or general, 2 video (camera, preview), 3 encoder, 4 audio capture
  std::string message;
  int32_t code = 0;    // HalvoErrorCode when one applies
  int32_t detail = 0;  // the underlying component's own code
};

// Statistics of a publish or a playback; -1 and -1.0 mean not measured.
struct StreamingStats {
  int64_t bitrateBps = 0;
  int32_t videoBitrateKbps = 0;
  int32_t audioBitrateKbps = 0;
  int32_t fps = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t renderFps = -1;
  int32_t totalBitrateKbps = -1;
  int64_t stallDurationMs = -1;
  int32_t stallCount = -1;
  double rttMs = 0.0;
  double lossPercent = -1.0;
  int32_t jitterMs = 0;
  int64_t videoPacketsLost = -1;
  int64_t videoPackets = -1;
  int64_t nackCount = 0;
  int64_t retransmittedPackets = 0;
  int64_t framesDecoded = 0;
  int64_t audioPackets = 0;
  double audioLevel = -1.0;
  int32_t targetBitrateKbps = 0;
  double remoteReportTimeMs = -1.0;
  uint64_t videoBytesSent = 0;
  uint64_t audioBytesSent = 0;
  uint64_t videoBytesReceived = 0;
  uint64_t audioBytesReceived = 0;
  double freezeDurationMs = -1.0;
  double interruptionDurationMs = -1.0;
  std::string videoCodec;
  std::string audioCodec;
  std::string decoderDetail;
  std::string encoderName;
  std::string serverHost;
  int32_t serverPort = 0;
  std::string transport;
  std::string qualityLimitationReason;
  int64_t spareInt64 = -1;
  bool spareFlag = false;
  int32_t spareInt32 = 1;
};

// The publish configuration shared by the streaming manager, its sessions and the pushers.
struct StreamingConfig {
  int width = 1280;
  int height = 720;
  int fps = 30;
  int keyFrameIntervalSeconds = 2;
  int videoBitrate = 2500000;  // bits per second
  int minVideoBitrateKbps = 100;
  int maxVideoBitrateKbps = 4000;
  bool hardwareEncoderPreferred = false;  // copied into the encoder configuration
  bool lowStreamEnabled = false;
  bool lowStreamNegotiate = false;
  int lowStreamWidth = 0;
  int lowStreamHeight = 0;
  int lowStreamFps = 10;
  int lowStreamBitrate = 100000;
  int lowStreamMinBitrateKbps = 50;
  int audioBitrate = 128000;
  int audioSampleRate = 44100;
  bool stereo = true;
  int audioSourceType = 0;
  bool useDeviceMixer = false;
  bool conferencePublish = false;
  std::string audioDeviceId;
  std::string playbackDeviceId;
  std::string xorKey;  // hex text; empty means no payload scrambling
  int audioCodec = 0;  // 0 AAC, 1 Opus
  int cameraFacing = 1;
  int protocol = 0;  // 0 RTMP, 1 WHIP
  int retryLimit = 6;  // retries after the first connection attempt
  int64_t retryIntervalMs = 4000;
  std::string host;
  int port = 0;
  std::string appName;
  std::string streamName;
  std::string streamKey;
  std::string token;
  std::string vhost;
  std::string authExpiry;
  std::string authToken;
  bool enableTarvik = false;
  std::string rsName;
  bool useLocalServer = false;
};

}  // namespace halvo

#endif  // HALVO_STREAMING_TYPES_H_
