#include "streaming/audio_device_selection.h"

namespace halvo::internal {

AudioDeviceSelection& AudioDeviceSelection::instance() {
  static AudioDeviceSelection* selection = new AudioDeviceSelection();
  return *selection;
}

uint64_t AudioDeviceSelection::registerSink(IAudioDeviceSink* sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t token = nextToken_++;
  sinks_[token] = sink;
  return token;
}

void AudioDeviceSelection::unregisterSink(uint64_t token) {
  std::lock_guard<std::mutex> lock(mutex_);
  sinks_.erase(token);
}

size_t AudioDeviceSelection::sinkCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return sinks_.size();
}

std::string AudioDeviceSelection::playbackDevice() {
  std::lock_guard<std::mutex> lock(mutex_);
  return playbackDevice_;
}

std::string AudioDeviceSelection::recordingDevice() {
  std::lock_guard<std::mutex> lock(mutex_);
  return recordingDevice_;
}

}  // namespace halvo::internal
