#include "app/transfer/mounted_volumes.h"

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <set>

#include "app/transfer/transfer_util.h"

namespace tvl {

namespace {

// The part of `path` below one of the places where desktops mount volumes; nullopt elsewhere.
std::optional<std::string_view> belowVolumePlace(std::string_view path, const std::string& home) {
  std::vector<std::string> places = {"/media/", "/run/media/"};
  if (!home.empty() && home != "/") places.push_back(home + "/");
  for (const std::string& place : places) {
    if (path.size() > place.size() && path.substr(0, place.size()) == place) return path.substr(place.size());
  }
  return std::nullopt;
}

bool insideHiddenFolder(std::string_view relative) {
  size_t at = 0;
  while (at < relative.size()) {
    if (relative[at] == '.') return true;
    const size_t slash = relative.find('/', at);
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return false;
}

}  // namespace

std::vector<RemoteRoot> mountedVolumes(const MountTable& mounts, const std::string& home) {
  std::vector<RemoteRoot> volumes;
  std::set<std::string> seen;
  for (const MountTable::Mount& mount : mounts.mounts()) {
    // An automount point is a placeholder; the volume is the mount on top of it.
    if (mount.type == "autofs") continue;
    const std::string& path = mount.point;
    const std::optional<std::string_view> relative = belowVolumePlace(path, home);
    if (!relative || insideHiddenFolder(*relative) || seen.count(path) > 0) continue;
    // A folder that is itself a mount point may be the hung one: it is a folder by the table and
    // is not asked. AT_EACCESS: with the file-system ids a root host took on for the console user.
    const std::string parent = parentFolderOf(path);
    if (!mounts.isMountPoint(parent) && faccessat(AT_FDCWD, parent.c_str(), X_OK, AT_EACCESS) != 0) continue;
    seen.insert(path);
    volumes.push_back({lastPathComponent(path) + " (" + path + ")", path});
  }
  return volumes;
}

std::vector<RemoteRoot> mountedVolumes(std::string_view mountinfo, const std::string& home) {
  return mountedVolumes(MountTable(mountinfo), home);
}

}  // namespace tvl
