#ifndef TOVRELA_TESTS_SUPPORT_PRIVATE_MOUNTS_H_
#define TOVRELA_TESTS_SUPPORT_PRIVATE_MOUNTS_H_

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/start_status.h"

namespace test_support {

// Mounts of a test's own, in a mount namespace that only the test's thread enters: the rest of
// the machine never sees them, and they go with the namespace when the test leaves it or the
// process dies. The test's thread must be the process's main thread, so that /proc/self/mountinfo
// (the main thread's table) lists them. Needs root; start() reports its absence as a missing tool.
//
// Owned by the main thread. Between start() and stop() that thread may start no thread other than
// the ones this class starts (the namespace can be left only by a thread that shares its
// file-system context with none).
class PrivateMounts {
 public:
  PrivateMounts();
  ~PrivateMounts();
  PrivateMounts(const PrivateMounts&) = delete;
  PrivateMounts& operator=(const PrivateMounts&) = delete;

  StartStatus start();
  // A small tmpfs on the existing folder `path`.
  StartStatus mountTmpfs(const std::string& path);
  // The existing file or folder `source` seen at `path` as well, which must be of the same kind.
  StartStatus bindMount(const std::string& source, const std::string& path);
  // A FUSE file system on the existing folder or file `path` (its root of the same kind) whose
  // server answers nothing after its start: it stands for a network mount whose server went away,
  // or a file bound from one, where a stat waits for ever. So that a test never hangs on it, the
  // first request that reaches the server is noted and the connection cut: whoever made it gets
  // ECONNABORTED. A missing /dev/fuse is a missing tool.
  StartStatus mountUnansweredFuse(const std::string& path);
  // The requests the FUSE servers got ("GETATTR", "LOOKUP", ...), in order. Any thread.
  std::vector<std::string> fuseRequests();
  // Unmounts everything and goes back to the namespace the thread came from.
  void stop();

 private:
  struct FuseServer;
  void serve(FuseServer* server);

  int originalNamespace_ = -1;
  int originalCwd_ = -1;
  std::vector<std::string> mounted_;  // mount points, in mount order
  std::vector<std::unique_ptr<FuseServer>> servers_;
  std::mutex requestsMutex_;
  std::vector<std::string> requests_;  // guarded by requestsMutex_
};

}  // namespace test_support

#endif  // TOVRELA_TESTS_SUPPORT_PRIVATE_MOUNTS_H_
