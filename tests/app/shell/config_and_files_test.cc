// remote_client.json through the library's reader, the autostart entry, device card pictures and
// the small routines of the hooks.
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "app/core/app_config.h"
#include "app/core/json.h"
#include "app/shell/app_config_file.h"
#include "app/shell/app_hooks.h"
#include "app/shell/application.h"
#include "app/shell/device_card.h"
#include "app/shell/start_at_logon.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace tvl {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

class AppConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override { appConfig() = AppConfig(); }
  void TearDown() override { appConfig() = AppConfig(); }
  bool load(const std::string& json) {
    EXPECT_TRUE(folder_.writeFile(kAppConfigFileName, json));
    return loadAppConfig(folder_.path());
  }
  test_support::TempDir folder_;
};

TEST_F(AppConfigFileTest, KeysOfTheFileReachTheConfigurationThroughTheLibrary) {
  ASSERT_TRUE(load(R"({
    "account": {"api_base_url": "https://account.example.com///", "google_oauth_file": "oauth/client.json"},
    "resident": {"share_audio": "0", "pairing_pin": "123456", "keep_awake": "false"},
    "ice": {"stun_url": "stun:127.0.0.1:3478", "turn_url": "turn:127.0.0.1:3478",
            "turn_username": "ann", "turn_password": "secret"},
    "log": {"dir": "/tmp/tovrela-logs", "max_file_size_mb": "25"}
  })"));
  const AppConfig& config = appConfig();
  EXPECT_EQ(config.apiBaseUrl, "https://account.example.com");
  EXPECT_EQ(config.googleOAuthFile, "oauth/client.json");
  EXPECT_FALSE(config.shareAudio);
  EXPECT_EQ(config.pairingPin, "123456");
  EXPECT_FALSE(config.keepAwake);
  EXPECT_EQ(config.stunUrl, "stun:127.0.0.1:3478");
  EXPECT_EQ(config.turnUrl, "turn:127.0.0.1:3478");
  EXPECT_EQ(config.turnUsername, "ann");
  EXPECT_EQ(config.turnPassword, "secret");
  EXPECT_EQ(config.logDir, "/tmp/tovrela-logs");
  EXPECT_EQ(config.maxLogFileSizeMb, 25);
}

TEST_F(AppConfigFileTest, MissingFileOrSectionKeepsTheDefaults) {
  EXPECT_FALSE(loadAppConfig(folder_.path()));
  ASSERT_TRUE(folder_.makeSubdir(kAppConfigFileName).size() > 0);
  EXPECT_FALSE(loadAppConfig(folder_.path()));  // a folder of that name is no file
  EXPECT_EQ(appConfig().googleOAuthFile, "google_oauth.json");
  EXPECT_TRUE(appConfig().keepAwake);
  EXPECT_EQ(appConfig().maxLogFileSizeMb, 10);

  test_support::TempDir other;
  ASSERT_TRUE(other.writeFile(kAppConfigFileName, R"({"account": {"api_base_url": "https://a.example.com"}})"));
  ASSERT_TRUE(loadAppConfig(other.path()));
  EXPECT_EQ(appConfig().apiBaseUrl, "https://a.example.com");
  EXPECT_TRUE(appConfig().stunUrl.empty());
  EXPECT_TRUE(appConfig().turnUrl.empty());
  EXPECT_TRUE(appConfig().shareAudio);
}

// What counts as a file the library cannot read: it takes comments and a byte order mark, and
// an empty file holds no settings.
TEST(AppConfigParseErrorTest, OnlyAFileThatIsNoJsonObjectIsReported) {
  struct Case {
    const char* text;
    bool reported;
  };
  const Case cases[] = {
      {R"({"account": {"api_base_url": "https://a.example.com"}})", false},
      {"\xEF\xBB\xBF// deployment\n{\"account\": {} /* none yet */}", false},
      {"", false},
      {"\xEF\xBB\xBF", false},
      {R"({"account": {"api_base_url": "https://a.exa)", true},
      {R"({"account": {}, })", true},
      {"[1, 2]", true},
      {"\"text\"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(!appConfigParseError(c.text).empty(), c.reported);
  }
}

// The conversions of each key, fed through a reader of fixed texts.
TEST(AppConfigReadTest, ConversionsFollowEachKeysRule) {
  struct Case {
    const char* section;
    const char* key;
    const char* text;
    std::function<bool(const AppConfig&)> holds;
  };
  const Case cases[] = {
      {"resident", "share_audio", "yes", [](const AppConfig& c) { return !c.shareAudio; }},
      {"resident", "share_audio", "1", [](const AppConfig& c) { return c.shareAudio; }},
      {"resident", "share_audio", "true", [](const AppConfig& c) { return c.shareAudio; }},
      {"resident", "share_audio", "", [](const AppConfig& c) { return c.shareAudio; }},
      {"resident", "keep_awake", "no", [](const AppConfig& c) { return c.keepAwake; }},
      {"resident", "keep_awake", "0", [](const AppConfig& c) { return !c.keepAwake; }},
      {"resident", "keep_awake", "false", [](const AppConfig& c) { return !c.keepAwake; }},
      {"log", "max_file_size_mb", "-5", [](const AppConfig& c) { return c.maxLogFileSizeMb == 10; }},
      {"log", "max_file_size_mb", "0", [](const AppConfig& c) { return c.maxLogFileSizeMb == 10; }},
      {"log", "max_file_size_mb", "abc", [](const AppConfig& c) { return c.maxLogFileSizeMb == 10; }},
      {"log", "max_file_size_mb", "12x", [](const AppConfig& c) { return c.maxLogFileSizeMb == 10; }},
      {"log", "max_file_size_mb", "99999999999", [](const AppConfig& c) { return c.maxLogFileSizeMb == 10; }},
      {"log", "max_file_size_mb", "7", [](const AppConfig& c) { return c.maxLogFileSizeMb == 7; }},
      {"account", "api_base_url", "http://h/x//", [](const AppConfig& c) { return c.apiBaseUrl == "http://h/x"; }},
      {"account", "api_base_url", "///", [](const AppConfig& c) { return c.apiBaseUrl.empty(); }},
  };
  for (const Case& c : cases) {
    AppConfig config;
    readAppConfig(
        [&](const char* section, const char* key, std::string* text) {
          if (std::string(section) != c.section || std::string(key) != c.key) return false;
          *text = c.text;
          return true;
        },
        &config);
    EXPECT_TRUE(c.holds(config)) << c.section << "." << c.key << " = " << c.text;
  }
}

TEST(AppConfigReadTest, OAuthFileIsReadBesideTheExecutableUnlessAbsolute) {
  EXPECT_EQ(resolveOAuthFile("google_oauth.json", "/opt/t"), "/opt/t/google_oauth.json");
  EXPECT_EQ(resolveOAuthFile("sub/x.json", "/opt/t"), "/opt/t/sub/x.json");
  EXPECT_EQ(resolveOAuthFile("/etc/tovrela/x.json", "/opt/t"), "/etc/tovrela/x.json");
  EXPECT_EQ(resolveOAuthFile("C:x.json", "/opt/t"), "C:x.json");
}

class StartAtLogonTest : public ::testing::Test {
 protected:
  std::string entry() const { return folder_.path() + "/autostart/Tovrela.desktop"; }
  std::string exec() const {
    std::string text = readFile(entry());
    const size_t at = text.find("Exec=");
    if (at == std::string::npos) return {};
    return text.substr(at + 5, text.find('\n', at) - at - 5);
  }
  test_support::TempDir folder_;
  const std::string program_ = "/opt/Tovrela App/Tovrela";
};

TEST_F(StartAtLogonTest, EntryFollowsTheChoiceAndLeavesHostOrMinimizedEntriesAlone) {
  // Absent: written, with the autostart folder created.
  EXPECT_TRUE(syncStartAtLogonEntry(program_, entry(), true));
  EXPECT_EQ(exec(), "\"/opt/Tovrela App/Tovrela\" --minimized");
  EXPECT_FALSE(exists(entry() + ".tmp"));
  // Already right, also in another letter case: nothing written.
  EXPECT_FALSE(syncStartAtLogonEntry(program_, entry(), true));
  ASSERT_TRUE(folder_.writeFile("autostart/Tovrela.desktop", "[Desktop Entry]\nExec=\"/OPT/tovrela app/TOVRELA\" --MINIMIZED\n"));
  EXPECT_FALSE(syncStartAtLogonEntry(program_, entry(), true));
  // The settings page's host entry stays.
  ASSERT_TRUE(folder_.writeFile("autostart/Tovrela.desktop", "[Desktop Entry]\nExec=\"/opt/Tovrela App/Tovrela\" --host\n"));
  EXPECT_FALSE(syncStartAtLogonEntry(program_, entry(), true));
  EXPECT_EQ(exec(), "\"/opt/Tovrela App/Tovrela\" --host");
  // Another program's entry is replaced.
  ASSERT_TRUE(folder_.writeFile("autostart/Tovrela.desktop", "[Desktop Entry]\nExec=/old/place/Tovrela\n"));
  EXPECT_TRUE(syncStartAtLogonEntry(program_, entry(), true));
  EXPECT_EQ(exec(), "\"/opt/Tovrela App/Tovrela\" --minimized");
  // Off: removed at the next start.
  EXPECT_TRUE(syncStartAtLogonEntry(program_, entry(), false));
  EXPECT_FALSE(exists(entry()));
}

TEST_F(StartAtLogonTest, PlantedLinkAtTheTemporaryNameIsNotWrittenThrough) {
  ASSERT_FALSE(folder_.makeSubdir("autostart").empty());
  const std::string victim = folder_.file("victim");
  ASSERT_TRUE(folder_.writeFile("victim", "keep"));
  ASSERT_EQ(symlink(victim.c_str(), (entry() + ".tmp").c_str()), 0);
  EXPECT_TRUE(syncStartAtLogonEntry(program_, entry(), true));
  EXPECT_EQ(readFile(victim), "keep");
  EXPECT_EQ(exec(), "\"/opt/Tovrela App/Tovrela\" --minimized");
}

Thumbnail solidThumbnail(int width, int height, uint8_t blue, uint8_t green, uint8_t red) {
  Thumbnail thumbnail{width, height, {}};
  for (int i = 0; i < width * height; ++i) {
    thumbnail.pixels.insert(thumbnail.pixels.end(), {blue, green, red, 255});
  }
  return thumbnail;
}

// The decoded picture's size and its centre pixel (blue, green, red).
bool decodeJpeg(const std::string& path, int* width, int* height, uint8_t centre[3]) {
  const std::string bytes = readFile(path);
  tjhandle decoder = tjInitDecompress();
  int subsampling = 0;
  int colourspace = 0;
  bool ok = tjDecompressHeader3(decoder, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), width,
                                height, &subsampling, &colourspace) == 0;
  std::vector<unsigned char> pixels(ok ? static_cast<size_t>(*width) * *height * 3 : 0);
  ok = ok && tjDecompress2(decoder, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), pixels.data(),
                           *width, 0, *height, TJPF_BGR, 0) == 0;
  if (ok) {
    const size_t at = (static_cast<size_t>(*height / 2) * *width + *width / 2) * 3;
    for (int i = 0; i < 3; ++i) centre[i] = pixels[at + i];
  }
  tjDestroy(decoder);
  return ok;
}

TEST(DeviceCardTest, ThumbnailIsStoredAsJpegUnderTheSanitisedDeviceId) {
  test_support::TempDir data;
  test_support::ScopedEnv env("XDG_DATA_HOME", data.path());
  ASSERT_TRUE(saveDeviceCardPicture(solidThumbnail(64, 36, 200, 40, 10), "ab:cd/1"));
  const std::string path = data.path() + "/Tovrela/DeviceCards/ab_cd_1.jpg";
  int width = 0;
  int height = 0;
  uint8_t centre[3] = {};
  ASSERT_TRUE(decodeJpeg(path, &width, &height, centre));
  EXPECT_EQ(width, 64);
  EXPECT_EQ(height, 36);
  EXPECT_NEAR(centre[0], 200, 8);
  EXPECT_NEAR(centre[1], 40, 8);
  EXPECT_NEAR(centre[2], 10, 8);
  EXPECT_FALSE(exists(path + ".tmp"));

  // A second picture replaces the first.
  ASSERT_TRUE(saveDeviceCardPicture(solidThumbnail(32, 32, 0, 0, 250), "ab:cd/1"));
  ASSERT_TRUE(decodeJpeg(path, &width, &height, centre));
  EXPECT_EQ(width, 32);
  EXPECT_NEAR(centre[2], 250, 8);
}

TEST(DeviceCardTest, FailedWriteLeavesThePreviousPictureAndNoTemporaryFile) {
  test_support::TempDir folder;
  const std::string path = folder.file("card.jpg");
  ASSERT_TRUE(folder.writeFile("card.jpg", "previous"));
  struct Case {
    const char* name;
    Thumbnail thumbnail;
  };
  Thumbnail short_pixels = solidThumbnail(8, 8, 1, 2, 3);
  short_pixels.pixels.resize(10);
  const Case cases[] = {
      {"no pixels", Thumbnail{}},
      {"fewer pixels than the size", short_pixels},
      {"negative size", Thumbnail{-4, 4, std::vector<uint8_t>(64)}},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(writeCardPicture(c.thumbnail, path)) << c.name;
    EXPECT_EQ(readFile(path), "previous") << c.name;
    EXPECT_FALSE(exists(path + ".tmp")) << c.name;
  }
  // The temporary file's folder is gone: the encode succeeds, the write cannot.
  EXPECT_FALSE(writeCardPicture(solidThumbnail(8, 8, 1, 2, 3), folder.file("missing/card.jpg")));
  EXPECT_FALSE(saveDeviceCardPicture(solidThumbnail(8, 8, 1, 2, 3), ""));
}

TEST(AppHooksTest, AccountTurnCredentialsNeedBothTexts) {
  struct Case {
    const char* json;
    bool applied;
  };
  const Case cases[] = {
      {R"({"username": "u", "password": "p"})", true},
      {R"({"username": "u"})", false},
      {R"({"username": "u", "password": ""})", false},
      {R"({"username": "u", "password": 5})", false},
      {R"({"username": null, "password": "p"})", false},
      {R"([])", false},
  };
  for (const Case& c : cases) {
    AppConfig config;
    config.turnUsername = "configured-user";
    config.turnPassword = "configured-pass";
    EXPECT_EQ(applyAccountTurnCredentials(Json::parse(c.json), &config), c.applied) << c.json;
    EXPECT_EQ(config.turnUsername, c.applied ? "u" : "configured-user") << c.json;
    EXPECT_EQ(config.turnPassword, c.applied ? "p" : "configured-pass") << c.json;
  }
}

TEST(AppHooksTest, SmallRoutines) {
  EXPECT_EQ(decodeBase64Text("aGVsbG8="), "hello");
  EXPECT_EQ(decodeBase64Text("aGVsbG8"), "hello");
  EXPECT_EQ(decodeBase64Text(""), "");
  EXPECT_EQ(decodeBase64Text("not base64!"), "");
  EXPECT_EQ(decodeBase64Text("aGVs=bG8"), "");

  EXPECT_EQ(remoteUnlockNotice(false, true, true), "已关闭远程锁屏解锁");
  EXPECT_EQ(remoteUnlockNotice(true, true, false), "已开启远程锁屏解锁");
  EXPECT_EQ(remoteUnlockNotice(true, false, true), "已开启远程锁屏解锁");
  EXPECT_EQ(remoteUnlockNotice(true, false, false), "已保存。远程解锁需要常驻服务（在本机设置里安装）");

  // Parked and offline: every peer counts as reachable and this device as online.
  EXPECT_TRUE(peerReachable(7, {3, 7}, false, true));
  EXPECT_FALSE(peerReachable(8, {3, 7}, false, true));
  EXPECT_TRUE(peerReachable(8, {}, true, false));
  EXPECT_FALSE(peerReachable(8, {}, true, true));
  EXPECT_TRUE(onlineOrParked(false, true));
  EXPECT_FALSE(onlineOrParked(false, false));
}

TEST(CommandLineTest, RolesAndTheClipboardHelperAreExactWords) {
  struct Case {
    std::vector<std::string> args;
    bool clip;
    bool host;
    bool minimized;
  };
  const Case cases[] = {
      {{}, false, false, false},
      {{"--host"}, false, true, false},
      {{"--unattended"}, false, true, false},
      {{"--UNATTENDED", "--Host"}, false, false, false},
      {{"--minimized", "extra", "--unknown"}, false, false, true},
      {{"--host", "--clip-files"}, true, true, false},
  };
  for (const Case& c : cases) {
    const CommandLine line = parseCommandLine(c.args);
    EXPECT_EQ(line.clipFiles, c.clip);
    EXPECT_EQ(line.host, c.host);
    EXPECT_EQ(line.minimized, c.minimized);
  }
}

}  // namespace
}  // namespace tvl
