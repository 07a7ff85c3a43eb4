#include "app/transfer/bounded_look.h"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "app/transfer/mount_table.h"
#include "app/transfer/transfer_util.h"

namespace tvl {

namespace {

// Workers for the paths of one call at most: the folders beyond share them.
constexpr size_t kMaxPathWorkers = 8;

}  // namespace

bool lookWithin(std::chrono::milliseconds bound, std::vector<std::function<void()>> looks) {
  struct Done {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<bool> returned;  // guarded by mutex
    size_t left = 0;             // guarded by mutex
  };
  auto state = std::make_shared<Done>();
  state->returned.assign(looks.size(), false);
  state->left = looks.size();
  std::vector<std::thread> workers;
  bool started = true;
  for (size_t i = 0; i < looks.size() && started; ++i) {
    try {
      workers.emplace_back([state, i, look = std::move(looks[i])] {
        look();
        {
          std::lock_guard<std::mutex> lock(state->mutex);
          state->returned[i] = true;
          --state->left;
        }
        state->changed.notify_all();
      });
    } catch (const std::system_error&) {
      started = false;
      std::lock_guard<std::mutex> lock(state->mutex);
      state->left -= looks.size() - i;
    }
  }
  std::unique_lock<std::mutex> lock(state->mutex);
  const bool all = state->changed.wait_for(lock, bound, [&] { return state->left == 0; }) && started;
  // A worker that returned is about to end; one that did not may never.
  for (size_t i = 0; i < workers.size(); ++i) {
    if (state->returned[i]) {
      workers[i].join();
    } else {
      workers[i].detach();
    }
  }
  return all;
}

bool lookWithin(std::chrono::milliseconds bound, std::function<void()> look) {
  std::vector<std::function<void()>> looks;
  looks.push_back(std::move(look));
  return lookWithin(bound, std::move(looks));
}

std::vector<PathLook> statPathsWithin(const std::vector<std::string>& paths, std::chrono::milliseconds bound) {
  struct Looks {
    std::mutex mutex;
    std::vector<PathLook> found;  // guarded by mutex
  };
  auto looks = std::make_shared<Looks>();
  looks->found.resize(paths.size());
  // The indexes of the paths of each folder, in the order the folders first come.
  std::vector<std::string> folders;
  std::vector<std::vector<size_t>> shares;
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string folder = parentFolderOf(normalizeLocalPath(paths[i]));
    const size_t at = static_cast<size_t>(std::find(folders.begin(), folders.end(), folder) - folders.begin());
    if (at == folders.size()) folders.push_back(folder);
    if (at < kMaxPathWorkers && at == shares.size()) shares.emplace_back();
    shares[at % kMaxPathWorkers].push_back(i);
  }
  std::vector<std::function<void()>> workers;
  for (std::vector<size_t>& share : shares) {
    workers.push_back([looks, paths, share = std::move(share)] {
      // Read here too: finding whether a path is a mount point resolves the folders above it.
      const MountTable mounts = MountTable::ofThisProcess();
      for (const size_t i : share) {
        PathLook look;
        look.answered = true;
        struct stat st;
        if (mounts.isMountPoint(paths[i])) {
          look.mountPoint = true;
        } else if (stat(paths[i].c_str(), &st) == 0) {
          look.exists = true;
          look.isDir = S_ISDIR(st.st_mode);
          look.size = static_cast<uint64_t>(st.st_size);
        }
        std::lock_guard<std::mutex> lock(looks->mutex);
        looks->found[i] = look;
      }
    });
  }
  lookWithin(bound, std::move(workers));
  std::lock_guard<std::mutex> lock(looks->mutex);
  return looks->found;
}

}  // namespace tvl
