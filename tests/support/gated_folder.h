// A folder in which every open of a file waits until the test lets it through: a disk that holds
// a program's writes and reads for as long as a test needs, at a step the test knows.
//
// The folder is a small tmpfs of its own, mounted in the mount namespace of a child process and
// reached through that child's /proc/<pid>/root, so no file system that the machine's processes
// use is watched. The opens wait on fanotify permission events; opens of folders, and creating or
// removing entries, do not wait. Whatever waits goes on when the gate stops. Needs root; start()
// reports its absence as a missing tool.
//
// start() and stop() belong to the test's thread; the other methods may be called from any thread.
#ifndef TOVRELA_TESTS_SUPPORT_GATED_FOLDER_H_
#define TOVRELA_TESTS_SUPPORT_GATED_FOLDER_H_

#include <stddef.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/start_status.h"

namespace test_support {

class GatedFolder {
 public:
  GatedFolder() = default;
  ~GatedFolder();
  GatedFolder(const GatedFolder&) = delete;
  GatedFolder& operator=(const GatedFolder&) = delete;

  // `mountPoint`: an existing folder given by its absolute path, which the tmpfs covers in the
  // child's namespace only; its log goes next to it.
  test_support::StartStatus start(const std::string& mountPoint);
  // Lets every open go on and removes the folder with its namespace.
  void stop();

  // The folder as this process reaches it.
  const std::string& path() const { return path_; }

  // The opens of files that came to the gate so far, let through or not.
  size_t opens();
  // Lets the opens that wait now go on; later ones wait in turn.
  void letWaitingThrough();
  // Lets the waiting opens and all later ones go on.
  void openForGood();

 private:
  void watch();
  void allow(int eventFd);  // with mutex_ held: writes to fanotify_ are answers in turn

  test_support::ChildProcess holder_;  // keeps the namespace with the tmpfs
  std::string path_;
  int fanotify_ = -1;
  int stop_ = -1;  // an eventfd that ends the watcher
  std::thread watcher_;
  std::mutex mutex_;
  std::vector<int> waiting_;  // guarded by mutex_: the event descriptors of the waiting opens
  size_t opens_ = 0;          // guarded by mutex_
  bool open_ = false;         // guarded by mutex_
};

}  // namespace test_support

#endif  // TOVRELA_TESTS_SUPPORT_GATED_FOLDER_H_
