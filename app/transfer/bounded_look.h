// File work that may meet a dead mount, done on a thread of its own for a bounded time. A stat,
// listing or open of a path on a network or FUSE mount whose server went away waits for that
// server, and the folder panes, the clipboard's file offer and the peer's paste request are served
// on the UI thread (the host's also serves the session): that thread waits for the worker no
// longer than the bound, and what has not answered by then counts as not answering. A worker that
// did not answer goes on alone until its call returns, if ever, and its answer is dropped.
//
// Any thread. The work runs with the worker's file-system ids, the process's own.
#ifndef APP_TRANSFER_BOUNDED_LOOK_H_
#define APP_TRANSFER_BOUNDED_LOOK_H_

#include <stdint.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tvl {

// As long as the UI thread waits for a clipboard owner's answer.
inline constexpr std::chrono::milliseconds kLookBound{2000};

// Runs each of `looks` on a thread of its own and waits at most `bound` for all of them; true when
// all returned by then, false when one did not (or no thread could be started for it). Each look
// owns what it uses: it may outlive the call.
bool lookWithin(std::chrono::milliseconds bound, std::vector<std::function<void()>> looks);
bool lookWithin(std::chrono::milliseconds bound, std::function<void()> look);

// A path as statPathsWithin found it.
struct PathLook {
  bool answered = false;    // false: not looked at within the bound; the rest stays false
  bool mountPoint = false;  // passed over unlooked at, as the folder panes list it; the rest stays false
  bool exists = false;
  bool isDir = false;
  uint64_t size = 0;
};

// The paths within `bound` for all (stat, which follows links), those of one folder in order on
// one worker (a dead mount holds every look into it, so the folders it holds up are few): the
// paths looked at by then are answered, the ones after a path that holds its worker up are not.
// A mount point is never looked at.
std::vector<PathLook> statPathsWithin(const std::vector<std::string>& paths,
                                      std::chrono::milliseconds bound = kLookBound);

}  // namespace tvl

#endif  // APP_TRANSFER_BOUNDED_LOOK_H_
