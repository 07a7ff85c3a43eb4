/* Plays a local clip (argv[1]) through the tovrela_pull_* exports: configuration, a short callback
 * table, events, position and duration, refusals of start and stop from inside a callback, the
 * pace of the playback statistics, bad handles, and destroy.
 * "stats CLIP" plays a longer clip and checks what the playback statistics report against the
 * pictures delivered meanwhile. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "capi_check.h"
#include "tovrela.h"

/* Drives one pull session from main while the callbacks, which reach the caller's struct through
   user_data, record what they saw and signal counted events that main waits on. The default run
   tries handle 0 first, then creates, initializes, installs the callbacks, starts, waits for the
   clip to finish, and only then stops and destroys. The stats mode keeps the same order with its
   own struct and callbacks, and pairs each playback report with the pts of the latest picture. */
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

/* Only state 3 is signalled; in any other state just the message pointer is checked. */
static void on_state(void* user, int state, const char* message) {
  Player* player = (Player*)user;
  CHECK(message != NULL);
  if (state == 3) capi_event_signal(&player->playing);
}

/* Prints and signals nothing, so a playback that fails shows up as one of main's waits running out
   its 60 seconds. */
static void on_error(void* user, int code, const char* message) {
  (void)user;
  fprintf(stderr, "on_error %d %s\n", code, message);
}

/* The results are stored first and the signal comes last, because main reads them after its wait
   on first_video. */
static void on_first_video(void* user, int width, int height) {
  Player* player = (Player*)user;
  player->width = width;
  player->height = height;
  /* Both wait for this thread: refused instead of deadlocking. */
  player->start_inside = tovrela_pull_start(player->handle, NULL, NULL);
  /* What shows that this call came back is that the next line runs. Main still waits for the
     finish afterwards, so the call must not end playback. */
  tovrela_pull_stop(player->handle);
  player->refusals_checked = 1;
  capi_event_signal(&player->first_video);
}

static void on_video_frame(void* user, int width, int height, const uint8_t* y, int y_stride, const uint8_t* u,
                           int u_stride, const uint8_t* v, int v_stride, int64_t pts_ms, int rotation) {
  Player* player = (Player*)user;
  (void)y; (void)u; (void)v; (void)pts_ms;
  CHECK(width == 160 && height == 120);
  /* At a width of 160 the chroma planes are 80 columns wide. A stride may be larger than its row,
     so these are lower bounds. */
  CHECK(y_stride >= 160 && u_stride >= 80 && v_stride >= 80);
  CHECK_EQ_INT(0, rotation);
  capi_event_signal(&player->frames);
}

static void on_finished(void* user, int64_t position_ms, int64_t duration_ms, bool loop_unavailable) {
  Player* player = (Player*)user;
  (void)position_ms;
  CHECK(!loop_unavailable);
  /* Written before the signal, since main reads it once its wait on finished is over. */
  player->finished_duration = duration_ms;
  capi_event_signal(&player->finished);
}

/* Counts the reports without reading them; main puts an upper bound on the count after the stop. */
static void on_playback_stats(void* user, const HalvoPullPlaybackStats* stats) {
  Player* player = (Player*)user;
  CHECK(stats != NULL);
  capi_event_signal(&player->playback_stats);
}

/* The statistics mode: the newest picture delivered and what each report said. */
typedef struct StatsRun {
  /* Guards the fields down to size, as pictures and reports may arrive on different threads. */
  pthread_mutex_t mutex;
  /* Stays 0 until a picture arrives, so a report that came before any picture fails the check for
     a pts above 0. */
  int64_t last_pts_ms;
  int reports;
  /* The three arrays run in parallel: index i in each belongs to report i. */
  int64_t media_time_ms[8];
  int64_t picture_pts_ms[8];
  int64_t buffered_ms[8];
  /* The size field as the library filled it in, compared at the end with this program's own
     sizeof. */
  uint32_t size;
  CapiEvent report;
  CapiEvent finished;
} StatsRun;

static void on_stats_video_frame(void* user, int width, int height, const uint8_t* y, int y_stride,
                                 const uint8_t* u, int u_stride, const uint8_t* v, int v_stride, int64_t pts_ms,
                                 int rotation) {
  StatsRun* run = (StatsRun*)user;
  (void)width; (void)height; (void)y; (void)y_stride; (void)u; (void)u_stride; (void)v; (void)v_stride;
  (void)rotation;
  pthread_mutex_lock(&run->mutex);
  run->last_pts_ms = pts_ms;
  pthread_mutex_unlock(&run->mutex);
}

static void on_stats_report(void* user, const HalvoPullPlaybackStats* stats) {
  StatsRun* run = (StatsRun*)user;
  pthread_mutex_lock(&run->mutex);
  /* A ninth report is not stored, which keeps the index inside the arrays, but it still raises the
     event count below. */
  if (run->reports < 8) {
    run->media_time_ms[run->reports] = stats->media_time_ms;
    run->picture_pts_ms[run->reports] = run->last_pts_ms;
    run->buffered_ms[run->reports] = stats->buffered_ms;
    run->size = stats->size;
    ++run->reports;
  }
  pthread_mutex_unlock(&run->mutex);
  capi_event_signal(&run->report);
}

static void on_stats_finished(void* user, int64_t position_ms, int64_t duration_ms, bool loop_unavailable) {
  (void)position_ms; (void)duration_ms; (void)loop_unavailable;
  capi_event_signal(&((StatsRun*)user)->finished);
}

/* A report's media time is the playback position: near the newest picture delivered, and moving
 * on with playback. The read-ahead has its own field. */
static int run_stats(const char* clip) {
  StatsRun run;
  /* Has to come before the mutex and the events are initialised, as it would wipe them afterwards. */
  memset(&run, 0, sizeof(run));
  pthread_mutex_init(&run.mutex, NULL);
  capi_event_init(&run.report);
  capi_event_init(&run.finished);
  SessionHandle handle = tovrela_pull_create();
  CHECK(handle != 0);
  HalvoPullConfig config;
  memset(&config, 0, sizeof(config));
  config.protocol = 1;
  config.retry_count = 0;
  config.full_url = clip;
  config.is_vod = 1;
  CHECK_EQ_INT(0, tovrela_pull_initialize(handle, &config));
  HalvoPullEventCallbacks callbacks;
  memset(&callbacks, 0, sizeof(callbacks));
  callbacks.user_data = &run;
  callbacks.on_video_frame = on_stats_video_frame;
  callbacks.on_playback_finished = on_stats_finished;
  callbacks.on_playback_stats = on_stats_report;
  CHECK_EQ_INT(0, tovrela_pull_set_callbacks(handle, &callbacks, sizeof(callbacks)));
  CHECK_EQ_INT(0, tovrela_pull_start(handle, NULL, NULL));
  /* Reports come every five seconds; the clip lasts twelve. */
  CHECK(capi_event_wait(&run.report, 2, 60000));
  CHECK(capi_event_wait(&run.finished, 1, 60000));
  /* The callbacks write into run, which lives on this stack, so the session is stopped and
     destroyed before the function returns. */
  tovrela_pull_stop(handle);
  tovrela_pull_destroy(handle);
  pthread_mutex_lock(&run.mutex);
  CHECK_EQ_INT(sizeof(HalvoPullPlaybackStats), run.size);
  /* Bounded by the stored reports as well, so no unfilled entry is checked when the wait for two
     reports ran out. */
  for (int i = 0; i < run.reports && i < 2; ++i) {
    fprintf(stderr, "report %d: media_time_ms=%lld newest picture=%lld buffered_ms=%lld\n", i,
            (long long)run.media_time_ms[i], (long long)run.picture_pts_ms[i], (long long)run.buffered_ms[i]);
    CHECK(run.picture_pts_ms[i] > 0);
    /* A media time of 5200 against a picture at 5000 passes; 6100 against 5000 does not. */
    CHECK(llabs(run.media_time_ms[i] - run.picture_pts_ms[i]) <= 1000);
    CHECK(run.buffered_ms[i] >= 0);
  }
  /* Reports at 5000 and 9900 differ by 4900 and pass. The floor of 3000 allows for an uneven pace,
     while a position that stands still fails. */
  if (run.reports >= 2) CHECK(run.media_time_ms[1] - run.media_time_ms[0] >= 3000);
  pthread_mutex_unlock(&run.mutex);
  return capi_finish("capi_pull_test stats");
}

int main(int argc, char** argv) {
  /* Taken only when a clip follows; "stats" alone is played as a clip path by the default run. */
  if (argc == 3 && strcmp(argv[1], "stats") == 0) return run_stats(argv[2]);
  if (argc < 2) {
    fprintf(stderr, "usage: capi_pull_test CLIP | stats CLIP\n");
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
  /* The top byte of a handle is its kind, and pull sessions have kind 1. */
  CHECK_EQ_INT(1, (int)(player.handle >> 56));

  /* Starts at 0 so that the -1 read back shows that the getter wrote it. */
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
  /* Values out of range are clamped, not refused: 50 attempts read back as 30, and 100 ms as 3000. */
  tovrela_pull_set_reconnect_policy(player.handle, 50, 100);
  tovrela_pull_get_reconnect_policy(player.handle, &attempts, &interval);
  CHECK_EQ_INT(30, attempts);
  CHECK_EQ_INT(3000, interval);
  /* Returns to the figures given in the config, no retries and 4000 ms, before playback starts. */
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
  /* The same table is accepted on the next line with its real size, so the refusal is about the
     size of 0 alone. */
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
  /* This 6 is a playback state, unrelated to the 6 that the start inside the callback returned. */
  CHECK_EQ_INT(6, tovrela_pull_get_state(player.handle));
  HalvoPullStatsSnapshot stats;
  CHECK(tovrela_pull_get_stats(player.handle, &stats));
  CHECK_EQ_INT(160, stats.width);
  CHECK(!tovrela_pull_get_stats(player.handle, NULL));
  HalvoHlsQualityStatus status;
  /* For a plain clip the query succeeds and gives -1 as the current index, while selecting a
     quality is refused with 901. */
  CHECK_EQ_INT(0, tovrela_pull_get_hls_quality_status(player.handle, &status));
  CHECK_EQ_INT(-1, status.current_index);
  CHECK_EQ_INT(901, tovrela_pull_select_hls_quality(player.handle, 0));

  tovrela_pull_stop(player.handle);
  CHECK(!tovrela_pull_is_playing(player.handle));
  /* One report per interval (five seconds without a telemetry runtime), never back to back. */
  CHECK(capi_event_count(&player.playback_stats) <= 2);
  tovrela_pull_destroy(player.handle);
  /* The destroyed handle reads as state 0, no longer the 6 that the finish left. */
  CHECK_EQ_INT(0, tovrela_pull_get_state(player.handle));
  return capi_finish("capi_pull_test");
}
