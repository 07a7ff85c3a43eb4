// Fixtures of the application-core tests: private folders for the registry stores and seal keys,
// forked children that play another account, and an HMAC computed without the code under test.
#ifndef TESTS_APP_CORE_CORE_TEST_SUPPORT_H_
#define TESTS_APP_CORE_CORE_TEST_SUPPORT_H_

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace tvl_test {

// Points ProgramData, RoamingAppData, LocalAppData, HOME and TMPDIR into a fresh folder (mode 0755,
// so that a child running as another account can reach it) and restores the environment after.
class CoreTestFolders : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  void setEnv(const std::string& name, const std::optional<std::string>& value);

  std::string root_;
  std::string program_data_;
  std::string config_;
  std::string data_;
  std::string home_;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Runs `body` in a forked child that exits with its return value; the child never returns into
// GoogleTest.
pid_t forkChild(const std::function<int()>& body);
// Exit code of the child, or 128 + signal number.
int waitChild(pid_t pid);

// The unprivileged account children switch to.
inline constexpr uid_t kOtherUid = 65534;
inline constexpr gid_t kOtherGid = 65534;

// HMAC-SHA-256 built from the SHA-256 digest by the textbook construction, to check the
// application's HMAC against.
std::string independentHmacSha256Hex(std::string_view key, std::string_view message);

}  // namespace tvl_test

#endif  // TESTS_APP_CORE_CORE_TEST_SUPPORT_H_
