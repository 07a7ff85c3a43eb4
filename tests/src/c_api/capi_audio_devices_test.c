/* The audio-device exports against the PulseAudio daemon the runner started (sinks "speakers"
 * and "headset", the sine source "mic_sine" as default source, "headset_mic" hearing the
 * headset): endpoint events, volume and mute, the speaker and microphone tests, the default
 * choice, and the worker refusing work once the runtime has stopped. */
#include <math.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "c_api/test_hooks.h"
#include "capi_check.h"
#include "tovrela.h"

#define MAX_EVENTS 256

typedef struct Event {
  int kind;
  char id[128];
  int capture;
  int state;
  int role;
} Event;

static pthread_mutex_t events_mutex = PTHREAD_MUTEX_INITIALIZER;
static Event events[MAX_EVENTS];
static int event_count = 0;
static CapiEvent events_changed;

static void on_event(void* user, const HalvoAudioDeviceEvent* event) {
  CHECK(user == &events_changed);
  pthread_mutex_lock(&events_mutex);
  if (event_count < MAX_EVENTS) {
    Event* e = &events[event_count++];
    e->kind = event->kind;
    snprintf(e->id, sizeof(e->id), "%s", event->device_id);
    e->capture = event->is_capture;
    e->state = event->state;
    e->role = event->role;
  }
  pthread_mutex_unlock(&events_mutex);
  capi_event_signal(&events_changed);
}

/* Index of the first event at or after `from` of that kind and id; -1 when none came. */
static int find_event(int from, int kind, const char* id) {
  int found = -1;
  pthread_mutex_lock(&events_mutex);
  for (int i = from; i < event_count && found < 0; ++i) {
    if (events[i].kind == kind && strcmp(events[i].id, id) == 0) found = i;
  }
  pthread_mutex_unlock(&events_mutex);
  return found;
}

static int wait_event(int from, int kind, const char* id) {
  const int64_t deadline = capi_now_ms() + 20000;
  int found;
  while ((found = find_event(from, kind, id)) < 0 && capi_now_ms() < deadline) {
    capi_event_wait(&events_changed, capi_event_count(&events_changed) + 1, 500);
  }
  return found;
}

static int events_so_far(void) {
  pthread_mutex_lock(&events_mutex);
  const int count = event_count;
  pthread_mutex_unlock(&events_mutex);
  return count;
}

/* Runs pactl with `args`; returns its first output line as a number (a module index) or -1. */
static int pactl(const char* args) {
  char command[512];
  snprintf(command, sizeof(command), "pactl %s 2>&1", args);
  FILE* out = popen(command, "r");
  if (!out) return -1;
  char line[256] = "";
  if (!fgets(line, sizeof(line), out)) line[0] = '\0';
  const int status = pclose(out);
  if (status != 0) return -1;
  return line[0] >= '0' && line[0] <= '9' ? atoi(line) : 0;
}

/* Waits until a test's status is `status` and it no longer runs. */
static bool wait_test_end(int kind, int status) {
  const int64_t deadline = capi_now_ms() + 20000;
  HalvoAudioDeviceTestStatus test;
  while (capi_now_ms() < deadline) {
    CHECK_EQ_INT(HALVO_SUCCESS, tovrela_get_audio_device_test_status(kind, &test));
    if (!test.running && test.status == status) return true;
    capi_event_wait(&events_changed, capi_event_count(&events_changed) + 1, 200);
  }
  return false;
}

static bool wait_level(int kind, float minimum) {
  const int64_t deadline = capi_now_ms() + 20000;
  HalvoAudioDeviceTestStatus test;
  while (capi_now_ms() < deadline) {
    CHECK_EQ_INT(HALVO_SUCCESS, tovrela_get_audio_device_test_status(kind, &test));
    if (test.running && test.frames > 4800 && test.peak >= minimum) return true;
    capi_event_wait(&events_changed, capi_event_count(&events_changed) + 1, 200);
  }
  return false;
}

int main(void) {
  capi_event_init(&events_changed);

  /* The first report: every endpoint (kind 4), render first in id order, then four defaults. */
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_set_audio_device_event_callback(on_event, &events_changed));
  const char* present[] = {"headset", "speakers", "headset_mic", "mic_sine"};
  CHECK_EQ_INT(8, events_so_far());
  for (int i = 0; i < 4 && i < event_count; ++i) {
    CHECK_EQ_INT(4, events[i].kind);
    CHECK_EQ_STR(present[i], events[i].id);
    CHECK_EQ_INT(i >= 2, events[i].capture);
    CHECK_EQ_INT(1, events[i].state);
  }
  const char* defaults[] = {"speakers", "speakers", "mic_sine", "mic_sine"};
  for (int i = 0; i < 4 && 4 + i < event_count; ++i) {
    CHECK_EQ_INT(3, events[4 + i].kind);
    CHECK_EQ_STR(defaults[i], events[4 + i].id);
    CHECK_EQ_INT(i % 2 + 1, events[4 + i].role);
  }

  /* Sinks come, become the default and go. */
  int mark = events_so_far();
  const int usb = pactl("load-module module-null-sink sink_name=usb");
  CHECK(usb >= 0);
  CHECK(wait_event(mark, 0, "usb") >= 0);
  mark = events_so_far();
  CHECK(pactl("set-default-sink usb") >= 0);
  const int became_default = wait_event(mark, 3, "usb");
  CHECK(became_default >= 0);
  if (became_default >= 0) CHECK_EQ_INT(1, events[became_default].role);
  char id[64];
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_get_default_audio_device(0, 2, id, sizeof(id)));
  CHECK_EQ_STR("usb", id);
  CHECK_EQ_INT(HALVO_ERROR_INVALID_ARGUMENT, tovrela_get_default_audio_device(0, 1, id, 3));
  CHECK_EQ_INT(HALVO_ERROR_INVALID_ARGUMENT, tovrela_get_default_audio_device(0, 3, id, 64));
  mark = events_so_far();
  char unload[64];
  snprintf(unload, sizeof(unload), "unload-module %d", usb);
  CHECK(pactl(unload) >= 0);
  const int removed = wait_event(mark, 1, "usb");
  CHECK(removed >= 0);
  if (removed >= 0) CHECK_EQ_INT(4, events[removed].state);
  CHECK(pactl("set-default-sink speakers") >= 0);

  /* Volume and mute of one endpoint. */
  float volume = 0;
  bool muted = true;
  CHECK_EQ_INT(HALVO_ERROR_INVALID_ARGUMENT, tovrela_get_audio_device_volume(0, "speakers", NULL));
  CHECK(pactl("set-sink-volume speakers 50%") >= 0);
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_get_audio_device_volume(0, "speakers", &volume));
  CHECK(fabsf(volume - 0.5f) < 0.01f);
  CHECK_EQ_INT(HALVO_ERROR_MICROPHONE_NOT_FOUND, tovrela_get_audio_device_volume(1, "speakers", &volume));
  CHECK_EQ_INT(HALVO_ERROR_INVALID_ARGUMENT, tovrela_get_audio_device_volume(0, "\xff\xfe", &volume));
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_get_audio_device_muted(0, NULL, &muted));
  CHECK(!muted);
  CHECK(pactl("set-sink-mute speakers 1") >= 0);
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_get_audio_device_muted(0, "speakers", &muted));
  CHECK(muted);
  /* A muted endpoint is chosen all the same, and said so. */
  CHECK_EQ_INT(HALVO_ERROR_SPEAKER_MUTED_BY_SYSTEM, tovrela_set_playback_device("speakers"));
  CHECK_EQ_INT(HALVO_ERROR_SPEAKER_NOT_FOUND, tovrela_set_playback_device("nowhere"));
  CHECK_EQ_INT(HALVO_ERROR_MICROPHONE_NOT_FOUND, tovrela_set_recording_device("speakers"));
  int role = -1;
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_get_audio_device_role(0, &role));
  CHECK_EQ_INT(0, role);
  CHECK_EQ_INT(HALVO_ERROR_SPEAKER_MUTED_BY_SYSTEM, tovrela_set_default_audio_device(0, 2));
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_get_audio_device_role(0, &role));
  CHECK_EQ_INT(2, role);
  CHECK(pactl("set-sink-mute speakers 0") >= 0);
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_set_default_audio_device(0, 1));
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_get_audio_device_role(0, &role));
  CHECK_EQ_INT(1, role);
  CHECK_EQ_INT(HALVO_ERROR_INVALID_ARGUMENT, tovrela_set_default_audio_device(0, 3));

  /* The microphone test meters the sine source. */
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_start_recording_device_test(NULL));
  CHECK_EQ_INT(HALVO_ERROR_INVALID_STATE, tovrela_start_recording_device_test("mic_sine"));
  CHECK(wait_level(1, 0.05f));
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_stop_recording_device_test());

  /* The speaker test plays a tone that a microphone hearing the headset meters. */
  CHECK_EQ_INT(HALVO_ERROR_INVALID_ARGUMENT, tovrela_start_playback_device_test("headset", 0.0f));
  CHECK_EQ_INT(HALVO_ERROR_INVALID_ARGUMENT, tovrela_start_playback_device_test("headset", 1.5f));
  CHECK_EQ_INT(HALVO_ERROR_INVALID_ARGUMENT, tovrela_start_playback_device_test("headset", NAN));
  CHECK_EQ_INT(HALVO_ERROR_SPEAKER_NOT_FOUND, tovrela_start_playback_device_test("nowhere", 1.0f));
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_start_playback_device_test("headset", 0.5f));
  CHECK(wait_level(0, 0.5f));
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_start_recording_device_test("headset_mic"));
  CHECK(wait_level(1, 0.3f));

  /* The device under test goes: both tests end with not-found at the next poll. */
  const int headset = atoi(getenv("CAPI_HEADSET_MODULE") ? getenv("CAPI_HEADSET_MODULE") : "-1");
  CHECK(headset >= 0);
  snprintf(unload, sizeof(unload), "unload-module %d", headset);
  CHECK(pactl(unload) >= 0);
  CHECK(wait_test_end(0, HALVO_ERROR_SPEAKER_NOT_FOUND));
  CHECK(wait_test_end(1, HALVO_ERROR_MICROPHONE_NOT_FOUND));

  /* Once the runtime has stopped the worker refuses everything. */
  tovrela_test_stop_runtime();
  HalvoAudioDeviceTestStatus status;
  CHECK_EQ_INT(HALVO_ERROR_INVALID_STATE, tovrela_get_audio_device_test_status(0, &status));
  CHECK_EQ_INT(HALVO_ERROR_INVALID_STATE, tovrela_set_audio_device_event_callback(NULL, NULL));
  CHECK_EQ_INT(HALVO_ERROR_INVALID_STATE, tovrela_start_playback_device_test(NULL, 1.0f));
  CHECK_EQ_INT(HALVO_ERROR_INVALID_STATE, tovrela_stop_recording_device_test());
  return capi_finish("capi_audio_devices_test");
}
