#include "engine/peer_stats.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "api/stats/rtcstats_objects.h"
#include "engine/stats_codec_name.h"
#include "rtc_base/logging.h"

namespace halvo {
namespace {

std::string codecName(const webrtc::RTCStatsReport& report, const webrtc::RTCRTPStreamStats& stream) {
  return codecNameFromStats(report, stream);
}

bool isType(const webrtc::RTCStats& stats, const char* type) {
  return std::strcmp(stats.type(), type) == 0;
}

// Keeps the last non-empty text: a report without a codec object does not blank the name.
const std::string& remember(const std::string& fresh, std::string* lastKnown) {
  if (!fresh.empty()) *lastKnown = fresh;
  return *lastKnown;
}

const char* orNone(const std::string& text) { return text.empty() ? "<none>" : text.c_str(); }

}  // namespace

std::string codecNameFromStats(const webrtc::RTCStatsReport& report, const webrtc::RTCRTPStreamStats& stream) {
  if (!stream.codec_id.is_defined()) return "";
  const webrtc::RTCStats* object = report.Get(*stream.codec_id);
  if (object == nullptr || std::strcmp(object->type(), webrtc::RTCCodecStats::kType) != 0) return "";
  const auto& codec = object->cast_to<webrtc::RTCCodecStats>();
  if (!codec.mime_type.is_defined()) return "";
  const std::string& mime = *codec.mime_type;
  size_t slash = mime.find('/');
  return slash == std::string::npos ? mime : mime.substr(slash + 1);
}

PeerStatsCollector::PeerStatsCollector(std::string logPrefix) : logPrefix_(std::move(logPrefix)) {}

void PeerStatsCollector::convert(const webrtc::RTCStatsReport& report, int64_t nowMs,
                                 const std::string& peerId,
                                 const std::shared_ptr<IVideoRenderer>& renderer,
                                 StreamStats* receive, StreamStats* send) {
  const int64_t elapsed = lastReportMs_ == 0 ? 0 : nowMs - lastReportMs_;
  *receive = StreamStats();
  *send = StreamStats();
  receive->userId = peerId;

  bool hasVideoReceived = false, hasAudioReceived = false, hasVideoSent = false, hasAudioSent = false;
  int64_t videoReceived = 0, audioReceived = 0, videoSent = 0, audioSent = 0;
  std::string inVideoCodec, inAudioCodec, decoder, outVideoCodec, outAudioCodec, encoder;

  // Inbound streams.
  bool anyLost = false, anyReceived = false, anyJitter = false;
  int64_t lostSum = 0, receivedSum = 0;
  double jitterMax = 0;
  for (const webrtc::RTCStats& stats : report) {
    if (!isType(stats, webrtc::RTCInboundRTPStreamStats::kType)) continue;
    const auto& in = stats.cast_to<webrtc::RTCInboundRTPStreamStats>();
    if (!in.kind.is_defined()) continue;
    if (*in.kind == "video") {
      // Of several video streams (camera and screen) the last one describes the video. This stack
      // lists a receiver before its first packet; one that has had none is no stream yet, so an idle
      // camera never hides the screen.
      const bool received = !in.packets_received.is_defined() || *in.packets_received > 0;
      if (received) {
        if (in.frames_per_second.is_defined()) receive->fps = *in.frames_per_second;
        if (in.frame_width.is_defined()) receive->width = static_cast<int>(*in.frame_width);
        if (in.frame_height.is_defined()) receive->height = static_cast<int>(*in.frame_height);
        if (in.frames_decoded.is_defined()) receive->framesDecoded = *in.frames_decoded;
        if (in.total_freezes_duration.is_defined()) {
          receive->freezeDurationMs = *in.total_freezes_duration * 1000.0;
        }
        if (in.decoder_implementation.is_defined()) decoder = *in.decoder_implementation;
      }
      if (in.bytes_received.is_defined()) {
        videoReceived += static_cast<int64_t>(*in.bytes_received);
        hasVideoReceived = true;
      }
      std::string codec = codecName(report, in);
      if (!codec.empty()) inVideoCodec = codec;
    } else if (*in.kind == "audio") {
      if (in.bytes_received.is_defined()) {
        audioReceived = static_cast<int64_t>(*in.bytes_received);
        hasAudioReceived = true;
      }
      if (in.packets_received.is_defined()) receive->audioPacketsReceived = *in.packets_received;
      if (in.audio_level.is_defined()) receive->audioLevel = *in.audio_level;
      if (in.total_interruption_duration.is_defined()) {
        receive->audioInterruptionMs = *in.total_interruption_duration * 1000.0;
      }
      std::string codec = codecName(report, in);
      if (!codec.empty()) inAudioCodec = codec;
    }
    if (in.jitter.is_defined()) {
      jitterMax = anyJitter ? std::max(jitterMax, *in.jitter) : *in.jitter;
      anyJitter = true;
    }
    if (in.packets_lost.is_defined()) {
      lostSum += *in.packets_lost;
      anyLost = true;
    }
    if (in.packets_received.is_defined()) {
      receivedSum += *in.packets_received;
      anyReceived = true;
    }
    if (in.nack_count.is_defined()) receive->nackCount += *in.nack_count;
    // This stack's inbound statistics carry no retransmitted-packet counter: it stays 0.
  }
  if (anyJitter) receive->jitterMs = jitterMax * 1000.0;
  if (anyLost) receive->packetsLost = std::max<int64_t>(lostSum, 0);
  if (anyReceived) receive->packets = receivedSum;

  // Outbound streams.
  bool anySent = false;
  int64_t sentSum = 0;
  for (const webrtc::RTCStats& stats : report) {
    if (!isType(stats, webrtc::RTCOutboundRTPStreamStats::kType)) continue;
    const auto& out = stats.cast_to<webrtc::RTCOutboundRTPStreamStats>();
    if (out.kind.is_defined() && *out.kind == "video") {
      if (out.frames_per_second.is_defined()) send->fps = *out.frames_per_second;
      if (out.frame_width.is_defined()) send->width = static_cast<int>(*out.frame_width);
      if (out.frame_height.is_defined()) send->height = static_cast<int>(*out.frame_height);
      if (out.target_bitrate.is_defined()) send->targetBitrateKbps = *out.target_bitrate / 1000.0;
      if (out.bytes_sent.is_defined()) {
        videoSent += static_cast<int64_t>(*out.bytes_sent);
        hasVideoSent = true;
      }
      if (out.encoder_implementation.is_defined() && !out.encoder_implementation->empty()) {
        encoder = *out.encoder_implementation;
      }
      std::string codec = codecName(report, out);
      if (!codec.empty()) outVideoCodec = codec;
    } else if (out.kind.is_defined() && *out.kind == "audio") {
      if (out.bytes_sent.is_defined()) {
        audioSent = static_cast<int64_t>(*out.bytes_sent);
        hasAudioSent = true;
      }
      std::string codec = codecName(report, out);
      if (!codec.empty()) outAudioCodec = codec;
    }
    if (out.packets_sent.is_defined()) {
      sentSum += *out.packets_sent;
      anySent = true;
    }
  }
  if (anySent) send->packets = sentSum;

  receive->videoCodec = remember(inVideoCodec, &lastInVideoCodec_);
  receive->audioCodec = remember(inAudioCodec, &lastInAudioCodec_);
  receive->codecImplementation = remember(decoder, &lastDecoder_);
  send->videoCodec = remember(outVideoCodec, &lastOutVideoCodec_);
  send->audioCodec = remember(outAudioCodec, &lastOutAudioCodec_);
  send->codecImplementation = remember(encoder, &lastEncoder_);

  if (send->videoCodec != loggedUplinkCodec_ || send->codecImplementation != loggedUplinkEncoder_) {
    loggedUplinkCodec_ = send->videoCodec;
    loggedUplinkEncoder_ = send->codecImplementation;
    RTC_LOG(LS_WARNING) << logPrefix_ << "]: uplink codec=" << orNone(send->videoCodec)
                        << " encoder=" << orNone(send->codecImplementation)
                        << " audio=" << orNone(send->audioCodec);
  }

  // What the peer reports about our streams.
  bool anyRemoteLost = false;
  int64_t remoteLost = 0;
  for (const webrtc::RTCStats& stats : report) {
    if (!isType(stats, webrtc::RTCRemoteInboundRtpStreamStats::kType)) continue;
    const auto& remote = stats.cast_to<webrtc::RTCRemoteInboundRtpStreamStats>();
    if (remote.round_trip_time.is_defined()) {
      send->rttMs = std::max(send->rttMs, *remote.round_trip_time * 1000.0);
    }
    if (remote.fraction_lost.is_defined() && *remote.fraction_lost >= 0) {
      send->lossRate = std::max(send->lossRate, *remote.fraction_lost);
    }
    if (remote.packets_lost.is_defined()) {
      remoteLost += std::max<int64_t>(*remote.packets_lost, 0);
      anyRemoteLost = true;
    }
    send->remoteReportTimeMs =
        std::max(send->remoteReportTimeMs, static_cast<double>(remote.timestamp_us()) / 1000.0);
  }
  if (anyRemoteLost) send->packetsLost = remoteLost;

  // Local audio sources; video sources carry no level.
  for (const webrtc::RTCStats& stats : report) {
    if (!isType(stats, webrtc::RTCAudioSourceStats::kType)) continue;
    const auto& source = static_cast<const webrtc::RTCMediaSourceStats&>(stats);
    if (!source.kind.is_defined() || *source.kind != "audio") continue;
    const auto& audio = static_cast<const webrtc::RTCAudioSourceStats&>(stats);
    if (audio.audio_level.is_defined()) {
      send->audioLevel = std::max(send->audioLevel, *audio.audio_level);
    }
  }

  // The selected pair is the last nominated one; its round-trip time, else that of the first pair
  // that has one.
  const webrtc::RTCIceCandidatePairStats* selected = nullptr;
  bool haveNominatedRtt = false, haveAnyRtt = false;
  double nominatedRtt = 0, firstRtt = 0;
  for (const webrtc::RTCStats& stats : report) {
    if (!isType(stats, webrtc::RTCIceCandidatePairStats::kType)) continue;
    const auto& pair = stats.cast_to<webrtc::RTCIceCandidatePairStats>();
    const bool nominated = pair.nominated.is_defined() && *pair.nominated;
    if (nominated) selected = &pair;
    if (!pair.current_round_trip_time.is_defined()) continue;
    if (nominated) {
      nominatedRtt = *pair.current_round_trip_time * 1000.0;
      haveNominatedRtt = true;
    }
    if (!haveAnyRtt) {
      firstRtt = *pair.current_round_trip_time * 1000.0;
      haveAnyRtt = true;
    }
  }
  if (haveNominatedRtt || haveAnyRtt) {
    const double rtt = haveNominatedRtt ? nominatedRtt : firstRtt;
    receive->rttMs = rtt;
    if (send->rttMs <= 0) send->rttMs = rtt;
  }
  if (selected != nullptr) {
    if (selected->remote_candidate_id.is_defined()) {
      const webrtc::RTCStats* object = report.Get(*selected->remote_candidate_id);
      if (object != nullptr && isType(*object, webrtc::RTCRemoteIceCandidateStats::kType)) {
        const auto& candidate = static_cast<const webrtc::RTCIceCandidateStats&>(*object);
        for (StreamStats* record : {receive, send}) {
          if (candidate.address.is_defined()) {
            record->remoteAddress = *candidate.address;
          } else if (candidate.ip.is_defined()) {
            record->remoteAddress = *candidate.ip;
          }
          if (candidate.port.is_defined()) record->remotePort = *candidate.port;
          if (candidate.protocol.is_defined()) record->transportProtocol = *candidate.protocol;
          if (candidate.candidate_type.is_defined()) {
            record->remoteCandidateType = *candidate.candidate_type;
          }
        }
      }
    }
    if (selected->local_candidate_id.is_defined()) {
      const webrtc::RTCStats* object = report.Get(*selected->local_candidate_id);
      if (object != nullptr && isType(*object, webrtc::RTCLocalIceCandidateStats::kType)) {
        const auto& candidate = static_cast<const webrtc::RTCIceCandidateStats&>(*object);
        if (candidate.candidate_type.is_defined()) {
          receive->localCandidateType = *candidate.candidate_type;
          send->localCandidateType = *candidate.candidate_type;
        }
      }
    }
  }

  // Bits per millisecond are kilobits per second.
  auto bitrate = [elapsed](bool present, int64_t total, const ByteTotal& last, int* kbps) {
    if (!present || elapsed < 1 || total < last.previous) return;
    *kbps = static_cast<int>((total - last.previous) * 8 / elapsed);
  };
  bitrate(hasVideoReceived, videoReceived, videoReceived_, &receive->videoBitrateKbps);
  bitrate(hasAudioReceived, audioReceived, audioReceived_, &receive->audioBitrateKbps);
  bitrate(hasVideoSent, videoSent, videoSent_, &send->videoBitrateKbps);
  bitrate(hasAudioSent, audioSent, audioSent_, &send->audioBitrateKbps);
  receive->videoBytesReceived = videoReceived;
  receive->audioBytesReceived = audioReceived;
  send->videoBytesSent = videoSent;
  send->audioBytesSent = audioSent;

  if (renderer) {
    const int64_t count = renderer->reservedValue();
    if (count >= 0 && renderer.get() == lastRenderer_ && lastRenderedCount_ >= 0 &&
        lastRenderedCount_ <= count && elapsed > 0) {
      receive->renderFps = static_cast<double>(count - lastRenderedCount_) * 1000.0 /
                           static_cast<double>(elapsed);
    }
    lastRenderer_ = renderer.get();
    lastRenderedCount_ = count;
  } else {
    lastRenderer_ = nullptr;
    lastRenderedCount_ = -1;
  }

  if (hasVideoReceived) videoReceived_.previous = videoReceived;
  if (hasAudioReceived) audioReceived_.previous = audioReceived;
  if (hasVideoSent) videoSent_.previous = videoSent;
  if (hasAudioSent) audioSent_.previous = audioSent;
  lastReportMs_ = nowMs;
}

}  // namespace halvo
