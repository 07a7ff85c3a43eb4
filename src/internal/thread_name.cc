#include "internal/thread_name.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "rtc_base/logging.h"

namespace halvo::internal {
namespace {

// The kernel's limit for a thread name, without the terminating NUL.
constexpr size_t kKernelNameBytes = 15;

std::atomic<void (*)()> g_thread_named_hook{nullptr};

}  // namespace

void setCurrentThreadName(const char* name) {
  if (name == nullptr || name[0] == '\0') {
    return;
  }
  // Cut by bytes, not characters: the kernel stores bytes, and a name split inside a UTF-8
  // sequence is still shown rather than refused.
  char kernel_name[kKernelNameBytes + 1] = {};
  std::memcpy(kernel_name, name, strnlen(name, kKernelNameBytes));
  // Failing to name a thread changes nothing but what tools show.
  pthread_setname_np(pthread_self(), kernel_name);
  if (void (*hook)() = g_thread_named_hook.load()) hook();
  RTC_LOG(LS_INFO) << "[Thread] " << name << " started tid=" << gettid();
}

void setThreadNamedHook(void (*hook)()) { g_thread_named_hook.store(hook); }

void setCurrentThreadBackgroundPriority() {
  sched_param param{};
  param.sched_priority = 0;
  const bool idle_ok = pthread_setschedparam(pthread_self(), SCHED_IDLE, &param) == 0;
  RTC_LOG(LS_INFO) << "[Thread] background priority: idle=" << (idle_ok ? "ok" : "failed")
                   << " ecoqos=unavailable tid=" << gettid();
}

}  // namespace halvo::internal
