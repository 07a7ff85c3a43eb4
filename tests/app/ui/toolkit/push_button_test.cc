#include "app/ui/toolkit/push_button.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/app/ui/toolkit/controls_fixture.h"

namespace tvl {
namespace {

using PushButtonTest = ControlsTest;

TEST_F(PushButtonTest, ClicksOnlyWhenPressedAndReleasedOverItWhileEnabled) {
  PushButton& save = addButton("保存", 10, 10, 96, 32);
  PushButton& off = addButton("关闭", 120, 10, 96, 32);
  off.setEnabled(false);
  settle();

  button(50, 25, true);
  ASSERT_TRUE(pumpUntil([&] { return save.pressed(); }));
  moveTo(300, 200);  // dragged away: shown released, no click on release
  ASSERT_TRUE(pumpUntil([&] { return !save.pressed(); }));
  button(300, 200, false);
  settle();
  EXPECT_TRUE(clicks_.empty());

  button(50, 25, true);
  moveTo(300, 200);
  moveTo(60, 30);  // away and back: still a click
  button(60, 30, false);
  ASSERT_TRUE(pumpUntil([&] { return clicks_.size() == 1; }));
  EXPECT_EQ(clicks_[0], "保存");
  EXPECT_FALSE(save.pressed());

  moveTo(50, 25);  // hover shows on an enabled button only
  ASSERT_TRUE(pumpUntil([&] { return save.hovered(); }));
  moveTo(160, 25);
  ASSERT_TRUE(pumpUntil([&] { return !save.hovered(); }));
  settle();
  EXPECT_FALSE(off.hovered());
  click(160, 25);
  off.click();  // also not from code
  click(50, 25);
  ASSERT_TRUE(pumpUntil([&] { return clicks_.size() == 2; }));
  EXPECT_EQ(clicks_[1], "保存");
}

TEST_F(PushButtonTest, KeysOfAFocusedButton) {
  PushButton& save = addButton("保存", 10, 10, 96, 32, true);
  PushButton& cancel = addButton("取消", 120, 10, 96, 32);
  settle();
  ASSERT_TRUE(focusOn(cancel));

  key(XK_space, true);  // pressed on the key's press, clicked on its release
  ASSERT_TRUE(pumpUntil([&] { return cancel.pressed(); }));
  EXPECT_TRUE(clicks_.empty());
  key(XK_space, false);
  ASSERT_TRUE(pumpUntil([&] { return clicks_.size() == 1; }));
  EXPECT_FALSE(cancel.pressed());

  tap(XK_Return);  // Enter clicks the focused button, not the default one
  ASSERT_TRUE(pumpUntil([&] { return clicks_.size() == 2; }));
  EXPECT_EQ(clicks_, (std::vector<std::string>{"取消", "取消"}));

  tap(XK_Tab);  // Tab and Esc are the window's
  tap(XK_Escape);
  ASSERT_TRUE(pumpUntil([&] { return parent_events_.size() == 2; }));
  EXPECT_EQ(parent_events_, (std::vector<std::string>{"key " + std::to_string(kVkTab),
                                                       "key " + std::to_string(kVkEscape)}));

  // Disabling the focused button hands the focus to the window; keys then never click it.
  cancel.setEnabled(false);
  ASSERT_TRUE(pumpUntil([&] { return window_->hasFocus(); }));
  EXPECT_FALSE(cancel.hasFocus());
  EXPECT_FALSE(save.hasFocus());
  cancel.focus();
  settle();
  EXPECT_FALSE(cancel.hasFocus());
  EXPECT_EQ(clicks_.size(), 2u);
}

TEST_F(PushButtonTest, EnterElsewhereClicksTheEnabledShownDefaultButton) {
  PushButton& save = addButton("保存", 10, 10, 96, 32, true);
  addButton("取消", 120, 10, 96, 32);
  NativeWindow other(*system_, WindowOptions());
  PushButton foreign(other, "别处", true);
  foreign.setOnClick([this](PushButton&) { clicks_.push_back("别处"); });
  settle();

  EXPECT_TRUE(clickDefaultButton(*window_));
  EXPECT_EQ(clicks_, std::vector<std::string>{"保存"});

  save.setEnabled(false);  // a disabled default does nothing ("OK" before six digits)
  EXPECT_FALSE(clickDefaultButton(*window_));
  save.setEnabled(true);
  save.window().hide();
  EXPECT_FALSE(clickDefaultButton(*window_));
  save.window().show(false);
  save.setDefault(false);
  EXPECT_FALSE(clickDefaultButton(*window_));
  EXPECT_EQ(clicks_.size(), 1u);
}

TEST_F(PushButtonTest, MayDeleteItselfWhenClicked) {
  PushButton& close = addButton("关闭", 10, 10, 96, 32);
  close.setOnClick([this](PushButton&) {
    buttons_.clear();
    clicks_.push_back("closed");
  });
  settle();
  click(50, 25);
  ASSERT_TRUE(pumpUntil([&] { return clicks_.size() == 1; }));
  EXPECT_TRUE(buttons_.empty());

  PushButton& by_key = addButton("完成", 10, 10, 96, 32);
  by_key.setOnClick([this](PushButton&) { buttons_.clear(); });
  ASSERT_TRUE(focusOn(by_key));
  tap(XK_space);
  ASSERT_TRUE(pumpUntil([&] { return buttons_.empty(); }));
  settle();
}

}  // namespace
}  // namespace tvl
