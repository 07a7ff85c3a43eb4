/* A C caller of the streaming exports: the "rtmp://" address parser, the configuration record,
 * the XOR key, refused handles, and the events of a start that cannot build a URL. */
#define _GNU_SOURCE
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "capi_check.h"
#include "tovrela.h"

enum { kTimeoutMs = 60000 };

_Static_assert(offsetof(HalvoStreamingConfig, host) == 40, "host at 40");
_Static_assert(offsetof(HalvoStreamingConfig, enable_tarvik) == 80, "enable_tarvik at 80");
_Static_assert(offsetof(HalvoStreamingConfig, token) == 120, "token at 120");
_Static_assert(offsetof(HalvoStreamingConfig, audio_codec) == 148, "audio_codec at 148");
_Static_assert(offsetof(HalvoWindowInfo, process_id) == 520, "process_id at 520");
_Static_assert(offsetof(HalvoStreamingStats, fps) == 20, "fps at 20");

typedef struct UrlCase {
  const char* url;
  int result;
  const char* host;
  int port;
  const char* app;
  const char* stream;
  const char* key;
} UrlCase;

static HalvoStreamingConfig base_config(void) {
  HalvoStreamingConfig config;
  memset(&config, 0, sizeof(config));
  config.width = 640;
  config.height = 360;
  config.fps = 15;
  config.video_bitrate = 800000;
  config.audio_bitrate = 64000;
  config.audio_sample_rate = 44100;
  config.stereo = 1;
  config.host = "old.host";
  config.port = 7;
  config.app = "oldapp";
  config.stream_name = "oldstream";
  config.stream_key = "oldkey";
  config.audio_codec = 1;
  return config;
}

static void check_url_parser(void) {
  const UrlCase cases[] = {
      {"rtmp://h:1936/live/cam1?key=abc", 0, "h", 1936, "live", "cam1", "abc"},
      {"rtmp://h/live", 0, "h", 1935, "live", "", ""},
      {"rtmp://h", 0, "h", 1935, "oldapp", "oldstream", "oldkey"},
      {"rtmp://h/live/a/b?token=x", 0, "h", 1935, "live", "a/b", "oldkey"},
      {"rtmp://h/live/s?key=a&b=c", 0, "h", 1935, "live", "s", "a&b=c"},
      {"rtmp://h: 42/x", 0, "h", 42, "x", "", ""},
      {"rtmp://h:abc/live/s", 900, "old.host", 7, "oldapp", "oldstream", "oldkey"},
      {"rtmp://h:99999999999/live/s", 900, "old.host", 7, "oldapp", "oldstream", "oldkey"},
      {"RTMP://h/live/s", 1, "old.host", 7, "oldapp", "oldstream", "oldkey"},
      {"rtmps://h/live/s", 1, "old.host", 7, "oldapp", "oldstream", "oldkey"},
      {"rtmp:/", 1, "old.host", 7, "oldapp", "oldstream", "oldkey"},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const UrlCase* c = &cases[i];
    const SessionHandle streaming = tovrela_streaming_create();
    CHECK(streaming != 0);
    const HalvoStreamingConfig config = base_config();
    CHECK_EQ_INT(0, tovrela_streaming_update_config(streaming, &config));
    const int result = tovrela_streaming_set_stream_url(streaming, c->url);
    if (result != c->result) capi_fail(__FILE__, __LINE__, "%s: result %d", c->url, result);
    HalvoStreamingConfig out;
    memset(&out, 0, sizeof(out));
    CHECK_EQ_INT(0, tovrela_streaming_get_config(streaming, &out));
    CHECK_EQ_STR(c->host, out.host);
    if (out.port != c->port) capi_fail(__FILE__, __LINE__, "%s: port %d", c->url, out.port);
    CHECK_EQ_STR(c->app, out.app);
    CHECK_EQ_STR(c->stream, out.stream_name);
    CHECK_EQ_STR(c->key, out.stream_key);
    /* Everything else survives the address. */
    CHECK_EQ_INT(640, out.width);
    CHECK_EQ_INT(360, out.height);
    CHECK_EQ_INT(15, out.fps);
    CHECK_EQ_INT(800000, out.video_bitrate);
    CHECK_EQ_INT(1, out.stereo);
    CHECK_EQ_INT(1, out.audio_codec);
    CHECK_EQ_INT(48000, out.audio_sample_rate);
    tovrela_streaming_destroy(streaming);
  }
}

static void check_refusals_and_key(void) {
  const SessionHandle stale = ((SessionHandle)3 << 56) | ((SessionHandle)77 << 32) | 5;
  HalvoStreamingStats stats;
  memset(&stats, 0xAB, sizeof(stats));
  CHECK_EQ_INT(1, tovrela_streaming_get_stats(stale, &stats));
  const HalvoStreamingStats zero = {0};
  CHECK(memcmp(&stats, &zero, sizeof(stats)) == 0);
  CHECK_EQ_INT(1, tovrela_streaming_get_stats(stale, NULL));
  CHECK(!tovrela_streaming_is_previewing(stale));
  CHECK(!tovrela_streaming_is_streaming(stale));
  CHECK_EQ_INT(0, tovrela_streaming_get_state(stale));
  CHECK_EQ_INT(1, tovrela_streaming_initialize(stale));
  CHECK_EQ_INT(1, tovrela_streaming_set_stream_url(stale, "rtmp://h/live/s"));
  CHECK(!tovrela_streaming_init_file_logging(NULL, 5));

  const SessionHandle streaming = tovrela_streaming_create();
  CHECK_EQ_INT(1, tovrela_streaming_update_config(streaming, NULL));
  CHECK_EQ_INT(1, tovrela_streaming_get_config(streaming, NULL));
  CHECK_EQ_INT(0, tovrela_streaming_set_xor_key(streaming, "a1b2"));
  CHECK_EQ_INT(1, tovrela_streaming_set_xor_key(streaming, "abc"));
  char key[16];
  memset(key, 'x', sizeof(key));
  CHECK_EQ_INT(0, tovrela_streaming_get_xor_key(streaming, key, 1));
  CHECK_EQ_INT(0, key[0]);
  CHECK_EQ_INT(2, tovrela_streaming_get_xor_key(streaming, key, 3));
  CHECK_EQ_STR("a1", key);
  CHECK_EQ_INT(4, tovrela_streaming_get_xor_key(streaming, key, sizeof(key)));
  CHECK_EQ_STR("a1b2", key);
  CHECK_EQ_INT(0, tovrela_streaming_set_xor_key(streaming, NULL));
  CHECK_EQ_INT(0, tovrela_streaming_get_xor_key(streaming, key, sizeof(key)));
  /* Not initialised yet. */
  CHECK_EQ_INT(2, tovrela_streaming_start(streaming));
  tovrela_streaming_destroy(streaming);
  CHECK_EQ_INT(0, tovrela_streaming_get_state(streaming));
}

typedef struct Events {
  CapiEvent errors;
  CapiEvent states;
  int last_error_code;
  char last_error[128];
} Events;

static void on_state(void* user, int state, const char* message) {
  (void)state;
  (void)message;
  capi_event_signal(&((Events*)user)->states);
}

static void on_error(void* user, int code, const char* message) {
  Events* events = (Events*)user;
  events->last_error_code = code;
  snprintf(events->last_error, sizeof(events->last_error), "%s", message);
  capi_event_signal(&events->errors);
}

static void check_failed_start_reports(void) {
  Events events;
  memset(&events, 0, sizeof(events));
  capi_event_init(&events.errors);
  capi_event_init(&events.states);
  const SessionHandle streaming = tovrela_streaming_create();
  HalvoStreamingConfig config = base_config();
  config.host = ""; /* no host and no routing proxy: no URL */
  CHECK_EQ_INT(0, tovrela_streaming_update_config(streaming, &config));
  const HalvoStreamingEventCallbacks callbacks = {&events, on_state, on_error, NULL};
  CHECK_EQ_INT(0, tovrela_streaming_set_callbacks(streaming, &callbacks));
  CHECK_EQ_INT(0, tovrela_streaming_initialize(streaming));
  CHECK_EQ_INT(3, tovrela_streaming_initialize(streaming));
  CHECK_EQ_INT(1, tovrela_streaming_start_preview(streaming, NULL));
  CHECK_EQ_INT(0, tovrela_streaming_start(streaming));
  CHECK(capi_event_wait(&events.errors, 1, kTimeoutMs));
  CHECK_EQ_STR("Invalid streaming URL", events.last_error);
  CHECK_EQ_INT(0, events.last_error_code);
  CHECK_EQ_INT(5, tovrela_streaming_get_state(streaming));
  CHECK(!tovrela_streaming_is_streaming(streaming));
  HalvoStreamingStats stats;
  CHECK_EQ_INT(0, tovrela_streaming_get_stats(streaming, &stats));
  /* Detached: a second start's refusal reaches nobody. */
  CHECK_EQ_INT(0, tovrela_streaming_set_callbacks(streaming, NULL));
  tovrela_streaming_stop(streaming);
  tovrela_streaming_destroy(streaming);
  CHECK_EQ_INT(1, capi_event_count(&events.errors));
}

int main(void) {
  check_url_parser();
  check_refusals_and_key();
  check_failed_start_reports();
  return capi_finish("capi_streaming_test");
}
