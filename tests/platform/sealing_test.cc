#include "platform/sealing.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/platform/test_environment.h"

namespace platform_test {
namespace {

using platform::SealKey;
using platform::SealScope;
using platform::seal;
using platform::unseal;

constexpr const char* kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class SealingTest : public TempKnownFolders {
 protected:
  std::string userKeyFile() const { return config_ + "/tovrela/seal.key"; }
  std::string machineKeyFile() const { return program_data_ + "/tovrela/seal.key"; }
  bool canUseMachineScope() const { return geteuid() == 0; }
};

TEST_F(SealingTest, RoundTripsWithDescriptionAndEntropy) {
  struct Case {
    std::string plaintext;
    std::string entropy;
    std::string description;
  };
  const std::vector<Case> cases = {
      {kSecret, "", "Halvo Remote pairing"},
      {std::string("p\0a\0s\0s\0", 8), "fixed entropy of 24 byte", "Tovrela remote unlock"},
      {"", "", ""},
      {std::string(100000, 'j'), "e", "Tovrela account session"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    std::string blob;
    ASSERT_EQ(seal(c.plaintext, c.entropy, c.description, SealScope::kUser, &blob), 0);
    EXPECT_EQ(blob.find(c.plaintext.empty() ? std::string("\x01\x02\x03") : c.plaintext), std::string::npos);
    std::string plaintext;
    std::string description;
    ASSERT_EQ(unseal(blob, c.entropy, SealScope::kUser, &plaintext, &description), 0);
    EXPECT_EQ(plaintext, c.plaintext);
    EXPECT_EQ(description, c.description);
  }
  // Each seal draws a fresh nonce.
  std::string first;
  std::string second;
  ASSERT_EQ(seal(kSecret, "", "d", SealScope::kUser, &first), 0);
  ASSERT_EQ(seal(kSecret, "", "d", SealScope::kUser, &second), 0);
  EXPECT_NE(first, second);
}

TEST_F(SealingTest, KeyFileIsPrivateAndMadeOnce) {
  std::string blob;
  ASSERT_EQ(seal(kSecret, "", "d", SealScope::kUser, &blob), 0);
  struct stat st;
  ASSERT_EQ(stat(userKeyFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ino_t inode = st.st_ino;
  ASSERT_EQ(seal(kSecret, "", "d", SealScope::kUser, &blob), 0);
  ASSERT_EQ(stat(userKeyFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, inode);
  // No temporary files are left behind.
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(config_ + "/tovrela")) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

TEST_F(SealingTest, AnyChangedByteMakesUnsealFail) {
  std::string blob;
  ASSERT_EQ(seal(kSecret, "entropy", "Halvo Remote pairing", SealScope::kUser, &blob), 0);
  for (size_t i = 0; i < blob.size(); ++i) {
    std::string altered = blob;
    altered[i] = static_cast<char>(altered[i] ^ 0x01);
    std::string plaintext = "untouched";
    EXPECT_EQ(unseal(altered, "entropy", SealScope::kUser, &plaintext), EBADMSG) << "byte " << i;
    EXPECT_EQ(plaintext, "untouched");
  }
  // Cut or padded blobs fail too.
  std::string plaintext;
  for (size_t size : {size_t{0}, size_t{4}, size_t{20}, blob.size() - 1}) {
    EXPECT_EQ(unseal(blob.substr(0, size), "entropy", SealScope::kUser, &plaintext), EBADMSG) << size;
  }
  EXPECT_EQ(unseal(blob + "x", "entropy", SealScope::kUser, &plaintext), EBADMSG);
}

TEST_F(SealingTest, OtherEntropyMakesUnsealFail) {
  std::string blob;
  ASSERT_EQ(seal(kSecret, "entropy-one", "d", SealScope::kUser, &blob), 0);
  std::string plaintext;
  EXPECT_EQ(unseal(blob, "entropy-two", SealScope::kUser, &plaintext), EBADMSG);
  EXPECT_EQ(unseal(blob, "", SealScope::kUser, &plaintext), EBADMSG);
  ASSERT_EQ(seal(kSecret, "", "d", SealScope::kUser, &blob), 0);
  EXPECT_EQ(unseal(blob, "entropy-one", SealScope::kUser, &plaintext), EBADMSG);
}

TEST_F(SealingTest, BlobOfOneScopeDoesNotUnsealUnderTheOther) {
  if (!canUseMachineScope()) {
    // Only root makes the machine key; an ordinary account plays that part by hand.
    ASSERT_EQ(mkdir((program_data_ + "/tovrela").c_str(), 0755), 0);
    std::ofstream(machineKeyFile(), std::ios::binary) << std::string(32, 'k');
    ASSERT_EQ(chmod(machineKeyFile().c_str(), 0600), 0);
  }
  std::string user_blob;
  std::string machine_blob;
  ASSERT_EQ(seal(kSecret, "", "d", SealScope::kUser, &user_blob), 0);
  ASSERT_EQ(seal(kSecret, "", "d", SealScope::kMachine, &machine_blob), 0);
  struct stat st;
  ASSERT_EQ(stat(machineKeyFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string plaintext;
  EXPECT_EQ(unseal(user_blob, "", SealScope::kMachine, &plaintext), EBADMSG);
  EXPECT_EQ(unseal(machine_blob, "", SealScope::kUser, &plaintext), EBADMSG);
  // Relabelling the scope byte does not help: the header is authenticated and the keys differ.
  std::string relabelled = user_blob;
  relabelled[5] = static_cast<char>(SealScope::kMachine);
  EXPECT_EQ(unseal(relabelled, "", SealScope::kMachine, &plaintext), EBADMSG);
  ASSERT_EQ(unseal(machine_blob, "", SealScope::kMachine, &plaintext), 0);
  EXPECT_EQ(plaintext, kSecret);
}

TEST_F(SealingTest, BlobFromAnotherMachineDoesNotUnseal) {
  std::string blob;
  ASSERT_EQ(seal(kSecret, "", "d", SealScope::kUser, &blob), 0);
  // Another machine or account has its own key: move this one away and make a new one.
  ASSERT_EQ(rename(userKeyFile().c_str(), (root_ + "/old.key").c_str()), 0);
  std::string plaintext;
  EXPECT_EQ(unseal(blob, "", SealScope::kUser, &plaintext), ENOENT);  // unsealing never makes a key
  EXPECT_FALSE(std::filesystem::exists(userKeyFile()));
  std::string other;
  ASSERT_EQ(seal("x", "", "d", SealScope::kUser, &other), 0);
  EXPECT_EQ(unseal(blob, "", SealScope::kUser, &plaintext), EBADMSG);
}

TEST_F(SealingTest, DamagedKeyFileIsNeverReplaced) {
  std::string blob;
  ASSERT_EQ(seal(kSecret, "", "d", SealScope::kUser, &blob), 0);
  ASSERT_EQ(truncate(userKeyFile().c_str(), 16), 0);
  std::string plaintext;
  EXPECT_EQ(unseal(blob, "", SealScope::kUser, &plaintext), EIO);
  EXPECT_EQ(seal(kSecret, "", "d", SealScope::kUser, &blob), EIO);
  struct stat st;
  ASSERT_EQ(stat(userKeyFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 16);
}

TEST_F(SealingTest, MachineKeyIsMissingUntilRootMakesIt) {
  std::string plaintext;
  EXPECT_EQ(unseal(std::string("TVSB\x01\x02", 6) + std::string(40, '\0'), "", SealScope::kMachine, &plaintext),
            ENOENT);
  auto sealAsOrdinaryAccount = [] {
    std::string blob;
    return seal("x", "", "d", SealScope::kMachine, &blob) == EACCES ? 0 : 11;
  };
  if (geteuid() != 0) {
    EXPECT_EQ(sealAsOrdinaryAccount(), 0);
  } else {
    pid_t child = forkChild([&] {
      if (setgid(kOtherGid) != 0 || setuid(kOtherUid) != 0) return 10;
      return sealAsOrdinaryAccount();
    });
    EXPECT_EQ(waitChild(child), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(machineKeyFile()));
}

TEST_F(SealingTest, ProcessesRacingToMakeTheKeyShareOne) {
  constexpr int kChildren = 6;
  Pipe start;
  std::vector<pid_t> children;
  std::vector<std::string> blob_files;
  for (int i = 0; i < kChildren; ++i) {
    std::string blob_file = root_ + "/blob" + std::to_string(i);
    blob_files.push_back(blob_file);
    children.push_back(forkChild([&start, blob_file] {
      start.keepReadEnd();
      if (start.receive()) return 10;  // released by the parent closing its end
      std::string blob;
      if (seal(kSecret, "", "race", SealScope::kUser, &blob) != 0) return 11;
      std::ofstream(blob_file, std::ios::binary) << blob;
      return 0;
    }));
    ASSERT_GT(children.back(), 0);
  }
  start.keepReadEnd();  // closing the last write end releases every child at once
  for (pid_t child : children) EXPECT_EQ(waitChild(child), 0);
  for (const std::string& blob_file : blob_files) {
    std::ifstream in(blob_file, std::ios::binary);
    std::string blob((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string plaintext;
    EXPECT_EQ(unseal(blob, "", SealScope::kUser, &plaintext), 0) << blob_file;
    EXPECT_EQ(plaintext, kSecret);
  }
}

TEST_F(SealingTest, RootSealsWithAnotherAccountsKey) {
  if (geteuid() != 0) GTEST_SKIP() << "acting for another account needs root";
  std::string other_home = home_ + "/other";
  ASSERT_EQ(chmod(home_.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(other_home.c_str(), 0755), 0);
  ASSERT_EQ(chown(other_home.c_str(), kOtherUid, kOtherGid), 0);
  const SealKey key = SealKey::userAt(other_home + "/.config");
  std::string blob;
  ASSERT_EQ(seal(kSecret, "", "Tovrela account session", key, &blob), 0);
  struct stat st;
  ASSERT_EQ(stat((other_home + "/.config/tovrela/seal.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOtherUid);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Not this process's own user key.
  std::string plaintext;
  EXPECT_NE(unseal(blob, "", SealScope::kUser, &plaintext), 0);
  // The account itself unseals it with its own key.
  std::string config = other_home + "/.config";
  pid_t child = forkChild([&] {
    if (setgid(kOtherGid) != 0 || setuid(kOtherUid) != 0) return 10;
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    std::string plaintext;
    if (unseal(blob, "", SealScope::kUser, &plaintext) != 0) return 11;
    return plaintext == kSecret ? 0 : 12;
  });
  EXPECT_EQ(waitChild(child), 0);
}

TEST_F(SealingTest, OversizedDescriptionIsRefused) {
  std::string blob;
  EXPECT_EQ(seal("x", "", std::string(65536, 'd'), SealScope::kUser, &blob), E2BIG);
  EXPECT_EQ(seal("x", "", std::string(65535, 'd'), SealScope::kUser, &blob), 0);
  std::string plaintext;
  std::string description;
  EXPECT_EQ(unseal(blob, "", SealScope::kUser, &plaintext, &description), 0);
  EXPECT_EQ(description.size(), 65535u);
}

}  // namespace
}  // namespace platform_test
