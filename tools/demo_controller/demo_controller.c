/* demo_controller: signs in to a peer server, calls the peer signed in as the host, sends a few
 * input events, saves the first remote frame as a PNG, hangs up and prints how long sign-in, call
 * set-up and the first frame took.
 *
 *   demo_controller --server <peer server url> --out <file.png> [--host-name <name>]
 *                   [--proxy <routing proxy url>] [--log-dir <dir>] [--timeout-s <seconds>]
 *
 * The peer server's API key is read from $PEER_SERVER_API_KEY ("demo-key" when unset). Exits 0
 * once the picture is written and the host has confirmed every input event. */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "png_writer.h"
#include "server_probe.h"
#include "tovrela.h"

typedef struct State {
  pthread_mutex_t mutex;
  pthread_cond_t changed;
  const char* host_name;
  int signed_in;
  int host_peer_id;
  int connected;
  int failed;
  int left;
  int64_t signed_in_at;
  int64_t connected_at;
  int64_t frame_at;
  uint8_t* rgb; /* the first remote frame */
  int width;
  int height;
  int host_input_count; /* what the host says it received; -1 until it says */
  char first_error[256];
} State;

static State state = {.mutex = PTHREAD_MUTEX_INITIALIZER, .host_peer_id = -1, .host_input_count = -1};

static int64_t now_ms(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

static void changed(void) { pthread_cond_broadcast(&state.changed); }

static void on_signed_in(void* user, int own_peer_id) {
  (void)user;
  pthread_mutex_lock(&state.mutex);
  state.signed_in = 1;
  state.signed_in_at = now_ms();
  changed();
  pthread_mutex_unlock(&state.mutex);
  printf("controller: signed in to the peer server as peer %d\n", own_peer_id);
}

/* The newest sign-in under the host's name wins: an older one may be a host that went away. */
static void note_peer(int peer_id, const char* name) {
  if (name == NULL || strcmp(name, state.host_name) != 0) return;
  pthread_mutex_lock(&state.mutex);
  if (peer_id > state.host_peer_id) state.host_peer_id = peer_id;
  changed();
  pthread_mutex_unlock(&state.mutex);
}

static void on_peer_list(void* user, const HalvoPeerServerInfo* peers, int count) {
  (void)user;
  for (int i = 0; i < count; ++i) {
    if (peers[i].connected) note_peer(peers[i].peer_id, peers[i].name);
  }
}

static void on_peer_online(void* user, int peer_id, const char* name) {
  (void)user;
  note_peer(peer_id, name);
}

static void on_connection_state(void* user, int state_code, int reason) {
  (void)user;
  (void)reason;
  pthread_mutex_lock(&state.mutex);
  if (state_code == 2 && !state.connected) {
    state.connected = 1;
    state.connected_at = now_ms();
  }
  if (state_code == 4) state.failed = 1;
  changed();
  pthread_mutex_unlock(&state.mutex);
}

static void on_user_leave(void* user, const char* user_id, int reason) {
  (void)user;
  (void)user_id;
  (void)reason;
  pthread_mutex_lock(&state.mutex);
  state.left = 1;
  changed();
  pthread_mutex_unlock(&state.mutex);
}

static void on_error(void* user, int code, const char* message) {
  (void)user;
  printf("controller: error %d (%s): %s\n", code, tovrela_error_to_string(code), message);
  pthread_mutex_lock(&state.mutex);
  /* The first error names the cause; later ones tend to repeat its outcome. */
  if (state.first_error[0] == '\0') {
    snprintf(state.first_error, sizeof(state.first_error), "%d %s: %s", code, tovrela_error_to_string(code),
             message != NULL ? message : "");
  }
  changed();
  pthread_mutex_unlock(&state.mutex);
}

/* The host answers "input-count N" once the N events announced by "input-done N" reached it. */
static void on_message(void* user, const char* user_id, const char* message) {
  (void)user;
  (void)user_id;
  int count = 0;
  if (message == NULL || sscanf(message, "input-count %d", &count) != 1) return;
  pthread_mutex_lock(&state.mutex);
  state.host_input_count = count;
  changed();
  pthread_mutex_unlock(&state.mutex);
}

static uint8_t clamp(int value) { return (uint8_t)(value < 0 ? 0 : value > 255 ? 255 : value); }

/* BT.601 limited range, the colours of the decoded stream. */
static void i420_to_rgb(uint8_t* rgb, int width, int height, const uint8_t* y, int y_stride, const uint8_t* u,
                        int u_stride, const uint8_t* v, int v_stride) {
  for (int row = 0; row < height; ++row) {
    for (int column = 0; column < width; ++column) {
      const int c = y[(size_t)row * y_stride + column] - 16;
      const int d = u[(size_t)(row / 2) * u_stride + column / 2] - 128;
      const int e = v[(size_t)(row / 2) * v_stride + column / 2] - 128;
      uint8_t* out = rgb + ((size_t)row * width + column) * 3;
      out[0] = clamp((298 * c + 409 * e + 128) >> 8);
      out[1] = clamp((298 * c - 100 * d - 208 * e + 128) >> 8);
      out[2] = clamp((298 * c + 516 * d + 128) >> 8);
    }
  }
}

static void on_frame(void* user, const char* peer_id, int width, int height, const uint8_t* y, int y_stride,
                     const uint8_t* u, int u_stride, const uint8_t* v, int v_stride, int64_t timestamp_ms) {
  (void)user;
  (void)peer_id;
  (void)timestamp_ms;
  pthread_mutex_lock(&state.mutex);
  const int wanted = state.rgb == NULL && width > 0 && height > 0;
  pthread_mutex_unlock(&state.mutex);
  if (!wanted) return;
  uint8_t* rgb = malloc((size_t)width * height * 3);
  if (rgb == NULL) return;
  i420_to_rgb(rgb, width, height, y, y_stride, u, u_stride, v, v_stride);
  pthread_mutex_lock(&state.mutex);
  state.rgb = rgb;
  state.width = width;
  state.height = height;
  state.frame_at = now_ms();
  changed();
  pthread_mutex_unlock(&state.mutex);
}

/* Waits (state mutex held) until `condition` holds or the deadline passes. */
#define WAIT_FOR(condition, deadline_ms)                                                     \
  do {                                                                                       \
    while (!(condition) && now_ms() < (deadline_ms)) {                                       \
      struct timespec until;                                                                 \
      clock_gettime(CLOCK_MONOTONIC, &until);                                                \
      until.tv_nsec += 100 * 1000000L;                                                       \
      if (until.tv_nsec >= 1000000000L) {                                                    \
        until.tv_sec += 1;                                                                   \
        until.tv_nsec -= 1000000000L;                                                        \
      }                                                                                      \
      pthread_cond_timedwait(&state.changed, &state.mutex, &until);                          \
    }                                                                                        \
  } while (0)

#define INPUT_EVENTS 7

/* Sends the demo's input events; returns how many the library accepted. */
static int send_input(SessionHandle engine, const char* host) {
  const HalvoMouseMoveEvent move = {640, 360, 1280, 720};
  const HalvoMouseButtonEvent press = {1, 1};
  const HalvoMouseButtonEvent release = {1, 0};
  const HalvoMouseScrollEvent scroll = {0, -1};
  const HalvoKeyboardEvent key_down = {65, 1, 0};
  const HalvoKeyboardEvent key_up = {65, 0, 0};
  const struct {
    const char* what;
    int result;
  } sends[INPUT_EVENTS] = {
      {"mouse move", tovrela_engine_send_mouse_move(engine, host, &move)},
      {"mouse press", tovrela_engine_send_mouse_button(engine, host, &press)},
      {"mouse release", tovrela_engine_send_mouse_button(engine, host, &release)},
      {"scroll", tovrela_engine_send_mouse_scroll(engine, host, &scroll)},
      {"key down", tovrela_engine_send_keyboard(engine, host, &key_down)},
      {"key up", tovrela_engine_send_keyboard(engine, host, &key_up)},
      {"clipboard", tovrela_engine_send_clipboard(engine, host, "hello from the controller")},
  };
  int accepted = 0;
  for (int i = 0; i < INPUT_EVENTS; ++i) {
    if (sends[i].result == 0) {
      ++accepted;
    } else {
      fprintf(stderr, "controller: sending the %s failed: %d (%s)\n", sends[i].what, sends[i].result,
              tovrela_error_to_string(sends[i].result));
    }
  }
  printf("controller: sent a mouse move, a click, a scroll, the key A and a clipboard text (%d of %d accepted)\n",
         accepted, INPUT_EVENTS);
  return accepted;
}

static int usage(const char* program) {
  fprintf(stderr,
          "usage: %s --server <url> --out <file.png> [--host-name <name>] [--proxy <url>] [--log-dir <dir>] "
          "[--timeout-s <n>]\n",
          program);
  return 2;
}

int main(int argc, char** argv) {
  const char* server = NULL;
  const char* out = NULL;
  const char* proxy = NULL;
  const char* log_dir = NULL;
  int timeout_s = 60;
  state.host_name = "host";
  for (int i = 1; i < argc; ++i) {
    if (i + 1 >= argc) return usage(argv[0]);
    if (strcmp(argv[i], "--server") == 0) {
      server = argv[++i];
    } else if (strcmp(argv[i], "--out") == 0) {
      out = argv[++i];
    } else if (strcmp(argv[i], "--host-name") == 0) {
      state.host_name = argv[++i];
    } else if (strcmp(argv[i], "--proxy") == 0) {
      proxy = argv[++i];
    } else if (strcmp(argv[i], "--log-dir") == 0) {
      log_dir = argv[++i];
    } else if (strcmp(argv[i], "--timeout-s") == 0) {
      timeout_s = atoi(argv[++i]);
    } else {
      return usage(argv[0]);
    }
  }
  if (server == NULL || out == NULL || timeout_s <= 0) return usage(argv[0]);
  const char* api_key = getenv("PEER_SERVER_API_KEY");
  if (api_key == NULL || api_key[0] == '\0') api_key = "demo-key";
  setvbuf(stdout, NULL, _IOLBF, 0);
  pthread_condattr_t attributes;
  pthread_condattr_init(&attributes);
  pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
  pthread_cond_init(&state.changed, &attributes);

  if (proxy != NULL) tovrela_set_proxy_address(proxy);
  tovrela_set_app_version("demo-1.0");
  const SessionHandle engine = tovrela_engine_create();
  if (engine == 0) {
    fprintf(stderr, "controller: the engine could not be created\n");
    return 1;
  }
  HalvoPeerServerCallbacks peer_callbacks;
  memset(&peer_callbacks, 0, sizeof(peer_callbacks));
  peer_callbacks.on_peer_server_connected = on_signed_in;
  peer_callbacks.on_peer_list = on_peer_list;
  peer_callbacks.on_peer_online = on_peer_online;
  tovrela_engine_set_peer_server_callbacks(engine, &peer_callbacks);
  HalvoEngineEventCallbacks callbacks;
  memset(&callbacks, 0, sizeof(callbacks));
  callbacks.on_connection_state_changed = on_connection_state;
  callbacks.on_user_leave = on_user_leave;
  callbacks.on_error = on_error;
  callbacks.on_message_received = on_message;
  tovrela_engine_set_callbacks(engine, &callbacks);
  tovrela_engine_set_remote_video_frame_callback(engine, on_frame, NULL);

  HalvoEngineConfig config;
  memset(&config, 0, sizeof(config));
  config.app_id = "tovrela-demo-controller";
  config.log_dir = log_dir;
  const int64_t deadline = now_ms() + (int64_t)timeout_s * 1000;
  const int64_t started = now_ms();
  int result = tovrela_engine_initialize(engine, &config);
  if (result == 0) result = tovrela_engine_configure_peer_server(engine, "demo-controller");
  if (result == 0) result = tovrela_engine_connect_peer_server(engine, server, "controller", api_key);
  if (result != 0) {
    fprintf(stderr, "controller: start failed: %d (%s)\n", result, tovrela_error_to_string(result));
    tovrela_engine_destroy(engine);
    return 1;
  }

  const char* failure = NULL;
  int64_t called_at = 0;
  pthread_mutex_lock(&state.mutex);
  WAIT_FOR(state.signed_in && state.host_peer_id >= 0, deadline);
  const int host_id = state.host_peer_id;
  static char reason[320];
  if (!state.signed_in) {
    char unreachable[sizeof(state.first_error)] = "the peer server did not answer";
    if (state.first_error[0] != '\0') {
      snprintf(unreachable, sizeof(unreachable), "%s", state.first_error);
    } else {
      probe_server(server, 2000, unreachable, sizeof(unreachable));
    }
    snprintf(reason, sizeof(reason), "no sign-in within %d s (%s)", timeout_s, unreachable);
    failure = reason;
  } else if (host_id < 0) {
    failure = "the host never appeared on the peer server";
  }
  pthread_mutex_unlock(&state.mutex);

  char host_key[16];
  snprintf(host_key, sizeof(host_key), "%d", host_id);
  if (failure == NULL) {
    printf("controller: calling \"%s\" (peer %d)\n", state.host_name, host_id);
    called_at = now_ms();
    tovrela_engine_call_peer(engine, host_id);
    pthread_mutex_lock(&state.mutex);
    WAIT_FOR(state.connected || state.failed, deadline);
    if (!state.connected) failure = "the call did not connect";
    pthread_mutex_unlock(&state.mutex);
  }
  if (failure == NULL) {
    printf("controller: call connected\n");
    /* Sent the moment the call reports connected: the library keeps input until its channel opens. */
    if (send_input(engine, host_key) != INPUT_EVENTS) failure = "the library refused input";
  }
  if (failure == NULL) {
    pthread_mutex_lock(&state.mutex);
    WAIT_FOR(state.rgb != NULL, deadline);
    if (state.rgb == NULL) failure = "no remote frame arrived";
    pthread_mutex_unlock(&state.mutex);
  }
  if (failure == NULL) {
    /* Messages, unlike input, are refused (4) until the control channel is open: retry until then. */
    char done[32];
    snprintf(done, sizeof(done), "input-done %d", INPUT_EVENTS);
    int sent = tovrela_engine_send_message(engine, host_key, done);
    while (sent == HALVO_ERROR_NOT_IN_CHANNEL && now_ms() < deadline) {
      const struct timespec pause = {0, 50 * 1000000L};
      nanosleep(&pause, NULL);
      sent = tovrela_engine_send_message(engine, host_key, done);
    }
    if (sent != 0) {
      fprintf(stderr, "controller: sending \"%s\" failed: %d (%s)\n", done, sent, tovrela_error_to_string(sent));
      failure = "the library refused a message";
    }
  }
  if (failure == NULL) {
    pthread_mutex_lock(&state.mutex);
    WAIT_FOR(state.host_input_count >= 0, deadline);
    if (state.host_input_count < 0) {
      failure = "the host never confirmed the input";
    } else if (state.host_input_count != INPUT_EVENTS) {
      static char lost[96];
      snprintf(lost, sizeof(lost), "the host received %d of %d input events", state.host_input_count, INPUT_EVENTS);
      failure = lost;
    }
    pthread_mutex_unlock(&state.mutex);
  }
  if (failure == NULL) printf("controller: the host received all %d input events\n", INPUT_EVENTS);
  if (failure == NULL && !write_png_rgb(out, state.rgb, state.width, state.height)) {
    fprintf(stderr, "controller: cannot write %s: %s\n", out, strerror(errno));
    failure = "the picture could not be written";
  }

  tovrela_engine_hangup_peer(engine);
  const int64_t hangup_deadline = now_ms() + 3000;
  pthread_mutex_lock(&state.mutex);
  WAIT_FOR(state.left, hangup_deadline);
  pthread_mutex_unlock(&state.mutex);
  tovrela_engine_disconnect_peer_server(engine);
  tovrela_engine_destroy(engine);

  if (failure != NULL) {
    fprintf(stderr, "controller: %s\n", failure);
    return 1;
  }
  printf("\n");
  printf("sign-in:      %5lld ms (initialise to signed in)\n", (long long)(state.signed_in_at - started));
  printf("call set-up:  %5lld ms (call placed to connected)\n", (long long)(state.connected_at - called_at));
  printf("first frame:  %5lld ms (call placed to first remote frame)\n", (long long)(state.frame_at - called_at));
  printf("picture:      %s (%dx%d, the host's screen)\n", out, state.width, state.height);
  free(state.rgb);
  return 0;
}
