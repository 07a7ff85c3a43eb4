#include "app/shell/app_hooks.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "app/core/app_config.h"
#include "app/core/json.h"
#include "app/transfer/transfer_util.h"
#include "app/ui/toolkit/popup_menu.h"

namespace tvl {

namespace {

constexpr int kDisconnectButton = 1001;

}  // namespace

bool applyAccountTurnCredentials(const Json& turn, AppConfig* config) {
  const Json& user = turn.get("username");
  const Json& password = turn.get("password");
  if (!user.isString() || !password.isString() || user.asString().empty() || password.asString().empty()) {
    return false;
  }
  config->turnUsername = user.asString();
  config->turnPassword = password.asString();
  return true;
}

std::string remoteUnlockNotice(bool secret_stored, bool service_running, bool running_as_system) {
  if (!secret_stored) return "已关闭远程锁屏解锁";
  if (service_running || running_as_system) return "已开启远程锁屏解锁";
  return "已保存。远程解锁需要常驻服务（在本机设置里安装）";
}

std::string decodeBase64Text(std::string_view text) {
  std::string out;
  if (text.empty() || !decodeBase64(text, &out)) return {};
  return out;
}

double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool onlineOrParked(bool online, bool parked) { return online || parked; }

bool peerReachable(int peer_number, const std::vector<int>& online_peers, bool parked, bool online) {
  if (std::find(online_peers.begin(), online_peers.end(), peer_number) != online_peers.end()) return true;
  return parked && !online;
}

bool confirmDisconnect(WindowSystem& system, NativeWindow* owner, const std::string& peer_name) {
  const std::string name = peer_name.empty() ? "远程电脑" : peer_name;
  // "继续操作" first: the default.
  const int answer = taskDialog(owner, system, "Tovrela", "断开与「" + name + "」的连接？",
                                "断开后这个窗口会关闭，回到 Tovrela 首页。对方电脑上的程序不会被关掉。",
                                {{kIdCancel, "继续操作"}, {kDisconnectButton, "断开"}});
  return answer == kDisconnectButton;
}

}  // namespace tvl
