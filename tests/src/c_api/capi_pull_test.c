/* Plays a local clip (argv[1]) through the tovrela_pull_* exports: configuration, a short callback
 * table, events, position and duration, refusals of start and stop from inside a callback, the
 * pace of the playback statistics, bad handles, and destroy. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "capi_check.h"
#include "tovrela.h"

typedef struct Player {
  SessionHandle handle;
  CapiEvent playing;
  CapiEvent first_video;
  CapiEvent finished;
  CapiEvent frames;
  int width;
  int height;
  int start_inside;
  int refusals_checked;
  int64_t finished_duration;
  CapiEvent playback_stats;
} Player;

static void on_state(void* user, int state, const char* message) {
  Player* player = (Player*)user;
  CHECK(message != NULL);
  if (state == 3) capi_event_signal(&player->playing);
}

static void on_error(void* user, int code, const char* message) {
  (void)user;
  fprintf(stderr, "on_error %d %s\n", code, message);
}

static void on_first_video(void* user, int width, int height) {
  Player* player = (Player*)user;
  player->width = width;
  player->height = height;
  /* Both wait for this thread: refused instead of deadlocking. */
  player->start_inside = tovrela_pull_start(player->handle, NULL, NULL);
  tovrela_pull_stop(player->handle);
  player->refusals_checked = 1;
  capi_event_signal(&player->first_video);
}

static void on_video_frame(void* user, int width, int height, const uint8_t* y, int y_stride, const uint8_t* u,
                           int u_stride, const uint8_t* v, int v_stride, int64_t pts_ms, int rotation) {
  Player* player = (Player*)user;
  (void)y; (void)u; (void)v; (void)pts_ms;
  CHECK(width == 160 && height == 120);
  CHECK(y_stride >= 160 && u_stride >= 80 && v_stride >= 80);
  CHECK_EQ_INT(0, rotation);
  capi_event_signal(&player->frames);
}

static void on_finished(void* user, int64_t position_ms, int64_t duration_ms, bool loop_unavailable) {
  Player* player = (Player*)user;
  (void)position_ms;
  CHECK(!loop_unavailable);
  player->finished_duration = duration_ms;
  capi_event_signal(&player->finished);
}

static void on_playback_stats(void* user, const HalvoPullPlaybackStats* stats) {
  Player* player = (Player*)user;
  CHECK(stats != NULL);
  capi_event_signal(&player->playback_stats);
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: capi_pull_test CLIP\n");
    return 2;
  }
  Player player;
  memset(&player, 0, sizeof(player));
  capi_event_init(&player.playing);
  capi_event_init(&player.first_video);
  capi_event_init(&player.finished);
  capi_event_init(&player.frames);
  capi_event_init(&player.playback_stats);

  /* Bad handles. */
  CHECK_EQ_INT(1, tovrela_pull_initialize(0, NULL));
  CHECK(tovrela_pull_get_volume(0) == -1.0f);
  CHECK_EQ_INT(-1, tovrela_pull_get_position_ms(0));
  CHECK_EQ_INT(-1, tovrela_pull_get_duration_ms(0));
  CHECK_EQ_INT(0, tovrela_pull_get_hls_qualities(0, NULL, 0));

  player.handle = tovrela_pull_create();
  CHECK(player.handle != 0);
  CHECK_EQ_INT(1, (int)(player.handle >> 56));

  int attempts = 0;
  int64_t interval = 0;
  tovrela_pull_get_reconnect_policy(player.handle, &attempts, &interval);
  CHECK_EQ_INT(-1, attempts);
  CHECK_EQ_INT(-1, interval);

  HalvoPullConfig config;
  memset(&config, 0, sizeof(config));
  config.protocol = 1; /* on-demand playback always uses the file reader */
  config.retry_count = 0;
  config.retry_delay_ms = 4000;
  config.timeout_ms = 10000;
  config.full_url = argv[1];
  config.is_vod = 1;
  CHECK_EQ_INT(0, tovrela_pull_initialize(player.handle, &config));
  tovrela_pull_set_reconnect_policy(player.handle, 50, 100);
  tovrela_pull_get_reconnect_policy(player.handle, &attempts, &interval);
  CHECK_EQ_INT(30, attempts);
  CHECK_EQ_INT(3000, interval);
  tovrela_pull_set_reconnect_policy(player.handle, 0, 4000);

  HalvoPullEventCallbacks callbacks;
  memset(&callbacks, 0, sizeof(callbacks));
  callbacks.user_data = &player;
  callbacks.on_state_changed = on_state;
  callbacks.on_error = on_error;
  callbacks.on_first_video_frame = on_first_video;
  callbacks.on_video_frame = on_video_frame;
  callbacks.on_playback_finished = on_finished;
  callbacks.on_playback_stats = on_playback_stats;
  CHECK_EQ_INT(1, tovrela_pull_set_callbacks(player.handle, &callbacks, 0));
  CHECK_EQ_INT(0, tovrela_pull_set_callbacks(player.handle, &callbacks, sizeof(callbacks)));
  CHECK_EQ_INT(1, tovrela_pull_set_xor_key(player.handle, "abc"));
  CHECK_EQ_INT(0, tovrela_pull_set_xor_key(player.handle, NULL));
  CHECK_EQ_INT(1, tovrela_pull_switch_url(player.handle, "", 0));

  CHECK_EQ_INT(0, tovrela_pull_start(player.handle, NULL, NULL));
  CHECK(capi_event_wait(&player.playing, 1, 60000));
  CHECK(capi_event_wait(&player.first_video, 1, 60000));
  CHECK_EQ_INT(160, player.width);
  CHECK_EQ_INT(120, player.height);
  CHECK(player.refusals_checked);
  CHECK_EQ_INT(6, player.start_inside);
  CHECK(capi_event_wait(&player.frames, 10, 60000));
  CHECK(capi_event_wait(&player.finished, 1, 60000));
  CHECK(player.finished_duration >= 1900 && player.finished_duration <= 2100);
  CHECK_EQ_INT(2, tovrela_pull_get_duration_ms(player.handle) / 1000);
  CHECK_EQ_INT(6, tovrela_pull_get_state(player.handle));
  HalvoPullStatsSnapshot stats;
  CHECK(tovrela_pull_get_stats(player.handle, &stats));
  CHECK_EQ_INT(160, stats.width);
  CHECK(!tovrela_pull_get_stats(player.handle, NULL));
  HalvoHlsQualityStatus status;
  CHECK_EQ_INT(0, tovrela_pull_get_hls_quality_status(player.handle, &status));
  CHECK_EQ_INT(-1, status.current_index);
  CHECK_EQ_INT(901, tovrela_pull_select_hls_quality(player.handle, 0));

  tovrela_pull_stop(player.handle);
  CHECK(!tovrela_pull_is_playing(player.handle));
  /* One report per interval (five seconds without a telemetry runtime), never back to back. */
  CHECK(capi_event_count(&player.playback_stats) <= 2);
  tovrela_pull_destroy(player.handle);
  CHECK_EQ_INT(0, tovrela_pull_get_state(player.handle));
  return capi_finish("capi_pull_test");
}
