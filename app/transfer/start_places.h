// The start places of both folder panes, read one way: the user's desktop, documents and downloads
// folders under the names the user's user-dirs.dirs gives them (localised ones too), the home
// folder, the root and the mounted volumes (mounted_volumes.h). The local pane offers this
// account's; a host sends its session user's to the peer with every listing.
//
// Any thread. No mounted volume is touched, nor a user's folder that is a mount point, so a hung
// network mount does not hold up the caller.
#ifndef APP_TRANSFER_START_PLACES_H_
#define APP_TRANSFER_START_PLACES_H_

#include <string>
#include <vector>

#include "app/transfer/transfer_record.h"

namespace tvl {

// Where "主目录" goes: the host's listing puts it first, the local pane after the user's folders.
enum class HomePlace { kFirst, kAfterUserFolders };

// "桌面", "文档", "下载" and "主目录" (each only when it is a folder), "本地磁盘 (/)", then the
// mounted volumes; `configFolder` holds the user's user-dirs.dirs (may be empty).
std::vector<RemoteRoot> startPlaces(const std::string& home, const std::string& configFolder, HomePlace homePlace);

// This account's: $HOME (else the password database) and $XDG_CONFIG_HOME (else ~/.config).
std::vector<RemoteRoot> ownStartPlaces(HomePlace homePlace);

}  // namespace tvl

#endif  // APP_TRANSFER_START_PLACES_H_
