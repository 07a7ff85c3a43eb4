// Page actions: settings, access switches, codes, connecting, pairing, the host service and the
// core's session events.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <sstream>

#include <gtest/gtest.h>

#include "app/core/app_settings.h"
#include "app/home/local_settings.h"
#include "app/home/service_script.h"
#include "app/ui/pages/connect_code.h"
#include "platform/known_folders.h"
#include "tests/app/home/home_test_support.h"

// Xlib last: its macros clash with names in the headers above.
#include <X11/Xlib.h>

namespace tvl {
namespace {

using tvl_test::HomeTest;
using tvl_test::okAnswer;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(HomeTest, SettingsFormChecksNameAndPinBeforeWriting) {
  makeController();
  controller_->start();
  struct Case {
    std::string name;
    std::string pin;
    const char* message;
    const char* storedPin;  // nullptr: nothing written
  };
  const std::string name80(80, 'n');
  const Case cases[] = {
      {"   ", "", "请输入 1–80 个字符的设备名称。", nullptr},
      {std::string(81, 'n'), "", "请输入 1–80 个字符的设备名称。", nullptr},
      {std::string(80, 'n') + "     ", "", "请输入 1–80 个字符的设备名称。", nullptr},
      {"书房", "12345a", "配对码必须是 6 位数字。清空后本机无法被连接。", nullptr},
      {"书房", "12345", "配对码必须是 6 位数字。清空后本机无法被连接。", nullptr},
      {"书房", "1234567", "配对码必须是 6 位数字。清空后本机无法被连接。", nullptr},
      {name80, " 123456 ", "设置已保存", "123456"},
      {"  书房 ", "", "设置已保存", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + "|" + c.pin);
    const auto before = readSettingString("PairingPin");
    controller_->saveSettings(c.name, c.pin);
    EXPECT_EQ(message(), c.message);
    if (c.storedPin) {
      EXPECT_EQ(readSettingString("PairingPin"), std::optional<std::string>(c.storedPin));
    } else {
      EXPECT_EQ(readSettingString("PairingPin"), before);
    }
  }
  EXPECT_EQ(readSettingString("DeviceName"), std::optional<std::string>("书房"));
  // The stored empty PIN wins over the configuration file's.
  controller_->settings.configPairingPin = "654321";
  EXPECT_EQ(controller_->pairingPin(), "");
}

TEST_F(HomeTest, MalformedStoredPinGivesNoPinAtAll) {
  settings_.configPairingPin = "654321";
  makeController();
  EXPECT_EQ(controller_->pairingPin(), "654321");
  ASSERT_TRUE(writeSettingString("PairingPin", "12345a"));
  EXPECT_EQ(controller_->pairingPin(), "");
}

TEST_F(HomeTest, PinChangeEndsAHostedSessionOnly) {
  makeController();
  controller_->start();
  core_.inCall = true;
  core_.controller = true;
  controller_->saveSettings("书房", "111111");
  EXPECT_EQ(core_.count("endSession"), 0);
  core_.controller = false;
  controller_->saveSettings("书房", "222222");
  EXPECT_EQ(core_.count("endSession"), 1);
  controller_->saveSettings("书房", "222222");
  EXPECT_EQ(core_.count("endSession"), 1);
}

TEST_F(HomeTest, NameChangeWhileOnlineAndIdleReannouncesTheMachine) {
  signIn();
  scriptOnlineService(R"({"devices":[]})");
  makeController();
  controller_->start();
  ASSERT_TRUE(waitForRequests("POST /v1/devices/register", 1));
  ASSERT_TRUE(pump([&] { return core_.count("goOnline") == 1; }));
  setField("name", "新名字");
  controller_->navigate("settings");
  setField("name", "新名字");
  act("saveSettings");
  ASSERT_TRUE(waitForRequests("POST /v1/devices/register", 2));
  ASSERT_TRUE(pump([&] { return core_.count("goOnline") == 2; }));
  EXPECT_TRUE(core_.called("goOnline " + relay_->localUrl() + " key-access-1 新名字"));
  EXPECT_EQ(core_.count("goOffline"), 1);
  EXPECT_EQ(Json::parse(service_.requests("POST /v1/devices/register")[1].body).get("name"), Json("新名字"));
}

TEST_F(HomeTest, AccessSwitchesAndPause) {
  makeController();
  controller_->start();
  controller_->navigate("paused");
  act("pause");  // no AllowAccess value counts as off
  EXPECT_TRUE(readSettingBool("AllowAccess", false));
  EXPECT_EQ(screen(), "settings");
  EXPECT_TRUE(core_.called("refreshTray 1"));

  core_.inCall = true;
  core_.controller = true;
  act("toggleAccess", Json(false));
  EXPECT_EQ(core_.count("endSession"), 0);
  core_.controller = false;
  act("toggleAccess", Json(true));
  act("pause");
  EXPECT_EQ(core_.count("endSession"), 1);
  EXPECT_EQ(screen(), "paused");
  EXPECT_FALSE(view().getBool("allowAccess", true));

  act("toggleAutoLock", Json(true));
  EXPECT_EQ(message(), "已开启：远程结束后自动锁屏");
  EXPECT_TRUE(readSettingBool("AutoLockOnEnd", false));
}

TEST_F(HomeTest, LaunchAtLoginWritesTheUsersAutostartEntry) {
  makeController();
  controller_->start();
  act("toggleLogin", Json(false));
  EXPECT_EQ(message(), "自动启动设置已保存");
  act("toggleLogin", Json(true));
  EXPECT_EQ(message(), "自动启动设置已保存");
  const std::string entry = config_ + "/autostart/Tovrela.desktop";
  EXPECT_EQ(launchAtLoginEntryPath(), entry);
  const std::string text = readFile(entry);
  EXPECT_NE(text.find("Exec=\"" + *platform::executablePath() + "\" --host\n"), std::string::npos) << text;
  EXPECT_TRUE(view().getBool("launchAtLogin", false));
  EXPECT_TRUE(readSettingBool("LoginStart", false));
  act("toggleLogin", Json(false));
  EXPECT_FALSE(view().getBool("launchAtLogin", true));
  EXPECT_FALSE(readSettingBool("LoginStart", true));
  EXPECT_EQ(launchAtLoginExec("/opt/a \"b\"/$x\\y"), "\"/opt/a \\\"b\\\"/\\$x\\\\\\\\y\" --host");

  // Root acting for the console user writes that user's entry, owned by that user.
  const std::string console = root_ + "/console-config";
  ASSERT_EQ(mkdir(console.c_str(), 0700), 0);
  ASSERT_EQ(chown(console.c_str(), 4321, 4321), 0);
  user_.root = true;
  user_.consoleFolder = console;
  ASSERT_TRUE(setLaunchAtLogin(true));
  struct stat info;
  ASSERT_EQ(stat((console + "/autostart/Tovrela.desktop").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 4321u);

  // A link planted in place of the user's autostart folder sends nothing elsewhere.
  const std::string elsewhere = root_ + "/elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), (console + "/autostart.link").c_str()), 0);
  ASSERT_EQ(rename((console + "/autostart").c_str(), (console + "/autostart.old").c_str()), 0);
  ASSERT_EQ(rename((console + "/autostart.link").c_str(), (console + "/autostart").c_str()), 0);
  EXPECT_FALSE(setLaunchAtLogin(true));
  EXPECT_NE(stat((elsewhere + "/Tovrela.desktop").c_str(), &info), 0);
  ASSERT_EQ(rename((console + "/autostart.old/Tovrela.desktop").c_str(), (elsewhere + "/Tovrela.desktop").c_str()), 0);
  EXPECT_FALSE(setLaunchAtLogin(false));
  EXPECT_EQ(stat((elsewhere + "/Tovrela.desktop").c_str(), &info), 0);
  user_.root = false;
}

TEST_F(HomeTest, ConnectCodeRegenerationNeverRepeatsTheCodeInUse) {
  makeController();
  controller_->start();
  const std::string current = localConnectCode(tvl_test::kHomeDeviceId);
  confirm_ = false;
  draws_ = {42};
  act("regenerateCode");
  EXPECT_EQ(draws_.size(), 1u);
  confirm_ = true;
  draws_ = {static_cast<uint32_t>(std::stoul(current)) + 1000000u * 7, 42};
  act("regenerateCode");
  EXPECT_EQ(readSettingString("ConnectCode"), std::optional<std::string>("000042"));
  EXPECT_EQ(message(), "已换成新的连接码；登录后同步给你的其他电脑");
  // A failing generator leaves the code unchanged.
  draws_.clear();
  act("regenerateCode");
  EXPECT_EQ(readSettingString("ConnectCode"), std::optional<std::string>("000042"));
  act("copyDirectoryCode");
  EXPECT_TRUE(core_.called("copyToClipboard 000042"));
  EXPECT_EQ(message(), "本机连接码已复制");
}

TEST_F(HomeTest, ConnectByCodeMatchesTheDeviceList) {
  signIn();
  scriptOnlineService(R"({"devices":[
    {"id":"aaaa","name":"书房台式机","online":true,"connectable":true,"peer_id":7,"connect_code":"111111"},
    {"id":"bbbb","name":"客厅笔记本","online":false,"peer_id":8,"connect_code":"222222"},
    {"id":"cccc","name":"办公室","online":true,"connectable":true,"peer_id":9,"connect_code":"333333"},
    {"id":"dddd","name":"备用","online":true,"connectable":true,"peer_id":10,"connect_code":"333333"}]})");
  makeController();
  controller_->start();
  ASSERT_TRUE(pump([&] { return view().get("devices").size() == 4; }));
  struct Case {
    std::string typed;
    const char* message;
  };
  const Case cases[] = {
      {"12345", "请输入 6 位数字连接码"},
      {"333333", "连接码重复，请选择设备卡片"},
      {localConnectCode(tvl_test::kHomeDeviceId), "这是本机的连接码"},
      {"999999", "当前账号中没有此连接码"},
      {"222222", "设备暂不可连接"},
  };
  for (const Case& c : cases) {
    setField("directoryCode", c.typed);
    act("connectCode");
    EXPECT_EQ(message(), c.message) << c.typed;
    EXPECT_EQ(screen(), "home");
  }
  EXPECT_EQ(core_.count("callPeer"), 0);
  core_.inCall = true;
  setField("directoryCode", " 111111 ");
  act("connectCode");
  EXPECT_EQ(message(), "设备暂不可连接");
  core_.inCall = false;
  act("connectCode");
  EXPECT_TRUE(core_.called("callPeer 7 书房台式机"));
  EXPECT_EQ(screen(), "connecting");
  EXPECT_EQ(view().get("connectingDeviceID"), Json("aaaa"));
  EXPECT_EQ(view().get("pendingDirectoryCode"), Json("111111"));
}

TEST_F(HomeTest, CodeTypedWhileSignedOutIsDialledAfterSignInOnTheHomePage) {
  makeController();
  controller_->start();
  setField("directoryCode", "111111");
  act("connectCode");
  EXPECT_EQ(screen(), "login");
  EXPECT_EQ(message(), "登录后连接 111 111");
  EXPECT_EQ(view().get("pendingConnectCode"), Json("111111"));

  scriptOnlineService(R"({"devices":[
    {"id":"aaaa","name":"书房台式机","online":true,"connectable":true,"peer_id":7,"connect_code":"111111"}]})");
  service_.script("POST /v1/auth/password", {okAnswer(tvl_test::signInAnswer("access-1"))});
  setField("email", "ann@example.com");
  setField("password", "secret-password");
  act("passwordLogin");
  EXPECT_TRUE(view().getBool("emailBusy", false));
  ASSERT_TRUE(pump([&] { return core_.count("callPeer") == 1; }));
  EXPECT_TRUE(core_.called("callPeer 7 书房台式机"));
  EXPECT_TRUE(view().get("pendingConnectCode").isNull());
  EXPECT_EQ(screen(), "connecting");
}

TEST_F(HomeTest, EntryConnectKeepsTheCodeWithoutDialling) {
  makeController();
  controller_->start();
  setField("directoryCode", "12a");
  act("entryConnect");
  EXPECT_EQ(message(), "请输入 6 位设备连接码");
  setField("directoryCode", "123456");
  act("entryConnect");
  EXPECT_EQ(screen(), "login");
  EXPECT_EQ(view().get("pendingDirectoryCode"), Json("123456"));
  EXPECT_TRUE(view().get("pendingConnectCode").isNull());
}

TEST_F(HomeTest, CardCallsAndTheirFailures) {
  makeController();
  controller_->start();
  const Json device = Json::parse(R"({"id":"aaaa","name":"书房","peer_id":7,"trusted":1})");
  act("retryCall");
  EXPECT_EQ(screen(), "failed");
  EXPECT_EQ(view().get("error"), Json("设备尚未上线，请刷新设备列表后重试。"));
  core_.reachable = false;
  act("connect", device);
  EXPECT_EQ(view().get("error"), Json("对方已离线，请刷新设备列表。"));
  EXPECT_EQ(view().get("peerTrusted"), Json(true));
  core_.reachable = true;
  core_.callResult = false;
  act("retryCall");
  EXPECT_EQ(view().get("error"), Json("连接请求未能发出，请刷新设备列表后重试。"));
  core_.callResult = true;
  act("connect", Json::parse(R"({"id":"big","peer_id":1e12})"));
  EXPECT_TRUE(core_.called("callPeer 0 "));
  act("connect", Json::parse(R"({"id":"x","peer_id":3})"));
  EXPECT_EQ(screen(), "connecting");
  EXPECT_EQ(view().get("peerName"), Json("远程电脑"));
  act("cancelCall");
  EXPECT_EQ(core_.count("endSession"), 1);
  EXPECT_EQ(screen(), "entry");
  act("Connect", device);
  EXPECT_EQ(screen(), "entry");
}

TEST_F(HomeTest, PinEntryAndHostPinDisplay) {
  makeController();
  controller_->start();
  act("submitPIN", Json("123456"));
  EXPECT_EQ(core_.count("submitPairingPin"), 0);
  core_.inCall = true;
  core_.controller = true;
  controller_->showPairingScreen();
  EXPECT_EQ(screen(), "pairing");
  EXPECT_TRUE(core_.called("showMainWindow"));
  act("submitPIN", Json("12345"));
  EXPECT_EQ(view().get("error"), Json("请输入 6 位数字配对码。"));
  setField("pin", " 654321 ");
  act("submitPIN", Json());
  EXPECT_TRUE(core_.called("submitPairingPin 654321"));
  EXPECT_EQ(screen(), "connecting");

  core_.controller = false;
  controller_->setPeerName("");
  EXPECT_EQ(view().get("peerName"), Json("同账号设备"));
  controller_->showHostPairing("482913", false);
  EXPECT_EQ(screen(), "hostPairing");
  act("hidePIN");
  EXPECT_EQ(screen(), "hiddenPIN");
  act("hidePIN", Json("settings"));
  EXPECT_EQ(screen(), "hostPairing");
  act("copyPIN");
  EXPECT_TRUE(core_.called("copyToClipboard 482913"));
  EXPECT_EQ(message(), "配对码已复制");
  controller_->navigate("settings");
  controller_->closeHostPairing();
  EXPECT_EQ(screen(), "settings");
  EXPECT_TRUE(view().get("pin").isNull());
  act("hidePIN");
  EXPECT_EQ(screen(), "entry");
  act("copyPIN");
  EXPECT_EQ(message(), "当前没有待提供的配对码");
}

TEST_F(HomeTest, ThePinFieldKeepsTheFocusOnceItHasIt) {
  // Keys typed at the PIN field as soon as it has the focus all land in it: bringing the window
  // forward (which moves the focus to the window) happens before the field is focused.
  makeController();
  controller_->start();
  core_.inCall = true;
  core_.controller = true;
  Display* display = system_->display();
  auto focusInPinField = [&] {
    tvl::TextField* pin = host_->textFieldControl("pin");
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    return pin != nullptr && focus == pin->window().id();
  };
  bool fieldHadFocus = false;
  controller_->callbacks.showMainWindow = [&] {
    fieldHadFocus = fieldHadFocus || focusInPinField();
    window_->show();
    window_->activate();
  };
  controller_->showPairingScreen();
  XSync(display, False);
  EXPECT_FALSE(fieldHadFocus) << "the window was brought forward while the PIN field had the focus";
  EXPECT_TRUE(focusInPinField());
}

TEST_F(HomeTest, SessionEventsFromTheCore) {
  makeController();
  controller_->start();
  controller_->onCallEnded(false);
  EXPECT_EQ(message(), "已断开与「对方电脑」的连接");
  EXPECT_TRUE(view().get("recentDeviceID").isNull());
  act("connect", Json::parse(R"({"id":"aaaa","name":"书房","peer_id":7})"));
  controller_->onCallEnded(true);
  EXPECT_EQ(screen(), "home");
  EXPECT_EQ(message(), "与「书房」的连接已断开");
  EXPECT_EQ(view().get("recentDeviceID"), Json("aaaa"));
  controller_->viewState["peerName"] = "";
  controller_->onCallEnded(false);
  EXPECT_EQ(message(), "已断开与「」的连接");
  advance(30);
  controller_->onTick();
  EXPECT_TRUE(view().get("recentDeviceID").isNull());

  controller_->showFailure("超时");
  EXPECT_EQ(screen(), "failed");
  EXPECT_EQ(view().get("error"), Json("超时"));
  controller_->showPairError();
  EXPECT_EQ(screen(), "pairError");
  controller_->onServerDisconnected(true);
  EXPECT_EQ(screen(), "disconnected");
  controller_->navigate("settings");
  controller_->onServerDisconnected(false);
  EXPECT_EQ(screen(), "settings");
  controller_->goHome();
  EXPECT_EQ(screen(), "entry");
}

TEST_F(HomeTest, TrustClearingAndTheTrustedList) {
  core_.trusted = {"t1", "t2"};
  makeController();
  controller_->start();
  EXPECT_EQ(view().get("trusted").size(), 2u);
  EXPECT_EQ(view().get("trusted").items()[0].get("name"), Json("t1"));
  core_.clearResult = false;
  act("clearTrust");
  EXPECT_EQ(screen(), "trust");
  EXPECT_EQ(message(), "清除配对记录失败，请检查当前用户对程序设置存储的访问权限后重试。");
  core_.clearResult = true;
  act("clearTrust");
  EXPECT_EQ(screen(), "cleared");
}

TEST_F(HomeTest, ServiceActionsReportTheScriptAndTheRealState) {
  makeController();
  controller_->start();
  script_result_ = false;
  act("installService");
  EXPECT_EQ(screen(), "permissions");
  EXPECT_EQ(view().get("permissionMessage"), Json("找不到服务脚本，或你取消了管理员授权。"));
  script_result_ = true;
  service_status_ = {true, true};
  act("installService");
  EXPECT_EQ(view().get("hostService"), Json::parse(R"({"installed":true,"running":true})"));
  EXPECT_NE(view().get("permissionMessage").asString().find("已执行安装脚本"), std::string::npos);
  act("uninstallService");
  EXPECT_EQ(view().get("permissionMessage"), Json("已执行卸载脚本。"));
  EXPECT_EQ(scripts_run_, (std::vector<bool>{true, true, false}));
  service_status_ = {};
  act("checkPermissions");
  EXPECT_EQ(view().get("hostService"), Json::parse(R"({"installed":false,"running":false})"));

  act("logs");
  act("revealApp");
  ASSERT_EQ(opened_.size(), 2u);
  EXPECT_EQ(opened_[0], settings_.logFolder);
  struct stat info;
  EXPECT_EQ(stat(settings_.logFolder.c_str(), &info), 0);
}

// The stand-in scripts run for real, as root, from a folder only root may change.
class ServiceScriptTest : public test_support::TempKnownFolders {
 protected:
  void SetUp() override {
    TempKnownFolders::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "the scripts run as root only when the test runs as root";
    folder_ = root_ + "/program";
    ASSERT_EQ(mkdir(folder_.c_str(), 0755), 0);
  }
  void writeScript(const std::string& name, const std::string& body, mode_t mode = 0755) {
    const std::string path = folder_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }
  std::string folder_;
};

TEST_F(ServiceScriptTest, ScriptsRunFromTheProgramFolder) {
  EXPECT_FALSE(runServiceScript(folder_, true));
  writeScript("install-service.sh", "pwd > ran-install\nexit 3\n");
  writeScript("uninstall-service.sh", "id -u > ran-uninstall\n");
  EXPECT_TRUE(runServiceScript(folder_, true));
  EXPECT_EQ(readFile(folder_ + "/ran-install"), folder_ + "\n");
  EXPECT_TRUE(runServiceScript(folder_, false));
  EXPECT_EQ(readFile(folder_ + "/ran-uninstall"), "0\n");
}

TEST_F(ServiceScriptTest, ScriptsOthersMayChangeAreRefused) {
  writeScript("install-service.sh", "touch ran\n", 0775);
  EXPECT_FALSE(runServiceScript(folder_, true));
  ASSERT_EQ(chmod((folder_ + "/install-service.sh").c_str(), 0755), 0);
  ASSERT_EQ(chmod(folder_.c_str(), 0777), 0);
  EXPECT_FALSE(runServiceScript(folder_, true));
  ASSERT_EQ(chmod(folder_.c_str(), 0755), 0);
  ASSERT_EQ(chown((folder_ + "/install-service.sh").c_str(), 4321, 4321), 0);
  EXPECT_FALSE(runServiceScript(folder_, true));
  struct stat info;
  EXPECT_NE(stat((folder_ + "/ran").c_str(), &info), 0);
}

TEST_F(ServiceScriptTest, AScriptStillRunningAfterTheWaitCountsAsRun) {
  // The script cannot finish before the test opens its gate.
  const std::string gate = folder_ + "/gate";
  ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
  writeScript("install-service.sh", "read line < gate\ntouch finished\n");
  EXPECT_TRUE(runServiceScript(folder_, true, 100));
  struct stat info;
  EXPECT_NE(stat((folder_ + "/finished").c_str(), &info), 0);
  {
    std::ofstream open_gate(gate);
    open_gate << "go\n";
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (stat((folder_ + "/finished").c_str(), &info) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(stat((folder_ + "/finished").c_str(), &info), 0);
}

}  // namespace
}  // namespace tvl
