// The user a root host acts for when it touches files on the peer's behalf.
//
// The host started by the host service runs as root (LocalSystem's role). Its file work for the
// peer runs as the user of the console session, so that the peer reaches exactly what that user
// may reach and everything created belongs to that user. Who that user is comes from the
// application's UserContext (the owner of that user's home folder); acting as them is the per-thread
// switch of platform::AsUserGuard (file-system ids and groups), for the calling thread only.
//
// Any thread.
#ifndef APP_TRANSFER_SESSION_USER_H_
#define APP_TRANSFER_SESSION_USER_H_

#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/user_context.h"

namespace tvl {

struct SessionUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
  std::string configFolder;  // holds the user's user-dirs.dirs; may be empty
  // False when the process already runs as that user: nothing to switch.
  bool switchIds = false;
};

// The process runs as root (the application's UserContext says so).
bool runsAsLocalSystem();

// Not root: the process's own user. Root: the console user, nullopt when nobody is signed in.
std::optional<SessionUser> sessionUser();

// While it lives, file access of the creating thread runs as `user` (nothing for none or for a
// user that needs no switch). Not to be moved to another thread.
class AsSessionUser {
 public:
  explicit AsSessionUser(const std::optional<SessionUser>& user);
  ~AsSessionUser();
  AsSessionUser(const AsSessionUser&) = delete;
  AsSessionUser& operator=(const AsSessionUser&) = delete;

  // False when the switch was needed and failed: the thread still has root's rights, so the
  // caller must not touch files on the user's behalf.
  bool ok() const { return !guard_ || guard_->active(); }

 private:
  std::optional<platform::AsUserGuard> guard_;
};

}  // namespace tvl

#endif  // APP_TRANSFER_SESSION_USER_H_
