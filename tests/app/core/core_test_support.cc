#include "tests/app/core/core_test_support.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <openssl/evp.h>

namespace tvl_test {

void CoreTestFolders::SetUp() {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/app_core_tests.XXXXXX";
  ASSERT_NE(mkdtemp(pattern.data()), nullptr) << strerror(errno);
  root_ = pattern;
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  program_data_ = root_ + "/programdata";
  config_ = root_ + "/config";
  data_ = root_ + "/data";
  home_ = root_ + "/home";
  ASSERT_EQ(mkdir(program_data_.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(home_.c_str(), 0700), 0);
  setEnv("TOVRELA_PROGRAMDATA", program_data_);
  setEnv("XDG_CONFIG_HOME", config_);
  setEnv("XDG_DATA_HOME", data_);
  setEnv("HOME", home_);
  setEnv("TMPDIR", root_);
}

void CoreTestFolders::TearDown() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  saved_.clear();
  if (!root_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
}

void CoreTestFolders::setEnv(const std::string& name, const std::optional<std::string>& value) {
  if (saved_.find(name) == saved_.end()) {
    const char* old = getenv(name.c_str());
    saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
}

pid_t forkChild(const std::function<int()>& body) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  return pid;
}

int waitChild(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

namespace {

std::string sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace

std::string independentHmacSha256Hex(std::string_view key, std::string_view message) {
  constexpr size_t kBlock = 64;
  std::string block_key = key.size() > kBlock ? sha256(key) : std::string(key);
  block_key.resize(kBlock, '\0');
  std::string inner(kBlock, '\0');
  std::string outer(kBlock, '\0');
  for (size_t i = 0; i < kBlock; ++i) {
    inner[i] = static_cast<char>(block_key[i] ^ 0x36);
    outer[i] = static_cast<char>(block_key[i] ^ 0x5c);
  }
  std::string digest = sha256(outer + sha256(inner + std::string(message)));
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : digest) {
    hex.push_back(kHex[c >> 4]);
    hex.push_back(kHex[c & 0xF]);
  }
  return hex;
}

}  // namespace tvl_test
