// The "settings" page: one scrolling card of rows about this computer, and the account line under
// it.
#include "app/ui/pages/page_builders.h"
#include "app/ui/pages/page_helpers.h"

namespace tvl {

namespace {

void addToggle(UiScene& scene, SettingsRowCursor& cursor, const char* label, const char* action, bool on) {
  UiButton& toggle = scene.addButton({698, cursor.y + 20, 42, 24}, label, kStyleToggle, action, Json());
  toggle.on = on;
  cursor.y += cursor.rowHeight;
}

}  // namespace

void buildSettingsPage(UiScene& scene, const Json& view) {
  const bool fixed_pin = !jsonStringEmpty(view, "fixedPin");
  const Json& service = view.get("hostService");
  const bool running = service.getBool("running", false);
  const bool installed = service.getBool("installed", false);
  const bool remote_unlock = view.getBool("remoteUnlock", false);
  const std::string email = jsonString(view.get("user"), "email", "");

  scene.drawText({180, 70, 760, 40}, "本机设置", 28, true, "ink", 0, 1);
  scene.beginScrollArea({180, 124, 760, 612}, 872, "settings");
  scene.fillRect({0, 0, 760, 768}, "surface", 16, true, 1, false);

  SettingsRowCursor rows;
  addSettingsRow(scene, rows, "电脑名称", "其他电脑上看到的名字");
  UiTextField& name = scene.addTextField({360, rows.y + 12, 244, 40}, "name", pageDeviceName(view), "为这台电脑命名", false);
  name.maxLength = 80;
  addSettingsRowButton(scene, rows, "保存", "saveSettings", Json(), "secondary");

  addSettingsRow(scene, rows, "本机连接码", "•••  •••（在首页显示 / 复制）· 觉得被别人看到了就换一个");
  addSettingsRowButton(scene, rows, "重新生成", "regenerateCode", Json(), "secondary");

  addSettingsRow(scene, rows, "配对码", fixed_pin ? "使用固定配对码 · 6 位数字" : "未设置，无法连接本机");
  addSettingsRowButton(scene, rows, fixed_pin ? "修改" : "设置", "editPairingCode", Json(), "secondary");

  addSettingsRow(scene, rows, "允许远程连接", "关掉后任何人都连不上这台电脑");
  addToggle(scene, rows, "允许远程连接", "toggleAccess", view.getBool("allowAccess", false));

  addSettingsRow(scene, rows, "远程结束后自动锁屏", "对方断开后立即锁定本机");
  addToggle(scene, rows, "远程结束后自动锁屏", "toggleAutoLock", view.getBool("autoLockOnEnd", false));

  addSettingsRow(scene, rows, "登录电脑后自动启动", "在后台保持在线");
  addToggle(scene, rows, "登录电脑后自动启动", "toggleLogin", view.getBool("launchAtLogin", false));

  addSettingsRow(scene, rows, "常驻服务",
                 running     ? "运行中：锁屏时也能连接、能远程解锁"
                 : installed ? "已安装但没有运行"
                             : "未安装：锁屏后无法远程操作");
  addSettingsRowButton(scene, rows, "管理", "navigate", Json("permissions"), "secondary");

  addSettingsRow(scene, rows, "远程锁屏解锁", remote_unlock ? "已开启：控制本机的人可以锁定 / 解锁屏幕" : "未开启");
  addSettingsRowButton(scene, rows, remote_unlock ? "更改" : "开启", "editRemoteUnlock", Json(), "secondary");

  const std::string recv_dir = jsonString(view, "recvDir", "");
  addSettingsRow(scene, rows, "收到的文件存到", recv_dir.empty() ? std::string("下载") : recv_dir);
  addSettingsRowButton(scene, rows, "更改", "recvDir", Json(), "secondary");

  addSettingsRow(scene, rows, "信任设备",
                 wideFormat("%d 台设备可以免配对连接本机", static_cast<int>(view.get("trusted").size())));
  addSettingsRowButton(scene, rows, "管理", "navigate", Json("trust"), "secondary");

  addSettingsRow(scene, rows, "帮助与诊断", "连接状态与日志位置");
  addSettingsRowButton(scene, rows, "打开", "navigate", Json("help"), "secondary");

  addSettingsRow(scene, rows, "软件更新", jsonString(view, "appVersion", ""));
  addSettingsRowButton(scene, rows, "检查更新", "checkUpdates", Json(), "secondary");

  const float y = rows.y + 16;
  if (email.empty()) {
    scene.drawText({4, y + 12, 400, 20}, "未登录：登录后可以看到同一账号下的电脑", 13, false, "muted", 0, 1);
    addStyledButton(scene, {616, y + 4, 124, 36}, "登录", "secondary", "openLogin", Json()).fontSize = 13;
  } else {
    scene.drawText({4, y + 12, 400, 20}, email, 13, false, "muted", 0, 1);
    addStyledButton(scene, {468, y + 4, 132, 36}, "账号与安全", "secondary", "accountSecurity", Json()).fontSize = 13;
    addStyledButton(scene, {616, y + 4, 124, 36}, "退出登录", "danger", "logout", Json()).fontSize = 13;
  }
  scene.endScrollArea();
}

}  // namespace tvl
