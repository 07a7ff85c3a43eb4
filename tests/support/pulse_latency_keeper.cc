/*
 * Opens a PulseAudio recording stream with a short fragment size and throws its samples away.
 * start() runs on the caller's thread and sleeps under the main loop's lock, while callbacks on
 * the loop's thread wake it at each state change. A failed start() releases what it made through
 * close(), as the destructor does.
 */
#include "tests/support/pulse_latency_keeper.h"

namespace test_support {
namespace {

// Runs on the loop's thread. The 0 means it does not wait for the woken thread to take note.
void signalLoop(void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }

}  // namespace

PulseLatencyKeeper::~PulseLatencyKeeper() { close(); }

bool PulseLatencyKeeper::start(const std::string& server, const std::string& source, int rate, int channels,
                               int latency_ms, std::string* error) {
  // Lets start() be called again on a keeper that is already running.
  close();
  loop_ = pa_threaded_mainloop_new();
  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "tovrela-latency-keeper");
  pa_context_set_state_callback(
      context_, [](pa_context*, void* loop) { signalLoop(loop); }, loop_);
  // A connection that cannot be made fails at once, so the waits below end either way.
  if (pa_context_connect(context_, server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
      pa_threaded_mainloop_start(loop_) < 0) {
    *error = "cannot connect to PulseAudio: " + std::string(pa_strerror(pa_context_errno(context_)));
    close();
    return false;
  }
  pa_threaded_mainloop_lock(loop_);
  pa_context_state_t context_state;
  // The wait gives up the lock while it sleeps and takes it back before returning, so no state
  // change slips between check and wait. A failed or terminated context ends the loop as well.
  while ((context_state = pa_context_get_state(context_)) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(context_state)) {
    pa_threaded_mainloop_wait(loop_);
  }
  bool ready = false;
  const pa_sample_spec spec{PA_SAMPLE_S16LE, static_cast<uint32_t>(rate), static_cast<uint8_t>(channels)};
  if (context_state == PA_CONTEXT_READY) {
    stream_ = pa_stream_new(context_, "tovrela-latency-keeper", &spec, nullptr);
  }
  if (stream_ != nullptr) {
    pa_stream_set_state_callback(
        stream_, [](pa_stream*, void* loop) { signalLoop(loop); }, loop_);
    pa_stream_set_read_callback(
        stream_,
        [](pa_stream* stream, size_t, void*) {
          const void* data = nullptr;
          size_t length = 0;
          // A peeked fragment stays at the head until it is dropped. Length 0 means an empty
          // buffer, which must not be dropped; a hole has a length but no data and is dropped like
          // the rest.
          while (pa_stream_readable_size(stream) > 0 && pa_stream_peek(stream, &data, &length) == 0 && length > 0) {
            pa_stream_drop(stream);
          }
        },
        nullptr);
    // For example, 20 ms at 48000 Hz in stereo is 960 frames of 4 bytes, so 3840 bytes.
    const auto fragment = static_cast<uint32_t>(pa_usec_to_bytes(static_cast<pa_usec_t>(latency_ms) * 1000, &spec));
    // -1 leaves a field to the server; the fragment size is the one that sets a recording's
    // latency.
    const pa_buffer_attr buffer{static_cast<uint32_t>(-1), static_cast<uint32_t>(-1), static_cast<uint32_t>(-1),
                                static_cast<uint32_t>(-1), fragment};
    // Pinned: the server moves a movable recording when its default source changes.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, source.c_str(), &buffer, flags) == 0) {
      pa_stream_state_t stream_state;
      while ((stream_state = pa_stream_get_state(stream_)) == PA_STREAM_CREATING) pa_threaded_mainloop_wait(loop_);
      ready = stream_state == PA_STREAM_READY;
      if (ready) index_ = static_cast<int>(pa_stream_get_index(stream_));
    }
  }
  if (!ready) *error = "cannot record " + source + ": " + pa_strerror(pa_context_errno(context_));
  // Unlocked before close(), which stops the loop: stopping it with the lock held would deadlock.
  pa_threaded_mainloop_unlock(loop_);
  if (!ready) close();
  return ready;
}

void PulseLatencyKeeper::close() {
  // With the loop's thread ended first, no callback can run during the teardown below. The loop
  // itself is freed last, because the stream and context still use it while disconnecting.
  if (loop_ != nullptr) pa_threaded_mainloop_stop(loop_);
  if (stream_ != nullptr) {
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }
  if (context_ != nullptr) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }
  if (loop_ != nullptr) {
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
  }
  index_ = -1;
}

}  // namespace test_support
