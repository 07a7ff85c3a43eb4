#ifndef TOVRELA_SRC_SIGNALING_MESSAGE_CODEC_H_
#define TOVRELA_SRC_SIGNALING_MESSAGE_CODEC_H_

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace halvo {

// Who sends: the identity every envelope and the JOIN context carry. The platform values are
// wire strings the room server reads.
struct SignalingClientInfo {
  std::string vhost;
  std::string channelName;
  std::string userId;
  int32_t callType = 0;
  std::string sdk = "windows-native";
  std::string platform = "windows";
  std::string sdkVersion;
  std::string deviceModel;
  std::string osVersion;
};

// What the decoder reads of a received message; `type` is empty when the text was unusable.
struct SignalingMessage {
  std::string type;
  std::string from;
  std::string to;
  std::string channelName;
  std::string payload;  // compact text of the "payload" object; empty when it is not an object
  int64_t seq = 0;
};

// The room signaling wire format: one JSON object per text frame, written compactly with keys
// in ascending byte order and raw UTF-8. Stateless; every method may run on any thread.
//
// Every encoder returns the whole message text, or an empty text when a given string is not
// valid UTF-8 (nothing may be sent then). Tri-state ints: negative leaves the member out, 0
// writes false, positive true.
class MessageCodec {
 public:
  static nlohmann::json makeEnvelope(const SignalingClientInfo& info, int64_t seq, const std::string& type);

  static std::string encodeAuth(const SignalingClientInfo& info, int64_t seq, const std::string& token);
  static std::string encodeJoin(const SignalingClientInfo& info, int64_t seq, bool reconnect, int lowStream,
                                int publishing);
  static std::string encodeLeave(const SignalingClientInfo& info, int64_t seq, const std::string& reason);
  static std::string encodeOffer(const SignalingClientInfo& info, int64_t seq, const std::string& to,
                                 const std::string& sdp, const std::string& mid);
  static std::string encodeAnswer(const SignalingClientInfo& info, int64_t seq, const std::string& to,
                                  const std::string& sdp, const std::string& mid);
  static std::string encodeIce(const SignalingClientInfo& info, int64_t seq, const std::string& to,
                               const std::string& candidate, const std::string& sdpMid, int sdpMLineIndex);
  static std::string encodeAudioControl(const SignalingClientInfo& info, int64_t seq, bool audio);
  static std::string encodeControl(const SignalingClientInfo& info, int64_t seq, bool audio, bool video,
                                   const std::string& videoSource, const std::string& videoOffReason,
                                   int lowStream, int publishing);
  static std::string encodeMessage(const SignalingClientInfo& info, int64_t seq, const std::string& message,
                                   const std::string& to, const std::string& ch);
  static std::string encodeAdminAck(const SignalingClientInfo& info, int64_t seq, const std::string& commandId,
                                    bool publishAudioAllowed, bool publishVideoAllowed,
                                    const std::string& result);
  static std::string encodeRoomSync(const SignalingClientInfo& info, int64_t seq, const std::string& roomEpoch,
                                    int64_t needVer, bool fresh);
  static std::string encodePing(const SignalingClientInfo& info, int64_t seq);

  // Never throws; an unparsable text or a root that is not an object gives an empty type.
  static SignalingMessage decode(const std::string& text);

  // The compact wire form of `value`; empty when a string in it is not valid UTF-8.
  static std::string write(const nlohmann::json& value);
};

// Copy of `text` (a URL, an SDP or a message) for log lines: the values of the query parameters
// "token" and "key", of "a=ice-pwd:" and of the JSON members "token" and "credential" become
// "***".
std::string maskSecrets(const std::string& text);

}  // namespace halvo

#endif  // TOVRELA_SRC_SIGNALING_MESSAGE_CODEC_H_
