#include "app/ui/pages/main_scene.h"

#include <initializer_list>

#include "app/ui/pages/page_builders.h"

namespace tvl {

namespace {

bool isOneOf(const std::string& screen, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (screen == name) return true;
  }
  return false;
}

// Pages drawn 108 units to the left of the page origin.
void buildShifted(UiScene& scene, const Json& view, void (*builder)(UiScene&, const Json&)) {
  scene.pushOrigin({-108, 0, 1120, 760});
  builder(scene, view);
  scene.popOrigin();
}

}  // namespace

bool backButtonForScreen(const std::string& screen, std::string* label, std::string* action,
                         std::string* payload) {
  if (isOneOf(screen, {"connecting", "pairing", "pairError"})) {
    *label = "取消连接";
    *action = "cancelCall";
    *payload = "";
  } else if (isOneOf(screen, {"revoke", "cleared"})) {
    *label = "返回信任设备";
    *action = "navigate";
    *payload = "trust";
  } else if (isOneOf(screen, {"trust", "help", "permissions", "paused"})) {
    *label = "返回本机设置";
    *action = "navigate";
    *payload = "settings";
  } else if (isOneOf(screen, {"settings", "security", "hostPairing", "hiddenPIN", "failed", "disconnected", "ended"})) {
    *label = "返回首页";
    *action = "navigate";
    *payload = "home";
  } else {
    return false;
  }
  return true;
}

void buildMainScene(UiScene& scene, const Json& view) {
  const Json& screen_value = view.get("screen");
  const std::string screen = screen_value.isString() ? screen_value.asString() : "login";
  scene.background = "subtle";
  scene.drawText({66, 12, 840, 22}, "Tovrela", 14, false, "muted", 1, 1);

  std::string label, action, payload;
  if (backButtonForScreen(screen, &label, &action, &payload)) {
    UiButton& back = scene.addButton({20, 54, 150, 34}, "\u2039  " + label, kStyleQuiet, action, Json(payload));
    back.fontSize = 13;
    back.cancel = true;
  }

  bool banner = true;
  if (isOneOf(screen, {"login", "setPassword", "forgotPassword", "resetCode", "resetPassword", "resetDone"})) {
    buildSignInPage(scene, view);
  } else if (screen == "security") {
    buildShifted(scene, view, buildAccountSecurityPage);
    banner = false;
  } else if (screen == "permissions") {
    buildHostReadinessPage(scene, view);
    banner = false;
  } else if (screen == "pairing") {
    buildPairingPinPage(scene, view);
    banner = false;
  } else if (screen == "hostPairing") {
    buildHostPairingPage(scene, view);
    banner = false;
  } else if (screen == "paused") {
    buildShifted(scene, view, buildPausedPage);
    banner = false;
  } else if (isOneOf(screen, {"cleared", "hiddenPIN"})) {
    buildHostNoticePage(scene, view, screen);
    banner = false;
  } else if (isOneOf(screen, {"home", "entry"})) {
    buildHomePage(scene, view);
  } else if (screen == "settings") {
    buildSettingsPage(scene, view);
  } else if (screen == "trust") {
    buildShifted(scene, view, buildTrustedDevicesPage);
  } else if (screen == "help") {
    buildShifted(scene, view, buildHelpPage);
  } else {
    buildConnectionStatusPage(scene, view, screen);
  }

  if (!banner) return;
  const Json& message = view.get("message");
  if (!message.isString() || message.asString().empty()) return;
  scene.fillRect({148, 704, 824, 42}, "dark", 8, false, 1, false);
  scene.drawText({162, 713, 796, 24}, message.asString(), 12, false, "surface", 0, 1);
}

}  // namespace tvl
