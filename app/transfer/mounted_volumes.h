// The mounted volumes that both folder panes offer as start places, as a desktop's file manager
// does: file systems mounted under /media, /run/media or the user's home (where desktops mount
// removable, network and user volumes), none inside a hidden folder, and only where the folder
// holding the mount point may be entered (another user's /media/<name> stays out).
//
// The volumes themselves are never touched, nor a folder holding one that is itself a mount
// point: a network mount whose server went away makes every stat or access of it wait for that
// server, and the panes read the volumes on the UI thread.
//
// Any thread; checks run with the calling thread's file-system ids.
#ifndef APP_TRANSFER_MOUNTED_VOLUMES_H_
#define APP_TRANSFER_MOUNTED_VOLUMES_H_

#include <string>
#include <string_view>
#include <vector>

#include "app/transfer/mount_table.h"
#include "app/transfer/transfer_record.h"

namespace tvl {

// The volumes of a mount table, in its order, each once: name = the mount point's last name, then
// " (" + the mount point + ")"; path = the mount point.
std::vector<RemoteRoot> mountedVolumes(const MountTable& mounts, const std::string& home);
// The same of a table in the /proc/<pid>/mountinfo format.
std::vector<RemoteRoot> mountedVolumes(std::string_view mountinfo, const std::string& home);

}  // namespace tvl

#endif  // APP_TRANSFER_MOUNTED_VOLUMES_H_
