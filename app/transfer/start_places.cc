#include "app/transfer/start_places.h"

#include <algorithm>

#include "app/transfer/mount_table.h"
#include "app/transfer/mounted_volumes.h"
#include "app/transfer/transfer_util.h"
#include "platform/known_folders.h"

namespace tvl {

std::vector<RemoteRoot> startPlaces(const std::string& home, const std::string& configFolder, HomePlace homePlace) {
  std::vector<RemoteRoot> places;
  auto listed = [&](const std::string& path) {
    return std::any_of(places.begin(), places.end(), [&](const RemoteRoot& place) { return place.path == path; });
  };
  const MountTable mounts = MountTable::ofThisProcess();
  // A place that is a mount point is a folder by the table: a stat of it may never come back.
  auto add = [&](const char* name, const std::string& path) {
    if (!path.empty() && !listed(path) && (mounts.isMountPoint(path) || isDirectory(path))) {
      places.push_back({name, path});
    }
  };
  using platform::KnownFolder;
  auto addUserFolder = [&](const char* name, KnownFolder folder) {
    // user-dirs.dirs sets a folder the user does without to $HOME.
    const std::string path = platform::accountFolder(folder, home, configFolder);
    if (path != home) add(name, path);
  };
  if (homePlace == HomePlace::kFirst) add("主目录", home);
  addUserFolder("桌面", KnownFolder::kDesktop);
  addUserFolder("文档", KnownFolder::kDocuments);
  addUserFolder("下载", KnownFolder::kDownloads);
  if (homePlace == HomePlace::kAfterUserFolders) add("主目录", home);
  add("本地磁盘 (/)", "/");
  // Volumes go in as they are: a stat of one is what must not happen here.
  for (RemoteRoot& volume : mountedVolumes(mounts, home)) {
    if (!listed(volume.path)) places.push_back(std::move(volume));
  }
  return places;
}

std::vector<RemoteRoot> ownStartPlaces(HomePlace homePlace) {
  return startPlaces(platform::homeFolder().value_or(""),
                     platform::knownFolder(platform::KnownFolder::kRoamingAppData).value_or(""), homePlace);
}

}  // namespace tvl
