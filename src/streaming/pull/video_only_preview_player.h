/*
 * Answers the preview player interface with fixed values and empty bodies, holding no state, so
 * calls may come in any order. None of the methods here takes a video frame; that part is left to
 * the base class or a subclass.
 */
#ifndef TOVRELA_SRC_STREAMING_PULL_VIDEO_ONLY_PREVIEW_PLAYER_H_
#define TOVRELA_SRC_STREAMING_PULL_VIDEO_ONLY_PREVIEW_PLAYER_H_

#include <cstdint>
#include <functional>
#include <string>

#include "halvo/preview_player.h"

namespace halvo {

// A preview player that only takes video frames, for pullers whose pictures go somewhere other
// than a window of its own: the lifecycle succeeds, audio and settings do nothing.
class VideoOnlyPreviewPlayer : public IPreviewPlayer {
 public:
  int initialize(const PreviewPlayerConfig&) override { return 0; }
  void release() override {}
  bool isInitialized() const override { return true; }
  int play() override { return 0; }
  void stop() override {}
  void pause() override {}
  void resume() override {}
  bool isPlaying() const override { return true; }
  // Stays kPlaying even before initialize and after stop or release, so callers cannot use it to
  // follow the lifecycle.
  int state() const override { return kPlaying; }
  // A negative value means no render counter; RtmpPuller::updatePeriodStats then works out the
  // render rate from its displayed pictures.
  int64_t renderedPosition() const override { return -1; }
  void setRotation(int) override {}
  void setMirror(bool) override {}
  bool mirror() const override { return false; }
  void setScaleMode(int) override {}
  int scaleMode() const override { return 0; }
  void clearVideo() override {}
  // Callers must be ready for null here, and for a window handle of 0 below.
  RendererDeviceInfo* sharedDevice() override { return nullptr; }
  void pushAudioFrame(const AudioFrame&) override {}
  void setAudibleClockCallback(std::function<void(double)>) override {}
  void flushAudio() override {}
  void reservedOperation1() override {}
  void reservedOperation2() override {}
  void setPlaybackRate(double) override {}
  int setAudioDevice(const std::string&) override { return 0; }
  void setVolume(float) override {}
  float volume() const override { return 1.0f; }
  void setMuted(bool) override {}
  bool isMuted() const override { return false; }
  // The callback is dropped, so no state change is ever reported through it.
  void setStateCallback(std::function<void(int)>) override {}
  void setSecondaryCallback(std::function<void()>) override {}
  uintptr_t window() const override { return 0; }
  void onAudioFrame(const AudioFrame&) override {}
  bool isReady() const override { return true; }
};

}  // namespace halvo

#endif  // TOVRELA_SRC_STREAMING_PULL_VIDEO_ONLY_PREVIEW_PLAYER_H_
