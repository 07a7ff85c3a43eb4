// Fixtures for the platform tests: the shared temporary known folders, and forked children to
// play other processes.
#ifndef TESTS_PLATFORM_TEST_ENVIRONMENT_H_
#define TESTS_PLATFORM_TEST_ENVIRONMENT_H_

#include <optional>

#include "tests/support/child_process.h"
#include "tests/support/temp_known_folders.h"

namespace platform_test {

using test_support::forkChild;
using test_support::kOtherGid;
using test_support::kOtherUid;
using test_support::TempKnownFolders;
using test_support::waitChild;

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

}  // namespace platform_test

#endif  // TESTS_PLATFORM_TEST_ENVIRONMENT_H_
