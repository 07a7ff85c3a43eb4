#ifndef TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_PULSE_CLIENT_H_
#define TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_PULSE_CLIENT_H_

#include <pulse/pulseaudio.h>

#include <string>

namespace test_support {

// A libpulse connection on its own threaded main loop, to the server in PULSE_SERVER, with one
// stream. Stream callbacks run on the loop's thread; other threads call lock()/unlock() around
// any use of the stream. Owned by the thread that starts and stops it.
class PulseClient {
 public:
  PulseClient() = default;
  ~PulseClient();
  PulseClient(const PulseClient&) = delete;
  PulseClient& operator=(const PulseClient&) = delete;

  // Connects and makes a stream of 16-bit samples; false with `error` set when the server does
  // not answer within the time.
  bool open(const std::string& name, int rate, int channels, std::string* error);
  // Connects the stream for playback to `sink` (empty: the default sink) or for recording from
  // `source`, and waits until it is ready.
  bool connectPlayback(const std::string& sink, const pa_buffer_attr& buffer, pa_stream_flags_t flags,
                       std::string* error);
  bool connectRecord(const std::string& source, const pa_buffer_attr& buffer, pa_stream_flags_t flags,
                     std::string* error);
  // Disconnects and ends the loop thread; no callback runs afterwards.
  void close();

  pa_stream* stream() const { return stream_; }
  // Asks the server for the stream's timing now and waits for the answer; call it locked. The
  // automatic updates come only every so often, and between them libpulse extrapolates.
  bool updateTiming();
  void lock() { pa_threaded_mainloop_lock(loop_); }
  void unlock() { pa_threaded_mainloop_unlock(loop_); }

 private:
  static void onContextState(pa_context* context, void* self);
  static void onStreamState(pa_stream* stream, void* self);
  static void onSuccess(pa_stream* stream, int success, void* self);
  bool waitForStream(std::string* error);
  std::string lastError() const;

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
};

}  // namespace test_support

#endif  // TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_PULSE_CLIENT_H_
