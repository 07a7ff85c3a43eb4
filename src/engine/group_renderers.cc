// Remote video of the group session controller's participants, the playout device of its
// subscriptions and its statistics.

#include <algorithm>
#include <utility>

#include "engine/group_session_controller.h"
#include "engine/group_session_internals.h"
#include "rtc_base/logging.h"

namespace halvo {

GroupSessionController::VideoRendererPlayer::VideoRendererPlayer(std::string userId,
                                                                 std::shared_ptr<FrameCallbackHub> callbacks)
    : userId_(std::move(userId)), callbacks_(std::move(callbacks)) {}

std::shared_ptr<IVideoRenderer> GroupSessionController::VideoRendererPlayer::swapRenderer(
    std::shared_ptr<IVideoRenderer> renderer) {
  return std::atomic_exchange(&renderer_, std::move(renderer));
}

void GroupSessionController::VideoRendererPlayer::renderVideoFrame(const std::shared_ptr<IVideoFrame>& frame) {
  const std::shared_ptr<IVideoRenderer> renderer = std::atomic_load(&renderer_);
  const int width = frame ? frame->width() : 0;
  const int height = frame ? frame->height() : 0;
  framesSeen_.fetch_add(1);
  bool log = false;
  int64_t count = 0;
  if (width != lastWidth_.load() || height != lastHeight_.load()) {
    lastWidth_.store(width);
    lastHeight_.store(height);
    frameCount_.store(0);
    log = true;
  } else {
    count = frameCount_.fetch_add(1) + 1;
    log = count % 300 == 1;
  }
  if (log) {
    RTC_LOG(LS_INFO) << "Participant " << userId_ << ": frame #" << count << " " << width << "x" << height
                     << (renderer ? " -> renderer" : " -> NO renderer (dropped)");
  }
  bool deliver = true;
  if (frame) {
    if (const std::shared_ptr<const RemoteVideoFrameCallback> callback = callbacks_->load()) {
      deliver = (*callback)(userId_, frame);
    }
  }
  if (renderer && deliver) renderer->renderFrame(frame);
}

void GroupSessionController::setParticipantRenderer(const std::string& userId,
                                                    std::shared_ptr<IVideoRenderer> renderer) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = participants_.find(userId);
  if (it == participants_.end()) {
    RTC_LOG(LS_WARNING) << "Participant " << userId << " not found for renderer setup";
    return;
  }
  const bool attached = renderer != nullptr;
  it->second->player->swapRenderer(std::move(renderer));
  RTC_LOG(LS_INFO) << "Participant " << userId << ": renderer " << (attached ? "attached" : "detached");
}

int GroupSessionController::setPlaybackDevice(const std::string& deviceId) {
  std::lock_guard<std::mutex> lock(mutex_);
  playbackDeviceId_ = deviceId;
  if (publishConfig_.playbackDeviceId != deviceId) {
    publishConfig_.playbackDeviceId = deviceId;
    if (publisher_) publisher_->updateConfig(publishConfig_);
  }
  int accepted = 0;
  int refused = 0;
  auto apply = [&](GroupSubscriber& subscriber) { (subscriber.setPlaybackDevice(deviceId) == 0 ? accepted : refused)++; };
  if (sharedPuller_) apply(*sharedPuller_);
  for (auto& [userId, participant] : participants_) {
    if (participant->puller) apply(*participant->puller);
  }
  if (refused == 0) {
    RTC_LOG(LS_INFO) << "Group playback device -> " << (deviceId.empty() ? "<system default>" : deviceId) << " ("
                     << accepted << " 个订阅器)";
    return 0;
  }
  RTC_LOG(LS_ERROR) << "setPlaybackDevice: " << refused << " 个订阅器换失败(成功 " << accepted << " 个)";
  return -1;
}

StreamStats GroupSessionController::toStreamStats(const StreamingStats& stats) {
  StreamStats out;
  out.width = stats.width;
  out.height = stats.height;
  out.fps = stats.fps;
  out.renderFps = stats.renderFps < 0 ? -1.0 : stats.renderFps;
  out.videoBitrateKbps = stats.videoBitrateKbps;
  out.audioBitrateKbps = stats.audioBitrateKbps;
  out.rttMs = stats.rttMs;
  // The record keeps a fraction; the pullers and pushers measure percent (-1 when unknown).
  out.lossRate = stats.lossPercent > 0 ? stats.lossPercent / 100.0 : 0.0;
  out.videoCodec = stats.videoCodec;
  out.audioCodec = stats.audioCodec;
  out.codecImplementation = stats.encoderName;
  out.decoderDetail = stats.decoderDetail;
  out.remoteAddress = stats.serverHost;
  out.remotePort = stats.serverPort;
  out.transportProtocol = stats.transport;
  out.jitterMs = stats.jitterMs > 0 ? static_cast<double>(stats.jitterMs) : -1.0;
  out.packetsLost = stats.videoPacketsLost;
  out.packets = stats.videoPackets;
  out.nackCount = stats.nackCount;
  out.retransmittedPackets = stats.retransmittedPackets;
  out.remoteReportTimeMs = stats.remoteReportTimeMs;
  out.audioLevel = stats.audioLevel;
  out.framesDecoded = static_cast<uint64_t>(std::max<int64_t>(stats.framesDecoded, 0));
  out.audioPacketsReceived = static_cast<uint64_t>(std::max<int64_t>(stats.audioPackets, 0));
  out.targetBitrateKbps = stats.targetBitrateKbps;
  out.videoBytesSent = static_cast<int64_t>(stats.videoBytesSent);
  out.audioBytesSent = static_cast<int64_t>(stats.audioBytesSent);
  out.videoBytesReceived = static_cast<int64_t>(stats.videoBytesReceived);
  out.audioBytesReceived = static_cast<int64_t>(stats.audioBytesReceived);
  out.freezeDurationMs = stats.freezeDurationMs;
  out.audioInterruptionMs = stats.interruptionDurationMs;
  return out;
}

GroupSessionController::Stats GroupSessionController::collectStats() {
  std::lock_guard<std::mutex> lock(mutex_);
  Stats out;
  if (publisher_) {
    publisher_->requestStats();
    out.local = toStreamStats(publisher_->getStats());
  }
  for (auto& [userId, participant] : participants_) {
    if (!participant->puller) continue;
    StreamStats record = toStreamStats(participant->puller->stats());
    record.userId = userId;
    if (out.downlink.codecImplementation.empty()) out.downlink = record;
    out.users[userId] = std::move(record);
  }
  if (!sharedPuller_) {
    for (auto& [userId, participant] : participants_) {
      participant->smallStreamFlowing = false;
      participant->lastBigCounter = -1;
      participant->lastSmallCounter = -1;
    }
    return out;
  }
  out.downlink = toStreamStats(sharedPuller_->stats());
  const std::vector<StreamingStats> perSlot = sharedPuller_->slotStats();
  const int n = static_cast<int>(std::min(slots_.size(), perSlot.size()));
  for (int i = 0; i < n; ++i) {
    const std::string& name = slots_[i];
    if (name.empty() || name.find(kSmallStreamSuffix) != std::string::npos || perSlot[i].videoPackets < 0) continue;
    StreamStats record = toStreamStats(perSlot[i]);
    record.userId = name;
    out.users[name] = std::move(record);
  }
  for (auto& [userId, participant] : participants_) {
    ParticipantRecord& p = *participant;
    if (p.smallSlot < 0 || p.bigSlot < 0 || p.smallSlot >= n || p.bigSlot >= n) {
      p.smallStreamFlowing = false;
      p.lastBigCounter = -1;
      p.lastSmallCounter = -1;
      continue;
    }
    const int64_t bigCounter = perSlot[p.bigSlot].framesDecoded;
    const int64_t smallCounter = perSlot[p.smallSlot].framesDecoded;
    const bool bigFlowing = p.lastBigCounter >= 0 && bigCounter > p.lastBigCounter;
    const bool smallGrew = p.lastSmallCounter >= 0 && smallCounter > p.lastSmallCounter;
    if (!smallGrew && bigFlowing) {
      p.smallStreamFlowing = false;
    } else if (smallGrew && !bigFlowing) {
      p.smallStreamFlowing = true;
    }
    p.lastBigCounter = bigCounter;
    p.lastSmallCounter = smallCounter;
    const StreamingStats& small = perSlot[p.smallSlot];
    const auto entry = out.users.find(userId);
    if (!p.smallStreamFlowing || small.videoPackets < 0 || entry == out.users.end()) continue;
    const StreamStats converted = toStreamStats(small);
    StreamStats& target = entry->second;
    target.width = converted.width;
    target.height = converted.height;
    target.fps = converted.fps;
    target.renderFps = converted.renderFps;
    target.videoBitrateKbps = converted.videoBitrateKbps;
    target.videoCodec = converted.videoCodec;
    target.codecImplementation = converted.codecImplementation;
    target.decoderDetail = converted.decoderDetail;
    target.framesDecoded = converted.framesDecoded;
    target.freezeDurationMs = converted.freezeDurationMs;
  }
  return out;
}

}  // namespace halvo
