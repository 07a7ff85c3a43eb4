#ifndef TOVRELA_SRC_PLATFORM_LINUX_AUDIO_WASAPI_LOOPBACK_CAPTURER_H_
#define TOVRELA_SRC_PLATFORM_LINUX_AUDIO_WASAPI_LOOPBACK_CAPTURER_H_

// Captures what the computer plays, backed by PulseAudio. Endpoint loopback records the monitor
// of a sink (the default sink unless a render endpoint is named). Process loopback records one
// per-stream monitor (pa_stream_set_monitor_stream) for every sink input of the default sink
// whose client process lies outside this process's tree, and sums them every 10 ms, so the
// library's own playback is not captured back. Both follow the default sink and rebuild after a
// failed stream. After 100 ms without data a 10 ms silent block follows every 10 ms. The streams
// exist only while capturing (startCapture opens them, stopCapture closes them): a connected
// stream, even corked, is a recording in the sound server's and the desktop's eyes.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/audio/audio_capture_config.h"
#include "platform/linux/audio/pulse_connection.h"
#include "rtc_base/synchronization/mutex.h"
#include "rtc_base/thread_annotations.h"

namespace halvo::internal {

// True when `pid` is this process or one of its descendants (walks the /proc parent chain).
bool isInOwnProcessTree(pid_t pid);

// Owned by one thread (initialize, start/stop, release, setters); the capture thread
// "halvo-loopback" owns the PulseAudio objects while capturing and calls the audio callback
// without holding a lock, so a replaced callback may get one more block.
class WasapiLoopbackCapturer {
 public:
  static std::unique_ptr<WasapiLoopbackCapturer> create();
  ~WasapiLoopbackCapturer();
  WasapiLoopbackCapturer(const WasapiLoopbackCapturer&) = delete;
  WasapiLoopbackCapturer& operator=(const WasapiLoopbackCapturer&) = delete;

  // 0 done (or already initialized), -1 no sound server, -2 no render endpoint.
  int initialize(const AudioCaptureConfig& config);
  void setAudioCallback(AudioCaptureCallback callback);
  void setVolume(float volume);
  // 0 started (or already running), -1 not initialized, -2 the stream would not start.
  int startCapture();
  int stopCapture();
  void release();

  // A named sink gets endpoint loopback of that sink (the library's own playback included).
  // Takes effect at the next initialize.
  void setRenderEndpointId(const std::string& id) { renderEndpointId_ = id; }

  int sampleRate() const { return sampleRate_; }
  int channels() const { return channels_; }
  int bitsPerSample() const { return bitsPerSample_; }
  bool isInitialized() const { return initialized_; }
  bool isCapturing() const { return capturing_; }
  bool isProcessLoopback() const { return processLoopback_; }

 private:
  struct InputStream {
    pa_stream* stream = nullptr;
    std::deque<int16_t> fifo;
    bool dead = false;
    // Its monitor has handed over sound; until then it has no part in the mix.
    bool heard = false;
  };

  WasapiLoopbackCapturer();
  void captureThread();
  // Looks up the named sink, else the current default one; false when there is none.
  bool findSink();
  // Opens the streams on that sink; false when none could be opened.
  bool openStreams();
  bool openProcessStreams();
  void closeStreams();
  pa_stream* newMonitorStream(uint32_t sinkInput, const char* name);
  void addSinkInput(const pa_sink_input_info& info);
  void drain(pa_stream* stream);
  void deliver(const int16_t* samples, int frames, int64_t timestampNs);
  bool mixInputs();
  void handlePendingWork();

  static void onRead(pa_stream* stream, size_t bytes, void* self);
  static void onStreamState(pa_stream* stream, void* self);
  static void onEvent(pa_context* context, pa_subscription_event_type_t type, uint32_t index,
                      void* self);

  std::unique_ptr<PulseConnection> connection_;
  std::string renderEndpointId_;
  std::string sinkName_;
  uint32_t sinkIndex_ = PA_INVALID_INDEX;
  pa_stream* monitorStream_ = nullptr;
  std::map<uint32_t, InputStream> inputs_;

  AudioCaptureConfig config_;
  int sampleRate_ = 48000;
  int channels_ = 2;
  int bitsPerSample_ = 16;
  std::atomic<bool> initialized_{false};
  std::atomic<bool> capturing_{false};
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> processLoopback_{false};
  std::atomic<float> volume_{1.0f};

  // Work noticed inside PulseAudio callbacks, done by the loop outside dispatch.
  bool rebuildStreams_ = false;
  bool checkDefaults_ = false;
  std::set<uint32_t> checkInputs_;
  bool delivered_ = false;
  bool reportedLostServer_ = false;
  int64_t nextReconnectNs_ = 0;

  webrtc::Mutex callbackMutex_;
  AudioCaptureCallback callback_ RTC_GUARDED_BY(callbackMutex_);
  std::vector<int16_t> conversion_;
  std::vector<int32_t> mix_;
  std::thread thread_;
};

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_PLATFORM_LINUX_AUDIO_WASAPI_LOOPBACK_CAPTURER_H_
