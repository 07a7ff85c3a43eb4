#include "app/core/controller_replies.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "app/core/session_state.h"
#include "app/core/text_protocol.h"
#include "tests/support/temp_known_folders.h"

namespace tvl {
namespace {

std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// A cursor record with a shape of `width` x `height` whose pixels are `fill` repeated.
std::string cursorRecord(int shape_id, int width, int height, size_t pixel_bytes, bool visible = true,
                         int hot_x = 0, int hot_y = 0) {
  std::string pixels(pixel_bytes, '\x7f');
  return "cursor:10|20|" + std::string(visible ? "1" : "0") + "|" + std::to_string(shape_id) + "|" +
         std::to_string(width) + "|" + std::to_string(height) + "|" + std::to_string(hot_x) + "|" +
         std::to_string(hot_y) + "|" + base64(pixels);
}

class ControllerRepliesTest : public test_support::TempKnownFolders {
 protected:
  void SetUp() override {
    TempKnownFolders::SetUp();
    hostView() = HostView();
    sessionState() = SessionState();
    ControllerReplyUi& ui = controllerReplyUi();
    ui = ControllerReplyUi();
    ui.setStatusText = [this](const std::string& text) { status.push_back(text); };
    ui.showToast = [this](const std::string& text) { toasts.push_back(text); };
    ui.messageBox = [this](const std::string& title, const std::string& text) {
      boxes.push_back(title + "|" + text);
    };
    ui.refreshOverlay = [this] { ++refreshes; };
    ui.showForegroundNotice = [this](int id, const std::string& title) {
      notices.push_back(std::to_string(id) + "," + title);
    };
    ui.stopFocusNoticeTimer = [this] { ++noticeTimerStops; };
    ui.applyRemoteScreenList = [](std::string_view argument) {
      int current = -1;
      parseRemoteScreenList(argument, &hostView().screens, &current);
      if (current >= 0) hostView().screenId = current;
    };
    ui.capsLockOn = [this] { return capsOn; };
    ui.sendMessage = [this](std::string_view text) {
      sent.emplace_back(text);
      return true;
    };
    controllerCommandHandlers() = ControllerCommandHandlers();
    installControllerReplyHandlers();
  }
  void TearDown() override {
    controllerReplyUi() = ControllerReplyUi();
    controllerCommandHandlers() = ControllerCommandHandlers();
    hostView() = HostView();
    TempKnownFolders::TearDown();
  }

  std::vector<std::string> status, toasts, boxes, notices, sent;
  int refreshes = 0;
  int noticeTimerStops = 0;
  bool capsOn = false;
};

TEST_F(ControllerRepliesTest, CursorShapesAreTakenOnlyWhenUsable) {
  controller_command_dispatcher(cursorRecord(5, 2, 3, 2 * 3 * 4, true, 9, -4));
  ASSERT_TRUE(hostView().cursorIcon);
  EXPECT_EQ(hostView().cursorShapeId, 5);
  EXPECT_FALSE(hostView().cursorHidden);
  EXPECT_EQ(hostView().cursorIcon->width, 2);
  EXPECT_EQ(hostView().cursorIcon->height, 3);
  EXPECT_EQ(hostView().cursorIcon->hotX, 1);  // clamped into the shape
  EXPECT_EQ(hostView().cursorIcon->hotY, 0);
  EXPECT_EQ(hostView().cursorIcon->pixels[0], 0x7f7f7f7fu);
  const auto* first = hostView().cursorIcon.get();

  struct Case {
    const char* name;
    std::string record;
  } refused[] = {
      {"same shape id with new fields", cursorRecord(5, 4, 4, 64)},
      {"257 wide", cursorRecord(6, 257, 1, 257 * 4)},
      {"zero high", cursorRecord(7, 4, 0, 64)},
      {"too few pixel bytes", cursorRecord(8, 4, 4, 63)},
      {"not base64", "cursor:1|1|1|9|1|1|0|0|@@@@"},
  };
  for (const Case& c : refused) {
    controller_command_dispatcher(c.record);
    EXPECT_EQ(hostView().cursorIcon.get(), first) << c.name;
    EXPECT_EQ(hostView().cursorShapeId, 5) << c.name;
  }
  // The edge sizes and an exact byte count are accepted.
  controller_command_dispatcher(cursorRecord(9, 256, 256, 256 * 256 * 4));
  EXPECT_EQ(hostView().cursorShapeId, 9);
}

TEST_F(ControllerRepliesTest, CursorVisibility) {
  struct Case {
    const char* record;
    bool hidden;
    bool changed;
  } cases[] = {
      {"cursor:1|2|1", false, false},  // fewer than 4 fields: ignored
      {"cursor:1|2|0|", true, true},
      {"cursor:1|2|1|", false, true},
      {"cursor:1|2|2|", true, true},  // only "1" shows it
  };
  for (const auto& c : cases) {
    hostView().cursorHidden = !c.hidden;
    controller_command_dispatcher(c.record);
    EXPECT_EQ(hostView().cursorHidden, c.changed ? c.hidden : !c.hidden) << c.record;
  }
}

TEST_F(ControllerRepliesTest, LockReplies) {
  struct Case {
    const char* text;
    int lockCapBefore;
    int lockCapAfter;
    bool pendingAfter;
    std::string toast;
    std::string box;
  } cases[] = {
      {"lock:cap=1", -1, 1, true, "", ""},
      {"lock:cap=2", -1, 0, true, "", ""},
      {"lock:cap=0", 1, 0, true, "", ""},
      {"lock:ok=screen", 1, 1, false, "对方屏幕已锁定", ""},
      {"lock:ok=unlock", 1, 1, false, "对方屏幕已解锁", ""},
      {"lock:err=disabled", 1, 0, false, "",
       "远程锁屏解锁没有成功|对方没有开启远程锁屏解锁（要在对方电脑的本机设置里开启）。"},
      {"lock:err=not-locked", 1, 1, false, "", "对方屏幕没有锁定|对方屏幕现在没有锁定。"},
      {"lock:err=failed", 1, 1, false, "",
       "远程锁屏解锁没有成功|操作没有成功：对方设置的解锁密码可能已经不对了（改过开机密码？），请对方重新设置。"},
      // An unlock the host called off: no word on the password, and only what happened is said,
      // why (the connection dropped meanwhile, or the input was taken back) and whether what it
      // had typed was cleared.
      {"lock:err=dropped-cleared", 1, 1, false, "",
       "远程锁屏解锁已取消|操作已取消：连接中途断开过，对方屏幕上已输入的部分已清除，请再试一次。"},
      {"lock:err=dropped", 1, 1, false, "", "远程锁屏解锁已取消|操作已取消：连接中途断开过，请再试一次。"},
      {"lock:err=cancelled-cleared", 1, 1, false, "",
       "远程锁屏解锁已取消|操作已取消：对方电脑收回了这边的键盘输入，对方屏幕上已输入的部分已清除。"},
      {"lock:err=cancelled", 1, 1, false, "", "远程锁屏解锁已取消|操作已取消：对方电脑收回了这边的键盘输入。"},
      {"lock:what", 1, 1, false, "", ""},
  };
  for (const auto& c : cases) {
    toasts.clear();
    boxes.clear();
    hostView().lockCap = c.lockCapBefore;
    hostView().lockRequestPending = true;
    controller_command_dispatcher(c.text);
    EXPECT_EQ(hostView().lockCap, c.lockCapAfter) << c.text;
    EXPECT_EQ(hostView().lockRequestPending, c.pendingAfter) << c.text;
    EXPECT_EQ(toasts, c.toast.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.toast})
        << c.text;
    EXPECT_EQ(boxes, c.box.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.box}) << c.text;
  }
}

TEST_F(ControllerRepliesTest, EncoderAndFitReplies) {
  controller_command_dispatcher("cfg:cur=1920,1080,30,2500");
  EXPECT_TRUE(hostView().encoderKnown);
  EXPECT_EQ(hostView().encoderKbps, 2500);
  controller_command_dispatcher("cfg:cur=0,0,60,6000");
  controller_command_dispatcher("cfg:cur=1,2,3");  // three numbers: ignored
  controller_command_dispatcher("cfg:err=bad fps");
  EXPECT_EQ(status, (std::vector<std::string>{"当前：1920x1080 · 30 fps · 2.5 Mbps",
                                               "当前：原始分辨率 · 60 fps · 6 Mbps",
                                               "远端设置编码档失败: bad fps"}));
  EXPECT_EQ(hostView().encoderWidth, 0);
  EXPECT_EQ(hostView().encoderFps, 60);

  struct Case {
    const char* text;
    bool fitBefore;
    bool fitAfter;
    std::string toast;
  } fits[] = {
      {"cfg:fit=off", false, false, ""},
      {"cfg:fit=off", true, false, "对方已恢复原有分辨率"},
      {"cfg:fit=ok,1366,768,96", false, true, "对方已按本机比例显示：1366 × 768"},
      {"cfg:fit=ok,1366,768", false, false, ""},
      {"cfg:fit=maybe", true, true, ""},
  };
  for (const auto& c : fits) {
    toasts.clear();
    refreshes = 0;
    hostView().fitActive = c.fitBefore;
    controller_command_dispatcher(c.text);
    EXPECT_EQ(hostView().fitActive, c.fitAfter) << c.text;
    EXPECT_EQ(refreshes, 1) << c.text;
    EXPECT_EQ(toasts, c.toast.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.toast})
        << c.text;
  }
}

TEST_F(ControllerRepliesTest, LayoutListsToastOnlyOnAChangeOfTheCurrentName) {
  const char* kPinyin = R"(ime:list=[{"id":"a","name":"英语","cur":false},{"id":"b","name":"拼音","cur":1}])";
  controller_command_dispatcher(kPinyin);  // first list after the reset: no old name
  controller_command_dispatcher(kPinyin);  // same name
  controller_command_dispatcher("ime:list={\"not\":\"array\"}");
  EXPECT_TRUE(hostView().layouts.isArray());
  controller_command_dispatcher(R"(ime:list=[{"name":"英语","cur":true},{"name":"拼音","cur":false}])");
  controller_command_dispatcher(R"(ime:list=[{"name":"x","cur":true},{"name":7,"cur":true}])");
  EXPECT_EQ(toasts, std::vector<std::string>{"对方输入法：英语"});
}

TEST_F(ControllerRepliesTest, DialogReplies) {
  controller_command_dispatcher(R"(dlg:list=[{"id":"1"}])");
  controller_command_dispatcher(R"(dlg:list=[{"id":"2"}])");          // same count
  controller_command_dispatcher(R"(dlg:list={"a":1})");               // not an array: unchanged
  controller_command_dispatcher(R"(dlg:list=[{"id":"2"},{"id":"3"}])");
  controller_command_dispatcher("dlg:ok");
  EXPECT_EQ(toasts, (std::vector<std::string>{"对方有 1 个系统弹窗，可在「更多操作」里处理",
                                               "对方有 2 个系统弹窗，可在「更多操作」里处理",
                                               "已处理对方的系统弹窗"}));
  struct Case {
    const char* reason;
    const char* text;
  } errors[] = {
      {"nopassword",
       "对方没有设置开机密码：要在对方电脑「本机与访问」的「远程锁屏解锁」里填一次，才能替它填授权框。"
       "也可以先点「取消」。"},
      {"gone", "这个弹窗已经没了（可能被关掉了，或换成了另一个）。"},
      {"other", "没能按下这个按钮。"},
  };
  for (const auto& c : errors) {
    boxes.clear();
    controller_command_dispatcher(std::string("dlg:err=") + c.reason);
    EXPECT_EQ(boxes, std::vector<std::string>{std::string("对方的系统弹窗没有处理成功|") + c.text});
  }
}

TEST_F(ControllerRepliesTest, ScreenAndWindowReplies) {
  controller_command_dispatcher("scr:list=3,1920,1080,0,DP-1;7,2560,1440,1,HDMI;bad,1,1,1,;9,1,1|cur=7");
  ASSERT_EQ(hostView().screens.size(), 2u);
  EXPECT_EQ(hostView().screens[0].label, "显示器 1");
  EXPECT_EQ(hostView().screens[1].label, "显示器 2 (主屏)");
  EXPECT_EQ(hostView().screenId, 7);
  controller_command_dispatcher("scr:cur=3");
  EXPECT_EQ(hostView().screenId, 3);
  controller_command_dispatcher("scr:err=gone");
  controller_command_dispatcher("scr:focus=7,记事本");
  controller_command_dispatcher("scr:focus=9");
  EXPECT_EQ(notices, (std::vector<std::string>{"7,记事本", "9,"}));
  hostView().focusNoticeText = "notice";
  controller_command_dispatcher("scr:focus=3,x");  // the shown screen: the notice goes
  EXPECT_TRUE(hostView().focusNoticeText.empty());

  controller_command_dispatcher("win:cap=1");
  EXPECT_TRUE(hostView().winMoveCap);
  controller_command_dispatcher("win:cap=0");
  EXPECT_FALSE(hostView().winMoveCap);
  controller_command_dispatcher("win:moved=1");
  controller_command_dispatcher("win:err=fullscreen");
  controller_command_dispatcher("win:err=weird");
  EXPECT_EQ(status, (std::vector<std::string>{"远端已切到显示器", "远端切屏失败: gone",
                                               "已把对方前台窗口移到当前屏幕", "该窗口处于全屏，无法移动",
                                               "移动窗口失败：weird"}));
  EXPECT_EQ(toasts, (std::vector<std::string>{"已把对方前台窗口移到当前屏幕", "该窗口处于全屏，无法移动",
                                               "移动窗口失败：weird"}));
}

TEST_F(ControllerRepliesTest, SessionBeginResetsAndQueries) {
  HostView& view = hostView();
  view.screenId = 4;
  view.lockCap = 1;
  view.fitActive = true;
  view.layouts = Json::parse("[1]");
  view.cursorShapeId = 3;
  view.focusNoticeText = "x";
  sessionState().authorised = true;
  sessionState().isController = true;
  capsOn = true;
  beginControllerSession();
  EXPECT_EQ(view.screenId, 4);  // kept
  EXPECT_EQ(view.lockCap, -1);
  EXPECT_FALSE(view.fitActive);
  EXPECT_TRUE(view.layouts.isNull());
  EXPECT_EQ(view.cursorShapeId, 0);
  EXPECT_TRUE(view.focusNoticeText.empty());
  EXPECT_EQ(view.focusNoticeScreenId, -1);
  EXPECT_EQ(sent, (std::vector<std::string>{"lock:get", "kbd:caps=1", "dlg:get", "ime:get"}));

  sent.clear();
  sessionState().isController = false;
  beginControllerSession();
  EXPECT_EQ(sent, (std::vector<std::string>{"lock:get", "dlg:get", "ime:get"}));
}

TEST(ControllerReplyHelpers, SplitAndLabels) {
  EXPECT_EQ(splitString("", '|'), std::vector<std::string>{""});
  EXPECT_EQ(splitString("a||b|", '|'), (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_EQ(resolutionLabel(0, 0), "原始分辨率");
  EXPECT_EQ(resolutionLabel(1280, 0), "1280x0");
  EXPECT_EQ(megabitsText(2500), "2.5");
  EXPECT_EQ(megabitsText(6000), "6");
  EXPECT_EQ(megabitsText(1234567), "1234.57");
  std::vector<RemoteScreen> screens;
  int current = 5;
  parseRemoteScreenList("1,800,600,1", &screens, &current);  // fourth field not comma-terminated
  EXPECT_TRUE(screens.empty());
  EXPECT_EQ(current, -1);
}

}  // namespace
}  // namespace tvl
