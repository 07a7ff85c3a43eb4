// The "help" page: account, signaling and resident-service state, what the service is for, and
// where the log files are.
#include "app/ui/pages/page_builders.h"
#include "app/ui/pages/page_helpers.h"

namespace tvl {

void buildHelpPage(UiScene& scene, const Json& view) {
  const Json& user = view.get("user");
  const bool signed_in = (user.isObject() || user.isArray()) && user.size() > 0;
  const bool online = view.getBool("online", false);
  const bool service_running = view.get("hostService").getBool("running", false);

  drawPageHeading(scene, 256, "遇到问题时", "帮助与诊断", "先检查账号与常驻服务，再查看本地日志。");

  const UiRect status_card{256, 228, 824, 344};
  scene.fillRect(status_card, "surface", 16, true, 1, false);
  scene.pushOrigin(status_card);
  struct Row {
    const char* label;
    bool state;
    const char* yes;
    const char* no;
  };
  const Row rows[] = {
      {"账号登录", signed_in, "已登录", "未登录"},
      {"信令服务器", online, "已连接", "未连接"},
      {"常驻服务", service_running, "运行中", "未运行"},
  };
  for (int i = 0; i < 3; ++i) {
    const float offset = 44.0f * i;
    scene.drawText({24, 28 + offset, 500, 22}, rows[i].label, 14, false, "ink");
    scene.drawBadge({620, 24 + offset, 90, 28}, rows[i].state ? rows[i].yes : rows[i].no,
                    rows[i].state ? "green" : "amber");
  }
  scene.fillRect({24, 156, 776, 1}, "line", 0, false, 1, false);
  scene.drawText({24, 178, 776, 30}, "常驻服务与输入", 20, true, "ink");
  scene.drawText({24, 224, 776, 48},
                 "安装常驻服务后，被控端由 systemd 下的服务以 root 身份启动，开机自动上线，\n"
                 "远程输入也能作用于锁屏界面（远程锁屏解锁）。",
                 14, false, "muted");
  addStyledButton(scene, {24, 278, 200, 42}, "检查常驻服务", "primary", "navigate", Json("permissions"));
  addStyledButton(scene, {236, 278, 200, 42}, "返回我的设备", "secondary", "navigate", Json("home"));
  scene.popOrigin();

  const UiRect log_box{256, 592, 824, 132};
  scene.fillRect(log_box, "subtle", 16, false, 1, false);
  scene.pushOrigin(log_box);
  scene.drawText({20, 20, 760, 22}, "本地日志位置", 14, false, "ink");
  scene.drawText({20, 50, 600, 54}, jsonString(view, "logDir", "") + "\n分享日志前，请检查并移除密钥与其他敏感信息。", 12,
                 false, "muted");
  addStyledButton(scene, {630, 46, 170, 42}, "打开日志文件夹", "secondary", "logs", Json());
  scene.popOrigin();
}

}  // namespace tvl
