#ifndef HALVO_PREVIEW_PLAYER_H_
#define HALVO_PREVIEW_PLAYER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "halvo/audio_frame.h"
#include "halvo/video_frame.h"
#include "tovrela_export.h"

namespace halvo {

struct RendererDeviceInfo;

struct PreviewPlayerConfig {
  uintptr_t window = 0;  // X11 window id; 0 = no video
  bool videoEnabled = true;
  bool audioEnabled = true;
  bool mirror = false;
  int32_t scaleMode = 0;
  std::string audioDeviceId;  // output endpoint; empty = the system default
};

// Local playback of one stream: video frames go to the window's shared renderer, PCM to an own
// paced audio player. Lifecycle calls come from the owner's thread; frames and PCM may arrive on
// any thread. The order of the virtual operations is part of the exported class interface.
class TOVRELA_API IPreviewPlayer : public IAudioFrameSink {
 public:
  enum State : int32_t { kIdle = 0, kReady = 1, kPlaying = 2, kPaused = 3 };

  // 0 on success (also when already initialised or when only the audio path failed), -1 when
  // the window has no renderer.
  virtual int initialize(const PreviewPlayerConfig& config) = 0;
  virtual void release() = 0;
  virtual bool isInitialized() const = 0;
  virtual int play() = 0;
  virtual void stop() = 0;
  virtual void pause() = 0;
  virtual void resume() = 0;
  virtual bool isPlaying() const = 0;
  virtual int state() const = 0;

  virtual void renderVideoFrame(const std::shared_ptr<IVideoFrame>& frame) = 0;
  // Frames the renderer reports as rendered, kept monotonic across its restarts; -1 until known.
  virtual int64_t renderedPosition() const = 0;
  virtual void setRotation(int degrees) = 0;
  virtual void setMirror(bool mirror) = 0;
  virtual bool mirror() const = 0;
  virtual void setScaleMode(int mode) = 0;
  virtual int scaleMode() const = 0;
  virtual void clearVideo() = 0;
  virtual RendererDeviceInfo* sharedDevice() = 0;

  // `frame.rateFactor` <= 0 plays at the playback rate.
  virtual void pushAudioFrame(const AudioFrame& frame) = 0;
  // Called on the audio device's thread with the media time being heard now, in seconds.
  virtual void setAudibleClockCallback(std::function<void(double seconds)> callback) = 0;
  virtual void flushAudio() = 0;
  virtual void reservedOperation1() = 0;
  virtual void reservedOperation2() = 0;
  virtual void setPlaybackRate(double rate) = 0;
  virtual int setAudioDevice(const std::string& id) = 0;
  virtual void setVolume(float volume) = 0;
  virtual float volume() const = 0;
  virtual void setMuted(bool muted) = 0;
  virtual bool isMuted() const = 0;
  virtual void setStateCallback(std::function<void(int state)> callback) = 0;
  virtual void setSecondaryCallback(std::function<void()> callback) = 0;
  virtual uintptr_t window() const = 0;
};

TOVRELA_API std::unique_ptr<IPreviewPlayer> createPreviewPlayer();

}  // namespace halvo

#endif  // HALVO_PREVIEW_PLAYER_H_
