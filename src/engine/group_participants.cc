// Participants of the group session controller: adding, replacing and removing them, their
// publishing and receive switches, and the choice between their big and small streams.

#include <utility>

#include "engine/group_session_controller.h"
#include "engine/group_session_internals.h"
#include "rtc_base/logging.h"

namespace halvo {
namespace {

std::string slotPair(int bigSlot, int smallSlot) {
  return " (槽 " + std::to_string(bigSlot) + "/" + std::to_string(smallSlot) + ")";
}

}  // namespace

void GroupSessionController::addParticipant(const std::string& userId, const std::string& playUrl,
                                            const std::string& vhost, int lowStreamAvailable, bool publishing) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (disposed_) return;
  bool wasSubscribed = false;
  const auto it = participants_.find(userId);
  if (it != participants_.end()) {
    ParticipantRecord& existing = *it->second;
    if (existing.playUrl == playUrl && existing.vhost == vhost) {
      RTC_LOG(LS_WARNING) << "Participant " << userId << " already exists";
      if (existing.lowStreamAvailable != lowStreamAvailable) {
        existing.lowStreamAvailable = lowStreamAvailable;
        applyStreamType(existing);
      }
      if (existing.publishing != publishing) {
        existing.publishing = publishing;
        reconcileSubscription(existing, kNotPublishing);
      }
      return;
    }
    wasSubscribed = subscribed(existing);
    RTC_LOG(LS_WARNING) << "Participant " << userId << " re-published, resubscribing: " << groupLogUrl(existing.playUrl)
                        << " -> " << groupLogUrl(playUrl);
    removeLocked(userId);
  }
  RTC_LOG(LS_INFO) << "Adding group participant: " << userId << ", playUrl=" << groupLogUrl(playUrl);
  auto record = std::make_unique<ParticipantRecord>();
  record->userId = userId;
  record->playUrl = playUrl;
  record->vhost = vhost;
  record->lowStreamAvailable = lowStreamAvailable;
  record->publishing = publishing;
  record->receiveAudio = defaultReceiveAudio_;
  record->receiveVideo = defaultReceiveVideo_;
  record->player = std::make_shared<VideoRendererPlayer>(userId, frameCallbacks_);
  ParticipantRecord& participant = *record;
  participants_[userId] = std::move(record);
  chooseConnection(participant, wasSubscribed);
}

void GroupSessionController::removeParticipant(const std::string& userId) {
  std::lock_guard<std::mutex> lock(mutex_);
  removeLocked(userId);
}

void GroupSessionController::removeLocked(const std::string& userId) {
  const auto it = participants_.find(userId);
  if (it == participants_.end()) {
    RTC_LOG(LS_WARNING) << "Participant " << userId << " not found";
    return;
  }
  RTC_LOG(LS_INFO) << "Removing group participant: " << userId;
  ParticipantRecord& participant = *it->second;
  const bool anchor = !anchorUserId_.empty() && userId == anchorUserId_;
  const int bigSlot = participant.bigSlot;
  const int smallSlot = participant.smallSlot;
  if (sharedPuller_) {
    if (bigSlot >= 0) sharedPuller_->setSlotPreviewPlayer(bigSlot, nullptr);
    if (smallSlot >= 0) sharedPuller_->setSlotPreviewPlayer(smallSlot, nullptr);
  }
  closeOwnPuller(participant, true);
  participants_.erase(it);
  if (anchor) {
    rebuildSubscription();
  } else {
    releaseSlot(bigSlot);
    releaseSlot(smallSlot);
  }
  RTC_LOG(LS_INFO) << "Participant removed: " << userId;
}

void GroupSessionController::setParticipantPublishing(const std::string& userId, bool publishing) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = participants_.find(userId);
  if (it == participants_.end() || it->second->publishing == publishing) return;
  it->second->publishing = publishing;
  RTC_LOG(LS_INFO) << "参与者 " << userId << (publishing ? " 开始推流,订阅" : " 停止推流,关闭这一路");
  reconcileSubscription(*it->second, kNotPublishing);
}

void GroupSessionController::setParticipantReceive(const std::string& userId, bool audio, bool video) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = participants_.find(userId);
  if (it == participants_.end()) return;
  it->second->receiveAudio = audio;
  it->second->receiveVideo = video;
  applyReceiveSwitches(*it->second);
  reconcileSubscription(*it->second, kReceiveOff);
}

void GroupSessionController::setDefaultReceiveAudio(bool receive) {
  std::lock_guard<std::mutex> lock(mutex_);
  defaultReceiveAudio_ = receive;
}

void GroupSessionController::setDefaultReceiveVideo(bool receive) {
  std::lock_guard<std::mutex> lock(mutex_);
  defaultReceiveVideo_ = receive;
}

void GroupSessionController::setParticipantLowStream(const std::string& userId, int lowStreamAvailable) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = participants_.find(userId);
  if (it == participants_.end() || it->second->lowStreamAvailable == lowStreamAvailable) return;
  RTC_LOG(LS_INFO) << "大小流:" << userId << " 本场小流 " << it->second->lowStreamAvailable << " -> "
                   << lowStreamAvailable;
  it->second->lowStreamAvailable = lowStreamAvailable;
  prebindSmallStream(*it->second);
  applyStreamType(*it->second);
}

bool GroupSessionController::setRemoteVideoStreamType(const std::string& userId, bool low) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = participants_.find(userId);
  if (it == participants_.end()) {
    RTC_LOG(LS_ERROR) << "setRemoteVideoStreamType: " << userId << " 不在这条连接的参与者里";
    return false;
  }
  it->second->streamTypePreference = low ? 1 : 0;
  return applyStreamType(*it->second);
}

void GroupSessionController::setDefaultRemoteStreamType(bool low) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (low == defaultLowStream_) return;
  defaultLowStream_ = low;
  RTC_LOG(LS_INFO) << "大小流:默认 -> " << (low ? "low" : "high");
  for (auto& [userId, participant] : participants_) {
    if (participant->streamTypePreference == -1) applyStreamType(*participant);
  }
}

bool GroupSessionController::wantsSmallStream(const ParticipantRecord& participant) const {
  if (participant.lowStreamAvailable == 0) return false;
  return participant.streamTypePreference == 1 || (participant.streamTypePreference == -1 && defaultLowStream_);
}

bool GroupSessionController::bindSmallStream(ParticipantRecord& participant) {
  const int slot = findFreeSlot(true);
  if (slot < 0) {
    RTC_LOG(LS_ERROR) << "大小流:没有空槽给 " << participant.userId << " 的小流,保持大流";
    return false;
  }
  std::string stream;
  std::string query;
  splitPlayUrl(participant.playUrl, &stream, &query);
  query += query.empty() ? "stream_type=low&paused=1" : "&stream_type=low&paused=1";
  sharedPuller_->setSlotPreviewPlayer(slot, participant.player);
  if (!sharedPuller_->bindSlotWithPublisherCheck(slot, stream, query, false)) {
    sharedPuller_->setSlotPreviewPlayer(slot, nullptr);
    RTC_LOG(LS_ERROR) << "大小流:绑小流失败 user=" << participant.userId << " slot=" << slot;
    return false;
  }
  slots_[slot] = participant.userId + kSmallStreamSuffix;
  participant.smallSlot = slot;
  sharedPuller_->setSlotReceiveEnabled(slot, participant.receiveAudio, participant.receiveVideo);
  return true;
}

void GroupSessionController::prebindSmallStream(ParticipantRecord& participant) {
  if (participant.lowStreamAvailable != 1 || participant.smallSlot >= 0 || participant.bigSlot < 0 || !receiveVideo_ ||
      !sharedPuller_ || participant.playUrl.empty()) {
    return;
  }
  if (bindSmallStream(participant)) {
    RTC_LOG(LS_INFO) << "大小流:预绑 " << participant.userId << " 的小流 (槽 " << participant.bigSlot << "/"
                     << participant.smallSlot << ")";
  }
}

bool GroupSessionController::applyStreamType(ParticipantRecord& participant) {
  if (participant.bigSlot < 0 || !sharedPuller_ || participant.playUrl.empty()) return true;
  const bool small = wantsSmallStream(participant);
  if (small && participant.smallSlot < 0 && !bindSmallStream(participant)) return false;
  if (!participant.receiveVideo && receiveVideo_) {
    participant.onSmallStream = small && participant.smallSlot >= 0;
    if (participant.lowStreamAvailable == 0) releaseSmallStream(participant);
    return true;
  }
  if (small == participant.onSmallStream) {
    if (participant.lowStreamAvailable == 0) releaseSmallStream(participant);
    return true;
  }
  const int active = small ? participant.smallSlot : participant.bigSlot;
  const int other = small ? participant.bigSlot : participant.smallSlot;
  if (!sharedPuller_->setSlotVideoActive(active, true, other)) return false;
  participant.onSmallStream = small;
  const int bigSlot = participant.bigSlot;
  const int smallSlot = participant.smallSlot;
  if (participant.lowStreamAvailable == 0) releaseSmallStream(participant);
  RTC_LOG(LS_INFO) << "大小流:" << participant.userId << " -> " << (small ? "low" : "high") << slotPair(bigSlot, smallSlot);
  return true;
}

void GroupSessionController::releaseSmallStream(ParticipantRecord& participant) {
  if (participant.smallSlot < 0) return;
  const int slot = participant.smallSlot;
  if (sharedPuller_) {
    sharedPuller_->setSlotPreviewPlayer(slot, nullptr);
    sharedPuller_->unbindSlot(slot);
    sharedPuller_->setSlotReceiveEnabled(slot, true, true);
  }
  if (slot < static_cast<int>(slots_.size())) slots_[slot].clear();
  participant.smallSlot = -1;
  participant.onSmallStream = false;
}

void GroupSessionController::applyReceiveSwitches(ParticipantRecord& participant) {
  if (participant.puller) participant.puller->setSlotReceiveEnabled(0, participant.receiveAudio, participant.receiveVideo);
  if (!sharedPuller_) return;
  if (participant.bigSlot >= 0) {
    sharedPuller_->setSlotReceiveEnabled(participant.bigSlot, participant.receiveAudio, participant.receiveVideo);
  }
  if (participant.smallSlot >= 0) {
    sharedPuller_->setSlotReceiveEnabled(participant.smallSlot, participant.receiveAudio, participant.receiveVideo);
  }
  applyVideoPause(participant);
  const int audio = participant.receiveAudio ? 1 : 0;
  if (participant.bigSlot >= 0 && receiveAudio_ && participant.appliedAudioReceive != audio) {
    const bool accepted = sharedPuller_->setSlotAudioActive(participant.bigSlot, participant.receiveAudio);
    participant.appliedAudioReceive = audio;
    RTC_LOG(LS_INFO) << "远端音频 " << participant.userId << " -> " << (participant.receiveAudio ? "收" : "停") << " (槽 "
                     << participant.bigSlot << ")" << (accepted ? "" : ",服务端不支持暂停,只在本端静音");
  }
}

void GroupSessionController::applyVideoPause(ParticipantRecord& participant) {
  const int video = participant.receiveVideo ? 1 : 0;
  if (!sharedPuller_ || participant.bigSlot < 0 || !receiveVideo_ || participant.appliedVideoReceive == video) return;
  bool accepted = true;
  if (participant.receiveVideo) {
    const bool small = participant.onSmallStream && participant.smallSlot >= 0;
    const int active = small ? participant.smallSlot : participant.bigSlot;
    const int other = small ? participant.bigSlot : participant.smallSlot;
    accepted = sharedPuller_->setSlotVideoActive(active, true, other);
  } else {
    accepted = sharedPuller_->setSlotVideoActive(participant.bigSlot, false, -1);
    if (participant.smallSlot >= 0) {
      accepted = sharedPuller_->setSlotVideoActive(participant.smallSlot, false, -1) && accepted;
    }
  }
  participant.appliedVideoReceive = video;
  RTC_LOG(LS_INFO) << "远端视频 " << participant.userId << " -> " << (participant.receiveVideo ? "收" : "停")
                   << slotPair(participant.bigSlot, participant.smallSlot)
                   << (accepted ? "" : ",服务端不支持暂停,只在本端丢帧");
}

}  // namespace halvo
