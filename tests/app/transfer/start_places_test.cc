// The start places of both folder panes: the local pane's and those a host sends with its
// listings come from one reader, so a user whose user-dirs.dirs names localised folders finds them
// in both, both offer the same mounted volumes, and reading them touches no volume (a hung
// network mount would hang the window that did).
#include "app/transfer/start_places.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "app/transfer/file_browser_model.h"
#include "tests/app/transfer/transfer_test_support.h"
#include "tests/support/private_mounts.h"

namespace tvl_test {
namespace {

using Places = std::vector<std::pair<std::string, std::string>>;

Places placesOf(const std::vector<tvl::RemoteRoot>& roots) {
  Places places;
  for (const tvl::RemoteRoot& root : roots) places.emplace_back(root.name, root.path);
  return places;
}

// Everything from "本地磁盘 (/)" on: the volumes of this machine's mount table.
Places volumesOf(const Places& places) {
  for (size_t i = 0; i < places.size(); ++i) {
    if (places[i].second == "/") return Places(places.begin() + static_cast<long>(i), places.end());
  }
  return {};
}

class StartPlacesTest : public TransferPairTest {
 protected:
  void SetUp() override {
    TransferPairTest::SetUp();
    home_ = temp_.path() + "/home";
    env_.set("XDG_CONFIG_HOME", home_ + "/.config");
    // English folders too: they are not the user's while user-dirs.dirs names others.
    for (const char* folder : {"home/Desktop", "home/Documents", "home/Downloads", "home/桌面", "home/文档", "home/下载"}) {
      ASSERT_FALSE(temp_.makeSubdir(folder).empty()) << folder;
    }
    ASSERT_TRUE(temp_.writeFile("home/.config/user-dirs.dirs",
                                "XDG_DESKTOP_DIR=\"$HOME/桌面\"\nXDG_DOCUMENTS_DIR=\"$HOME/文档\"\n"
                                "XDG_DOWNLOAD_DIR=\"$HOME/下载\"\n"));
    createManagers();
    startSession();
    ASSERT_TRUE(pumpUntil([&] { return controller_->peerCanBrowse(); }));
  }

  Places localPlaces() {
    tvl::FileBrowserModel model(nullptr, tvl::FileBrowserCallbacks{}, nullptr);
    return placesOf(model.local().startPlaces);
  }

  // The roots of a listing the host sends; the folder listed is one without mounts in it.
  Places remotePlaces() {
    std::optional<tvl::RemoteListing> result;
    controller_->requestRemoteListing(sourceDir_, [&](const tvl::RemoteListing& listing) { result = listing; });
    EXPECT_TRUE(pumpUntil([&] { return result.has_value(); })) << "awaited the host's listing";
    EXPECT_TRUE(result && result->ok) << (result ? result->error : "no listing");
    return result ? placesOf(result->roots) : Places();
  }

  test_support::ScopedEnv env_;
  std::string home_;
};

TEST_F(StartPlacesTest, BothPanesOfferTheUsersLocalisedFolders) {
  const Places local = localPlaces();
  const Places remote = remotePlaces();
  // Home comes last in the local pane and first in a host's listing.
  const Places localFolders = {{"桌面", home_ + "/桌面"}, {"文档", home_ + "/文档"}, {"下载", home_ + "/下载"},
                               {"主目录", home_}, {"本地磁盘 (/)", "/"}};
  const Places remoteFolders = {{"主目录", home_}, {"桌面", home_ + "/桌面"}, {"文档", home_ + "/文档"},
                                {"下载", home_ + "/下载"}, {"本地磁盘 (/)", "/"}};
  ASSERT_GE(local.size(), localFolders.size());
  ASSERT_GE(remote.size(), remoteFolders.size());
  EXPECT_EQ(Places(local.begin(), local.begin() + 5), localFolders);
  EXPECT_EQ(Places(remote.begin(), remote.begin() + 5), remoteFolders);
  EXPECT_EQ(volumesOf(local), volumesOf(remote)) << "the volumes of this machine's mount table";

  // A folder set to $HOME is one the user does without: home keeps its own place.
  ASSERT_TRUE(temp_.writeFile("home/.config/user-dirs.dirs",
                              "XDG_DESKTOP_DIR=\"$HOME\"\nXDG_DOCUMENTS_DIR=\"$HOME/文档\"\n"
                              "XDG_DOWNLOAD_DIR=\"$HOME/下载\"\n"));
  const Places localWithout = localPlaces();
  const Places remoteWithout = remotePlaces();
  ASSERT_GE(localWithout.size(), 3u);
  ASSERT_GE(remoteWithout.size(), 3u);
  EXPECT_EQ(Places(localWithout.begin(), localWithout.begin() + 3),
            (Places{{"文档", home_ + "/文档"}, {"下载", home_ + "/下载"}, {"主目录", home_}}));
  EXPECT_EQ(Places(remoteWithout.begin(), remoteWithout.begin() + 3),
            (Places{{"主目录", home_}, {"文档", home_ + "/文档"}, {"下载", home_ + "/下载"}}));
}

// A root host sends the console user's folders, read from that user's user-dirs.dirs as that user.
TEST_F(StartPlacesTest, RootHostSendsTheConsoleUsersFolders) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as the console user needs root";
  const std::string user = temp_.makeSubdir("user");
  for (const char* folder : {"user/.config", "user/Desktop", "user/Documents", "user/Schreibtisch", "user/Downloads"}) {
    ASSERT_FALSE(temp_.makeSubdir(folder).empty()) << folder;
  }
  ASSERT_TRUE(temp_.writeFile("user/.config/user-dirs.dirs",
                              "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\nXDG_DOCUMENTS_DIR=\"$HOME\"\n"));
  for (const char* path : {"user", "user/.config", "user/.config/user-dirs.dirs", "user/Desktop", "user/Documents",
                           "user/Schreibtisch", "user/Downloads"}) {
    ASSERT_EQ(chown(temp_.file(path).c_str(), 4242, 4242), 0) << path;
  }
  // Only the user may read the file that names the folders.
  chmod(temp_.file("user/.config").c_str(), 0700);
  chmod(temp_.path().c_str(), 0755);
  chmod(sourceDir_.c_str(), 0755);
  userContext_.configFolder = user + "/.config";
  userContext_.system = true;
  const Places remote = remotePlaces();
  userContext_.system = false;
  // Documents set to $HOME: user-dirs' way of saying the user does without that folder.
  const Places expected = {{"主目录", user}, {"桌面", user + "/Schreibtisch"}, {"下载", user + "/Downloads"},
                           {"本地磁盘 (/)", "/"}};
  ASSERT_GE(remote.size(), expected.size());
  EXPECT_EQ(Places(remote.begin(), remote.begin() + 4), expected);
}

// Volumes mounted in the home folder, one of them a network mount whose server no longer answers:
// both panes offer both, and neither reading sends the hung one a single request.
TEST_F(StartPlacesTest, BothPanesOfferTheSameVolumesWithoutTouchingThem) {
  const std::string disk = temp_.makeSubdir("home/U盘");
  const std::string network = temp_.makeSubdir("home/网络盘");
  test_support::PrivateMounts mounts;
  TOVRELA_START_OR_SKIP(mounts.start());
  TOVRELA_START_OR_SKIP(mounts.mountTmpfs(disk));
  TOVRELA_START_OR_SKIP(mounts.mountUnansweredFuse(network));

  const Places local = localPlaces();
  const Places remote = remotePlaces();
  const std::vector<std::string> requests = mounts.fuseRequests();
  mounts.stop();

  EXPECT_EQ(requests, std::vector<std::string>{}) << "requests that reached the hung mount";
  const Places volumes = volumesOf(local);
  EXPECT_EQ(volumes, volumesOf(remote));
  for (const auto& [name, path] : Places{{"U盘 (" + disk + ")", disk}, {"网络盘 (" + network + ")", network}}) {
    EXPECT_NE(std::find(volumes.begin(), volumes.end(), std::make_pair(name, path)), volumes.end())
        << "awaited " << name << " among the volumes of both panes";
  }
}

}  // namespace
}  // namespace tvl_test
