/*
 * Wraps a PulseAudio main loop and context that the calling thread drives itself: replies and
 * events are handled only while someone runs the loop. Opening and waiting run it until a
 * condition holds or time is up, while a long-lived user calls iterate in a loop of its own. A
 * query starts an operation whose callback writes to the caller's stack, then hands it to wait,
 * which sees it finished or cancels it. A monotonic clock and real-time scheduling for audio
 * threads stand beside this.
 */
#include "platform/linux/audio/pulse_connection.h"

#include <sched.h>
#include <time.h>

#include <cerrno>

#include "rtc_base/logging.h"

namespace halvo::internal {

// Connects and then runs the loop until the context is ready or has failed. Once the connection
// object exists it owns the loop and the context, so the later error paths free both just by
// returning. `error` may be null; on success it holds PA_OK.
std::unique_ptr<PulseConnection> PulseConnection::open(const char* tag,
                                                       const std::string& clientName,
                                                       std::chrono::milliseconds timeout,
                                                       int* error) {
  if (error) *error = PA_OK;
  pa_mainloop* mainloop = pa_mainloop_new();
  if (!mainloop) {
    if (error) *error = PA_ERR_INTERNAL;
    RTC_LOG(LS_ERROR) << tag << ": Failed to create the sound server main loop";
    return nullptr;
  }
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Tovrela");
  pa_context* context =
      pa_context_new_with_proplist(pa_mainloop_get_api(mainloop), clientName.c_str(), props);
  pa_proplist_free(props);
  if (!context) {
    pa_mainloop_free(mainloop);
    if (error) *error = PA_ERR_INTERNAL;
    RTC_LOG(LS_ERROR) << tag << ": Failed to create the sound server context";
    return nullptr;
  }
  std::unique_ptr<PulseConnection> connection(new PulseConnection(mainloop, context));
  // Success here means only that connecting has begun. The flag keeps the library from launching a
  // server when none runs.
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    int code = pa_context_errno(context);
    if (error) *error = code;
    RTC_LOG(LS_ERROR) << tag << ": Failed to connect to the sound server: " << pa_strerror(code);
    return nullptr;
  }
  bool ready = connection->runUntil(
      [&] {
        pa_context_state_t state = pa_context_get_state(context);
        // A failed context ends the wait too, so a refusal is reported at once instead of after
        // the full timeout. That is why the state is checked again below.
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
      },
      timeout);
  if (!ready || pa_context_get_state(context) != PA_CONTEXT_READY) {
    int code = ready ? pa_context_errno(context) : PA_ERR_TIMEOUT;
    // Keeps a null result from being paired with PA_OK when the context recorded no error.
    if (code == PA_OK) code = PA_ERR_CONNECTIONREFUSED;
    if (error) *error = code;
    RTC_LOG(LS_ERROR) << tag << ": Failed to connect to the sound server: " << pa_strerror(code);
    return nullptr;
  }
  return connection;
}

PulseConnection::PulseConnection(pa_mainloop* mainloop, pa_context* context)
    : mainloop_(mainloop), context_(context) {}

// The callbacks go first, because disconnecting changes the context's state and could otherwise
// call into an owner that is going away. The loop goes last, since the context was built on its
// API.
PulseConnection::~PulseConnection() {
  pa_context_set_state_callback(context_, nullptr, nullptr);
  pa_context_set_subscribe_callback(context_, nullptr, nullptr);
  pa_context_disconnect(context_);
  pa_context_unref(context_);
  pa_mainloop_free(mainloop_);
}

bool PulseConnection::good() const {
  return PA_CONTEXT_IS_GOOD(pa_context_get_state(context_));
}

// One turn of the loop: sleep for at most `timeout`, then dispatch what is ready. The library
// takes microseconds, so a caller's 500 ms arrives as 500000.
bool PulseConnection::iterate(std::chrono::microseconds timeout) {
  if (pa_mainloop_prepare(mainloop_, static_cast<int>(timeout.count())) < 0) return false;
  if (pa_mainloop_poll(mainloop_) < 0) return false;
  return pa_mainloop_dispatch(mainloop_) >= 0;
}

// Only cuts a sleep short; a caller that wants its loop to end sets its own flag first.
void PulseConnection::wakeup() { pa_mainloop_wakeup(mainloop_); }

// Takes over the caller's reference to the operation, and gives false for null. True means that
// the operation ended, not that the server granted it.
bool PulseConnection::wait(pa_operation* operation, std::chrono::milliseconds timeout) {
  if (!operation) return false;
  bool done = runUntil(
      [&] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; }, timeout);
  done = done && pa_operation_get_state(operation) == PA_OPERATION_DONE;
  // Once cancelled, the operation no longer calls back, so it cannot write to a stack frame that
  // has gone.
  if (!done) pa_operation_cancel(operation);
  pa_operation_unref(operation);
  return done;
}

// A plain round trip: the content of the reply is dropped, and only its arrival counts.
bool PulseConnection::sync(std::chrono::milliseconds timeout) {
  if (!good()) return false;
  return wait(pa_context_get_server_info(context_, [](pa_context*, const pa_server_info*, void*) {}, nullptr),
              timeout);
}

bool PulseConnection::queryDefaults(ServerDefaults* out, std::chrono::milliseconds timeout) {
  struct Query {
    ServerDefaults* out;
    bool answered = false;
  } query{out};
  pa_operation* operation = pa_context_get_server_info(
      context_,
      [](pa_context*, const pa_server_info* info, void* data) {
        auto* q = static_cast<Query*>(data);
        // A failed request calls back with null info, so `answered` stays false although the
        // operation is done. A missing default name becomes an empty string and still counts as an
        // answer.
        if (info) {
          q->out->sink = info->default_sink_name ? info->default_sink_name : "";
          q->out->source = info->default_source_name ? info->default_source_name : "";
          q->answered = true;
        }
      },
      &query);
  return wait(operation, timeout) && query.answered;
}

int64_t monotonicNowNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Widened before multiplying, so the product is computed in 64 bits: 2 s and 5 ns give
  // 2000000005.
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

bool raiseAudioThreadPriority(const char* tag) {
  rlimit limit{};
  // A limit that cannot be read counts as 0, which rules out the second attempt but not the first.
  return raiseAudioThreadPriorityWithin(
      tag, getrlimit(RLIMIT_RTPRIO, &limit) == 0 ? limit.rlim_cur : 0);
}

// Acts on the calling thread (id 0), so the audio thread has to call it itself. In Linux's range
// of 1 to 99 it first asks for 98. On false, errno holds the first refusal, even when the second
// attempt failed differently.
bool raiseAudioThreadPriorityWithin(const char* tag, rlim_t rtprioLimit) {
  // The stack's own real-time class: where it may, the stack runs every thread of its own in
  // SCHED_FIFO, its ordinary ones at the middle of the range and its high ones near the top, and
  // an audio thread below them waits out their work between two of its buffers. Like the plain
  // task queue's, the class is not passed on to threads the audio thread starts.
  const int wanted = sched_get_priority_max(SCHED_FIFO) - 1;
  sched_param param{};
  param.sched_priority = wanted;
  if (sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0) return true;
  const int refusal = errno;
  // Without CAP_SYS_NICE a process may use real time up to its RLIMIT_RTPRIO (an audio group's is
  // often 95): the thread takes the highest it allows, which at 95 still runs above the stack's.
  if (refusal != EPERM || rtprioLimit < static_cast<rlim_t>(sched_get_priority_min(SCHED_FIFO)) ||
      rtprioLimit >= static_cast<rlim_t>(wanted)) {
    errno = refusal;
    return false;
  }
  // A limit of 95 gets here and is used as it stands. 0 has already returned, and so has 98 or
  // more, where a retry would ask for no less than what was just refused.
  param.sched_priority = static_cast<int>(rtprioLimit);
  if (sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) != 0) {
    errno = refusal;
    return false;
  }
  RTC_LOG(LS_INFO) << tag << ": audio thread at real-time priority " << param.sched_priority
                   << ", the highest RLIMIT_RTPRIO allows (" << wanted << " refused)";
  return true;
}

}  // namespace halvo::internal
