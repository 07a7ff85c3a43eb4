// What each page puts into the scene for the view states its edge cases name.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/ui/pages/main_scene.h"
#include "app/ui/pages/page_builders.h"
#include "tests/app/ui/pages/page_test_support.h"
#include "tests/support/temp_known_folders.h"

namespace tvl {
namespace {

using tvl_test::buttonLabelled;
using tvl_test::buttonWithAction;
using tvl_test::countButtons;
using tvl_test::hasText;
using tvl_test::textOp;

// Runs the full path from view state to scene, so these tests cover the choice of page and the
// frame around it as well as the page itself.
UiScene mainScene(const char* view) {
  UiScene scene;
  buildMainScene(scene, Json::parse(view));
  return scene;
}

// Back buttons are known by their label, which starts with U+2039 and two spaces; rfind with
// position 0 is a starts-with test. The result points into the scene, so callers keep the scene in
// a variable of its own.
const UiButton* backButton(const UiScene& scene) {
  for (const UiButton& button : scene.buttons) {
    if (button.label.rfind("\u2039  ", 0) == 0) return &button;
  }
  return nullptr;
}

// Pages that read the card pictures look in a temporary data folder.
class PagesTest : public test_support::TempKnownFolders {};

TEST_F(PagesTest, MissingOrMistypedScreenShowsTheSignInPage) {
  // A screen value that is a number is handled like no value at all. Both lead to the sign-in
  // page, which has no back button but does show the message banner.
  for (const char* view : {R"({"message":"注意"})", R"({"screen":3,"message":"注意"})"}) {
    const UiScene scene = mainScene(view);
    EXPECT_TRUE(hasText(scene, "登录 Tovrela")) << view;
    EXPECT_EQ(backButton(scene), nullptr);
    EXPECT_TRUE(hasText(scene, "注意"));
  }
}

TEST_F(PagesTest, BackButtonsFollowTheScreenTable) {
  struct Case {
    const char* screen;
    const char* label;
    const char* action;
    const char* payload;
  };
  // One pair of rows for each way back. The two cancel rows have no target, so their payload is an
  // empty JSON string rather than null.
  const Case cases[] = {
      {"pairing", "取消连接", "cancelCall", ""},     {"connecting", "取消连接", "cancelCall", ""},
      {"revoke", "返回信任设备", "navigate", "trust"}, {"cleared", "返回信任设备", "navigate", "trust"},
      {"help", "返回本机设置", "navigate", "settings"}, {"paused", "返回本机设置", "navigate", "settings"},
      {"ended", "返回首页", "navigate", "home"},       {"hiddenPIN", "返回首页", "navigate", "home"},
  };
  for (const Case& c : cases) {
    const UiScene scene = mainScene((std::string(R"({"screen":")") + c.screen + "\"}").c_str());
    const UiButton* back = backButton(scene);
    ASSERT_NE(back, nullptr) << c.screen;
    EXPECT_EQ(back->label, std::string("\u2039  ") + c.label);
    EXPECT_EQ(back->action, c.action);
    EXPECT_EQ(back->payload, Json(c.payload));
    EXPECT_TRUE(back->cancel);
    EXPECT_EQ(back->style, kStyleQuiet);
  }
  // These screens have no way back, and the function reports that by returning false. "Home" is
  // here because names are case-sensitive: it is not "home" but an unknown screen.
  for (const char* screen : {"home", "entry", "login", "Home"}) {
    std::string label, action, payload;
    EXPECT_FALSE(backButtonForScreen(screen, &label, &action, &payload)) << screen;
  }
}

TEST_F(PagesTest, UnknownScreensGetTheFailedCardAndBannersOnlyWhereAllowed) {
  // An unknown name is not an error in itself: the failed card appears, with the view's own error
  // text and the banner.
  UiScene scene = mainScene(R"({"screen":"Home","message":"m","error":"原因"})");
  EXPECT_TRUE(hasText(scene, "暂时无法连接这台电脑"));
  EXPECT_TRUE(hasText(scene, "原因"));
  EXPECT_TRUE(hasText(scene, "m"));
  scene = mainScene(R"({"screen":"revoke","message":"m"})");
  EXPECT_TRUE(hasText(scene, "清除所有已配对设备？"));
  EXPECT_TRUE(hasText(scene, "m"));
  // On these screens the message is left out altogether, even though the view carries one.
  for (const char* screen : {"security", "permissions", "pairing", "hostPairing", "paused", "cleared", "hiddenPIN"}) {
    scene = mainScene((std::string(R"({"message":"横幅","screen":")") + screen + "\"}").c_str());
    EXPECT_FALSE(hasText(scene, "横幅")) << screen;
  }
}

TEST_F(PagesTest, ShiftedPagesMove108UnitsLeft) {
  const UiScene scene = mainScene(R"({"screen":"trust"})");
  const UiDrawOp* title = textOp(scene, "信任设备");
  ASSERT_NE(title, nullptr);
  // The title would stand at 256 without the shift, and 256 - 108 = 148.
  EXPECT_FLOAT_EQ(title->text.rect.x, 148);
}

TEST_F(PagesTest, HomeSignedOutShowsTheInvitationAndNoCards) {
  // The view holds a device but no user, and being signed in decides: the device must not appear.
  // The lookup for "A" compares whole texts, so an A inside a longer text would not count.
  const UiScene scene = mainScene(R"({"screen":"entry","devices":[{"id":"a","name":"A","online":true}]})");
  EXPECT_TRUE(hasText(scene, "登录后，你的电脑会显示在这里"));
  EXPECT_FALSE(hasText(scene, "A"));
  EXPECT_EQ(countButtons(scene, "authNavigate"), 2);
  EXPECT_EQ(countButtons(scene, "connect"), 0);
  // Connecting by code has its own action "entryConnect", so this button is not among the
  // "connect" buttons counted above. Pressing Enter in the code field must do the same as the
  // button.
  EXPECT_EQ(buttonLabelled(scene, "连接")->action, "entryConnect");
  EXPECT_EQ(scene.textFields[0].submitAction, "entryConnect");
  EXPECT_TRUE(scene.scrollAreas.empty());
}

TEST_F(PagesTest, HomeBadgeAndCodeFollowTheSwitches) {
  // Paused access wins over being online. The stored code makes the buttons for viewing and
  // changing it appear; without one there is only a button to set it.
  UiScene scene = mainScene(R"({"screen":"home","fixedPin":"123456","allowAccess":false,"online":true})");
  EXPECT_TRUE(hasText(scene, "● 远程访问已暂停"));
  EXPECT_NE(buttonLabelled(scene, "查看"), nullptr);
  EXPECT_NE(buttonLabelled(scene, "修改"), nullptr);
  scene = mainScene(R"({"screen":"home","allowAccess":true,"online":true})");
  EXPECT_TRUE(hasText(scene, "● 在线 · 待设置配对码"));
  EXPECT_EQ(buttonLabelled(scene, "查看"), nullptr);
  EXPECT_NE(buttonLabelled(scene, "设置"), nullptr);
  // The number 1 counts as true for the switch, and the pairing code counts as set even when it is
  // a single digit.
  scene = mainScene(R"({"screen":"home","allowAccess":1,"fixedPin":"1","online":true})");
  EXPECT_TRUE(hasText(scene, "● 在线 · 可以被连接"));
  scene = mainScene(R"({"screen":"home","allowAccess":true})");
  EXPECT_TRUE(hasText(scene, "暂不可连接"));
  // Revealing does not help a malformed code: five digits stay hidden as dots, though the button
  // already offers to hide them. Six digits are shown in two groups of three with the leading zero
  // kept.
  scene = mainScene(R"({"screen":"home","revealDirectoryCode":true,"localCode":"12345"})");
  EXPECT_TRUE(hasText(scene, "•••  •••"));
  EXPECT_NE(buttonLabelled(scene, "隐藏"), nullptr);
  scene = mainScene(R"({"screen":"home","revealDirectoryCode":true,"localCode":"012345"})");
  EXPECT_TRUE(hasText(scene, "012 345"));
}

// Checks the device cards in two passes over the same devices, first idle and then during a call
// with a pairing request waiting.
TEST_F(PagesTest, HomeDeviceGridAndItsButtons) {
  const char* view = R"({"screen":"home","user":{"email":"a@b.c"},"inCall":false,"recentDeviceID":"d1",
    "devices":[{"id":"d0","name":"","online":true,"connectable":true},
               {"id":"d1","name":"B","online":true,"connectable":true,"platform":"Linux"},
               {"id":"d2","name":"C","online":false}]})";
  UiScene scene = mainScene(view);
  ASSERT_EQ(scene.scrollAreas.size(), 1u);
  EXPECT_FLOAT_EQ(scene.scrollAreas[0].rect.y, 354);
  // Cards stand two to a row and a row is 194 high, so three cards need two rows, 388 in all.
  EXPECT_FLOAT_EQ(scene.scrollAreas[0].contentHeight, 2 * 194);
  const UiDrawOp* unnamed = textOp(scene, "未命名设备");
  const UiDrawOp* third = textOp(scene, "C");
  ASSERT_TRUE(unnamed && third);
  // The third card starts the second row: same x as the first card, one row lower.
  EXPECT_FLOAT_EQ(third->text.rect.x - unnamed->text.rect.x, 0);
  EXPECT_FLOAT_EQ(third->text.rect.y - unnamed->text.rect.y, 194);
  EXPECT_TRUE(hasText(scene, "已断开"));
  // The offline device gives no platform, so the general word for a computer takes its place.
  EXPECT_TRUE(hasText(scene, "电脑 · 离线"));
  EXPECT_EQ(countButtons(scene, "connect"), 2);
  // Only the device named by "recentDeviceID" is offered for reconnecting, and the button must
  // carry that device's id.
  const UiButton* again = buttonLabelled(scene, "重新连接");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->payload.get("id"), Json("d1"));
  EXPECT_TRUE(again->enabled);

  Json busy = Json::parse(view);
  busy["inCall"] = true;
  busy["pin"] = "123456";
  // Replacing the scene ends the life of everything the pointers above refer to, so they must not
  // be used from here on.
  scene = UiScene();
  buildMainScene(scene, busy);
  for (const UiButton& button : scene.buttons) {
    if (button.action == "connect") {
      // During a call the connect buttons stay visible but cannot be pressed.
      EXPECT_FALSE(button.enabled);
    }
  }
  // The pairing banner pushes the grid down by 44, from 354 to 398. The lower edge stays at 730,
  // so the visible area shrinks instead of running out of the window.
  EXPECT_FLOAT_EQ(scene.scrollAreas[0].rect.y, 398);
  EXPECT_FLOAT_EQ(scene.scrollAreas[0].rect.height, 730 - 398);
  EXPECT_EQ(buttonWithAction(scene, "showPIN")->label, "有人请求连接本机 · 查看配对码");

  scene = mainScene(R"({"screen":"home","user":{"email":"a@b.c"},"loading":true})");
  EXPECT_TRUE(hasText(scene, "正在获取你的设备…"));
}

TEST_F(PagesTest, SignInStepsFollowTheFlags) {
  // A sign-in running in the browser outranks the screen name: the wait page appears although
  // "setPassword" was asked for.
  UiScene scene = mainScene(R"({"screen":"setPassword","authBusy":true})");
  EXPECT_TRUE(hasText(scene, "在浏览器中完成登录"));
  // The stage outranks the mode in the same way, so the code entry page appears and offers the
  // password as the other way in.
  scene = mainScene(R"({"screen":"login","emailStage":"code","authMode":"password"})");
  EXPECT_TRUE(hasText(scene, "查看你的邮箱"));
  EXPECT_NE(buttonLabelled(scene, "改用密码登录"), nullptr);
  // The remaining seconds are cut, not rounded: 42.9 reads 42s. The button opens again at 0,
  // without a number in its label.
  scene = mainScene(R"({"screen":"resetCode","resendRemaining":42.9})");
  const UiButton* resend = buttonWithAction(scene, "resendEmailCode");
  ASSERT_NE(resend, nullptr);
  EXPECT_EQ(resend->label, "重新发送 42s");
  EXPECT_FALSE(resend->enabled);
  scene = mainScene(R"({"screen":"resetCode","resendRemaining":0})");
  EXPECT_TRUE(buttonWithAction(scene, "resendEmailCode")->enabled);
  EXPECT_EQ(buttonWithAction(scene, "resendEmailCode")->label, "重新发送");

  const UiScene plain = mainScene(R"({"screen":"login"})");
  scene = mainScene(R"({"screen":"login","error":"密码不对"})");
  const UiDrawOp* close_card = nullptr;
  for (const UiDrawOp& op : scene.ops) {
    // There is no break, so the last rectangle with a shadow is taken as the card.
    if (op.kind == UiDrawOp::kRect && op.shadow) close_card = &op;
  }
  ASSERT_NE(close_card, nullptr);
  EXPECT_FLOAT_EQ(close_card->rect.height, 526 + 94);
  // An error line makes the card 94 higher, 620 in all. Its top is 84 + 27 - 24 = 87: the plain
  // height of 526 is centred in 580, and the result is then moved up by 24.
  EXPECT_FLOAT_EQ(close_card->rect.y, 84 + (580 - 526) / 2.0f - 24);
  EXPECT_EQ(textOp(scene, "密码不对")->text.color, "red");

  scene = mainScene(R"({"screen":"login","emailBusy":true})");
  for (const UiButton& button : scene.buttons) {
    // While a request runs only closing stays possible, so the user is never locked in; all other
    // buttons and the fields are off.
    EXPECT_EQ(button.enabled, button.action == "closeLogin") << button.label;
  }
  for (const UiTextField& field : scene.textFields) EXPECT_FALSE(field.enabled);
  EXPECT_NE(buttonLabelled(scene, "正在登录…"), nullptr);

  scene = mainScene(R"({"screen":"forgotPassword","resetFromAccount":true})");
  // The two ways out differ: back returns to the security page the reset was started from, and
  // cancel goes home.
  EXPECT_EQ(buttonLabelled(scene, "返回账号与安全")->payload, Json("security"));
  EXPECT_EQ(buttonLabelled(scene, "取消，返回我的设备")->payload, Json("home"));
}

TEST_F(PagesTest, StatusCardsAndConnectingPage) {
  UiScene scene = mainScene(R"({"screen":"revoke"})");
  // Index 1 relies on the order of drawing, with one op before the card. Something new painted
  // ahead of the card would make this look at the wrong op.
  const UiDrawOp& revoke_card = scene.ops[1];
  EXPECT_FLOAT_EQ(revoke_card.rect.x, 260);
  EXPECT_FLOAT_EQ(revoke_card.rect.y, 189);
  EXPECT_EQ(buttonWithAction(scene, "clearTrust")->payload, Json("home"));
  // This card has a fixed text and leaves the view's error out, unlike the failed card.
  scene = mainScene(R"({"screen":"pairError","error":"ignored"})");
  EXPECT_FLOAT_EQ(scene.ops[1].rect.y, 140.5f);
  EXPECT_FALSE(hasText(scene, "ignored"));
  // A trusted flag of 1 counts as true, but the string "yes" does not, so the page then announces
  // the pairing code. With no peer name a general one is used.
  scene = mainScene(R"({"screen":"connecting","peerTrusted":1})");
  EXPECT_TRUE(hasText(scene, "已信任，无需再次输入配对码。"));
  EXPECT_TRUE(hasText(scene, "正在连接 对方电脑…"));
  scene = mainScene(R"({"screen":"connecting","peerTrusted":"yes"})");
  EXPECT_TRUE(hasText(scene, "首次连接需要在对方电脑上查看配对码。"));
  bool picture = false;
  // No device id is given, so the stock picture is the one chosen for an empty id.
  for (const UiDrawOp& op : scene.ops) picture = picture || (op.kind == UiDrawOp::kImage && op.source == "v15-imgImage");
  EXPECT_TRUE(picture);
}

TEST_F(PagesTest, HostPagesFollowPinState) {
  // The hidden code is drawn as six dots in the normal font, while a visible one uses the
  // fixed-width font. Without a peer name the request is described as coming from a device of the
  // same account.
  UiScene scene = mainScene(R"({"screen":"hostPairing","pin":"123456","hidePin":true})");
  EXPECT_TRUE(hasText(scene, "••••••"));
  EXPECT_FALSE(textOp(scene, "••••••")->text.mono);
  EXPECT_NE(buttonLabelled(scene, "显示配对码"), nullptr);
  EXPECT_TRUE(hasText(scene, "同账号设备 想访问这台电脑"));
  scene = mainScene(R"({"screen":"hostPairing"})");
  EXPECT_TRUE(hasText(scene, "等待验证"));
  // A fixed code is marked as such and can be copied, but there is no button to hide it.
  scene = mainScene(R"({"screen":"hostPairing","pin":"654321","pinFixed":true})");
  EXPECT_TRUE(textOp(scene, "654321")->text.mono);
  EXPECT_NE(buttonWithAction(scene, "copyPIN"), nullptr);
  EXPECT_EQ(buttonWithAction(scene, "hidePIN"), nullptr);
  EXPECT_TRUE(hasText(scene, "固定码"));
  scene = mainScene(R"({"screen":"hiddenPIN"})");
  // On this page hiding and cancelling lead to different places: the first to the settings, the
  // second home.
  EXPECT_EQ(buttonWithAction(scene, "hidePIN")->payload, Json("settings"));
  EXPECT_EQ(buttonWithAction(scene, "cancelCall")->payload, Json("home"));
}

// What the pages tell the user names what this host has: no facility of another system.
TEST_F(PagesTest, PagesNameNoFacilityThisHostLacks) {
  const char* const foreign[] = {"Windows", "SYSTEM", "LocalSystem", "UIPI", "注册表", "提权", "任务管理器", "开始菜单"};
  std::vector<std::string> views;
  for (const char* screen : {"login", "setPassword", "forgotPassword", "resetCode", "resetPassword", "resetDone",
                             "security", "pairing", "hostPairing", "paused", "cleared", "hiddenPIN", "home", "entry",
                             "trust", "connecting", "revoke", "ended", "failed", "disconnected", "pairError"}) {
    // The views contain no devices, so a platform name from device data cannot turn up among the
    // texts and be mistaken for the page's own words.
    views.push_back(std::string(R"({"screen":")") + screen + R"(","user":{"name":"x"}})");
  }
  // The pages that speak of the service, in each of its states.
  for (const char* screen : {"help", "permissions", "settings"}) {
    // Running, installed only, and absent: the three states can bring up different sentences, so
    // each page is built once for each, nine views in all.
    for (const char* service : {R"({"running":true,"installed":true})", R"({"installed":true})", "{}"}) {
      views.push_back(std::string(R"({"screen":")") + screen + R"(","user":{"name":"x"},"hostService":)" + service +
                      R"(,"remoteUnlock":true})");
    }
  }
  for (const std::string& view : views) {
    const UiScene scene = mainScene(view.c_str());
    std::vector<std::string> texts = tvl_test::sceneTexts(scene);
    // Button labels are not among the text ops, so they are added by hand.
    for (const UiButton& button : scene.buttons) texts.push_back(button.label);
    // Guards against an empty pass: a page that drew nothing would contain no foreign word either.
    ASSERT_GT(texts.size(), 2u) << view;
    for (const std::string& text : texts) {
      for (const char* word : foreign) {
        EXPECT_EQ(text.find(word), std::string::npos) << view << " shows \"" << text << "\"";
      }
    }
  }
}

TEST_F(PagesTest, SettingsReadinessSecurityAndTrustRows) {
  // The trusted list may also be an object, in which case its members are counted. A user with
  // only a name is still offered the sign-in.
  UiScene scene = mainScene(R"({"screen":"settings","trusted":{"a":1,"b":2,"c":3},"user":{"name":"x"},
                                "hostService":{"running":true}})");
  EXPECT_TRUE(hasText(scene, "3 台设备可以免配对连接本机"));
  EXPECT_TRUE(hasText(scene, "运行中：锁屏时也能连接、能远程解锁"));
  EXPECT_NE(buttonWithAction(scene, "openLogin"), nullptr);
  EXPECT_EQ(scene.scrollAreas[0].contentHeight, 872);
  EXPECT_TRUE(hasText(scene, "未设置，无法连接本机"));

  // Installed and running are judged apart: a service that runs but is not installed shows as
  // running and still gets the install button.
  scene = mainScene(R"({"screen":"permissions","hostService":{"running":true,"installed":false}})");
  EXPECT_NE(buttonLabelled(scene, "安装常驻服务"), nullptr);
  EXPECT_EQ(countButtons(scene, "checkPermissions"), 2);
  EXPECT_TRUE(hasText(scene, "运行中"));
  // The number 1 counts as installed and the string "yes" does not, the same rule as for the other
  // switches.
  scene = mainScene(R"({"screen":"permissions","hostService":{"installed":1}})");
  EXPECT_NE(buttonLabelled(scene, "卸载常驻服务"), nullptr);
  scene = mainScene(R"({"screen":"permissions","hostService":{"installed":"yes"}})");
  EXPECT_NE(buttonLabelled(scene, "安装常驻服务"), nullptr);

  scene = mainScene(R"({"screen":"security"})");
  EXPECT_TRUE(hasText(scene, "   ·   尚未验证"));
  EXPECT_FALSE(buttonLabelled(scene, "设置登录密码")->enabled);
  // A password flag of 0 means none is set, so the label stays the same; here it is the loading
  // account that disables the button.
  scene = mainScene(R"({"screen":"security","user":{"email_verified":true,"has_password":0},"accountLoading":true})");
  EXPECT_FALSE(buttonLabelled(scene, "设置登录密码")->enabled);

  scene = mainScene(R"({"screen":"trust"})");
  // With no trusted devices the button stands at 228 + 146 = 374 and is disabled, as there is
  // nothing to clear. Two rows move it to 460.
  EXPECT_FLOAT_EQ(buttonLabelled(scene, "清除已配对设备")->rect.y - 228, 146);
  EXPECT_FALSE(buttonLabelled(scene, "清除已配对设备")->enabled);
  // The first entry has no name and shows its id. The second has an empty name, which is shown as
  // it is: only a missing name is replaced.
  scene = mainScene(R"({"screen":"trust","trusted":[{"id":"only-id"},{"name":"","detail":5}]})");
  EXPECT_FLOAT_EQ(scene.scrollAreas[0].contentHeight, 312);
  EXPECT_FLOAT_EQ(buttonLabelled(scene, "清除已配对设备")->rect.y - 228, 232);
  EXPECT_TRUE(hasText(scene, "only-id"));
  EXPECT_TRUE(hasText(scene, ""));
  const std::vector<std::string> texts = tvl_test::sceneTexts(scene);
  // Both rows end with the default detail text, one because the detail is missing and the other
  // because it is a number.
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "已完成设备配对"), 2);
}

}  // namespace
}  // namespace tvl
