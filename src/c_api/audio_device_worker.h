#ifndef TOVRELA_SRC_C_API_AUDIO_DEVICE_WORKER_H_
#define TOVRELA_SRC_C_API_AUDIO_DEVICE_WORKER_H_

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tovrela.h"

namespace halvo::internal {
class AudioOutputDevice;
class AudioEndpointWatcher;
class MicrophoneAudioSource;
}  // namespace halvo::internal

namespace halvo::capi {

struct AudioEndpointRecord {
  std::string id;
  std::string name;
  bool isCapture = false;
  int32_t state = 1;  // 1 active, 2 disabled, 4 not present, 8 unplugged
};

// The endpoints and the four defaults (render console, render communications, capture console,
// capture communications) at one moment.
struct AudioDeviceSnapshot {
  std::map<std::pair<bool, std::string>, AudioEndpointRecord> endpoints;  // render first
  std::array<std::string, 4> defaults;

  // 0, or 900 when the sound server cannot be asked.
  static int take(AudioDeviceSnapshot* out);
};

struct AudioDeviceEventRecord {
  int32_t kind = 0;  // 0 added, 1 removed, 2 changed, 3 default changed, 4 present
  std::string id;
  std::string name;
  bool isCapture = false;
  int32_t state = 1;
  int32_t role = 0;
};

std::vector<AudioDeviceEventRecord> diffAudioSnapshots(const AudioDeviceSnapshot& previous,
                                                       const AudioDeviceSnapshot& next,
                                                       bool firstReport);
// 0 with the id; 202 (capture) or 205 (render) when there is no default; 900 when the server
// cannot be asked.
int defaultEndpointId(bool capture, bool communications, std::string* out);

// The process-wide thread behind the audio-device exports: runs their requests one at a time,
// watches the endpoints, reports their changes and supervises the device tests. Requests may
// come from any thread; from inside a callback (the worker thread) they run inline.
class AudioDeviceWorker {
 public:
  static AudioDeviceWorker& instance();
  ~AudioDeviceWorker();

  // Runs `operation` on the worker and returns its result; 6 once the worker stops.
  int run(std::function<int()> operation);

  // Worker thread only (through run).
  int setEventCallback(HalvoAudioDeviceEventCallback callback, void* user);
  int startTest(bool capture, const std::string& deviceId, float volume);
  int stopTest(bool capture);
  void testStatus(bool capture, HalvoAudioDeviceTestStatus* out) const;
  int setDefaultDevice(bool capture, int mode);

 private:
  struct Request {
    std::function<int()> operation;
    std::promise<int> result;
  };
  struct TestState {
    std::atomic<float> peak{0};
    std::atomic<float> rms{0};
    std::atomic<int64_t> frames{0};
    std::atomic<int64_t> lastActivityMs{0};
    std::atomic<int32_t> status{0};
    bool running = false;
    std::string deviceId;
    void reset(const std::string& id);
  };

  AudioDeviceWorker();
  void stopWorker();
  void threadMain();
  void wake();
  void poll();
  void checkTest(bool capture, const AudioDeviceSnapshot* snapshot);
  void stopTestNow(bool capture);
  void deliverEvents(const std::vector<AudioDeviceEventRecord>& events, uint64_t generation);
  void renderTone(int16_t* buffer, int frames, int channels);

  std::mutex mutex_;  // guards queue_, wakePending_ and stopping_
  std::condition_variable wakeup_;
  std::deque<std::shared_ptr<Request>> queue_;
  bool wakePending_ = false;
  bool stopping_ = false;

  // Worker thread only.
  HalvoAudioDeviceEventCallback callback_ = nullptr;
  void* user_ = nullptr;
  uint64_t generation_ = 0;
  AudioDeviceSnapshot snapshot_;
  std::unique_ptr<internal::MicrophoneAudioSource> microphone_;
  std::unique_ptr<internal::AudioOutputDevice> output_;

  TestState tests_[2];  // [0] playback, [1] recording
  std::atomic<float> toneVolume_{0};
  double tonePhase_ = 0;  // output thread while a test plays
  std::atomic<int> outputSampleRate_{48000};
  std::thread thread_;
  std::thread::id threadId_;
};

}  // namespace halvo::capi

#endif  // TOVRELA_SRC_C_API_AUDIO_DEVICE_WORKER_H_
