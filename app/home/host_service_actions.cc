// Installing and removing the host service, and asking the service manager about it.
#include "app/home/home_controller.h"

namespace tvl {

void HomeController::installService(bool install) {
  const bool ok = env.runServiceScript && env.runServiceScript(install);
  refreshHostServiceStatus();
  if (!ok) {
    viewState["permissionMessage"] = "找不到服务脚本，或你取消了管理员授权。";
  } else if (install) {
    viewState["permissionMessage"] = "已执行安装脚本。若服务未运行，请查看程序目录 logs\\tovrelasvc.log。";
  } else {
    viewState["permissionMessage"] = "已执行卸载脚本。";
  }
  navigate("permissions");
}

void HomeController::refreshHostServiceStatus() {
  HostServiceStatus status;
  if (env.queryHostService) status = env.queryHostService();
  hostServiceStatus = Json{{"installed", status.exists}, {"running", status.exists && status.running}};
  hostServiceCheckedAt = now();
}

}  // namespace tvl
