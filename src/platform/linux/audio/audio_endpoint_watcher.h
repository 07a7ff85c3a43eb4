#ifndef TOVRELA_SRC_PLATFORM_LINUX_AUDIO_AUDIO_ENDPOINT_WATCHER_H_
#define TOVRELA_SRC_PLATFORM_LINUX_AUDIO_AUDIO_ENDPOINT_WATCHER_H_

// Tells its owner when audio endpoints come, go or change, or the default source changes:
// PulseAudio subscription events on a connection of its own, read on the thread
// "halvo-audio-watch".

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "platform/linux/audio/pulse_connection.h"

namespace halvo::internal {

// Owned by one thread (start, stop); `onChange` runs on the watch thread.
class AudioEndpointWatcher {
 public:
  AudioEndpointWatcher() = default;
  ~AudioEndpointWatcher();
  AudioEndpointWatcher(const AudioEndpointWatcher&) = delete;
  AudioEndpointWatcher& operator=(const AudioEndpointWatcher&) = delete;

  // False (with an error line under `tag`) when the server cannot be watched. Without
  // `allChanges` only endpoints coming and going and default changes are reported; with it also
  // every change of an endpoint (state, name, volume, mute).
  bool start(const char* tag, std::function<void()> onChange, bool allChanges = false);
  void stop();

 private:
  static void onEvent(pa_context* context, pa_subscription_event_type_t type, uint32_t index,
                      void* self);

  std::unique_ptr<PulseConnection> connection_;
  std::function<void()> onChange_;
  bool allChanges_ = false;
  std::atomic<bool> stopRequested_{false};
  std::thread thread_;
};

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_PLATFORM_LINUX_AUDIO_AUDIO_ENDPOINT_WATCHER_H_
