// The host service: a root daemon under systemd (Type=notify) that keeps the host running in
// the console user's X session. It starts "Tovrela --host" there as root, starts it again after
// it exits (slower and slower while it keeps exiting within a minute), moves it to a new
// console session, repairs the display layout a killed privacy screen left, and stops when
// systemd stops it (SIGTERM), when the user quits the app (the quit event) or when the host
// exits with kUserQuitExitCode.
//
// Service states map onto sd_notify: RUNNING is READY=1, STOP_PENDING is STOPPING=1 with the
// wait hint as EXTEND_TIMEOUT_USEC. Each launch cycle's host runs in a process group of its own
// that is killed at the end of the cycle.
#ifndef SERVICE_HOST_SERVICE_H_
#define SERVICE_HOST_SERVICE_H_

#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/named_event.h"
#include "platform/user_context.h"

namespace tvl {

inline constexpr char kServiceName[] = "TovrelaHostService";

// Time and waits of the launch loop, so that tests can drive its delays. Used on the loop's
// thread only.
class ServiceClock {
 public:
  virtual ~ServiceClock() = default;
  virtual int64_t nowMs() = 0;
  // Waits until one of `fds` is readable, at most `timeout_ms` (negative: without limit).
  // The index of the first readable descriptor, or -1 when the time ran out.
  virtual int waitReadable(const std::vector<int>& fds, int64_t timeout_ms) = 0;
};

// The monotonic clock and poll.
class SteadyServiceClock : public ServiceClock {
 public:
  int64_t nowMs() override;
  int waitReadable(const std::vector<int>& fds, int64_t timeout_ms) override;
};

struct HostServiceOptions {
  std::string hostProgram;  // started as "<hostProgram> --host"
  std::string selfProgram;  // this program file, started for "--terminate" and "--restore-display"
  std::string logFolder;    // empty: "logs" beside the program file
  // Where the polkit rule that lets interactive users start the service may be installed.
  std::vector<std::string> polkitRuleFiles;
  ServiceClock* clock = nullptr;  // not owned; null: the steady clock
};

// The polkit rule's installed places.
std::vector<std::string> defaultPolkitRuleFiles();

// The back-off after a host exit: the delay before the next launch (ms) given how long the host
// ran and the fast exits in a row before it; `fast_exits` is updated.
int64_t nextLaunchDelay(int64_t ran_ms, unsigned* fast_exits);

enum class ServiceControl { kStop, kPreShutdown, kSessionChange, kInterrogate, kOther };
inline constexpr unsigned kConsoleConnect = 1;

// run() on the service's main thread; control() from any thread while run() runs.
class HostService {
 public:
  explicit HostService(HostServiceOptions options);
  ~HostService();
  HostService(const HostService&) = delete;
  HostService& operator=(const HostService&) = delete;

  // The service's main function: 0 after a stop, an errno value when start-up failed.
  int run();
  // The control handler: 0, or ENOSYS for a control it does not take.
  int control(ServiceControl control, unsigned event_type = 0);

 private:
  enum class State { kStartPending, kRunning, kStopPending, kStopped };

  void reportStatus(State state, int64_t wait_hint_ms = 0);
  void setStop();
  void launchLoop();
  void stopHost(const platform::ConsoleSession& session, pid_t pid, int pidfd);
  bool runSelfHelper(const platform::ConsoleSession& session, const std::vector<std::string>& arguments);
  void quitWatcher();
  void consoleWatcher(std::unique_ptr<platform::ConsoleMonitor> monitor);
  void checkPolkitRule();

  const HostServiceOptions options_;
  SteadyServiceClock steadyClock_;
  ServiceClock* const clock_;
  int stopFd_ = -1;           // eventfd, never read: stays set once set
  int consoleChangeFd_ = -1;  // eventfd, read when taken
  int watchersEndFd_ = -1;    // eventfd that ends the console watcher
  std::unique_ptr<platform::NamedEvent> quitEvent_;
  std::thread quitThread_;
  std::thread consoleThread_;
  std::mutex statusMutex_;  // guards the status as reported
  State state_ = State::kStartPending;
};

// The program without a mode: serves when a service manager started it (NOTIFY_SOCKET set),
// with SIGTERM as the stop control; else fails with ENOTCONN.
int runServiceProgram();

}  // namespace tvl

#endif  // SERVICE_HOST_SERVICE_H_
