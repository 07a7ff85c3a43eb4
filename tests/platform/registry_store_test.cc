#include "platform/registry_store.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/platform/test_environment.h"

namespace platform_test {
namespace {

using platform::RegistryScope;
using platform::RegistryStore;
using platform::RegistryType;
using platform::RegistryValue;
using platform::RegistryValueInfo;
using ::testing::ElementsAre;

constexpr const char* kTrusted = "SOFTWARE\\Halvo\\RemotePairing\\host\\Trusted";

class RegistryStoreTest : public TempKnownFolders {
 protected:
  void SetUp() override {
    TempKnownFolders::SetUp();
    file_ = root_ + "/store.db";
    ASSERT_EQ(RegistryStore::openFile(file_, &store_), 0);
  }
  void TearDown() override {
    store_.reset();
    TempKnownFolders::TearDown();
  }

  std::vector<std::string> subKeys(std::string_view key) {
    std::vector<std::string> names;
    EXPECT_EQ(store_->enumerateSubKeys(key, &names), 0);
    return names;
  }
  std::vector<std::string> valueNames(std::string_view key) {
    std::vector<RegistryValueInfo> values;
    EXPECT_EQ(store_->enumerateValues(key, &values), 0);
    std::vector<std::string> names;
    for (const RegistryValueInfo& value : values) names.push_back(value.name);
    return names;
  }

  std::string file_;
  std::unique_ptr<RegistryStore> store_;
};

TEST_F(RegistryStoreTest, ValuesRoundTripWithTheirTypes) {
  ASSERT_EQ(store_->createKey("SOFTWARE\\Tovrela"), 0);
  struct Case {
    const char* name;
    RegistryType type;
    std::string data;
  };
  const Case cases[] = {
      {"DeviceName", RegistryType::kSz, "Büro-PC 办公室"},
      {"Path", RegistryType::kExpandSz, "%TEMP%\\x"},
      {"Paths", RegistryType::kBinary, std::string("\0\1\2\xff\0", 5)},
      {"Empty", RegistryType::kBinary, ""},
      {"AllowAccess", RegistryType::kDword, std::string("\1\0\0\0", 4)},
      {"Big", RegistryType::kQword, std::string("\1\2\3\4\5\6\7\x80", 8)},
      {"", RegistryType::kSz, "default value"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(store_->setValue("SOFTWARE\\Tovrela", c.name, c.type, c.data), 0) << c.name;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegistryValue value;
    ASSERT_EQ(store_->getValue("SOFTWARE\\Tovrela", c.name, &value), 0);
    EXPECT_EQ(value.type, c.type);
    EXPECT_EQ(value.data, c.data);
  }
  // The types keep the registry's numbers, which callers compare against.
  EXPECT_EQ(static_cast<uint32_t>(RegistryType::kSz), 1u);
  EXPECT_EQ(static_cast<uint32_t>(RegistryType::kExpandSz), 2u);
  EXPECT_EQ(static_cast<uint32_t>(RegistryType::kBinary), 3u);
  EXPECT_EQ(static_cast<uint32_t>(RegistryType::kDword), 4u);
  EXPECT_EQ(static_cast<uint32_t>(RegistryType::kQword), 11u);
}

TEST_F(RegistryStoreTest, TypedHelpersCheckTypeAndSize) {
  const char* key = "SOFTWARE\\Tovrela";
  ASSERT_EQ(store_->createKey(key), 0);
  ASSERT_EQ(store_->setDword(key, "AllowAccess", 0xdeadbeef), 0);
  ASSERT_EQ(store_->setQword(key, "Stamp", 0x0102030405060708ull), 0);
  ASSERT_EQ(store_->setString(key, "DeviceName", "desk"), 0);

  uint32_t dword = 0;
  uint64_t qword = 0;
  std::string text;
  EXPECT_EQ(store_->getDword(key, "AllowAccess", &dword), 0);
  EXPECT_EQ(dword, 0xdeadbeefu);
  RegistryValue raw;
  ASSERT_EQ(store_->getValue(key, "AllowAccess", &raw), 0);
  EXPECT_EQ(raw.data, std::string("\xef\xbe\xad\xde", 4));  // little-endian, as REG_DWORD
  EXPECT_EQ(store_->getQword(key, "Stamp", &qword), 0);
  EXPECT_EQ(qword, 0x0102030405060708ull);
  EXPECT_EQ(store_->getString(key, "DeviceName", &text), 0);
  EXPECT_EQ(text, "desk");

  // Wrong type or size is not a value of the asked type.
  EXPECT_EQ(store_->getDword(key, "Stamp", &dword), EINVAL);
  EXPECT_EQ(store_->getQword(key, "AllowAccess", &qword), EINVAL);
  EXPECT_EQ(store_->getString(key, "AllowAccess", &text), EINVAL);
  ASSERT_EQ(store_->setValue(key, "Short", RegistryType::kDword, "ab"), 0);
  EXPECT_EQ(store_->getDword(key, "Short", &dword), EINVAL);
  ASSERT_EQ(store_->setValue(key, "Expand", RegistryType::kExpandSz, "x"), 0);
  EXPECT_EQ(store_->getString(key, "Expand", &text), EINVAL);

  // Text written with its terminator, as the registry calls write it, reads without it.
  ASSERT_EQ(store_->setValue(key, "Terminated", RegistryType::kSz, std::string("abc\0junk", 8)), 0);
  EXPECT_EQ(store_->getString(key, "Terminated", &text), 0);
  EXPECT_EQ(text, "abc");
}

TEST_F(RegistryStoreTest, EnforcesNameDepthAndSizeLimits) {
  ASSERT_EQ(store_->createKey("K"), 0);
  // Data: 1 MiB is the largest value.
  EXPECT_EQ(store_->setValue("K", "Max", RegistryType::kBinary, std::string(platform::kMaxValueDataSize, 'x')), 0);
  EXPECT_EQ(store_->setValue("K", "Over", RegistryType::kBinary, std::string(platform::kMaxValueDataSize + 1, 'x')),
            E2BIG);
  RegistryValue value;
  EXPECT_EQ(store_->getValue("K", "Over", &value), ENOENT);

  // Key name components: 255 UTF-16 units; a character outside the BMP counts twice.
  EXPECT_EQ(store_->createKey("K\\" + std::string(255, 'a')), 0);
  EXPECT_EQ(store_->createKey("K\\" + std::string(256, 'a')), ENAMETOOLONG);
  std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
  std::string long_emoji;
  for (int i = 0; i < 127; ++i) long_emoji += emoji;
  EXPECT_EQ(store_->createKey("K\\" + long_emoji + "a"), 0);
  EXPECT_EQ(store_->createKey("K\\" + long_emoji + "ab"), ENAMETOOLONG);

  // Value names: 16,383 units.
  EXPECT_EQ(store_->setDword("K", std::string(16383, 'v'), 1), 0);
  EXPECT_EQ(store_->setDword("K", std::string(16384, 'v'), 1), ENAMETOOLONG);

  // Depth: 512 levels.
  std::string deep = "d";
  for (size_t i = 1; i < platform::kMaxKeyDepth; ++i) deep += "\\d";
  EXPECT_EQ(store_->createKey(deep), 0);
  EXPECT_TRUE(store_->keyExists(deep));
  EXPECT_EQ(store_->createKey(deep + "\\d"), EINVAL);
}

TEST_F(RegistryStoreTest, RefusesMalformedPathsNamesAndTypes) {
  const std::string bad_paths[] = {"\\Leading", "Trailing\\", "Double\\\\Slash", std::string("Nul\0Byte", 8),
                                   "Bad\xff" "Utf8", "\xed\xa0\x80"};  // the last is an encoded surrogate
  for (const std::string& path : bad_paths) {
    EXPECT_EQ(store_->createKey(path), EINVAL) << path;
    EXPECT_FALSE(store_->keyExists(path));
  }
  ASSERT_EQ(store_->createKey("K"), 0);
  EXPECT_EQ(store_->setDword("K", std::string("a\0b", 3), 1), EINVAL);
  EXPECT_EQ(store_->setValue("K", "T", static_cast<RegistryType>(7), "x"), EINVAL);
  EXPECT_EQ(store_->deleteTree(""), EINVAL);
  EXPECT_EQ(store_->deleteKey(""), EINVAL);
}

TEST_F(RegistryStoreTest, MissingKeysAndValuesReportEnoent) {
  RegistryValue value;
  std::vector<std::string> names;
  EXPECT_EQ(store_->openKey("SOFTWARE\\Tovrela"), ENOENT);
  EXPECT_FALSE(store_->keyExists("SOFTWARE\\Tovrela"));
  EXPECT_EQ(store_->getValue("SOFTWARE\\Tovrela", "AllowAccess", &value), ENOENT);
  EXPECT_EQ(store_->setDword("SOFTWARE\\Tovrela", "AllowAccess", 1), ENOENT);  // setting never creates the key
  EXPECT_EQ(store_->enumerateSubKeys("SOFTWARE\\Tovrela", &names), ENOENT);
  EXPECT_EQ(store_->deleteTree("SOFTWARE\\Tovrela"), ENOENT);
  EXPECT_EQ(store_->deleteKey("SOFTWARE\\Tovrela"), ENOENT);
  EXPECT_EQ(store_->deleteValue("SOFTWARE\\Tovrela", "AllowAccess"), ENOENT);

  ASSERT_EQ(store_->createKey("SOFTWARE\\Tovrela"), 0);
  EXPECT_EQ(store_->getValue("SOFTWARE\\Tovrela", "AllowAccess", &value), ENOENT);
  EXPECT_EQ(store_->deleteValue("SOFTWARE\\Tovrela", "AllowAccess"), ENOENT);
  // The root always exists.
  EXPECT_EQ(store_->openKey(""), 0);
}

TEST_F(RegistryStoreTest, PathsAndNamesCompareCaseInsensitivelyAndKeepFirstCase) {
  ASSERT_EQ(store_->createKey("SOFTWARE\\Tovrela"), 0);
  ASSERT_EQ(store_->createKey("software\\TOVRELA\\Privacy"), 0);
  EXPECT_TRUE(store_->keyExists("Software\\tovrela\\PRIVACY"));
  EXPECT_THAT(subKeys(""), ElementsAre("SOFTWARE"));
  EXPECT_THAT(subKeys("SOFTWARE"), ElementsAre("Tovrela"));
  EXPECT_THAT(subKeys("SOFTWARE\\Tovrela"), ElementsAre("Privacy"));

  ASSERT_EQ(store_->setDword("SOFTWARE\\Tovrela", "AllowAccess", 1), 0);
  ASSERT_EQ(store_->setDword("software\\tovrela", "ALLOWACCESS", 0), 0);  // replaces, keeps the name
  uint32_t value = 7;
  EXPECT_EQ(store_->getDword("SOFTWARE\\TOVRELA", "allowaccess", &value), 0);
  EXPECT_EQ(value, 0u);
  EXPECT_THAT(valueNames("SOFTWARE\\Tovrela"), ElementsAre("AllowAccess"));

  // Only ASCII folds: other letters compare exactly.
  ASSERT_EQ(store_->createKey("SOFTWARE\\Ä"), 0);
  ASSERT_EQ(store_->createKey("SOFTWARE\\ä"), 0);
  EXPECT_EQ(subKeys("SOFTWARE").size(), 3u);
}

TEST_F(RegistryStoreTest, EnumeratesSubKeysSortedAndValuesInOrderSet) {
  for (const char* name : {"zeta", "Alpha", "beta", "Gamma"}) {
    ASSERT_EQ(store_->createKey(std::string(kTrusted) + "\\" + name), 0);
  }
  ASSERT_EQ(store_->createKey(std::string(kTrusted) + "\\beta\\Nested"), 0);
  EXPECT_THAT(subKeys(kTrusted), ElementsAre("Alpha", "beta", "Gamma", "zeta"));

  ASSERT_EQ(store_->setValue(kTrusted, "peer-b", RegistryType::kBinary, "blob-b"), 0);
  ASSERT_EQ(store_->setValue(kTrusted, "peer-a", RegistryType::kBinary, "blob"), 0);
  ASSERT_EQ(store_->setString(kTrusted, "note", "text"), 0);
  ASSERT_EQ(store_->setValue(kTrusted, "PEER-B", RegistryType::kBinary, "blob-b2"), 0);
  std::vector<RegistryValueInfo> values;
  ASSERT_EQ(store_->enumerateValues(kTrusted, &values), 0);
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0].name, "peer-b");
  EXPECT_EQ(values[0].type, RegistryType::kBinary);
  EXPECT_EQ(values[0].size, 7u);
  EXPECT_EQ(values[1].name, "peer-a");
  EXPECT_EQ(values[2].name, "note");
  EXPECT_EQ(values[2].type, RegistryType::kSz);
  EXPECT_TRUE(subKeys(std::string(kTrusted) + "\\Alpha").empty());
}

TEST_F(RegistryStoreTest, DeleteValueRemovesOnlyThatValue) {
  ASSERT_EQ(store_->createKey("K"), 0);
  ASSERT_EQ(store_->setDword("K", "A", 1), 0);
  ASSERT_EQ(store_->setDword("K", "B", 2), 0);
  EXPECT_EQ(store_->deleteValue("K", "a"), 0);
  EXPECT_THAT(valueNames("K"), ElementsAre("B"));
  EXPECT_EQ(store_->deleteValue("K", "A"), ENOENT);
  EXPECT_TRUE(store_->keyExists("K"));  // a key without values still exists
}

TEST_F(RegistryStoreTest, DeleteTreeRemovesKeyAndEverythingBelowIt) {
  const std::string scope = "SOFTWARE\\Halvo\\RemotePairing\\host";
  // The deleted keys are the newest ones, so keys made again afterwards get
  // their storage slots back and would show anything left behind.
  ASSERT_EQ(store_->createKey(scope + "\\Paired"), 0);
  ASSERT_EQ(store_->createKey(scope + "\\Trusted\\a\\b\\c"), 0);
  ASSERT_EQ(store_->setValue(scope + "\\Trusted", "peer", RegistryType::kBinary, "x"), 0);
  ASSERT_EQ(store_->setDword(scope + "\\Trusted\\a\\b", "deep", 1), 0);
  ASSERT_EQ(store_->setDword(scope + "\\Paired", "kept", 1), 0);
  ASSERT_EQ(store_->setDword(scope, "kept", 1), 0);

  EXPECT_EQ(store_->deleteTree(scope + "\\trusted"), 0);
  EXPECT_FALSE(store_->keyExists(scope + "\\Trusted"));
  EXPECT_FALSE(store_->keyExists(scope + "\\Trusted\\a\\b"));
  EXPECT_THAT(subKeys(scope), ElementsAre("Paired"));
  uint32_t value;
  EXPECT_EQ(store_->getDword(scope + "\\Paired", "kept", &value), 0);
  EXPECT_EQ(store_->getDword(scope, "kept", &value), 0);

  // A key made again under the old name starts empty: nothing of the old tree survives.
  ASSERT_EQ(store_->createKey(scope + "\\Trusted\\a\\b"), 0);
  EXPECT_TRUE(valueNames(scope + "\\Trusted").empty());
  EXPECT_TRUE(valueNames(scope + "\\Trusted\\a\\b").empty());
  EXPECT_EQ(store_->deleteTree(scope + "\\Missing"), ENOENT);
}

TEST_F(RegistryStoreTest, DeleteKeyRefusesKeysWithSubKeys) {
  ASSERT_EQ(store_->createKey("SOFTWARE\\Tovrela\\LidAction"), 0);
  ASSERT_EQ(store_->setDword("SOFTWARE\\Tovrela\\LidAction", "AC", 1), 0);
  EXPECT_EQ(store_->deleteKey("SOFTWARE\\Tovrela"), ENOTEMPTY);
  EXPECT_EQ(store_->deleteKey("SOFTWARE\\Tovrela\\LidAction"), 0);  // values go with the key
  EXPECT_FALSE(store_->keyExists("SOFTWARE\\Tovrela\\LidAction"));
  EXPECT_TRUE(store_->keyExists("SOFTWARE\\Tovrela"));
  ASSERT_EQ(store_->createKey("SOFTWARE\\Tovrela\\LidAction"), 0);
  EXPECT_TRUE(valueNames("SOFTWARE\\Tovrela\\LidAction").empty());
}

TEST_F(RegistryStoreTest, PeerSuppliedNamesAreData) {
  // Names that would change an SQL statement if spliced into it are stored as they are.
  const std::string hostile = "x'); DROP TABLE reg_keys; --";
  ASSERT_EQ(store_->createKey(std::string(kTrusted)), 0);
  ASSERT_EQ(store_->setValue(kTrusted, hostile, RegistryType::kBinary, "blob"), 0);
  ASSERT_EQ(store_->createKey(std::string(kTrusted) + "\\" + hostile), 0);
  EXPECT_THAT(valueNames(kTrusted), ElementsAre(hostile));
  EXPECT_THAT(subKeys(kTrusted), ElementsAre(hostile));
  EXPECT_EQ(store_->setValue(kTrusted, "%", RegistryType::kBinary, "x"), 0);
  RegistryValue value;
  EXPECT_EQ(store_->getValue(kTrusted, "_", &value), ENOENT);  // no pattern matching either
}

TEST_F(RegistryStoreTest, TwoHandlesOnOneFileSeeEachOthersChanges) {
  std::unique_ptr<RegistryStore> other;
  ASSERT_EQ(RegistryStore::openFile(file_, &other), 0);
  ASSERT_EQ(store_->createKey("SOFTWARE\\Tovrela"), 0);
  ASSERT_EQ(store_->setString("SOFTWARE\\Tovrela", "ConnectCode", "123456"), 0);
  std::string code;
  EXPECT_EQ(other->getString("software\\tovrela", "connectcode", &code), 0);
  EXPECT_EQ(code, "123456");
  EXPECT_EQ(other->deleteTree("SOFTWARE"), 0);
  EXPECT_FALSE(store_->keyExists("SOFTWARE\\Tovrela"));
}

TEST_F(RegistryStoreTest, ConcurrentWritersFromTwoProcessesAndThreadsAllLand) {
  constexpr int kKeysPerWriter = 150;
  auto writer = [this](const std::string& tag) {
    std::unique_ptr<RegistryStore> store;
    if (RegistryStore::openFile(file_, &store) != 0) return 10;
    for (int i = 0; i < kKeysPerWriter; ++i) {
      std::string key = "Shared\\" + tag + "\\" + std::to_string(i);
      if (store->createKey(key) != 0) return 11;
      if (store->setDword(key, "n", static_cast<uint32_t>(i)) != 0) return 12;
      if (store->setDword("Shared", tag, static_cast<uint32_t>(i)) != 0) return 13;
    }
    return 0;
  };
  Pipe start;
  pid_t child = forkChild([&] {
    start.keepReadEnd();
    return start.receive() ? writer("child") : 20;
  });
  ASSERT_GT(child, 0);
  start.keepWriteEnd();
  int thread_result = -1;
  std::thread thread([&] { thread_result = writer("thread"); });
  start.send();
  int main_result = writer("main");
  thread.join();
  EXPECT_EQ(main_result, 0);
  EXPECT_EQ(thread_result, 0);
  EXPECT_EQ(waitChild(child), 0);
  for (const char* tag : {"child", "thread", "main"}) {
    SCOPED_TRACE(tag);
    EXPECT_EQ(subKeys(std::string("Shared\\") + tag).size(), static_cast<size_t>(kKeysPerWriter));
    uint32_t last = 0;
    EXPECT_EQ(store_->getDword("Shared", tag, &last), 0);
    EXPECT_EQ(last, kKeysPerWriter - 1u);
  }
}

TEST_F(RegistryStoreTest, ScopesLiveInTheirKnownFolders) {
  std::unique_ptr<RegistryStore> user;
  std::unique_ptr<RegistryStore> machine;
  ASSERT_EQ(RegistryStore::open(RegistryScope::kUser, &user), 0);
  ASSERT_EQ(RegistryStore::open(RegistryScope::kMachine, &machine), 0);
  EXPECT_EQ(user->path(), config_ + "/tovrela/registry.db");
  EXPECT_EQ(machine->path(), program_data_ + "/tovrela/registry.db");
  struct stat st;
  ASSERT_EQ(stat(user->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((config_ + "/tovrela").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(machine->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // like HKLM: everyone reads, only the owner writes

  // The scopes are separate stores.
  ASSERT_EQ(machine->createKey("SOFTWARE\\Halvo\\Varnecto"), 0);
  ASSERT_EQ(machine->setString("SOFTWARE\\Halvo\\Varnecto", "DeviceId", "0123456789abcdef0123456789abcdef"), 0);
  EXPECT_FALSE(user->keyExists("SOFTWARE\\Halvo\\Varnecto"));
}

TEST_F(RegistryStoreTest, MachineStoreIsReadOnlyForOtherAccounts) {
  if (geteuid() != 0) GTEST_SKIP() << "switching to another account needs root";
  {
    std::unique_ptr<RegistryStore> machine;
    ASSERT_EQ(RegistryStore::open(RegistryScope::kMachine, &machine), 0);
    ASSERT_EQ(machine->createKey("SOFTWARE\\Tovrela\\Privacy"), 0);
    ASSERT_EQ(machine->setDword("SOFTWARE\\Tovrela\\Privacy", "VddWasEnabled", 1), 0);
  }
  pid_t child = forkChild([] {
    if (setgid(kOtherGid) != 0 || setuid(kOtherUid) != 0) return 10;
    std::unique_ptr<RegistryStore> machine;
    if (RegistryStore::open(RegistryScope::kMachine, &machine) != 0) return 11;
    uint32_t value = 0;
    if (machine->getDword("SOFTWARE\\Tovrela\\Privacy", "VddWasEnabled", &value) != 0 || value != 1) return 12;
    if (!machine->keyExists("SOFTWARE\\Tovrela\\Privacy")) return 13;
    if (machine->setDword("SOFTWARE\\Tovrela\\Privacy", "VddWasEnabled", 0) != EACCES) return 14;
    if (machine->createKey("SOFTWARE\\Halvo\\Varnecto") != EACCES) return 15;
    if (machine->deleteTree("SOFTWARE\\Tovrela\\Privacy") != EACCES) return 16;
    return 0;
  });
  EXPECT_EQ(waitChild(child), 0);
  // Without a machine store to read, another account cannot open it at all,
  // and the answer is EACCES, the cue to fall back to the user scope.
  std::error_code ignored;
  std::filesystem::remove_all(program_data_ + "/tovrela", ignored);
  child = forkChild([] {
    if (setgid(kOtherGid) != 0 || setuid(kOtherUid) != 0) return 10;
    std::unique_ptr<RegistryStore> machine;
    return RegistryStore::open(RegistryScope::kMachine, &machine) == EACCES ? 0 : 11;
  });
  EXPECT_EQ(waitChild(child), 0);
}

TEST_F(RegistryStoreTest, RootOpensAnotherAccountsStoreAndLeavesItTheirs) {
  if (geteuid() != 0) GTEST_SKIP() << "acting for another account needs root";
  std::string other_config = home_ + "/other/.config";
  ASSERT_EQ(mkdir((home_ + "/other").c_str(), 0755), 0);
  ASSERT_EQ(chown((home_ + "/other").c_str(), kOtherUid, kOtherGid), 0);
  ASSERT_EQ(chmod(home_.c_str(), 0755), 0);
  {
    std::unique_ptr<RegistryStore> store;
    ASSERT_EQ(RegistryStore::openUser(other_config, &store), 0);
    ASSERT_EQ(store->createKey("SOFTWARE\\Tovrela"), 0);
    ASSERT_EQ(store->setString("SOFTWARE\\Tovrela", "ReceiveDirectory", "/srv/in"), 0);
  }
  for (const std::string& path :
       {other_config, other_config + "/tovrela", other_config + "/tovrela/registry.db"}) {
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_uid, kOtherUid) << path;
  }
  // The account itself then reads and writes its own store.
  pid_t child = forkChild([&] {
    if (setgid(kOtherGid) != 0 || setuid(kOtherUid) != 0) return 10;
    std::unique_ptr<RegistryStore> store;
    if (RegistryStore::openFile(other_config + "/tovrela/registry.db", &store) != 0) return 11;
    std::string folder;
    if (store->getString("SOFTWARE\\Tovrela", "ReceiveDirectory", &folder) != 0 || folder != "/srv/in") return 12;
    return store->setDword("SOFTWARE\\Tovrela", "AllowAccess", 1) == 0 ? 0 : 13;
  });
  EXPECT_EQ(waitChild(child), 0);

  // A store folder that is a link elsewhere is refused.
  std::string linked_config = home_ + "/linked";
  ASSERT_EQ(mkdir(linked_config.c_str(), 0755), 0);
  ASSERT_EQ(symlink(root_.c_str(), (linked_config + "/tovrela").c_str()), 0);
  std::unique_ptr<RegistryStore> store;
  EXPECT_NE(RegistryStore::openUser(linked_config, &store), 0);
}

TEST_F(RegistryStoreTest, ReadOnlyFileReadsAndRefusesWritesWithEacces) {
  ASSERT_EQ(store_->createKey("K"), 0);
  ASSERT_EQ(store_->setDword("K", "v", 5), 0);
  store_.reset();
  auto check = [this] {
    std::unique_ptr<RegistryStore> store;
    if (RegistryStore::openFile(file_, &store) != 0) return 1;
    uint32_t value = 0;
    if (store->getDword("K", "v", &value) != 0 || value != 5) return 2;
    if (store->setDword("K", "v", 1) != EACCES) return 3;
    if (store->deleteValue("K", "v") != EACCES) return 4;
    if (store->deleteKey("K") != EACCES) return 5;
    return 0;
  };
  // Root writes any file, so it plays the reader through another account.
  if (geteuid() != 0) {
    ASSERT_EQ(chmod(file_.c_str(), 0444), 0);
    EXPECT_EQ(check(), 0);
  } else {
    ASSERT_EQ(chmod(file_.c_str(), 0644), 0);
    pid_t child = forkChild([&] {
      if (setgid(kOtherGid) != 0 || setuid(kOtherUid) != 0) return 10;
      return check();
    });
    EXPECT_EQ(waitChild(child), 0);
  }
}

TEST_F(RegistryStoreTest, FileThatIsNotAStoreIsRefused) {
  std::string junk = root_ + "/junk.db";
  FILE* file = fopen(junk.c_str(), "w");
  ASSERT_NE(file, nullptr);
  fputs("this is not a database, not even close, but long enough to have a header", file);
  fclose(file);
  std::unique_ptr<RegistryStore> store;
  EXPECT_EQ(RegistryStore::openFile(junk, &store), EIO);
  EXPECT_EQ(store, nullptr);
}

}  // namespace
}  // namespace platform_test
