/*
 * Checks how static text shortens paths, lets clicks through to its parent window and looks when
 * painted. The shortening is tested on returned strings for given widths, without painting. The
 * click test sends faked input and waits for the parent's record, and the picture test joins the
 * back buffers of the window and its controls into one sheet for a golden comparison.
 */
#include "app/ui/toolkit/static_text.h"

#include <gtest/gtest.h>

#include <cairo.h>

#include <string>

#include "tests/app/ui/golden_image.h"
#include "tests/app/ui/toolkit/controls_fixture.h"

namespace tvl {
namespace {

using StaticTextTest = ControlsTest;

// One text is asked for ever smaller widths: at 2000 it comes back unchanged, at 200 the middle is
// dropped, and at 40 not even the last element fits.
TEST_F(StaticTextTest, PathEllipsisKeepsTheLastElement) {
  StaticTextStyle style;
  style.ellipsis = TextEllipsis::kPath;
  StaticText& folder =
      addText("/home/用户/Documents/very/long/folder/name/接收文件夹", style, 10, 10, 200, 24);
  EXPECT_EQ(folder.pathEllipsized(2000), folder.text());  // fits: unchanged

  const std::string cut = folder.pathEllipsized(200);
  EXPECT_NE(cut.find("\u2026"), std::string::npos) << cut;
  const std::string tail = "/接收文件夹";
  // Has to stop the test on failure, because a shorter result would make the subtraction below
  // wrap.
  ASSERT_GE(cut.size(), tail.size());
  EXPECT_EQ(cut.substr(cut.size() - tail.size()), tail) << cut;
  EXPECT_EQ(cut.rfind("/home", 0), 0u) << cut;  // as much of the start as fits

  // Too narrow even for the last element: its start, with ellipses at both ends.
  const std::string narrow = folder.pathEllipsized(40);
  EXPECT_EQ(narrow.rfind("\u2026/", 0), 0u) << narrow;

  // Without any separator it is cut at the end.
  folder.setText("没有分隔符的一段很长很长很长很长很长很长很长的文字");
  const std::string plain = folder.pathEllipsized(120);
  EXPECT_EQ(plain.rfind("没有", 0), 0u) << plain;
  EXPECT_EQ(plain.substr(plain.size() - 3), "\u2026") << plain;
}

// The text covers x 100 to 219 and y 50 to 73, so the click hits it, yet the parent reports it at
// its own (110, 60).
TEST_F(StaticTextTest, PassesClicksToTheWindow) {
  addText("标签", {}, 100, 50, 120, 24);
  settle();
  click(110, 60);
  ASSERT_TRUE(pumpUntil([&] { return !parent_events_.empty(); }));
  EXPECT_EQ(parent_events_[0], "down 110,60");
}

TEST_F(StaticTextTest, TextsAndButtonsMatchGolden) {
  StaticTextStyle wrapped;
  addText("开启后，控制本机的人可以在「更多操作」里锁定 / 解锁本机屏幕。\n填入你在锁屏界面输入的密码。",
          wrapped, 10, 10, 300, 60);
  StaticTextStyle centred;
  centred.align = 1;
  centred.centerVertically = true;
  StaticText& code = addText("123  456", centred, 10, 76, 300, 40);
  code.setFont(20, true, 96);
  StaticTextStyle ending;
  ending.ellipsis = TextEllipsis::kEnd;
  StaticText& status = addText(
      "回车发送 · Shift+回车换行 · Esc 关闭。文字进对方当前光标所在的输入框。", ending, 10, 122,
      300, 18);
  status.setFont(12, false, 96);
  status.setColors("muted", "surface");
  StaticTextStyle path;
  path.align = 2;
  path.centerVertically = true;
  path.ellipsis = TextEllipsis::kPath;
  addText("/home/user/Downloads/Tovrela/一个很深的文件夹/接收的文件", path, 10, 144, 300, 24);
  addText("不可用的说明", {}, 10, 172, 300, 20).setEnabled(false);

  addButton("保存", 10, 200, 96, 32, true);
  addButton("取消", 114, 200, 96, 32);
  addButton("关闭此功能", 218, 200, 120, 32).setEnabled(false);
  PushButton& focused = addButton("完成", 10, 240, 96, 32);
  PushButton& pressed = addButton("发送到对方  →", 114, 240, 130, 32);
  // The press stays held until the end of the test, while the focus goes to another button, so
  // both looks appear in the picture.
  button(150, 255, true);  // held down: the pressed look
  ASSERT_TRUE(pumpUntil([&] { return pressed.pressed(); }));
  ASSERT_TRUE(focusOn(focused));  // the focus ring, apart from the pressed look
  ASSERT_TRUE(pumpUntil([&] {
    for (auto& text : texts_)
      if (!text->window().backBuffer() || text->window().needsPaint()) return false;
    for (auto& control : buttons_)
      if (!control->window().backBuffer() || control->window().needsPaint()) return false;
    return !window_->needsPaint();
  }));

  cairo_surface_t* sheet = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 350, 280);
  cairo_t* cr = cairo_create(sheet);
  cairo_set_source_surface(cr, window_->backBuffer(), 0, 0);
  cairo_paint(cr);
  // Puts a child's pixels where the child lies in the parent. The parent's own buffer is painted
  // first, since it would cover them.
  auto place = [&](NativeWindow& child) {
    Window root;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    XGetGeometry(system_->display(), child.id(), &root, &x, &y, &width, &height, &border, &depth);
    cairo_set_source_surface(cr, child.backBuffer(), x, y);
    cairo_paint(cr);
  };
  for (auto& text : texts_) place(text->window());
  for (auto& control : buttons_) place(control->window());
  // The drawing context is finished before the comparison; the surface lives on until it is
  // destroyed below.
  cairo_destroy(cr);
  EXPECT_TRUE(matchesGolden(sheet, "controls"));
  cairo_surface_destroy(sheet);
  button(150, 255, false);
  settle();
}

}  // namespace
}  // namespace tvl
