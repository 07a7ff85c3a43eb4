#include "engine/call_session.h"

#include "rtc_base/logging.h"

namespace halvo {

CallSession::~CallSession() { reset(); }

void CallSession::initialize(const std::string& channelId, const std::string& userId,
                             int channelType) {
  std::lock_guard<std::mutex> lock(mutex_);
  participants_.clear();
  localRole_.clear();
  publishUrl_.clear();
  channelId_ = channelId;
  userId_ = userId;
  channelType_ = channelType;
  RTC_LOG(LS_INFO) << "CallSession initialized: channel=" << channelId << ", user=" << userId
                   << ", type=" << channelType;
}

void CallSession::upsertParticipant(const Participant& participant) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto [entry, added] = participants_.insert_or_assign(participant.userId, participant);
  if (added) {
    RTC_LOG(LS_INFO) << "Participant added: " << participant.userId;
  } else {
    RTC_LOG(LS_VERBOSE) << "Participant updated: " << participant.userId;
  }
}

std::vector<CallSession::Participant> CallSession::participants() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Participant> list;
  list.reserve(participants_.size());
  for (const auto& [id, participant] : participants_) list.push_back(participant);
  return list;
}

std::optional<CallSession::Participant> CallSession::findParticipant(
    const std::string& userId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = participants_.find(userId);
  if (found == participants_.end()) return std::nullopt;
  return found->second;
}

void CallSession::removeParticipant(const std::string& userId) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (participants_.erase(userId) == 0) return;
  RTC_LOG(LS_INFO) << "Participant removed: " << userId;
}

void CallSession::setLocalRole(const std::string& role) {
  std::lock_guard<std::mutex> lock(mutex_);
  localRole_ = role;
  RTC_LOG(LS_INFO) << "Local role set: " << role;
}

void CallSession::setPublishUrl(const std::string& url) {
  std::lock_guard<std::mutex> lock(mutex_);
  publishUrl_ = url;
  RTC_LOG(LS_VERBOSE) << "Publish URL set";
}

void CallSession::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  clearLocked();
  RTC_LOG(LS_INFO) << "CallSession reset";
}

void CallSession::clearLocked() {
  participants_.clear();
  channelId_.clear();
  userId_.clear();
  localRole_.clear();
  publishUrl_.clear();
}

std::string CallSession::channelId() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return channelId_;
}

std::string CallSession::userId() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return userId_;
}

std::string CallSession::localRole() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return localRole_;
}

std::string CallSession::publishUrl() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return publishUrl_;
}

int CallSession::channelType() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return channelType_;
}

int ChannelCallState::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

void ChannelCallState::setState(int state) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_ = state;
}

void ChannelCallState::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  state_ = 0;
}

}  // namespace halvo
