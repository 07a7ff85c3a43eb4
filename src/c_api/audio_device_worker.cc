#include "c_api/audio_device_worker.h"

#include <cmath>

#include "internal/sdk_runtime.h"
#include "platform/linux/audio/audio_endpoint_list.h"
#include "platform/linux/audio/audio_endpoint_watcher.h"
#include "platform/linux/audio/wasapi_audio_output.h"
#include "rtc_base/logging.h"
#include "streaming/audio/audio_device_selection.h"
#include "streaming/audio/audio_source_microphone.h"

namespace halvo::capi {
namespace {

using internal::AudioDeviceSelection;

constexpr int kRender = 0;
constexpr int kCapture = 1;
constexpr int64_t kInactivityMs = 5000;

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int notFound(bool capture) {
  return capture ? HALVO_ERROR_MICROPHONE_NOT_FOUND : HALVO_ERROR_SPEAKER_NOT_FOUND;
}

}  // namespace

int AudioDeviceSnapshot::take(AudioDeviceSnapshot* out) {
  internal::AudioEndpointList list;
  if (!internal::readAudioEndpoints(&list)) return HALVO_ERROR_INTERNAL;
  AudioDeviceSnapshot snapshot;
  for (const internal::AudioEndpointState& endpoint : list.endpoints) {
    snapshot.endpoints[{endpoint.isCapture, endpoint.id}] =
        AudioEndpointRecord{endpoint.id, endpoint.name, endpoint.isCapture, endpoint.state};
  }
  // One default per direction serves both roles.
  snapshot.defaults = {list.defaultRender, list.defaultRender, list.defaultCapture,
                       list.defaultCapture};
  *out = std::move(snapshot);
  return HALVO_SUCCESS;
}

std::vector<AudioDeviceEventRecord> diffAudioSnapshots(const AudioDeviceSnapshot& previous,
                                                       const AudioDeviceSnapshot& next,
                                                       bool firstReport) {
  std::vector<AudioDeviceEventRecord> events;
  for (const auto& [key, record] : next.endpoints) {
    int kind = -1;
    if (firstReport) {
      kind = 4;
    } else {
      auto it = previous.endpoints.find(key);
      if (it == previous.endpoints.end()) {
        kind = 0;
      } else if (it->second.state != record.state || it->second.name != record.name) {
        kind = 2;
      }
    }
    if (kind >= 0) {
      events.push_back({kind, record.id, record.name, record.isCapture, record.state, 0});
    }
  }
  if (!firstReport) {
    for (const auto& [key, record] : previous.endpoints) {
      if (!next.endpoints.count(key)) {
        events.push_back({1, record.id, record.name, record.isCapture, 4, 0});
      }
    }
  }
  for (int slot = 0; slot < 4; ++slot) {
    const std::string& id = next.defaults[slot];
    if (!firstReport && id == previous.defaults[slot]) continue;
    const bool capture = slot >= 2;
    const int role = slot % 2 == 0 ? 1 : 2;
    auto it = next.endpoints.find({capture, id});
    if (it != next.endpoints.end()) {
      events.push_back({3, id, it->second.name, capture, it->second.state, role});
    } else {
      events.push_back({3, id, "", capture, 4, role});
    }
  }
  return events;
}

int defaultEndpointId(bool capture, bool, std::string* out) {
  internal::AudioEndpointList list;
  if (!internal::readAudioEndpoints(&list)) return HALVO_ERROR_INTERNAL;
  const std::string& id = capture ? list.defaultCapture : list.defaultRender;
  if (id.empty()) return notFound(capture);
  *out = id;
  return HALVO_SUCCESS;
}

void AudioDeviceWorker::TestState::reset(const std::string& id) {
  peak = 0;
  rms = 0;
  frames = 0;
  status = 0;
  lastActivityMs = nowMs();
  deviceId = id;
}

AudioDeviceWorker& AudioDeviceWorker::instance() {
  static AudioDeviceWorker* worker = [] {
    // Both outlive the worker: it uses the selection until its stop hook has run.
    AudioDeviceSelection::instance();
    internal::SdkRuntime& runtime = internal::SdkRuntime::instance();
    auto* created = new AudioDeviceWorker();
    runtime.addStopHook([created] { created->stopWorker(); });
    return created;
  }();
  return *worker;
}

AudioDeviceWorker::AudioDeviceWorker() {
  thread_ = std::thread([this] { threadMain(); });
  threadId_ = thread_.get_id();
}

AudioDeviceWorker::~AudioDeviceWorker() { stopWorker(); }

void AudioDeviceWorker::stopWorker() {
  std::deque<std::shared_ptr<Request>> discarded;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    discarded.swap(queue_);
  }
  // A discarded request's caller must not stay blocked.
  for (const auto& request : discarded) request->result.set_value(HALVO_ERROR_INVALID_STATE);
  wakeup_.notify_all();
  if (thread_.joinable() && std::this_thread::get_id() != threadId_) thread_.join();
}

int AudioDeviceWorker::run(std::function<int()> operation) {
  if (std::this_thread::get_id() == threadId_) return operation();
  auto request = std::make_shared<Request>();
  request->operation = std::move(operation);
  std::future<int> result = request->result.get_future();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return HALVO_ERROR_INVALID_STATE;
    queue_.push_back(request);
  }
  wakeup_.notify_one();
  return result.get();
}

void AudioDeviceWorker::wake() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    wakePending_ = true;
  }
  wakeup_.notify_one();
}

void AudioDeviceWorker::threadMain() {
  auto watch = std::make_unique<internal::AudioEndpointWatcher>();
  if (!watch->start("AudioDeviceWorker", [this] { wake(); }, true)) watch.reset();
  for (;;) {
    std::deque<std::shared_ptr<Request>> batch;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      wakeup_.wait_until(lock, deadline,
                         [this] { return stopping_ || wakePending_ || !queue_.empty(); });
      if (stopping_) break;
      batch.swap(queue_);
      wakePending_ = false;
    }
    for (const auto& request : batch) {
      int result;
      try {
        result = request->operation();
      } catch (...) {
        result = HALVO_ERROR_INTERNAL;
      }
      request->result.set_value(result);
    }
    try {
      poll();
    } catch (...) {
    }
  }
  callback_ = nullptr;
  stopTestNow(true);
  stopTestNow(false);
  watch.reset();
}

void AudioDeviceWorker::poll() {
  AudioDeviceSelection& selection = AudioDeviceSelection::instance();
  const bool pinned = selection.selection(AudioDeviceSelection::kRecording, nullptr) ||
                      selection.selection(AudioDeviceSelection::kPlayback, nullptr);
  if (!callback_ && !tests_[kCapture].running && !tests_[kRender].running && !pinned) return;
  AudioDeviceSnapshot next;
  if (AudioDeviceSnapshot::take(&next) != HALVO_SUCCESS) {
    checkTest(true, nullptr);
    checkTest(false, nullptr);
    return;
  }
  checkTest(true, &next);
  checkTest(false, &next);
  selection.reapplySelection(AudioDeviceSelection::kRecording, next.defaults[3]);
  selection.reapplySelection(AudioDeviceSelection::kPlayback, next.defaults[1]);
  const auto events = diffAudioSnapshots(snapshot_, next, false);
  snapshot_ = std::move(next);
  deliverEvents(events, generation_);
}

void AudioDeviceWorker::checkTest(bool capture, const AudioDeviceSnapshot* snapshot) {
  TestState& test = tests_[capture ? kCapture : kRender];
  if (!test.running) return;
  if (snapshot) {
    auto it = snapshot->endpoints.find({capture, test.deviceId});
    if (it == snapshot->endpoints.end() || it->second.state != 1) test.status = notFound(capture);
  }
  if (nowMs() - test.lastActivityMs > kInactivityMs) test.status = HALVO_ERROR_INTERNAL;
  if (test.status != 0) stopTestNow(capture);
}

int AudioDeviceWorker::setEventCallback(HalvoAudioDeviceEventCallback callback, void* user) {
  if (!callback) {
    callback_ = nullptr;
    user_ = user;
    ++generation_;
    return HALVO_SUCCESS;
  }
  AudioDeviceSnapshot next;
  const int code = AudioDeviceSnapshot::take(&next);
  if (code != HALVO_SUCCESS) return code;
  callback_ = callback;
  user_ = user;
  const uint64_t generation = ++generation_;
  snapshot_ = std::move(next);
  deliverEvents(diffAudioSnapshots(AudioDeviceSnapshot(), snapshot_, true), generation);
  return HALVO_SUCCESS;
}

void AudioDeviceWorker::deliverEvents(const std::vector<AudioDeviceEventRecord>& events,
                                      uint64_t generation) {
  for (const AudioDeviceEventRecord& record : events) {
    if (!callback_ || generation_ != generation) return;
    HalvoAudioDeviceEvent event{};
    event.kind = record.kind;
    event.device_id = record.id.c_str();
    event.name = record.name.c_str();
    event.is_capture = record.isCapture ? 1 : 0;
    event.state = record.state;
    event.role = record.role;
    try {
      callback_(user_, &event);
    } catch (...) {
    }
  }
}

int AudioDeviceWorker::startTest(bool capture, const std::string& requestedId, float volume) {
  TestState& test = tests_[capture ? kCapture : kRender];
  if (test.running) return HALVO_ERROR_INVALID_STATE;
  std::string deviceId = requestedId;
  if (deviceId.empty()) {
    const int code = defaultEndpointId(capture, false, &deviceId);
    if (code != HALVO_SUCCESS) {
      test.reset("");
      test.status = code;
      return code;
    }
  }
  AudioDeviceSnapshot snapshot;
  const int taken = AudioDeviceSnapshot::take(&snapshot);
  if (taken != HALVO_SUCCESS) return taken;
  auto endpoint = snapshot.endpoints.find({capture, deviceId});
  if (endpoint == snapshot.endpoints.end() || endpoint->second.state != 1) {
    test.reset(deviceId);
    test.status = notFound(capture);
    return test.status;
  }
  test.reset(deviceId);
  int code = HALVO_SUCCESS;
  if (capture) {
    microphone_ = std::make_unique<internal::MicrophoneAudioSource>();
    microphone_->setAudioFrameCallback([&test](const AudioFrame& frame) {
      const int n = frame.samplesPerChannel, c = frame.channels;
      if (!frame.samples || n < 1 || c < 1) return;
      float peak = 0;
      double sum = 0;
      for (int i = 0; i < n * c; ++i) {
        const float x = frame.samples[i] / 32768.0f;
        peak = std::max(peak, std::fabs(x));
        sum += static_cast<double>(x) * x;
      }
      test.peak = peak;
      test.rms = static_cast<float>(std::sqrt(sum / (n * c)));
      test.frames += n;
      test.lastActivityMs = nowMs();
    });
    microphone_->setErrorCallback([this, &test](AudioSourceError error, const std::string&) {
      if (error == AUDIO_SOURCE_ERROR_NONE) return;
      test.status = error == AUDIO_SOURCE_ERROR_ACCESS_DENIED ? HALVO_ERROR_PERMISSION_DENIED
                                                               : HALVO_ERROR_INTERNAL;
      wake();
    });
    AudioSourceConfig config;
    config.type = AUDIO_SOURCE_MICROPHONE;
    config.deviceId = deviceId;
    config.sampleRate = 48000;
    config.channels = 1;
    config.bitsPerSample = 16;
    if (microphone_->initialize(config) != 0 || microphone_->start() != 0) {
      code = microphone_->lastError() == AUDIO_SOURCE_ERROR_ACCESS_DENIED
                 ? HALVO_ERROR_PERMISSION_DENIED
                 : HALVO_ERROR_INTERNAL;
      microphone_->stop();
      microphone_->release();
      microphone_.reset();
    }
  } else {
    output_ = internal::createWasapiAudioOutput("AudioDeviceTest");
    if (!output_) {
      test.status = HALVO_ERROR_NOT_SUPPORTED;
      return HALVO_ERROR_NOT_SUPPORTED;
    }
    int index = -1;
    for (int i = 0; i < output_->deviceCount(); ++i) {
      std::string id;
      if (output_->deviceInfo(static_cast<uint16_t>(i), nullptr, &id, nullptr) &&
          id == deviceId) {
        index = i;
        break;
      }
    }
    tonePhase_ = 0;
    toneVolume_ = volume;
    bool opened = false;
    if (index >= 0) {
      opened = output_->start(index, [this](int16_t* buffer, int frames, int channels) {
        renderTone(buffer, frames, channels);
      });
    }
    if (opened) outputSampleRate_ = output_->sampleRate();
    if (!opened || outputSampleRate_ <= 0 || !output_->play()) {
      code = index < 0 ? HALVO_ERROR_SPEAKER_NOT_FOUND : HALVO_ERROR_INTERNAL;
      output_->stop();
      output_.reset();
    }
  }
  if (code != HALVO_SUCCESS) {
    test.running = false;
    if (test.status == 0) test.status = code;
    return code;
  }
  test.running = true;
  return HALVO_SUCCESS;
}

void AudioDeviceWorker::renderTone(int16_t* buffer, int frames, int channels) {
  const float volume = toneVolume_;
  const double step = 2 * M_PI * 440 / outputSampleRate_.load();
  for (int i = 0; i < frames; ++i) {
    const auto value = static_cast<int16_t>(std::sin(tonePhase_) * volume * 32767);
    for (int c = 0; c < channels; ++c) buffer[i * channels + c] = value;
    tonePhase_ += step;
    if (tonePhase_ >= 2 * M_PI) tonePhase_ -= 2 * M_PI;
  }
  TestState& test = tests_[kRender];
  test.peak = volume;
  test.rms = volume * 0.70710677f;
  test.frames += frames;
  test.lastActivityMs = nowMs();
}

void AudioDeviceWorker::stopTestNow(bool capture) {
  if (capture) {
    if (microphone_) {
      microphone_->stop();
      microphone_->release();
      microphone_.reset();
    }
  } else if (output_) {
    output_->stop();
    output_.reset();
  }
  tests_[capture ? kCapture : kRender].running = false;
}

int AudioDeviceWorker::stopTest(bool capture) {
  stopTestNow(capture);
  return HALVO_SUCCESS;
}

void AudioDeviceWorker::testStatus(bool capture, HalvoAudioDeviceTestStatus* out) const {
  const TestState& test = tests_[capture ? kCapture : kRender];
  *out = HalvoAudioDeviceTestStatus{};
  out->running = test.running ? 1 : 0;
  out->peak = test.peak;
  out->rms = test.rms;
  out->frames = test.frames;
  out->status = test.status;
}

int AudioDeviceWorker::setDefaultDevice(bool capture, int mode) {
  std::string id;
  if (mode == 2) {
    const int code = defaultEndpointId(capture, true, &id);
    if (code != HALVO_SUCCESS) return code;
  }
  AudioDeviceSelection& selection = AudioDeviceSelection::instance();
  const AudioDeviceSelection::Status status =
      capture ? selection.setRecordingDevice(id, mode == 2)
              : selection.setPlaybackDevice(id, mode == 2);
  switch (status) {
    case AudioDeviceSelection::kApplied:
      return HALVO_SUCCESS;
    case AudioDeviceSelection::kUnknownDevice:
      return notFound(capture);
    case AudioDeviceSelection::kMuted:
      return capture ? HALVO_ERROR_MICROPHONE_MUTED_BY_SYSTEM : HALVO_ERROR_SPEAKER_MUTED_BY_SYSTEM;
    default:
      return HALVO_ERROR_INTERNAL;
  }
}

}  // namespace halvo::capi
