// The process's own network namespace keeps what it starts apart from the machine's.
#include <sys/stat.h>

#include <string>

#include "gtest/gtest.h"
#include "tests/src/engine/calls/call_test_support.h"
#include "tests/support/start_status.h"
#include "tests/support/test_display.h"

namespace call_test {
namespace {

// An X server takes the lowest display number whose abstract socket is free, and in this network
// namespace every one is free: a display started here takes the number of a running display of
// the machine. Its socket file must not replace that display's in the machine's socket folder
// (and go with it at its end), or clients in other network namespaces, which reach a display only
// through that file, lose the machine's display or reach this one instead.
TEST(PrivateNetworkTest, DisplaysStartedHereLeaveTheMachinesSocketFilesAlone) {
  if (!inPrivateNetwork()) GTEST_SKIP() << "runs only as root, in the process's own network namespace";
  ASSERT_GE(machineXSocketFolder(), 0);
  test_support::XvfbDisplay display;
  TOVRELA_START_OR_SKIP(display.start(64, 64));
  const std::string name = "X" + std::to_string(display.number());
  struct stat own {};
  ASSERT_EQ(stat(("/tmp/.X11-unix/" + name).c_str(), &own), 0) << "the display's own socket file";
  struct stat machine {};
  const bool present = fstatat(machineXSocketFolder(), name.c_str(), &machine, 0) == 0;
  EXPECT_FALSE(present && machine.st_dev == own.st_dev && machine.st_ino == own.st_ino)
      << "awaited the machine's /tmp/.X11-unix/" << name << " to be none of this process's, saw the socket file of "
      << display.name() << " started here";
}

}  // namespace
}  // namespace call_test
