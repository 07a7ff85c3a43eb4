// Paths looked at on workers within a bound: a folder that never answers holds up only its own
// paths, and mount points are passed over without a request reaching them.
#include "app/transfer/bounded_look.h"

#include <gtest/gtest.h>

#include "tests/support/held_mount.h"
#include "tests/support/private_mounts.h"
#include "tests/support/temp_dir.h"

namespace tvl_test {
namespace {

// What a look found, as one line: "-" when not answered.
std::string shown(const tvl::PathLook& look) {
  if (!look.answered) return "-";
  if (look.mountPoint) return "mount point";
  if (!look.exists) return "missing";
  return look.isDir ? "folder" : "file of " + std::to_string(look.size);
}

// A folder on a mount whose server went away holds up the looks into it, and only those: the
// paths of other folders, before and after it in the list, are answered.
TEST(BoundedLookTest, OnlyThePathsOfAFolderThatNeverAnswersGoUnanswered) {
  test_support::TempDir temp("bounded-look");
  ASSERT_TRUE(temp.writeFile("five.txt", "12345"));
  temp.makeSubdir("folder");
  const std::string dead = temp.makeSubdir("dead");
  test_support::HeldMount held;
  TOVRELA_START_OR_SKIP(held.start(dead, 10 * tvl::kLookBound));
  const std::vector<tvl::PathLook> looks =
      tvl::statPathsWithin({temp.file("five.txt"), held.path() + "/lost.txt", temp.file("folder"),
                            held.path() + "/also lost.txt", temp.file("missing")});
  EXPECT_TRUE(held.holding()) << "the look waited for the mount";
  EXPECT_FALSE(held.requests().empty()) << "the mount was never asked";
  held.stop();
  std::vector<std::string> found;
  for (const tvl::PathLook& look : looks) found.push_back(shown(look));
  EXPECT_EQ(found, (std::vector<std::string>{"file of 5", "-", "folder", "-", "missing"}));
}

TEST(BoundedLookTest, MountPointsArePassedOverUnlookedAt) {
  test_support::TempDir temp("bounded-look-mounts");
  const std::string volume = temp.makeSubdir("volume");
  ASSERT_TRUE(temp.writeFile("bound.conf", "covered"));
  ASSERT_TRUE(temp.writeFile("plain.txt", "123"));
  test_support::PrivateMounts mounts;
  TOVRELA_START_OR_SKIP(mounts.start());
  TOVRELA_START_OR_SKIP(mounts.mountUnansweredFuse(volume));
  TOVRELA_START_OR_SKIP(mounts.mountUnansweredFuse(temp.file("bound.conf")));
  const std::vector<tvl::PathLook> looks =
      tvl::statPathsWithin({volume, temp.file("bound.conf"), temp.file("plain.txt")});
  const std::vector<std::string> requests = mounts.fuseRequests();
  mounts.stop();
  EXPECT_EQ(requests, std::vector<std::string>{}) << "requests that reached the mounts";
  std::vector<std::string> found;
  for (const tvl::PathLook& look : looks) found.push_back(shown(look));
  EXPECT_EQ(found, (std::vector<std::string>{"mount point", "mount point", "file of 3"}));
}

}  // namespace
}  // namespace tvl_test
