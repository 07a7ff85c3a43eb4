#include "platform/linux/gpu/nvidia_power_profile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/sdk_runtime.h"
#include "platform/known_folders.h"
#include "platform/linux/gpu/process_end_guard.h"
#include "platform/linux/gpu/vendor_library.h"
#include "rtc_base/logging.h"
#include "runtime/internal_config.h"

// Xlib last: its macros clash with names in the headers above.
#include <X11/Xlib.h>

namespace halvo::internal {
namespace {

constexpr char kTag[] = "NvPowerProfile";
// NV-CONTROL: the GPU target type and its PowerMizer attribute (NVCtrl.h).
constexpr int kTargetGpu = 1;
constexpr unsigned kPowerMizerMode = 334;
constexpr int kPowerMizerPreferMax = 1;

using QueryExtension = Bool(Display*, int*, int*);
using QueryTargetAttribute = Bool(Display*, int, int, unsigned, unsigned, int*);
using SetTargetAttribute = Bool(Display*, int, int, unsigned, unsigned, int);

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// The NV-CONTROL entry points, from the library the loader opened.
struct NvControl {
  std::unique_ptr<VendorLibrary> library;
  QueryExtension* queryExtension = nullptr;
  QueryTargetAttribute* query = nullptr;
  SetTargetAttribute* set = nullptr;
};

// Nothing without the library; an entry point it lacks stays null.
std::optional<NvControl> openNvControl() {
  NvControl nv;
  nv.library = VendorLibrary::open("libXNVCtrl.so.0");
  if (!nv.library) return std::nullopt;
  nv.queryExtension = nv.library->function<QueryExtension>("XNVCTRLQueryExtension");
  nv.query = nv.library->function<QueryTargetAttribute>("XNVCTRLQueryTargetAttribute");
  nv.set = nv.library->function<SetTargetAttribute>("XNVCTRLSetTargetAttributeAndGetStatus");
  return nv;
}

// The file name of this process's executable; empty when it cannot be read.
std::string executableName() {
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (length <= 0) return "";
  const std::string full(path, static_cast<size_t>(length));
  return full.substr(full.find_last_of('/') + 1);
}

void logFailure(const char* function) {
  RTC_LOG(LS_WARNING) << kTag << ": " << function << " failed, status=0 "
                      << "NV-CONTROL refused the attribute";
}

// The files the users of the raised mode share, in this account's runtime folder: the lock that
// serialises their decisions, the file each live user holds a shared lock on, and the record of
// the mode the first user replaced.
struct UserFiles {
  std::string decision;
  std::string users;
  std::string raise;
};

std::optional<UserFiles> userFiles() {
  const std::optional<std::string> folder = platform::runtimeFolder();
  if (!folder) return std::nullopt;
  return UserFiles{*folder + "/nvidia-powermizer.lock", *folder + "/nvidia-powermizer.users",
                   *folder + "/nvidia-powermizer.raise"};
}

int openLockFile(const std::string& path) { return open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); }

bool lockFile(int fd, int operation) {
  while (flock(fd, operation) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// An exclusive lock on the decision file while it lives.
class DecisionLock {
 public:
  explicit DecisionLock(const std::string& path) : fd_(openLockFile(path)) {
    if (fd_ >= 0 && !lockFile(fd_, LOCK_EX)) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~DecisionLock() {
    if (fd_ >= 0) close(fd_);
  }
  DecisionLock(const DecisionLock&) = delete;
  DecisionLock& operator=(const DecisionLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Whether a live user holds its lock on the users' file (this process included, when it holds
// one). The kernel drops the lock of a user that died, however it died.
bool liveUserExists(const std::string& usersPath) {
  const int fd = openLockFile(usersPath);
  if (fd < 0) return false;
  const bool nobody = flock(fd, LOCK_EX | LOCK_NB) == 0;
  close(fd);
  return !nobody;
}

// The mode the first user replaced, on which display.
struct Raise {
  std::string display;
  int previousMode = 0;
};

std::optional<Raise> readRaise(const std::string& path) {
  std::ifstream in(path);
  Raise raise;
  if (!std::getline(in, raise.display) || !(in >> raise.previousMode)) return std::nullopt;
  return raise;
}

bool writeRaise(const std::string& path, const Raise& raise) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  const std::string text = raise.display + "\n" + std::to_string(raise.previousMode) + "\n";
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return written;
}

// Puts the replaced mode back, unless someone changed the mode since (their choice then).
void putBack(const Raise& raise) {
  const std::optional<NvControl> nv = openNvControl();
  if (!nv || nv->query == nullptr || nv->set == nullptr) return;
  const DisplayPtr display(XOpenDisplay(raise.display.c_str()));
  if (!display) {
    RTC_LOG(LS_WARNING) << kTag << ": cannot put back the PowerMizer mode, display " << raise.display << " gone";
    return;
  }
  int mode = -1;
  if (!nv->query(display.get(), kTargetGpu, 0, 0, kPowerMizerMode, &mode)) {
    logFailure("XNVCTRLQueryTargetAttribute");
    return;
  }
  if (mode != kPowerMizerPreferMax) return;
  if (!nv->set(display.get(), kTargetGpu, 0, 0, kPowerMizerMode, raise.previousMode)) {
    logFailure("XNVCTRLSetTargetAttributeAndGetStatus");
    return;
  }
  RTC_LOG(LS_INFO) << kTag << ": PowerMizer mode put back to " << raise.previousMode;
}

// Under the decision lock, with no live user: puts back a raise that was left and forgets it.
void putBackLeftRaise(const UserFiles& files) {
  if (const std::optional<Raise> raise = readRaise(files.raise)) putBack(*raise);
  unlink(files.raise.c_str());
}

// This process as a user of the raised mode.
struct ProcessUse {
  std::mutex mutex;  // guards everything below and serialises the process's steps
  int holds = 0;
  bool user = false;
  int usersFd = -1;  // carries the shared lock while this process is a user
};

ProcessUse& processUse() {
  static ProcessUse* const use = new ProcessUse();
  return *use;
}

void leaveAtProcessEnd() { restoreNvidiaPowerProfile(); }

// Under the process mutex and the decision lock.
void becomeUser(ProcessUse& use, const UserFiles& files) {
  use.usersFd = openLockFile(files.users);
  if (use.usersFd >= 0 && !lockFile(use.usersFd, LOCK_SH)) {
    close(use.usersFd);
    use.usersFd = -1;
  }
  use.user = true;
  ProcessEndGuard::arm(leaveAtProcessEnd);
}

// Before the process mutex is taken: a runtime that stopped already runs the hook at once.
void leaveWhenTheRuntimeStops() {
  static std::once_flag once;
  std::call_once(once, [] { SdkRuntime::instance().addStopHook([] { restoreNvidiaPowerProfile(); }); });
}

void applyLocked(ProcessUse& use) {
  if (use.user) return;
  const auto start = std::chrono::steady_clock::now();
  const bool enabled = InternalConfig::instance().getBool("gpu", "nvidia_max_performance").value_or(true);
  // Switched off, nothing of the program's own is left to remove: its change never outlives its
  // users, and a mode that prefers the maximum now is the user's or another program's choice.
  if (!enabled) return;
  const std::optional<NvControl> nv = openNvControl();
  if (!nv) return;
  if (nv->queryExtension == nullptr || nv->query == nullptr || nv->set == nullptr) {
    RTC_LOG(LS_WARNING) << kTag << ": nvapi64.dll lacks DRS entry points, skipped";
    return;
  }
  const DisplayPtr display(XOpenDisplay(nullptr));
  int eventBase = 0;
  int errorBase = 0;
  // No X server or no NVIDIA driver behind it: nothing to do, nothing to say.
  if (!display || !nv->queryExtension(display.get(), &eventBase, &errorBase)) return;

  const std::string name = executableName();
  if (name.empty()) {
    RTC_LOG(LS_WARNING) << kTag << ": cannot resolve current exe name";
    return;
  }
  // Without the files no one could tell the last user, who puts the mode back.
  const std::optional<UserFiles> files = userFiles();
  if (!files) {
    RTC_LOG(LS_WARNING) << kTag << ": no runtime folder for the users' lock, PowerMizer mode left alone";
    return;
  }
  const DecisionLock decision(files->decision);
  if (!decision.held()) {
    RTC_LOG(LS_WARNING) << kTag << ": cannot lock " << files->decision << ", PowerMizer mode left alone";
    return;
  }
  // Live users raised the mode already, or found it at the maximum.
  if (liveUserExists(files->users)) {
    becomeUser(use, *files);
    return;
  }
  int mode = -1;
  if (!nv->query(display.get(), kTargetGpu, 0, 0, kPowerMizerMode, &mode)) {
    RTC_LOG(LS_WARNING) << kTag << ": no driver profile for " << name;
    return;
  }
  if (const std::optional<Raise> left = readRaise(files->raise)) {
    // A user that ended without leaving raised it: the raise goes on, and so does its record.
    if (mode == kPowerMizerPreferMax) {
      RTC_LOG(LS_INFO) << kTag << ": PREFERRED_PSTATE still PREFER_MAX for " << name << ", raised from "
                       << left->previousMode << " by a process that ended";
      becomeUser(use, *files);
      return;
    }
    // Changed since: the record no longer says what to put back.
    unlink(files->raise.c_str());
  }
  if (mode == kPowerMizerPreferMax) {
    RTC_LOG(LS_INFO) << kTag << ": PREFERRED_PSTATE already PREFER_MAX for " << name;
    becomeUser(use, *files);
    return;
  }
  if (!writeRaise(files->raise, Raise{DisplayString(display.get()), mode})) {
    RTC_LOG(LS_WARNING) << kTag << ": cannot write " << files->raise << ", PowerMizer mode left alone";
    return;
  }
  if (!nv->set(display.get(), kTargetGpu, 0, 0, kPowerMizerMode, kPowerMizerPreferMax)) {
    unlink(files->raise.c_str());
    logFailure("XNVCTRLSetTargetAttributeAndGetStatus");
    return;
  }
  becomeUser(use, *files);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  RTC_LOG(LS_INFO) << kTag << ": PREFERRED_PSTATE -> PREFER_MAX for " << name << " (" << elapsed
                   << " ms). Applies to NVIDIA devices created after this point; "
                   << "if one already exists in this process it takes effect next launch";
}

void restoreLocked(ProcessUse& use) {
  if (!use.user) return;
  use.user = false;
  ProcessEndGuard::disarm();
  const std::optional<UserFiles> files = userFiles();
  std::optional<DecisionLock> decision;
  if (files) decision.emplace(files->decision);
  if (use.usersFd >= 0) close(use.usersFd);
  use.usersFd = -1;
  if (!files || !decision->held() || liveUserExists(files->users)) return;
  putBackLeftRaise(*files);
}

}  // namespace

void ensureNvidiaPowerProfile() {
  static std::once_flag once;
  std::call_once(once, [] {
    try {
      restoreAbandonedNvidiaPowerProfile();
    } catch (...) {
      RTC_LOG(LS_WARNING) << kTag << ": unexpected exception, skipped";
    }
  });
}

void restoreAbandonedNvidiaPowerProfile() {
  const std::optional<UserFiles> files = userFiles();
  if (!files || access(files->raise.c_str(), F_OK) != 0) return;
  ProcessUse& use = processUse();
  std::lock_guard<std::mutex> lock(use.mutex);
  const DecisionLock decision(files->decision);
  if (!decision.held() || liveUserExists(files->users)) return;
  RTC_LOG(LS_INFO) << kTag << ": no process uses the raised PowerMizer mode any more";
  putBackLeftRaise(*files);
}

void applyNvidiaPowerProfile() {
  leaveWhenTheRuntimeStops();
  ProcessUse& use = processUse();
  std::lock_guard<std::mutex> lock(use.mutex);
  applyLocked(use);
}

void restoreNvidiaPowerProfile() {
  ProcessUse& use = processUse();
  std::lock_guard<std::mutex> lock(use.mutex);
  restoreLocked(use);
}

NvidiaPerformanceHold::NvidiaPerformanceHold() {
  leaveWhenTheRuntimeStops();
  ProcessUse& use = processUse();
  std::lock_guard<std::mutex> lock(use.mutex);
  if (use.holds++ == 0) applyLocked(use);
}

NvidiaPerformanceHold::~NvidiaPerformanceHold() {
  ProcessUse& use = processUse();
  std::lock_guard<std::mutex> lock(use.mutex);
  if (--use.holds == 0) restoreLocked(use);
}

}  // namespace halvo::internal
