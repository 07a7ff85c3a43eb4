// The "pairing" page: the controller types the PIN that the host shows.
#include "app/ui/pages/page_builders.h"
#include "app/ui/pages/page_helpers.h"

namespace tvl {

void buildPairingPinPage(UiScene& scene, const Json& view) {
  const std::string peer = peerNameOr(view, "对方电脑");
  const std::string error = jsonString(view, "error", "");

  const UiRect card{40, 166, 440, 344};
  scene.fillRect(card, "bluesoft", 16, false, 1, false);
  scene.pushOrigin(card);
  scene.drawIcon({32, 32, 30, 32}, "6-1299-imgGroup", true);
  scene.drawText({32, 88, 376, 90}, "第一次连接，\n先确认是你。", 30, true, "ink");
  scene.drawText({32, 196, 376, 30}, peer, 20, true, "ink", 0, 1);
  scene.drawText({32, 240, 376, 72}, "配对后，这台电脑将成为对方的信任设备。之后可直接访问，直到对方撤销信任。", 14, false,
                 "muted");
  scene.popOrigin();

  scene.drawText({528, 84, 552, 18}, "首次设备授权", 12, false, "blue");
  scene.drawText({528, 112, 552, 45}, "输入对方的配对码", 30, true, "ink");
  scene.drawText({528, 172, 552, 22}, "请查看 " + peer + " 上显示的 6 位配对码。", 14, false, "muted", 0, 1);
  scene.drawText({528, 240, 552, 21}, "6 位配对码", 14, false, "ink");
  UiTextField& field = scene.addTextField({528, 270, 552, 46}, "pin", "", "·  ·  ·  ·  ·  ·", false);
  field.numeric = true;
  field.maxLength = 6;
  field.fontSize = 22;
  field.mono = true;
  field.submitAction = "submitPIN";
  field.autofocus = true;
  if (error.empty()) {
    scene.drawText({528, 330, 552, 36}, "配对码仅在被控电脑临时显示。请勿发送给陌生人。", 12, false, "muted");
  } else {
    scene.drawText({528, 330, 552, 36}, error, 12, false, "red");
  }
  scene.noticeCard({528, 382, 552, 78}, "尚未获得访问权限", "此时无法看到对方桌面，也无法操作对方电脑。", "blue");
  addStyledButton(scene, {528, 484, 264, 42}, "配对并连接", "primary", "submitPIN", Json());
  addStyledButton(scene, {804, 484, 264, 42}, "取消", "secondary", "cancelCall", Json());
}

}  // namespace tvl
