#include "app/transfer/receive_directory.h"

#include "app/core/app_settings.h"
#include "app/core/debug_output.h"
#include "app/transfer/session_user.h"
#include "app/transfer/transfer_util.h"
#include "platform/known_folders.h"

namespace tvl {

namespace {
constexpr const char* kValueName = "ReceiveDirectory";
}

std::string storedReceiveDirectory() {
  const std::optional<std::string> stored = readSettingString(kValueName);
  if (!stored || stored->empty() || !isDirectory(*stored)) return "";
  return *stored;
}

std::string defaultReceiveDirectory() {
  if (!runsAsLocalSystem()) {
    if (std::optional<std::string> downloads = platform::knownFolder(platform::KnownFolder::kDownloads)) {
      if (createFolders(*downloads)) return *downloads;
    }
  }
  const std::optional<SessionUser> user = sessionUser();
  if (user && !user->home.empty()) {
    AsSessionUser asUser(user);
    if (asUser.ok()) {
      if (runsAsLocalSystem()) {
        // A root host takes the console user's own Downloads folder, read and made as that user.
        const std::string downloads =
            platform::accountFolder(platform::KnownFolder::kDownloads, user->home, user->configFolder);
        if (createFolders(downloads)) return downloads;
      }
      const std::string downloads = joinPath(user->home, "Downloads");
      if (createFolders(downloads)) return downloads;
    }
  }
  return "/";
}

std::string effectiveReceiveDirectory() {
  std::string stored = storedReceiveDirectory();
  return stored.empty() ? defaultReceiveDirectory() : stored;
}

std::string receiveDirectoryLabel() {
  std::string stored = storedReceiveDirectory();
  if (stored.empty()) return "下载（默认）";
  while (stored.size() > 1 && stored.back() == '/') stored.pop_back();
  const std::string last = lastPathComponent(stored);
  return last.empty() ? stored : last;
}

bool storeReceiveDirectory(const std::string& folder) {
  if (!folder.empty() && !isFolderWritable(folder)) {
    debuggerOutput("[filexfer] receive dir not writable: " + folder + "\n");
    return false;
  }
  if (std::unique_ptr<AppSettingsKey> key = openAppSettingsKey(true)) {
    key->store->setString(key->path, kValueName, folder);
  }
  debuggerOutput("[filexfer] receive dir -> " + effectiveReceiveDirectory() + "\n");
  return true;
}

}  // namespace tvl
