#include "engine/room_state_sync.h"

#include <utility>

#include "rtc_base/logging.h"

namespace halvo {
namespace {

using nlohmann::json;

// Groups of a member record: its version key and the name events use.
constexpr std::pair<const char*, const char*> kGroups[] = {
    {"audioVer", "audio"}, {"videoVer", "video"}, {"lowVer", "low"}, {"pubVer", "pub"}, {"routeVer", "route"}};

int64_t integerOf(const json& object, const char* key) {
  if (!object.is_object()) return 0;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return 0;
  return it->is_number_unsigned() ? static_cast<int64_t>(it->get<uint64_t>()) : it->get<int64_t>();
}

std::string stringOf(const json& object, const char* key) {
  if (!object.is_object()) return std::string();
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool isTrue(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

json RoomStateSync::normalised(const json& record) {
  json copy = record;
  if (!copy.is_object()) return copy;
  if (!isTrue(copy, "audioDeclared")) copy.erase("audioEnabled");
  if (!isTrue(copy, "videoDeclared")) {
    copy.erase("videoEnabled");
    copy.erase("videoOffReason");
  }
  if (!isTrue(copy, "lowDeclared")) copy.erase("lowStream");
  if (!isTrue(copy, "pubDeclared")) copy.erase("publishing");
  return copy;
}

void RoomStateSync::reset() {
  enabled_ = false;
  epoch_.clear();
  version_ = 0;
  pendingEvents_.clear();
  members_.clear();
  inFlight_.store(false);
  pongAheadVersion_ = -1;
}

bool RoomStateSync::start(bool group, const std::string& ownUserId, json& message) {
  reset();
  ownUserId_ = ownUserId;
  if (!group || !message.is_object()) return false;
  const auto payloadIt = message.find("payload");
  if (payloadIt == message.end() || !payloadIt->is_object()) return false;
  json& payload = *payloadIt;
  const auto sync = payload.find("roomSync");
  if (sync == payload.end() || !sync->is_number_integer() || sync->get<int64_t>() != 2) return false;
  enabled_ = true;
  epoch_ = stringOf(payload, "roomEpoch");
  version_ = integerOf(payload, "roomVer");
  const auto participants = payload.find("participants");
  if (participants != payload.end() && participants->is_array()) {
    for (json& entry : *participants) {
      const std::string userId = stringOf(entry, "userId");
      if (userId.empty() || userId == ownUserId_) continue;
      members_[userId] = compact(entry);
      entry = normalised(entry);
    }
  }
  RTC_LOG(LS_INFO) << "[" << connectionId_ << "] 房间同步 v2: epoch=" << epoch_ << " ver=" << version_ << " 成员 "
                   << members_.size();
  return true;
}

std::vector<std::string> RoomStateSync::memberIds() const {
  std::vector<std::string> ids;
  for (const auto& [id, record] : members_) ids.push_back(id);
  return ids;
}

void RoomStateSync::requestSync(bool fresh, int64_t needVer, Delegate& delegate) {
  if (!enabled_ || inFlight_.load()) return;
  inFlight_.store(true);
  RTC_LOG(LS_INFO) << "[" << connectionId_ << "] ROOM_SYNC epoch=" << epoch_ << " needVer=" << needVer
                   << " fresh=" << (fresh ? 1 : 0);
  if (!delegate.sendRoomSync(epoch_, needVer, fresh)) inFlight_.store(false);
}

void RoomStateSync::onSyncCompleted(int code, const std::string& message) {
  inFlight_.store(false);
  if (code != 0) RTC_LOG(LS_WARNING) << "[" << connectionId_ << "] ROOM_SYNC 失败 [" << code << "]: " << message;
}

void RoomStateSync::onRoomUpdate(const json& payload, Delegate& delegate) {
  if (!enabled_) return;
  const std::string epoch = stringOf(payload, "roomEpoch");
  if (!epoch.empty() && epoch != epoch_) {
    RTC_LOG(LS_WARNING) << "[" << connectionId_ << "] v2 roomEpoch " << epoch_ << " -> " << epoch << ",重拉快照";
    requestSync(true, 0, delegate);
    return;
  }
  const auto events = payload.is_object() ? payload.find("events") : payload.end();
  if (payload.is_object() && events != payload.end() && events->is_array()) {
    for (const json& event : *events) {
      const int64_t version = integerOf(event, "ver");
      if (version > version_) pendingEvents_[version] = compact(event);
    }
  }
  drain(delegate);
}

void RoomStateSync::drain(Delegate& delegate) {
  while (!pendingEvents_.empty()) {
    const auto first = pendingEvents_.begin();
    const int64_t version = first->first;
    if (version <= version_) {
      pendingEvents_.erase(first);
      continue;
    }
    if (version != version_ + 1) {
      RTC_LOG(LS_WARNING) << "[" << connectionId_ << "] v2 断号:本地 ver=" << version_ << ",待应用最早 " << version
                          << ",补拉快照";
      requestSync(false, pendingEvents_.rbegin()->first, delegate);
      return;
    }
    const std::string text = first->second;
    pendingEvents_.erase(first);
    ++version_;
    try {
      applyEvent(json::parse(text), delegate);
    } catch (const json::exception& e) {
      RTC_LOG(LS_ERROR) << "[" << connectionId_ << "] v2 事件解析失败: " << e.what();
    }
  }
}

void RoomStateSync::join(const std::string& userId, const json& record, Delegate& delegate) {
  delegate.replayJoin(userId, normalised(record));
}

void RoomStateSync::applyEvent(const json& event, Delegate& delegate) {
  const std::string type = stringOf(event, "type");
  const std::string userId = stringOf(event, "userId");
  if (userId.empty() || userId == ownUserId_) return;
  if (type == "JOIN") {
    json record = event;
    record.erase("type");
    record.erase("ver");
    members_[userId] = compact(record);
    join(userId, record, delegate);
  } else if (type == "LEAVE") {
    const auto it = members_.find(userId);
    if (it == members_.end()) return;
    if (integerOf(event, "presenceVer") < integerOf(json::parse(it->second), "presenceVer")) {
      RTC_LOG(LS_INFO) << "[" << connectionId_ << "] v2 LEAVE " << userId << " 是旧的入会,忽略";
      return;
    }
    members_.erase(it);
    delegate.replayLeave(userId, stringOf(event, "reason"));
  } else if (type == "STATE") {
    const auto it = members_.find(userId);
    if (it == members_.end()) {
      RTC_LOG(LS_WARNING) << "[" << connectionId_ << "] v2 STATE 给了不在名单里的 " << userId << ",补拉快照";
      requestSync(false, version_, delegate);
      return;
    }
    json stored = json::parse(it->second);
    if (integerOf(event, "presenceVer") != integerOf(stored, "presenceVer")) return;
    std::vector<std::string> groups;
    const auto list = event.find("groups");
    if (list != event.end() && list->is_array()) {
      for (const json& group : *list) {
        if (group.is_string()) groups.push_back(group.get<std::string>());
      }
    }
    for (auto item = event.begin(); item != event.end(); ++item) {
      if (item.key() == "type" || item.key() == "ver" || item.key() == "groups") continue;
      stored[item.key()] = item.value();
    }
    if (isTrue(stored, "videoEnabled")) stored.erase("videoOffReason");
    it->second = compact(stored);
    applyGroups(userId, stored, groups, delegate);
  }
}

void RoomStateSync::applyGroups(const std::string& userId, const json& record, const std::vector<std::string>& groups,
                                Delegate& delegate) {
  const auto has = [&groups](const char* name) {
    for (const std::string& group : groups) {
      if (group == name) return true;
    }
    return false;
  };
  json control = json::object();
  if (has("audio") && isTrue(record, "audioDeclared") && record.contains("audioEnabled")) {
    control["audio"] = record["audioEnabled"];
  }
  if (has("video")) {
    if (isTrue(record, "videoDeclared") && record.contains("videoEnabled")) {
      control["video"] = record["videoEnabled"];
      const auto reason = record.find("videoOffReason");
      if (reason != record.end() && reason->is_string()) control["videoOffReason"] = *reason;
    }
    const auto source = record.find("videoSource");
    if (source != record.end() && source->is_string()) control["videoSource"] = *source;
  }
  if (has("low")) {
    const auto low = record.find("lowStream");
    if (low != record.end() && low->is_boolean()) control["lowStream"] = *low;
  }
  if (has("pub") && isTrue(record, "pubDeclared") && record.contains("publishing")) {
    control["publishing"] = record["publishing"];
  }
  if (!control.empty()) delegate.memberControl(userId, compact(control));
  if (has("route")) join(userId, record, delegate);
}

void RoomStateSync::onRoomSnapshot(const json& payload, Delegate& delegate) {
  if (!enabled_) return;
  inFlight_.store(false);
  const std::string epoch = stringOf(payload, "roomEpoch");
  const int64_t version = integerOf(payload, "roomVer");
  if (epoch == epoch_ && version <= version_) {
    drain(delegate);
    return;
  }
  RTC_LOG(LS_INFO) << "[" << connectionId_ << "] v2 快照对账: epoch=" << epoch << " ver " << version_ << " -> "
                   << version;
  std::map<std::string, json> snapshot;
  const auto participants = payload.is_object() ? payload.find("participants") : payload.end();
  if (payload.is_object() && participants != payload.end() && participants->is_array()) {
    for (const json& entry : *participants) {
      const std::string userId = stringOf(entry, "userId");
      if (userId.empty() || userId == ownUserId_) continue;
      snapshot[userId] = entry;
    }
  }
  std::vector<std::string> departed;
  for (auto it = members_.begin(); it != members_.end();) {
    if (snapshot.count(it->first) == 0) {
      departed.push_back(it->first);
      it = members_.erase(it);
    } else {
      ++it;
    }
  }
  for (const std::string& userId : departed) delegate.replayLeave(userId, std::string());
  for (const auto& [userId, entry] : snapshot) {
    const auto known = members_.find(userId);
    if (known == members_.end()) {
      members_[userId] = compact(entry);
      join(userId, entry, delegate);
      continue;
    }
    const json old = json::parse(known->second);
    known->second = compact(entry);
    if (stringOf(old, "connectionId") != stringOf(entry, "connectionId") ||
        integerOf(old, "presenceVer") != integerOf(entry, "presenceVer")) {
      join(userId, entry, delegate);
      continue;
    }
    std::vector<std::string> changed;
    for (const auto& [key, name] : kGroups) {
      if (integerOf(old, key) != integerOf(entry, key)) changed.push_back(name);
    }
    if (!changed.empty()) applyGroups(userId, entry, changed, delegate);
  }
  epoch_ = epoch;
  version_ = version;
  pongAheadVersion_ = -1;
  drain(delegate);
}

void RoomStateSync::onPong(const json& payload, Delegate& delegate) {
  if (!enabled_ || !payload.is_object()) return;
  const auto version = payload.find("roomVer");
  if (version == payload.end() || !version->is_number_integer()) return;
  const std::string epoch = stringOf(payload, "roomEpoch");
  if (!epoch.empty() && epoch != epoch_) {
    requestSync(true, 0, delegate);
    return;
  }
  const int64_t reported = integerOf(payload, "roomVer");
  if (reported > version_) {
    if (version_ < pongAheadVersion_) {
      RTC_LOG(LS_WARNING) << "[" << connectionId_ << "] v2 PONG 摘要 ver=" << reported << " 本地 " << version_
                          << ",补拉快照";
      requestSync(false, reported, delegate);
    }
    pongAheadVersion_ = reported;
  } else {
    pongAheadVersion_ = -1;
  }
}

}  // namespace halvo
