// The values of the home controller that live on this machine: AllowAccess, AutoLockOnEnd and the
// texts of the per-user settings key, and launch at login.
//
// Launch at login is an XDG autostart entry, <config>/autostart/Tovrela.desktop, whose Exec line
// starts this executable with "--host". A host running as root for the console user uses that
// user's config folder, as the settings key does. The setting "LoginStart" records the user's
// choice for the core's start-at-logon sync.
//
// UI thread; nothing here is reported except where a result is returned.
#ifndef APP_HOME_LOCAL_SETTINGS_H_
#define APP_HOME_LOCAL_SETTINGS_H_

#include <string>
#include <string_view>

namespace tvl {

void writeAllowAccess(bool allow);
void writeAutoLockOnEnd(bool lock);
// A REG_SZ of the per-user settings key; true on success.
bool writeSettingString(std::string_view name, const std::string& text);

// The autostart entry's path; empty when the config folder is unknown.
std::string launchAtLoginEntryPath();
// The entry exists.
bool launchAtLoginEnabled();
// Enabling writes the entry (and LoginStart 1), disabling removes it (and writes LoginStart 0); an
// entry that does not exist counts as removed. True on success.
bool setLaunchAtLogin(bool enable);
// The Exec value for `program`: the path quoted as the desktop-entry rules ask, then --host.
std::string launchAtLoginExec(const std::string& program);

// Without leading and trailing space, tab, CR and LF.
std::string trimWhitespace(std::string_view text);

}  // namespace tvl

#endif  // APP_HOME_LOCAL_SETTINGS_H_
