/* A C caller of the streaming exports: the "rtmp://" address parser, the configuration record,
 * the XOR key, refused handles, and the events of a start that cannot build a URL. With the
 * arguments "publish", a routing-proxy address and an X window id it previews the screen into the
 * window and publishes it with the microphone to the node the proxy names; with
 * "stop-while-retrying", a routing-proxy address and a port it stops a publish whose node refuses
 * it while the publisher retries. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "capi_check.h"
#include "tovrela.h"

/* One deadline for each capi_event_wait here. It only bounds a wait that would otherwise hang,
   since a wait ends as soon as its event has been signalled often enough. */
enum { kTimeoutMs = 60000 };

/* These records cross the C boundary by pointer, so both sides must agree on every offset. A field
   added or resized ahead of one of these members moves it and stops the build here, before any
   call could read the wrong bytes. */
_Static_assert(offsetof(HalvoStreamingConfig, host) == 40, "host at 40");
_Static_assert(offsetof(HalvoStreamingConfig, enable_tarvik) == 80, "enable_tarvik at 80");
_Static_assert(offsetof(HalvoStreamingConfig, token) == 120, "token at 120");
_Static_assert(offsetof(HalvoStreamingConfig, audio_codec) == 148, "audio_codec at 148");
_Static_assert(offsetof(HalvoWindowInfo, process_id) == 520, "process_id at 520");
_Static_assert(offsetof(HalvoStreamingStats, fps) == 20, "fps at 20");

/* One row of the table: the address, the result the setter must return, and the five values the
   configuration must hold afterwards. In a refused row those five are the ones from base_config,
   because a refusal changes nothing. */
typedef struct UrlCase {
  const char* url;
  int result;
  const char* host;
  int port;
  const char* app;
  const char* stream;
  const char* key;
} UrlCase;

/* The starting point that the tests overwrite. Its address fields differ from what the parser
   fills in by itself (port 7 against 1935), so a kept value can be told from a defaulted one. The
   strings are literals, so the pointers stay valid in the copy returned. */
static HalvoStreamingConfig base_config(void) {
  HalvoStreamingConfig config;
  /* Members not set below, such as rs_name and token, are then null or zero instead of stack
     garbage. */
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
    /* A new handle for each row, so that no address sees what an earlier one left behind. */
    const SessionHandle streaming = tovrela_streaming_create();
    CHECK(streaming != 0);
    const HalvoStreamingConfig config = base_config();
    /* Must come before the address is set: the address is laid over this configuration, and the
       "old" values are what a refused or partial address has to leave in place. */
    CHECK_EQ_INT(0, tovrela_streaming_update_config(streaming, &config));
    const int result = tovrela_streaming_set_stream_url(streaming, c->url);
    /* Reported by hand so that the message names the address, which tells the failing row. */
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
    /* Not the 44100 that base_config asked for. The rate reads back as 48000 in refused rows too,
       so it does not depend on the address. */
    CHECK_EQ_INT(48000, out.audio_sample_rate);
    tovrela_streaming_destroy(streaming);
  }
}

static void check_refusals_and_key(void) {
  /* A handle that no create call here returned, 0x0300004D00000005. The casts come before the
     shifts because shifting a plain int by 56 bits is undefined. */
  const SessionHandle stale = ((SessionHandle)3 << 56) | ((SessionHandle)77 << 32) | 5;
  HalvoStreamingStats stats;
  /* Filled with a non-zero pattern so that the zeros compared below must have been written by the
     refused call. */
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
  /* This refusal must leave the earlier key alone; the reads below still find "a1b2". */
  CHECK_EQ_INT(1, tovrela_streaming_set_xor_key(streaming, "abc"));
  char key[16];
  /* No zero byte is left in the buffer, so the terminators checked below come from the getter. */
  memset(key, 'x', sizeof(key));
  /* The size counts the terminator, and the result is the number of characters copied, not the
     length of the key. Size 1 has room for the terminator only and gives 0, size 3 gives "a1" and
     2, and size 16 gives the whole key and 4. */
  CHECK_EQ_INT(0, tovrela_streaming_get_xor_key(streaming, key, 1));
  CHECK_EQ_INT(0, key[0]);
  CHECK_EQ_INT(2, tovrela_streaming_get_xor_key(streaming, key, 3));
  CHECK_EQ_STR("a1", key);
  CHECK_EQ_INT(4, tovrela_streaming_get_xor_key(streaming, key, sizeof(key)));
  CHECK_EQ_STR("a1b2", key);
  /* Null is accepted and clears the key, so the next read returns length 0. */
  CHECK_EQ_INT(0, tovrela_streaming_set_xor_key(streaming, NULL));
  CHECK_EQ_INT(0, tovrela_streaming_get_xor_key(streaming, key, sizeof(key)));
  /* Not initialised yet. */
  CHECK_EQ_INT(2, tovrela_streaming_start(streaming));
  tovrela_streaming_destroy(streaming);
  /* A destroyed handle reads as state 0, just like the stale one above. */
  CHECK_EQ_INT(0, tovrela_streaming_get_state(streaming));
}

/* The user pointer of the callbacks. It lives on the stack of the test that registers it, so each
   test destroys its streaming handle before returning. */
typedef struct Events {
  CapiEvent errors;
  CapiEvent states;
  CapiEvent streaming;
  CapiEvent stopped;
  CapiEvent reconnecting;
  CapiEvent frames;
  /* Counts just the "Invalid streaming URL" reports, so that a wait for one is not satisfied by an
     unrelated error. */
  CapiEvent url_errors;
  int last_error_code;
  char last_error[128];
} Events;

/* Sorts the state changes into separate events: 2 is streaming, 3 is reconnecting, 4 is stopped.
   Another state, such as the 5 of a failed start, raises only the general count. */
static void on_state(void* user, int state, const char* message) {
  Events* events = (Events*)user;
  (void)message;
  if (state == 2) capi_event_signal(&events->streaming);
  if (state == 3) capi_event_signal(&events->reconnecting);
  if (state == 4) capi_event_signal(&events->stopped);
  capi_event_signal(&events->states);
}

/* Texture frames come without bytes (a null pointer); the size is always there. */
static void on_frame(void* user, const uint8_t* pixels, int width, int height, int stride, int64_t timestamp) {
  (void)pixels;
  (void)stride;
  (void)timestamp;
  if (width > 0 && height > 0) capi_event_signal(&((Events*)user)->frames);
}

static void on_error(void* user, int code, const char* message) {
  Events* events = (Events*)user;
  /* The code and the text are stored before any signal, so a test woken by one finds them filled
     in. Text beyond 127 characters is cut off. */
  events->last_error_code = code;
  snprintf(events->last_error, sizeof(events->last_error), "%s", message);
  /* Compared by text because the code that comes with this error is 0 and would not identify it. */
  if (strcmp(message, "Invalid streaming URL") == 0) capi_event_signal(&events->url_errors);
  capi_event_signal(&events->errors);
}

/* A start without a usable address still returns 0. The failure arrives later through on_error and
   leaves the state at 5, so the test has to wait for the event before it reads the state. */
static void check_failed_start_reports(void) {
  Events events;
  memset(&events, 0, sizeof(events));
  capi_event_init(&events.errors);
  capi_event_init(&events.states);
  capi_event_init(&events.url_errors);
  const SessionHandle streaming = tovrela_streaming_create();
  HalvoStreamingConfig config = base_config();
  config.host = ""; /* no host and no routing proxy: no URL */
  CHECK_EQ_INT(0, tovrela_streaming_update_config(streaming, &config));
  const HalvoStreamingEventCallbacks callbacks = {&events, on_state, on_error, NULL};
  CHECK_EQ_INT(0, tovrela_streaming_set_callbacks(streaming, &callbacks));
  CHECK_EQ_INT(0, tovrela_streaming_initialize(streaming));
  /* A second initialize is told apart from the first by its own result, 3. */
  CHECK_EQ_INT(3, tovrela_streaming_initialize(streaming));
  CHECK_EQ_INT(1, tovrela_streaming_start_preview(streaming, NULL));
  CHECK_EQ_INT(0, tovrela_streaming_start(streaming));
  /* Without a sound server the audio capture reports its own error first. */
  CHECK(capi_event_wait(&events.url_errors, 1, kTimeoutMs));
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
  /* Read after the handle is gone, so it also shows that neither the stop nor the destroy reported
     the error again. */
  CHECK_EQ_INT(1, capi_event_count(&events.url_errors));
}

/* Runs on an initialised handle before any capture has started. The display must have exactly one
   screen, of 320 by 240, and the sound server at least one input device. */
static void check_lists_and_switches(SessionHandle streaming) {
  HalvoScreenInfo screens[4];
  /* An impossible count, so that a call that succeeds without writing it is noticed. */
  int count = -1;
  /* No room for entries and no place for the count are both refused, even though the other
     arguments are good. */
  CHECK_EQ_INT(1, tovrela_streaming_get_screens(streaming, screens, 0, &count));
  CHECK_EQ_INT(1, tovrela_streaming_get_screens(streaming, screens, 4, NULL));
  CHECK_EQ_INT(0, tovrela_streaming_get_screens(streaming, screens, 4, &count));
  CHECK_EQ_INT(1, count);
  CHECK_EQ_INT(320, screens[0].width);
  CHECK_EQ_INT(240, screens[0].height);
  HalvoWindowInfo windows[16];
  CHECK_EQ_INT(0, tovrela_streaming_get_windows(streaming, windows, 16, &count));
  CHECK(count >= 1);
  HalvoAudioDeviceInfo devices[8];
  CHECK_EQ_INT(0, tovrela_streaming_get_audio_devices(streaming, true, devices, 8, &count));
  CHECK(count >= 1);
  for (int i = 0; i < count; ++i) {
    /* The true passed above asks for inputs, so each entry must be an input of the same kind. */
    CHECK_EQ_INT(4, devices[i].kind);
    CHECK_EQ_INT(1, devices[i].is_input);
  }
  CHECK_EQ_INT(1, tovrela_streaming_start_window_capture(streaming, 0));
  CHECK(!tovrela_streaming_is_audio_preview_enabled(streaming));
  tovrela_streaming_set_audio_preview_muted(streaming, true);
  CHECK(tovrela_streaming_is_audio_preview_muted(streaming));
  tovrela_streaming_set_audio_preview_muted(streaming, false);
  CHECK(!tovrela_streaming_is_audio_preview_muted(streaming));
  /* A handle that names nothing reads as muted, although the live one was just unmuted. */
  CHECK(tovrela_streaming_is_audio_preview_muted(0));
}

/* The order matters: the proxy address is set before the handle exists, capture delivers a frame
   before the preview is bound, and the push starts last. The teardown runs the other way round. */
static void publish(const char* proxy, unsigned long window) {
  Events events;
  memset(&events, 0, sizeof(events));
  capi_event_init(&events.errors);
  capi_event_init(&events.states);
  capi_event_init(&events.streaming);
  capi_event_init(&events.stopped);
  capi_event_init(&events.frames);
  capi_event_init(&events.url_errors);
  CHECK_EQ_INT(0, tovrela_set_proxy_address(proxy));
  const SessionHandle streaming = tovrela_streaming_create();
  CHECK(streaming != 0);
  HalvoStreamingConfig config;
  /* Leaves host null. The node comes from the routing proxy instead, with rs_name given below. */
  memset(&config, 0, sizeof(config));
  config.width = 320;
  config.height = 240;
  config.fps = 15;
  config.video_bitrate = 400000;
  config.audio_bitrate = 128000;
  config.audio_sample_rate = 48000;
  config.stereo = 1;
  config.protocol = 0;
  config.app = "live";
  config.stream_name = "cam1";
  config.rs_name = "room-9";
  CHECK_EQ_INT(0, tovrela_streaming_update_config(streaming, &config));
  const HalvoStreamingEventCallbacks callbacks = {&events, on_state, on_error, on_frame};
  CHECK_EQ_INT(0, tovrela_streaming_set_callbacks(streaming, &callbacks));
  CHECK_EQ_INT(0, tovrela_streaming_initialize(streaming));
  check_lists_and_switches(streaming);

  HalvoStreamingCaptureOptions options;
  memset(&options, 0, sizeof(options));
  options.base.frame_rate = 15;
  options.base.capture_cursor = 1;
  options.capture_method = 1;
  CHECK_EQ_INT(0, tovrela_streaming_start_screen_capture_ex(streaming, 0, &options));
  /* A 0 from the capture call does not show that pictures flow; a frame with a real size does. */
  CHECK(capi_event_wait(&events.frames, 1, kTimeoutMs));
  /* The window id itself travels in the pointer argument; it is not the address of anything. */
  CHECK_EQ_INT(0, tovrela_streaming_start_preview(streaming, (void*)(uintptr_t)window));
  CHECK(tovrela_streaming_is_previewing(streaming));
  CHECK_EQ_INT(0, tovrela_streaming_start(streaming));
  /* The start only accepts the request. State 2, heard through on_state, shows that the push is
     up. */
  CHECK(capi_event_wait(&events.streaming, 1, kTimeoutMs));
  CHECK(tovrela_streaming_is_streaming(streaming));
  HalvoStreamingStats stats;
  CHECK_EQ_INT(0, tovrela_streaming_get_stats(streaming, &stats));
  tovrela_streaming_stop(streaming);
  CHECK(capi_event_wait(&events.stopped, 1, kTimeoutMs));
  CHECK_EQ_INT(4, tovrela_streaming_get_state(streaming));
  tovrela_streaming_stop_preview(streaming);
  CHECK_EQ_INT(0, tovrela_streaming_stop_screen_capture_source(streaming));
  tovrela_streaming_destroy(streaming);
}

/* True when something connects to 127.0.0.1:port within timeout_ms. */
static bool connection_arrives(int port, int timeout_ms) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  /* Lets the bind succeed even if earlier connections on this port still linger in TIME_WAIT. */
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  struct sockaddr_in address;
  memset(&address, 0, sizeof(address));
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons((uint16_t)port);
  CHECK_EQ_INT(0, bind(fd, (struct sockaddr*)&address, sizeof(address)));
  CHECK_EQ_INT(0, listen(fd, 4));
  struct pollfd watched = {fd, POLLIN, 0};
  /* A pending connection makes the listening socket readable without an accept, because the kernel
     completes the handshake from the backlog. On a timeout poll returns 0, which gives false. */
  const bool arrived = poll(&watched, 1, timeout_ms) > 0;
  close(fd);
  return arrived;
}

/* The node the proxy names refuses the connection, and the publisher retries. A stop then ends
 * the push for good: the state callback hears STOPPED, the state reads STOPPED, and no retry
 * reaches the node once it listens. */
static void stop_while_retrying(const char* proxy, int port) {
  Events events;
  memset(&events, 0, sizeof(events));
  capi_event_init(&events.errors);
  capi_event_init(&events.states);
  capi_event_init(&events.streaming);
  capi_event_init(&events.stopped);
  capi_event_init(&events.reconnecting);
  capi_event_init(&events.url_errors);
  CHECK_EQ_INT(0, tovrela_set_proxy_address(proxy));
  const SessionHandle streaming = tovrela_streaming_create();
  HalvoStreamingConfig config = base_config();
  config.host = "";
  config.protocol = 0;
  config.app = "live";
  config.stream_name = "cam1";
  config.rs_name = "room-9";
  config.audio_codec = 0;
  CHECK_EQ_INT(0, tovrela_streaming_update_config(streaming, &config));
  const HalvoStreamingEventCallbacks callbacks = {&events, on_state, on_error, NULL};
  CHECK_EQ_INT(0, tovrela_streaming_set_callbacks(streaming, &callbacks));
  CHECK_EQ_INT(0, tovrela_streaming_initialize(streaming));
  CHECK_EQ_INT(0, tovrela_streaming_start(streaming));
  /* Makes sure the stop lands while the publisher is retrying and not before its first attempt has
     failed. */
  CHECK(capi_event_wait(&events.reconnecting, 1, kTimeoutMs));
  tovrela_streaming_stop(streaming);
  /* Read straight after the stop, before waiting for the callback: the state must already be 4
     when the call returns. */
  CHECK_EQ_INT(4, tovrela_streaming_get_state(streaming));
  CHECK(capi_event_wait(&events.stopped, 1, kTimeoutMs));
  /* Longer than the publisher's retry interval (4 s). */
  CHECK(!connection_arrives(port, 6000));
  CHECK_EQ_INT(4, tovrela_streaming_get_state(streaming));
  /* Counted after the long listen, so a late success or a second STOPPED would show up here. */
  CHECK_EQ_INT(0, capi_event_count(&events.streaming));
  CHECK_EQ_INT(1, capi_event_count(&events.stopped));
  tovrela_streaming_destroy(streaming);
}

int main(int argc, char** argv) {
  /* The proxy address is set without a handle, so it is not tied to one session. The modes that
     set it return before the plain checks, one of which needs a start without a routing proxy. */
  if (argc == 4 && strcmp(argv[1], "stop-while-retrying") == 0) {
    stop_while_retrying(argv[2], atoi(argv[3]));
    return capi_finish("capi_streaming_test stop-while-retrying");
  }
  if (argc == 4 && strcmp(argv[1], "publish") == 0) {
    publish(argv[2], strtoul(argv[3], NULL, 10));
    return capi_finish("capi_streaming_test publish");
  }
  check_url_parser();
  check_refusals_and_key();
  check_failed_start_reports();
  return capi_finish("capi_streaming_test");
}
