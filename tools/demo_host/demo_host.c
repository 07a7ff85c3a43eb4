/* demo_host: signs in to a peer server, answers the first call and shares its screen; prints the
 * input events and data the controller sends. Runs until SIGINT or SIGTERM.
 *
 *   demo_host --server <peer server url> [--name <sign-in name>] [--proxy <routing proxy url>]
 *             [--log-dir <dir>] [--timeout-s <seconds to sign in, 30>]
 *
 * The peer server's API key is read from $PEER_SERVER_API_KEY ("demo-key" when unset). */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "server_probe.h"
#include "tovrela.h"

static SessionHandle engine;

static atomic_int signed_in;
static atomic_int sign_in_failed;

static void on_signed_in(void* user, int own_peer_id) {
  (void)user;
  atomic_store(&signed_in, 1);
  printf("host: signed in to the peer server as peer %d\n", own_peer_id);
}

static void on_incoming_call(void* user, int peer_id, const char* text) {
  (void)user;
  (void)text;
  const int result = tovrela_engine_answer_peer_call(engine, peer_id, true);
  printf("host: call from peer %d, answered (%s)\n", peer_id, tovrela_error_to_string(result));
}

static void on_connection_state(void* user, int state, int reason) {
  (void)user;
  (void)reason;
  if (state == 2) printf("host: call connected\n");
  if (state == 4) printf("host: call failed\n");
}

static void on_user_leave(void* user, const char* user_id, int reason) {
  (void)user;
  printf("host: peer %s left (reason %d)\n", user_id, reason);
}

static void on_error(void* user, int code, const char* message) {
  (void)user;
  printf("host: error %d (%s): %s\n", code, tovrela_error_to_string(code), message);
  /* Without a sign-in nobody can call: stop (the main thread takes the signal) and say why. */
  if (!atomic_load(&signed_in) && !atomic_exchange(&sign_in_failed, 1)) kill(getpid(), SIGTERM);
}

static void on_screen_share(void* user, int active, int reason) {
  (void)user;
  printf("host: screen sharing %s (reason %d)\n", active ? "started" : "stopped", reason);
}

/* The controller's "input-done N" follows its N input events on the same ordered channel, but input
 * callbacks and message callbacks run on different threads: the answer "input-count N" goes out
 * once N events have been handed over, from whichever callback sees that first. */
static pthread_mutex_t input_mutex = PTHREAD_MUTEX_INITIALIZER;
static int input_count;
static int input_expected = -1;
static char input_requester[64];

static void answer_when_complete_locked(void) {
  if (input_expected < 0 || input_count < input_expected) return;
  char answer[32];
  snprintf(answer, sizeof(answer), "input-count %d", input_count);
  printf("host: input complete from %s: %d events\n", input_requester, input_count);
  tovrela_engine_send_message(engine, input_requester, answer);
  input_expected = -1;
}

static void count_input(void) {
  pthread_mutex_lock(&input_mutex);
  ++input_count;
  answer_when_complete_locked();
  pthread_mutex_unlock(&input_mutex);
}

static void on_message(void* user, const char* user_id, const char* message) {
  (void)user;
  int expected = 0;
  if (message == NULL || sscanf(message, "input-done %d", &expected) != 1 || expected < 0) return;
  pthread_mutex_lock(&input_mutex);
  input_expected = expected;
  snprintf(input_requester, sizeof(input_requester), "%s", user_id);
  answer_when_complete_locked();
  pthread_mutex_unlock(&input_mutex);
}

static void on_input(void* user, const char* peer_id, int type, const void* event) {
  (void)user;
  switch (type) {
    case HALVO_INPUT_MOUSE_MOVE: {
      const HalvoMouseMoveEvent* move = event;
      printf("host: input from %s: mouse move to %d,%d of %dx%d\n", peer_id, move->x, move->y, move->w, move->h);
      break;
    }
    case HALVO_INPUT_MOUSE_BUTTON: {
      const HalvoMouseButtonEvent* button = event;
      printf("host: input from %s: mouse button %d %s\n", peer_id, button->button, button->down ? "down" : "up");
      break;
    }
    case HALVO_INPUT_MOUSE_SCROLL: {
      const HalvoMouseScrollEvent* scroll = event;
      printf("host: input from %s: scroll %d,%d\n", peer_id, scroll->dx, scroll->dy);
      break;
    }
    case HALVO_INPUT_KEYBOARD: {
      const HalvoKeyboardEvent* key = event;
      printf("host: input from %s: key %d %s (modifiers %d)\n", peer_id, key->key, key->down ? "down" : "up",
             key->modifiers);
      break;
    }
    case HALVO_INPUT_CLIPBOARD:
      printf("host: input from %s: clipboard \"%s\"\n", peer_id, (const char*)event);
      break;
    case HALVO_INPUT_TOUCH:
      printf("host: input from %s: touch with %d point(s)\n", peer_id, ((const HalvoTouchEvent*)event)->count);
      break;
    default:
      return;
  }
  count_input();
}

static void on_data(void* user, const char* peer_id, const void* data, uint32_t length) {
  (void)user;
  (void)data;
  printf("host: %u bytes of data from %s\n", length, peer_id);
}

static int usage(const char* program) {
  fprintf(stderr, "usage: %s --server <url> [--name <name>] [--proxy <url>] [--log-dir <dir>] [--timeout-s <n>]\n",
          program);
  return 2;
}

int main(int argc, char** argv) {
  const char* server = NULL;
  const char* name = "host";
  const char* proxy = NULL;
  const char* log_dir = NULL;
  int timeout_s = 30;
  for (int i = 1; i < argc; ++i) {
    if (i + 1 >= argc) return usage(argv[0]);
    if (strcmp(argv[i], "--server") == 0) {
      server = argv[++i];
    } else if (strcmp(argv[i], "--name") == 0) {
      name = argv[++i];
    } else if (strcmp(argv[i], "--proxy") == 0) {
      proxy = argv[++i];
    } else if (strcmp(argv[i], "--timeout-s") == 0) {
      timeout_s = atoi(argv[++i]);
    } else if (strcmp(argv[i], "--log-dir") == 0) {
      log_dir = argv[++i];
    } else {
      return usage(argv[0]);
    }
  }
  if (server == NULL || timeout_s <= 0) return usage(argv[0]);
  const char* api_key = getenv("PEER_SERVER_API_KEY");
  if (api_key == NULL || api_key[0] == '\0') api_key = "demo-key";
  setvbuf(stdout, NULL, _IOLBF, 0);

  /* Signals are taken by sigwait below, never by the library's threads. */
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, NULL);

  if (proxy != NULL) tovrela_set_proxy_address(proxy);
  tovrela_set_app_version("demo-1.0");
  engine = tovrela_engine_create();
  if (engine == 0) {
    fprintf(stderr, "host: the engine could not be created\n");
    return 1;
  }

  HalvoPeerServerCallbacks peer_callbacks;
  memset(&peer_callbacks, 0, sizeof(peer_callbacks));
  peer_callbacks.on_peer_server_connected = on_signed_in;
  peer_callbacks.on_incoming_call = on_incoming_call;
  tovrela_engine_set_peer_server_callbacks(engine, &peer_callbacks);
  HalvoEngineEventCallbacks callbacks;
  memset(&callbacks, 0, sizeof(callbacks));
  callbacks.on_connection_state_changed = on_connection_state;
  callbacks.on_user_leave = on_user_leave;
  callbacks.on_error = on_error;
  callbacks.on_screen_share_state_changed = on_screen_share;
  callbacks.on_message_received = on_message;
  tovrela_engine_set_callbacks(engine, &callbacks);
  tovrela_engine_set_input_event_callback(engine, on_input, NULL);
  tovrela_engine_set_data_callback(engine, on_data, NULL);

  HalvoEngineConfig config;
  memset(&config, 0, sizeof(config));
  config.app_id = "tovrela-demo-host";
  config.log_dir = log_dir;
  int result = tovrela_engine_initialize(engine, &config);
  if (result == 0) result = tovrela_engine_configure_peer_server(engine, "demo-host");
  if (result == 0) {
    HalvoScreenInfo screen;
    memset(&screen, 0, sizeof(screen));
    if (tovrela_engine_get_available_screens(engine, &screen, 1) <= 0) {
      const char* display = getenv("DISPLAY");
      fprintf(stderr, "host: no screen to share: DISPLAY=%s is not a usable X display\n",
              display != NULL && display[0] != '\0' ? display : "(unset)");
      tovrela_engine_destroy(engine);
      return 1;
    }
    printf("host: sharing screen %d \"%s\" (%dx%d)\n", screen.screen_id, screen.name, screen.width, screen.height);
    result = tovrela_engine_start_screen_capture(engine, screen.screen_id, NULL);
  }
  if (result == 0) result = tovrela_engine_connect_peer_server(engine, server, name, api_key);
  if (result != 0) {
    fprintf(stderr, "host: start failed: %d (%s)\n", result, tovrela_error_to_string(result));
    tovrela_engine_destroy(engine);
    return 1;
  }

  /* Sign-in must come within the time-out; then the host runs until a signal. */
  int received = 0;
  const struct timespec step = {1, 0};
  int waited_s = 0;
  while (!atomic_load(&signed_in) && waited_s < timeout_s && received == 0) {
    const int taken = sigtimedwait(&signals, NULL, &step);
    if (taken > 0) received = taken;
    ++waited_s;
  }
  if (received == 0 && !atomic_load(&signed_in)) {
    char reason[200] = "the peer server did not answer";
    probe_server(server, 2000, reason, sizeof(reason));
    fprintf(stderr, "host: no sign-in within %d s (%s)\n", timeout_s, reason);
    atomic_store(&sign_in_failed, 1);
  } else if (received == 0) {
    sigwait(&signals, &received);
  }
  tovrela_engine_hangup_peer(engine);
  tovrela_engine_stop_screen_capture(engine);
  tovrela_engine_disconnect_peer_server(engine);
  tovrela_engine_destroy(engine);
  if (atomic_load(&sign_in_failed)) {
    fprintf(stderr, "host: could not sign in to %s\n", server);
    return 1;
  }
  printf("host: stopped\n");
  return 0;
}
