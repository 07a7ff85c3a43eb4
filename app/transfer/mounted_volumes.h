// The mounted volumes that the local folder pane offers as start places, as a desktop's file
// manager does: file systems mounted under /media, /run/media or the user's home (where desktops
// mount removable, network and user volumes), that this process may list, none inside a hidden
// folder. Read from the mount table of this process.
//
// Any thread.
#ifndef APP_TRANSFER_MOUNTED_VOLUMES_H_
#define APP_TRANSFER_MOUNTED_VOLUMES_H_

#include <string>
#include <string_view>
#include <vector>

#include "app/transfer/transfer_record.h"

namespace tvl {

// The volumes of a mount table in the /proc/<pid>/mountinfo format, in its order, each once:
// name = the mount point's last name, then " (" + the mount point + ")"; path = the mount point.
std::vector<RemoteRoot> mountedVolumes(std::string_view mountinfo, const std::string& home);
// The same of /proc/self/mountinfo and this account's home.
std::vector<RemoteRoot> mountedVolumes();

}  // namespace tvl

#endif  // APP_TRANSFER_MOUNTED_VOLUMES_H_
