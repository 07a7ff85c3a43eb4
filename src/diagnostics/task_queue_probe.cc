#include "diagnostics/task_queue_probe.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "internal/thread_name.h"
#include "rtc_base/logging.h"

namespace halvo::diagnostics::task_queue_probe {
namespace {

thread_local ThreadTaskLog t_taskLog;

// One stack request at a time, answered by the signal handler on the target thread.
constexpr int kSlotFrames = 64;
struct SampleSlot {
  std::atomic<pid_t> target{0};
  std::atomic<uint64_t> request{0};
  std::atomic<uint64_t> answered{0};
  void* frames[kSlotFrames];
  int count = 0;
  uintptr_t pc = 0;
};
SampleSlot g_slot;
std::mutex g_sampleMutex;  // serialises requests

int sampleSignal() { return SIGRTMIN + 4; }

// Runs on the interrupted thread: only async-signal-safe work and the unwinder, which was loaded
// before the first request.
void onSampleSignal(int, siginfo_t*, void* context) {
  const int savedErrno = errno;
  if (static_cast<pid_t>(syscall(SYS_gettid)) == g_slot.target.load()) {
    const uint64_t request = g_slot.request.load();
    g_slot.count = backtrace(g_slot.frames, kSlotFrames);
#if defined(__x86_64__)
    g_slot.pc = static_cast<uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#else
    (void)context;
    g_slot.pc = 0;
#endif
    g_slot.answered.store(request);
  }
  errno = savedErrno;
}

void installSampler() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The first backtrace() loads the unwinder, which a signal handler must not do.
    void* warm[4];
    backtrace(warm, 4);
    struct sigaction action {};
    action.sa_sigaction = onSampleSignal;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(sampleSignal(), &action, nullptr);
  });
}

void sleepUs(int64_t us) {
  timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>((us % 1000000) * 1000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
  }
}

}  // namespace

const ThreadTaskLog& currentThreadTaskLog() { return t_taskLog; }

int64_t probeClockUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

std::string describeFrames(const std::vector<uintptr_t>& frames) {
  std::string text;
  for (uintptr_t address : frames) {
    Dl_info info{};
    char frame[512];
    if (dladdr(reinterpret_cast<void*>(address), &info) != 0 && info.dli_fname != nullptr) {
      const char* slash = std::strrchr(info.dli_fname, '/');
      const char* name = slash != nullptr ? slash + 1 : info.dli_fname;
      snprintf(frame, sizeof(frame), "%s+0x%" PRIxPTR, name,
               address - reinterpret_cast<uintptr_t>(info.dli_fbase));
    } else {
      snprintf(frame, sizeof(frame), "+0x%" PRIxPTR, address);
    }
    if (!text.empty()) text += ' ';
    text += frame;
  }
  return text;
}

std::vector<uintptr_t> sampleThreadStack(pid_t tid, int maxFrames, int timeoutMs) {
  installSampler();
  std::lock_guard<std::mutex> lock(g_sampleMutex);
  const uint64_t request = g_slot.request.load() + 1;
  g_slot.request.store(request);
  g_slot.target.store(tid);
  std::vector<uintptr_t> frames;
  if (syscall(SYS_tgkill, getpid(), tid, sampleSignal()) != 0) {
    g_slot.target.store(0);
    return frames;
  }
  const int64_t deadline = probeClockUs() + int64_t{timeoutMs} * 1000;
  while (g_slot.answered.load() != request) {
    if (probeClockUs() >= deadline) {
      g_slot.target.store(0);
      return frames;
    }
    sleepUs(20);
  }
  g_slot.target.store(0);
  // The walk starts inside the handler: the interrupted code begins at the frame of the
  // interrupted instruction; without it, past the handler and the signal trampoline.
  int first = g_slot.count > 2 ? 2 : g_slot.count;
  for (int i = 0; i < g_slot.count; ++i) {
    if (reinterpret_cast<uintptr_t>(g_slot.frames[i]) == g_slot.pc) {
      first = i;
      break;
    }
  }
  for (int i = first; i < g_slot.count && static_cast<int>(frames.size()) < maxFrames; ++i) {
    frames.push_back(reinterpret_cast<uintptr_t>(g_slot.frames[i]));
  }
  return frames;
}

ProbedTaskQueue::ProbedTaskQueue(
    std::unique_ptr<webrtc::TaskQueueBase, webrtc::TaskQueueDeleter> wrapped)
    : wrapped_(std::move(wrapped)) {}

ProbedTaskQueue::~ProbedTaskQueue() = default;

void ProbedTaskQueue::startProbe() {
  installSampler();
  probe_ = std::thread(&ProbedTaskQueue::probeLoop, this);
}

void ProbedTaskQueue::Delete() {
  stop_.store(true);
  if (probe_.joinable()) probe_.join();
  wrapped_.reset();
  delete this;
}

absl::AnyInvocable<void() &&> ProbedTaskQueue::wrap(absl::AnyInvocable<void() &&> task,
                                                    const void* site, int64_t postOrDueUs,
                                                    int kind) {
  return [this, task = std::move(task), site, postOrDueUs, kind]() mutable {
    runWrapped(task, site, postOrDueUs, kind);
  };
}

void ProbedTaskQueue::PostTask(absl::AnyInvocable<void() &&> task) {
  const void* site = __builtin_return_address(0);
  const int64_t now = probeClockUs();
  int64_t idle = 0;
  pendingSinceUs_.compare_exchange_strong(idle, now);
  wrapped_->PostTask(wrap(std::move(task), site, now, 0));
}

void ProbedTaskQueue::PostDelayedTask(absl::AnyInvocable<void() &&> task,
                                      webrtc::TimeDelta delay) {
  const void* site = __builtin_return_address(0);
  wrapped_->PostDelayedTask(wrap(std::move(task), site, probeClockUs() + delay.us(), 1), delay);
}

void ProbedTaskQueue::PostDelayedHighPrecisionTask(absl::AnyInvocable<void() &&> task,
                                                   webrtc::TimeDelta delay) {
  const void* site = __builtin_return_address(0);
  wrapped_->PostDelayedHighPrecisionTask(wrap(std::move(task), site, probeClockUs() + delay.us(), 1),
                                         delay);
}

void ProbedTaskQueue::runWrapped(absl::AnyInvocable<void() &&>& task, const void* site,
                                 int64_t postOrDueUs, int kind) {
  CurrentTaskQueueSetter setCurrent(this);
  running_.store(true);
  pendingSinceUs_.store(0);
  if (queueTid_.load() == 0) queueTid_.store(static_cast<pid_t>(syscall(SYS_gettid)));
  ThreadTaskLog& log = t_taskLog;
  log.current = TaskRecord{site, probeClockUs(), 0, postOrDueUs, kind};
  log.inTask = true;
  std::move(task)();
  task = nullptr;
  log.inTask = false;
  log.current.endUs = probeClockUs();
  log.ring[log.finished % ThreadTaskLog::kRing] = log.current;
  ++log.finished;
  running_.store(false);
}

void ProbedTaskQueue::probeLoop() {
  internal::setCurrentThreadName("halvo-tq-probe");
  int64_t reportedEpisode = 0;
  while (!stop_.load()) {
    sleepUs(kProbePeriodUs);
    const int64_t pendingSince = pendingSinceUs_.load();
    const pid_t tid = queueTid_.load();
    if (pendingSince == 0 || pendingSince == reportedEpisode || tid == 0 || running_.load() ||
        reports_.load() >= kMaxReports) {
      continue;
    }
    const int64_t waited = probeClockUs() - pendingSince;
    if (waited < kStallUs) continue;
    const std::vector<uintptr_t> frames = sampleThreadStack(tid, kMaxFrames);
    // Only a stall that lasted through the walk is reported: otherwise the stack may already
    // belong to the task that was waiting.
    if (pendingSinceUs_.load() != pendingSince || running_.load()) continue;
    reportedEpisode = pendingSince;
    reports_.fetch_add(1);
    RTC_LOG(LS_INFO) << "[EncQueueStack] task waiting " << waited
                     << "us, queue thread at: " << describeFrames(frames);
  }
}

}  // namespace halvo::diagnostics::task_queue_probe
