#ifndef TOVRELA_SRC_STREAMING_AUDIO_AUDIO_DEVICE_CHANGE_QUEUE_H_
#define TOVRELA_SRC_STREAMING_AUDIO_AUDIO_DEVICE_CHANGE_QUEUE_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace halvo::internal {

// Collapses device notifications into runs of one callback on its own worker thread: the
// first notification after a quiet spell runs it at once, runs are at least `interval` apart,
// and a callback that answers false runs again one interval later. notify() from any thread;
// stop() from any thread but the worker.
class AudioDeviceChangeQueue {
 public:
  AudioDeviceChangeQueue(std::function<bool()> callback, std::chrono::milliseconds interval);
  ~AudioDeviceChangeQueue();
  AudioDeviceChangeQueue(const AudioDeviceChangeQueue&) = delete;
  AudioDeviceChangeQueue& operator=(const AudioDeviceChangeQueue&) = delete;

  void notify();
  void stop();

 private:
  void run();

  const std::function<bool()> callback_;
  const std::chrono::milliseconds interval_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;     // guarded by mutex_
  bool pending_ = false;  // guarded by mutex_
  std::thread worker_;
};

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_STREAMING_AUDIO_AUDIO_DEVICE_CHANGE_QUEUE_H_
