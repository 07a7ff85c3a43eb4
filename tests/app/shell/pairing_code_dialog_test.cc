// The pairing-code dialog's titles, shown code and content for each mode.
#include <string>

#include <gtest/gtest.h>

#include "app/shell/pairing_code_dialog.h"

namespace tvl {
namespace {

const UiButton* button(const UiScene& scene, const std::string& label) {
  for (const UiButton& b : scene.buttons) {
    if (b.label == label) return &b;
  }
  return nullptr;
}

TEST(PairingCodeDialogTest, TitlesAndShownCode) {
  EXPECT_EQ(pairingCodeDialogTitle(true, ""), "设置配对码");
  EXPECT_EQ(pairingCodeDialogTitle(true, "123456"), "修改配对码");
  EXPECT_EQ(pairingCodeDialogTitle(false, "123456"), "本机配对码");
  EXPECT_EQ(pairingCodeShownText("123456"), "123  456");
}

TEST(PairingCodeDialogTest, EditModeHasAMaskedSixDigitFieldAndSaveFollowsIt) {
  for (bool enabled : {false, true}) {
    const UiScene scene = pairingCodeDialogScene(true, "", enabled);
    ASSERT_EQ(scene.textFields.size(), 1u);
    const UiTextField& field = scene.textFields[0];
    EXPECT_TRUE(field.password);
    EXPECT_TRUE(field.numeric);
    EXPECT_EQ(field.maxLength, 6);
    EXPECT_EQ(field.placeholder, "输入 6 位数字");
    ASSERT_NE(button(scene, "保存"), nullptr);
    EXPECT_EQ(button(scene, "保存")->enabled, enabled);
    ASSERT_NE(button(scene, "取消"), nullptr);
  }
  // Show mode: the code as text, only "完成".
  const UiScene shown = pairingCodeDialogScene(false, "123456", false);
  EXPECT_TRUE(shown.textFields.empty());
  EXPECT_NE(button(shown, "完成"), nullptr);
  EXPECT_EQ(button(shown, "取消"), nullptr);
  EXPECT_EQ(button(shown, "保存"), nullptr);
}

}  // namespace
}  // namespace tvl
