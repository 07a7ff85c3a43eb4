// The log lines of the handle tables and the destroy protocol, shared by every session family.
#include <cinttypes>
#include <cstdio>
#include <string>

#include "c_api/handle_table.h"
#include "rtc_base/logging.h"

namespace halvo::capi {
namespace {

std::string pointerForm(uint64_t value) {
  char text[32];
  snprintf(text, sizeof(text), "0x%016" PRIx64, value);
  return text;
}

}  // namespace

void logRefusal(internal::RateLimitedLog& counter, const char* caller, SessionHandle handle,
                LookupStatus status) {
  const internal::RateLimitedLog::Verdict verdict = counter.next();
  if (!verdict.shouldLog) return;
  const char* reason = status == LookupStatus::kDestroying
                           ? "handle is being destroyed"
                           : "stale handle (already destroyed, or not a handle of this type)";
  RTC_LOG(LS_WARNING) << (caller != nullptr ? caller : "") << "(" << pointerForm(handle)
                      << "): " << reason << "; call refused. (" << verdict.count << " so far)";
}

void logDestroyResult(const char* family, SessionHandle handle, DestroyResult result) {
  const std::string head = std::string("destroy(") + family + ", " + pointerForm(handle);
  switch (result) {
    case DestroyResult::kDestroyed:
      return;
    case DestroyResult::kFromOwnCallback:
      RTC_LOG(LS_ERROR) << head
                        << ") was called from inside this session's own callback. That is "
                           "unsupported (it would join the thread it runs on); the session is left "
                           "alive and unreachable. Destroy from another thread.";
      return;
    case DestroyResult::kStale:
      RTC_LOG(LS_WARNING) << head
                          << "): stale handle (already destroyed, or not a handle of this type); "
                             "nothing done.";
      return;
    case DestroyResult::kInProgress:
      RTC_LOG(LS_WARNING) << head << "): another destroy of this handle is in progress; nothing done.";
      return;
  }
}

void logStillWaiting(const char* family, SessionHandle handle, int64_t pending) {
  RTC_LOG(LS_WARNING) << "destroy(" << family << ", " << pointerForm(handle) << "): still waiting for "
                      << pending
                      << " in-flight call(s) to return. A thread is stuck inside one of this "
                         "session's calls or callbacks.";
}

void logTeardownOnWrongThread(const char* typeWord, const void* entry) {
  RTC_LOG(LS_ERROR) << "~" << typeWord << " session (id="
                    << pointerForm(reinterpret_cast<uintptr_t>(entry))
                    << ") is running outside destroy: something held an owning reference past the "
                       "handle. Teardown is on the wrong thread.";
}

}  // namespace halvo::capi
