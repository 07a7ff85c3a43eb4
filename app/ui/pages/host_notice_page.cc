// The "cleared" and "hiddenPIN" confirmations: one centred card with icon, texts and two buttons.
#include "app/ui/pages/page_builders.h"
#include "app/ui/pages/page_helpers.h"

namespace tvl {

void buildHostNoticePage(UiScene& scene, const Json& /*view*/, const std::string& screen) {
  struct Button {
    const char* label;
    const char* style;
    const char* action;
    const char* payload;
  };
  struct Variant {
    const char* icon;
    const char* eyebrow;
    const char* title;
    const char* body;
    Button left;
    Button right;
  };
  static const Variant kCleared = {"6-2038-imgGroup", "访问已撤销", "已清除全部配对设备",
                                   "当前会话已结束，任何设备再次访问本机都需要重新配对。",
                                   {"返回本机管理", "secondary", "navigate", "settings"},
                                   {"回到我的设备", "primary", "navigate", "home"}};
  static const Variant kHiddenPin = {"6-2060-imgGroup", "保护配对码", "配对码已隐藏",
                                     "只有你主动展示配对码，可信的控制端才能完成首次授权。",
                                     {"重新显示配对码", "primary", "hidePIN", "settings"},
                                     {"拒绝连接", "danger", "cancelCall", "home"}};
  const Variant& variant = screen == "cleared" ? kCleared : kHiddenPin;

  constexpr float kHeight = 344;
  const UiRect card{240, 84 + (620 - kHeight) / 2, 640, kHeight};
  scene.fillRect(card, "surface", 16, true, 1, false);
  scene.pushOrigin(card);
  scene.drawIcon({40, 40, 40, 40}, variant.icon, true);
  scene.drawText({40, 104, 560, 18}, variant.eyebrow, 12, false, "blue");
  scene.drawText({40, 146, 560, 45}, variant.title, 30, true, "ink", 0, 1);
  scene.drawText({40, 215, 560, 42}, variant.body, 14, false, "muted");
  addStyledButton(scene, {40, kHeight - 82, 272, 42}, variant.left.label, variant.left.style, variant.left.action,
                  Json(variant.left.payload));
  addStyledButton(scene, {324, kHeight - 82, 272, 42}, variant.right.label, variant.right.style, variant.right.action,
                  Json(variant.right.payload));
  scene.popOrigin();
}

}  // namespace tvl
