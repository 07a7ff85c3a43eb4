// The mount table as the panes read it: escaped mount points, and mount points found by the real
// path of the folder holding them, through a link to it too; '\' in a path is part of a name.
#include "app/transfer/mount_table.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace tvl_test {
namespace {

TEST(MountTableTest, FindsMountPointsByTheRealPathOfTheirFolder) {
  test_support::TempDir temp("mount-table");
  const std::string home = temp.makeSubdir("home");
  ASSERT_EQ(symlink(home.c_str(), temp.file("link").c_str()), 0);
  // None of these mount points exists: only the table and the folders above them are read.
  const tvl::MountTable table(
      "22 1 8:1 / / rw shared:1 - ext4 /dev/sda1 rw\n"
      "30 22 0:50 / " + home + "/My\\040Disk rw - fuse.sshfs me@server: rw\n"
      "31 22 0:51 / " + home + "/net rw - autofs systemd-1 rw\n"
      "32 31 0:52 / " + home + "/net rw - nfs4 server:/export rw\n"
      "33 32 0:53 / " + home + "/net/deeper rw - nfs4 server:/deeper rw\n"
      "34 22 0:54 / " + home + "/tab\\011and\\134slash rw - tmpfs tmpfs rw\n"
      "short line\n");
  ASSERT_EQ(table.mounts().size(), 6u);
  EXPECT_EQ(table.mounts()[1].point, home + "/My Disk");
  EXPECT_EQ(table.mounts()[1].type, "fuse.sshfs");
  EXPECT_EQ(table.mounts()[5].point, home + "/tab\tand\\slash");

  const std::set<std::string> inHome = {"My Disk", "net", "tab\tand\\slash"};
  EXPECT_EQ(table.mountPointsIn(home), inHome);
  EXPECT_EQ(table.mountPointsIn(temp.file("link")), inHome) << "through a link to the folder";
  EXPECT_EQ(table.mountPointsIn(home + "/net"), std::set<std::string>{"deeper"});
  EXPECT_EQ(table.mountPointsIn(temp.path()), std::set<std::string>{});

  const struct {
    std::string path;
    bool mountPoint;
  } cases[] = {
      {home + "/My Disk", true},      {home + "/My Disk/", true}, {temp.file("link") + "/net", true},
      {home + "/net/deeper", true},   {home, false},              {home + "/My", false},
      {home + "/net/deeper/x", false}, {home + "/tab\tand\\slash", true}, {home + "/net\\deeper", false},
  };
  for (const auto& c : cases) EXPECT_EQ(table.isMountPoint(c.path), c.mountPoint) << c.path;
}

}  // namespace
}  // namespace tvl_test
