// Start at logon of the controller: the XDG autostart entry Tovrela.desktop follows the user's
// "LoginStart" choice (absent counts as on).
//
// UI thread.
#ifndef APP_SHELL_START_AT_LOGON_H_
#define APP_SHELL_START_AT_LOGON_H_

#include <string>

namespace tvl {

// The Exec value that starts `program` minimised.
std::string startAtLogonCommand(const std::string& program);

// Brings the entry at `entry_path` in line: removed when `enabled` is false; otherwise written
// with startAtLogonCommand(program) unless it already starts `program` with "--minimized" or
// "--host" (compared without regard to letter case). Returns true when it wrote or removed.
bool syncStartAtLogonEntry(const std::string& program, const std::string& entry_path, bool enabled);

// The same for this executable, the user's entry and the "LoginStart" setting.
void syncStartAtLogon();

}  // namespace tvl

#endif  // APP_SHELL_START_AT_LOGON_H_
