// The mounted volumes offered as start places, read from mount tables the test writes.
#include "app/transfer/mounted_volumes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/user_context.h"
#include "tests/support/private_mounts.h"
#include "tests/support/temp_dir.h"

namespace tvl_test {
namespace {

TEST(MountedVolumesTest, VolumesWhereTheDesktopMountsThem) {
  test_support::TempDir temp("mounted-volumes");
  const std::string home = temp.makeSubdir("home");
  for (const char* folder : {"home/U盘", "home/My Disk", "home/.cache", "home/.cache/doc", "home/net"}) {
    ASSERT_FALSE(temp.makeSubdir(folder).empty());
  }
  // One line per mount; the mount point is the fifth field, blanks in it written as \040.
  const std::string table =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "23 22 0:5 / /proc rw - proc proc rw\n"
      "24 22 0:21 / /run rw shared:5 - tmpfs tmpfs rw\n"
      "30 22 8:17 / " + home + "/U盘 rw,nosuid shared:9 - vfat /dev/sdb1 rw\n"
      "31 22 8:33 / " + home + "/My\\040Disk rw - exfat /dev/sdc1 rw\n"
      "32 22 0:50 / " + home + "/.cache/doc rw - fuse.portal portal rw\n"
      "33 22 0:51 / " + home + "/net rw - autofs systemd-1 rw\n"
      "34 33 0:52 / " + home + "/net rw - nfs4 server:/export rw\n"
      "35 22 8:49 / /media/nobody-here/GONE rw - ext4 /dev/sdd1 rw\n"
      "36 30 8:17 / " + home + "/U盘 rw - vfat /dev/sdb1 rw\n"
      "37 22 8:1 / " + home + " rw - ext4 /dev/sda1 rw\n"
      "garbage\n";
  std::vector<std::pair<std::string, std::string>> volumes;
  for (const tvl::RemoteRoot& volume : tvl::mountedVolumes(table, home)) volumes.emplace_back(volume.name, volume.path);
  // Not the root, system mounts, a hidden folder's, a missing folder, the automount placeholder,
  // a second mount on the same point, nor the home folder itself.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"U盘 (" + home + "/U盘)", home + "/U盘"},
      {"My Disk (" + home + "/My Disk)", home + "/My Disk"},
      {"net (" + home + "/net)", home + "/net"},
  };
  EXPECT_EQ(volumes, expected);
}

// The volume itself is never looked at (a hung network mount would hold up the reader): a mount
// counts when its folder may be entered, as the thread's file-system user, which is the console
// user's for a root host.
TEST(MountedVolumesTest, TheFolderHoldingTheMountPointDecides) {
  test_support::TempDir temp("mounted-volumes");
  const std::string home = temp.makeSubdir("home");
  ASSERT_FALSE(temp.makeSubdir("home/shared").empty());
  ASSERT_FALSE(temp.makeSubdir("home/private").empty());
  chmod(temp.path().c_str(), 0755);
  chmod(home.c_str(), 0755);
  chmod(temp.file("home/shared").c_str(), 0755);
  chmod(temp.file("home/private").c_str(), 0700);
  // No folder stands at either mount point: only their folders are read.
  const std::string table = "40 22 0:60 / " + home + "/shared/disk rw - nfs4 server:/a rw\n"
                            "41 22 0:61 / " + home + "/private/disk rw - nfs4 server:/b rw\n";
  auto paths = [&] {
    std::vector<std::string> out;
    for (const tvl::RemoteRoot& volume : tvl::mountedVolumes(table, home)) out.push_back(volume.path);
    return out;
  };
  const std::vector<std::string> both = {home + "/shared/disk", home + "/private/disk"};
  const std::vector<std::string> shared = {home + "/shared/disk"};
  EXPECT_EQ(paths(), both) << "as the owner of both folders";
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  platform::AsUserGuard asUser(4242, 4242);
  ASSERT_TRUE(asUser.active());
  EXPECT_EQ(paths(), shared) << "as user 4242, who may not enter " << home << "/private";
}

// A volume mounted inside a network mount whose server no longer answers: the folder holding it is
// itself a mount point, which the table says is a folder, so it is offered and nothing is asked of
// the hung mount.
TEST(MountedVolumesTest, AVolumeInsideAHungMountIsOfferedWithoutTouchingIt) {
  test_support::TempDir temp("mounted-volumes");
  const std::string home = temp.makeSubdir("home");
  const std::string network = temp.makeSubdir("home/net");
  test_support::PrivateMounts mounts;
  TOVRELA_START_OR_SKIP(mounts.start());
  TOVRELA_START_OR_SKIP(mounts.mountUnansweredFuse(network));
  // The hung mount as the kernel lists it, and one inside it made before its server went away.
  const std::string table = "50 22 0:60 / " + network + " rw - fuse.unanswered tovrela-test rw\n"
                            "51 50 0:61 / " + network + "/inner rw - nfs4 server:/c rw\n";
  std::vector<std::string> paths;
  for (const tvl::RemoteRoot& volume : tvl::mountedVolumes(table, home)) paths.push_back(volume.path);
  const std::vector<std::string> requests = mounts.fuseRequests();
  mounts.stop();
  EXPECT_EQ(requests, std::vector<std::string>{}) << "requests that reached the hung mount";
  EXPECT_EQ(paths, (std::vector<std::string>{network, network + "/inner"}));
}

}  // namespace
}  // namespace tvl_test
