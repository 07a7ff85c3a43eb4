#ifndef TOVRELA_SRC_PLATFORM_LINUX_AUDIO_WASAPI_MICROPHONE_CAPTURER_H_
#define TOVRELA_SRC_PLATFORM_LINUX_AUDIO_WASAPI_MICROPHONE_CAPTURER_H_

// Captures one microphone, backed by a PulseAudio record stream on a source (S16LE 48000/2, the
// server converts). initialize picks the source; the stream is connected by startCapture and
// disconnected by stopCapture, so a capturer that is not capturing records nothing. The audio goes to the callback in 10 ms packets at the pace of the audio, as
// WASAPI's device periods come, however the source hands it to the server (AudioPacketPacer).
// The stream is not allowed to move (PA_STREAM_DONT_MOVE), so removing the
// device ends it and the owner hears of it once through the stream-lost callback. In
// communications mode the stream carries media.role=phone and asks the server not to put its
// own echo canceller in front (filter.suppress=echo-cancel); the library runs its own.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/audio/audio_capture_config.h"
#include "platform/linux/audio/audio_packet_pacer.h"
#include "platform/linux/audio/pulse_connection.h"
#include "platform/linux/gpu/hresult.h"
#include "rtc_base/synchronization/mutex.h"
#include "rtc_base/thread_annotations.h"

namespace halvo::internal {

// The device is gone (AUDCLNT_E_DEVICE_INVALIDATED).
inline constexpr HRESULT AUDCLNT_E_DEVICE_INVALIDATED = static_cast<HRESULT>(0x88890004u);

// Owned by one thread (initialize, start/stop, release, setters); the capture thread "halvo-mic"
// owns the PulseAudio objects while capturing and calls the audio callback while holding its
// mutex, so the callback must not call back into the capturer.
class WasapiMicrophoneCapturer {
 public:
  using StreamLostCallback = std::function<void(const std::string& reason)>;

  static std::unique_ptr<WasapiMicrophoneCapturer> create();
  ~WasapiMicrophoneCapturer();
  WasapiMicrophoneCapturer(const WasapiMicrophoneCapturer&) = delete;
  WasapiMicrophoneCapturer& operator=(const WasapiMicrophoneCapturer&) = delete;

  // 0 done (or already initialized), -1 failure (`lastError` says E_ACCESSDENIED when refused).
  int initialize(const AudioCaptureConfig& config);
  void setAudioCallback(AudioCaptureCallback callback);
  void setStreamLostCallback(StreamLostCallback callback);
  // The server offers no per-stream echo reference; the id is only kept.
  void setEchoReferenceDevice(const std::string& id);
  // 0 started (or already running), -1 not initialized or the stream would not start.
  int startCapture();
  int stopCapture();
  void release();

  int sampleRate() const { return sampleRate_; }
  int channels() const { return channels_; }
  HRESULT lastError() const { return lastError_; }
  bool driverAecActive() const { return driverAecActive_; }
  // The source the stream records (after initialize).
  const std::string& deviceName() const { return sourceName_; }

 private:
  WasapiMicrophoneCapturer() = default;
  // The record stream exists only while capturing: a stream connected to a source, even corked,
  // is a recording in the sound server's and the desktop's eyes.
  bool openStream();
  void closeStream();
  void captureThread();
  // Hands every due packet to the callback.
  void deliverDuePackets();
  void reportStreamLost(const std::string& reason);
  static void onRead(pa_stream* stream, size_t bytes, void* self);
  static void onStreamState(pa_stream* stream, void* self);

  std::unique_ptr<PulseConnection> connection_;
  pa_stream* stream_ = nullptr;
  std::string sourceName_;
  int sampleRate_ = 48000;
  int channels_ = 2;
  HRESULT lastError_ = 0;
  bool driverAecActive_ = false;
  bool communicationsMode_ = false;
  bool rawMode_ = false;
  std::atomic<bool> initialized_{false};
  std::atomic<bool> capturing_{false};
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> streamLost_{false};

  webrtc::Mutex callbackMutex_;
  AudioCaptureCallback callback_ RTC_GUARDED_BY(callbackMutex_);
  webrtc::Mutex lostMutex_;
  StreamLostCallback lostCallback_ RTC_GUARDED_BY(lostMutex_);
  webrtc::Mutex echoMutex_;
  std::string echoReferenceId_ RTC_GUARDED_BY(echoMutex_);
  std::vector<int16_t> conversion_;
  // Touched by the thread that iterates the connection: the capture thread while capturing.
  AudioPacketPacer pacer_;
  std::thread thread_;
};

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_PLATFORM_LINUX_AUDIO_WASAPI_MICROPHONE_CAPTURER_H_
