// A folder that never answers: a FUSE file system whose server holds every request unanswered,
// as a network mount whose server went away, where a stat, a listing or an open of the folder or
// of anything in it waits. It is mounted in a mount namespace of its own, that of a thread of this
// class, and reached through that thread's /proc/<tid>/root, so this process's mount table does
// not list it: to a program it is a folder like any other until it is looked at. The requests
// held are let go, failing with ECONNABORTED, at stop() or once the hold's time has passed, so a
// test of a program that waits for them still ends. Needs root and /dev/fuse; start() reports
// their absence as a missing tool.
//
// start() and stop() belong to the test's thread; the other methods may be called from any thread.
#ifndef TOVRELA_TESTS_SUPPORT_HELD_MOUNT_H_
#define TOVRELA_TESTS_SUPPORT_HELD_MOUNT_H_

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/start_status.h"

namespace test_support {

class HeldMount {
 public:
  HeldMount() = default;
  ~HeldMount();
  HeldMount(const HeldMount&) = delete;
  HeldMount& operator=(const HeldMount&) = delete;

  // `mountPoint`: an existing folder given by its absolute path, covered in the thread's
  // namespace only. The requests are held for `holdFor` from here at most.
  StartStatus start(const std::string& mountPoint, std::chrono::milliseconds holdFor);
  // Lets every request go and removes the mount with its namespace.
  void stop();

  // The folder as this process reaches it.
  const std::string& path() const { return path_; }
  // The requests that reached the server so far ("LOOKUP", "GETATTR", ...), in order.
  std::vector<std::string> requests();
  // Whether the requests are still held: neither stop() nor the hold's end let them go.
  bool holding();

 private:
  struct Start;
  void serve(const std::string& mountPoint, std::chrono::steady_clock::time_point until, Start* start);

  std::string path_;
  int stop_ = -1;  // an eventfd that ends the server
  std::thread server_;
  std::mutex mutex_;
  std::vector<std::string> requests_;  // guarded by mutex_
  bool holding_ = false;               // guarded by mutex_
};

}  // namespace test_support

#endif  // TOVRELA_TESTS_SUPPORT_HELD_MOUNT_H_
