/*
 * Checks what a UiScene records, before any painting takes place. Drawing calls append to
 * scene.ops with coordinates already moved by the open origins and tagged with the current scroll
 * area, so the tests build a scene and read the stored fields back. No drawing target is needed.
 * The last two tests cover the free functions for color tokens, style words and text conversion,
 * which use no scene at all.
 */
#include "app/ui/toolkit/ui_scene.h"

#include <gtest/gtest.h>

namespace tvl {
namespace {

TEST(UiSceneTest, OriginsNestAndApplyToEveryElement) {
  UiScene scene;
  scene.fillRect({1, 2, 3, 4}, "blue");
  EXPECT_FLOAT_EQ(scene.ops[0].rect.x, 1);
  scene.pushOrigin({10, 20, 100, 100});
  scene.pushOrigin({5, 5, 50, 50});
  scene.fillRect({1, 2, 3, 4}, "blue");
  scene.drawText({1, 1, 10, 10}, "t", 14, false, "ink");
  UiButton& button = scene.addButton({0, 0, 10, 10}, "b", 0, "go");
  // Origins add up: x is 10 + 5 + 0 = 15 and y is 20 + 5 + 0 = 25. The fill at {1, 2} lands on 16,
  // 27 the same way, while its width stays 3.
  EXPECT_FLOAT_EQ(button.rect.x, 15);
  EXPECT_FLOAT_EQ(button.rect.y, 25);
  // Two fills and one text came before the button, which keeps that count as its place in the
  // paint order.
  EXPECT_EQ(button.opCount, 3);
  EXPECT_FLOAT_EQ(scene.ops[1].rect.x, 16);
  EXPECT_FLOAT_EQ(scene.ops[1].rect.y, 27);
  EXPECT_FLOAT_EQ(scene.ops[1].rect.width, 3);
  EXPECT_FLOAT_EQ(scene.ops[2].text.rect.x, 16);
  scene.popOrigin();
  scene.popOrigin();
  scene.popOrigin();  // empty: nothing happens
  EXPECT_TRUE(scene.origins.empty());
}

TEST(UiSceneTest, ScrollAreasTagElementsAndDoNotNest) {
  UiScene scene;
  const int outer = scene.beginScrollArea({0, 100, 200, 50}, 300, "outer");
  const int inner = scene.beginScrollArea({0, 10, 100, 20}, 40, "inner");
  scene.fillRect({0, 0, 5, 5}, "line");
  EXPECT_EQ(scene.ops.back().scrollArea, inner);
  // The tag is replaced but the origins still stack: 100 + 10 + 0 = 110.
  EXPECT_FLOAT_EQ(scene.ops.back().rect.y, 110);
  scene.endScrollArea();
  scene.fillRect({0, 0, 5, 5}, "line");
  EXPECT_EQ(scene.ops.back().scrollArea, -1);  // not back to the outer one
  EXPECT_EQ(outer, 0);
  scene.endScrollArea();
  scene.endScrollArea();  // on an empty stack only the current area changes
  EXPECT_EQ(scene.currentScrollArea, -1);
  EXPECT_TRUE(scene.origins.empty());
}

TEST(UiSceneTest, TextFieldDrawsItsBoxAndInvalidOnlyChangesTheBorder) {
  UiScene scene;
  UiTextField& field = scene.addTextField({10, 10, 200, 44}, "code", "12", "hint", true);
  EXPECT_TRUE(field.enabled);
  ASSERT_EQ(scene.ops.size(), 1u);
  EXPECT_EQ(scene.ops[0].fill, "surface");
  EXPECT_FLOAT_EQ(scene.ops[0].radius, 8);
  EXPECT_TRUE(scene.ops[0].border);
  EXPECT_EQ(scene.ops[0].borderColor, "red");
  scene.addTextField({10, 10, 200, 44}, "other", "", "", false);
  EXPECT_EQ(scene.ops[1].borderColor, "line");
}

TEST(UiSceneTest, DrawImageKeepsAClipOnlyWithArea) {
  UiScene scene;
  scene.pushOrigin({10, 10, 0, 0});
  // This clip is 50 wide but 0 high, so it has no area: it is dropped whole, radius 14 included.
  scene.drawImage({0, 0, 50, 50}, "file:/x.png", {0, 0, 50, 0}, 14);
  EXPECT_FLOAT_EQ(scene.ops[0].clipRadius, 0);
  EXPECT_FLOAT_EQ(scene.ops[0].clipRect.width, 0);
  EXPECT_TRUE(scene.ops[0].stretch);
  scene.drawImage({0, 0, 50, 50}, "file:/x.png", {1, 1, 50, 50}, 14);
  EXPECT_FLOAT_EQ(scene.ops[1].clipRect.x, 11);
  EXPECT_FLOAT_EQ(scene.ops[1].clipRadius, 14);
}

TEST(UiSceneTest, BadgeWidthFollowsTheTextEstimate) {
  UiScene scene;
  scene.drawBadge({0, 0, 200, 28}, "ab", "green");
  // A given width wins over the estimate. A badge records a fill and then a text, hence the
  // indices 0, 2 and 4.
  EXPECT_FLOAT_EQ(scene.ops[0].rect.width, 200);
  EXPECT_EQ(scene.ops[0].fill, "greensoft");
  scene.drawBadge({0, 0, 0, 28}, "", "green");
  EXPECT_FLOAT_EQ(scene.ops[2].rect.width, 26);
  scene.drawBadge({0, 0, 0, 28}, "a b已", "green");
  // Two Latin letters at 6.8, a space at 3.5, one Chinese character at 12 and 26 of padding make
  // 55.1; the text box is 20 narrower, 35.1.
  EXPECT_FLOAT_EQ(scene.ops[4].rect.width, 6.8f * 2 + 3.5f + 12 + 26);
  EXPECT_FLOAT_EQ(scene.ops[5].text.rect.width, scene.ops[4].rect.width - 20);
  EXPECT_EQ(scene.ops[5].text.color, "green");
}

TEST(UiSceneTest, ColorTokensAndStyleWords) {
  // Lookup is case-sensitive, and a "soft" ending works only for some colors: "Blue" and
  // "darksoft" both give magenta.
  const std::pair<const char*, uint32_t> colors[] = {
      {"surface", 0xFFFFFF}, {"dark", 0x101C33}, {"bluesoft", 0xEAF0FF}, {"Blue", 0xFF00FF},
      {"", 0xFF00FF},        {"darksoft", 0xFF00FF}, {"redsoft", 0xFFF0F1}};
  for (const auto& [token, rgb] : colors) EXPECT_EQ(colorForToken(token), rgb) << token;
  const std::pair<const char*, int> styles[] = {
      {"primary", 0}, {"", 0},  {"Quiet", 0},        {"quiet", 2},     {"toggle", 8},
      {"link", 7},    {"x", 0}, {"pairingAction", 11}, {"headerIcon", 12}};
  for (const auto& [word, style] : styles) EXPECT_EQ(buttonStyleFromName(word), style) << word;
  EXPECT_EQ(buttonStyleFromName(nullptr), 0);
}

TEST(UiSceneTest, TextConversionsRoundTrip) {
  EXPECT_EQ(wideToUtf8(u""), "");
  EXPECT_EQ(utf8ToWide(""), u"");
  const std::string text = "远程电脑 · 😀 ms";
  EXPECT_EQ(wideToUtf8(utf8ToWide(text)), text);
  // Outside the basic plane, one character takes a surrogate pair, so two UTF-16 units.
  EXPECT_EQ(utf8ToWide("😀").size(), 2u);
  // An invalid byte becomes one U+FFFD and decoding goes on after it. The literal is split because
  // "a" is a hex digit and would be read as part of the \x escape.
  EXPECT_EQ(utf8ToWide("\xFF" "a"), u"\uFFFD" "a");
}

}  // namespace
}  // namespace tvl
