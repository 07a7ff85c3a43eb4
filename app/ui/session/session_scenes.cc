#include "app/ui/session/session_scenes.h"

#include <algorithm>
#include <cmath>

namespace tvl {
namespace {

std::string peerName(const Json& state) {
  const Json& name = state.get("peerName");
  return name.isString() ? name.asString() : "远程电脑";
}

Json option(const char* title, Json value) {
  Json entry = Json::object();
  entry["title"] = Json(title);
  entry["value"] = std::move(value);
  return entry;
}

}  // namespace

bool jsonIsEmpty(const Json& value) {
  if (value.isArray() || value.isObject()) return value.size() == 0;
  return true;
}

void buildSessionToolbarScene(UiScene& scene, const Json& state, float width) {
  const float m = width / 706;
  scene.background = "dark";
  scene.drawText({20 * m, 15, 98 * m, 20}, peerName(state), 14, true, "surface", 0, 1);
  const bool authorized = state.getBool("authorized", false);
  const Json& latency_value = state.get("latency");
  const long long latency =
      latency_value.isNumber() && std::isfinite(latency_value.number())
          ? static_cast<long long>(latency_value.number())
          : 0;
  std::string status = "重连中";
  if (authorized) {
    scene.drawIcon({20 * m, 42, 6 * m, 6}, "c2-status", false);
    if (latency <= 0) {
      status = "已连接";
    } else {
      status = std::to_string(latency) + (latency <= 200 ? " ms · 流畅" : " ms · 较慢");
    }
  }
  scene.drawText({31 * m, 36, 90 * m, 18}, status, 12, false, "surface", 0, 1);
  scene.fillRect({122 * m, 16.5f, 1 * m, 36}, "surface", 0, false, 0.18f, false);
  scene.fillRect({513 * m, 16.5f, 1 * m, 36}, "surface", 0, false, 0.18f, false);

  struct Tool {
    const char* id;
    const char* action;
    const char* label;
    bool needsAuthorization;
  };
  const bool pinned = state.getBool("pinned", false);
  const Tool tools[] = {
      {"display", "displayMenu", "显示器", false}, {"quality", "qualityMenu", "画质", true},
      {"keyboard", "keyboardMenu", "键盘", true},  {"file", "fileMenu", "文件", false},
      {"sound", "mute", "声音", false},            {"more", "extrasMenu", "更多", false},
      {"pin", "pinBar", pinned ? "已固定" : "固定", false},
      {"full", "fullscreen", "全屏", false},
  };
  const Json unmuted(!state.getBool("muted", false));
  for (int i = 0; i < 8; ++i) {
    const float x = i < 6 ? 129.0f + 64 * i : 520.0f + 56 * (i - 6);
    const float w = i < 6 ? 58 : 50;
    UiButton& button =
        scene.addButton({x * m, 8, w * m, 53}, tools[i].label, kStyleToolbarTile, tools[i].action,
                        unmuted);
    button.icon = std::string("c2-") + tools[i].id;
    button.fontSize = 12;
    button.enabled = !tools[i].needsAuthorization || authorized;
  }
  scene.addButton({632 * m, 10.5f, 64 * m, 48}, "断开", kStyleDisconnect, "endCall", Json());
}

void buildChoiceRow(UiScene& scene, float y, const std::string& title, const Json& options,
                    const Json& current, const std::string& action, bool enabled) {
  scene.drawText({20, y, 310, 18}, title, 12, false, "muted");
  const int n = static_cast<int>(options.isArray() || options.isObject() ? options.size() : 0);
  const int k = std::max(n, 1);
  const int w = (316 - 6 * k) / k;
  if (!options.isArray()) return;
  int j = 0;
  for (const Json& entry : options.items()) {
    const Json payload = entry.get("value");
    const bool selected = payload == current;
    const Json& title_value = entry.get("title");
    UiButton& button = scene.addButton(
        {20.0f + (w + 6) * j, y + 24, static_cast<float>(w), 34},
        title_value.isString() ? title_value.asString() : std::string(),
        selected ? kStylePrimary : kStyleQuiet, action, payload);
    button.fontSize = 11;
    button.enabled = enabled;
    ++j;
  }
}

void buildSessionPanelScene(UiScene& scene, const Json& state) {
  const bool authorized = state.getBool("authorized", false);
  scene.background = "surface";
  scene.drawText({20, 23, 310, 28}, "远程控制", 18, true, "ink");
  scene.drawText({20, 66, 310, 38},
                 peerName(state) + " · " + (authorized ? "已连接" : "等待授权") +
                     "\n再次点「更多设置」收起",
                 11, false, "muted");

  const Json screens = state.get("screens").isArray() ? state.get("screens") : Json::array();
  if (screens.size() <= 4) {
    Json options = screens;
    if (screens.size() == 0) {
      options = Json::array();
      options.mutableItems().push_back(option("等待显示器信息", Json(-1)));
    }
    buildChoiceRow(scene, 116, "显示器", options, state.get("screenID"), "selectScreen",
                   authorized && screens.size() > 0);
  } else {
    scene.drawText({20, 116, 310, 18}, "显示器", 12, false, "muted");
    std::string label = "显示器";
    for (const Json& screen : screens.items()) {
      if (screen.get("value") == state.get("screenID")) {
        const Json& title = screen.get("title");
        label = title.isString() ? title.asString() : std::string();
      }
    }
    scene.addButton({20, 140, 310, 34}, label + "  ›  下一个显示器", kStyleQuiet, "nextScreen",
                    Json())
        .enabled = authorized;
  }

  auto options = [](std::initializer_list<std::pair<const char*, Json>> list) {
    Json result = Json::array();
    for (const auto& [title, value] : list) result.mutableItems().push_back(option(title, value));
    return result;
  };
  buildChoiceRow(scene, 186, "分辨率",
                 options({{"原生", Json("0x0")}, {"720p", Json("1280x720")},
                          {"1080p", Json("1920x1080")}}),
                 state.get("resolution"), "resolution", authorized);
  buildChoiceRow(scene, 256, "帧率",
                 options({{"15", Json(15)}, {"24", Json(24)}, {"30", Json(30)}, {"60 fps", Json(60)}}),
                 state.get("fps"), "fps", authorized);
  buildChoiceRow(scene, 326, "码率",
                 options({{"2 Mbps", Json(2000)}, {"4 Mbps", Json(4000)}, {"8 Mbps", Json(8000)}}),
                 state.get("kbps"), "bitrate", authorized);
  buildChoiceRow(scene, 396, "画面缩放",
                 options({{"适应窗口", Json(false)}, {"原始大小", Json(true)}}),
                 state.get("nativeSize"), "scale", true);

  const bool pending = state.getBool("privacyPending", false);
  scene.drawText({20, 466, 310, 18}, "隐私屏（被控端）", 12, false, "muted");
  scene.addButton({20, 490, 150, 34},
                  pending ? "切换中…" : state.getBool("privacyNext", false) ? "开启" : "关闭",
                  kStyleQuiet, "privacy", Json())
      .enabled = authorized && state.getBool("privacyAvailable", false);
  scene.addButton({180, 490, 150, 34}, "检测", kStyleQuiet, "privacyQuery", Json()).enabled =
      authorized && !pending;

  scene.fillRect({20, 536, 310, 36}, "subtle", 6, false, 1, false);
  const Json& status = state.get("status");
  scene.drawText({28, 545, 294, 18}, status.isString() ? status.asString() : "等待远端画面", 11,
                 false, "muted", 0, 1);

  const bool muted = state.getBool("muted", false);
  struct Action {
    UiRect rect;
    int style;
    const char* label;
    const char* action;
    Json payload;
    bool enabled;
  };
  const Action actions[] = {
      {{20, 584, 98, 36}, muted ? kStylePrimary : kStyleSecondary, muted ? "取消静音" : "静音远端",
       "mute", Json(!muted), true},
      {{124, 584, 100, 36}, kStyleSecondary, "粘贴文本", "paste", Json(), authorized},
      {{230, 584, 100, 36}, kStyleDanger, "断开连接", "endCall", Json(), true},
      {{20, 630, 310, 36}, kStyleQuiet, "输入文字到对方…", "typeText", Json(), authorized},
      {{20, 676, 310, 36}, kStyleQuiet, "发送文件给对方…", "sendFile", Json(), authorized},
  };
  for (const Action& entry : actions) {
    UiButton& button = scene.addButton(entry.rect, entry.label, entry.style, entry.action,
                                       entry.payload);
    button.fontSize = 12;
    button.enabled = entry.enabled;
  }
}

void buildToastScene(UiScene& scene, const std::string& text) {
  scene.background = "dark";
  scene.drawIcon({17.5f, 18.33f, 13, 9.67f}, "6-2082-imgGroup20", false);
  scene.drawText({44, 14, 258, 20}, text, 13, false, "surface", 0, 1);
  scene.addButton({352, 7, 32, 34}, "×", kStyleQuiet, "dismissToast", Json());
}

void buildMoveWindowBarScene(UiScene& scene, const std::string& label, bool can_move) {
  scene.background = "blue";
  const float x = can_move ? 112 : 0;
  scene.addButton({0, 0, 460 - x, 34}, label, kStylePrimary, "focusSwitch", Json()).fontSize = 13;
  if (can_move) {
    scene.addButton({460 - x, 0, x, 34}, "移到当前屏幕", kStyleDark, "moveFrontWindow", Json())
        .fontSize = 13;
  }
}

}  // namespace tvl
