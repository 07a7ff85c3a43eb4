#include "c_api/session_qoe.h"

#include <cmath>
#include <optional>

#include "c_api/session_tasks.h"

namespace halvo::capi {
namespace {

std::optional<int32_t> atLeastOne(int value) {
  if (value >= 1) return value;
  return std::nullopt;
}

std::optional<int32_t> roundedRate(double fps) {
  if (fps > 0) return static_cast<int32_t>(std::floor(fps + 0.5));
  return std::nullopt;
}

std::optional<double> positive(double value) {
  if (value > 0) return value;
  return std::nullopt;
}

std::optional<double> notNegative(double value) {
  if (value >= 0) return value;
  return std::nullopt;
}

}  // namespace

qoe::QoePeriodSample buildStreamingQoeSample(const StreamingQoeReadings& r) {
  qoe::QoePeriodSample s;
  s.videoFps = atLeastOne(r.stats.fps);
  s.videoWidth = atLeastOne(r.stats.width);
  s.videoHeight = atLeastOne(r.stats.height);
  s.videoBitrateKbps = atLeastOne(r.stats.videoBitrateKbps);
  s.audioBitrateKbps = atLeastOne(r.stats.audioBitrateKbps);
  s.rttMs = positive(r.stats.rttMs);
  s.lossPercent = notNegative(r.stats.lossPercent);
  if (r.stats.jitterMs >= 0) s.jitterMs = r.stats.jitterMs;
  s.videoFreezeMs = notNegative(r.stats.freezeDurationMs);
  s.audioFreezeMs = notNegative(r.stats.interruptionDurationMs);
  s.codecImplementation = r.stats.encoderName;
  s.videoCodec = r.stats.videoCodec;
  s.audioCodec = r.stats.audioCodec;
  s.mediaRemoteIp = r.stats.serverHost;
  if (r.stats.serverPort > 0) s.mediaRemotePort = r.stats.serverPort;
  s.mediaTransport = r.stats.transport;
  s.qualityLimitation = r.stats.qualityLimitationReason;
  s.networkType = r.networkType;
  s.windowMs = r.sampleIntervalMs;
  s.appCpu = notNegative(r.usage.processCpuPercent);
  s.systemCpu = notNegative(r.usage.systemCpuPercent);
  s.memoryMb = notNegative(r.usage.workingSetMiB);
  if (r.usage.threadCount >= 0) s.threadCount = r.usage.threadCount;
  return s;
}

qoe::QoePublishSnapshot makeQoePublishSnapshot(const PublishStatus& status) {
  qoe::QoePublishSnapshot snapshot;
  snapshot.valid = status.known;
  snapshot.publishingAudio = status.audioPublishing;
  snapshot.publishingVideo = status.videoPublishing;
  snapshot.publishingOther = status.screenPublishing;
  snapshot.remoteVideoStreams = status.remoteVideoCount;
  snapshot.remoteAudioStreams = status.remoteAudioCount;
  snapshot.alone = status.alone != 0;
  return snapshot;
}

qoe::CallQoeSample buildCallQoeSample(const EngineQoeReadings& r) {
  qoe::CallQoeSample s;
  s.sendVideoBitrateKbps = atLeastOne(r.local.videoBitrateKbps);
  s.sendAudioBitrateKbps = atLeastOne(r.local.audioBitrateKbps);
  s.sendVideoFps = roundedRate(r.local.fps);
  s.sendVideoWidth = atLeastOne(r.local.width);
  s.sendVideoHeight = atLeastOne(r.local.height);
  s.rttMs = positive(r.local.rttMs);
  if (r.local.lossRate >= 0) s.uplinkLoss = r.oneToOne ? r.local.lossRate * 100 : r.local.lossRate;
  s.sendVideoCodec = r.local.videoCodec;
  s.sendAudioCodec = r.local.audioCodec;
  s.encoderName = r.local.codecImplementation;
  s.mediaRemoteIp = r.local.remoteAddress;
  if (r.local.remotePort > 0) s.mediaRemotePort = r.local.remotePort;
  s.mediaTransport = r.local.transportProtocol;

  s.publish = makeQoePublishSnapshot(r.publish);
  s.targetVideoBitrateKbps = atLeastOne(r.publish.videoBitrateKbps);
  s.decoderStrategy = r.decoderMode;

  s.downlinkVideoBitrateKbps = atLeastOne(r.downlink.videoBitrateKbps);
  s.downlinkAudioBitrateKbps = atLeastOne(r.downlink.audioBitrateKbps);
  s.downlinkVideoFps = roundedRate(r.downlink.fps);
  s.downlinkVideoWidth = atLeastOne(r.downlink.width);
  s.downlinkVideoHeight = atLeastOne(r.downlink.height);
  if (!r.oneToOne) s.downlinkLoss = notNegative(r.downlink.lossRate);
  s.downlinkVideoCodec = r.downlink.videoCodec;
  s.downlinkAudioCodec = r.downlink.audioCodec;
  s.downlinkDecoderName = r.downlink.codecImplementation;
  s.downlinkDecoderFallback = r.downlink.decoderDetail;
  s.downlinkPacketsLost = r.downlink.packetsLost;
  s.downlinkPacketsReceived = r.downlink.packets;
  s.downlinkVideoFreezeMs = r.downlink.freezeDurationMs;
  s.downlinkAudioFreezeMs = r.downlink.audioInterruptionMs;

  for (const StreamStats& remote : r.remotes) {
    qoe::RemoteStreamQoeSample stream;
    stream.peerId = remote.userId;
    stream.videoBitrateKbps = atLeastOne(remote.videoBitrateKbps);
    stream.audioBitrateKbps = atLeastOne(remote.audioBitrateKbps);
    stream.videoFps = roundedRate(remote.fps);
    stream.videoWidth = atLeastOne(remote.width);
    stream.videoHeight = atLeastOne(remote.height);
    stream.rttMs = positive(remote.rttMs);
    if (!r.oneToOne) stream.loss = notNegative(remote.lossRate);
    stream.videoCodec = remote.videoCodec;
    stream.decoderName = remote.codecImplementation;
    stream.decoderFallback = remote.decoderDetail;
    stream.packetsLost = remote.packetsLost;
    stream.packetsReceived = remote.packets;
    stream.videoFreezeMs = remote.freezeDurationMs;
    stream.audioFreezeMs = remote.audioInterruptionMs;
    s.remoteStreams.push_back(std::move(stream));
  }

  s.networkType = r.networkType;
  s.sampleIntervalMs = r.sampleIntervalMs;
  s.appCpu = notNegative(r.usage.processCpuPercent);
  s.systemCpu = notNegative(r.usage.systemCpuPercent);
  s.memoryMb = notNegative(r.usage.workingSetMiB);
  return s;
}

}  // namespace halvo::capi
