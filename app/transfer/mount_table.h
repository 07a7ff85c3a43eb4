// This process's mount table, read from /proc/self/mountinfo: which folders are mount points, known
// without touching them. A network or FUSE mount whose server went away makes every stat, access
// or opendir of its mount point wait for that server, and the folder panes read folders on the UI
// thread; the table is how they tell such a folder apart without asking it.
//
// Any thread; const once read.
#ifndef APP_TRANSFER_MOUNT_TABLE_H_
#define APP_TRANSFER_MOUNT_TABLE_H_

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tvl {

class MountTable {
 public:
  struct Mount {
    std::string point;  // decoded: the table writes blanks, tabs, line breaks and '\' as \ooo
    std::string type;   // "ext4", "nfs4", "fuse.sshfs", "autofs", ...
  };

  // A table in the /proc/<pid>/mountinfo format; lines that do not parse are left out.
  explicit MountTable(std::string_view mountinfo);
  // /proc/self/mountinfo; an empty table when it cannot be read.
  static MountTable ofThisProcess();

  // In the table's order, a point mounted on twice listed twice.
  const std::vector<Mount>& mounts() const { return mounts_; }
  // The names of the mount points right inside `folder`. The folder is resolved to its real path,
  // as the table names mount points; nothing inside it is looked at.
  std::set<std::string> mountPointsIn(const std::string& folder) const;
  // Whether `path` is a mount point; only the folders above it are looked at.
  bool isMountPoint(const std::string& path) const;

 private:
  std::vector<Mount> mounts_;
};

}  // namespace tvl

#endif  // APP_TRANSFER_MOUNT_TABLE_H_
