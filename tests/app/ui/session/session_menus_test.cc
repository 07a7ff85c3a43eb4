#include "app/ui/session/session_menus.h"

#include <gtest/gtest.h>

#include "tests/app/ui/session/session_fixture.h"

namespace tvl {
namespace {

const MenuItem* findItem(const std::vector<MenuItem>& items, int id) {
  for (const MenuItem& item : items) {
    if (item.id == id && !item.separator) return &item;
    if (const MenuItem* inner = findItem(item.submenu, id)) return inner;
  }
  return nullptr;
}

class SessionMenusTest : public test_support::TempKnownFolders {
 protected:
  SessionRecorder rec;
};

TEST_F(SessionMenusTest, EncoderProfile) {
  struct Case {
    int w, h, fps, kbps;
    std::vector<std::string> sent;
    std::string status;
  } cases[] = {
      {1920, 0, 30, 4000, {}, ""},
      {0, 0, 30, 4000, {"cfg:enc=0,0,30,4000"}, "正在应用 原始分辨率@30fps / 4000kbps..."},
      {1280, 720, 0, 4000, {}, ""},
      {1280, 720, 24, 0, {}, ""},
      {1280, 720, 24, 2000, {"cfg:enc=1280,720,24,2000"}, "正在应用 1280x720@24fps / 2000kbps..."},
  };
  for (const Case& c : cases) {
    rec.messages.clear();
    sessionOverlay().statusText.clear();
    sendEncoderProfile(c.w, c.h, c.fps, c.kbps);
    EXPECT_EQ(rec.messages, c.sent) << c.w << "x" << c.h;
    EXPECT_EQ(sessionOverlay().statusText, c.status) << c.w << "x" << c.h;
  }
  // The status shows even when the send is refused.
  rec.sendResult = false;
  sendEncoderProfile(800, 600, 10, 100);
  EXPECT_EQ(sessionOverlay().statusText, "正在应用 800x600@10fps / 100kbps...");
}

TEST_F(SessionMenusTest, QualityMenu) {
  HostView& view = hostView();
  view.encoderWidth = 1920;
  view.encoderHeight = 1080;
  view.encoderFps = 30;
  view.encoderKbps = 4000;
  std::vector<MenuItem> items = buildQualityMenu();
  EXPECT_FALSE(findItem(items, 1)->checked);
  EXPECT_TRUE(findItem(items, 2)->checked);
  view.fitActive = true;
  items = buildQualityMenu();
  EXPECT_FALSE(findItem(items, 2)->checked);
  actOnQualityMenu(3);
  EXPECT_EQ(rec.messages, (std::vector<std::string>{"cfg:fit=off", "cfg:enc=1920,1080,60,8000"}));
  actOnQualityMenu(4);
  EXPECT_TRUE(sessionOverlay().panelShown);
}

TEST_F(SessionMenusTest, DisplayMenu) {
  HostView& view = hostView();
  std::vector<MenuItem> items = buildDisplayMenu();
  EXPECT_EQ(items[0].text, "正在读取对方的显示器…");
  EXPECT_TRUE(items[0].disabled);
  EXPECT_EQ(findItem(items, 203), nullptr);
  view.screens = {{4, "显示器 1 (主屏)"}, {9, "显示器 2"}};
  view.screenId = 9;
  view.winMoveCap = true;
  items = buildDisplayMenu();
  EXPECT_FALSE(findItem(items, 100)->checked);
  EXPECT_TRUE(findItem(items, 101)->checked);
  EXPECT_TRUE(findItem(items, 200)->checked);
  EXPECT_FALSE(findItem(items, 203)->disabled);
  actOnDisplayMenu(100);
  actOnDisplayMenu(203);
  EXPECT_EQ(rec.messages, (std::vector<std::string>{"scr:set=4", "win:move=9"}));
  EXPECT_EQ(sessionOverlay().statusText, "正在把对方前台窗口移到当前屏幕...");
  view.fitActive = true;
  actOnDisplayMenu(202);
  EXPECT_EQ(rec.messages.back(), "cfg:fit=off");
  sessionState().authorised = false;
  items = buildDisplayMenu();
  EXPECT_TRUE(findItem(items, 202)->disabled);
  EXPECT_TRUE(findItem(items, 203)->disabled);
}

TEST_F(SessionMenusTest, KeyboardMenuLayoutsAndShortcuts) {
  hostView().layouts =
      Json::parse(R"([{"id":"us","name":"英语","cur":false},{"id":"py","name":"拼音","cur":true},{"cur":1}])");
  MenuChoices choices;
  std::vector<MenuItem> items = buildKeyboardMenu(&choices);
  const MenuItem& sub = items.back();
  EXPECT_EQ(sub.text, "对方输入法\t拼音");
  ASSERT_EQ(sub.submenu.size(), 3u);
  EXPECT_EQ(sub.submenu[2].text, "?");
  EXPECT_FALSE(sub.submenu[2].checked);  // only a true bool checks the item
  actOnKeyboardMenu(100, choices);
  actOnKeyboardMenu(102, choices);
  EXPECT_EQ(rec.messages, (std::vector<std::string>{"ime:set=us", "ime:set="}));

  hostView().layouts = Json();
  items = buildKeyboardMenu(&choices);
  EXPECT_EQ(items.size(), 5u);

  actOnKeyboardMenu(3, choices);  // Ctrl+Shift+Esc to a Windows-like peer
  EXPECT_EQ(rec.keys, (std::vector<KeySent>{{0x11, true, 2},
                                            {0x10, true, 3},
                                            {0x1B, true, 3},
                                            {0x1B, false, 3},
                                            {0x10, false, 2},
                                            {0x11, false, 0}}));
  rec.keyResult = 4;
  actOnKeyboardMenu(1, choices);
  EXPECT_EQ(sessionOverlay().toastText, "快捷键发送失败，请检查键盘控制和连接状态");
}

TEST_F(SessionMenusTest, ExtrasMenuPrivacyAndLock) {
  MenuChoices choices;
  std::vector<MenuItem> items = buildExtrasMenu(&choices);
  // Privacy state unknown.
  EXPECT_EQ(findItem(items, 1)->text, "关闭隐私屏（等待对方确认）");
  EXPECT_TRUE(findItem(items, 1)->disabled);
  EXPECT_EQ(findItem(items, 3)->text, "锁定对方屏幕\t对方版本不支持");
  EXPECT_TRUE(findItem(items, 3)->disabled);
  sessionOverlay().privacy.available = true;
  items = buildExtrasMenu(&choices);
  EXPECT_FALSE(findItem(items, 1)->disabled);
  actOnExtrasMenu(1, choices);
  EXPECT_EQ(rec.messages, std::vector<std::string>{"prv:set=0"});

  struct Case {
    int lockCap;
    bool pending;
    std::string suffix;
    bool enabled;
  } locks[] = {{-1, false, "\t对方版本不支持", false}, {0, false, "\t对方未开启", false},
               {1, false, "", true},                 {1, true, "", false},
               {2, false, "", false}};
  for (const Case& c : locks) {
    hostView().lockCap = c.lockCap;
    hostView().lockRequestPending = c.pending;
    items = buildExtrasMenu(&choices);
    EXPECT_EQ(findItem(items, 4)->text, "解锁对方屏幕" + c.suffix) << c.lockCap;
    EXPECT_EQ(!findItem(items, 4)->disabled, c.enabled) << c.lockCap;
  }
  rec.messages.clear();
  hostView().lockCap = 1;
  hostView().lockRequestPending = false;
  rec.sendResult = false;
  actOnExtrasMenu(3, choices);
  EXPECT_EQ(rec.messages, std::vector<std::string>{"lock:screen"});
  EXPECT_TRUE(hostView().lockRequestPending);
  EXPECT_EQ(sessionOverlay().toastText, "正在锁定对方屏幕…");
}

TEST_F(SessionMenusTest, ExtrasMenuDialogs) {
  MenuChoices choices;
  auto dialogItem = [&](const std::vector<MenuItem>& items) { return items[5]; };
  EXPECT_EQ(dialogItem(buildExtrasMenu(&choices)).text, "对方的系统弹窗\t对方版本不支持");
  hostView().dialogs = Json::parse("[]");
  EXPECT_EQ(dialogItem(buildExtrasMenu(&choices)).text, "对方的系统弹窗\t没有");
  const std::string text36(36, 'a');
  hostView().dialogs = Json::parse(R"([{"id":"d1","text":")" + text36 +
                                   R"(","password":true,"buttons":["允许","取消","Don’t Allow",3]},)"
                                   R"({"id":"d2","text":"","app":"系统设置","buttons":"x"}])");
  const std::vector<MenuItem> items = buildExtrasMenu(&choices);
  EXPECT_EQ(items[5].text, "对方弹窗：" + text36);
  ASSERT_EQ(items[5].submenu.size(), 4u);
  EXPECT_EQ(items[5].submenu[0].text, "允许（自动填对方开机密码）");
  EXPECT_EQ(items[5].submenu[1].text, "取消");
  EXPECT_EQ(items[5].submenu[2].text, "Don’t Allow");
  EXPECT_EQ(items[5].submenu[3].text, "?（自动填对方开机密码）");
  EXPECT_EQ(items[6].text, "对方弹窗：系统设置");
  EXPECT_TRUE(items[6].submenu.empty());
  actOnExtrasMenu(1000, choices);
  actOnExtrasMenu(1001, choices);
  EXPECT_EQ(rec.messages, (std::vector<std::string>{"dlg:act=d1,0,1", "dlg:act=d1,1,0"}));

  EXPECT_EQ(dialogMenuTitle(std::string(36, 'x'), "app"), std::string(36, 'x'));
  std::string chinese37;
  for (int i = 0; i < 37; ++i) chinese37 += "字";
  EXPECT_EQ(dialogMenuTitle(chinese37, "app"), chinese37.substr(0, 36 * 3) + "…");
}

TEST_F(SessionMenusTest, PrivacyErrorTexts) {
  EXPECT_EQ(privacyErrorText("busy"), "正在切换,请稍候再试");
  EXPECT_EQ(privacyErrorText("driver-missing"), "被控端没有安装虚拟屏驱动");
  EXPECT_EQ(privacyErrorText("odd-code"), "odd-code");
}

TEST_F(SessionMenusTest, TrayMenuAndTooltip) {
  std::vector<std::string> calls;
  TrayHooks& hooks = trayHooks();
  hooks.showMainWindow = [&] { calls.push_back("show"); };
  hooks.homeAction = [&](const std::string& a) { calls.push_back("action " + a); };
  hooks.navigate = [&](const std::string& p) { calls.push_back("page " + p); };
  hooks.connectCode = [] { return std::string("123 456 789"); };
  hooks.setClipboardText = [&](const std::string& t) { calls.push_back("clip " + t); };
  hooks.balloon = [&](const std::string& title, const std::string&) { calls.push_back("balloon " + title); };
  hooks.quit = [&](const std::string& r) { calls.push_back("quit " + r); };
  sessionState().inCall = false;

  std::vector<MenuItem> items = buildTrayMenu();
  EXPECT_EQ(findItem(items, 49002)->text, "恢复远程访问");
  EXPECT_TRUE(findItem(items, 49009)->disabled);
  ASSERT_NE(findItem(items, 49003), nullptr);
  hooks.allowAccess = [] { return true; };
  hooks.runningAsSystem = [] { return true; };
  items = buildTrayMenu();
  EXPECT_EQ(findItem(items, 49002)->text, "暂停远程访问");
  EXPECT_EQ(findItem(items, 49003), nullptr);

  // Without a home controller the actions fall back to showing the main window.
  actOnTrayMenu(49005);
  actOnTrayMenu(49002);
  hooks.hasHomeController = [] { return true; };
  actOnTrayMenu(49005);
  actOnTrayMenu(49006);
  actOnTrayMenu(49007);
  actOnTrayMenu(49003);
  EXPECT_EQ(calls, (std::vector<std::string>{"show", "clip 123 456 789", "balloon 本机连接码已复制", "page revoke",
                                             "show", "action checkPermissions", "show", "quit tray"}));

  hooks.deviceId = [] { return std::string(200, '7'); };
  hooks.runningAsSystem = nullptr;
  const std::string tip = trayTooltipText();
  EXPECT_EQ(tip.substr(0, std::string("Tovrela · 离线 · ").size()), "Tovrela · 离线 · ");
  EXPECT_EQ(utf16Length(tip), 127u);
  sessionState().inCall = true;
  EXPECT_EQ(trayTooltipText().substr(0, std::string("Tovrela · 远控会话中").size()), "Tovrela · 远控会话中");

  std::vector<std::string> icon;
  hooks.setIconPresent = [&](bool present) { icon.push_back(present ? "add" : "delete"); };
  hooks.setTooltip = [&](const std::string&) { icon.push_back("tip"); };
  hooks.hostModeStart = [] { return true; };
  hooks.runningAsSystem = [] { return true; };
  updateTrayIcon();  // root host: not wanted, and it starts absent
  hooks.runningAsSystem = [] { return false; };
  updateTrayIcon();
  updateTrayIcon();
  EXPECT_EQ(icon, (std::vector<std::string>{"add", "tip", "tip"}));
}

class SessionMenuWindowTest : public SessionWindowFixture {};

TEST_F(SessionMenuWindowTest, ToolbarMenusTrackModallyUnderTheirButton) {
  SessionOverlayState& s = sessionOverlay();
  setToolbarShown(true);
  std::string menu_during;
  bool modal_during = false;
  int anchor_x = 0;
  int toolbar_x = 0;
  int ignored = 0;
  s.toolbar->clientToScreen(0, 0, &toolbar_x, &ignored);
  setMenuTrackerForTesting([&](NativeWindow&, const std::vector<MenuItem>&, int x, int) {
    menu_during = s.openMenu;
    modal_during = s.modalUiOpen;
    anchor_x = x;
    return 201;
  });
  handleSessionAction("displayMenu", Json());
  EXPECT_EQ(menu_during, "displayMenu");
  EXPECT_TRUE(modal_during);
  EXPECT_EQ(anchor_x - toolbar_x, 129);
  EXPECT_FALSE(s.modalUiOpen);
  EXPECT_TRUE(s.openMenu.empty());
  EXPECT_TRUE(s.nativeSize);  // id 201: original size
}

}  // namespace
}  // namespace tvl
