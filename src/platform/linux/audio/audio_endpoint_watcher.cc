/*
 * Subscribes to the sound server's events on a private connection and runs that connection's loop
 * on a thread of its own. Start ends any former watch, then sets the flag, the callback and the
 * subscription before the thread exists, so the thread finds them complete. Stop wakes the loop,
 * joins the thread and only then frees the connection the thread was using. The thread also ends
 * by itself when the connection fails, and watching resumes only with another start.
 */
#include "platform/linux/audio/audio_endpoint_watcher.h"

#include "internal/thread_name.h"
#include "rtc_base/logging.h"

namespace halvo::internal {

AudioEndpointWatcher::~AudioEndpointWatcher() { stop(); }

bool AudioEndpointWatcher::start(const char* tag, std::function<void()> onChange,
                                 bool allChanges) {
  stop();
  allChanges_ = allChanges;
  int error = PA_OK;
  connection_ = PulseConnection::open(tag, "Tovrela device watch", std::chrono::seconds(3),
                                      &error);
  if (!connection_) {
    RTC_LOG(LS_ERROR) << tag << ": device watch: register failed: " << pa_strerror(error);
    return false;
  }
  onChange_ = std::move(onChange);
  pa_context_set_subscribe_callback(connection_->context(), &AudioEndpointWatcher::onEvent,
                                    this);
  pa_operation* subscribe = pa_context_subscribe(
      connection_->context(),
      static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE |
                                          PA_SUBSCRIPTION_MASK_SINK |
                                          PA_SUBSCRIPTION_MASK_SERVER),
      nullptr, nullptr);
  // The reply is read only while the loop runs, so this thread drives it here, before the watch
  // thread takes it over.
  if (!connection_->wait(subscribe, std::chrono::seconds(3))) {
    RTC_LOG(LS_ERROR) << tag << ": device watch: register failed: "
                      << pa_strerror(pa_context_errno(connection_->context()));
    connection_.reset();
    return false;
  }
  stopRequested_ = false;
  thread_ = std::thread([this] {
    setCurrentThreadName("halvo-audio-watch");
    while (!stopRequested_ && connection_->good()) {
      // The 500 ms limits one sleep, so the flag and the connection are checked again even when no
      // event arrives.
      connection_->iterate(std::chrono::milliseconds(500));
    }
  });
  return true;
}

void AudioEndpointWatcher::stop() {
  // A thread whose loop has already ended is still joinable and has to be joined. The callback
  // must not call this: the watch thread would be joining itself.
  if (thread_.joinable()) {
    stopRequested_ = true;
    connection_->wakeup();
    thread_.join();
  }
  connection_.reset();
}

void AudioEndpointWatcher::onEvent(pa_context*, pa_subscription_event_type_t type, uint32_t,
                                   void* data) {
  auto* self = static_cast<AudioEndpointWatcher*>(data);
  // The event type packs what changed and how into one value. A new sink passes the test below by
  // its kind; a switched default is a CHANGE on the server and passes by its facility.
  const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  // Volume and port changes arrive as CHANGE on sinks; only presence and defaults matter.
  if (self->allChanges_ || facility == PA_SUBSCRIPTION_EVENT_SERVER ||
      kind == PA_SUBSCRIPTION_EVENT_NEW || kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
    if (self->onChange_) self->onChange_();
  }
}

}  // namespace halvo::internal
