// The "trust" page: the devices that may reach this computer without pairing, and the way to clear
// them all (confirmed on the "revoke" page).
#include <algorithm>

#include "app/ui/pages/page_builders.h"
#include "app/ui/pages/page_helpers.h"

namespace tvl {

void buildTrustedDevicesPage(UiScene& scene, const Json& view) {
  const Json::Items& entries = view.get("trusted").items();
  const int count = static_cast<int>(entries.size());
  const float content_height = std::max(116.0f * count + 80, 214.0f);

  drawPageHeading(scene, 256, "安全与授权", "信任设备", "以下设备可以免配对访问本机。你可以随时撤销访问。");
  scene.beginScrollArea({256, 228, 824, 214}, content_height, "trust");
  scene.fillRect({0, 0, 824, content_height}, "surface", 16, true, 1, false);
  if (count == 0) {
    scene.drawText({24, 30, 776, 60}, "还没有已配对设备\n首次连接并完成配对后，设备会显示在这里。", 16, false, "muted");
  }
  for (int i = 0; i < count; ++i) {
    const Json& entry = entries[i];
    const float y = 116.0f * i;
    std::string title = jsonString(entry, "name", "");
    if (title.empty()) title = jsonString(entry, "id", "");
    scene.drawIcon({28, y + 30, 26, 25}, "6-1564-imgGroup1", true);
    scene.drawText({74, y + 24, 620, 30}, title, 20, true, "ink", 0, 1);
    scene.drawText({74, y + 60, 700, 18}, jsonString(entry, "detail", "已完成设备配对"), 12, false, "muted", 0, 1);
  }
  UiButton& clear = addStyledButton(scene, {24, std::max(116.0f * count, 146.0f), 200, 42}, "清除已配对设备", "danger",
                                    "navigate", Json("revoke"));
  clear.enabled = count > 0;
  scene.endScrollArea();

  scene.noticeCard({256, 462, 824, 78}, "清除后，当前连接将立即结束", "所有已配对设备的下一次访问，都需要重新输入配对码。", "blue");
  addStyledButton(scene, {256, 560, 176, 42}, "返回我的设备", "secondary", "navigate", Json("home"));
}

}  // namespace tvl
