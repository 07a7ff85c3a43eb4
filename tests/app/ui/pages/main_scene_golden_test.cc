// Pixels of every main-window screen in the states its pages distinguish, against reviewed PNGs.
#include <cairo.h>
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "app/ui/pages/connect_code.h"
#include "app/ui/pages/main_scene.h"
#include "tests/app/ui/golden_image.h"
#include "tests/app/ui/pages/page_test_support.h"
#include "tests/support/temp_known_folders.h"

namespace tvl {
namespace {

// The entries differ on purpose: ready, online but not connectable, offline, nameless, and offline
// without a platform. Tests take the first N, so their order decides what a shorter list shows.
constexpr const char* kFiveDevices = R"([
  {"id":"dev-a","name":"书房台式机","platform":"Windows","online":true,"connectable":true},
  {"id":"dev-b","name":"客厅笔记本","platform":"Windows","online":true,"connectable":false},
  {"id":"dev-c","name":"办公室","platform":"Windows","online":false},
  {"id":"dev-d","name":"","online":true,"connectable":true},
  {"id":"dev-e","name":"备用机","online":false}])";

// Builds a scene from a JSON view, paints it and compares it with the golden of that name. The
// temporary data folder starts without card pictures, so pictures saved by the account running the
// test cannot change the pixels.
class MainSceneGoldenTest : public test_support::TempKnownFolders {
 protected:
  void expectGolden(const std::string& name, const Json& view) {
    UiScene scene;
    buildMainScene(scene, view);
    cairo_surface_t* picture = tvl_test::paintScene(scene);
    // EXPECT rather than ASSERT, so that the surface is still destroyed and the screens after a
    // mismatch are compared as well.
    EXPECT_TRUE(matchesGolden(picture, "main_" + name));
    cairo_surface_destroy(picture);
  }

  // A saved screen picture for a device card (the decoder sniffs PNG whatever the name).
  void saveCardPicture(const std::string& id) {
    // mkdir makes one level at a time, hence the three calls. Their results are ignored because a
    // second picture in the same test finds the folders in place.
    mkdir(data_.c_str(), 0755);
    const std::string folder = data_ + "/Tovrela";
    mkdir(folder.c_str(), 0755);
    mkdir((folder + "/DeviceCards").c_str(), 0755);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 320, 180);
    cairo_t* cr = cairo_create(surface);
    cairo_pattern_t* gradient = cairo_pattern_create_linear(0, 0, 320, 180);
    cairo_pattern_add_color_stop_rgb(gradient, 0, 0.1, 0.3, 0.6);
    cairo_pattern_add_color_stop_rgb(gradient, 1, 0.9, 0.6, 0.2);
    cairo_set_source(cr, gradient);
    cairo_paint(cr);
    // The context took its own reference in cairo_set_source, so this only gives up ours.
    cairo_pattern_destroy(gradient);
    cairo_destroy(cr);
    // The path comes from the same function the product code uses to name a card's file, so the
    // page finds the picture by device id.
    ASSERT_EQ(cairo_surface_write_to_png(surface, deviceCardPath(id).c_str()), CAIRO_STATUS_SUCCESS);
    cairo_surface_destroy(surface);
  }
};

// The devices count must be from 0 to 5, since the loop indexes kFiveDevices directly. The list is
// filled in even when signed_in is false, so the signed-out golden shows what becomes of devices
// without a user.
Json homeView(int devices, bool signed_in) {
  Json view = Json::parse(R"({"screen":"home","deviceName":"书房电脑","localCode":"482913","online":true,
    "allowAccess":true,"fixedPin":"123456"})");
  if (signed_in) view["user"] = Json::parse(R"({"email":"lin@example.com"})");
  Json list = Json::array();
  const Json all = Json::parse(kFiveDevices);
  for (int i = 0; i < devices; ++i) list.mutableItems().push_back(all.items()[i]);
  view["devices"] = list;
  return view;
}

// The order of steps matters: pictures saved for "dev-a" and "dev-c" stay in the data folder until
// the test ends. The goldens before that point use stock pictures, and those after it may use the
// saved ones, so moving a line can change pixels.
TEST_F(MainSceneGoldenTest, HomeScreens) {
  expectGolden("home_signed_out", homeView(3, false));
  expectGolden("home_0_devices", homeView(0, true));
  expectGolden("home_3_devices", homeView(3, true));
  Json five = homeView(5, true);
  five["recentDeviceID"] = "dev-a";
  five["message"] = "已断开与「书房台式机」的连接";
  expectGolden("home_5_devices_recent_banner", five);
  saveCardPicture("dev-a");
  saveCardPicture("dev-c");
  Json pictures = homeView(5, true);
  // A pin in the home view brings up the banner for a pairing request, and the reveal flag shows
  // the local code in clear instead of dots.
  pictures["pin"] = "123456";
  pictures["revealDirectoryCode"] = true;
  expectGolden("home_5_devices_pictures_pairing_banner", pictures);
  // Combines three states in one picture: access switched off, no fixed pairing code, and an error
  // in place of a fresh device list.
  Json paused = homeView(3, true);
  paused["allowAccess"] = false;
  paused["fixedPin"] = "";
  paused["deviceError"] = "无法读取设备列表，请重试。";
  expectGolden("home_paused_no_pin_error", paused);
}

// Several goldens share the screen "login" and differ only in flags, because the flags choose the
// step: "emailStage" set to "code" asks for the mailed code, and "authBusy" shows the wait for the
// browser.
TEST_F(MainSceneGoldenTest, SignInScreens) {
  expectGolden("login_password", Json::parse(R"({"screen":"login","emailAddress":"lin@example.com"})"));
  expectGolden("login_code_busy", Json::parse(R"({"screen":"login","authMode":"code","emailBusy":true})"));
  // Carries a form error and a banner message together, so both must find room on the page.
  expectGolden("login_error", Json::parse(R"({"screen":"login","error":"邮箱或密码不正确。","emailInputError":true,
    "message":"登录后连接 123 456"})"));
  expectGolden("login_code_entry", Json::parse(R"({"screen":"login","emailStage":"code","emailAddress":"lin@example.com",
    "resendRemaining":42})"));
  expectGolden("login_browser_wait", Json::parse(R"({"screen":"login","authBusy":true})"));
  expectGolden("reset_code", Json::parse(R"({"screen":"resetCode","emailAddress":"lin@example.com"})"));
  expectGolden("forgot_password", Json::parse(R"({"screen":"forgotPassword","resetFromAccount":true})"));
  expectGolden("set_password", Json::parse(R"({"screen":"setPassword","user":{"email":"lin@example.com"}})"));
  expectGolden("reset_password_busy", Json::parse(R"({"screen":"resetPassword","emailBusy":true,
    "emailAddress":"lin@example.com"})"));
  expectGolden("reset_done", Json::parse(R"({"screen":"resetDone","emailAddress":"lin@example.com"})"));
}

// Most views here are nearly empty, so the goldens also fix the default texts used when no peer
// name or error is given.
TEST_F(MainSceneGoldenTest, ConnectionAndPairingScreens) {
  expectGolden("connecting", Json::parse(R"({"screen":"connecting","peerName":"书房台式机","connectingDeviceID":"dev-a"})"));
  // The page behind "failed" is also the one shown for a screen name that is not known, so a
  // change here shows up there too.
  expectGolden("failed", Json::parse(R"({"screen":"failed","error":"对方已离线，请刷新设备列表。"})"));
  expectGolden("ended", Json::parse(R"({"screen":"ended","peerName":"书房台式机"})"));
  expectGolden("disconnected", Json::parse(R"({"screen":"disconnected","peerName":"书房台式机"})"));
  expectGolden("pair_error", Json::parse(R"({"screen":"pairError"})"));
  expectGolden("revoke", Json::parse(R"({"screen":"revoke"})"));
  expectGolden("pairing", Json::parse(R"({"screen":"pairing","peerName":"书房台式机"})"));
  expectGolden("pairing_error", Json::parse(R"({"screen":"pairing","error":"请输入 6 位数字配对码。"})"));
  expectGolden("host_pairing", Json::parse(R"({"screen":"hostPairing","pin":"482913","peerName":"客厅笔记本"})"));
  // The same page with a fixed code, which offers copying the code instead of hiding it.
  expectGolden("host_pairing_fixed", Json::parse(R"({"screen":"hostPairing","pin":"123456","pinFixed":true})"));
  expectGolden("hidden_pin", Json::parse(R"({"screen":"hiddenPIN"})"));
  expectGolden("cleared", Json::parse(R"({"screen":"cleared"})"));
}

TEST_F(MainSceneGoldenTest, LocalScreens) {
  // Version, folder and names are written into the view, so the picture does not depend on the
  // build or on the account that runs it.
  expectGolden("settings_signed_in", Json::parse(R"({"screen":"settings","deviceName":"书房电脑","fixedPin":"123456",
    "allowAccess":true,"launchAtLogin":true,"hostService":{"installed":true},"recvDir":"/home/lin/下载",
    "trusted":[{"id":"a"},{"id":"b"}],"appVersion":"0.5.8","user":{"email":"lin@example.com"}})"));
  expectGolden("settings_signed_out", Json::parse(R"({"screen":"settings","message":"设置已保存"})"));
  // Without "hostService" the service counts as not installed; the next two views step through
  // installed and running.
  expectGolden("permissions_missing", Json::parse(R"({"screen":"permissions"})"));
  expectGolden("permissions_installed", Json::parse(R"({"screen":"permissions","hostService":{"installed":true}})"));
  expectGolden("permissions_running", Json::parse(R"({"screen":"permissions","launchAtLogin":true,
    "hostService":{"installed":true,"running":true},"permissionMessage":"已执行安装脚本。"})"));
  expectGolden("security", Json::parse(R"({"screen":"security","user":{"email":"lin@example.com","email_verified":true,
    "has_password":true,"google_linked":true}})"));
  expectGolden("security_error", Json::parse(R"({"screen":"security","user":{"email":"lin@example.com"},
    "error":"网络不可用"})"));
  expectGolden("trust_empty", Json::parse(R"({"screen":"trust"})"));
  // The three rows show a name alone, a name with its own detail text, and an entry with only an
  // id, which then stands in for the name.
  expectGolden("trust_three", Json::parse(R"({"screen":"trust","trusted":[{"id":"a","name":"书房台式机"},
    {"id":"b","name":"客厅笔记本","detail":"已完成设备配对 · 可随时撤销"},{"id":"c"}]})"));
  expectGolden("help", Json::parse(R"({"screen":"help","user":{"email":"x"},"online":true,"logDir":"/home/lin/.local/share/Tovrela/logs"})"));
  expectGolden("paused", Json::parse(R"({"screen":"paused"})"));
}

}  // namespace
}  // namespace tvl
