// Every main-window page without a builder of its own: "connecting" while a call is placed, and a
// centred status card for the outcomes ("failed", "ended", "disconnected", "pairError", "revoke";
// any other name looks like "failed").
#include "app/ui/pages/connect_code.h"
#include "app/ui/pages/page_builders.h"
#include "app/ui/pages/page_helpers.h"

namespace tvl {

namespace {

void buildConnectingPage(UiScene& scene, const Json& view, const std::string& peer) {
  scene.drawImage({320, 178, 480, 270}, deviceCardImage(jsonString(view, "connectingDeviceID", "")));
  scene.addSpinner({538, 291, 44, 44}, "surface");
  scene.drawText({320, 472, 480, 40}, "正在连接 " + peer + "…", 27, true, "ink", 1, 1);
  scene.drawText({320, 518, 480, 42},
                 view.getBool("peerTrusted", false) ? "已信任，无需再次输入配对码。" : "首次连接需要在对方电脑上查看配对码。",
                 14, false, "muted", 1);
  scene.drawText({320, 566, 480, 22}, "✓ 找到设备     ·     建立加密通道     ·     对方确认", 14, false, "muted", 1, 1);
  addStyledButton(scene, {480, 606, 160, 44}, "取消连接", "secondary", "cancelCall", Json());
}

}  // namespace

void buildConnectionStatusPage(UiScene& scene, const Json& view, const std::string& screen) {
  const std::string peer = peerNameOr(view, "对方电脑");
  if (screen == "connecting") {
    buildConnectingPage(scene, view, peer);
    return;
  }
  const bool revoke = screen == "revoke";
  const bool pair_error = screen == "pairError";
  const bool ended = screen == "ended";
  const bool disconnected = screen == "disconnected";

  const float width = revoke ? 600 : 640;
  const float height = revoke ? 410 : pair_error ? 507 : 465;
  const UiRect card{(1120 - width) / 2, (620 - height) / 2 + 84, width, height};
  const float text_width = width - 80;
  scene.fillRect(card, "surface", 16, true, 1, false);
  scene.pushOrigin(card);
  scene.drawIcon({42, 44, 40, 40}, revoke ? "6-1616-imgGroup" : ended ? "6-1988-imgGroup" : "6-1707-imgGroup", true);

  std::string eyebrow = "连接未完成";
  std::string title = "暂时无法连接这台电脑";
  std::string body = jsonString(view, "error", "");
  if (body.empty()) body = "请确认对方已联网，并处于唤醒状态。";
  const char* notice_token = "amber";
  const char* notice_title = "仍然无法连接？";
  const char* notice_body = "检查对方是否暂停了远程访问，或打开帮助与诊断查看日志位置。";
  const char* first_label = "再次连接";
  const char* first_style = "primary";
  const char* first_action = "retryCall";
  const char* second_label = "返回设备列表";
  const char* second_style = "secondary";
  const char* second_action = "navigate";
  if (ended) {
    eyebrow = "会话已结束";
    title = "已断开" + peer;
    body = "对方已停止共享屏幕和接收输入。本机与远程电脑均回到在线待命状态。";
    notice_token = "green";
    notice_title = "信任关系仍保留";
    notice_body = "下次连接同一设备时，无需再次输入配对码。";
  } else if (disconnected) {
    eyebrow = "连接已中断";
    title = "与 " + peer + " 失去连接";
    body = "远程画面已隐藏，输入已停止发送。请确认双方网络后重试。";
    notice_title = "网络已断开";
    notice_body = "连接恢复前，不显示旧画面为“在线”，也不继续发送键盘或鼠标操作。";
    first_label = "重新连接";
  } else if (pair_error) {
    eyebrow = "首次设备授权";
    title = "配对未完成";
    body = "请核对被控电脑上的 6 位配对码。配对码可能不正确或已过期。";
    notice_title = "保护你的设备";
    notice_body = "连续多次失败会暂时限制重试，请稍后重新连接。";
    first_label = "重新连接并配对";
    second_label = "取消连接";
    second_action = "cancelCall";
  } else if (revoke) {
    eyebrow = "撤销远程访问";
    title = "清除所有已配对设备？";
    body = "此操作会立即结束当前远程连接。";
    first_label = "取消";
    first_style = "secondary";
    first_action = "navigate";
    second_label = "清除并断开连接";
    second_style = "danger";
    second_action = "clearTrust";
  }

  scene.drawText({40, 104, text_width, 18}, eyebrow, 12, false, "blue");
  scene.drawText({40, 134, text_width, 45}, title, 30, true, "ink", 0, 1);
  scene.drawText({40, 192, text_width, 44}, body, 14, false, "muted");
  if (revoke) {
    scene.drawText({40, 240, text_width, 44}, "已配对设备将不再自动获得访问权限。下次连接时，需要在本机重新配对授权。", 14, false,
                   "muted");
  } else {
    scene.noticeCard({40, 281, text_width, 78}, notice_title, notice_body, notice_token);
  }

  const float button_y = revoke ? 326 : 383;
  const float button_width = revoke ? 248 : 272;
  addStyledButton(scene, {40, button_y, button_width, 42}, first_label, first_style, first_action, Json("trust"));
  addStyledButton(scene, {button_width + 52, button_y, button_width, 42}, second_label, second_style, second_action,
                  Json("home"));
  if (pair_error) {
    scene.drawText({40, 449, text_width, 18}, "配对码过期时：请重新连接，在被控电脑查看新的配对码。", 12, false, "muted");
  }
  scene.popOrigin();
}

}  // namespace tvl
