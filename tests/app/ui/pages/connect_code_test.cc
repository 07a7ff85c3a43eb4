/*
 * Pins down how a six-digit connect code is chosen and how a device's card picture is found. A
 * well-formed code from the service record or the local settings wins, and anything else falls
 * back to a code derived from the device id. That derived code also picks the stock picture used
 * when no picture was saved. The tests that touch settings or files run in temporary folders under
 * an ordinary user context, installed before each test and removed after it.
 */
#include "app/ui/pages/connect_code.h"

#include <stdio.h>
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "app/core/app_settings.h"
#include "platform/user_context.h"
#include "tests/support/temp_known_folders.h"

namespace tvl {
namespace {

// The code is the last six decimal digits of the 32-bit hash. For "" the hash is its start value
// 2166136261, giving 136261; for "abc" it is 440920331, giving 920331.
TEST(ConnectCodeTest, DerivedCodesFollowFnv1aOfTheBytesUpToTheFirstNul) {
  struct Case {
    std::string id;
    const char* code;
  };
  // The ids with a NUL inside need an explicit length, or the string would already end there
  // before the function sees it.
  const Case cases[] = {
      {"abc", "920331"},
      {"", "136261"},
      {std::string("abc\0def", 7), "920331"},
      {std::string("\0abc", 4), "136261"},
      // é is two bytes (C3 A9), 设 three (E8 AE BE): each byte is hashed.
      {"\xC3\xA9", "665217"},
      {"设备", "219355"},
  };
  for (const Case& c : cases) EXPECT_EQ(deriveConnectCode(c.id), c.code) << c.id.size();
}

TEST(ConnectCodeTest, OnlySixAsciiDigitsAreACode) {
  EXPECT_TRUE(isConnectCode("000042"));
  EXPECT_TRUE(isConnectCode("123456"));
  // The last entry uses full-width digits, which look right but are not ASCII.
  for (const char* text : {"", "12345", "1234567", "12a456", " 12345", "１２３４５６"}) {
    EXPECT_FALSE(isConnectCode(text)) << text;
  }
}

TEST(ConnectCodeTest, DeviceCodeIsTheServiceCodeOnlyWhenWellFormed) {
  EXPECT_EQ(deviceConnectCode(Json::parse(R"({"id":"abc","connect_code":"012345"})")), "012345");
  // Too short, too long, a letter, a number instead of a string, and no code at all: each falls
  // back to the code derived from "abc".
  for (const char* record : {R"({"id":"abc","connect_code":"01234"})", R"({"id":"abc","connect_code":"0123456"})",
                             R"({"id":"abc","connect_code":"01a345"})", R"({"id":"abc","connect_code":123456})",
                             R"({"id":"abc"})"}) {
    EXPECT_EQ(deviceConnectCode(Json::parse(record)), "920331") << record;
  }
  // An id that is not a string counts as empty.
  EXPECT_EQ(deviceConnectCode(Json::parse(R"({"id":5})")), "136261");
}

// The settings of the account the test runs as, also when that is root.
class OrdinaryAccount : public platform::UserContext {
 public:
  bool isRunningAsSystem() override { return false; }
  std::optional<std::string> consoleUserConfigFolder() override { return std::nullopt; }
};

class ConnectCodeFilesTest : public test_support::TempKnownFolders {
 protected:
  void SetUp() override {
    TempKnownFolders::SetUp();
    // The context is a pointer to a member of this fixture, so TearDown must clear it before the
    // fixture is gone.
    platform::setUserContext(&account_);
  }
  void TearDown() override {
    platform::setUserContext(nullptr);
    TempKnownFolders::TearDown();
  }
  OrdinaryAccount account_;
};

TEST_F(ConnectCodeFilesTest, LocalCodeUsesAWellFormedSettingOnly) {
  EXPECT_EQ(localConnectCode("abc"), "920331");
  auto key = openAppSettingsKey(true);
  ASSERT_TRUE(key);
  ASSERT_EQ(key->store->setString(key->path, "ConnectCode", " 123456"), 0);
  EXPECT_EQ(localConnectCode("abc"), "920331");
  // The digits are right but the type is not: only a string is accepted, which also keeps leading
  // zeros such as "004711".
  ASSERT_EQ(key->store->setDword(key->path, "ConnectCode", 123456), 0);
  EXPECT_EQ(localConnectCode("abc"), "920331");
  ASSERT_EQ(key->store->setString(key->path, "ConnectCode", "004711"), 0);
  EXPECT_EQ(localConnectCode("abc"), "004711");
}

// Each other byte becomes '_', so é gives two and "../x" cannot leave the folder. An empty id or
// an overlong data folder yields no path.
TEST_F(ConnectCodeFilesTest, CardPathKeepsLettersDigitsAndDashes) {
  const std::string folder = data_ + "/Tovrela/DeviceCards/";
  EXPECT_EQ(deviceCardPath("a/b:c"), folder + "a_b_c.jpg");
  EXPECT_EQ(deviceCardPath("x\xC3\xA9-9"), folder + "x__-9.jpg");
  EXPECT_EQ(deviceCardPath("../x"), folder + "___x.jpg");
  EXPECT_EQ(deviceCardPath(""), "");
  setEnv("XDG_DATA_HOME", "/" + std::string(259, 'd'));
  EXPECT_EQ(deviceCardPath("abc"), "");
}

TEST_F(ConnectCodeFilesTest, CardImageIsTheSavedPictureWithTheStockOneAsFallback) {
  // 920331 % 6 == 3 and 136261 % 6 == 1.
  EXPECT_EQ(deviceCardImage("abc"), "v15-imgImage2");
  EXPECT_EQ(deviceCardImage(""), "v15-imgImage");
  const std::string path = deviceCardPath("abc");
  ASSERT_EQ(system(("mkdir -p '" + data_ + "/Tovrela/DeviceCards'").c_str()), 0);
  FILE* file = fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  // The content is no image, which shows that only the file's presence matters here. The stock
  // name after '|' stays available as the fallback.
  fputs("not decoded here", file);
  fclose(file);
  EXPECT_EQ(deviceCardImage("abc"), "file:" + path + "|v15-imgImage2");
}

}  // namespace
}  // namespace tvl
