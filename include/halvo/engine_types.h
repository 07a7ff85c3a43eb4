#ifndef HALVO_ENGINE_TYPES_H_
#define HALVO_ENGINE_TYPES_H_

#include <cstdint>
#include <string>

namespace halvo {

// Result and error codes of the class interface; the C interface's HalvoErrorCode has the same
// values, so a code crosses between the two unchanged. 8 is not defined.
enum ErrorCode : int32_t {
  ERR_OK = 0,
  ERR_INVALID_ARGUMENT = 1,
  ERR_NOT_INITIALIZED = 2,
  ERR_ALREADY_INITIALIZED = 3,
  ERR_NOT_IN_CHANNEL = 4,
  ERR_ALREADY_IN_CHANNEL = 5,
  ERR_INVALID_STATE = 6,
  ERR_PERMISSION_DENIED = 7,
  ERR_ROOM_FULL = 9,
  ERR_NETWORK = 100,
  ERR_CONNECTION_LOST = 101,
  ERR_CONNECTION_TIMEOUT = 102,
  ERR_SIGNALING = 103,
  ERR_CONNECTION_FAILED = 104,
  ERR_DATA_CHANNEL_BUFFER_FULL = 105,
  ERR_CAMERA_NOT_FOUND = 200,
  ERR_CAMERA_ACCESS_DENIED = 201,
  ERR_MICROPHONE_NOT_FOUND = 202,
  ERR_MICROPHONE_ACCESS_DENIED = 203,
  ERR_ENCODER = 204,
  ERR_SPEAKER_NOT_FOUND = 205,
  ERR_SPEAKER_MUTED_BY_SYSTEM = 206,
  ERR_MICROPHONE_MUTED_BY_SYSTEM = 207,
  ERR_INVALID_TOKEN = 300,
  ERR_TOKEN_EXPIRED = 301,
  ERR_INSTALL_ID_IN_USE = 400,
  ERR_INSTALL_ID_NOT_SAVED = 401,
  ERR_INTERNAL = 900,
  // Also the answer of an operation that this build does not offer.
  ERR_NOT_SUPPORTED = 901,
};

// Carried by onWarning, which the engine does not raise.
enum WarningCode : int32_t {
  WARN_NONE = 0,
};

// State of a connection's signaling (onConnectionStateChanged) or of its media uplink
// (onLocalConnectionStateChanged).
enum ConnectionState : int32_t {
  CONNECTION_STATE_DISCONNECTED = 0,
  CONNECTION_STATE_CONNECTING = 1,
  CONNECTION_STATE_CONNECTED = 2,
  CONNECTION_STATE_RECONNECTING = 3,
  CONNECTION_STATE_FAILED = 4,
};

// How a connection carries its media.
enum CallType : int32_t {
  CALL_TYPE_ONE_TO_ONE = 0,
  CALL_TYPE_GROUP = 1,  // publish through WHIP, subscribe through WHEP
  CALL_TYPE_MESH = 2,   // one peer connection per member
};

// The int of onUserLeave.
enum UserLeaveReason : int32_t {
  USER_LEAVE_QUIT = 0,
  USER_LEAVE_DROPPED = 1,
  USER_LEAVE_KICKED = 2,
  USER_LEAVE_CHANNEL_DISMISSED = 3,
  USER_LEAVE_TOKEN_EXPIRED = 4,
  USER_LEAVE_DUPLICATE_LOGIN = 5,
  USER_LEAVE_UNKNOWN = 6,
  USER_LEAVE_BUSY = 7,
};

enum LocalVideoState : int32_t {
  LOCAL_VIDEO_STATE_OFF = 0,
  LOCAL_VIDEO_STATE_ON = 1,
  LOCAL_VIDEO_STATE_FAILED = 2,
};

// 0 accompanies the states 0 and 1.
enum LocalVideoStateReason : int32_t {
  LOCAL_VIDEO_REASON_OK = 0,
  LOCAL_VIDEO_REASON_NO_PERMISSION = 1,
  LOCAL_VIDEO_REASON_DEVICE_BUSY = 2,
  LOCAL_VIDEO_REASON_IN_BACKGROUND = 3,
  LOCAL_VIDEO_REASON_MULTIPLE_FOREGROUND_APPS = 4,
  LOCAL_VIDEO_REASON_CAPTURE_FAILURE = 5,
};

enum LocalAudioState : int32_t {
  LOCAL_AUDIO_STATE_NORMAL = 0,
  LOCAL_AUDIO_STATE_UNAVAILABLE = 1,
};

enum LocalAudioStateReason : int32_t {
  LOCAL_AUDIO_REASON_INTERNAL = 0,
  LOCAL_AUDIO_REASON_OCCUPIED_BY_OTHER_APP = 1,
  LOCAL_AUDIO_REASON_RECOVERED = 2,  // with state 0: the microphone path works again
  LOCAL_AUDIO_REASON_NO_PERMISSION = 3,
  LOCAL_AUDIO_REASON_NOT_PUBLISHING = 4,
};

enum RemoteVideoState : int32_t {
  REMOTE_VIDEO_STATE_STOPPED = 0,
  REMOTE_VIDEO_STATE_FROZEN = 1,  // frames stopped arriving
  REMOTE_VIDEO_STATE_DECODING = 2,
};

enum RemoteAudioState : int32_t {
  REMOTE_AUDIO_STATE_STOPPED = 0,
  REMOTE_AUDIO_STATE_FROZEN = 1,
  REMOTE_AUDIO_STATE_DECODING = 2,
};

enum RemoteMediaStateReason : int32_t {
  REMOTE_REASON_INTERNAL = 0,
  REMOTE_REASON_REMOTE_STARTED = 1,
  REMOTE_REASON_REMOTE_STOPPED = 2,
  REMOTE_REASON_REMOTE_OFFLINE = 3,
  REMOTE_REASON_NETWORK_CONGESTION = 4,  // nothing arrived for two checks
  REMOTE_REASON_NETWORK_RECOVERY = 5,    // media arrives again after that
  REMOTE_REASON_REMOTE_IN_BACKGROUND = 6,
  REMOTE_REASON_REMOTE_UNAVAILABLE = 7,
};

// A subscribed stream of a GROUP connection (onStreamStateChanged).
enum RemoteStreamState : int32_t {
  REMOTE_STREAM_STATE_IDLE = 0,
  REMOTE_STREAM_STATE_PLAYING = 1,
  REMOTE_STREAM_STATE_RECONNECTING = 2,
  REMOTE_STREAM_STATE_FAILED = 3,
  REMOTE_STREAM_STATE_STOPPED = 4,
};

enum SubscribeState : int32_t {
  SUBSCRIBE_STATE_NOT_SUBSCRIBED = 0,
  SUBSCRIBE_STATE_SUBSCRIBING = 1,
  SUBSCRIBE_STATE_SUBSCRIBED = 2,
};

enum SubscribeStateReason : int32_t {
  SUBSCRIBE_REASON_NONE = 0,
  SUBSCRIBE_REASON_AUTO = 1,
  SUBSCRIBE_REASON_REFUSED = 2,
  SUBSCRIBE_REASON_USER_LEFT = 3,
  SUBSCRIBE_REASON_RESULT = 5,  // raised even when the state does not change
  SUBSCRIBE_REASON_AUTO_ENDED = 6,
};

enum PublishState : int32_t {
  PUBLISH_STATE_IDLE = 0,
  PUBLISH_STATE_REQUESTED = 1,  // waiting for the server's answer
  PUBLISH_STATE_PUBLISHED = 2,
};

enum PublishStateReason : int32_t {
  PUBLISH_REASON_NONE = 0,
  PUBLISH_REASON_GRANTED = 1,
  PUBLISH_REASON_QUOTA_FULL = 2,
};

enum ScreenShareState : int32_t {
  SCREEN_SHARE_STATE_NONE = 0,
  SCREEN_SHARE_STATE_SHARING = 1,
};

enum CameraFacing : int32_t {
  CAMERA_FACING_FRONT = 0,
  CAMERA_FACING_BACK = 1,
};

// 0 unknown (not enough data), 1 best .. 5 worst.
enum NetworkQuality : int32_t {
  NETWORK_QUALITY_UNKNOWN = 0,
  NETWORK_QUALITY_EXCELLENT = 1,
  NETWORK_QUALITY_GOOD = 2,
  NETWORK_QUALITY_POOR = 3,
  NETWORK_QUALITY_BAD = 4,
  NETWORK_QUALITY_VERY_BAD = 5,
};

// What feeds the sent audio.
enum AudioSourceType : int32_t {
  AUDIO_SOURCE_MICROPHONE = 0,
  AUDIO_SOURCE_LOOPBACK = 1,  // the system's playback
  AUDIO_SOURCE_MIXED = 2,     // microphone and system playback
  AUDIO_SOURCE_SCREEN_CAPTURE = 3,
  AUDIO_SOURCE_FILE = 4,
  AUDIO_SOURCE_CUSTOM = 5,
};

// One entry of onPeerList.
struct PeerServerInfo {
  int id = -1;
  std::string name;
  bool connected = false;
};

// One entry of onAudioVolumeIndication.
struct AudioVolumeInfo {
  std::string userId;
  int volume = 0;      // 0..100
  bool voice = false;  // set on the local user's entry
};

}  // namespace halvo

#endif  // HALVO_ENGINE_TYPES_H_
