/*
 * Turns bursts of notifications into spaced callback runs: notify() only sets a flag and wakes the
 * worker, while run() waits for the flag and then for its deadline before it calls the callback.
 * One mutex guards both flags; the deadline lives in run() alone. stop() sets its flag, wakes the
 * worker and joins it.
 */
#include "streaming/audio/audio_device_change_queue.h"

#include "internal/thread_name.h"

namespace halvo::internal {

AudioDeviceChangeQueue::AudioDeviceChangeQueue(std::function<bool()> callback,
                                               std::chrono::milliseconds interval)
    : callback_(std::move(callback)), interval_(interval) {
  worker_ = std::thread([this] { run(); });
}

AudioDeviceChangeQueue::~AudioDeviceChangeQueue() { stop(); }

void AudioDeviceChangeQueue::notify() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stop_) return;
  pending_ = true;
  wake_.notify_all();
}

void AudioDeviceChangeQueue::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    wake_.notify_all();
  }
  if (worker_.joinable()) worker_.join();
}

void AudioDeviceChangeQueue::run() {
  setCurrentThreadName("halvo-audio-devq");
  auto deadline = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (stop_) return;
    if (!pending_) {
      wake_.wait(lock);
      continue;
    }
    while (!stop_ && std::chrono::steady_clock::now() < deadline) wake_.wait_until(lock, deadline);
    if (stop_) return;
    // Cleared before the unlocked call, so a notify() during the callback sets it again and earns
    // another run.
    pending_ = false;
    lock.unlock();
    const bool done = callback_();
    lock.lock();
    if (!done) pending_ = true;
    // Counted from the callback's end: with an interval of 500 ms and a callback taking 200 ms,
    // starts are at least 700 ms apart.
    deadline = std::chrono::steady_clock::now() + interval_;
  }
}

}  // namespace halvo::internal
