// The "hostPairing" page: who asks to connect, the pairing code to give them, how long it holds,
// and the way to refuse.
#include "app/ui/pages/page_builders.h"
#include "app/ui/pages/page_helpers.h"

namespace tvl {

void buildHostPairingPage(UiScene& scene, const Json& view) {
  const bool pin_fixed = view.getBool("pinFixed", false);
  const bool hide_pin = view.getBool("hidePin", false);
  const std::string pin = jsonString(view, "pin", "");

  const UiRect card{40, 84, 600, 518};
  scene.fillRect(card, "surface", 16, true, 1, false);
  scene.pushOrigin(card);
  scene.drawText({32, 32, 536, 18}, "有人请求连接本机", 12, false, "blue");
  scene.drawText({32, 58, 536, 45}, peerNameOr(view, "同账号设备") + " 想访问这台电脑", 30, true, "ink", 0, 1);
  scene.drawText({32, 112, 536, 22}, "本机：" + pageDeviceName(view) + "  ·  请求来自同一账号", 14, false, "muted", 0, 1);
  scene.noticeCard({32, 160, 536, 78}, "配对即授权查看屏幕和操作电脑",
                   pin_fixed ? "本机已设置固定配对码，请只提供给你信任的人；泄露后请立即更换。"
                             : "请只将配对码提供给你认识并信任的人。",
                   "amber");

  const UiRect code_box{32, 274, 536, 148};
  scene.fillRect(code_box, "subtle", 16, false, 1, false);
  scene.pushOrigin(code_box);
  scene.drawText({24, 20, 300, 18}, pin_fixed ? "本机固定配对码 · 仅向可信设备提供" : "本次配对码 · 仅向可信设备提供", 12, false,
                 "muted", 0, 1);
  if (pin_fixed) scene.drawBadge({330, 14, 0, 26}, "固定码", "blue");
  if (hide_pin) {
    scene.drawText({24, 50, 488, 48}, "••••••", 34, true, "ink", 0, 1);
  } else if (pin.empty()) {
    scene.drawText({24, 50, 488, 48}, "等待验证", 34, true, "ink", 0, 1);
  } else {
    scene.drawText({24, 50, 488, 48}, pin, 34, true, "ink", 0, 1, true);
  }
  scene.drawText({24, 110, 488, 18},
                 pin_fixed ? "长期有效，不会自动过期  ·  可在“本机与访问”中更换，或改回每次随机的临时码"
                           : "有效期 2 分钟；配对成功后自动隐藏",
                 12, false, "muted", 0, 1);
  scene.popOrigin();

  addStyledButton(scene, {32, 442, 256, 42}, "拒绝连接", "danger", "cancelCall", Json());
  if (pin_fixed) {
    addStyledButton(scene, {300, 442, 256, 42}, "复制配对码", "secondary", "copyPIN", Json());
  } else {
    addStyledButton(scene, {300, 442, 256, 42}, hide_pin ? "显示配对码" : "隐藏配对码", "secondary", "hidePIN", Json());
  }
  scene.popOrigin();

  scene.drawIcon({688, 226, 30, 32}, "6-1336-imgGroup", true);
  scene.drawText({688, 288, 392, 30}, "你始终掌握访问权", 20, true, "ink");
  if (pin_fixed) {
    scene.drawText({688, 340, 392, 150},
                   "固定配对码由你在“本机与访问”中指定，用于无人值守时的首次配对。\n\n"
                   "配对成功后，对方可再次直接连接。你可以随时断开当前连接，或在“信任设备”中撤销访问。",
                   14, false, "muted");
    addStyledButton(scene, {688, 500, 260, 42}, "前往本机与访问 · 更换配对码", "secondary", "navigate", Json("settings"));
  } else {
    scene.drawText({688, 340, 392, 110}, "配对成功后，对方可再次直接连接。\n\n你可以随时断开当前连接，或在“信任设备”中撤销访问。",
                   14, false, "muted");
  }
  scene.noticeCard({688, pin_fixed ? 556.0f : 462.0f, 392, 100}, "离开此页不会拒绝请求",
                   "返回设备列表后，对方仍可在 2 分钟内完成配对；首页会持续提示“有人请求连接本机”。", "blue");
}

}  // namespace tvl
