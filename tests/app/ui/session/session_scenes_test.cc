#include "app/ui/session/session_scenes.h"

#include <cairo.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/ui/toolkit/ui_graphics.h"
#include "app/ui/toolkit/ui_surface.h"
#include "tests/app/ui/golden_image.h"

namespace tvl {
namespace {

Json panelState() {
  return Json::parse(R"({"peerName":"设计部的电脑","authorized":true,"latency":38,
    "screens":[{"title":"主屏","value":0},{"title":"副屏","value":1}],"screenID":1,
    "resolution":"1280x720","fps":30,"kbps":4000,"nativeSize":false,
    "privacyAvailable":true,"privacyNext":true,"status":"已连接 · 1280×720 · 30 fps"})");
}

std::vector<std::string> texts(const UiScene& scene) {
  std::vector<std::string> result;
  for (const UiDrawOp& op : scene.ops) {
    if (op.kind == UiDrawOp::kText) result.push_back(op.text.text);
  }
  return result;
}

const UiButton* buttonFor(const UiScene& scene, const std::string& action) {
  for (const UiButton& button : scene.buttons) {
    if (button.action == action) return &button;
  }
  return nullptr;
}

cairo_surface_t* paint(const UiScene& scene, int width, int height) {
  setResourceDirectory(TOVRELA_UI_RESOURCES_DIR);
  cairo_surface_t* picture = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(picture);
  UiSurface surface;
  EXPECT_TRUE(surface.paint(cr, scene, 96));
  cairo_destroy(cr);
  return picture;
}

TEST(SessionToolbarTest, StatusTextFollowsLatencyAndAuthorization) {
  struct Case {
    const char* state;
    const char* status;
    bool icon;
  };
  const Case cases[] = {
      {R"({"authorized":true,"latency":200})", "200 ms · 流畅", true},
      {R"({"authorized":true,"latency":201})", "201 ms · 较慢", true},
      {R"({"authorized":true,"latency":0})", "已连接", true},
      {R"({"authorized":true})", "已连接", true},
      {R"({"authorized":1,"latency":12.9})", "12 ms · 流畅", true},
      {R"({"authorized":false,"latency":30})", "重连中", false},
  };
  for (const Case& c : cases) {
    UiScene scene;
    buildSessionToolbarScene(scene, Json::parse(c.state), 706);
    const auto lines = texts(scene);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "远程电脑");
    EXPECT_EQ(lines[1], c.status) << c.state;
    bool icon = false;
    for (const UiDrawOp& op : scene.ops) icon = icon || op.source == "c2-status";
    EXPECT_EQ(icon, c.icon) << c.state;
  }
}

TEST(SessionToolbarTest, HalfWidthScalesXAndWidthOnly) {
  UiScene scene;
  buildSessionToolbarScene(scene, Json::parse(R"({"muted":true})"), 353);
  ASSERT_EQ(scene.buttons.size(), 9u);
  EXPECT_FLOAT_EQ(scene.buttons[0].rect.x, 64.5f);
  EXPECT_FLOAT_EQ(scene.buttons[1].rect.x, 96.5f);
  EXPECT_FLOAT_EQ(scene.buttons[0].rect.width, 29);
  EXPECT_FLOAT_EQ(scene.buttons[0].rect.y, 8);
  EXPECT_FLOAT_EQ(scene.buttons[0].rect.height, 53);
  EXPECT_FALSE(scene.buttons[1].enabled);  // quality needs authorization
  EXPECT_TRUE(scene.buttons[3].enabled);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(scene.buttons[i].payload, Json(false));
  EXPECT_EQ(scene.buttons[6].label, "固定");
  EXPECT_EQ(scene.buttons[8].action, "endCall");
  EXPECT_TRUE(scene.buttons[8].payload.isNull());
}

TEST(SessionToolbarTest, MatchesGoldenAtFullAndHalfWidth) {
  for (int width : {706, 353}) {
    UiScene scene;
    Json state = panelState();
    state["pinned"] = Json(width == 353);
    buildSessionToolbarScene(scene, state, static_cast<float>(width));
    cairo_surface_t* picture = paint(scene, width, 69);
    EXPECT_TRUE(matchesGolden(picture, "session_toolbar_" + std::to_string(width)));
    cairo_surface_destroy(picture);
  }
}

TEST(SessionPanelTest, ScreensRowAdaptsToTheNumberOfScreens) {
  UiScene empty;
  buildSessionPanelScene(empty, Json::parse(R"({"authorized":true})"));
  const UiButton* waiting = buttonFor(empty, "selectScreen");
  ASSERT_NE(waiting, nullptr);
  EXPECT_EQ(waiting->label, "等待显示器信息");
  EXPECT_EQ(waiting->payload, Json(-1));
  EXPECT_FALSE(waiting->enabled);
  EXPECT_FLOAT_EQ(waiting->rect.width, 310);

  Json four = Json::parse(R"({"authorized":true,"screenID":9,"screens":[
      {"title":"1","value":1},{"title":"2","value":2},{"title":"3","value":3},{"value":4}]})");
  UiScene scene;
  buildSessionPanelScene(scene, four);
  int count = 0;
  for (const UiButton& button : scene.buttons) {
    if (button.action != "selectScreen") continue;
    ++count;
    EXPECT_FLOAT_EQ(button.rect.width, 73);
    EXPECT_EQ(button.style, kStyleQuiet);  // 9 matches none
  }
  EXPECT_EQ(count, 4);
  EXPECT_EQ(scene.buttons[3].label, "");  // no string title

  Json five = four;
  five["screens"].mutableItems().push_back(Json::parse(R"({"title":"5","value":5})"));
  UiScene cycling;
  buildSessionPanelScene(cycling, five);
  EXPECT_EQ(buttonFor(cycling, "selectScreen"), nullptr);
  ASSERT_NE(buttonFor(cycling, "nextScreen"), nullptr);
  EXPECT_EQ(buttonFor(cycling, "nextScreen")->label, "显示器  ›  下一个显示器");
  five["screenID"] = Json(2);
  UiScene named;
  buildSessionPanelScene(named, five);
  EXPECT_EQ(buttonFor(named, "nextScreen")->label, "2  ›  下一个显示器");
}

TEST(SessionPanelTest, SelectionUsesJsonEqualityAndMuteFlips) {
  Json state = panelState();
  state["muted"] = Json(true);
  UiScene scene;
  buildSessionPanelScene(scene, state);
  std::vector<std::string> selected;
  for (const UiButton& button : scene.buttons) {
    if (button.style == kStylePrimary) selected.push_back(button.action + "=" + button.payload.dump());
  }
  EXPECT_EQ(selected, std::vector<std::string>({"selectScreen=1", "resolution=\"1280x720\"",
                                                "fps=30", "bitrate=4000", "scale=false",
                                                "mute=false"}));
  EXPECT_EQ(buttonFor(scene, "mute")->label, "取消静音");
  EXPECT_EQ(buttonFor(scene, "privacy")->label, "开启");
  EXPECT_TRUE(buttonFor(scene, "privacy")->enabled);
}

TEST(SessionPanelTest, ChoiceRowOfAnObjectDrawsOnlyTheTitle) {
  UiScene scene;
  buildChoiceRow(scene, 10, "标题", Json::parse(R"({"a":1,"b":2})"), Json(), "x", true);
  EXPECT_TRUE(scene.buttons.empty());
  EXPECT_EQ(texts(scene), std::vector<std::string>({"标题"}));
  EXPECT_TRUE(jsonIsEmpty(Json::array()));
  EXPECT_TRUE(jsonIsEmpty(Json("text")));
  EXPECT_FALSE(jsonIsEmpty(Json::parse("[0]")));
}

TEST(SessionPanelTest, PanelToastAndBarMatchGolden) {
  UiScene panel;
  buildSessionPanelScene(panel, panelState());
  cairo_surface_t* picture = paint(panel, 350, 728);
  EXPECT_TRUE(matchesGolden(picture, "session_panel"));
  cairo_surface_destroy(picture);

  UiScene toast;
  buildToastScene(toast, "已复制到对方的剪贴板");
  picture = paint(toast, 396, 48);
  EXPECT_TRUE(matchesGolden(picture, "session_toast"));
  cairo_surface_destroy(picture);

  UiScene empty_toast;
  buildToastScene(empty_toast, "");
  EXPECT_EQ(empty_toast.buttons.size(), 1u);

  UiScene bar;
  buildMoveWindowBarScene(bar, "对方的前台窗口在另一块屏幕上", true);
  ASSERT_EQ(bar.buttons.size(), 2u);
  EXPECT_FLOAT_EQ(bar.buttons[0].rect.width, 348);
  EXPECT_FLOAT_EQ(bar.buttons[1].rect.x, 348);
  picture = paint(bar, 460, 34);
  EXPECT_TRUE(matchesGolden(picture, "session_move_bar"));
  cairo_surface_destroy(picture);
  UiScene only;
  buildMoveWindowBarScene(only, "切换", false);
  ASSERT_EQ(only.buttons.size(), 1u);
  EXPECT_FLOAT_EQ(only.buttons[0].rect.width, 460);
}

}  // namespace
}  // namespace tvl
