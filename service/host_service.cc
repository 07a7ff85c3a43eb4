#include "service/host_service.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include <systemd/sd-daemon.h>

#include "app/core/device_id.h"
#include "app/host/display/privacy_layout.h"
#include "platform/host_exit.h"
#include "platform/known_folders.h"
#include "service/service_log.h"

namespace tvl {
namespace {

constexpr int64_t kLaunchDelayMs = 3000;
constexpr int64_t kMaxLaunchDelayMs = 300000;
constexpr int64_t kLongRunMs = 60000;
constexpr int64_t kHostStopWaitMs = 20000;
constexpr int64_t kHelperWaitMs = 30000;
constexpr int64_t kStopHintMs = 30000;
constexpr int64_t kQuitHintMs = 5000;
constexpr char kPolkitRuleName[] = "50-tovrela-host-service.rules";

int pidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

void setEvent(int fd) {
  const uint64_t one = 1;
  ssize_t ignored = write(fd, &one, sizeof(one));
  (void)ignored;
}

void takeEvent(int fd) {
  uint64_t count = 0;
  ssize_t ignored = read(fd, &count, sizeof(count));
  (void)ignored;
}

// The exit code of a child once it ended; 128 + signal for a child a signal ended. Unless
// `reap`, the child stays a zombie, which keeps its pid and process group id from being reused.
int waitExitCode(pid_t pid, bool reap) {
  siginfo_t info;
  memset(&info, 0, sizeof(info));
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | (reap ? 0 : WNOWAIT)) != 0) {
    if (errno != EINTR) return -1;
  }
  return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) {
    if (!text.empty()) text += ' ';
    text += word;
  }
  return text;
}

}  // namespace

int64_t SteadyServiceClock::nowMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

int SteadyServiceClock::waitReadable(const std::vector<int>& fds, int64_t timeout_ms) {
  std::vector<pollfd> polled;
  for (int fd : fds) polled.push_back({fd, POLLIN, 0});
  const int64_t deadline = timeout_ms < 0 ? -1 : nowMs() + timeout_ms;
  while (true) {
    int wait_ms = -1;
    if (deadline >= 0) wait_ms = static_cast<int>(std::clamp<int64_t>(deadline - nowMs(), 0, INT32_MAX));
    const int ready = poll(polled.data(), polled.size(), wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready > 0) {
      for (size_t i = 0; i < polled.size(); ++i) {
        if (polled[i].revents != 0) return static_cast<int>(i);
      }
    }
    if (ready < 0 || wait_ms == 0) return -1;
    if (ready == 0 && deadline >= 0 && nowMs() >= deadline) return -1;
  }
}

std::vector<std::string> defaultPolkitRuleFiles() {
  return {std::string("/etc/polkit-1/rules.d/") + kPolkitRuleName,
          std::string("/usr/share/polkit-1/rules.d/") + kPolkitRuleName};
}

int64_t nextLaunchDelay(int64_t ran_ms, unsigned* fast_exits) {
  if (ran_ms >= kLongRunMs) {
    *fast_exits = 0;
    return kLaunchDelayMs;
  }
  const unsigned before = (*fast_exits)++;
  return before >= 7 ? kMaxLaunchDelayMs : std::min(kLaunchDelayMs << before, kMaxLaunchDelayMs);
}

HostService::HostService(HostServiceOptions options)
    : options_(std::move(options)), clock_(options_.clock ? options_.clock : &steadyClock_) {
  stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  consoleChangeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  watchersEndFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

HostService::~HostService() {
  for (int fd : {stopFd_, consoleChangeFd_, watchersEndFd_}) {
    if (fd >= 0) close(fd);
  }
}

void HostService::reportStatus(State state, int64_t wait_hint_ms) {
  std::lock_guard<std::mutex> lock(statusMutex_);
  // A stop under way stays one; only its end is reported after it.
  if (state_ == State::kStopped || (state_ == State::kStopPending && state != State::kStopped)) {
    if (state == State::kStopPending) {
      sd_notifyf(0, "EXTEND_TIMEOUT_USEC=%lld", static_cast<long long>(wait_hint_ms) * 1000);
    }
    return;
  }
  state_ = state;
  switch (state) {
    case State::kStartPending:
      sd_notify(0, "STATUS=starting");
      break;
    case State::kRunning:
      sd_notify(0, "READY=1\nSTATUS=running");
      break;
    case State::kStopPending:
      sd_notifyf(0, "STOPPING=1\nSTATUS=stopping\nEXTEND_TIMEOUT_USEC=%lld",
                 static_cast<long long>(wait_hint_ms) * 1000);
      break;
    case State::kStopped:
      sd_notify(0, "STATUS=stopped");
      break;
  }
}

void HostService::setStop() { setEvent(stopFd_); }

int HostService::control(ServiceControl control, unsigned event_type) {
  switch (control) {
    case ServiceControl::kStop:
    case ServiceControl::kPreShutdown:
      reportStatus(State::kStopPending, kStopHintMs);
      setStop();
      return 0;
    case ServiceControl::kSessionChange:
      if (event_type == kConsoleConnect) setEvent(consoleChangeFd_);
      return 0;
    case ServiceControl::kInterrogate:
      return 0;
    case ServiceControl::kOther:
      break;
  }
  return ENOSYS;
}

void HostService::checkPolkitRule() {
  for (const std::string& path : options_.polkitRuleFiles) {
    if (access(path.c_str(), R_OK) == 0) return;
  }
  serviceLog("给交互用户开启动权限失败, err=%d", ENOENT);
}

int HostService::run() {
  reportStatus(State::kStartPending);
  if (stopFd_ < 0 || consoleChangeFd_ < 0 || watchersEndFd_ < 0) {
    reportStatus(State::kStopped);
    return EMFILE;
  }
  openServiceLog(options_.logFolder);
  serviceLog("==== %s 启动 ====", kServiceName);
  checkPolkitRule();

  // Interactive users may signal the quit event: the global folder it lives in says so.
  if (int rc = platform::NamedEvent::create(platform::kUserQuitEventName, &quitEvent_)) {
    serviceLog("创建退出事件失败, err=%d", rc);
  } else {
    // A signal left from an earlier run does not count.
    while (quitEvent_->wait(std::chrono::milliseconds(0)) == 0) {
    }
    quitThread_ = std::thread(&HostService::quitWatcher, this);
  }
  serviceLog("设备ID = %s", deviceId().c_str());
  // The watch exists before the first launch reads the console session: a change after that read
  // is never missed.
  std::unique_ptr<platform::ConsoleMonitor> monitor = platform::ConsoleMonitor::create();
  if (monitor) {
    consoleThread_ = std::thread(&HostService::consoleWatcher, this, std::move(monitor));
  } else {
    serviceLog("console session monitor unavailable, err=%d", errno);
  }

  reportStatus(State::kRunning);
  launchLoop();

  setEvent(watchersEndFd_);
  if (quitThread_.joinable()) quitThread_.join();
  if (consoleThread_.joinable()) consoleThread_.join();
  quitEvent_.reset();
  serviceLog("==== %s 停止 ====", kServiceName);
  reportStatus(State::kStopped);
  return 0;
}

void HostService::quitWatcher() {
  pollfd fds[2] = {{quitEvent_->fd(), POLLIN, 0}, {stopFd_, POLLIN, 0}};
  while (true) {
    fds[0].revents = fds[1].revents = 0;
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents != 0 && quitEvent_->wait(std::chrono::milliseconds(0)) == 0) {
      serviceLog("用户在 Tovrela 里点了退出,关闭被控端并停止服务");
      reportStatus(State::kStopPending, kStopHintMs);
      setStop();
      return;
    }
  }
}

// The session-change notifications of the control handler: logind (or the session file) says
// sessions changed, and the handler passes it on as a console connect.
void HostService::consoleWatcher(std::unique_ptr<platform::ConsoleMonitor> monitor) {
  pollfd fds[2] = {{monitor->fd(), POLLIN, 0}, {watchersEndFd_, POLLIN, 0}};
  while (true) {
    fds[0].revents = fds[1].revents = 0;
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents != 0) {
      monitor->flush();
      control(ServiceControl::kSessionChange, kConsoleConnect);
    }
  }
}

void HostService::launchLoop() {
  int64_t delay = kLaunchDelayMs;
  unsigned fast_exits = 0;
  while (clock_->waitReadable({stopFd_}, delay) != 0) {
    delay = kLaunchDelayMs;
    // A Wayland session has no X display for the host: no launch, as without a session.
    std::optional<platform::ConsoleSession> session = platform::consoleSession();
    if (!session || session->display.empty()) continue;

    pid_t pid = -1;
    const int launched = platform::launchInSession(*session, {{options_.hostProgram, "--host"}, false}, &pid);
    if (launched != 0) {
      serviceLog("以 SYSTEM 拉起被控端失败, err=%d (session=%s)", launched, session->id.c_str());
      continue;
    }
    serviceLog("被控端已以 SYSTEM 身份启动, pid=%d session=%s", pid, session->id.c_str());
    const int64_t started = clock_->nowMs();
    const int pidfd = pidfdOpen(pid);
    bool stop_host = false;
    // Without a pidfd the host cannot be watched; it is stopped and the next cycle tries again.
    if (pidfd < 0) stop_host = true;
    while (pidfd >= 0) {
      const int woke = clock_->waitReadable({stopFd_, pidfd, consoleChangeFd_}, -1);
      if (woke == 1) {
        const int code = waitExitCode(pid, false);
        const int64_t ran = clock_->nowMs() - started;
        serviceLog("被控端自行退出, pid=%d exit=0x%08X ran=%ums", pid, static_cast<unsigned>(code),
                   static_cast<unsigned>(ran));
        if (code == platform::kUserQuitExitCode) {
          serviceLog("被控端要求退出,服务随之停止");
          reportStatus(State::kStopPending, kQuitHintMs);
          setStop();
        } else {
          const unsigned before = fast_exits;
          delay = nextLaunchDelay(ran, &fast_exits);
          if (fast_exits > before) {
            serviceLog("被控端 %u 次快速退出,%ums 后重拉", fast_exits, static_cast<unsigned>(delay));
          }
        }
        break;
      }
      if (woke == 2) {
        takeEvent(consoleChangeFd_);
        std::optional<platform::ConsoleSession> now = platform::consoleSession();
        if (now && now->id == session->id) continue;
        serviceLog("控制台会话已切换,重启被控端");
        stop_host = true;
        break;
      }
      if (woke == 0) stop_host = true;
      break;
    }
    if (stop_host) {
      stopHost(*session, pid, pidfd);
      delay = kLaunchDelayMs;
    }

    if (privacyRestoreMarkerExists()) {
      serviceLog("privacy restore marker present after host exit, restoring display layout");
      if (!runSelfHelper(*session, {"--restore-display"})) {
        serviceLog("display restore helper failed; the host retries on its next start");
      }
    }
    // The end of the cycle's job: whatever the host left in its group goes with it.
    kill(-pid, SIGKILL);
    waitExitCode(pid, true);
    if (pidfd >= 0) close(pidfd);
  }
}

void HostService::stopHost(const platform::ConsoleSession& session, pid_t pid, int pidfd) {
  const bool asked = runSelfHelper(session, {"--terminate", std::to_string(pid)});
  if (!asked || pidfd < 0 || clock_->waitReadable({pidfd}, kHostStopWaitMs) != 0) {
    serviceLog("被控端未在 20s 内退出,强制结束 pid=%d", pid);
    kill(pid, SIGKILL);
  }
  waitExitCode(pid, false);
}

bool HostService::runSelfHelper(const platform::ConsoleSession& session,
                                const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {options_.selfProgram};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const std::string text = joined(arguments);
  pid_t pid = -1;
  if (int rc = platform::launchInSession(session, {argv, false}, &pid)) {
    serviceLog("launching helper \"%s\" failed, err=%d", text.c_str(), rc);
    return false;
  }
  const int pidfd = pidfdOpen(pid);
  // A hung helper must not hold up the launch loop for good.
  if (pidfd < 0 || clock_->waitReadable({pidfd}, kHelperWaitMs) != 0) {
    serviceLog("helper \"%s\" did not end within 30s, killed", text.c_str());
    kill(-pid, SIGKILL);
    waitExitCode(pid, true);
    if (pidfd >= 0) close(pidfd);
    return false;
  }
  close(pidfd);
  int code = waitExitCode(pid, true);
  if (code < 0) code = ENOENT;
  return code == 0;
}

int runServiceProgram() {
  const char* notify = getenv("NOTIFY_SOCKET");
  if (!notify || !notify[0]) {
    fprintf(stderr, "%s: not started by a service manager (NOTIFY_SOCKET is not set)\n", kServiceName);
    return ENOTCONN;
  }
  std::optional<std::string> self = platform::executablePath();
  std::optional<std::string> folder = platform::executableFolder();
  if (!self || !folder) return ENOENT;
  if (chdir(folder->c_str()) != 0) return errno;

  // SIGTERM is the stop control; it is taken through a signalfd, so no thread gets it directly.
  sigset_t controls;
  sigemptyset(&controls);
  sigaddset(&controls, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &controls, nullptr);
  signal(SIGPIPE, SIG_IGN);
  const int signals = signalfd(-1, &controls, SFD_CLOEXEC);
  const int dispatcher_end = eventfd(0, EFD_CLOEXEC);
  if (signals < 0 || dispatcher_end < 0) return errno;

  HostServiceOptions options;
  options.hostProgram = *folder + "/Tovrela";
  options.selfProgram = *self;
  options.polkitRuleFiles = defaultPolkitRuleFiles();
  HostService service(options);
  std::thread dispatcher([&] {
    pollfd fds[2] = {{signals, POLLIN, 0}, {dispatcher_end, POLLIN, 0}};
    while (true) {
      fds[0].revents = fds[1].revents = 0;
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      signalfd_siginfo info;
      if (read(signals, &info, sizeof(info)) == sizeof(info)) service.control(ServiceControl::kStop);
    }
  });
  const int rc = service.run();
  setEvent(dispatcher_end);
  dispatcher.join();
  close(signals);
  close(dispatcher_end);
  return rc;
}

}  // namespace tvl
