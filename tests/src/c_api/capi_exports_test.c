/* Result texts, argument checks of the engine exports and the process-wide functions, called as a
 * C program would. Needs an X display (for the screen list); nothing signs in. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "capi_check.h"
#include "tovrela.h"

static void check_error_texts(void) {
  static const struct {
    int code;
    const char* text;
  } cases[] = {
      {0, "Success"},
      {1, "Invalid argument"},
      {6, "Invalid state"},
      {9, "Room is full"},
      {104, "Connection failed"},
      {105, "Data channel send buffer full"},
      {206, "Speaker is muted by the system"},
      {207, "Microphone is muted by the system"},
      {301, "Token expired"},
      {400, "Install id already in use (set it before any playback, publishing or config fetch)"},
      {401, "Install id could not be saved"},
      {900, "Internal error"},
      {901, "Not supported"},
      {8, "Unknown error"},
      {-1, "Unknown error"},
      {106, "Unknown error"},
      {208, "Unknown error"},
      {302, "Unknown error"},
      {402, "Unknown error"},
      {902, "Unknown error"},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    CHECK_EQ_STR(cases[i].text, tovrela_error_to_string(cases[i].code));
  }
  CHECK(tovrela_error_to_string(105) == tovrela_error_to_string(105));
}

static void check_input_arguments(SessionHandle engine) {
  HalvoTouchEvent touch;
  memset(&touch, 0, sizeof(touch));
  touch.width = 100;
  touch.height = 100;
  touch.count = 2;
  touch.points[0] = (HalvoTouchPoint){3, 0, 10, 10};
  touch.points[1] = (HalvoTouchPoint){3, 0, 20, 20};
  CHECK_EQ_INT(HALVO_ERROR_INVALID_ARGUMENT, tovrela_engine_send_touch(engine, NULL, "1", 0, &touch));
  touch.points[1].id = 4;
  touch.points[1].x = 100;
  CHECK_EQ_INT(HALVO_ERROR_INVALID_ARGUMENT, tovrela_engine_send_touch(engine, NULL, "1", 0, &touch));
  touch.points[1].x = 99;
  touch.count = 11;
  CHECK_EQ_INT(HALVO_ERROR_INVALID_ARGUMENT, tovrela_engine_send_touch(engine, NULL, "1", 0, &touch));
  touch.count = 2;
  CHECK_EQ_INT(HALVO_ERROR_NOT_SUPPORTED, tovrela_engine_send_touch(engine, NULL, "1", 1, &touch));
  CHECK_EQ_INT(HALVO_ERROR_INVALID_ARGUMENT, tovrela_engine_send_touch(engine, NULL, NULL, 0, &touch));
  /* A valid event with no call has no route: the send says so. */
  CHECK_EQ_INT(HALVO_ERROR_NOT_IN_CHANNEL, tovrela_engine_send_touch(engine, NULL, "1", 0, &touch));

  const HalvoKeyboardEvent key = {65, 1, 2};
  CHECK_EQ_INT(HALVO_ERROR_INVALID_ARGUMENT, tovrela_engine_send_keyboard(0, "1", &key));
  CHECK_EQ_INT(HALVO_ERROR_INVALID_ARGUMENT, tovrela_engine_send_keyboard(engine, NULL, &key));
  CHECK_EQ_INT(HALVO_ERROR_INVALID_ARGUMENT, tovrela_engine_send_keyboard(engine, "1", NULL));
  CHECK_EQ_INT(HALVO_ERROR_NOT_IN_CHANNEL, tovrela_engine_send_keyboard(engine, "1", &key));
  /* Clipboard text must be UTF-8. */
  CHECK_EQ_INT(HALVO_ERROR_INTERNAL, tovrela_engine_send_clipboard(engine, "1", "bad \xff\xfe text"));

  const char byte = 1;
  CHECK_EQ_INT(HALVO_ERROR_INVALID_ARGUMENT, tovrela_engine_send_data(engine, &byte, 0, "1", true));
  CHECK_EQ_INT(HALVO_ERROR_INVALID_ARGUMENT, tovrela_engine_send_data(engine, NULL, 1, "1", true));
  CHECK_EQ_INT(HALVO_ERROR_INVALID_ARGUMENT, tovrela_engine_send_message(engine, NULL, "x"));
  CHECK(tovrela_engine_get_data_buffered_amount(engine, "1") == -1);
  CHECK(tovrela_engine_get_data_buffered_amount(0, "1") == -2);
}

static void check_media_arguments(SessionHandle engine, SessionHandle stale) {
  CHECK_EQ_INT(HALVO_ERROR_NOT_SUPPORTED,
               tovrela_engine_start_screen_capture_excluding_process(stale, 0, NULL, 1234));
  CHECK_EQ_INT(HALVO_ERROR_INVALID_ARGUMENT, tovrela_engine_start_screen_capture_excluding_process(engine, 0, NULL, -1));
  CHECK_EQ_INT(HALVO_ERROR_NOT_SUPPORTED, tovrela_engine_set_voice_processing_enabled(engine, true));
  CHECK_EQ_INT(HALVO_ERROR_INVALID_ARGUMENT, tovrela_engine_set_voice_processing_enabled(stale, true));
  CHECK_EQ_INT(HALVO_ERROR_INVALID_ARGUMENT, tovrela_engine_set_remote_video_stream_type_ex(engine, NULL, "u", 2));
  CHECK_EQ_INT(HALVO_ERROR_INVALID_ARGUMENT, tovrela_engine_set_remote_default_video_stream_type(engine, -1));
  CHECK_EQ_INT(HALVO_ERROR_INVALID_ARGUMENT, tovrela_engine_setup_remote_video_source_ex(engine, NULL, "u", 2, 0));
  CHECK_EQ_INT(HALVO_ERROR_INVALID_STATE, tovrela_engine_set_remote_render_rect(engine, "u", true, 0, 0, 1, 1));
  CHECK_EQ_INT(HALVO_ERROR_INVALID_STATE, tovrela_engine_set_remote_video_scale_mode(engine, "u", 1));
  CHECK_EQ_INT(HALVO_ERROR_INVALID_ARGUMENT, tovrela_engine_set_remote_video_scale_mode(engine, "u", 2));
  CHECK_EQ_INT(HALVO_ERROR_INVALID_ARGUMENT, tovrela_engine_answer_peer_call(engine, -1, true));
  CHECK_EQ_INT(HALVO_ERROR_INVALID_ARGUMENT, tovrela_engine_configure_peer_server(engine, "bad id"));
  CHECK_EQ_INT(HALVO_ERROR_INVALID_ARGUMENT, tovrela_engine_connect_peer_server(engine, NULL, "n", "k"));

  static const struct {
    int min_kbps;
    int max_kbps;
    int result;
  } encoder_cases[] = {
      {3000, 2000, HALVO_ERROR_INVALID_ARGUMENT}, {3000, 0, HALVO_SUCCESS},
      {0, 2147484, HALVO_ERROR_INVALID_ARGUMENT}, {-1, 0, HALVO_ERROR_INVALID_ARGUMENT},
      {0, 2147483, HALVO_SUCCESS},                {500, 2000, HALVO_SUCCESS},
  };
  for (size_t i = 0; i < sizeof(encoder_cases) / sizeof(encoder_cases[0]); ++i) {
    const HalvoVideoEncoderConfiguration config = {1280, 720, 30, encoder_cases[i].min_kbps,
                                                   encoder_cases[i].max_kbps, 0};
    CHECK_EQ_INT(encoder_cases[i].result, tovrela_engine_set_video_encoder_configuration(engine, &config));
  }
  CHECK_EQ_INT(HALVO_ERROR_INVALID_ARGUMENT, tovrela_engine_set_video_encoder_configuration(engine, NULL));

  HalvoCaptureGeometry geometry;
  memset(&geometry, 0xff, sizeof(geometry));
  CHECK_EQ_INT(HALVO_ERROR_INVALID_ARGUMENT, tovrela_engine_get_capture_geometry(engine, NULL));
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_engine_get_capture_geometry(engine, &geometry));
  CHECK_EQ_INT(0, geometry.valid);
  CHECK_EQ_INT(0, geometry.frame_width);
  CHECK(!tovrela_engine_is_screen_capturing(engine));

  /* The screen list: counted with a null array, cut to the capacity otherwise. */
  const int screens = tovrela_engine_get_available_screens(engine, NULL, 0);
  CHECK(screens >= 1);
  HalvoScreenInfo info[2];
  memset(info, 0, sizeof(info));
  CHECK_EQ_INT(screens, tovrela_engine_get_available_screens(engine, info, 1));
  CHECK(info[0].width > 0 && info[0].height > 0);
  CHECK(info[0].name[0] != '\0');
  CHECK_EQ_INT(0, info[1].width);
  CHECK_EQ_INT(0, tovrela_engine_get_available_screens(stale, NULL, 0));

  HalvoStreamStats stats;
  memset(&stats, 0xff, sizeof(stats));
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_engine_get_remote_stats(engine, "nobody", &stats));
  CHECK_EQ_INT(0, stats.width);
  CHECK_EQ_STR("", stats.video_codec);
  double fps = 0;
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_engine_get_remote_render_fps(engine, NULL, "nobody", &fps));
  CHECK(fps == -1.0);
  HalvoMediaRoute route;
  memset(&route, 0xff, sizeof(route));
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_engine_get_media_route(engine, NULL, "nobody", &route));
  CHECK_EQ_STR("", route.transport);
  CHECK_EQ_INT(HALVO_ERROR_INVALID_ARGUMENT, tovrela_engine_get_media_route(engine, NULL, NULL, &route));
}

static void check_lifecycle(void) {
  const SessionHandle engine = tovrela_engine_create();
  CHECK_EQ_INT(HALVO_ERROR_INVALID_ARGUMENT, tovrela_engine_initialize(engine, NULL));
  /* Before initialisation the peer server cannot be reached. */
  CHECK_EQ_INT(HALVO_ERROR_NOT_INITIALIZED, tovrela_engine_connect_peer_server(engine, "http://127.0.0.1:1", "n", "k"));
  HalvoIceServer servers[3] = {{"stun:127.0.0.1:3478", NULL, NULL}, {NULL, "u", "p"}, {"turn:127.0.0.1", "u", "p"}};
  HalvoEngineConfig config;
  memset(&config, 0, sizeof(config));
  config.app_id = "c-api-exports";
  config.log_dir = capi_work_dir();
  config.ice_servers = servers;
  config.ice_server_count = 3;
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_engine_initialize(engine, &config));
  CHECK_EQ_INT(HALVO_ERROR_ALREADY_INITIALIZED, tovrela_engine_initialize(engine, &config));
  /* A table may be registered or cleared at any time. */
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_engine_set_callbacks(engine, NULL));
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_engine_set_peer_server_callbacks(engine, NULL));
  tovrela_engine_destroy(engine);
  CHECK_EQ_INT(HALVO_ERROR_INVALID_ARGUMENT, tovrela_engine_initialize(engine, &config));
}

static void check_config_strings(void) {
  char* path = capi_write_file("exports.json",
                               "{\"server\": {\"host\": \"server.example\", \"token\": \"t0\"},"
                               " \"pull\": {\"host\": \"\", \"token\": \"pull-token\"}}");
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_set_internal_config_path(path));
  char out[32];
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_get_internal_config_string("pull", "token", out, sizeof(out)));
  CHECK_EQ_STR("pull-token", out);
  /* An empty section value falls back to [server]; a null section reads [server]. */
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_get_internal_config_string("pull", "host", out, sizeof(out)));
  CHECK_EQ_STR("server.example", out);
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_get_internal_config_string(NULL, "token", out, sizeof(out)));
  CHECK_EQ_STR("t0", out);
  /* Exactly n + 1 bytes fit; n bytes do not, and leave "". */
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_get_internal_config_string("pull", "token", out, 11));
  CHECK_EQ_STR("pull-token", out);
  CHECK_EQ_INT(HALVO_ERROR_INVALID_ARGUMENT, tovrela_get_internal_config_string("pull", "token", out, 10));
  CHECK_EQ_STR("", out);
  strcpy(out, "junk");
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_get_internal_config_string("pull", "missing", out, sizeof(out)));
  CHECK_EQ_STR("", out);
  CHECK_EQ_INT(HALVO_ERROR_INVALID_ARGUMENT, tovrela_get_internal_config_string("pull", NULL, out, sizeof(out)));
  CHECK_EQ_INT(HALVO_ERROR_INVALID_ARGUMENT, tovrela_get_internal_config_string("pull", "token", out, 0));
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_set_internal_config_path(NULL));
  free(path);
}

static void check_install_id(void) {
  CHECK(tovrela_get_install_id()[0] != '\0');
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_set_install_id(" abc "));
  CHECK_EQ_STR("abc", tovrela_get_install_id());
  char long_id[131];
  memset(long_id, 'a', 129);
  long_id[129] = '\0';
  CHECK_EQ_INT(HALVO_ERROR_INVALID_ARGUMENT, tovrela_set_install_id(long_id));
  long_id[128] = '\0';
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_set_install_id(long_id));
  CHECK_EQ_INT(HALVO_ERROR_INVALID_ARGUMENT, tovrela_set_install_id("a/b"));
  CHECK_EQ_INT(HALVO_ERROR_INVALID_ARGUMENT, tovrela_set_install_id("   "));
  CHECK_EQ_INT(HALVO_ERROR_INVALID_ARGUMENT, tovrela_set_install_id(NULL));
  CHECK_EQ_STR(long_id, tovrela_get_install_id());
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_set_install_id("device-1.test_A"));
  CHECK_EQ_STR("device-1.test_A", tovrela_get_install_id());
}

static int region_calls;
static void on_region(void* user, bool selected, const HalvoSelectedRegion* region, int reserved) {
  CHECK(user == &region_calls);
  CHECK(selected);
  CHECK(region != NULL && region->x == 0 && region->width == 0 && region->height == 0);
  CHECK_EQ_INT(0, reserved);
  ++region_calls;
}

static void check_log_switches(void) {
  CHECK_EQ_INT(2, tovrela_get_log_level());
  /* Interface levels round-trip; an unknown level means warning. */
  static const int set_levels[] = {0, 1, 3, 4, 7, 2};
  static const int read_levels[] = {0, 1, 3, 4, 2, 2};
  for (size_t i = 0; i < sizeof(set_levels) / sizeof(set_levels[0]); ++i) {
    CHECK_EQ_INT(HALVO_SUCCESS, tovrela_set_log_level(set_levels[i]));
    CHECK_EQ_INT(read_levels[i], tovrela_get_log_level());
  }
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_set_local_log_enabled(true));
  CHECK(tovrela_is_local_log_enabled());
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_set_local_log_enabled(false));
  CHECK(!tovrela_is_local_log_enabled());
}

static void check_process_exports(void) {
  check_log_switches();
  CHECK_EQ_STR("1.0.0", tovrela_get_version());
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_set_app_version("4.5.6"));
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_set_app_version(NULL));

  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_tarvik_initialize());
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_set_proxy_address("http://127.0.0.1:9"));
  CHECK_EQ_STR("http://127.0.0.1:9", tovrela_get_proxy_address());
  CHECK(tovrela_tarvik_is_initialized());
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_set_proxy_address(NULL));
  CHECK_EQ_STR("", tovrela_get_proxy_address());
  CHECK(!tovrela_tarvik_is_initialized());

  HalvoAudioDeviceInfo audio[2];
  int count = -1;
  CHECK_EQ_INT(HALVO_ERROR_INVALID_ARGUMENT, tovrela_get_audio_devices(true, audio, 0, &count));
  CHECK_EQ_INT(-1, count);
  CHECK_EQ_INT(HALVO_ERROR_INVALID_ARGUMENT, tovrela_get_audio_devices(true, audio, 2, NULL));
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_get_audio_devices(false, audio, 2, &count));
  CHECK(count >= 0 && count <= 2);

  char device[1] = {'x'};
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_get_playback_device(device, 1));
  CHECK_EQ_STR("", device);
  CHECK_EQ_INT(HALVO_ERROR_INVALID_ARGUMENT, tovrela_get_recording_device(device, 0));
  CHECK_EQ_INT(HALVO_ERROR_INVALID_ARGUMENT, tovrela_get_video_device(NULL, 8));
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_set_playback_device(NULL));
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_set_recording_device(""));
  CHECK_EQ_INT(HALVO_ERROR_SPEAKER_NOT_FOUND, tovrela_set_playback_device("no-such-endpoint"));
  CHECK_EQ_INT(HALVO_ERROR_MICROPHONE_NOT_FOUND, tovrela_set_recording_device("no-such-endpoint"));
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_set_video_device(NULL));
  CHECK_EQ_INT(HALVO_ERROR_CAMERA_NOT_FOUND, tovrela_set_video_device("no-such-camera"));
  HalvoVideoDeviceInfo cameras[2];
  CHECK_EQ_INT(HALVO_ERROR_INVALID_ARGUMENT, tovrela_get_video_devices(cameras, 0, &count));
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_get_video_devices(cameras, 2, &count));
  CHECK(count >= 0 && count <= 2);

  tovrela_show_region_selector(NULL, NULL);
  tovrela_show_region_selector(on_region, &region_calls);
  CHECK_EQ_INT(1, region_calls);
}

int main(void) {
  check_error_texts();
  check_process_exports();
  check_install_id();
  check_config_strings();
  check_lifecycle();

  const SessionHandle stale = tovrela_engine_create();
  tovrela_engine_destroy(stale);
  const SessionHandle engine = tovrela_engine_create();
  HalvoEngineConfig config;
  memset(&config, 0, sizeof(config));
  config.app_id = "c-api-exports";
  config.log_dir = capi_work_dir();
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_engine_initialize(engine, &config));
  check_input_arguments(engine);
  check_media_arguments(engine, stale);
  tovrela_engine_destroy(engine);
  return capi_finish("exports");
}
