// The "permissions" page: whether the resident service is installed and running, whether remote
// input reaches the lock screen, and whether the program starts at sign-in.
#include "app/ui/pages/page_builders.h"
#include "app/ui/pages/page_helpers.h"

namespace tvl {

namespace {

void cardFrame(UiScene& scene, const UiRect& card, const char* icon, const char* title, const char* description) {
  scene.fillRect(card, "surface", 16, true, 1, false);
  scene.pushOrigin(card);
  scene.drawIcon({24, 24, 26, 26}, icon, true);
  scene.drawText({24, 74, 460, 30}, title, 20, true, "ink", 0, 1);
  scene.drawText({24, 110, 460, 40}, description, 14, false, "muted");
}

}  // namespace

void buildHostReadinessPage(UiScene& scene, const Json& view) {
  const Json& service = view.get("hostService");
  const bool installed = service.getBool("installed", false);
  const bool running = service.getBool("running", false);
  const bool launch_at_login = view.getBool("launchAtLogin", false);

  drawPageHeading(scene, 40, "本机常驻 · 按需开启", "准备好接收远程访问",
                  "登录后即可查看设备。仅在允许其他设备访问本机时，才需要配置以下项目。");

  cardFrame(scene, {40, 216, 508, 266}, "6-1137-imgGroup", "常驻服务", "以系统服务在后台保持被控端在线，开机自动拉起。");
  if (running) {
    scene.drawBadge({24, 156, 82, 28}, "运行中", "green");
  } else if (installed) {
    scene.drawBadge({24, 156, 82, 28}, "已安装", "amber");
  } else {
    scene.drawBadge({24, 156, 82, 28}, "未安装", "amber");
  }
  if (installed) {
    addStyledButton(scene, {24, 200, 220, 42}, "卸载常驻服务", "secondary", "uninstallService", Json());
  } else {
    addStyledButton(scene, {24, 200, 220, 42}, "安装常驻服务", "primary", "installService", Json());
  }
  addStyledButton(scene, {256, 200, 228, 42}, "重新检测", "quiet", "checkPermissions", Json());
  scene.popOrigin();

  cardFrame(scene, {572, 216, 508, 266}, "6-1137-imgGroup1", "远程输入", "允许远程鼠标点击和键盘输入；服务模式下可在锁屏界面远程解锁。");
  scene.drawBadge({24, 156, 82, 28}, "已就绪", "green");
  scene.drawText({24, 200, 460, 40},
                 running ? "由 systemd 下的服务拉起的被控端以 root 运行，锁屏时也能远程解锁。"
                         : "普通运行时，远程锁屏解锁不可用；安装常驻服务可解除。",
                 12, false, "muted");
  scene.popOrigin();

  const UiRect login_card{40, 498, 1040, 92};
  scene.fillRect(login_card, "surface", 16, true, 1, false);
  scene.pushOrigin(login_card);
  scene.drawText({24, 22, 900, 22}, "登录电脑后自动启动", 14, false, "ink", 0, 1);
  scene.drawText({24, 50, 900, 20}, "让本机在后台保持在线；之后可随时关闭。安装常驻服务后由服务负责启动。", 12, false, "muted", 0, 1);
  UiButton& toggle = scene.addButton({974, 34, 42, 24}, "自动启动", kStyleToggle, "toggleLogin", Json());
  toggle.on = launch_at_login;
  scene.popOrigin();

  const std::string message = jsonString(view, "permissionMessage", "");
  scene.noticeCard({40, 606, 1040, 78}, "安装或卸载服务需要管理员权限",
                   message.empty() ? std::string("点击“安装常驻服务”会弹出桌面的管理员确认。服务安装后会自动以 --host "
                                                 "方式启动被控端；手动打开的 Tovrela 窗口仍可作为控制端使用。")
                                   : message,
                   "blue");

  addStyledButton(scene, {40, 700, 192, 42}, "重新检测", "primary", "checkPermissions", Json());
  addStyledButton(scene, {244, 700, 240, 42}, "稍后设置，仅作控制端", "secondary", "navigate", Json("home"));
  addStyledButton(scene, {496, 700, 192, 42}, "打开程序所在文件夹", "quiet", "revealApp", Json());
}

}  // namespace tvl
