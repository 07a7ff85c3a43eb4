/* One member of a MESH room, driven only through the C interface: joins the room at
 * $ROOM_SERVER_URL as argv[1], waits for argv[2], sends it bytes over the data channel and a
 * message, checks what arrives from it, reads the channel queries and leaves. Two processes of
 * this program meet in one room (the runner starts the room server). With argv[3] "share" the
 * member shares its screen before joining; with "view" it waits for the other's first video frame
 * before it says it is done. With $CAPI_RELEASE_FD set, the program stays after destroying its
 * engine until that descriptor reads end of file (or a byte): the library hands its last
 * telemetry batch to a sender thread that it does not wait for, which the runner sees arrive. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include "capi_check.h"
#include "tovrela.h"

enum { kTimeoutMs = 60000, kRetryMs = 200, kHoldSeconds = 4 };

typedef struct Member {
  const char* self;
  const char* other;
  CapiEvent joined;
  CapiEvent other_joined;
  CapiEvent data;
  CapiEvent message;
  CapiEvent left;
  CapiEvent other_left;
  CapiEvent other_done;
  CapiEvent first_video;
  CapiEvent sharing;
  pthread_mutex_t mutex; /* guards the texts below */
  char data_from[64];
  unsigned char bytes[16];
  int byte_count;
  char message_from[64];
  char message_text[128];
} Member;

static Member member;

static void on_join_channel_success(void* user, const char* channel, const char* user_id, int elapsed) {
  (void)channel;
  (void)user_id;
  (void)elapsed;
  capi_event_signal(&((Member*)user)->joined);
}

static void on_user_joined(void* user, const char* user_id, int elapsed) {
  Member* m = user;
  (void)elapsed;
  if (strcmp(user_id, m->other) == 0) capi_event_signal(&m->other_joined);
}

static void on_message_received(void* user, const char* user_id, const char* message) {
  Member* m = user;
  if (strcmp(message, "done") == 0) {
    capi_event_signal(&m->other_done);
    return;
  }
  pthread_mutex_lock(&m->mutex);
  snprintf(m->message_from, sizeof(m->message_from), "%s", user_id);
  snprintf(m->message_text, sizeof(m->message_text), "%s", message);
  pthread_mutex_unlock(&m->mutex);
  capi_event_signal(&m->message);
}

static void on_first_remote_video_frame(void* user, const char* user_id, int width, int height, int elapsed) {
  Member* m = user;
  (void)width;
  (void)height;
  (void)elapsed;
  if (strcmp(user_id, m->other) == 0) capi_event_signal(&m->first_video);
}

static void on_screen_share_state_changed(void* user, int active, int reason) {
  (void)reason;
  if (active) capi_event_signal(&((Member*)user)->sharing);
}

static void on_user_leave(void* user, const char* user_id, int reason) {
  Member* m = user;
  (void)reason;
  if (strcmp(user_id, m->other) == 0) capi_event_signal(&m->other_left);
}

static void on_leave_channel(void* user, int reason) {
  (void)reason;
  capi_event_signal(&((Member*)user)->left);
}

static void on_data(void* user, const char* peer_id, const void* data, uint32_t length) {
  Member* m = user;
  pthread_mutex_lock(&m->mutex);
  snprintf(m->data_from, sizeof(m->data_from), "%s", peer_id);
  m->byte_count = length < sizeof(m->bytes) ? (int)length : (int)sizeof(m->bytes);
  memcpy(m->bytes, data, (size_t)m->byte_count);
  pthread_mutex_unlock(&m->mutex);
  capi_event_signal(&m->data);
}

/* Waits until the runner releases the program through $CAPI_RELEASE_FD; at once when unset. */
static void wait_for_release(void) {
  const char* fd_text = getenv("CAPI_RELEASE_FD");
  if (fd_text == NULL) return;
  struct pollfd release = {.fd = atoi(fd_text), .events = POLLIN};
  const int64_t deadline = capi_now_ms() + 3 * kTimeoutMs;
  int ready = 0;
  while (ready == 0 && capi_now_ms() < deadline) {
    ready = poll(&release, 1, (int)(deadline - capi_now_ms()));
    if (ready < 0) ready = 0; /* interrupted: wait on */
  }
  CHECK(ready > 0);
}

int main(int argc, char** argv) {
  const char* url = getenv("ROOM_SERVER_URL");
  if (argc < 3 || url == NULL) {
    fprintf(stderr, "usage: ROOM_SERVER_URL=... capi_room_test SELF OTHER [share|view]\n");
    return 2;
  }
  member.self = argv[1];
  member.other = argv[2];
  const char* mode = argc > 3 ? argv[3] : "";
  pthread_mutex_init(&member.mutex, NULL);
  capi_event_init(&member.joined);
  capi_event_init(&member.other_joined);
  capi_event_init(&member.data);
  capi_event_init(&member.message);
  capi_event_init(&member.left);
  capi_event_init(&member.other_left);
  capi_event_init(&member.other_done);
  capi_event_init(&member.first_video);
  capi_event_init(&member.sharing);

  HalvoChannelMediaOptions defaults;
  memset(&defaults, 0xff, sizeof(defaults));
  tovrela_channel_media_options_init(&defaults);
  const unsigned char expected_defaults[8] = {1, 1, 1, 1, 1, 1, 1, 0};
  CHECK(memcmp(&defaults, expected_defaults, sizeof(defaults)) == 0);
  tovrela_channel_media_options_init(NULL);

  const SessionHandle engine = tovrela_engine_create();
  CHECK(engine != 0);
  HalvoEngineConfig config;
  memset(&config, 0, sizeof(config));
  config.app_id = "capi-room";
  config.signaling_url = url;
  config.log_dir = capi_work_dir();
  CHECK_EQ_INT(0, tovrela_engine_initialize(engine, &config));
  HalvoEngineEventCallbacks callbacks;
  memset(&callbacks, 0, sizeof(callbacks));
  callbacks.user_data = &member;
  callbacks.on_join_channel_success = on_join_channel_success;
  callbacks.on_user_joined = on_user_joined;
  callbacks.on_message_received = on_message_received;
  callbacks.on_leave_channel = on_leave_channel;
  callbacks.on_user_leave = on_user_leave;
  callbacks.on_first_remote_video_frame = on_first_remote_video_frame;
  callbacks.on_screen_share_state_changed = on_screen_share_state_changed;
  CHECK_EQ_INT(0, tovrela_engine_set_data_callback(engine, on_data, &member));

  /* Refusals before anything joins. */
  CHECK_EQ_INT(1, tovrela_engine_join_channel_ex(engine, NULL, "room", member.self, "", 2, NULL, &callbacks));
  defaults.separate_screen_track = 1;
  CHECK_EQ_INT(901, tovrela_engine_join_channel(engine, "room", member.self, "", 0, &defaults));
  CHECK_EQ_INT(1, tovrela_engine_leave_channel_ex(engine, "nobody"));

  CHECK_EQ_INT(0, tovrela_engine_join_channel_ex(engine, "", "capi-room", member.self, "", 2, NULL, &callbacks));
  if (strcmp(mode, "share") == 0) {
    CHECK_EQ_INT(0, tovrela_engine_start_screen_capture(engine, 0, NULL));
    CHECK(capi_event_wait(&member.sharing, 1, kTimeoutMs));
  }
  CHECK(capi_event_wait(&member.joined, 1, kTimeoutMs));
  CHECK(capi_event_wait(&member.other_joined, 1, kTimeoutMs));

  CHECK(tovrela_engine_is_in_channel_ex(engine, ""));
  char text[64];
  CHECK_EQ_INT(10, tovrela_engine_get_channel_id_ex(engine, NULL, text, sizeof(text)));
  CHECK_EQ_STR("capi-room", text);
  CHECK_EQ_INT(10, tovrela_engine_get_channel_id_ex(engine, "", text, 4));
  CHECK_EQ_STR("cap", text);
  CHECK_EQ_INT((int)strlen(member.self) + 1, tovrela_engine_get_user_id_ex(engine, "", text, sizeof(text)));
  CHECK_EQ_STR(member.self, text);
  CHECK_EQ_INT(1, tovrela_engine_get_connection_ids(engine, text, sizeof(text)));
  CHECK_EQ_STR("default", text);
  HalvoChannelMediaOptions options;
  CHECK_EQ_INT(0, tovrela_engine_get_channel_media_options_ex(engine, "", &options));
  CHECK(memcmp(&options, expected_defaults, sizeof(options)) == 0);
  CHECK_EQ_INT(0, tovrela_engine_get_participants_ex(engine, "", NULL, 0)); /* MESH: no group */
  CHECK_EQ_INT(0, tovrela_engine_get_publish_state_ex(engine, ""));

  /* The data channel opens after the offer and answer; until then the send has no route. */
  const unsigned char bytes[4] = {(unsigned char)member.self[0], 1, 2, 3};
  const int64_t deadline = capi_now_ms() + kTimeoutMs;
  int sent = -1;
  while (sent != 0 && capi_now_ms() < deadline) {
    sent = tovrela_engine_send_data(engine, bytes, sizeof(bytes), member.other, true);
    if (sent != 0) capi_event_wait(&member.data, 1, kRetryMs);
  }
  CHECK_EQ_INT(0, sent);
  char greeting[64];
  snprintf(greeting, sizeof(greeting), "hello from %s", member.self);
  CHECK_EQ_INT(0, tovrela_engine_send_message(engine, member.other, greeting));

  CHECK(capi_event_wait(&member.data, 1, kTimeoutMs));
  CHECK(capi_event_wait(&member.message, 1, kTimeoutMs));
  pthread_mutex_lock(&member.mutex);
  CHECK_EQ_STR(member.other, member.data_from);
  CHECK_EQ_INT(4, member.byte_count);
  CHECK_EQ_INT(member.other[0], member.bytes[0]);
  CHECK_EQ_INT(3, member.bytes[3]);
  char expected_message[64];
  snprintf(expected_message, sizeof(expected_message), "hello from %s", member.other);
  CHECK_EQ_STR(member.other, member.message_from);
  CHECK_EQ_STR(expected_message, member.message_text);
  pthread_mutex_unlock(&member.mutex);

  if (strcmp(mode, "view") == 0) {
    CHECK(capi_event_wait(&member.first_video, 1, kTimeoutMs));
    /* The telemetry's period report covers a window of expected media of at least a second,
     * which only time fills: the call is held a few seconds past the first frame. */
    const struct timespec hold = {kHoldSeconds, 0};
    nanosleep(&hold, NULL);
  }

  /* Both sides have their bytes before either leaves: the last message (or the other's leave,
   * which may overtake it) says so. */
  CHECK_EQ_INT(0, tovrela_engine_send_message(engine, member.other, "done"));
  const int64_t done_deadline = capi_now_ms() + kTimeoutMs;
  bool other_done = false;
  while (!other_done && capi_now_ms() < done_deadline) {
    other_done = capi_event_wait(&member.other_done, 1, kRetryMs) || capi_event_count(&member.other_left) > 0;
  }
  CHECK(other_done);

  CHECK_EQ_INT(0, tovrela_engine_leave_channel(engine));
  CHECK(capi_event_wait(&member.left, 1, kTimeoutMs));
  CHECK(!tovrela_engine_is_in_channel_ex(engine, ""));
  tovrela_engine_destroy(engine);
  wait_for_release();
  return capi_finish(member.self);
}
