#ifndef TOVRELA_SRC_PLATFORM_LINUX_AUDIO_PULSE_CONNECTION_H_
#define TOVRELA_SRC_PLATFORM_LINUX_AUDIO_PULSE_CONNECTION_H_

// A private libpulse client: its own pa_mainloop and pa_context, iterated by whichever thread owns
// the object at the moment (the owner while it sets up, a capture thread while it runs). The
// sound server named by PULSE_SERVER (or the user's default) stands in for the audio service.

#include <pulse/pulseaudio.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace halvo::internal {

// One thread at a time; only wakeup() may be called from elsewhere.
class PulseConnection {
 public:
  // Connects and waits for the context to be ready; null (with `error` set to a PA_ERR_* code and
  // a log line under `tag`) when the server cannot be reached within `timeout`.
  static std::unique_ptr<PulseConnection> open(const char* tag, const std::string& clientName,
                                               std::chrono::milliseconds timeout,
                                               int* error = nullptr);
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  pa_mainloop* mainloop() const { return mainloop_; }
  pa_context* context() const { return context_; }
  bool good() const;

  // Runs the mainloop until `operation` is done (true) or `timeout` passes or the context fails
  // (false, the operation cancelled). Takes the operation's reference.
  bool wait(pa_operation* operation, std::chrono::milliseconds timeout);
  // Runs the mainloop until `done()` holds or `timeout` passes; true when it holds.
  template <typename Done>
  bool runUntil(Done done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !good()) return done();
      if (!iterate(left)) return done();
    }
    return true;
  }
  // One pass of the mainloop, sleeping at most `timeout`; false when the loop has quit or failed.
  bool iterate(std::chrono::microseconds timeout);
  // Ends a poll of iterate() early. Any thread.
  void wakeup();

  // One round trip: true once the server has handled every request sent before it (a stream
  // disconnect included), which a client that stops iterating would otherwise leave unsent.
  bool sync(std::chrono::milliseconds timeout);

  // The server's default sink and source names (empty when the server has none).
  struct ServerDefaults {
    std::string sink;
    std::string source;
  };
  bool queryDefaults(ServerDefaults* out, std::chrono::milliseconds timeout);

 private:
  PulseConnection(pa_mainloop* mainloop, pa_context* context);

  pa_mainloop* mainloop_;
  pa_context* context_;
};

// CLOCK_MONOTONIC in nanoseconds, the clock every captured block's timestamp is read from.
int64_t monotonicNowNs();

// Moves the calling audio thread to SCHED_FIFO where the process may, at the priority the stack
// gives its real-time threads, above every other thread of the stack (the stand-in for a
// "Pro Audio" multimedia class), or at the highest the process's RLIMIT_RTPRIO allows below it
// (logged under `tag`); threads it starts are ordinary. False with errno kept when it is refused.
bool raiseAudioThreadPriority(const char* tag);
// The same with `rtprioLimit` taken as the process's RLIMIT_RTPRIO soft limit.
bool raiseAudioThreadPriorityWithin(const char* tag, rlim_t rtprioLimit);

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_PLATFORM_LINUX_AUDIO_PULSE_CONNECTION_H_
