#include "app/host/lock/key_scan.h"

#include <gtest/gtest.h>

#include "platform/keyboard_levels.h"
#include "tests/app/host/lock/lock_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/test_display.h"

namespace tvl {
namespace {

TEST(KeyScanTest, MapsCharactersOnAUsLayout) {
  const std::vector<platform::KeyLevels> keys = usKeyLevels();
  struct Case {
    char16_t unit;
    int16_t scan;
  };
  const Case cases[] = {
      {u'a', 0x41},          {u'A', 0x141},         {u'z', 0x5A},          {u'7', 0x37},
      {u'&', 0x137},         {u' ', 0x20},          {u';', 0xBA},          {u':', 0x1BA},
      {u'?', 0x1BF},         {u'_', 0x1BD},         // positional keys keep their virtual keys
      {u'\u00E9', -1},       {u'\u4E2D', -1},       {u'\n', -1},           {u'\t', -1},
      {0xD83D, -1},          {0xDE00, -1},          // a surrogate half has no key
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scanCharacter(c.unit, keys), c.scan) << std::hex << static_cast<int>(c.unit);
  }
}

TEST(KeyScanTest, LettersFollowTheLayoutAndPositionsFollowTheKey) {
  // German: y and z swap places, ü sits where [ is on a US keyboard.
  std::vector<platform::KeyLevels> keys = usKeyLevels();
  for (platform::KeyLevels& key : keys) {
    if (key.xkbName == "AD06") key.plain = 'z', key.shifted = 'Z';
    if (key.xkbName == "AB01") key.plain = 'y', key.shifted = 'Y';
  }
  platform::KeyLevels umlaut;
  umlaut.keycode = 200;
  umlaut.xkbName = "AD11";
  umlaut.plain = 0xFC;
  umlaut.shifted = 0xDC;
  keys.push_back(umlaut);
  EXPECT_EQ(scanCharacter(u'y', keys), 0x59);
  EXPECT_EQ(scanCharacter(u'Z', keys), 0x15A);
  EXPECT_EQ(scanCharacter(u'\u00FC', keys), 0xDB);
  EXPECT_EQ(scanCharacter(u'\u00DC', keys), 0x1DB);

  // A second key giving 'q': the virtual key Q would land on the first one, so its position
  // names it; without a known position it cannot be reached.
  keys.back().plain = 'q';
  EXPECT_EQ(scanCharacter(u'\u00DC', keys), 0x1DB);
  keys.back().xkbName = "I200";
  EXPECT_EQ(scanCharacter(u'\u00DC', keys), -1);
}

TEST(KeyScanTest, ReadsTheCurrentGroupOfTheServer) {
  if (test_support::findProgram("setxkbmap").empty()) GTEST_SKIP() << "setxkbmap is not installed";
  test_support::XvfbDisplay display;
  TOVRELA_START_OR_SKIP(display.start(640, 480));
  const test_support::ToolResult result =
      test_support::runTool({"setxkbmap", "-layout", "us,de"}, display.clientEnv());
  ASSERT_TRUE(result.ok()) << result.output;

  std::optional<std::vector<platform::KeyLevels>> us = platform::currentGroupKeyLevels(display.name());
  ASSERT_TRUE(us);
  EXPECT_EQ(scanCharacter(u'y', *us), 0x59);
  EXPECT_EQ(scanCharacter(u'@', *us), 0x132);
  EXPECT_EQ(scanCharacter(u'\u00FC', *us), -1);

  const test_support::ToolResult second =
      test_support::runTool({"setxkbmap", "-layout", "de"}, display.clientEnv());
  ASSERT_TRUE(second.ok()) << second.output;
  std::optional<std::vector<platform::KeyLevels>> de = platform::currentGroupKeyLevels(display.name());
  ASSERT_TRUE(de);
  EXPECT_EQ(scanCharacter(u'y', *de), 0x59);
  EXPECT_EQ(scanCharacter(u'\u00FC', *de), 0xDB);
  EXPECT_EQ(scanCharacter(u'"', *de), 0x132);  // Shift+2
  EXPECT_EQ(scanCharacter(u'@', *de), -1);     // AltGr+Q: not a Shift level

  EXPECT_FALSE(platform::currentGroupKeyLevels(":9999"));
}

}  // namespace
}  // namespace tvl
