#include "signaling/message_codec.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "rtc_base/logging.h"

namespace halvo {
namespace {

using nlohmann::json;

int64_t nowUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void putTriState(json& payload, const char* key, int value) {
  if (value >= 0) payload[key] = value > 0;
}

// Base-10 from the start of `text` (blanks and a sign allowed, the rest ignored); 0 when there
// are no digits or the value does not fit.
int64_t leadingInteger(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(begin, &end, 10);
  if (end == begin || errno == ERANGE) return 0;
  return value;
}

int64_t seqOf(const json& value) {
  if (value.is_number_integer()) {
    return value.is_number_unsigned() ? static_cast<int64_t>(value.get<uint64_t>()) : value.get<int64_t>();
  }
  if (value.is_number_float()) {
    const double number = std::trunc(value.get<double>());
    if (!std::isfinite(number) || number < -9.2233720368547758e18 || number >= 9.2233720368547758e18) return 0;
    return static_cast<int64_t>(number);
  }
  if (value.is_string()) return leadingInteger(value.get<std::string>());
  return 0;
}

std::string stringMember(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Replaces the value that starts at `start` up to the first byte in `stops` by "***".
size_t maskValue(std::string& text, size_t start, const char* stops) {
  size_t end = text.find_first_of(stops, start);
  if (end == std::string::npos) end = text.size();
  if (end == start) return start;
  text.replace(start, end - start, "***");
  return start + 3;
}

}  // namespace

json MessageCodec::makeEnvelope(const SignalingClientInfo& info, int64_t seq, const std::string& type) {
  json envelope = json::object();
  envelope["protocolVersion"] = 1;
  envelope["seq"] = seq;
  envelope["type"] = type;
  envelope["vhost"] = info.vhost;
  envelope["channelName"] = info.channelName;
  envelope["from"] = info.userId;
  envelope["to"] = "";
  envelope["timestamp"] = nowUnixMs();
  envelope["callType"] = info.callType;
  envelope["payload"] = json::object();
  return envelope;
}

std::string MessageCodec::write(const json& value) {
  try {
    return value.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception& e) {
    RTC_LOG(LS_ERROR) << "MessageCodec: cannot encode message: " << e.what();
    return std::string();
  }
}

std::string MessageCodec::encodeAuth(const SignalingClientInfo& info, int64_t seq, const std::string& token) {
  json message = makeEnvelope(info, seq, "AUTH");
  message["payload"]["token"] = token;
  return write(message);
}

std::string MessageCodec::encodeJoin(const SignalingClientInfo& info, int64_t seq, bool reconnect, int lowStream,
                                     int publishing) {
  json message = makeEnvelope(info, seq, "JOIN");
  json& payload = message["payload"];
  payload["reconnect"] = reconnect;
  putTriState(payload, "lowStream", lowStream);
  if (publishing >= 0) {
    payload["publishing"] = publishing > 0;
    payload["publishLimit"] = 1;
    payload["roomSync"] = 2;
  }
  payload["context"] = {{"sdk", info.sdk},
                        {"platform", info.platform},
                        {"sdkVersion", info.sdkVersion},
                        {"deviceModel", info.deviceModel},
                        {"osVersion", info.osVersion}};
  return write(message);
}

std::string MessageCodec::encodeLeave(const SignalingClientInfo& info, int64_t seq, const std::string& reason) {
  json message = makeEnvelope(info, seq, "LEAVE");
  message["payload"]["reason"] = reason;
  return write(message);
}

std::string MessageCodec::encodeOffer(const SignalingClientInfo& info, int64_t seq, const std::string& to,
                                      const std::string& sdp, const std::string& mid) {
  json message = makeEnvelope(info, seq, "OFFER");
  message["to"] = to;
  message["payload"]["sdp"] = sdp;
  if (!mid.empty()) message["payload"]["mid"] = mid;
  return write(message);
}

std::string MessageCodec::encodeAnswer(const SignalingClientInfo& info, int64_t seq, const std::string& to,
                                       const std::string& sdp, const std::string& mid) {
  json message = makeEnvelope(info, seq, "ANSWER");
  message["to"] = to;
  message["payload"]["sdp"] = sdp;
  if (!mid.empty()) message["payload"]["mid"] = mid;
  return write(message);
}

std::string MessageCodec::encodeIce(const SignalingClientInfo& info, int64_t seq, const std::string& to,
                                    const std::string& candidate, const std::string& sdpMid, int sdpMLineIndex) {
  json message = makeEnvelope(info, seq, "ICE");
  message["to"] = to;
  json& payload = message["payload"];
  payload["candidate"] = candidate;
  payload["sdpMLineIndex"] = sdpMLineIndex;
  if (!sdpMid.empty()) payload["sdpMid"] = sdpMid;
  return write(message);
}

std::string MessageCodec::encodeAudioControl(const SignalingClientInfo& info, int64_t seq, bool audio) {
  json message = makeEnvelope(info, seq, "CONTROL");
  message["payload"]["audio"] = audio;
  return write(message);
}

std::string MessageCodec::encodeControl(const SignalingClientInfo& info, int64_t seq, bool audio, bool video,
                                        const std::string& videoSource, const std::string& videoOffReason,
                                        int lowStream, int publishing) {
  json message = makeEnvelope(info, seq, "CONTROL");
  json& payload = message["payload"];
  payload["audio"] = audio;
  payload["video"] = video;
  payload["videoSource"] = videoSource.empty() ? "camera" : videoSource;
  if (!video) payload["videoOffReason"] = videoOffReason.empty() ? "user" : videoOffReason;
  putTriState(payload, "lowStream", lowStream);
  putTriState(payload, "publishing", publishing);
  return write(message);
}

std::string MessageCodec::encodeMessage(const SignalingClientInfo& info, int64_t seq, const std::string& text,
                                        const std::string& to, const std::string& ch) {
  json message = makeEnvelope(info, seq, "MESSAGE");
  message["to"] = to;
  message["payload"]["message"] = text;
  if (!ch.empty()) message["payload"]["ch"] = ch;
  return write(message);
}

std::string MessageCodec::encodeAdminAck(const SignalingClientInfo& info, int64_t seq, const std::string& commandId,
                                         bool publishAudioAllowed, bool publishVideoAllowed,
                                         const std::string& result) {
  json message = makeEnvelope(info, seq, "ADMIN_ACK");
  json& payload = message["payload"];
  payload["commandId"] = commandId;
  payload["publishAudioAllowed"] = publishAudioAllowed;
  payload["publishVideoAllowed"] = publishVideoAllowed;
  payload["result"] = result;
  return write(message);
}

std::string MessageCodec::encodeRoomSync(const SignalingClientInfo& info, int64_t seq, const std::string& roomEpoch,
                                         int64_t needVer, bool fresh) {
  json message = makeEnvelope(info, seq, "ROOM_SYNC");
  json& payload = message["payload"];
  payload["roomEpoch"] = roomEpoch;
  payload["needVer"] = needVer;
  payload["fresh"] = fresh;
  return write(message);
}

std::string MessageCodec::encodePing(const SignalingClientInfo& info, int64_t seq) {
  return write(makeEnvelope(info, seq, "PING"));
}

SignalingMessage MessageCodec::decode(const std::string& text) {
  SignalingMessage result;
  json root;
  try {
    root = json::parse(text, nullptr, true, false);
  } catch (const json::exception& e) {
    // Not only syntax: a number too large for a double fails as out_of_range.
    RTC_LOG(LS_ERROR) << "JSON parse error: " << e.what();
    return result;
  }
  if (!root.is_object()) return result;
  try {
    result.type = stringMember(root, "type");
    result.from = stringMember(root, "from");
    result.to = stringMember(root, "to");
    result.channelName = stringMember(root, "channelName");
    const auto seq = root.find("seq");
    if (seq != root.end()) result.seq = seqOf(*seq);
    const auto payload = root.find("payload");
    if (payload != root.end() && payload->is_object()) {
      result.payload = payload->dump(-1, ' ', false, json::error_handler_t::replace);
    }
  } catch (const json::type_error& e) {
    RTC_LOG(LS_ERROR) << "JSON type error: " << e.what();
  }
  return result;
}

std::string maskSecrets(const std::string& input) {
  std::string text = input;
  // Query parameters of URLs: ?token=... &key=...
  for (const char* name : {"token=", "key="}) {
    size_t at = 0;
    while ((at = text.find(name, at)) != std::string::npos) {
      const bool parameter = at > 0 && (text[at - 1] == '?' || text[at - 1] == '&');
      at += std::char_traits<char>::length(name);
      if (parameter) at = maskValue(text, at, "&#\" \\\r\n");
    }
  }
  // SDP passwords, raw or inside JSON strings (where line ends are escaped).
  for (size_t at = 0; (at = text.find("a=ice-pwd:", at)) != std::string::npos;) {
    at = maskValue(text, at + 10, "\\\"\r\n ");
  }
  // JSON string members holding secrets.
  for (const char* name : {"\"token\":\"", "\"credential\":\"", "\"token\": \"", "\"credential\": \""}) {
    for (size_t at = 0; (at = text.find(name, at)) != std::string::npos;) {
      at = maskValue(text, at + std::char_traits<char>::length(name), "\"");
    }
  }
  return text;
}

}  // namespace halvo
