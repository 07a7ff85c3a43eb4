// The per-user settings of the application and the small facts about this machine that the whole
// application leans on.
//
// Settings live under SOFTWARE\Tovrela in the account's registry store. A host running as root
// (started by the host service) uses the console user's store instead, so that it reads and writes
// what that user's controller does. Booleans are REG_DWORD (non-zero is true), texts REG_SZ.
//
// Every reader falls back (the fallback value, no value) instead of reporting an error, and logs
// nothing. Called on the UI thread; the store itself may be used from any thread.
#ifndef APP_CORE_APP_SETTINGS_H_
#define APP_CORE_APP_SETTINGS_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/registry_store.h"

namespace tvl {

inline constexpr const char* kAppSettingsSubKey = "SOFTWARE\\Tovrela";

// Where the settings are: a store and the key inside it.
struct AppSettingsLocation {
  std::string userConfigFolder;  // the console user's config folder; empty for this account's own
  std::string subKey;
};

// False when the process runs as root and the console user cannot be determined.
bool appSettingsKeyPath(AppSettingsLocation* location);

// An open settings key. The store stays open while the object lives.
struct AppSettingsKey {
  std::unique_ptr<platform::RegistryStore> store;
  std::string path;
};

// For reading the key must exist; for writing it is created when missing. Null when the location
// is not determined or the store or key cannot be opened.
std::unique_ptr<AppSettingsKey> openAppSettingsKey(bool for_writing);

// A REG_DWORD read as (value != 0); the fallback when the key or value is missing or has another
// type or size.
bool readSettingBool(std::string_view name, bool fallback);

// A REG_SZ up to its first NUL. A text of 1023 UTF-16 units or more does not fit the reader's
// buffer and reads as no value, as does a value of another type.
std::optional<std::string> readSettingString(std::string_view name);

// The process runs as root, the role LocalSystem has.
bool isRunningAsSystem();

// Folder of the running executable; empty when it cannot be found.
std::string executableDirectory();
// A path up to, not including, its last '/' or '\'; the whole path when it has neither.
std::string directoryOfPath(std::string_view path);

// The "DeviceName" setting when present and not empty, else the host name, else "我的电脑".
std::string localDeviceName();

}  // namespace tvl

#endif  // APP_CORE_APP_SETTINGS_H_
