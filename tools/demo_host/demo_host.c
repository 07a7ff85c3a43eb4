/* demo_host: signs in to a peer server, answers the first call and shares its screen; prints the
 * input events and data the controller sends. Runs until SIGINT or SIGTERM.
 *
 *   demo_host --server <peer server url> [--name <sign-in name>] [--proxy <routing proxy url>]
 *             [--log-dir <dir>]
 *
 * The peer server's API key is read from $PEER_SERVER_API_KEY ("demo-key" when unset). */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tovrela.h"

static SessionHandle engine;

static void on_signed_in(void* user, int own_peer_id) {
  (void)user;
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
}

static void on_screen_share(void* user, int active, int reason) {
  (void)user;
  printf("host: screen sharing %s (reason %d)\n", active ? "started" : "stopped", reason);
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
      break;
  }
}

static void on_data(void* user, const char* peer_id, const void* data, uint32_t length) {
  (void)user;
  (void)data;
  printf("host: %u bytes of data from %s\n", length, peer_id);
}

static int usage(const char* program) {
  fprintf(stderr, "usage: %s --server <url> [--name <name>] [--proxy <url>] [--log-dir <dir>]\n", program);
  return 2;
}

int main(int argc, char** argv) {
  const char* server = NULL;
  const char* name = "host";
  const char* proxy = NULL;
  const char* log_dir = NULL;
  for (int i = 1; i < argc; ++i) {
    if (i + 1 >= argc) return usage(argv[0]);
    if (strcmp(argv[i], "--server") == 0) {
      server = argv[++i];
    } else if (strcmp(argv[i], "--name") == 0) {
      name = argv[++i];
    } else if (strcmp(argv[i], "--proxy") == 0) {
      proxy = argv[++i];
    } else if (strcmp(argv[i], "--log-dir") == 0) {
      log_dir = argv[++i];
    } else {
      return usage(argv[0]);
    }
  }
  if (server == NULL) return usage(argv[0]);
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
    if (tovrela_engine_get_available_screens(engine, &screen, 1) > 0) {
      printf("host: sharing screen %d \"%s\" (%dx%d)\n", screen.screen_id, screen.name, screen.width, screen.height);
    }
    result = tovrela_engine_start_screen_capture(engine, screen.screen_id, NULL);
  }
  if (result == 0) result = tovrela_engine_connect_peer_server(engine, server, name, api_key);
  if (result != 0) {
    fprintf(stderr, "host: start failed: %d (%s)\n", result, tovrela_error_to_string(result));
    tovrela_engine_destroy(engine);
    return 1;
  }

  int received = 0;
  sigwait(&signals, &received);
  tovrela_engine_hangup_peer(engine);
  tovrela_engine_stop_screen_capture(engine);
  tovrela_engine_disconnect_peer_server(engine);
  tovrela_engine_destroy(engine);
  printf("host: stopped\n");
  return 0;
}
