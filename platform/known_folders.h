// Well-known folders of the machine and of the current account.
//
// Each folder comes from its environment override when that holds an absolute
// path (relative values are ignored, as the XDG base-directory rules say),
// else from its usual place. A folder that cannot be resolved (no home folder,
// for example) gives an empty optional. Folders are returned without a
// trailing '/' and are not created, except the runtime folder.
//
// All functions may be called from any thread.
#ifndef PLATFORM_KNOWN_FOLDERS_H_
#define PLATFORM_KNOWN_FOLDERS_H_

#include <optional>
#include <string>

namespace platform {

enum class KnownFolder {
  kProgramData,     // $TOVRELA_PROGRAMDATA or /var/lib
  kRoamingAppData,  // $XDG_CONFIG_HOME or ~/.config
  kLocalAppData,    // $XDG_DATA_HOME or ~/.local/share
  kTemp,            // $TMPDIR or /tmp
  kDownloads,       // XDG_DOWNLOAD_DIR of user-dirs.dirs, or ~/Downloads
  kDesktop,         // XDG_DESKTOP_DIR of user-dirs.dirs, or ~/Desktop
  kDocuments,       // XDG_DOCUMENTS_DIR of user-dirs.dirs, or ~/Documents
};

// $HOME, else the home folder of the effective user from the password database.
std::optional<std::string> homeFolder();

std::optional<std::string> knownFolder(KnownFolder folder);

// The downloads, desktop or documents folder of an account given by its home
// and config folders (a root process acting for the console user): the value
// of `config_folder`/user-dirs.dirs with $HOME as `home`, else the English
// name under `home`. Empty for the other folders and without a home. Read with
// the caller's rights.
std::string accountFolder(KnownFolder folder, const std::string& home, const std::string& config_folder);

// Full path of the running executable (/proc/self/exe) and its folder.
std::optional<std::string> executablePath();
std::optional<std::string> executableFolder();

// Folder of the loaded module (executable or shared library) that contains
// `address`; lets a shared library find the files installed beside it.
std::optional<std::string> moduleFolder(const void* address);

// Folder for this account's lock files and sockets: $XDG_RUNTIME_DIR, else
// /tmp/tovrela-<uid>, created with mode 0700 when missing. Empty when the
// folder is not a real directory owned by the effective user (someone else
// may have planted it).
std::optional<std::string> runtimeFolder();

}  // namespace platform

#endif  // PLATFORM_KNOWN_FOLDERS_H_
