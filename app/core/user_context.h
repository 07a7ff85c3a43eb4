// Whom the process acts for when it reads the per-user settings.
//
// The host started by the host service runs as root, in place of LocalSystem. It must read and
// write the settings of the user at the console, so that it sees what that user's controller
// wrote; logind says who that user is. Kept behind an interface so that tests can play root with
// a console user of their own.
#ifndef APP_CORE_USER_CONTEXT_H_
#define APP_CORE_USER_CONTEXT_H_

#include <optional>
#include <string>

namespace tvl {

// Methods may be called from any thread.
class UserContext {
 public:
  virtual ~UserContext() = default;

  // The process runs as root: the role LocalSystem has for the host started by the service.
  virtual bool isRunningAsSystem() = 0;

  // Config folder (<home>/.config) of the console user: the user of the login session the process
  // belongs to, else of the active session on seat0. Nullopt when nobody is signed in there.
  virtual std::optional<std::string> consoleUserConfigFolder() = 0;
};

// The process's context: logind's unless a test installed another.
UserContext& userContext();

// Installs `context` (not owned; it must outlive its use); null restores the logind one.
void setUserContext(UserContext* context);

}  // namespace tvl

#endif  // APP_CORE_USER_CONTEXT_H_
