// A caller that binds its local view through the C interface and joins a conference sees its own
// camera there: the conference's publisher takes the camera and shows its preview in that window.
// In this process, against the room server and the WHIP/WHEP fixtures, with a painted camera.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/engine_media_factories.h"
#include "tests/src/streaming/video/fake_camera.h"
#include "tests/src/streaming/whep/whep_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/pulse_server.h"
#include "tests/support/room_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_display.h"
#include "tovrela.h"

// Last: Xlib's macros clash with the templates above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using nlohmann::json;

class ConferencePreviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TOVRELA_START_OR_SKIP(display_.start(640, 480));
    displayEnv_.set("DISPLAY", display_.name());
    TOVRELA_START_OR_SKIP(pulse_.start({{"speakers"}}));
    TOVRELA_START_OR_SKIP(whep_.start({}));
    test_support::RoomServer::Options options;
    options.script = TOVRELA_ROOM_SERVER_SCRIPT;
    TOVRELA_START_OR_SKIP(room_.start(options));
    halvo::internal::EngineMediaFactories media;
    media.createCamera = [] { return std::make_unique<halvo::internal::FakeCamera>(); };
    halvo::internal::setEngineMediaFactories(std::move(media));
    Display* d = display_.connection();
    window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 320, 240, 0, 0, BlackPixel(d, 0));
    XMapWindow(d, window_);
    XSync(d, False);
  }
  void TearDown() override { halvo::internal::setEngineMediaFactories({}); }

  // The brightest of a grid of the window's pixels (0 while it stays black).
  int brightest() {
    Display* d = display_.connection();
    XImage* image = XGetImage(d, window_, 0, 0, 320, 240, AllPlanes, ZPixmap);
    if (image == nullptr) return 0;
    int most = 0;
    for (int y = 10; y < 240; y += 20) {
      for (int x = 10; x < 320; x += 20) {
        const unsigned long pixel = XGetPixel(image, x, y);
        most = std::max(most, static_cast<int>((pixel >> 8) & 0xFF));
      }
    }
    XDestroyImage(image);
    return most;
  }

  test_support::XvfbDisplay display_;
  test_support::ScopedEnv displayEnv_;
  test_support::PulseServer pulse_;
  test_support::WhepServer whep_;
  test_support::RoomServer room_;
  test_support::TempDir logs_{"conference-preview"};
  Window window_ = 0;
};

TEST_F(ConferencePreviewTest, TheLocalViewShowsTheCameraOfTheConferencesPublisher) {
  ASSERT_EQ(room_.command({{"cmd", "config_room"},
                           {"room", "conf"},
                           {"joinOkFor", {{"anna", {{"publishUrl", whep_.whipUrl("anna")}}}}}})["ok"],
            true);
  const SessionHandle engine = tovrela_engine_create();
  ASSERT_NE(engine, 0u);
  const std::string signaling = room_.url();
  HalvoEngineConfig config{};
  config.app_id = "conference-preview";
  config.signaling_url = signaling.c_str();
  const std::string logs = logs_.path();
  config.log_dir = logs.c_str();
  ASSERT_EQ(tovrela_engine_initialize(engine, &config), 0);
  ASSERT_EQ(tovrela_engine_setup_local_video(engine, window_), 0);
  test_support::LogCapture log;
  ASSERT_EQ(tovrela_engine_join_channel(engine, "conf", "anna", "", 1, nullptr), 0);
  ASSERT_TRUE(log.waitFor("Group publish started", std::chrono::seconds(60)));
  // Switched on in the conference, the camera is the publisher's: the engine's own stays off.
  ASSERT_EQ(tovrela_engine_set_camera_enabled(engine, true), 0);

  // The publisher paints the camera into the window, which was black.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int seen = brightest();
  while (seen < 40 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    seen = brightest();
  }
  EXPECT_GE(seen, 40) << "the local view stayed black";
  EXPECT_EQ(tovrela_engine_leave_channel(engine), 0);
  tovrela_engine_destroy(engine);
}

}  // namespace
