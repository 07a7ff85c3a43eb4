// Fixtures for the platform tests: a private folder tree that every known
// folder points into, and forked children to play other processes.
#ifndef TESTS_PLATFORM_TEST_ENVIRONMENT_H_
#define TESTS_PLATFORM_TEST_ENVIRONMENT_H_

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace platform_test {

// Points ProgramData, RoamingAppData, LocalAppData, Temp, HOME and the
// runtime folder into a fresh temporary folder and restores the previous
// environment afterwards, so no test touches the real system folders.
class TemporaryFolders : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Sets (or, with nullopt, removes) an environment variable until TearDown.
  void setEnv(const std::string& name, const std::optional<std::string>& value);

  std::string root_;  // mode 0755 so that a child running as another account can reach ProgramData
  std::string program_data_;
  std::string config_;
  std::string data_;
  std::string home_;
  std::string runtime_;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// One-way byte channel between a test and a forked child.
class Pipe {
 public:
  Pipe();
  ~Pipe();
  void send(char byte = 'x');
  // The next byte, or nullopt when the other side closed its end.
  std::optional<char> receive();
  // After fork: each side keeps only the end it uses.
  void keepReadEnd();
  void keepWriteEnd();

 private:
  int fds_[2];
};

// Runs `body` in a forked child that ends with its return value as exit
// code. The child never returns into GoogleTest.
pid_t forkChild(const std::function<int()>& body);
// Exit code of the child, or 128 + signal number when a signal ended it.
int waitChild(pid_t pid);

// Account the "other user" tests switch to in a child (nobody).
inline constexpr uid_t kOtherUid = 65534;
inline constexpr gid_t kOtherGid = 65534;

}  // namespace platform_test

#endif  // TESTS_PLATFORM_TEST_ENVIRONMENT_H_
