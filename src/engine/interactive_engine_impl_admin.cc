// Administrative control of a connection by the room server: publish permissions, their
// acknowledgement and revisions, and the forced leave.
#include <cerrno>
#include <cstdlib>

#include "engine/interactive_engine_impl.h"
#include "rtc_base/logging.h"

namespace halvo {
namespace {

using nlohmann::json;

// Reads a signed base-10 number from the start of `text`; false without digits or out of range.
bool readInteger(const std::string& text, int64_t* value) {
  // strtoll needs terminated text, which c_str() guarantees. It skips leading blanks and takes a
  // sign, so " -5" reads as -5.
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtoll reports overflow only through errno and never clears it, so an ERANGE left by an
  // earlier call would make a good number fail here.
  errno = 0;
  const long long parsed = std::strtoll(begin, &end, 10);
  // With no digits `end` stays at `begin`. Text after the number is not checked: "12ab" reads as
  // 12. On false, *value is left untouched, so callers keep their starting 0.
  if (end == begin || errno == ERANGE) return false;
  *value = parsed;
  return true;
}

// A missing key keeps `current`, so a message that names only one medium leaves the other as it
// was.
bool permission(const json& payload, const char* key, bool current) {
  const auto it = payload.find(key);
  if (it == payload.end()) return current;
  return it->get<bool>();  // another type fails the whole message
}

}  // namespace

// Splits at the first dash, so "1700-3" gives {1700, 3}, "1700" gives {1700, 0} and text without a
// number gives {0, 0}. Pairs compare number by number, which ranks "1700-10" above "1700-9";
// comparing the strings would rank them the other way round.
std::pair<int64_t, int64_t> InteractiveEngineImpl::parseAdminRevision(const std::string& revision) {
  int64_t first = 0;
  int64_t second = 0;
  const size_t dash = revision.find('-');
  if (dash == std::string::npos) {
    readInteger(revision, &first);
    return {first, 0};
  }
  // The second part counts only when the first is readable: "x-7" gives {0, 0}, while "12-x" gives
  // {12, 0}.
  if (readInteger(revision.substr(0, dash), &first)) readInteger(revision.substr(dash + 1), &second);
  return {first, second};
}

// Stores both permissions, then touches only the media whose permission really changed. The
// handler hears of a change only, but a requested acknowledgement goes out even when nothing
// changed, since the sender waits on the command and not on the difference.
void InteractiveEngineImpl::applyPublishPermission(const ConnectionRef& connection, bool audioAllowed,
                                                   bool videoAllowed, const std::string& reason, bool sendAck,
                                                   const std::string& commandId) {
  bool audioChanged;
  bool videoChanged;
  {
    // Comparing and storing under one lock ties the two change flags to the very values being
    // replaced. The lock is released before the media, the handler and the signaling client are
    // called.
    std::lock_guard<std::mutex> lock(stateMutex_);
    audioChanged = (connection->audioAllowed != 0) != audioAllowed;
    videoChanged = (connection->videoAllowed != 0) != videoAllowed;
    connection->audioAllowed = audioAllowed ? 1 : 0;
    connection->videoAllowed = videoAllowed ? 1 : 0;
  }
  if (videoChanged) {
    applyLocalVideo(connection);
    if (audioChanged) applyLocalAudio(connection);
  } else if (audioChanged) {
    applyLocalAudio(connection);
  }
  if (audioChanged || videoChanged) {
    // The lambda holds its own copies, `reason` included, so it does not depend on this call's
    // arguments when it runs.
    raiseForConnection(connection, [audioAllowed, videoAllowed, reason](IEngineEventHandler* h) {
      h->onLocalPublishPermissionChanged(audioAllowed, videoAllowed, reason);
    });
  }
  if (sendAck && connection->signalingClient) {
    connection->signalingClient->sendAdminAck(commandId, audioAllowed, videoAllowed, "applied");
  }
}

// Passes the message through the revision gate, fills absent permissions from the stored ones and
// hands the result to applyPublishPermission. Text that is not JSON is dropped without an
// acknowledgement; JSON that is no object counts as an empty one, so it changes nothing and is
// acknowledged.
void InteractiveEngineImpl::handleAdminControl(const ConnectionRef& connection, const std::string& payloadText) {
  const json payload = json::parse(payloadText, nullptr, false);
  if (payload.is_discarded()) return;
  // The conditional yields a temporary, either a copy of the payload or an empty object, and
  // binding it to a const reference keeps it alive until the end of the method.
  const json& members = payload.is_object() ? payload : json::object();
  const std::string revision = jsonString(members, "revision", "");
  const std::string commandId = jsonString(members, "commandId", "");
  // A message without a revision skips the gate and leaves lastAdminRevision as it is.
  if (!revision.empty()) {
    bool stale = false;
    bool audio = false;
    bool video = false;
    {
      // Test and store share one lock; otherwise two deliveries of one revision could both pass as
      // new.
      std::lock_guard<std::mutex> lock(stateMutex_);
      // Equal counts as stale too. After "5-2", the revisions "5-2", "5-1" and "4-9" are dropped
      // while "5-3" and "6" pass. The first revision on a connection passes because nothing is
      // stored yet.
      if (!connection->lastAdminRevision.empty() &&
          parseAdminRevision(connection->lastAdminRevision) >= parseAdminRevision(revision)) {
        stale = true;
        audio = connection->audioAllowed != 0;
        video = connection->videoAllowed != 0;
      } else {
        connection->lastAdminRevision = revision;
      }
    }
    if (stale) {
      RTC_LOG(LS_INFO) << "[Admin] Dropping stale/duplicate ADMIN_CONTROL revision=" << revision
                       << " (re-sending ACK)";
      // Carries the permissions in force, not those in the stale message, because a newer command
      // may have set others since.
      if (connection->signalingClient) connection->signalingClient->sendAdminAck(commandId, audio, video, "applied");
      return;
    }
  }
  bool audioAllowed;
  bool videoAllowed;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    audioAllowed = connection->audioAllowed != 0;
    videoAllowed = connection->videoAllowed != 0;
  }
  audioAllowed = permission(members, "publishAudioAllowed", audioAllowed);
  videoAllowed = permission(members, "publishVideoAllowed", videoAllowed);
  const std::string source = jsonString(members, "source", "admin_control");
  RTC_LOG(LS_INFO) << "[Admin] ADMIN_CONTROL audioAllowed=" << (audioAllowed ? 1 : 0)
                   << " videoAllowed=" << (videoAllowed ? 1 : 0) << " source=" << source
                   << " commandId=" << commandId << " revision=" << revision;
  applyPublishPermission(connection, audioAllowed, videoAllowed, source, true, commandId);
}

// Unlike a permission message, unreadable text still leads to leaving, with the default reason and
// code.
void InteractiveEngineImpl::handleForceLeave(const ConnectionRef& connection, const std::string& payloadText) {
  json payload = json::parse(payloadText, nullptr, false);
  if (payload.is_discarded() || !payload.is_object()) payload = json::object();
  // The exchange tests and marks in one step, so of several orders only the first acknowledges,
  // reports and leaves.
  if (connection->forceLeaving.exchange(1) != 0) {
    RTC_LOG(LS_INFO) << "[Admin] FORCE_LEAVE arrived again, already leaving — ignoring";
    return;
  }
  const std::string reason = jsonString(payload, "reason", "KICKED");
  int code = reason == "CHANNEL_DISMISSED" ? 4 : reason == "DUPLICATE_LOGIN" ? 6 : 3;
  const auto given = payload.find("reasonCode");
  // A numeric reasonCode overrides the one derived from the reason: "DUPLICATE_LOGIN" alone gives
  // 6, with a reasonCode of 9 it gives 9. Reading it as a double accepts 9 and 9.0 alike.
  if (given != payload.end() && given->is_number()) code = static_cast<int>(given->get<double>());
  const std::string ruleId = jsonString(payload, "ruleId", "");
  RTC_LOG(LS_INFO) << "[Admin] FORCE_LEAVE reason=" << reason << " code=" << code << " ruleId=" << ruleId;
  bool audio;
  bool video;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    audio = connection->audioAllowed != 0;
    video = connection->videoAllowed != 0;
  }
  // The acknowledgement, the report and the reconnect setting all come before leaveChannelEx,
  // while the connection is still in its channel. The rule id stands where a permission message
  // puts its command id.
  if (connection->signalingClient) connection->signalingClient->sendAdminAck(ruleId, audio, video, "leaving");
  raiseForConnection(connection, [reason, code, ruleId](IEngineEventHandler* h) { h->onKicked(reason, code, ruleId); });
  if (connection->signalingClient) connection->signalingClient->setReconnectPolicy(false, 0);
  leaveChannelEx(connection->connectionId);
}

// Merges the permissions that come with a join in the same way as handleAdminControl, but without
// the revision gate: lastAdminRevision stays untouched, so the first admin message is not measured
// against the snapshot.
void InteractiveEngineImpl::applyJoinPermissionSnapshot(const ConnectionRef& connection,
                                                        const std::string& payloadText) {
  const json payload = json::parse(payloadText, nullptr, false);
  if (payload.is_discarded()) return;
  const json& members = payload.is_object() ? payload : json::object();
  bool audioAllowed;
  bool videoAllowed;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    audioAllowed = connection->audioAllowed != 0;
    videoAllowed = connection->videoAllowed != 0;
  }
  audioAllowed = permission(members, "publishAudioAllowed", audioAllowed);
  videoAllowed = permission(members, "publishVideoAllowed", videoAllowed);
  RTC_LOG(LS_INFO) << "[Admin] JOIN permission snapshot audioAllowed=" << (audioAllowed ? 1 : 0)
                   << " videoAllowed=" << (videoAllowed ? 1 : 0);
  // No acknowledgement is requested, so the empty command id is not sent.
  applyPublishPermission(connection, audioAllowed, videoAllowed, "join", false, "");
}

}  // namespace halvo
