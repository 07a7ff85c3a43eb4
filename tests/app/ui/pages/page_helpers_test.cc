/*
 * Covers the small helpers pages are built from: tolerant reads of the JSON view state,
 * length-limited formatting, and the two layout cursors for forms and settings rows. A cursor is
 * passed from call to call, and each helper places its item at the cursor and moves it on, so the
 * expected positions are running sums. The tests work on a scene in memory, without a window or
 * files.
 */
#include "app/ui/pages/page_helpers.h"

#include <string>

#include <gtest/gtest.h>

#include "tests/app/ui/pages/page_test_support.h"

namespace tvl {
namespace {

TEST(PageHelpersTest, ViewStateReadsFallBackWithoutInserting) {
  const Json view = Json::parse(R"({"n":5,"s":"text","e":"","deviceName":"","peerName":7})");
  EXPECT_EQ(jsonString(view, "n", "fb"), "fb");
  // A value of the wrong type is treated like a missing one, so the number 5 gives the fallback
  // and counts as empty.
  EXPECT_TRUE(jsonStringEmpty(view, "n"));
  EXPECT_TRUE(jsonStringEmpty(view, "e"));
  EXPECT_TRUE(jsonStringEmpty(view, "missing"));
  EXPECT_FALSE(jsonStringEmpty(view, "s"));
  EXPECT_EQ(jsonString(view, "s", "fb"), "text");
  EXPECT_EQ(jsonString(Json("a string"), "s", "fb"), "fb");
  EXPECT_EQ(pageDeviceName(view), "这台电脑");
  EXPECT_EQ(pageDeviceName(Json::parse(R"({"deviceName":3})")), "这台电脑");
  EXPECT_EQ(pageDeviceName(Json::parse(R"({"deviceName":"书房"})")), "书房");
  EXPECT_EQ(peerNameOr(view, "对方电脑"), "对方电脑");
  // Still the five original keys: looking up "missing" must not add it.
  EXPECT_EQ(view.size(), 5u);
}

TEST(PageHelpersTest, WideFormatKeepsAtMost1023Units) {
  EXPECT_EQ(wideFormat("%d 台", 3), "3 台");
  const std::string long_text(2000, 'x');
  EXPECT_EQ(wideFormat("%s", long_text.c_str()).size(), 1023u);
  std::string cjk;
  for (int i = 0; i < 1100; ++i) cjk += "设";
  // The limit counts characters here, not bytes. 1100 three-byte characters are cut to 1023 whole
  // ones, none split in the middle.
  EXPECT_EQ(utf8ToWide(wideFormat("%s", cjk.c_str())).size(), 1023u);
}

TEST(PageHelpersTest, FormColumnAdvancesAndDisablesWhileBusy) {
  UiScene scene;
  FormColumn column;
  column.y = 100;
  column.busy = true;
  column.fieldError = true;
  UiTextField& first = addFormField(scene, column, "邮箱", "email", "", "", false);
  // The box sits 25 below the cursor, leaving room for its label.
  EXPECT_FLOAT_EQ(first.rect.y, 125);
  EXPECT_FALSE(first.enabled);
  EXPECT_TRUE(first.invalid);
  EXPECT_EQ(first.maxLength, 254);
  addFormField(scene, column, "密码", "password", "", "", true);
  ASSERT_TRUE(tvl_test::textOp(scene, "邮箱") && tvl_test::textOp(scene, "密码"));
  EXPECT_FLOAT_EQ(tvl_test::textOp(scene, "密码")->text.rect.y - tvl_test::textOp(scene, "邮箱")->text.rect.y, 77);
  EXPECT_EQ(scene.textFields[1].maxLength, 64);
  EXPECT_TRUE(scene.textFields[1].password);
  UiButton& button = addFormButton(scene, column, "登录", 48, "primary", "passwordLogin", Json());
  EXPECT_FALSE(button.enabled);
  // Each field takes 77 and the button its height 48 plus a gap of 8, so the cursor goes 100, 177,
  // 254, 310. The notice adds 50 and returns 360.
  EXPECT_FLOAT_EQ(column.y, 100 + 77 + 77 + 56);
  EXPECT_FLOAT_EQ(addFormNotice(scene, column, "n"), 100 + 77 + 77 + 56 + 50);
}

TEST(PageHelpersTest, SettingsRowsDrawASeparatorBelowTheFirstRowOnly) {
  UiScene scene;
  SettingsRowCursor rows;
  addSettingsRow(scene, rows, "a", "b");
  EXPECT_EQ(scene.ops.size(), 2u);
  addSettingsRowButton(scene, rows, "保存", "saveSettings", Json(), "secondary");
  EXPECT_FLOAT_EQ(rows.y, 64);
  addSettingsRow(scene, rows, "c", "d");
  // The first row adds two ops and the second three, because its separator comes first, at index
  // 2.
  ASSERT_EQ(scene.ops.size(), 5u);
  EXPECT_EQ(scene.ops[2].fill, "line");
  EXPECT_FLOAT_EQ(scene.ops[2].rect.y, 64);
  EXPECT_FLOAT_EQ(scene.buttons[0].fontSize, 13);
  EXPECT_EQ(scene.buttons[0].style, kStyleSecondary);
}

}  // namespace
}  // namespace tvl
