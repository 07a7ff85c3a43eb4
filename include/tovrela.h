/*
 * The C interface of libTovrelaSDK.so.
 *
 * Sessions (engines) are reached through opaque 64-bit handles; 0 is never a valid handle. Any
 * thread may call any function. No exception crosses the interface: a function that reports a
 * code gives HALVO_ERROR_INTERNAL (900) when the library fails unexpectedly, count getters give 0,
 * flag getters false and create functions the handle 0. A bad, stale or foreign handle gives
 * HALVO_ERROR_INVALID_ARGUMENT (1). Texts are NUL-terminated UTF-8. Callbacks run on the library's
 * own threads; the texts and records they receive live only for the call. Window handles are X11
 * window ids (0: none).
 *
 * Every plain per-connection function is its _ex form with the engine's default connection.
 */
#ifndef TOVRELA_H_
#define TOVRELA_H_

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "tovrela_export.h"

#ifdef __cplusplus
#define TOVRELA_STATIC_ASSERT(condition, message) static_assert(condition, message)
extern "C" {
#else
#define TOVRELA_STATIC_ASSERT(condition, message) _Static_assert(condition, message)
#endif

/* ---- Handles and windows ---------------------------------------------------------------- */

/* Top byte: session kind (1 pull player, 2 interactive engine, 3 streaming manager); bits 32-55:
 * slot generation; low 32 bits: slot index. */
typedef uint64_t SessionHandle;

/* An X11 window id; 0 means no window. */
typedef unsigned long HalvoWindowHandle;

/* ---- Result codes ------------------------------------------------------------------------- */

typedef enum HalvoErrorCode {
  HALVO_SUCCESS = 0,
  HALVO_ERROR_INVALID_ARGUMENT = 1,
  HALVO_ERROR_NOT_INITIALIZED = 2,
  HALVO_ERROR_ALREADY_INITIALIZED = 3,
  HALVO_ERROR_NOT_IN_CHANNEL = 4,
  HALVO_ERROR_ALREADY_IN_CHANNEL = 5,
  HALVO_ERROR_INVALID_STATE = 6,
  HALVO_ERROR_PERMISSION_DENIED = 7,
  HALVO_ERROR_ROOM_FULL = 9,
  HALVO_ERROR_NETWORK = 100,
  HALVO_ERROR_CONNECTION_LOST = 101,
  HALVO_ERROR_CONNECTION_TIMEOUT = 102,
  HALVO_ERROR_SIGNALING = 103,
  HALVO_ERROR_CONNECTION_FAILED = 104,
  HALVO_ERROR_DATA_CHANNEL_BUFFER_FULL = 105,
  HALVO_ERROR_CAMERA_NOT_FOUND = 200,
  HALVO_ERROR_CAMERA_ACCESS_DENIED = 201,
  HALVO_ERROR_MICROPHONE_NOT_FOUND = 202,
  HALVO_ERROR_MICROPHONE_ACCESS_DENIED = 203,
  HALVO_ERROR_ENCODER = 204,
  HALVO_ERROR_SPEAKER_NOT_FOUND = 205,
  HALVO_ERROR_SPEAKER_MUTED_BY_SYSTEM = 206,
  HALVO_ERROR_MICROPHONE_MUTED_BY_SYSTEM = 207,
  HALVO_ERROR_INVALID_TOKEN = 300,
  HALVO_ERROR_TOKEN_EXPIRED = 301,
  HALVO_ERROR_INSTALL_ID_IN_USE = 400,
  HALVO_ERROR_INSTALL_ID_NOT_SAVED = 401,
  HALVO_ERROR_INTERNAL = 900,
  HALVO_ERROR_NOT_SUPPORTED = 901
} HalvoErrorCode;
TOVRELA_STATIC_ASSERT(sizeof(HalvoErrorCode) == 4, "HalvoErrorCode is 32 bits");

/* A fixed English text for a code ("Unknown error" for values not listed); static, never freed. */
TOVRELA_API const char* tovrela_error_to_string(int code);

/* ---- Input events --------------------------------------------------------------------------- */

typedef enum HalvoInputEventType {
  HALVO_INPUT_MOUSE_MOVE = 1,
  HALVO_INPUT_MOUSE_BUTTON = 2,
  HALVO_INPUT_MOUSE_SCROLL = 3,
  HALVO_INPUT_KEYBOARD = 4,
  HALVO_INPUT_CLIPBOARD = 5, /* the event is NUL-terminated UTF-8 text */
  HALVO_INPUT_TOUCH = 6
} HalvoInputEventType;

/* Position (x, y) on a surface of w x h. */
typedef struct HalvoMouseMoveEvent {
  int16_t x;
  int16_t y;
  int16_t w;
  int16_t h;
} HalvoMouseMoveEvent;
TOVRELA_STATIC_ASSERT(sizeof(HalvoMouseMoveEvent) == 8, "HalvoMouseMoveEvent is 8 bytes");
TOVRELA_STATIC_ASSERT(offsetof(HalvoMouseMoveEvent, h) == 6, "HalvoMouseMoveEvent.h at 6");

/* Buttons: 1 left, 2 middle, 3 right, 4 and 5 the extra buttons. */
typedef struct HalvoMouseButtonEvent {
  uint8_t button;
  uint8_t down;
} HalvoMouseButtonEvent;
TOVRELA_STATIC_ASSERT(sizeof(HalvoMouseButtonEvent) == 2, "HalvoMouseButtonEvent is 2 bytes");

typedef struct HalvoMouseScrollEvent {
  int16_t dx;
  int16_t dy;
} HalvoMouseScrollEvent;
TOVRELA_STATIC_ASSERT(sizeof(HalvoMouseScrollEvent) == 4, "HalvoMouseScrollEvent is 4 bytes");

/* Virtual-key code; modifier bits 1 Shift, 2 Ctrl, 4 Alt, 8 Win (Command for a Mac peer). */
typedef struct HalvoKeyboardEvent {
  uint16_t key;
  uint8_t down;
  uint8_t modifiers;
} HalvoKeyboardEvent;
TOVRELA_STATIC_ASSERT(sizeof(HalvoKeyboardEvent) == 4, "HalvoKeyboardEvent is 4 bytes");
TOVRELA_STATIC_ASSERT(offsetof(HalvoKeyboardEvent, down) == 2, "HalvoKeyboardEvent.down at 2");
TOVRELA_STATIC_ASSERT(offsetof(HalvoKeyboardEvent, modifiers) == 3,
                      "HalvoKeyboardEvent.modifiers at 3");

typedef struct HalvoTouchPoint {
  uint8_t id;
  uint8_t reserved;
  int16_t x;
  int16_t y;
} HalvoTouchPoint;
TOVRELA_STATIC_ASSERT(sizeof(HalvoTouchPoint) == 6, "HalvoTouchPoint is 6 bytes");
TOVRELA_STATIC_ASSERT(offsetof(HalvoTouchPoint, x) == 2, "HalvoTouchPoint.x at 2");
TOVRELA_STATIC_ASSERT(offsetof(HalvoTouchPoint, y) == 4, "HalvoTouchPoint.y at 4");

/* Valid when width and height are at least 1, count is at most 10, and each of the first count
 * points has an id unused by an earlier point and 0 <= x < width, 0 <= y < height. */
typedef struct HalvoTouchEvent {
  int16_t width;
  int16_t height;
  uint8_t count;
  uint8_t reserved;
  HalvoTouchPoint points[10];
} HalvoTouchEvent;
TOVRELA_STATIC_ASSERT(sizeof(HalvoTouchEvent) == 66, "HalvoTouchEvent is 66 bytes");
TOVRELA_STATIC_ASSERT(offsetof(HalvoTouchEvent, count) == 4, "HalvoTouchEvent.count at 4");
TOVRELA_STATIC_ASSERT(offsetof(HalvoTouchEvent, points) == 6, "HalvoTouchEvent.points at 6");

/* ---- Statistics and peer lists ------------------------------------------------------------- */

typedef struct HalvoStreamStats {
  int32_t width;
  int32_t height;
  double fps;
  int32_t video_bitrate_kbps;
  int32_t audio_bitrate_kbps;
  double rtt_ms;
  double packet_loss;
  char video_codec[16];
  char audio_codec[16];
} HalvoStreamStats;
TOVRELA_STATIC_ASSERT(sizeof(HalvoStreamStats) == 72, "HalvoStreamStats is 72 bytes");
TOVRELA_STATIC_ASSERT(offsetof(HalvoStreamStats, fps) == 8, "HalvoStreamStats.fps at 8");
TOVRELA_STATIC_ASSERT(offsetof(HalvoStreamStats, video_bitrate_kbps) == 16,
                      "HalvoStreamStats.video_bitrate_kbps at 16");
TOVRELA_STATIC_ASSERT(offsetof(HalvoStreamStats, audio_bitrate_kbps) == 20,
                      "HalvoStreamStats.audio_bitrate_kbps at 20");
TOVRELA_STATIC_ASSERT(offsetof(HalvoStreamStats, rtt_ms) == 24, "HalvoStreamStats.rtt_ms at 24");
TOVRELA_STATIC_ASSERT(offsetof(HalvoStreamStats, packet_loss) == 32,
                      "HalvoStreamStats.packet_loss at 32");
TOVRELA_STATIC_ASSERT(offsetof(HalvoStreamStats, video_codec) == 40,
                      "HalvoStreamStats.video_codec at 40");
TOVRELA_STATIC_ASSERT(offsetof(HalvoStreamStats, audio_codec) == 56,
                      "HalvoStreamStats.audio_codec at 56");

typedef struct HalvoPeerServerInfo {
  int32_t peer_id;
  char name[256];
  uint8_t connected;
} HalvoPeerServerInfo;
TOVRELA_STATIC_ASSERT(sizeof(HalvoPeerServerInfo) == 264, "HalvoPeerServerInfo is 264 bytes");
TOVRELA_STATIC_ASSERT(offsetof(HalvoPeerServerInfo, name) == 4, "HalvoPeerServerInfo.name at 4");
TOVRELA_STATIC_ASSERT(offsetof(HalvoPeerServerInfo, connected) == 260,
                      "HalvoPeerServerInfo.connected at 260");

typedef struct HalvoAudioVolumeInfo {
  const char* user_id;
  int32_t volume;
  uint8_t voice_active;
} HalvoAudioVolumeInfo;
TOVRELA_STATIC_ASSERT(sizeof(HalvoAudioVolumeInfo) == 16, "HalvoAudioVolumeInfo is 16 bytes");
TOVRELA_STATIC_ASSERT(offsetof(HalvoAudioVolumeInfo, volume) == 8, "HalvoAudioVolumeInfo.volume at 8");
TOVRELA_STATIC_ASSERT(offsetof(HalvoAudioVolumeInfo, voice_active) == 12,
                      "HalvoAudioVolumeInfo.voice_active at 12");

/* ---- Engine callback tables ------------------------------------------------------------------ */

/* Every member receives user_data first; a null member is never called. Copied whole when
 * registered. Engine events of one engine are delivered one at a time, on its event thread. */
typedef struct HalvoEngineEventCallbacks {
  void* user_data;
  void (*on_join_channel_success)(void* user_data, const char* channel, const char* user_id,
                                  int elapsed);
  void (*on_leave_channel)(void* user_data, int reason);
  void (*on_connection_state_changed)(void* user_data, int state, int reason);
  void (*on_user_joined)(void* user_data, const char* user_id, int elapsed);
  void (*on_user_leave)(void* user_data, const char* user_id, int reason);
  void (*on_error)(void* user_data, int code, const char* message);
  void (*on_first_remote_video_frame)(void* user_data, const char* user_id, int width, int height,
                                      int elapsed);
  void (*on_remote_video_enabled)(void* user_data, const char* user_id, bool enabled);
  void (*on_remote_audio_enabled)(void* user_data, const char* user_id, bool enabled);
  void (*on_message_received)(void* user_data, const char* user_id, const char* message);
  void (*on_token_will_expire)(void* user_data, int seconds);
  void (*on_remote_video_state_changed)(void* user_data, const char* user_id, int state,
                                        int reason);
  void (*on_remote_audio_state_changed)(void* user_data, const char* user_id, int state,
                                        int reason);
  void (*on_local_video_state_changed)(void* user_data, int state, int reason);
  void (*on_local_audio_state_changed)(void* user_data, int state, int reason);
  void (*on_local_connection_state_changed)(void* user_data, int state);
  void (*on_remote_screen_share_state_changed)(void* user_data, const char* user_id, int state);
  void (*on_screen_share_state_changed)(void* user_data, int active, int reason);
  void (*on_remote_video_size_changed)(void* user_data, const char* user_id, int width,
                                       int height);
  void (*on_first_remote_audio_frame)(void* user_data, const char* user_id, int elapsed);
  void (*on_first_local_video_frame_published)(void* user_data, int elapsed);
  void (*on_first_local_audio_frame_published)(void* user_data, int elapsed);
  void (*on_network_quality)(void* user_data, int tx_quality, int rx_quality, const char* user_id);
  void (*on_audio_volume_indication)(void* user_data, const HalvoAudioVolumeInfo* infos,
                                     int count);
  void (*on_duration)(void* user_data, int64_t value);
  void (*on_token_expired)(void* user_data);
  void (*on_local_publish_permission_changed)(void* user_data, bool audio_allowed,
                                              bool video_allowed, const char* reason);
  void (*on_kicked)(void* user_data, const char* channel, int code, const char* reason);
  void (*on_subscribe_state_changed)(void* user_data, const char* user_id, int state, int reason);
  void (*on_publish_state_changed)(void* user_data, int state, int reason);
  void (*on_first_remote_screen_frame)(void* user_data, const char* user_id, int width,
                                       int height);
  void (*on_remote_publish_changed)(void* user_data, const char* user_id, bool publishing);
} HalvoEngineEventCallbacks;
TOVRELA_STATIC_ASSERT(sizeof(HalvoEngineEventCallbacks) == 264,
                      "HalvoEngineEventCallbacks is 264 bytes");
TOVRELA_STATIC_ASSERT(offsetof(HalvoEngineEventCallbacks, on_join_channel_success) == 8,
                      "on_join_channel_success at 8");
TOVRELA_STATIC_ASSERT(offsetof(HalvoEngineEventCallbacks, on_error) == 48, "on_error at 48");
TOVRELA_STATIC_ASSERT(offsetof(HalvoEngineEventCallbacks, on_message_received) == 80,
                      "on_message_received at 80");
TOVRELA_STATIC_ASSERT(offsetof(HalvoEngineEventCallbacks, on_screen_share_state_changed) == 144,
                      "on_screen_share_state_changed at 144");
TOVRELA_STATIC_ASSERT(offsetof(HalvoEngineEventCallbacks, on_audio_volume_indication) == 192,
                      "on_audio_volume_indication at 192");
TOVRELA_STATIC_ASSERT(offsetof(HalvoEngineEventCallbacks, on_token_expired) == 208,
                      "on_token_expired at 208");
TOVRELA_STATIC_ASSERT(offsetof(HalvoEngineEventCallbacks, on_remote_publish_changed) == 256,
                      "on_remote_publish_changed at 256");

/* Peer-server events of one-to-one calls. on_incoming_call always receives "" as its text. */
typedef struct HalvoPeerServerCallbacks {
  void* user_data;
  void (*on_peer_server_connected)(void* user_data, int own_peer_id);
  void (*on_peer_server_disconnected)(void* user_data);
  void (*on_peer_list)(void* user_data, const HalvoPeerServerInfo* peers, int count);
  void (*on_peer_online)(void* user_data, int peer_id, const char* name);
  void (*on_peer_offline)(void* user_data, int peer_id);
  void (*on_incoming_call)(void* user_data, int peer_id, const char* text);
} HalvoPeerServerCallbacks;
TOVRELA_STATIC_ASSERT(sizeof(HalvoPeerServerCallbacks) == 56, "HalvoPeerServerCallbacks is 56 bytes");
TOVRELA_STATIC_ASSERT(offsetof(HalvoPeerServerCallbacks, on_peer_list) == 24, "on_peer_list at 24");
TOVRELA_STATIC_ASSERT(offsetof(HalvoPeerServerCallbacks, on_incoming_call) == 48,
                      "on_incoming_call at 48");

/* Received bulk data; data is null when the payload is empty. Runs on the engine's input thread. */
typedef void (*HalvoDataCallback)(void* user_data, const char* peer_id, const void* data,
                                  uint32_t length);
/* A received input event: type is a HalvoInputEventType, event points at its record (or at the
 * clipboard text). Runs on the engine's input thread. */
typedef void (*HalvoInputEventCallback)(void* user_data, const char* peer_id, int type,
                                        const void* event);
/* A decoded remote frame as I420 planes, valid only during the call; timestamp in milliseconds.
 * Runs on the session's thread "halvo-remote-frame"; at most two frames wait for it. */
typedef void (*HalvoRemoteVideoFrameCallback)(void* user_data, const char* peer_id, int width,
                                              int height, const uint8_t* y, int y_stride,
                                              const uint8_t* u, int u_stride, const uint8_t* v,
                                              int v_stride, int64_t timestamp_ms);

/* ---- Engine lifecycle and peer server -------------------------------------------------------- */

typedef struct HalvoIceServer {
  const char* url; /* entries without url are skipped */
  const char* username;
  const char* credential;
} HalvoIceServer;
TOVRELA_STATIC_ASSERT(sizeof(HalvoIceServer) == 24, "HalvoIceServer is 24 bytes");
TOVRELA_STATIC_ASSERT(offsetof(HalvoIceServer, credential) == 16, "HalvoIceServer.credential at 16");

/* Null texts read as empty texts. */
typedef struct HalvoEngineConfig {
  const char* app_id;
  const char* signaling_url;
  int32_t reserved_mode;
  const char* log_dir; /* empty: a "logs" folder beside the program */
  int32_t log_max_size_mb; /* below 1 means 5 */
  uint8_t tarvik_enabled;
  const char* reserved_text;
  const char* tarvik_rs_name;
  const HalvoIceServer* ice_servers;
  int32_t ice_server_count;
} HalvoEngineConfig;
TOVRELA_STATIC_ASSERT(sizeof(HalvoEngineConfig) == 72, "HalvoEngineConfig is 72 bytes");
TOVRELA_STATIC_ASSERT(offsetof(HalvoEngineConfig, reserved_mode) == 16, "reserved_mode at 16");
TOVRELA_STATIC_ASSERT(offsetof(HalvoEngineConfig, log_dir) == 24, "log_dir at 24");
TOVRELA_STATIC_ASSERT(offsetof(HalvoEngineConfig, log_max_size_mb) == 32, "log_max_size_mb at 32");
TOVRELA_STATIC_ASSERT(offsetof(HalvoEngineConfig, tarvik_enabled) == 36, "tarvik_enabled at 36");
TOVRELA_STATIC_ASSERT(offsetof(HalvoEngineConfig, reserved_text) == 40, "reserved_text at 40");
TOVRELA_STATIC_ASSERT(offsetof(HalvoEngineConfig, tarvik_rs_name) == 48, "tarvik_rs_name at 48");
TOVRELA_STATIC_ASSERT(offsetof(HalvoEngineConfig, ice_servers) == 56, "ice_servers at 56");
TOVRELA_STATIC_ASSERT(offsetof(HalvoEngineConfig, ice_server_count) == 64, "ice_server_count at 64");

/* 0 on failure. */
TOVRELA_API SessionHandle tovrela_engine_create(void);
/* 0, or 3 when already initialised. */
TOVRELA_API int tovrela_engine_initialize(SessionHandle engine, const HalvoEngineConfig* config);
/* Waits for calls and callbacks of the session running on other threads. Must not be called from
 * one of the session's own callbacks: the session is then left alive and unreachable. */
TOVRELA_API void tovrela_engine_destroy(SessionHandle engine);
/* Null clears the table. Running callbacks keep the table they started with. */
TOVRELA_API int tovrela_engine_set_callbacks(SessionHandle engine,
                                             const HalvoEngineEventCallbacks* callbacks);
/* 4 while the engine has no connection of that id (the table is kept for a later join). */
TOVRELA_API int tovrela_engine_set_callbacks_ex(SessionHandle engine, const char* connection_id,
                                                const HalvoEngineEventCallbacks* callbacks);
/* Returns once no other thread is inside a callback of the previous table. */
TOVRELA_API int tovrela_engine_set_peer_server_callbacks(SessionHandle engine,
                                                         const HalvoPeerServerCallbacks* callbacks);
/* device_id: 1 to 128 characters of A-Z, a-z, 0-9, "-" and "_". */
TOVRELA_API int tovrela_engine_configure_peer_server(SessionHandle engine, const char* device_id);
/* Starts the sign-in; a failure arrives later through on_error with 104. */
TOVRELA_API int tovrela_engine_connect_peer_server(SessionHandle engine, const char* server_url,
                                                   const char* client_name, const char* api_key);
TOVRELA_API int tovrela_engine_disconnect_peer_server(SessionHandle engine);
TOVRELA_API int tovrela_engine_call_peer(SessionHandle engine, int peer_id);
TOVRELA_API int tovrela_engine_answer_peer_call(SessionHandle engine, int peer_id, bool accept);
TOVRELA_API int tovrela_engine_hangup_peer(SessionHandle engine);

/* ---- Channels --------------------------------------------------------------------------------- */

/* One switch per byte: 0 off, any other value on. */
typedef struct HalvoChannelMediaOptions {
  uint8_t publish_audio;
  uint8_t publish_video;
  uint8_t publish_stream;
  uint8_t subscribe_audio;
  uint8_t subscribe_video;
  uint8_t auto_subscribe_audio;
  uint8_t auto_subscribe_video;
  uint8_t separate_screen_track; /* MESH calls only */
} HalvoChannelMediaOptions;
TOVRELA_STATIC_ASSERT(sizeof(HalvoChannelMediaOptions) == 8, "HalvoChannelMediaOptions is 8 bytes");
TOVRELA_STATIC_ASSERT(offsetof(HalvoChannelMediaOptions, subscribe_audio) == 3, "subscribe_audio at 3");
TOVRELA_STATIC_ASSERT(offsetof(HalvoChannelMediaOptions, separate_screen_track) == 7,
                      "separate_screen_track at 7");

typedef struct HalvoParticipantInfo {
  char user_id[64]; /* at most 63 bytes, NUL-terminated */
  uint8_t subscribed;
  uint8_t publishing;
} HalvoParticipantInfo;
TOVRELA_STATIC_ASSERT(sizeof(HalvoParticipantInfo) == 66, "HalvoParticipantInfo is 66 bytes");
TOVRELA_STATIC_ASSERT(offsetof(HalvoParticipantInfo, subscribed) == 64, "subscribed at 64");
TOVRELA_STATIC_ASSERT(offsetof(HalvoParticipantInfo, publishing) == 65, "publishing at 65");

/* Call types: 0 ONE_TO_ONE, 2 MESH, any other value GROUP. Null options: the defaults. The join
 * completes later with on_join_channel_success, or fails with on_error / a connection state. */
TOVRELA_API int tovrela_engine_join_channel(SessionHandle engine, const char* channel, const char* user_id,
                                            const char* token, int call_type,
                                            const HalvoChannelMediaOptions* options);
/* Null callbacks: the connection's events use the engine-wide table. */
TOVRELA_API int tovrela_engine_join_channel_ex(SessionHandle engine, const char* connection_id,
                                               const char* channel, const char* user_id, const char* token,
                                               int call_type, const HalvoChannelMediaOptions* options,
                                               const HalvoEngineEventCallbacks* callbacks);
TOVRELA_API int tovrela_engine_leave_channel(SessionHandle engine);
TOVRELA_API int tovrela_engine_leave_channel_ex(SessionHandle engine, const char* connection_id);
TOVRELA_API int tovrela_engine_renew_token(SessionHandle engine, const char* token);
TOVRELA_API int tovrela_engine_renew_token_ex(SessionHandle engine, const char* connection_id, const char* token);
TOVRELA_API bool tovrela_engine_is_in_channel_ex(SessionHandle engine, const char* connection_id);
/* Text getters: the text's length + 1; at most length - 1 bytes and a NUL are copied. */
TOVRELA_API int tovrela_engine_get_channel_id_ex(SessionHandle engine, const char* connection_id, char* buffer,
                                                 int length);
TOVRELA_API int tovrela_engine_get_user_id_ex(SessionHandle engine, const char* connection_id, char* buffer,
                                              int length);
/* The ids of the joined connections, comma-separated in id order; returns their number. */
TOVRELA_API int tovrela_engine_get_connection_ids(SessionHandle engine, char* buffer, int length);
/* Fills up to capacity records; returns the number of participants. */
TOVRELA_API int tovrela_engine_get_participants_ex(SessionHandle engine, const char* connection_id,
                                                   HalvoParticipantInfo* out, int capacity);
TOVRELA_API int tovrela_engine_get_publish_state_ex(SessionHandle engine, const char* connection_id);
TOVRELA_API int tovrela_engine_get_conference_publish_limit_ex(SessionHandle engine, const char* connection_id);
TOVRELA_API int tovrela_engine_get_channel_media_options_ex(SessionHandle engine, const char* connection_id,
                                                            HalvoChannelMediaOptions* out);
TOVRELA_API int tovrela_engine_update_channel_media_options_ex(SessionHandle engine, const char* connection_id,
                                                               const HalvoChannelMediaOptions* options);
/* The first seven switches on, separate_screen_track off. */
TOVRELA_API void tovrela_channel_media_options_init(HalvoChannelMediaOptions* options);
TOVRELA_API int tovrela_engine_mute_remote_audio(SessionHandle engine, const char* user_id, bool mute);
TOVRELA_API int tovrela_engine_mute_remote_audio_ex(SessionHandle engine, const char* connection_id,
                                                    const char* user_id, bool mute);
TOVRELA_API int tovrela_engine_mute_remote_video(SessionHandle engine, const char* user_id, bool mute);
TOVRELA_API int tovrela_engine_mute_remote_video_ex(SessionHandle engine, const char* connection_id,
                                                    const char* user_id, bool mute);

/* ---- Media, screen and video ------------------------------------------------------------------ */

typedef struct HalvoScreenInfo {
  int32_t screen_id;
  char name[256];
  int32_t width;
  int32_t height;
  int32_t x;
  int32_t y;
  uint8_t is_primary;
  int32_t refresh_rate;
} HalvoScreenInfo;
TOVRELA_STATIC_ASSERT(sizeof(HalvoScreenInfo) == 284, "HalvoScreenInfo is 284 bytes");
TOVRELA_STATIC_ASSERT(offsetof(HalvoScreenInfo, width) == 260, "HalvoScreenInfo.width at 260");
TOVRELA_STATIC_ASSERT(offsetof(HalvoScreenInfo, is_primary) == 276,
                      "HalvoScreenInfo.is_primary at 276");
TOVRELA_STATIC_ASSERT(offsetof(HalvoScreenInfo, refresh_rate) == 280,
                      "HalvoScreenInfo.refresh_rate at 280");

typedef struct HalvoCaptureGeometry {
  int32_t valid;
  int32_t x;
  int32_t y;
  int32_t width;
  int32_t height;
  int32_t frame_width;
  int32_t frame_height;
} HalvoCaptureGeometry;
TOVRELA_STATIC_ASSERT(sizeof(HalvoCaptureGeometry) == 28, "HalvoCaptureGeometry is 28 bytes");

typedef struct HalvoScreenCaptureOptions {
  int32_t output_width;
  int32_t output_height;
  int32_t frame_rate;
  uint8_t capture_cursor;
  uint8_t separate_cursor;
  uint8_t prefer_dxgi;
  uint8_t has_rect; /* 0: the rectangle is ignored */
  int32_t rect_x;
  int32_t rect_y;
  int32_t rect_width;
  int32_t rect_height;
} HalvoScreenCaptureOptions;
TOVRELA_STATIC_ASSERT(sizeof(HalvoScreenCaptureOptions) == 32,
                      "HalvoScreenCaptureOptions is 32 bytes");
TOVRELA_STATIC_ASSERT(offsetof(HalvoScreenCaptureOptions, capture_cursor) == 12,
                      "capture_cursor at 12");
TOVRELA_STATIC_ASSERT(offsetof(HalvoScreenCaptureOptions, has_rect) == 15, "has_rect at 15");
TOVRELA_STATIC_ASSERT(offsetof(HalvoScreenCaptureOptions, rect_x) == 16, "rect_x at 16");

typedef struct HalvoVideoEncoderConfiguration {
  int32_t width;            /* below 1: no limit */
  int32_t height;           /* below 1: no limit */
  int32_t frame_rate;       /* below 1: 30 */
  int32_t min_bitrate_kbps; /* 0 keeps the default; at most 2147483 */
  int32_t max_bitrate_kbps; /* 0 keeps the default; at most 2147483, not below the minimum */
  int32_t extra;
} HalvoVideoEncoderConfiguration;
TOVRELA_STATIC_ASSERT(sizeof(HalvoVideoEncoderConfiguration) == 24,
                      "HalvoVideoEncoderConfiguration is 24 bytes");

/* ICE candidate types ("host", "srflx", "prflx", "relay") and transport ("udp", "tcp") of the
 * pair in use; empty until the statistics hold them. */
typedef struct HalvoMediaRoute {
  char local_candidate_type[16];
  char remote_candidate_type[16];
  char transport[8];
} HalvoMediaRoute;
TOVRELA_STATIC_ASSERT(sizeof(HalvoMediaRoute) == 40, "HalvoMediaRoute is 40 bytes");
TOVRELA_STATIC_ASSERT(offsetof(HalvoMediaRoute, transport) == 32, "HalvoMediaRoute.transport at 32");

TOVRELA_API int tovrela_engine_set_camera_enabled(SessionHandle engine, bool enabled);
TOVRELA_API int tovrela_engine_set_microphone_enabled(SessionHandle engine, bool enabled);
/* Not supported: 901. */
TOVRELA_API int tovrela_engine_set_voice_processing_enabled(SessionHandle engine, bool enabled);
/* 0 microphone, 1 loopback, 2 mixed, 3 screen capture, 4 file, 5 custom. */
TOVRELA_API int tovrela_engine_set_audio_source_type(SessionHandle engine, int source_type);
TOVRELA_API int tovrela_engine_enable_audio_volume_indication(SessionHandle engine, int interval_ms);
/* Fills up to capacity records and returns the number of screens (call with null to count). */
TOVRELA_API int tovrela_engine_get_available_screens(SessionHandle engine, HalvoScreenInfo* out,
                                                     int capacity);
TOVRELA_API int tovrela_engine_get_capture_geometry(SessionHandle engine, HalvoCaptureGeometry* out);
/* options may be null: 30 fps with the cursor drawn. */
TOVRELA_API int tovrela_engine_start_screen_capture(SessionHandle engine, int screen_id,
                                                    const HalvoScreenCaptureOptions* options);
/* Any process id other than 0 answers 901. */
TOVRELA_API int tovrela_engine_start_screen_capture_excluding_process(
    SessionHandle engine, int screen_id, const HalvoScreenCaptureOptions* options, int process_id);
TOVRELA_API int tovrela_engine_stop_screen_capture(SessionHandle engine);
TOVRELA_API bool tovrela_engine_is_screen_capturing(SessionHandle engine);
TOVRELA_API int tovrela_engine_setup_local_video(SessionHandle engine, HalvoWindowHandle window);
TOVRELA_API int tovrela_engine_setup_remote_video(SessionHandle engine, const char* user_id,
                                                  HalvoWindowHandle window);
TOVRELA_API int tovrela_engine_setup_remote_video_ex(SessionHandle engine, const char* connection_id,
                                                     const char* user_id, HalvoWindowHandle window);
/* source 0 camera, 1 screen. */
TOVRELA_API int tovrela_engine_setup_remote_video_source_ex(SessionHandle engine,
                                                            const char* connection_id,
                                                            const char* user_id, int source,
                                                            HalvoWindowHandle window);
/* Unbinding a window's last view stops its renderer before the call returns: the window may go. */
TOVRELA_API int tovrela_engine_clear_remote_video_ex(SessionHandle engine, const char* connection_id,
                                                     const char* user_id);
/* mode 0 fit, 1 fill; 6 when no view is bound for the user. */
TOVRELA_API int tovrela_engine_set_remote_video_scale_mode(SessionHandle engine, const char* user_id,
                                                           int mode);
TOVRELA_API int tovrela_engine_set_remote_video_scale_mode_ex(SessionHandle engine,
                                                              const char* connection_id,
                                                              const char* user_id, int mode);
TOVRELA_API int tovrela_engine_set_remote_render_rect(SessionHandle engine, const char* user_id,
                                                      bool enabled, float x, float y, float width,
                                                      float height);
/* type 0 high, 1 low. */
TOVRELA_API int tovrela_engine_set_remote_video_stream_type(SessionHandle engine,
                                                            const char* user_id, int type);
TOVRELA_API int tovrela_engine_set_remote_video_stream_type_ex(SessionHandle engine,
                                                               const char* connection_id,
                                                               const char* user_id, int type);
TOVRELA_API int tovrela_engine_set_remote_default_video_stream_type(SessionHandle engine, int type);
TOVRELA_API int tovrela_engine_set_remote_default_video_stream_type_ex(SessionHandle engine,
                                                                       const char* connection_id,
                                                                       int type);
TOVRELA_API int tovrela_engine_enable_dual_stream_mode(SessionHandle engine, bool enabled,
                                                       int width, int height, int frame_rate,
                                                       int bitrate_kbps);
TOVRELA_API int tovrela_engine_set_video_encoder_configuration(
    SessionHandle engine, const HalvoVideoEncoderConfiguration* config);
/* Even-length hex; null or "" clears. */
TOVRELA_API int tovrela_engine_set_xor_key(SessionHandle engine, const char* key);
TOVRELA_API int tovrela_engine_get_local_stats(SessionHandle engine, HalvoStreamStats* out);
TOVRELA_API int tovrela_engine_get_local_stats_ex(SessionHandle engine, const char* connection_id,
                                                  HalvoStreamStats* out);
TOVRELA_API int tovrela_engine_get_remote_stats(SessionHandle engine, const char* user_id,
                                                HalvoStreamStats* out);
TOVRELA_API int tovrela_engine_get_remote_stats_ex(SessionHandle engine, const char* connection_id,
                                                   const char* user_id, HalvoStreamStats* out);
/* -1.0 while unmeasured. */
TOVRELA_API int tovrela_engine_get_remote_render_fps(SessionHandle engine, const char* connection_id,
                                                     const char* user_id, double* out);
TOVRELA_API int tovrela_engine_get_media_route(SessionHandle engine, const char* connection_id,
                                               const char* user_id, HalvoMediaRoute* out);

/* ---- Input, data and messages -------------------------------------------------------------- */

/* Input senders return 0 once the event is sent, or queued in order until the call's control
 * channel opens (a call reports connected a moment before); 4 (not in channel) when there is no call
 * to the peer or its channel has closed; 105 when too many events already wait. */
TOVRELA_API int tovrela_engine_send_mouse_move(SessionHandle engine, const char* peer_id,
                                               const HalvoMouseMoveEvent* event);
TOVRELA_API int tovrela_engine_send_mouse_move_ex(SessionHandle engine, const char* connection_id,
                                                  const char* peer_id,
                                                  const HalvoMouseMoveEvent* event);
TOVRELA_API int tovrela_engine_send_mouse_button(SessionHandle engine, const char* peer_id,
                                                 const HalvoMouseButtonEvent* event);
TOVRELA_API int tovrela_engine_send_mouse_button_ex(SessionHandle engine, const char* connection_id,
                                                    const char* peer_id,
                                                    const HalvoMouseButtonEvent* event);
TOVRELA_API int tovrela_engine_send_mouse_scroll(SessionHandle engine, const char* peer_id,
                                                 const HalvoMouseScrollEvent* event);
TOVRELA_API int tovrela_engine_send_mouse_scroll_ex(SessionHandle engine, const char* connection_id,
                                                    const char* peer_id,
                                                    const HalvoMouseScrollEvent* event);
TOVRELA_API int tovrela_engine_send_keyboard(SessionHandle engine, const char* peer_id,
                                             const HalvoKeyboardEvent* event);
TOVRELA_API int tovrela_engine_send_keyboard_ex(SessionHandle engine, const char* connection_id,
                                                const char* peer_id,
                                                const HalvoKeyboardEvent* event);
/* text must be valid UTF-8 (else 900). */
TOVRELA_API int tovrela_engine_send_clipboard(SessionHandle engine, const char* peer_id,
                                              const char* text);
TOVRELA_API int tovrela_engine_send_clipboard_ex(SessionHandle engine, const char* connection_id,
                                                 const char* peer_id, const char* text);
/* option must be 0 (else 901). */
TOVRELA_API int tovrela_engine_send_touch(SessionHandle engine, const char* connection_id,
                                          const char* peer_id, int option,
                                          const HalvoTouchEvent* event);
/* 1 for null data or length < 1 or > 65536; 4 no route; 105 send buffer full. */
TOVRELA_API int tovrela_engine_send_data(SessionHandle engine, const void* data, int length,
                                         const char* peer_id, bool reliable);
TOVRELA_API int tovrela_engine_send_data_ex(SessionHandle engine, const char* connection_id,
                                            const void* data, int length, const char* peer_id,
                                            bool reliable);
TOVRELA_API int tovrela_engine_send_message(SessionHandle engine, const char* user_id,
                                            const char* message);
TOVRELA_API int tovrela_engine_send_message_ex(SessionHandle engine, const char* connection_id,
                                               const char* user_id, const char* message);
/* Bytes queued on the peer's bulk channel; -1 no channel; -2 refused handle. */
TOVRELA_API int64_t tovrela_engine_get_data_buffered_amount(SessionHandle engine,
                                                            const char* peer_id);
TOVRELA_API int64_t tovrela_engine_get_data_buffered_amount_ex(SessionHandle engine,
                                                               const char* connection_id,
                                                               const char* peer_id);
/* The setters return once no other thread is inside the previous callback; null clears. */
TOVRELA_API int tovrela_engine_set_data_callback(SessionHandle engine, HalvoDataCallback callback,
                                                 void* user_data);
TOVRELA_API int tovrela_engine_set_input_event_callback(SessionHandle engine,
                                                        HalvoInputEventCallback callback,
                                                        void* user_data);
TOVRELA_API int tovrela_engine_set_remote_video_frame_callback(
    SessionHandle engine, HalvoRemoteVideoFrameCallback callback, void* user_data);

/* ---- Pull player ---------------------------------------------------------------------------- */

/* Playback configuration; a null text leaves the player's default. */
typedef struct HalvoPullConfig {
  int32_t protocol;       /* 0 RTMP family (RTMP, HTTP-FLV, HLS, files), 1 WHEP */
  int32_t retry_count;    /* reconnect attempts (6) */
  int64_t retry_delay_ms; /* reconnect delay (4000) */
  int32_t option_16;      /* a player setting (500) */
  int32_t timeout_ms;     /* network read/write timeout (10000) */
  const char* host;
  int32_t port;
  const char* app;
  const char* stream_name;
  uint8_t reserved_flag;
  const char* reserved_text;
  const char* rs_name; /* route name for the node lookup */
  const char* domain;
  const char* token;
  uint8_t use_local_server; /* 1: play from host and port as given */
  uint8_t unused[8];
  const char* auth_time;
  const char* auth_token;
  const char* full_url; /* on-demand, HLS or HTTP address played as given */
  int32_t is_vod;       /* 1: on-demand playback */
  const char* third_url; /* external live address (rtmp:// or rtmps://) */
  int32_t option_152;    /* a player setting, used only when above 0 (150) */
} HalvoPullConfig;
TOVRELA_STATIC_ASSERT(sizeof(HalvoPullConfig) == 160, "HalvoPullConfig is 160 bytes");
TOVRELA_STATIC_ASSERT(offsetof(HalvoPullConfig, host) == 24, "HalvoPullConfig.host at 24");
TOVRELA_STATIC_ASSERT(offsetof(HalvoPullConfig, reserved_flag) == 56, "HalvoPullConfig.reserved_flag at 56");
TOVRELA_STATIC_ASSERT(offsetof(HalvoPullConfig, use_local_server) == 96,
                      "HalvoPullConfig.use_local_server at 96");
TOVRELA_STATIC_ASSERT(offsetof(HalvoPullConfig, auth_time) == 112, "HalvoPullConfig.auth_time at 112");
TOVRELA_STATIC_ASSERT(offsetof(HalvoPullConfig, is_vod) == 136, "HalvoPullConfig.is_vod at 136");
TOVRELA_STATIC_ASSERT(offsetof(HalvoPullConfig, third_url) == 144, "HalvoPullConfig.third_url at 144");
TOVRELA_STATIC_ASSERT(offsetof(HalvoPullConfig, option_152) == 152, "HalvoPullConfig.option_152 at 152");

typedef struct HalvoReconnectInfo {
  int32_t attempt;
  int32_t max_attempts;
  uint8_t network_up;
  const char* protocol; /* "rtmp" or "whep" */
  uint8_t active;
  uint8_t flag_25;
} HalvoReconnectInfo;
TOVRELA_STATIC_ASSERT(sizeof(HalvoReconnectInfo) == 32, "HalvoReconnectInfo is 32 bytes");
TOVRELA_STATIC_ASSERT(offsetof(HalvoReconnectInfo, protocol) == 16, "HalvoReconnectInfo.protocol at 16");
TOVRELA_STATIC_ASSERT(offsetof(HalvoReconnectInfo, active) == 24, "HalvoReconnectInfo.active at 24");
TOVRELA_STATIC_ASSERT(offsetof(HalvoReconnectInfo, flag_25) == 25, "HalvoReconnectInfo.flag_25 at 25");

/* Live playback statistics; texts are valid only during the call. */
typedef struct HalvoPullStats {
  uint32_t size; /* 184 */
  int64_t timestamp_ms;
  const char* protocol;
  int32_t fps;
  int32_t render_fps;
  int32_t width;
  int32_t height;
  int32_t video_kbps;
  int32_t audio_kbps;
  int32_t receive_kbps;
  double rtt_ms;
  double loss;
  int32_t jitter_ms;
  uint8_t rebuffering;
  int64_t rebuffer_ms;
  int32_t rebuffer_count;
  double video_freeze;
  double audio_freeze;
  double app_cpu_percent;
  double system_cpu_percent;
  double memory_mb;
  const char* video_codec;
  const char* audio_codec;
  const char* decoder;
  const char* remote_host;
  int32_t remote_port;
  const char* transport;
} HalvoPullStats;
TOVRELA_STATIC_ASSERT(sizeof(HalvoPullStats) == 184, "HalvoPullStats is 184 bytes");
TOVRELA_STATIC_ASSERT(offsetof(HalvoPullStats, rtt_ms) == 56, "HalvoPullStats.rtt_ms at 56");
TOVRELA_STATIC_ASSERT(offsetof(HalvoPullStats, rebuffering) == 76, "HalvoPullStats.rebuffering at 76");
TOVRELA_STATIC_ASSERT(offsetof(HalvoPullStats, rebuffer_ms) == 80, "HalvoPullStats.rebuffer_ms at 80");
TOVRELA_STATIC_ASSERT(offsetof(HalvoPullStats, video_codec) == 136, "HalvoPullStats.video_codec at 136");
TOVRELA_STATIC_ASSERT(offsetof(HalvoPullStats, remote_port) == 168, "HalvoPullStats.remote_port at 168");
TOVRELA_STATIC_ASSERT(offsetof(HalvoPullStats, transport) == 176, "HalvoPullStats.transport at 176");

/* On-demand playback statistics; texts are valid only during the call. */
typedef struct HalvoPullPlaybackStats {
  uint32_t size; /* 136; 128 from libraries without buffered_ms */
  int64_t timestamp_ms;
  const char* kind; /* "VOD_HTTP", "VOD_LOCAL" or "VOD" */
  int32_t fps;
  int32_t width;
  int32_t height;
  int32_t avg_video_kbps; /* -1 without a sample */
  int32_t avg_audio_kbps;
  uint8_t rebuffering;
  int64_t media_time_ms; /* playback position; -1 when unknown */
  int64_t rebuffer_ms;
  int32_t rebuffer_count;
  double app_cpu_percent;
  double system_cpu_percent;
  double memory_mb;
  const char* video_codec;
  const char* audio_codec;
  const char* decoder;
  const char* decoder_backend;
  int64_t buffered_ms; /* media time read ahead of the decoders; -1 when unknown */
} HalvoPullPlaybackStats;
TOVRELA_STATIC_ASSERT(sizeof(HalvoPullPlaybackStats) == 136, "HalvoPullPlaybackStats is 136 bytes");
TOVRELA_STATIC_ASSERT(offsetof(HalvoPullPlaybackStats, rebuffering) == 44,
                      "HalvoPullPlaybackStats.rebuffering at 44");
TOVRELA_STATIC_ASSERT(offsetof(HalvoPullPlaybackStats, media_time_ms) == 48,
                      "HalvoPullPlaybackStats.media_time_ms at 48");
TOVRELA_STATIC_ASSERT(offsetof(HalvoPullPlaybackStats, app_cpu_percent) == 72,
                      "HalvoPullPlaybackStats.app_cpu_percent at 72");
TOVRELA_STATIC_ASSERT(offsetof(HalvoPullPlaybackStats, decoder_backend) == 120,
                      "HalvoPullPlaybackStats.decoder_backend at 120");
TOVRELA_STATIC_ASSERT(offsetof(HalvoPullPlaybackStats, buffered_ms) == 128,
                      "HalvoPullPlaybackStats.buffered_ms at 128");

/* The player's events, raised on its own threads; every function gets user_data first. A caller
 * built against a shorter table passes its own size; missing members count as null. */
typedef struct HalvoPullEventCallbacks {
  void* user_data;
  void (*on_state_changed)(void* user_data, int state, const char* message);
  void (*on_error)(void* user_data, int code, const char* message);
  void (*on_first_video_frame)(void* user_data, int width, int height);
  void (*on_first_audio_frame)(void* user_data, int sample_rate, int channels);
  void (*on_video_frame)(void* user_data, int width, int height, const uint8_t* y, int y_stride,
                         const uint8_t* u, int u_stride, const uint8_t* v, int v_stride, int64_t pts_ms,
                         int rotation);
  void (*on_audio_frame)(void* user_data, const int16_t* samples, int sample_count, int channels,
                         int sample_rate, int64_t pts_ms);
  void (*on_loop_complete)(void* user_data, int64_t loop_index, int64_t ended_at_ms, int64_t round_ms);
  void (*on_buffering_state_changed)(void* user_data, bool buffering);
  void (*on_seek_complete)(void* user_data, int64_t position_ms, int result, const char* message);
  void (*on_reconnect_state_changed)(void* user_data, bool active, const char* reason,
                                     const HalvoReconnectInfo* info);
  void (*on_playback_finished)(void* user_data, int64_t position_ms, int64_t duration_ms,
                               bool loop_unavailable);
  void (*on_playback_stall_state_changed)(void* user_data, bool stalled, const char* reason);
  void (*on_frame_catching_start)(void* user_data, double rate);
  void (*on_frame_catching_end)(void* user_data);
  void (*on_video_size_changed)(void* user_data, int decoded_width, int decoded_height, int rotation,
                                int display_width, int display_height);
  void (*on_stats)(void* user_data, const HalvoPullStats* stats);
  void (*on_playback_stats)(void* user_data, const HalvoPullPlaybackStats* stats);
} HalvoPullEventCallbacks;
TOVRELA_STATIC_ASSERT(sizeof(HalvoPullEventCallbacks) == 144, "HalvoPullEventCallbacks is 144 bytes");
TOVRELA_STATIC_ASSERT(offsetof(HalvoPullEventCallbacks, on_video_frame) == 40,
                      "HalvoPullEventCallbacks.on_video_frame at 40");
TOVRELA_STATIC_ASSERT(offsetof(HalvoPullEventCallbacks, on_playback_stats) == 136,
                      "HalvoPullEventCallbacks.on_playback_stats at 136");

typedef struct HalvoHlsQuality {
  int32_t index;
  int32_t width;
  int32_t height;
  int64_t bitrate; /* bits per second; 0 when unknown */
} HalvoHlsQuality;
TOVRELA_STATIC_ASSERT(sizeof(HalvoHlsQuality) == 24, "HalvoHlsQuality is 24 bytes");

typedef struct HalvoHlsQualityStatus {
  int32_t current_index;
  int32_t selected_index;
  int64_t target_key_pts;
  int32_t switch_state; /* 0 none, 1 switching, 2 switched, 3 failed or abandoned */
} HalvoHlsQualityStatus;
TOVRELA_STATIC_ASSERT(sizeof(HalvoHlsQualityStatus) == 24, "HalvoHlsQualityStatus is 24 bytes");

typedef struct HalvoPullStatsSnapshot {
  int32_t fps;
  int32_t width;
  int32_t height;
  int32_t video_kbps;
  int32_t audio_kbps;
  double rtt_ms;
  double loss;
  int32_t jitter_ms;
} HalvoPullStatsSnapshot;
TOVRELA_STATIC_ASSERT(sizeof(HalvoPullStatsSnapshot) == 48, "HalvoPullStatsSnapshot is 48 bytes");

/* 0 on any failure. */
TOVRELA_API SessionHandle tovrela_pull_create(void);
TOVRELA_API void tovrela_pull_destroy(SessionHandle pull);
/* config may be null: the player's defaults. */
TOVRELA_API int tovrela_pull_initialize(SessionHandle pull, const HalvoPullConfig* config);
/* Null clears; size is the caller's sizeof(HalvoPullEventCallbacks) (0 is refused with 1). */
TOVRELA_API int tovrela_pull_set_callbacks(SessionHandle pull, const HalvoPullEventCallbacks* callbacks,
                                           size_t size);
/* start, start_at and stop are refused when called from inside this player's callbacks. */
TOVRELA_API int tovrela_pull_start(SessionHandle pull, const char* url, void* view);
TOVRELA_API int tovrela_pull_start_at(SessionHandle pull, const char* url, void* view, int64_t start_ms);
TOVRELA_API void tovrela_pull_stop(SessionHandle pull);
TOVRELA_API int tovrela_pull_switch_url(SessionHandle pull, const char* url, int64_t resume_ms);
TOVRELA_API void tovrela_pull_seek(SessionHandle pull, int64_t position_ms, bool accurate);
TOVRELA_API void tovrela_pull_pause(SessionHandle pull);
TOVRELA_API void tovrela_pull_resume(SessionHandle pull);
TOVRELA_API bool tovrela_pull_is_paused(SessionHandle pull);
TOVRELA_API bool tovrela_pull_is_playing(SessionHandle pull);
TOVRELA_API int tovrela_pull_get_state(SessionHandle pull);
TOVRELA_API int64_t tovrela_pull_get_position_ms(SessionHandle pull);
TOVRELA_API int64_t tovrela_pull_get_duration_ms(SessionHandle pull);
TOVRELA_API void tovrela_pull_set_loop(SessionHandle pull, bool enabled);
TOVRELA_API bool tovrela_pull_get_loop(SessionHandle pull);
TOVRELA_API void tovrela_pull_set_volume(SessionHandle pull, float volume);
TOVRELA_API float tovrela_pull_get_volume(SessionHandle pull);
TOVRELA_API void tovrela_pull_set_muted(SessionHandle pull, bool muted);
TOVRELA_API bool tovrela_pull_is_muted(SessionHandle pull);
TOVRELA_API void tovrela_pull_set_playback_rate(SessionHandle pull, float rate);
TOVRELA_API void tovrela_pull_set_reconnect_policy(SessionHandle pull, int attempts, int64_t interval_ms);
TOVRELA_API void tovrela_pull_get_reconnect_policy(SessionHandle pull, int* attempts, int64_t* interval_ms);
/* The number of renditions; copies at most capacity of them. */
TOVRELA_API int tovrela_pull_get_hls_qualities(SessionHandle pull, HalvoHlsQuality* out, int capacity);
TOVRELA_API int tovrela_pull_get_hls_quality_status(SessionHandle pull, HalvoHlsQualityStatus* out);
TOVRELA_API int tovrela_pull_select_hls_quality(SessionHandle pull, int index);
/* True when filled. */
TOVRELA_API bool tovrela_pull_get_stats(SessionHandle pull, HalvoPullStatsSnapshot* out);
TOVRELA_API int tovrela_pull_set_xor_key(SessionHandle pull, const char* key);
TOVRELA_API void tovrela_pull_debug_trigger_rebuild(SessionHandle pull);

/* ---- Process-wide functions ----------------------------------------------------------------- */

typedef struct HalvoAudioDeviceInfo {
  char id[256];
  char name[256];
  int32_t kind; /* 4 recording, 0 playback */
  uint8_t is_default;
  uint8_t is_input;
} HalvoAudioDeviceInfo;
TOVRELA_STATIC_ASSERT(sizeof(HalvoAudioDeviceInfo) == 520, "HalvoAudioDeviceInfo is 520 bytes");
TOVRELA_STATIC_ASSERT(offsetof(HalvoAudioDeviceInfo, kind) == 512, "HalvoAudioDeviceInfo.kind at 512");
TOVRELA_STATIC_ASSERT(offsetof(HalvoAudioDeviceInfo, is_default) == 516,
                      "HalvoAudioDeviceInfo.is_default at 516");
TOVRELA_STATIC_ASSERT(offsetof(HalvoAudioDeviceInfo, is_input) == 517,
                      "HalvoAudioDeviceInfo.is_input at 517");

#pragma pack(push, 1)
typedef struct HalvoVideoDeviceInfo {
  char id[256];
  char name[256];
  uint8_t is_default;
} HalvoVideoDeviceInfo;
#pragma pack(pop)
TOVRELA_STATIC_ASSERT(sizeof(HalvoVideoDeviceInfo) == 513, "HalvoVideoDeviceInfo is 513 bytes");
TOVRELA_STATIC_ASSERT(offsetof(HalvoVideoDeviceInfo, is_default) == 512,
                      "HalvoVideoDeviceInfo.is_default at 512");

/* The region record of the region selector. */
typedef struct HalvoSelectedRegion {
  int32_t x;
  int32_t y;
  int32_t width;
  int32_t height;
} HalvoSelectedRegion;
TOVRELA_STATIC_ASSERT(sizeof(HalvoSelectedRegion) == 16, "HalvoSelectedRegion is 16 bytes");

typedef void (*HalvoRegionSelectedCallback)(void* user_data, bool selected,
                                            const HalvoSelectedRegion* region, int reserved);

/* A device test's state, filled by tovrela_get_audio_device_test_status. */
typedef struct HalvoAudioDeviceTestStatus {
  uint8_t running;  /* 1 while the test is active */
  float peak;       /* 0.0 to 1.0 */
  float rms;        /* 0.0 to 1.0 */
  int64_t frames;   /* frames processed since the test started */
  int32_t status;   /* 0, or the HalvoErrorCode that ended or refused the test */
} HalvoAudioDeviceTestStatus;
TOVRELA_STATIC_ASSERT(sizeof(HalvoAudioDeviceTestStatus) == 32,
                      "HalvoAudioDeviceTestStatus is 32 bytes");

/* One endpoint change; the texts are valid only during the callback. */
typedef struct HalvoAudioDeviceEvent {
  int32_t kind;  /* 0 added, 1 removed, 2 changed, 3 default changed, 4 present at registration */
  const char* device_id;
  const char* name;
  uint8_t is_capture;
  int32_t state; /* 1 active, 2 disabled, 4 not present, 8 unplugged */
  int32_t role;  /* kind 3: 1 console default, 2 communications default; else 0 */
} HalvoAudioDeviceEvent;
TOVRELA_STATIC_ASSERT(sizeof(HalvoAudioDeviceEvent) == 40, "HalvoAudioDeviceEvent is 40 bytes");

/* Called on the library's audio-device thread; any audio-device export may be called from it. */
typedef void (*HalvoAudioDeviceEventCallback)(void* user, const HalvoAudioDeviceEvent* event);

TOVRELA_API bool tovrela_is_local_log_enabled(void);
TOVRELA_API int tovrela_set_local_log_enabled(bool enabled);
/* 0 none, 1 error, 2 warning (the start value; also any other value set), 3 info, 4 verbose. */
TOVRELA_API int tovrela_get_log_level(void);
TOVRELA_API int tovrela_set_log_level(int level);
/* The returned text belongs to the calling thread until its next call of the same function. */
TOVRELA_API const char* tovrela_get_proxy_address(void);
/* Expected form "http://<ip>:<port>". */
TOVRELA_API int tovrela_set_proxy_address(const char* address);
/* Deprecated; does nothing. */
TOVRELA_API int tovrela_tarvik_initialize(void);
TOVRELA_API bool tovrela_tarvik_is_initialized(void);
/* The returned text belongs to the calling thread until its next call of the same function. */
TOVRELA_API const char* tovrela_get_install_id(void);
/* 1 to 128 characters of A-Z a-z 0-9 . _ - (blanks around are trimmed); 400 once a session used
 * another id; 401 when it cannot be stored. */
TOVRELA_API int tovrela_set_install_id(const char* id);
/* The library's internal configuration file; null or "" returns to the default location. */
TOVRELA_API int tovrela_set_internal_config_path(const char* path);
/* [section].key, else [server].key; "" when absent. 1 when out cannot hold the value and its NUL. */
TOVRELA_API int tovrela_get_internal_config_string(const char* section, const char* key, char* out,
                                                   int len);
TOVRELA_API int tovrela_set_app_version(const char* version);
TOVRELA_API const char* tovrela_get_version(void);
TOVRELA_API int tovrela_get_audio_devices(bool recording, HalvoAudioDeviceInfo* out, int capacity,
                                          int* count);
/* The chosen id ("" = system default); 1 when it does not fit with its NUL. */
TOVRELA_API int tovrela_get_playback_device(char* out, int len);
TOVRELA_API int tovrela_get_recording_device(char* out, int len);
TOVRELA_API int tovrela_get_video_device(char* out, int len);
/* null or "" selects the system default. */
TOVRELA_API int tovrela_set_playback_device(const char* id);
TOVRELA_API int tovrela_set_recording_device(const char* id);
TOVRELA_API int tovrela_set_video_device(const char* id);
TOVRELA_API int tovrela_get_video_devices(HalvoVideoDeviceInfo* out, int capacity, int* count);
/* Audio endpoints. A kind's low 8 bits: non-zero capture (microphone), zero render (speaker).
 * A null or empty device id names the kind's default endpoint. */
TOVRELA_API int tovrela_get_audio_device_muted(int kind, const char* device_id, bool* muted);
TOVRELA_API int tovrela_get_audio_device_volume(int kind, const char* device_id, float* volume);
/* 2 follows the communications default, 1 the system default, 0 a chosen device. */
TOVRELA_API int tovrela_get_audio_device_role(int kind, int* role);
/* role 1 console, 2 communications. */
TOVRELA_API int tovrela_get_default_audio_device(int kind, int role, char* buffer, int size);
TOVRELA_API int tovrela_get_audio_device_test_status(int kind, HalvoAudioDeviceTestStatus* out);
/* Reports every endpoint (kind 4) and the four defaults (kind 3) before it returns; null stops. */
TOVRELA_API int tovrela_set_audio_device_event_callback(HalvoAudioDeviceEventCallback callback,
                                                        void* user);
/* mode 1 follows the system default; 2 uses the communications default and keeps following it. */
TOVRELA_API int tovrela_set_default_audio_device(int kind, int mode);
/* Plays a 440 Hz tone at volume (0 < volume <= 1). */
TOVRELA_API int tovrela_start_playback_device_test(const char* device_id, float volume);
TOVRELA_API int tovrela_start_recording_device_test(const char* device_id);
TOVRELA_API int tovrela_stop_playback_device_test(void);
TOVRELA_API int tovrela_stop_recording_device_test(void);
/* Calls callback at once on the calling thread with (user_data, true, all-zero region, 0). */
TOVRELA_API void tovrela_show_region_selector(HalvoRegionSelectedCallback callback,
                                              void* user_data);

/* ---- Live streaming ---------------------------------------------------------------------------- */

/* Publish configuration. Texts are read by tovrela_streaming_update_config (null counts as "");
 * those written by tovrela_streaming_get_config stay readable until the next call of it on the
 * same handle or its destroy. */
typedef struct HalvoStreamingConfig {
  int32_t width;             /* 1280 */
  int32_t height;            /* 720 */
  int32_t fps;               /* 30 */
  int32_t video_bitrate;     /* bits per second, 2500000 */
  int32_t audio_bitrate;     /* bits per second, 128000 */
  int32_t audio_sample_rate; /* Hz, 44100 */
  uint8_t stereo;            /* non-zero: two channels */
  int32_t audio_source_type; /* 0 microphone, 1 loopback, 2 mixed, 3 screen capture, 4 file, 5 custom */
  int32_t protocol;          /* 0 RTMP, 1 WHIP */
  const char* host;
  int32_t port;
  const char* app;
  const char* stream_name;
  const char* stream_key;
  uint8_t enable_tarvik; /* resolve the publish node through the routing proxy */
  const char* reserved_text;
  const char* rs_name; /* route name of the node lookup */
  uint8_t use_local_server;
  uint8_t unused[15];
  const char* token;
  const char* auth_time;
  const char* auth_token;
  int32_t flag_144;    /* 1: the RTMP publisher's encoder switch on */
  int32_t audio_codec; /* 1 Opus at 48000 Hz, else AAC */
} HalvoStreamingConfig;
TOVRELA_STATIC_ASSERT(sizeof(HalvoStreamingConfig) == 152, "HalvoStreamingConfig is 152 bytes");

typedef struct HalvoWindowInfo {
  uint64_t handle;
  char title[256];
  char process_path[256];
  int32_t process_id;
  int32_t width;
  int32_t height;
  uint8_t visible;
  uint8_t minimized;
} HalvoWindowInfo;
TOVRELA_STATIC_ASSERT(sizeof(HalvoWindowInfo) == 536, "HalvoWindowInfo is 536 bytes");

typedef struct HalvoStreamingStats {
  int64_t bytes_sent;
  int32_t bitrate_kbps;
  int32_t video_kbps;
  int32_t audio_kbps;
  int32_t fps;
  int32_t width;
  int32_t height;
} HalvoStreamingStats;
TOVRELA_STATIC_ASSERT(sizeof(HalvoStreamingStats) == 32, "HalvoStreamingStats is 32 bytes");

/* state: 0 IDLE, 1 CONNECTING, 2 STREAMING, 3 RECONNECTING, 4 STOPPED, 5 FAILED. Texts and pixels
 * are valid only during the call; frames arrive on their own thread, at most two pending. */
typedef struct HalvoStreamingEventCallbacks {
  void* user_data;
  void (*on_state_changed)(void* user_data, int state, const char* message);
  void (*on_error)(void* user_data, int code, const char* message);
  void (*on_screen_capture_frame)(void* user_data, const uint8_t* pixels, int width, int height, int stride,
                                  int64_t timestamp);
} HalvoStreamingEventCallbacks;
TOVRELA_STATIC_ASSERT(sizeof(HalvoStreamingEventCallbacks) == 32, "HalvoStreamingEventCallbacks is 32 bytes");

/* The first 32 bytes are a HalvoScreenCaptureOptions; the fields after them are read only by the
 * "_ex" capture exports of the streaming family. */
typedef struct HalvoStreamingCaptureOptions {
  HalvoScreenCaptureOptions base;
  int32_t capture_method; /* 1 in the defaults */
  char source_text[256];  /* NUL-terminated; carried for screen captures, read by no source */
} HalvoStreamingCaptureOptions;
TOVRELA_STATIC_ASSERT(offsetof(HalvoStreamingCaptureOptions, capture_method) == 32, "capture_method at 32");
TOVRELA_STATIC_ASSERT(offsetof(HalvoStreamingCaptureOptions, source_text) == 36, "source_text at 36");

TOVRELA_API SessionHandle tovrela_streaming_create(void);
TOVRELA_API void tovrela_streaming_destroy(SessionHandle streaming);
TOVRELA_API int tovrela_streaming_initialize(SessionHandle streaming);
/* Returns once no other thread is still inside a callback of the previous table; null detaches. */
TOVRELA_API int tovrela_streaming_set_callbacks(SessionHandle streaming,
                                                const HalvoStreamingEventCallbacks* callbacks);
/* "rtmp://host[:port][/app[/stream...]][?key=...]"; 1 for another form, 900 for a bad port. */
TOVRELA_API int tovrela_streaming_set_stream_url(SessionHandle streaming, const char* url);
TOVRELA_API int tovrela_streaming_update_config(SessionHandle streaming, const HalvoStreamingConfig* config);
TOVRELA_API int tovrela_streaming_get_config(SessionHandle streaming, HalvoStreamingConfig* out);
/* Returns at once; the state callback reports the connection. */
TOVRELA_API int tovrela_streaming_start(SessionHandle streaming);
TOVRELA_API void tovrela_streaming_stop(SessionHandle streaming);
/* view: the X11 window id the preview draws into. */
TOVRELA_API int tovrela_streaming_start_preview(SessionHandle streaming, void* view);
TOVRELA_API void tovrela_streaming_stop_preview(SessionHandle streaming);
TOVRELA_API bool tovrela_streaming_is_previewing(SessionHandle streaming);
TOVRELA_API bool tovrela_streaming_is_streaming(SessionHandle streaming);
TOVRELA_API int tovrela_streaming_get_state(SessionHandle streaming);
TOVRELA_API int tovrela_streaming_get_stats(SessionHandle streaming, HalvoStreamingStats* out);
TOVRELA_API int tovrela_streaming_set_preview_rotation(SessionHandle streaming, int rotation);
TOVRELA_API int tovrela_streaming_set_preview_scale_mode(SessionHandle streaming, int mode);
/* facing: 1 front, 0 back; 1280 x 720 at 30 fps. */
TOVRELA_API int tovrela_streaming_start_camera(SessionHandle streaming, int facing);
TOVRELA_API int tovrela_streaming_switch_camera(SessionHandle streaming);
TOVRELA_API int tovrela_streaming_switch_orientation(SessionHandle streaming);
/* Capture starts and stops give 0 or 900; the plain window capture gives 1 when it fails. */
TOVRELA_API int tovrela_streaming_start_screen_capture(SessionHandle streaming, int screen);
TOVRELA_API int tovrela_streaming_start_screen_capture_ex(SessionHandle streaming, int screen,
                                                          const HalvoStreamingCaptureOptions* options);
/* window: an X11 window id. */
TOVRELA_API int tovrela_streaming_start_window_capture(SessionHandle streaming, uint64_t window);
TOVRELA_API int tovrela_streaming_start_window_capture_ex(SessionHandle streaming, uint64_t window,
                                                          const HalvoStreamingCaptureOptions* options);
TOVRELA_API int tovrela_streaming_stop_screen_capture(SessionHandle streaming);
TOVRELA_API int tovrela_streaming_stop_screen_capture_source(SessionHandle streaming);
/* Fill at most capacity records and write their number to count; 1 for a bad handle, null out or
 * count, or a capacity below 1. */
TOVRELA_API int tovrela_streaming_get_screens(SessionHandle streaming, HalvoScreenInfo* out, int capacity,
                                              int* count);
TOVRELA_API int tovrela_streaming_get_windows(SessionHandle streaming, HalvoWindowInfo* out, int capacity,
                                              int* count);
TOVRELA_API int tovrela_streaming_get_audio_devices(SessionHandle streaming, bool recording,
                                                    HalvoAudioDeviceInfo* out, int capacity, int* count);
/* The process-wide recording device (as tovrela_set_recording_device); 1 when streaming is 0. */
TOVRELA_API int tovrela_streaming_set_audio_device(SessionHandle streaming, const char* id);
TOVRELA_API void tovrela_streaming_set_audio_preview_enabled(SessionHandle streaming, bool enabled);
TOVRELA_API bool tovrela_streaming_is_audio_preview_enabled(SessionHandle streaming);
TOVRELA_API void tovrela_streaming_set_audio_preview_muted(SessionHandle streaming, bool muted);
/* True for a bad handle. */
TOVRELA_API bool tovrela_streaming_is_audio_preview_muted(SessionHandle streaming);
/* Even-length hex text of at most 32 bytes; "" or null clears. 1 when refused. */
TOVRELA_API int tovrela_streaming_set_xor_key(SessionHandle streaming, const char* key);
/* Bytes copied (the key cut to len - 1, NUL-terminated). */
TOVRELA_API int tovrela_streaming_get_xor_key(SessionHandle streaming, char* out, int len);
/* The library's rotating log files in directory, max_file_size_mb MiB each. */
TOVRELA_API bool tovrela_streaming_init_file_logging(const char* directory, int max_file_size_mb);
TOVRELA_API void tovrela_streaming_stop_file_logging(void);

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif /* TOVRELA_H_ */
