/* Two engines in one process, driven only through the C interface: both sign in to the peer
 * server, the controller calls, the host answers and shares its screen, input events and 64 KiB
 * of data travel both ways, remote frames arrive as I420 with at most two waiting, and the call
 * is hung up. With the argument "remote-view" the call instead shows the host's screen in an X
 * window bound as the controller's remote view, whose pixels must come to show the host's screen.
 * Needs $PEER_SERVER_URL, an X display and a PulseAudio server (the runner starts them). */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <time.h>

#include "capi_check.h"
#include "tovrela.h"

/* An enum rather than const variables, because C needs integer constant expressions for the sizes
   of the arrays in Side and of the static buffers. */
enum { kDataSize = 65536, kTimeoutMs = 30000 };

/* One engine and what its callbacks have reported. Callbacks store a value under the mutex first
   and signal the matching event afterwards, so a thread woken by the event finds the value in
   place. The two peer ids stand above the mutex, yet they too are read and written under it once
   the callbacks are registered. */
typedef struct Side {
  const char* name;
  SessionHandle engine;
  int own_peer_id;
  int other_peer_id;
  CapiEvent signed_in;
  CapiEvent other_seen;
  CapiEvent incoming;
  CapiEvent connected;
  CapiEvent user_left;
  CapiEvent errors;
  CapiEvent data;
  pthread_mutex_t mutex; /* guards everything below */
  /* Filled from the front by on_data and never rewound, so a side can take one transfer of
     kDataSize bytes in total, in one or several blocks. */
  unsigned char received[kDataSize];
  size_t received_size;
  int last_error;
} Side;

/* What the host's input callback saw, one slot per event type. */
typedef struct InputLog {
  pthread_mutex_t mutex; /* guards the records */
  CapiEvent arrived;
  /* Indexed directly by the event type, 1 to 6; slot 0 stays unused. */
  int seen[7];
  char peer[32];
  HalvoMouseMoveEvent move;
  HalvoMouseButtonEvent button;
  HalvoMouseScrollEvent scroll;
  HalvoKeyboardEvent keyboard;
  char clipboard[64];
  HalvoTouchEvent touch;
} InputLog;

/* What the controller's remote-frame callback saw. */
typedef struct FrameLog {
  pthread_mutex_t mutex; /* guards the fields below */
  CapiEvent frames;
  CapiEvent blocked;
  int width;
  int height;
  int planes_ok;
  int y_sum_nonzero;
  /* Number of on_frame calls that have entered and not yet left. It stays raised while a callback
     sleeps, so a second delivery running at the same time would push max_in_callback to 2. */
  int in_callback;
  int max_in_callback;
  /* Slow-consumer phase: the first callback after `block_next` is set blocks for block_ms. */
  int block_next;
  int block_ms;
  /* Zero means that no frame has come yet; static storage gives that starting value. */
  int64_t first_timestamp_ms;
  int64_t last_timestamp_ms;
  /* Zero until the blocked callback wakes. From then on it is the time that on_frame measures
     later frames against. */
  int64_t released_at_ms;
  int stale_after_release;
  int fresh_after_release;
} FrameLog;

static Side host = {.name = "host"};
static Side controller = {.name = "controller"};
static InputLog inputs;
static FrameLog frames;

static void on_connected(void* user, int own_peer_id) {
  Side* side = user;
  pthread_mutex_lock(&side->mutex);
  side->own_peer_id = own_peer_id;
  pthread_mutex_unlock(&side->mutex);
  capi_event_signal(&side->signed_in);
}

/* Takes a peer from either the list or an online notice, so it does not matter which side signed
   in first. Anything but the counterpart's name is ignored, which keeps the side itself and
   strangers out of other_peer_id. It may signal more than once for the same peer, and the waiter
   asks only for the first. */
static void note_peer(Side* side, int peer_id, const char* name) {
  const char* wanted = side == &controller ? "host" : "controller";
  if (name == NULL || strcmp(name, wanted) != 0) return;
  pthread_mutex_lock(&side->mutex);
  side->other_peer_id = peer_id;
  pthread_mutex_unlock(&side->mutex);
  capi_event_signal(&side->other_seen);
}

static void on_peer_list(void* user, const HalvoPeerServerInfo* peers, int count) {
  for (int i = 0; i < count; ++i) note_peer(user, peers[i].peer_id, peers[i].name);
}

static void on_peer_online(void* user, int peer_id, const char* name) { note_peer(user, peer_id, name); }

/* The host learns the caller's id here and not from the peer list. The mutex is released before
   the call is answered, so no lock is held while the engine runs. side->engine can be read without
   the lock, since start_side sets it before registering callbacks. */
static void on_incoming_call(void* user, int peer_id, const char* text) {
  Side* side = user;
  CHECK_EQ_STR("", text);
  pthread_mutex_lock(&side->mutex);
  side->other_peer_id = peer_id;
  pthread_mutex_unlock(&side->mutex);
  /* Answering from inside the callback is allowed: exports of the own session may be called. */
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_engine_answer_peer_call(side->engine, peer_id, true));
  capi_event_signal(&side->incoming);
}

static void on_connection_state(void* user, int state, int reason) {
  (void)reason;
  Side* side = user;
  /* Only state 2 counts as connected; the other states pass without a signal. */
  if (state == 2) capi_event_signal(&side->connected);
}

static void on_user_leave(void* user, const char* user_id, int reason) {
  (void)user_id;
  (void)reason;
  capi_event_signal(&((Side*)user)->user_left);
}

/* An error is printed and recorded but adds no failure by itself; the test fails only through a
   check. */
static void on_error(void* user, int code, const char* message) {
  Side* side = user;
  fprintf(stderr, "%s: on_error %d %s\n", side->name, code, message);
  pthread_mutex_lock(&side->mutex);
  side->last_error = code;
  pthread_mutex_unlock(&side->mutex);
  capi_event_signal(&side->errors);
}

static void on_data(void* user, const char* peer_id, const void* data, uint32_t length) {
  (void)peer_id;
  Side* side = user;
  pthread_mutex_lock(&side->mutex);
  /* A block that would overflow the buffer is dropped whole. The event is signalled even then, so
     the waiter wakes at once and check_data reports the wrong size instead of a timeout. */
  if (data != NULL && side->received_size + length <= sizeof(side->received)) {
    memcpy(side->received + side->received_size, data, length);
    side->received_size += length;
  }
  pthread_mutex_unlock(&side->mutex);
  capi_event_signal(&side->data);
}

/* Copies the event into the slot for its type while the callback runs, so the checks never use the
   engine's pointer later. The type decides what event points to: a struct for five of the types, a
   C string for the clipboard. */
static void on_input(void* user, const char* peer_id, int type, const void* event) {
  InputLog* log = user;
  pthread_mutex_lock(&log->mutex);
  snprintf(log->peer, sizeof(log->peer), "%s", peer_id);
  /* The range test protects the array from unknown types, which still signal an arrival below. */
  if (type >= 1 && type <= 6) ++log->seen[type];
  switch (type) {
    case HALVO_INPUT_MOUSE_MOVE: log->move = *(const HalvoMouseMoveEvent*)event; break;
    case HALVO_INPUT_MOUSE_BUTTON: log->button = *(const HalvoMouseButtonEvent*)event; break;
    case HALVO_INPUT_MOUSE_SCROLL: log->scroll = *(const HalvoMouseScrollEvent*)event; break;
    case HALVO_INPUT_KEYBOARD: log->keyboard = *(const HalvoKeyboardEvent*)event; break;
    case HALVO_INPUT_CLIPBOARD: snprintf(log->clipboard, sizeof(log->clipboard), "%s", (const char*)event); break;
    case HALVO_INPUT_TOUCH: log->touch = *(const HalvoTouchEvent*)event; break;
    default: break;
  }
  pthread_mutex_unlock(&log->mutex);
  capi_event_signal(&log->arrived);
}

/* Runs in three steps: record the frame under the lock, sleep without the lock if asked to, then
   count itself out and signal. The mutex must be free during the sleep, or receive_frames and an
   overlapping callback would hang on it and the overlap could not be seen. */
static void on_frame(void* user, const char* peer_id, int width, int height, const uint8_t* y, int y_stride,
                     const uint8_t* u, int u_stride, const uint8_t* v, int v_stride, int64_t timestamp_ms) {
  (void)peer_id;
  FrameLog* log = user;
  pthread_mutex_lock(&log->mutex);
  ++log->in_callback;
  if (log->in_callback > log->max_in_callback) log->max_in_callback = log->in_callback;
  if (log->first_timestamp_ms == 0) log->first_timestamp_ms = timestamp_ms;
  log->last_timestamp_ms = timestamp_ms;
  log->width = width;
  log->height = height;
  /* I420 chroma planes have half the width, rounded up: a frame 5 pixels wide needs 3 bytes per
     chroma row. A stride may be larger than that because of padding. */
  log->planes_ok = y != NULL && u != NULL && v != NULL && y_stride >= width && u_stride >= (width + 1) / 2 &&
                   v_stride >= (width + 1) / 2;
  if (y != NULL) {
    long sum = 0;
    /* Samples the middle column on every 16th row, enough to tell a picture from an all-zero luma
       plane without reading the whole frame. */
    for (int row = 0; row < height; row += 16) sum += y[(size_t)row * y_stride + width / 2];
    log->y_sum_nonzero = sum != 0;
  }
  int block_ms = 0;
  /* The request is cleared under the lock as it is taken, so exactly one callback blocks for each
     request. */
  if (log->block_next) {
    log->block_next = 0;
    block_ms = log->block_ms;
  } else if (log->released_at_ms != 0) {
    /* A frame older than the release waited in the queue while the callback was blocked. */
    if (timestamp_ms < log->released_at_ms - 100) {
      ++log->stale_after_release;
    } else {
      ++log->fresh_after_release;
    }
  }
  pthread_mutex_unlock(&log->mutex);
  if (block_ms > 0) {
    /* A slow consumer: frames keep arriving while this callback holds the delivery thread. */
    capi_event_signal(&log->blocked);
    struct timespec pause = {block_ms / 1000, (long)(block_ms % 1000) * 1000000L};
    nanosleep(&pause, NULL);
    pthread_mutex_lock(&log->mutex);
    log->released_at_ms = capi_now_ms();
    pthread_mutex_unlock(&log->mutex);
  }
  pthread_mutex_lock(&log->mutex);
  --log->in_callback;
  pthread_mutex_unlock(&log->mutex);
  capi_event_signal(&log->frames);
}

/* Must run before any callback is registered, because the callbacks use these events and the
   mutex. */
static void init_side(Side* side) {
  capi_event_init(&side->signed_in);
  capi_event_init(&side->other_seen);
  capi_event_init(&side->incoming);
  capi_event_init(&side->connected);
  capi_event_init(&side->user_left);
  capi_event_init(&side->errors);
  capi_event_init(&side->data);
  pthread_mutex_init(&side->mutex, NULL);
}

/* Brings one side up to the point of signing in; the sign-in itself is awaited in main. All
   callbacks are registered before the connection is started, so an early notice cannot be missed.
   The structs are zeroed first, so every callback or option not set here is null or zero. */
static void start_side(Side* side, const char* server_url, const char* log_dir) {
  init_side(side);
  side->engine = tovrela_engine_create();
  CHECK(side->engine != 0);

  HalvoPeerServerCallbacks peer_callbacks;
  memset(&peer_callbacks, 0, sizeof(peer_callbacks));
  peer_callbacks.user_data = side;
  peer_callbacks.on_peer_server_connected = on_connected;
  peer_callbacks.on_peer_list = on_peer_list;
  peer_callbacks.on_peer_online = on_peer_online;
  peer_callbacks.on_incoming_call = on_incoming_call;
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_engine_set_peer_server_callbacks(side->engine, &peer_callbacks));

  HalvoEngineEventCallbacks callbacks;
  memset(&callbacks, 0, sizeof(callbacks));
  callbacks.user_data = side;
  callbacks.on_connection_state_changed = on_connection_state;
  callbacks.on_user_leave = on_user_leave;
  callbacks.on_error = on_error;
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_engine_set_callbacks(side->engine, &callbacks));
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_engine_set_data_callback(side->engine, on_data, side));

  HalvoEngineConfig config;
  memset(&config, 0, sizeof(config));
  config.app_id = "c-api-call-test";
  config.log_dir = log_dir;
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_engine_initialize(side->engine, &config));
  /* A second initialize on the same engine must be refused. */
  CHECK_EQ_INT(HALVO_ERROR_ALREADY_INITIALIZED, tovrela_engine_initialize(side->engine, &config));
  char device_id[64];
  snprintf(device_id, sizeof(device_id), "c-api-%s", side->name);
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_engine_configure_peer_server(side->engine, device_id));
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_engine_connect_peer_server(side->engine, server_url, side->name, "c-api-key"));
}

static int peer_of(Side* side) {
  pthread_mutex_lock(&side->mutex);
  const int id = side->other_peer_id;
  pthread_mutex_unlock(&side->mutex);
  return id;
}

/* The product alone would repeat every 256 bytes; the XOR with i >> 8 makes each 256-byte page
   differ. With seed 91, byte 0 is 91 while byte 16384 is 91 ^ 64 = 27, so swapped 16 KiB blocks
   are noticed. */
static void fill_pattern(unsigned char* bytes, size_t size, unsigned seed) {
  for (size_t i = 0; i < size; ++i) bytes[i] = (unsigned char)((i * 131u + seed) ^ (i >> 8));
}

/* Rebuilds the pattern from the seed instead of sharing the sender's buffer. The caller must first
   have waited for all the blocks, as this compares the total once and does not wait. */
static void check_data(Side* receiver, unsigned seed) {
  static unsigned char expected[kDataSize];
  fill_pattern(expected, sizeof(expected), seed);
  pthread_mutex_lock(&receiver->mutex);
  CHECK_EQ_INT(kDataSize, receiver->received_size);
  CHECK(memcmp(receiver->received, expected, sizeof(expected)) == 0);
  pthread_mutex_unlock(&receiver->mutex);
}

/* Sends one event of each type and checks the fields on the host. Values within an event mostly
   differ, so swapped fields show up, and negative coordinates and deltas check that signs survive. */
static void exchange_input(const char* host_key, const char* controller_key) {
  const HalvoKeyboardEvent key = {65, 1, 2};
  const HalvoMouseMoveEvent move = {-5, 10, 1920, 1080};
  const HalvoMouseButtonEvent button = {3, 1};
  const HalvoMouseScrollEvent scroll = {-1, 2};
  HalvoTouchEvent touch;
  memset(&touch, 0, sizeof(touch));
  touch.width = 100;
  touch.height = 100;
  touch.count = 2;
  touch.points[0] = (HalvoTouchPoint){1, 0, 10, 20};
  touch.points[1] = (HalvoTouchPoint){7, 0, 99, 0};
  const SessionHandle engine = controller.engine;
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_engine_send_keyboard(engine, host_key, &key));
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_engine_send_mouse_move(engine, host_key, &move));
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_engine_send_mouse_button(engine, host_key, &button));
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_engine_send_mouse_scroll_ex(engine, NULL, host_key, &scroll));
  /* The two escaped bytes are one non-ASCII letter in UTF-8, which must arrive unchanged. */
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_engine_send_clipboard(engine, host_key, "h\xc3\xa9llo"));
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_engine_send_touch(engine, NULL, host_key, 0, &touch));

  CHECK(capi_event_wait(&inputs.arrived, 6, kTimeoutMs));
  pthread_mutex_lock(&inputs.mutex);
  CHECK_EQ_STR(controller_key, inputs.peer);
  /* Exactly one of each: six arrivals alone could hide a duplicate of one type and the loss of
     another. */
  for (int type = 1; type <= 6; ++type) CHECK_EQ_INT(1, inputs.seen[type]);
  CHECK_EQ_INT(65, inputs.keyboard.key);
  CHECK_EQ_INT(1, inputs.keyboard.down);
  CHECK_EQ_INT(2, inputs.keyboard.modifiers);
  CHECK_EQ_INT(-5, inputs.move.x);
  CHECK_EQ_INT(10, inputs.move.y);
  CHECK_EQ_INT(1920, inputs.move.w);
  CHECK_EQ_INT(1080, inputs.move.h);
  CHECK_EQ_INT(3, inputs.button.button);
  CHECK_EQ_INT(1, inputs.button.down);
  CHECK_EQ_INT(-1, inputs.scroll.dx);
  CHECK_EQ_INT(2, inputs.scroll.dy);
  CHECK_EQ_STR("h\xc3\xa9llo", inputs.clipboard);
  CHECK_EQ_INT(2, inputs.touch.count);
  CHECK_EQ_INT(7, inputs.touch.points[1].id);
  CHECK_EQ_INT(99, inputs.touch.points[1].x);
  CHECK_EQ_INT(20, inputs.touch.points[0].y);
  pthread_mutex_unlock(&inputs.mutex);
}

/* The controller sends the full size as one message and the host must get it in a single callback.
   The host then sends four blocks of 16384 bytes, which must arrive as four callbacks and, joined
   in order, give 65536 bytes again. */
static void exchange_data(const char* host_key, const char* controller_key) {
  static unsigned char block[kDataSize];
  fill_pattern(block, sizeof(block), 7);
  /* One byte above kDataSize must be refused; the next call shows that the limit itself is
     accepted. */
  CHECK_EQ_INT(HALVO_ERROR_INVALID_ARGUMENT,
               tovrela_engine_send_data(controller.engine, block, kDataSize + 1, host_key, true));
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_engine_send_data(controller.engine, block, kDataSize, host_key, true));
  CHECK(capi_event_wait(&host.data, 1, kTimeoutMs));
  check_data(&host, 7);

  fill_pattern(block, sizeof(block), 91);
  for (int offset = 0; offset < kDataSize; offset += 16384) {
    CHECK_EQ_INT(HALVO_SUCCESS, tovrela_engine_send_data_ex(host.engine, "", block + offset, 16384, controller_key, true));
  }
  CHECK(capi_event_wait(&controller.data, 4, kTimeoutMs));
  check_data(&controller, 91);
  CHECK(tovrela_engine_get_data_buffered_amount(controller.engine, host_key) >= 0);
}

static void receive_frames(const char* host_key) {
  CHECK(capi_event_wait(&frames.frames, 10, kTimeoutMs));
  pthread_mutex_lock(&frames.mutex);
  CHECK(frames.width > 0 && frames.height > 0);
  CHECK(frames.planes_ok);
  CHECK(frames.y_sum_nonzero);
  /* The block spans several frame intervals of the stream as it runs here, so that frames keep
   * arriving while the callback is blocked, however slowly the machine encodes. */
  const int delivered = capi_event_count(&frames.frames);
  /* Ten frames spanning 900 ms are 900 / 9 = 100 ms apart; eight intervals give 800 ms, raised to
     1500. At 500 ms apart the block lasts 4000 ms, and it never exceeds 15000, half the timeout.
     The guard avoids dividing by zero when the wait above failed with fewer than two frames. */
  const int64_t interval_ms = (frames.last_timestamp_ms - frames.first_timestamp_ms) / (delivered > 1 ? delivered - 1 : 1);
  int64_t block_ms = 8 * interval_ms;
  if (block_ms < 1500) block_ms = 1500;
  if (block_ms > kTimeoutMs / 2) block_ms = kTimeoutMs / 2;
  frames.block_ms = (int)block_ms;
  /* Set under the same lock as block_ms, so the callback that takes the request sees the new
     duration. The lock must then be released before waiting, since on_frame needs it. */
  frames.block_next = 1;
  pthread_mutex_unlock(&frames.mutex);
  fprintf(stderr, "frames: %lld ms apart, the callback blocks for %lld ms\n", (long long)interval_ms,
          (long long)block_ms);

  CHECK(capi_event_wait(&frames.blocked, 1, kTimeoutMs));
  /* After the blocked call returns, frames that waited meanwhile come first, then fresh ones. */
  const int seen = capi_event_count(&frames.frames);
  /* The count includes the blocked callback itself and up to two queued frames, so eight more
     leave room for fresh ones. The longer timeout allows for a slow stream on top of the block. */
  CHECK(capi_event_wait(&frames.frames, seen + 8, kTimeoutMs + 8 * (int)interval_ms));
  pthread_mutex_lock(&frames.mutex);
  CHECK(frames.stale_after_release <= 2);
  CHECK(frames.fresh_after_release >= 1);
  CHECK_EQ_INT(1, frames.max_in_callback);
  fprintf(stderr, "frames: %dx%d, %d waited during the block, %d fresh afterwards\n", frames.width, frames.height,
          frames.stale_after_release, frames.fresh_after_release);
  pthread_mutex_unlock(&frames.mutex);

  HalvoStreamStats stats;
  /* Only success is checked here, not the figures returned. */
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_engine_get_remote_stats(controller.engine, host_key, &stats));
  HalvoMediaRoute route;
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_engine_get_media_route(controller.engine, NULL, host_key, &route));
}

/* 0xRRGGBB of one pixel of `drawable` (24-bit TrueColor). */
static unsigned long pixel_at(Display* display, Drawable drawable, int x, int y) {
  XImage* image = XGetImage(display, drawable, x, y, 1, 1, AllPlanes, ZPixmap);
  /* The failure value has bits above the 24-bit mask, so it stands out from a real pixel in the
     printed output. */
  if (image == NULL) return 0xFFFFFFFFul;
  const unsigned long pixel = XGetPixel(image, 0, 0) & 0xFFFFFFul;
  XDestroyImage(image);
  return pixel;
}

/* Compares each 8-bit channel on its own. With tolerance 40, 0x905020 matches 0x804020, as the
   channels differ by 16, 16 and 0; a single channel off by 41 fails. */
static int colour_near(unsigned long actual, unsigned long expected, int tolerance) {
  for (int shift = 0; shift <= 16; shift += 8) {
    const int a = (int)((actual >> shift) & 0xFF);
    const int e = (int)((expected >> shift) & 0xFF);
    if (abs(a - e) > tolerance) return 0;
  }
  return 1;
}

/* Binds a window in the bottom-right corner of the host's screen, a fifth of its size, as the
 * controller's view of the host; waits until the middles of the view's quadrants show the
 * colours of the screen's quadrant middles (which the view does not cover). */
static void check_remote_view(const char* host_key) {
  Display* display = XOpenDisplay(NULL);
  CHECK(display != NULL);
  if (display == NULL) return;
  const int screen = DefaultScreen(display);
  const Window root = RootWindow(display, screen);
  const int width = DisplayWidth(display, screen);
  const int height = DisplayHeight(display, screen);
  const int view_width = width / 5;
  const int view_height = height / 5;
  XSetWindowAttributes attributes;
  memset(&attributes, 0, sizeof(attributes));
  /* Keeps a window manager from moving or decorating the window, so it stays in the corner and
     clear of the sampled points. */
  attributes.override_redirect = True;
  attributes.background_pixel = BlackPixel(display, screen);
  const Window view = XCreateWindow(display, root, width - view_width, height - view_height, view_width, view_height,
                                    0, CopyFromParent, InputOutput, CopyFromParent,
                                    CWOverrideRedirect | CWBackPixel, &attributes);
  XMapWindow(display, view);
  /* Makes the X server process the creation and mapping before the window id is handed to the
     engine. */
  XSync(display, False);
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_engine_setup_remote_video(controller.engine, host_key, view));

  unsigned long expected[4];
  unsigned long seen[4] = {0, 0, 0, 0};
  /* On a 1920x1080 screen the points are x 480 and 1440, y 270 and 810, while the view starts at
     1536, 864. They are read once, so the screen must not change there during the test. */
  for (int i = 0; i < 4; ++i) expected[i] = pixel_at(display, root, (1 + 2 * (i % 2)) * width / 4, (1 + 2 * (i / 2)) * height / 4);
  int matched = 0;
  const int64_t deadline = capi_now_ms() + 2 * kTimeoutMs;
  while (!matched && capi_now_ms() < deadline) {
    matched = 1;
    for (int i = 0; i < 4; ++i) {
      seen[i] = pixel_at(display, view, (1 + 2 * (i % 2)) * view_width / 4, (1 + 2 * (i / 2)) * view_height / 4);
      /* All four quadrants must match in the same pass; a match from an earlier pass does not
         count. */
      matched = matched && colour_near(seen[i], expected[i], 40);
    }
    if (!matched) {
      /* The window cannot report a new picture: look again shortly. */
      const struct timespec pause = {0, 100 * 1000000L};
      nanosleep(&pause, NULL);
    }
  }
  for (int i = 0; i < 4; ++i) fprintf(stderr, "quadrant %d: screen %06lx, view %06lx\n", i, expected[i], seen[i]);
  CHECK(matched);
  /* Replaces the binding with window 0 while the window still exists, so that the engine is not
     left with a destroyed one. */
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_engine_setup_remote_video(controller.engine, host_key, 0));
  XDestroyWindow(display, view);
  XCloseDisplay(display);
}

int main(int argc, char** argv) {
  const char* server_url = getenv("PEER_SERVER_URL");
  if (server_url == NULL) {
    fprintf(stderr, "PEER_SERVER_URL is not set\n");
    return 2;
  }
  char* log_dir = NULL;
  /* On failure asprintf leaves the pointer undefined, so nothing may use or free it on that path. */
  if (asprintf(&log_dir, "%s/logs", capi_work_dir()) < 0) return 2;
  pthread_mutex_init(&inputs.mutex, NULL);
  capi_event_init(&inputs.arrived);
  pthread_mutex_init(&frames.mutex, NULL);
  capi_event_init(&frames.frames);
  capi_event_init(&frames.blocked);

  start_side(&host, server_url, log_dir);
  /* Registered before the controller even exists, so no input can arrive unseen. */
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_engine_set_input_event_callback(host.engine, on_input, &inputs));
  start_side(&controller, server_url, log_dir);
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_engine_set_remote_video_frame_callback(controller.engine, on_frame, &frames));

  CHECK(capi_event_wait(&host.signed_in, 1, kTimeoutMs));
  CHECK(capi_event_wait(&controller.signed_in, 1, kTimeoutMs));
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_engine_start_screen_capture(host.engine, 0, NULL));
  /* The call needs the host's id, which the controller has only once it has seen the host on the
     server. */
  CHECK(capi_event_wait(&controller.other_seen, 1, kTimeoutMs));
  const int host_id = peer_of(&controller);
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_engine_call_peer(controller.engine, host_id));
  CHECK(capi_event_wait(&host.incoming, 1, kTimeoutMs));
  CHECK(capi_event_wait(&controller.connected, 1, kTimeoutMs));
  CHECK(capi_event_wait(&host.connected, 1, kTimeoutMs));
  /* Everything below needs an established call; going on without one would only add timeouts. */
  if (capi_failures != 0) return capi_finish("call");

  /* Room for any 32-bit id with sign and terminator, 12 bytes. The engine addresses media, input
     and data by the peer id written in decimal. */
  char host_key[16];
  char controller_key[16];
  snprintf(host_key, sizeof(host_key), "%d", host_id);
  pthread_mutex_lock(&controller.mutex);
  snprintf(controller_key, sizeof(controller_key), "%d", controller.own_peer_id);
  pthread_mutex_unlock(&controller.mutex);

  if (argc > 1 && strcmp(argv[1], "remote-view") == 0) {
    check_remote_view(host_key);
  } else {
    exchange_input(host_key, controller_key);
    exchange_data(host_key, controller_key);
    receive_frames(host_key);
  }

  /* One side hangs up and both must report that the other has left, before either engine is
     destroyed. */
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_engine_hangup_peer(controller.engine));
  CHECK(capi_event_wait(&host.user_left, 1, kTimeoutMs));
  CHECK(capi_event_wait(&controller.user_left, 1, kTimeoutMs));

  tovrela_engine_destroy(controller.engine);
  tovrela_engine_destroy(host.engine);
  /* A destroyed engine's handle must be refused as an invalid argument. */
  CHECK_EQ_INT(HALVO_ERROR_INVALID_ARGUMENT, tovrela_engine_hangup_peer(host.engine));
  free(log_dir);
  return capi_finish("call");
}
