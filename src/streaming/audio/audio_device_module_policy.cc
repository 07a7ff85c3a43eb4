// The microphone and desktop-audio policy of LoopbackAudioDeviceModule: opening and closing the
// capture device on the app's request, muting, failure listeners and the recorded level.

#include "rtc_base/logging.h"
#include "streaming/audio/loopback_audio_device_module.h"

namespace halvo::internal {
namespace {

constexpr char kTag[] = "LoopbackADM/policy";
constexpr char kModuleTag[] = "SwitchableADM";

int flag(bool value) { return value ? 1 : 0; }

}  // namespace

void LoopbackAudioDeviceModule::setMicrophoneEnabled(bool enable) {
  // exchange() gives the old value, so repeating a setting does nothing. The new value stays
  // stored even if the device then fails to open.
  if (microphoneEnabled_.exchange(enable) == enable) return;
  RTC_LOG(LS_INFO) << kTag << ": setMicrophoneEnabled " << flag(enable)
                   << " (recordingSession=" << flag(recordingSession_)
                   << " initialized=" << flag(initialized_) << ")";
  // Without a recording session or before initialisation, enabling only records the wish and the
  // device is not opened.
  const bool wantOpen = enable && recordingSession_ && initialized_;
  if (setPlatformCaptureOpen(wantOpen)) {
    // Code 0 clears an earlier failure and tells the listeners; with none outstanding it is
    // silent.
    if (wantOpen) reportMicrophoneFailure(0, "microphone opened");
    return;
  }
  RTC_LOG(LS_WARNING) << kTag << ": platform failed to " << (wantOpen ? "open" : "close")
                      << " the microphone";
  // A failure already on record keeps its code: after a code 3, say, this general 7 is not
  // reported over it.
  if (wantOpen && microphoneFailure_ == 0) {
    reportMicrophoneFailure(7, "failed to open the microphone device");
  }
}

void LoopbackAudioDeviceModule::setDesktopAudioEnabled(bool enable) {
  if (desktopAudioEnabled_.exchange(enable) == enable) return;
  RTC_LOG(LS_INFO) << kTag << ": setDesktopAudioEnabled " << flag(enable)
                   << " (recordingSession=" << flag(recordingSession_)
                   << " initialized=" << flag(initialized_) << ")";
  // Turning desktop audio off must not cut a live microphone: with enable false and the microphone
  // on during a session, wantOpen stays true and the capture runs on. A failure here is only
  // logged; microphone listeners hear nothing.
  const bool wantOpen = (enable || microphoneEnabled_) && recordingSession_ && initialized_;
  if (!setPlatformCaptureOpen(wantOpen)) {
    RTC_LOG(LS_WARNING) << kTag << ": platform failed to " << (wantOpen ? "open" : "close")
                        << " desktop audio capture";
  }
}

void LoopbackAudioDeviceModule::setMicrophoneMuted(bool muted) {
  if (microphoneMuted_.exchange(muted) == muted) return;
  RTC_LOG(LS_INFO) << kTag << ": setMicrophoneMuted " << flag(muted) << " (device stays open)";
  // Muting works through the volumes alone, so unmuting needs no device start that could fail.
  reapplyModeVolumes();
}

bool LoopbackAudioDeviceModule::setPlatformCaptureOpen(bool open) {
  webrtc::MutexLock lock(&captureMutex_);
  // Without a capture chain there is nothing to close, so closing succeeds and opening fails.
  if (!chain_) return !open;
  if (open) {
    if (chain_->isRunning()) return true;
    const int result = chain_->start();
    // Applied after each start, whatever its result; captureMutex_ is already held here.
    applyModeVolumesLocked();
    RTC_LOG(LS_INFO) << kModuleTag << ": microphone opened on app request, result=" << result;
    return result == 0;
  }
  // A running preview keeps the capture going, and the close request still counts as successful.
  if (chain_->isRunning() && !previewRunning_) {
    chain_->stop();
    RTC_LOG(LS_INFO) << kModuleTag << ": microphone closed on app request";
  }
  return true;
}

void LoopbackAudioDeviceModule::reportMicrophoneFailure(int code, const std::string& message) {
  // Only a change of code is passed on: 7, 7, 0 gives one failure and one recovery.
  if (microphoneFailure_.exchange(code) == code) return;
  if (code != 0) {
    RTC_LOG(LS_WARNING) << kTag << ": microphone capture FAILED (" << code << ") " << message;
  } else {
    RTC_LOG(LS_WARNING) << kTag << ": microphone capture recovered";
  }
  // Listeners are called on a copy, outside listenerMutex_, so here they can add or remove
  // listeners without a deadlock.
  std::vector<std::pair<uint64_t, FailureListener>> copies;
  {
    webrtc::MutexLock lock(&listenerMutex_);
    copies = listeners_;
  }
  for (auto& [key, listener] : copies) listener(code, message);
}

void LoopbackAudioDeviceModule::addMicrophoneFailureListener(uint64_t key,
                                                             FailureListener listener) {
  // Key 0 and empty listeners are ignored; a key already present gets its listener replaced, not a
  // second entry.
  if (key == 0 || !listener) return;
  int failure;
  {
    webrtc::MutexLock lock(&listenerMutex_);
    auto it = std::find_if(listeners_.begin(), listeners_.end(),
                           [key](const auto& entry) { return entry.first == key; });
    if (it != listeners_.end()) {
      it->second = std::move(listener);
    } else {
      listeners_.emplace_back(key, std::move(listener));
    }
    failure = microphoneFailure_;
  }
  // A listener that arrives during a failure learns of it at once instead of waiting for the next
  // change. It is looked up again by key because the lock was released in between; if it was
  // removed meanwhile, nothing is called.
  if (failure != 0) {
    // Called under the listener lock: a listener must not add or remove listeners from here.
    webrtc::MutexLock lock(&listenerMutex_);
    for (auto& [entryKey, entry] : listeners_) {
      if (entryKey == key) {
        entry(failure, "microphone capture is currently unavailable");
        break;
      }
    }
  }
}

void LoopbackAudioDeviceModule::removeMicrophoneFailureListener(uint64_t key) {
  // Waits for a call that addMicrophoneFailureListener is making under this lock. An unknown key
  // changes nothing.
  webrtc::MutexLock lock(&listenerMutex_);
  listeners_.erase(std::remove_if(listeners_.begin(), listeners_.end(),
                                  [key](const auto& entry) { return entry.first == key; }),
                   listeners_.end());
}

double LoopbackAudioDeviceModule::recordedPeakLevel() const {
  // Loaded once, so the null check and the call use the same pointer.
  WebRtcRecordedAudioSink* sink = sinkForFrames_.load();
  return sink ? static_cast<double>(sink->peakLevel()) : 0.0;
}

}  // namespace halvo::internal
