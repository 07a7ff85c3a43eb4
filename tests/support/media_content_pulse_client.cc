/*
 * Runs a PulseAudio connection in which libpulse's callbacks only wake the thread that waits, and
 * the waiting thread reads the new state itself. open() brings up loop, context and an unconnected
 * stream; one of the connect calls then starts that stream, which leaves room in between to set
 * read or write callbacks. Each failure in open() reads the error text first and then calls
 * close(), since the text comes from the context that close() releases.
 */
#include "tests/support/media_content_pulse_client.h"

namespace test_support {

PulseClient::~PulseClient() { close(); }

// Runs on the loop's thread, which holds the loop's lock during callbacks, so the signal cannot
// fall between a waiter's state check and its wait. The 0 means the loop goes on without waiting
// for the woken thread.
void PulseClient::onContextState(pa_context*, void* self) {
  pa_threaded_mainloop_signal(static_cast<PulseClient*>(self)->loop_, 0);
}

void PulseClient::onStreamState(pa_stream*, void* self) {
  pa_threaded_mainloop_signal(static_cast<PulseClient*>(self)->loop_, 0);
}

void PulseClient::onSuccess(pa_stream*, int, void* self) {
  pa_threaded_mainloop_signal(static_cast<PulseClient*>(self)->loop_, 0);
}

bool PulseClient::updateTiming() {
  pa_operation* operation = pa_stream_update_timing_info(stream_, onSuccess, this);
  // No operation means the request was refused, so no callback would come to end a wait.
  if (operation == nullptr) return false;
  while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
  const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
  pa_operation_unref(operation);
  return done;
}

std::string PulseClient::lastError() const { return pa_strerror(pa_context_errno(context_)); }

bool PulseClient::open(const std::string& name, int rate, int channels, std::string* error) {
  close();
  loop_ = pa_threaded_mainloop_new();
  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), name.c_str());
  // Set before connecting, so that no state change goes by without a signal.
  pa_context_set_state_callback(context_, onContextState, this);
  // The connection fails at once when nothing listens, so the wait below ends either way.
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
      pa_threaded_mainloop_start(loop_) < 0) {
    *error = "cannot connect to PulseAudio: " + lastError();
    close();
    return false;
  }
  lock();
  pa_context_state_t state;
  // Ends on ready or on a failed or terminated context; the wait gives up the lock while it
  // sleeps, which lets the loop make progress.
  while ((state = pa_context_get_state(context_)) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(state)) {
    pa_threaded_mainloop_wait(loop_);
  }
  if (state != PA_CONTEXT_READY) {
    *error = "cannot connect to PulseAudio: " + lastError();
    // Released first because close() joins the loop's thread, which needs this lock to finish.
    unlock();
    close();
    return false;
  }
  const pa_sample_spec spec{PA_SAMPLE_S16LE, static_cast<uint32_t>(rate), static_cast<uint8_t>(channels)};
  stream_ = pa_stream_new(context_, name.c_str(), &spec, nullptr);
  if (stream_ != nullptr) pa_stream_set_state_callback(stream_, onStreamState, this);
  unlock();
  if (stream_ == nullptr) {
    *error = "cannot make a stream: " + lastError();
    close();
    return false;
  }
  return true;
}

// Call with the loop locked and the stream already connecting.
bool PulseClient::waitForStream(std::string* error) {
  pa_stream_state_t state;
  while ((state = pa_stream_get_state(stream_)) != PA_STREAM_READY && PA_STREAM_IS_GOOD(state)) {
    pa_threaded_mainloop_wait(loop_);
  }
  if (state != PA_STREAM_READY) *error = "the stream did not start: " + lastError();
  return state == PA_STREAM_READY;
}

bool PulseClient::connectPlayback(const std::string& sink, const pa_buffer_attr& buffer,
                                  pa_stream_flags_t flags, std::string* error) {
  lock();
  const bool ok = pa_stream_connect_playback(stream_, sink.empty() ? nullptr : sink.c_str(), &buffer, flags,
                                             nullptr, nullptr) == 0 &&
                  waitForStream(error);
  // Fills in only when the connect call itself was refused; waitForStream() has already written
  // its own message, so `error` must come in empty.
  if (!ok && error->empty()) *error = "cannot play to '" + sink + "': " + lastError();
  unlock();
  return ok;
}

bool PulseClient::connectRecord(const std::string& source, const pa_buffer_attr& buffer,
                                pa_stream_flags_t flags, std::string* error) {
  lock();
  const bool ok =
      pa_stream_connect_record(stream_, source.empty() ? nullptr : source.c_str(), &buffer, flags) == 0 &&
      waitForStream(error);
  if (!ok && error->empty()) *error = "cannot record '" + source + "': " + lastError();
  unlock();
  return ok;
}

void PulseClient::close() {
  if (loop_ == nullptr) return;
  lock();
  if (stream_ != nullptr) {
    // Callbacks go before the disconnect, whose state change would otherwise call back into this
    // object.
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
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
  unlock();
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
  // Marks the client closed, so a second close() returns at once and open() can start afresh.
  loop_ = nullptr;
}

}  // namespace test_support
