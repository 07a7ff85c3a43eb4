// Private mounts: seen in this process's mount table and nowhere else, gone after stop(); the
// unanswered FUSE mount, on a folder or on a file, notes the request that reached it and fails it
// instead of hanging.
#include "tests/support/private_mounts.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace test_support {
namespace {

std::string ownMountTable() {
  std::ifstream file("/proc/self/mountinfo");
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(PrivateMountsTest, MountsAreOursAloneAndAStatOfTheUnansweredOneFails) {
  TempDir temp("private-mounts");
  const std::string disk = temp.makeSubdir("disk");
  const std::string hung = temp.makeSubdir("hung");
  const std::string hungFile = temp.file("hung-file");
  ASSERT_TRUE(temp.writeFile("hung-file", "covered"));
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  const std::string before = cwd;
  ChildProcess other;
  ChildOptions sleeper;
  sleeper.argv = {"sleep", "600"};
  std::string error;
  ASSERT_TRUE(other.start(sleeper, &error)) << error;
  {
    PrivateMounts mounts;
    TOVRELA_START_OR_SKIP(mounts.start());
    ASSERT_TRUE(mounts.mountTmpfs(disk).ok());
    TOVRELA_START_OR_SKIP(mounts.mountUnansweredFuse(hung));
    ASSERT_TRUE(mounts.mountUnansweredFuse(hungFile).ok());
    const std::string table = ownMountTable();
    EXPECT_NE(table.find(" " + disk + " "), std::string::npos) << table;
    EXPECT_NE(table.find(" " + hung + " "), std::string::npos) << table;
    // A process that was running before keeps the machine's mounts.
    const std::string others = readFile("/proc/" + std::to_string(other.pid()) + "/mountinfo");
    ASSERT_FALSE(others.empty());
    EXPECT_EQ(others.find(" " + disk + " "), std::string::npos) << others;

    EXPECT_TRUE(mounts.fuseRequests().empty());
    struct stat st;
    EXPECT_NE(stat(hung.c_str(), &st), 0);
    EXPECT_EQ(errno, ECONNABORTED);
    EXPECT_EQ(mounts.fuseRequests(), std::vector<std::string>{"GETATTR"});
    EXPECT_NE(stat(hungFile.c_str(), &st), 0);
    EXPECT_EQ(errno, ECONNABORTED);
    EXPECT_EQ(mounts.fuseRequests(), (std::vector<std::string>{"GETATTR", "GETATTR"}));
  }
  EXPECT_EQ(ownMountTable().find(" " + disk + " "), std::string::npos);
  EXPECT_TRUE(temp.writeFile("disk/after", "x")) << "the folder is the plain one again";
  char after[4096];
  ASSERT_NE(getcwd(after, sizeof(after)), nullptr);
  EXPECT_EQ(std::string(after), before);
}

}  // namespace
}  // namespace test_support
