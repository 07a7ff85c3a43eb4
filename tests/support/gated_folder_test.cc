#include "tests/support/gated_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "gtest/gtest.h"
#include "tests/support/temp_dir.h"

namespace test_support {
namespace {

// A test that runs late in a busy process has many descriptors open: the gate's own pipe then gets
// a number above 9, which a shell's redirection cannot name. The gate comes up all the same.
TEST(GatedFolderTest, ComesUpWhateverNumberItsDescriptorsGet) {
  std::vector<int> taken;
  for (int i = 0; i < 16; ++i) taken.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
  TempDir folder("gated-folder");
  const std::string mount_point = folder.path() + "/gated";
  ASSERT_EQ(mkdir(mount_point.c_str(), 0700), 0);
  GatedFolder gate;
  const StartStatus started = gate.start(mount_point);
  for (int fd : taken) close(fd);
  TOVRELA_START_OR_SKIP(started);
  EXPECT_EQ(access(gate.path().c_str(), F_OK), 0) << gate.path();
  gate.stop();
}

}  // namespace
}  // namespace test_support
