// The home page ("home" and "entry"): this computer on the left (name, reachability, connect code,
// the access switch and the pairing code), connecting to another computer on the right (by code, or
// by the cards of the account's devices; signed out, an invitation to sign in).
#include <algorithm>
#include <cmath>

#include "app/ui/pages/connect_code.h"
#include "app/ui/pages/page_builders.h"
#include "app/ui/pages/page_helpers.h"

namespace tvl {

namespace {

constexpr float kListBottom = 730;

void buildLocalCard(UiScene& scene, const Json& view, bool has_fixed_pin) {
  const bool online = view.getBool("online", false);
  const bool allow_access = view.getBool("allowAccess", false);
  const bool revealed = view.getBool("revealDirectoryCode", false);

  const UiRect card{32, 116, 360, 483};
  scene.fillRect(card, "surface", 16, true, 1, false);
  scene.pushOrigin(card);
  scene.drawText({24, 24, 312, 20}, "这台电脑", 13, false, "muted", 0, 1);
  scene.drawText({24, 50, 312, 34}, pageDeviceName(view), 22, true, "ink", 0, 1);

  const char* badge_color = "amber";
  const char* badge_text = "暂不可连接";
  if (!allow_access) {
    badge_text = "● 远程访问已暂停";
  } else if (online && has_fixed_pin) {
    badge_color = "green";
    badge_text = "● 在线 · 可以被连接";
  } else if (online) {
    badge_text = "● 在线 · 待设置配对码";
  }
  scene.drawBadge({24, 104, 0, 28}, badge_text, badge_color);

  scene.drawText({24, 168, 312, 22}, "本机连接码", 14, true, "ink", 0, 1);
  const UiRect code_box{24, 202, 312, 78};
  scene.fillRect(code_box, "subtle", 12, false, 1, false);
  const std::string local_code = jsonString(view, "localCode", "");
  const std::string shown = revealed && local_code.size() == 6
                                ? local_code.substr(0, 3) + " " + local_code.substr(3)
                                : std::string("•••  •••");
  scene.drawText({40, 224, 136, 34}, shown, 24, true, "ink", 0, 1, true);
  addStyledButton(scene, {184, 223, 68, 36}, revealed ? "隐藏" : "显示", "secondary", "revealDirectoryCode", Json());
  addStyledButton(scene, {260, 223, 64, 36}, "复制", "secondary", "copyDirectoryCode", Json());
  scene.drawText({24, 290, 312, 42}, "默认隐藏。点「显示」查看，或直接复制给对方。", 14, false, "muted");

  const UiRect access_box{25, 342, 310, 116};
  scene.fillRect(access_box, "subtle", 12, false, 1, false);
  scene.pushOrigin(access_box);
  scene.drawText({16, 14, 220, 22}, "允许远程连接", 14, true, "ink", 0, 1);
  UiButton& toggle = addStyledButton(scene, {16, 8, 280, 34}, "允许远程连接", "toggle", "toggleAccess", Json());
  toggle.on = allow_access;
  scene.fillRect({16, 50, 278, 1}, "line", 0, false, 1, false);
  scene.drawText({16, 62, 150, 22}, "配对码", 14, true, "ink", 0, 1);
  if (has_fixed_pin) {
    scene.drawText({16, 86, 160, 22}, "• • •   • • •", 15, true, "muted", 0, 1);
    UiButton& view_button = addStyledButton(scene, {172, 70, 58, 28}, "查看", "pairingAction", "viewPairingCode", Json());
    view_button.fontSize = 12;
  } else {
    scene.drawText({16, 88, 160, 20}, "设置后才能连接本机", 12, false, "muted", 0, 1);
  }
  UiButton& edit = addStyledButton(scene, {238, 70, 58, 28}, has_fixed_pin ? "修改" : "设置", "pairingAction",
                                   "editPairingCode", Json());
  edit.fontSize = 12;
  scene.popOrigin();
  scene.popOrigin();
}

void buildDeviceCard(UiScene& scene, const Json& device, int index, const std::string& recent_id, bool in_call) {
  const float x = (index % 2) * 336.0f;
  const float y = (index / 2) * 194.0f;
  const UiRect card{x, y, 316, 176};
  const std::string id = device.get("id").asString();
  const bool online = device.getBool("online", false);
  const bool connectable = device.getBool("connectable", false);
  const bool recent = !recent_id.empty() && recent_id == id;
  std::string name = jsonString(device, "name", "");
  if (name.empty()) name = "未命名设备";
  const std::string platform = jsonString(device, "platform", "电脑");

  scene.fillRect(card, "surface", 14, true, 1, false);
  scene.drawImage({x, y, 316, 110}, deviceCardImage(id), card, 14);
  scene.fillRect(card, "surface", 14, true, 0, false);
  scene.pushOrigin(card);
  scene.drawText({14, 118, 207, 26}, name, 16, true, "ink", 0, 1);
  if (recent) {
    scene.drawText({14, 147, 220, 19}, "已断开", 12, false, "blue", 0, 1);
  } else {
    scene.drawText({14, 147, 220, 19}, platform + (online ? " · 在线" : " · 离线"), 12, false,
                   online ? "green" : "muted", 0, 1);
  }
  if (online) {
    const UiRect rect = recent ? UiRect{216, 122, 84, 36} : UiRect{240, 122, 60, 36};
    UiButton& connect = addStyledButton(scene, rect, recent ? "重新连接" : "连接", "primary", "connect", device);
    connect.fontSize = 13;
    connect.enabled = connectable && !in_call;
  }
  scene.popOrigin();
}

}  // namespace

void buildHomePage(UiScene& scene, const Json& view) {
  const bool signed_out = jsonStringEmpty(view.get("user"), "email");
  const bool has_fixed_pin = !jsonStringEmpty(view, "fixedPin");

  scene.fillRect({0, 0, 1120, 62}, "surface", 0, false, 1, false);
  scene.fillRect({0, 61, 1120, 1}, "line", 0, false, 1, false);
  scene.drawIcon({32, 17, 28, 28}, "v15-imgMark", true);
  scene.drawText({68, 15, 240, 32}, "Tovrela", 20, true, "ink", 0, 1);
  UiButton& account = signed_out
                          ? addStyledButton(scene, {1020, 12, 40, 40}, "登录", "headerIcon", "authNavigate", Json("login"))
                          : addStyledButton(scene, {1020, 12, 40, 40}, "账号与安全", "headerIcon", "accountSecurity",
                                            Json("login"));
  account.icon = "mac-account";
  UiButton& settings = addStyledButton(scene, {1064, 12, 40, 40}, "本机设置", "headerIcon", "navigate", Json("settings"));
  settings.icon = "v15-imgIconSettings";

  buildLocalCard(scene, view, has_fixed_pin);

  scene.drawText({416, 116, 668, 40}, "连接其他电脑", 28, true, "ink", 0, 1);
  const std::string device_error = jsonString(view, "deviceError", "");
  scene.drawText({416, 166, 668, 22},
                 device_error.empty() ? std::string("输入对方的 6 位连接码，或者直接点下面你自己的电脑。") : device_error,
                 14, false, "muted", 0, 1);
  const char* connect_action = signed_out ? "entryConnect" : "connectCode";
  UiTextField& field = scene.addTextField({416, 211, 444, 68}, "directoryCode",
                                          jsonString(view, "pendingDirectoryCode", ""), "输入 6 位连接码", false);
  field.numeric = true;
  field.maxLength = 6;
  field.fontSize = 28;
  field.mono = true;
  field.submitAction = connect_action;
  addStyledButton(scene, {876, 218, 100, 54}, "连接", "primary", connect_action, Json());
  scene.drawText({416, 310, 668, 30}, "我的设备", 20, true, "ink", 0, 1);

  if (signed_out) {
    const UiRect card{416, 360, 668, 222};
    scene.fillRect(card, "surface", 16, true, 1, false);
    scene.pushOrigin(card);
    scene.drawText({32, 40, 604, 30}, "登录后，你的电脑会显示在这里", 20, true, "ink", 0, 1);
    scene.drawText({32, 84, 604, 22}, "以后不用再输连接码，点一下卡片就能连接。", 14, false, "muted", 0, 1);
    addStyledButton(scene, {32, 138, 180, 44}, "登录 / 注册", "primary", "authNavigate", Json("login"));
    scene.popOrigin();
    return;
  }

  float top = 354;
  if (!jsonStringEmpty(view, "pin")) {
    addStyledButton(scene, {416, 350, 668, 36}, "有人请求连接本机 · 查看配对码", "selected", "showPIN", Json());
    top = 398;
  }
  const Json::Items& devices = view.get("devices").items();
  const int count = static_cast<int>(devices.size());
  const int rows = (count + 1) / 2;
  scene.beginScrollArea({416, top, 672, kListBottom - top}, std::max(rows * 194.0f, kListBottom - top), "devices");
  if (count == 0) {
    scene.drawText({0, 10, 620, 32}, view.getBool("loading", false) ? "正在获取你的设备…" : "当前账号下暂无其他设备", 16,
                   false, "muted", 0, 1);
  }
  const std::string recent_id = jsonString(view, "recentDeviceID", "");
  const bool in_call = view.getBool("inCall", false);
  for (int i = 0; i < count; ++i) buildDeviceCard(scene, devices[i], i, recent_id, in_call);
  scene.endScrollArea();
}

}  // namespace tvl
