#include "app/core/app_settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/crypto_util.h"
#include "app/core/device_id.h"
#include "app/core/host_service_status.h"
#include "platform/known_folders.h"
#include "platform/registry_store.h"
#include "platform/user_context.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_known_folders.h"

namespace tvl {
namespace {

class FakeUserContext : public platform::UserContext {
 public:
  bool isRunningAsSystem() override { return system; }
  std::optional<std::string> consoleUserConfigFolder() override { return console_folder; }

  bool system = false;
  std::optional<std::string> console_folder;
};

class SettingsTest : public test_support::TempKnownFolders {
 protected:
  void SetUp() override {
    TempKnownFolders::SetUp();
    platform::setUserContext(&context_);
  }
  void TearDown() override {
    platform::setUserContext(nullptr);
    TempKnownFolders::TearDown();
  }

  std::unique_ptr<AppSettingsKey> writableKey() {
    std::unique_ptr<AppSettingsKey> key = openAppSettingsKey(true);
    EXPECT_NE(key, nullptr);
    return key;
  }

  std::unique_ptr<platform::RegistryStore> storeAt(const std::string& config_folder) {
    std::unique_ptr<platform::RegistryStore> store;
    EXPECT_EQ(platform::RegistryStore::openFile(config_folder + "/tovrela/registry.db", &store), 0);
    return store;
  }

  FakeUserContext context_;
};

TEST_F(SettingsTest, OrdinaryAccountUsesItsOwnStore) {
  AppSettingsLocation location;
  ASSERT_TRUE(appSettingsKeyPath(&location));
  EXPECT_EQ(location.userConfigFolder, "");
  EXPECT_EQ(location.subKey, "SOFTWARE\\Tovrela");
  EXPECT_FALSE(isRunningAsSystem());

  // Reading a key that was never written fails; writing creates it.
  EXPECT_EQ(openAppSettingsKey(false), nullptr);
  auto key = writableKey();
  ASSERT_EQ(key->store->setDword(key->path, "AllowAccess", 1), 0);
  key.reset();
  EXPECT_TRUE(readSettingBool("AllowAccess", false));

  uint32_t stored = 0;
  EXPECT_EQ(storeAt(config_)->getDword("SOFTWARE\\Tovrela", "AllowAccess", &stored), 0);
  EXPECT_EQ(stored, 1u);
}

TEST_F(SettingsTest, HostRunningAsRootUsesTheConsoleUsersStore) {
  const std::string console_config = home_ + "/console/.config";
  ASSERT_EQ(mkdir((home_ + "/console").c_str(), 0700), 0);
  context_.system = true;
  context_.console_folder = console_config;

  AppSettingsLocation location;
  ASSERT_TRUE(appSettingsKeyPath(&location));
  EXPECT_EQ(location.userConfigFolder, console_config);
  auto key = writableKey();
  ASSERT_EQ(key->store->setString(key->path, "PairingPin", "135790"), 0);
  key.reset();

  EXPECT_EQ(readSettingString("PairingPin"), "135790");
  std::string text;
  EXPECT_EQ(storeAt(console_config)->getString("SOFTWARE\\Tovrela", "PairingPin", &text), 0);
  EXPECT_EQ(text, "135790");
  // The process's own store holds nothing.
  std::unique_ptr<platform::RegistryStore> own;
  ASSERT_EQ(platform::RegistryStore::open(platform::RegistryScope::kUser, &own), 0);
  EXPECT_FALSE(own->keyExists("SOFTWARE\\Tovrela"));

  // The same process run by the user reads its own store.
  context_.system = false;
  EXPECT_EQ(readSettingString("PairingPin"), std::nullopt);
}

TEST_F(SettingsTest, HostRunningAsRootWithoutAConsoleUserReadsFallbacksAndWritesNothing) {
  auto key = writableKey();
  ASSERT_EQ(key->store->setDword(key->path, "AllowAccess", 1), 0);
  key.reset();

  context_.system = true;
  context_.console_folder = std::nullopt;
  AppSettingsLocation location;
  EXPECT_FALSE(appSettingsKeyPath(&location));
  EXPECT_EQ(openAppSettingsKey(false), nullptr);
  EXPECT_EQ(openAppSettingsKey(true), nullptr);
  EXPECT_FALSE(readSettingBool("AllowAccess", false));
  EXPECT_TRUE(readSettingBool("AllowAccess", true));
  EXPECT_EQ(readSettingString("DeviceName"), std::nullopt);
}

TEST_F(SettingsTest, BooleanSettingsAreNonZeroDwordsElseTheFallback) {
  auto key = writableKey();
  auto& store = *key->store;
  ASSERT_EQ(store.setDword(key->path, "Zero", 0), 0);
  ASSERT_EQ(store.setDword(key->path, "Seven", 7), 0);
  ASSERT_EQ(store.setString(key->path, "Text", "1"), 0);
  ASSERT_EQ(store.setQword(key->path, "Qword", 1), 0);
  ASSERT_EQ(store.setValue(key->path, "Binary", platform::RegistryType::kBinary, std::string("\x01\0\0\0", 4)), 0);
  ASSERT_EQ(store.setValue(key->path, "LongDword", platform::RegistryType::kDword, std::string(8, '\x01')), 0);
  key.reset();

  struct Case {
    const char* name;
    bool fallback;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"Zero", true, false},  {"Seven", false, true}, {"Text", false, false},      {"Qword", false, false},
      {"Binary", false, false}, {"LongDword", true, true}, {"Missing", true, true}, {"Missing", false, false},
      {"seven", false, true},  // names compare without case
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readSettingBool(c.name, c.fallback), c.expected);
  }
}

TEST_F(SettingsTest, TextSettingsFitTheReadersBufferInUtf16Units) {
  auto key = writableKey();
  auto& store = *key->store;
  std::string astral;  // U+1F600 is two UTF-16 units
  for (int i = 0; i < 511; ++i) astral += "\xF0\x9F\x98\x80";
  const std::map<std::string, std::string> values = {
      {"Plain", "Tovrela 工作站"},
      {"Units1022", std::string(1022, 'x')},
      {"Units1023", std::string(1023, 'x')},
      {"Units1024", std::string(1024, 'x')},
      {"Accented1022", [] {
         std::string s;
         for (int i = 0; i < 1022; ++i) s += "\xC3\xA9";
         return s;
       }()},
      {"Astral1022", astral},
      {"Astral1024", astral + "\xF0\x9F\x98\x80"},
      {"WithNul", std::string("left\0right", 10)},
      {"Empty", ""},
  };
  for (const auto& [name, text] : values) ASSERT_EQ(store.setString(key->path, name, text), 0) << name;
  // Text stored with its terminating NUL has room for the same number of characters.
  ASSERT_EQ(store.setValue(key->path, "Nul1022", platform::RegistryType::kSz, std::string(1022, 'y') + '\0'), 0);
  ASSERT_EQ(store.setDword(key->path, "Number", 5), 0);
  key.reset();

  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Plain", "Tovrela 工作站"},
      {"Units1022", std::string(1022, 'x')},
      {"Units1023", std::nullopt},
      {"Units1024", std::nullopt},
      {"Accented1022", values.at("Accented1022")},
      {"Astral1022", astral},
      {"Astral1024", std::nullopt},
      {"WithNul", "left"},
      {"Empty", ""},
      {"Nul1022", std::string(1022, 'y')},
      {"Number", std::nullopt},
      {"Missing", std::nullopt},
  };
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(readSettingString(name), expected);
  }
}

TEST_F(SettingsTest, DeviceNameComesFromTheSettingElseTheHostName) {
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
  const std::string host_name = host[0] ? host : "我的电脑";

  EXPECT_EQ(localDeviceName(), host_name);
  auto key = writableKey();
  ASSERT_EQ(key->store->setString(key->path, "DeviceName", "客厅电脑"), 0);
  EXPECT_EQ(localDeviceName(), "客厅电脑");
  ASSERT_EQ(key->store->setString(key->path, "DeviceName", ""), 0);
  EXPECT_EQ(localDeviceName(), host_name);
  ASSERT_EQ(key->store->setString(key->path, "DeviceName", std::string(1024, 'n')), 0);
  EXPECT_EQ(localDeviceName(), host_name);
}

TEST(ExecutableDirectoryTest, CutsThePathAtItsLastSeparator) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/opt/tovrela/bin/Tovrela", "/opt/tovrela/bin"},
      {"C:\\Program Files\\Tovrela\\Tovrela.exe", "C:\\Program Files\\Tovrela"},
      {"dir\\sub/file", "dir\\sub"},
      {"Tovrela", "Tovrela"},
      {"", ""},
  };
  for (const auto& [path, folder] : cases) EXPECT_EQ(directoryOfPath(path), folder) << path;
  EXPECT_EQ(executableDirectory(), platform::executableFolder().value_or(""));
}

// --- Device identity ----------------------------------------------------------------------------

class DeviceIdTest : public test_support::TempKnownFolders {
 protected:
  std::unique_ptr<platform::RegistryStore> open(platform::RegistryScope scope) {
    std::unique_ptr<platform::RegistryStore> store;
    EXPECT_EQ(platform::RegistryStore::open(scope, &store), 0);
    return store;
  }

  void putId(platform::RegistryScope scope, platform::RegistryType type, const std::string& data) {
    auto store = open(scope);
    ASSERT_EQ(store->createKey(kDeviceIdKey), 0);
    ASSERT_EQ(store->setValue(kDeviceIdKey, kDeviceIdValue, type, data), 0);
  }

  std::optional<std::string> storedId(platform::RegistryScope scope) {
    std::string text;
    if (open(scope)->getString(kDeviceIdKey, kDeviceIdValue, &text) != 0) return std::nullopt;
    return text;
  }

  bool isRoot() const { return geteuid() == 0; }
};

constexpr const char* kMachineId = "00112233445566778899aabbccddeeff";
constexpr const char* kUserId = "ffeeddccbbaa99887766554433221100";

TEST_F(DeviceIdTest, ReadsOnlyWellFormedIds) {
  auto store = open(platform::RegistryScope::kUser);
  ASSERT_EQ(store->createKey(kDeviceIdKey), 0);
  struct Case {
    const char* name;
    platform::RegistryType type;
    std::string data;
    std::optional<std::string> expected;
  };
  const std::string id = kUserId;
  const std::vector<Case> cases = {
      {"plain", platform::RegistryType::kSz, id, id},
      {"line feed after it", platform::RegistryType::kSz, id + "\n", id},
      {"CR LF and NUL after it", platform::RegistryType::kSz, id + "\r\n" + std::string(1, '\0'), id},
      {"filling the buffer", platform::RegistryType::kSz, id + std::string(30, '\n'), id},
      {"over the buffer", platform::RegistryType::kSz, id + std::string(31, '\n'), std::nullopt},
      {"capital hex", platform::RegistryType::kSz, "00112233445566778899AABBCCDDEEFF", std::nullopt},
      {"too short", platform::RegistryType::kSz, id.substr(1), std::nullopt},
      {"leading blank", platform::RegistryType::kSz, " " + id.substr(1), std::nullopt},
      {"binary", platform::RegistryType::kBinary, id, std::nullopt},
      {"expandable string", platform::RegistryType::kExpandSz, id, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(store->setValue(kDeviceIdKey, kDeviceIdValue, c.type, c.data), 0);
    EXPECT_EQ(readDeviceIdValue(*store), c.expected);
  }
}

TEST_F(DeviceIdTest, GeneratedIdsAreRandomLowerHex) {
  std::string first = generateDeviceId();
  EXPECT_TRUE(isLowerHex(first, 32)) << first;
  EXPECT_NE(generateDeviceId(), first);
}

TEST_F(DeviceIdTest, RootKeepsTheIdInTheMachineStore) {
  if (!isRoot()) GTEST_SKIP() << "writing the machine store needs root";
  const std::string id = resolveDeviceId();
  EXPECT_TRUE(isLowerHex(id, 32));
  EXPECT_EQ(storedId(platform::RegistryScope::kMachine), id);
  EXPECT_EQ(storedId(platform::RegistryScope::kUser), std::nullopt);
  EXPECT_EQ(resolveDeviceId(), id);
}

TEST_F(DeviceIdTest, MachineIdWinsThenUserIdThenANewOne) {
  if (!isRoot()) GTEST_SKIP() << "writing the machine store needs root";
  putId(platform::RegistryScope::kUser, platform::RegistryType::kSz, kUserId);
  EXPECT_EQ(resolveDeviceId(), kUserId);
  putId(platform::RegistryScope::kMachine, platform::RegistryType::kSz, std::string(kMachineId) + "\n");
  EXPECT_EQ(resolveDeviceId(), kMachineId);

  // A damaged machine copy falls back to the user's.
  putId(platform::RegistryScope::kMachine, platform::RegistryType::kSz, "00112233445566778899AABBCCDDEEFF");
  EXPECT_EQ(resolveDeviceId(), kUserId);

  // With no valid copy anywhere a new id replaces the damaged machine value.
  putId(platform::RegistryScope::kUser, platform::RegistryType::kBinary, kUserId);
  const std::string fresh = resolveDeviceId();
  EXPECT_NE(fresh, kUserId);
  EXPECT_NE(fresh, kMachineId);
  EXPECT_EQ(storedId(platform::RegistryScope::kMachine), fresh);
  EXPECT_EQ(resolveDeviceId(), fresh);
}

TEST_F(DeviceIdTest, OrdinaryAccountKeepsANewIdInItsOwnStoreAndReadsTheMachineId) {
  if (!isRoot()) GTEST_SKIP() << "switching to another account needs root";
  // The child runs as an unprivileged account: it can read the machine store but not write it.
  ASSERT_EQ(mkdir(config_.c_str(), 0700), 0);
  ASSERT_EQ(chown(config_.c_str(), test_support::kOtherUid, test_support::kOtherGid), 0);
  auto asOtherAccount = [](const std::function<int()>& body) {
    return test_support::waitChild(test_support::forkChild([&] {
      if (setgid(test_support::kOtherGid) != 0 || setuid(test_support::kOtherUid) != 0) return 90;
      return body();
    }));
  };

  // No machine store at all.
  std::string child_id;
  ASSERT_EQ(asOtherAccount([] {
              std::string id = resolveDeviceId();
              return isLowerHex(id, 32) && resolveDeviceId() == id ? 0 : 1;
            }),
            0);
  std::unique_ptr<platform::RegistryStore> user_store;
  ASSERT_EQ(platform::RegistryStore::openFile(config_ + "/tovrela/registry.db", &user_store), 0);
  ASSERT_EQ(user_store->getString(kDeviceIdKey, kDeviceIdValue, &child_id), 0);
  EXPECT_TRUE(isLowerHex(child_id, 32));
  EXPECT_EQ(storedId(platform::RegistryScope::kMachine), std::nullopt);

  // A machine store the account may only read: its id wins, and the account writes nothing there.
  putId(platform::RegistryScope::kMachine, platform::RegistryType::kSz, kMachineId);
  EXPECT_EQ(asOtherAccount([] { return resolveDeviceId() == kMachineId ? 0 : 1; }), 0);

  // A damaged machine id that the account cannot replace: the account's own id serves.
  putId(platform::RegistryScope::kMachine, platform::RegistryType::kSz, "damaged");
  EXPECT_EQ(asOtherAccount([&] { return resolveDeviceId() == child_id ? 0 : 1; }), 0);
  EXPECT_EQ(storedId(platform::RegistryScope::kMachine), "damaged");
}

TEST_F(DeviceIdTest, ProcessKeepsTheFirstIdItFound) {
  const std::string id = deviceId();
  EXPECT_TRUE(isLowerHex(id, 32));
  putId(platform::RegistryScope::kUser, platform::RegistryType::kSz, kUserId);
  if (isRoot()) putId(platform::RegistryScope::kMachine, platform::RegistryType::kSz, kMachineId);
  EXPECT_EQ(deviceId(), id);
}

// --- Host service status ------------------------------------------------------------------------

class FakeServiceManager : public ServiceManager {
 public:
  bool connect() override { return reachable; }
  std::optional<bool> queryRunning(const std::string& name) override {
    asked.push_back(name);
    auto found = services.find(name);
    if (found == services.end()) return std::nullopt;
    return found->second;
  }

  bool reachable = true;
  std::map<std::string, bool> services;  // name -> running
  std::vector<std::string> asked;
};

TEST(HostServiceStatusTest, AsksTheCurrentNameThenTheOlderOne) {
  struct Case {
    const char* name;
    bool reachable;
    std::map<std::string, bool> services;
    bool exists;
    bool running;
    std::vector<std::string> asked;
  };
  const std::vector<Case> cases = {
      {"manager unreachable", false, {{"TovrelaHostService", true}}, false, false, {}},
      {"nothing installed", true, {}, false, false, {"TovrelaHostService", "HalvoRemoteService"}},
      {"current name running", true, {{"TovrelaHostService", true}}, true, true, {"TovrelaHostService"}},
      {"current name stopped, older running", true,
       {{"TovrelaHostService", false}, {"HalvoRemoteService", true}}, true, false, {"TovrelaHostService"}},
      {"older name only", true, {{"HalvoRemoteService", true}}, true, true,
       {"TovrelaHostService", "HalvoRemoteService"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServiceManager manager;
    manager.reachable = c.reachable;
    manager.services = c.services;
    HostServiceStatus status = hostServiceStatus(manager);
    EXPECT_EQ(status.exists, c.exists);
    EXPECT_EQ(status.running, c.running);
    EXPECT_EQ(manager.asked, c.asked);
  }
}

TEST(HostServiceStatusTest, SystemdAnswersOrReportsNoService) {
  // Whatever this machine runs, a service that is not there is never reported running.
  HostServiceStatus status = hostServiceStatus();
  if (!status.exists) {
    EXPECT_FALSE(status.running);
  }
}

}  // namespace
}  // namespace tvl
