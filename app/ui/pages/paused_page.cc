// The "paused" page: remote access to this computer is paused; resume it or go back.
#include "app/ui/pages/page_builders.h"
#include "app/ui/pages/page_helpers.h"

namespace tvl {

void buildPausedPage(UiScene& scene, const Json& /*view*/) {
  drawPageHeading(scene, 256, "访问状态", "本机远程访问已暂停", "其他设备暂时无法连接此电脑；你仍可连接其他在线设备。");
  const UiRect card{256, 228, 824, 269};
  scene.fillRect(card, "ambersoft", 16, false, 1, false);
  scene.pushOrigin(card);
  scene.drawIcon({32, 36, 16, 26}, "6-1640-imgGroup1", true);
  scene.drawText({32, 96, 760, 30}, "暂停期间，本机不接受远程访问", 20, true, "ink", 0, 1);
  scene.drawText({32, 136, 760, 22}, "本机共享已停止。恢复后，已信任设备可再次连接。", 14, false, "muted", 0, 1);
  addStyledButton(scene, {32, 195, 200, 42}, "恢复远程访问", "primary", "pause", Json());
  scene.popOrigin();
  addStyledButton(scene, {256, 517, 200, 42}, "连接其他设备", "secondary", "navigate", Json("home"));
}

}  // namespace tvl
