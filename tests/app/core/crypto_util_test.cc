/*
 * Checks the application's HMAC, random hex, hex conversion, constant-time comparison and
 * identifier rules with fixed inputs. The tests share no state and can run in any order. The HMAC
 * is held against a literal digest first and then against the separate computation in the test
 * support, so agreement does not rest on one implementation alone.
 */
#include "app/core/crypto_util.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/app/core/core_test_support.h"

namespace tvl {
namespace {

TEST(HmacSha256HexTest, MatchesThePublishedVectorAndAnIndependentComputation) {
  // RFC 4231, test case 2.
  EXPECT_EQ(hmacSha256Hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // The keys include an empty one, one of exactly a 64-byte block, a longer one and one with a
  // zero byte inside; the explicit length of 3 keeps that byte from ending the text.
  const std::vector<std::pair<std::string, std::string>> inputs = {
      {"", "https://account.example.com"},
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", "controller|t|h|c"},
      {std::string(200, 'k'), "a key longer than one block"},
      {std::string("k\0y", 3), std::string("m\0\xff", 3)},
      {"key", ""},
  };
  for (const auto& [key, message] : inputs) {
    SCOPED_TRACE(message);
    std::string mac = hmacSha256Hex(key, message);
    EXPECT_TRUE(isLowerHex(mac, 64));
    EXPECT_EQ(mac, tvl_test::independentHmacSha256Hex(key, message));
  }
}

TEST(RandomHexTest, GivesTwoLowerHexCharactersPerByteAndDiffersEachTime) {
  EXPECT_EQ(randomHex(0), "");
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string hex = randomHex(32);
    EXPECT_TRUE(isLowerHex(hex, 64)) << hex;
    seen.insert(hex);
  }
  // A repeated value would collapse in the set and leave fewer than 20.
  EXPECT_EQ(seen.size(), 20u);
  EXPECT_TRUE(isLowerHex(randomHex(4), 8));
}

TEST(HexTextTest, ConvertsAndChecksLowerCaseHexOnly) {
  EXPECT_EQ(toLowerHex(std::string("\x00\x0f\xa5\xff", 4)), "000fa5ff");
  EXPECT_TRUE(isLowerHex("00ff", 4));
  EXPECT_FALSE(isLowerHex("00FF", 4));
  EXPECT_FALSE(isLowerHex("00ff", 5));
  EXPECT_FALSE(isLowerHex("00fg", 4));
  EXPECT_TRUE(isLowerHex("", 0));
}

TEST(ConstantTimeEqualsTest, ComparesWholeTexts) {
  EXPECT_TRUE(constantTimeEquals("", ""));
  EXPECT_TRUE(constantTimeEquals("123456", "123456"));
  EXPECT_FALSE(constantTimeEquals("123456", "123457"));
  EXPECT_FALSE(constantTimeEquals("123456", "12345"));
  // The texts differ only after the zero byte, so a comparison that stopped there would call them
  // equal.
  EXPECT_FALSE(constantTimeEquals(std::string("a\0b", 3), std::string("a\0c", 3)));
}

TEST(IdentifierTest, AcceptsDeviceIdsAndPinsOfTheRightShape) {
  struct Case {
    std::string text;
    bool peer_id;
    bool six_digits;
  };
  // 128 characters is the longest peer id accepted and 129 is refused; a six-digit text such as
  // 012345 satisfies both checks.
  const std::vector<Case> cases = {
      {"0123456789abcdef0123456789abcdef", true, false},
      {"Host_01-A", true, false},
      {std::string(128, 'a'), true, false},
      {std::string(129, 'a'), false, false},
      {"", false, false},
      {"a.b", false, false},
      {"a b", false, false},
      {"a|b", false, false},
      {"\xC3\xA9", false, false},
      {"012345", true, true},
      {"000000", true, true},
      {"12345", true, false},
      {"1234567", true, false},
      {"12a456", true, false},
      {"-12345", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isValidPeerId(c.text), c.peer_id);
    EXPECT_EQ(isSixDigits(c.text), c.six_digits);
  }
}

}  // namespace
}  // namespace tvl
