/*
 * Lists one folder for a pane, skipping names that start with a dot and taking the kind of mount
 * points from the directory record, so that a mount that does not answer cannot hold up the
 * listing.
 */
#include "app/transfer/folder_entries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <set>

#include "app/transfer/mount_table.h"

namespace tvl {

bool readFolderEntries(const std::string& folder, std::vector<RemoteEntry>* entries) {
  entries->clear();
  DIR* dir = opendir(folder.c_str());
  // The list is already empty here, so a failed call leaves no old rows.
  if (dir == nullptr) return false;
  const std::set<std::string> mountPoints = MountTable::ofThisProcess().mountPointsIn(folder);
  while (struct dirent* item = readdir(dir)) {
    RemoteEntry entry;
    entry.name = item->d_name;
    if (entry.name.empty() || entry.name[0] == '.') continue;
    // The folder's own record of the entry tells a mount point's kind without asking the mount.
    if (mountPoints.count(entry.name) > 0) {
      // An unknown type counts as a folder; a file mount is listed with its size marked not known.
      entry.isDir = item->d_type == DT_DIR || item->d_type == DT_UNKNOWN;
      entry.sizeKnown = entry.isDir;
      entries->push_back(std::move(entry));
      continue;
    }
    // A dangling link is listed as itself.
    struct stat st;
    if (fstatat(dirfd(dir), item->d_name, &st, 0) != 0 &&
        fstatat(dirfd(dir), item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    entry.isDir = S_ISDIR(st.st_mode);
    entry.size = entry.isDir ? 0 : static_cast<uint64_t>(st.st_size);
    // 0 means no time.
    entry.modified = st.st_mtim.tv_sec > 0 ? st.st_mtim.tv_sec : 0;
    entries->push_back(std::move(entry));
  }
  closedir(dir);
  return true;
}

}  // namespace tvl
