/*
 * Declares a preview player that shows video frames in a window and plays audio frames, with its
 * lifecycle held in one state value. Queries such as isPlaying, volume and renderedPosition read
 * atomics, so they never wait for mutex_, which protects the renderer lease, the audio player and
 * the settings around them. The app's callbacks have a separate lock. A caller initializes first,
 * then plays, and isInitialized holds for every state but kIdle.
 */
#ifndef TOVRELA_SRC_STREAMING_PULL_PREVIEW_PLAYER_IMPL_H_
#define TOVRELA_SRC_STREAMING_PULL_PREVIEW_PLAYER_IMPL_H_

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "halvo/preview_player.h"
#include "platform/desktop/renderer_lease.h"
#include "streaming/audio/audio_render_player.h"

namespace halvo::internal {

// The preview player: the window's shared renderer through a lease, and an own audio render
// player on a PulseAudio render device. The renderer and the audio player are swapped only by
// the owner's thread under mutex_; frame threads use copies of them taken under it.
class PreviewPlayerImpl final : public IPreviewPlayer {
 public:
  PreviewPlayerImpl();
  ~PreviewPlayerImpl() override;
  PreviewPlayerImpl(const PreviewPlayerImpl&) = delete;
  PreviewPlayerImpl& operator=(const PreviewPlayerImpl&) = delete;

  // A frame arriving through the sink interface takes the same path as one pushed directly, so
  // both entries obey the same rules.
  void onAudioFrame(const AudioFrame& frame) override { pushAudioFrame(frame); }
  std::string sinkName() const override { return "PreviewPlayer"; }
  // Ready means playing. A player that is initialized but in any state other than kPlaying still
  // reads as not ready.
  bool isReady() const override { return state_ == kPlaying; }

  int initialize(const PreviewPlayerConfig& config) override;
  void release() override;
  bool isInitialized() const override { return state_ != kIdle; }
  int play() override;
  void stop() override;
  void pause() override;
  void resume() override;
  bool isPlaying() const override { return state_ == kPlaying; }
  int state() const override { return state_; }

  void renderVideoFrame(const std::shared_ptr<IVideoFrame>& frame) override;
  int64_t renderedPosition() const override { return position_; }
  void setRotation(int degrees) override;
  void setMirror(bool mirror) override;
  bool mirror() const override;
  void setScaleMode(int mode) override;
  int scaleMode() const override;
  void clearVideo() override;
  RendererDeviceInfo* sharedDevice() override;

  void pushAudioFrame(const AudioFrame& frame) override;
  void setAudibleClockCallback(std::function<void(double seconds)> callback) override;
  void flushAudio() override;
  void reservedOperation1() override {}
  void reservedOperation2() override {}
  void setPlaybackRate(double rate) override;
  int setAudioDevice(const std::string& id) override;
  void setVolume(float volume) override;
  float volume() const override { return volume_; }
  void setMuted(bool muted) override;
  bool isMuted() const override { return muted_; }
  void setStateCallback(std::function<void(int state)> callback) override;
  void setSecondaryCallback(std::function<void()> callback) override;
  uintptr_t window() const override;

 private:
  // Returns an owning pointer, so the object stays alive for the caller even when the member is
  // replaced during its use.
  std::shared_ptr<IVideoRenderer> renderer() const;
  std::shared_ptr<AudioRenderPlayer> audio() const;
  void setState(int state);
  void applyVolume(AudioRenderPlayer& player) const;
  void releaseLocked();

  // Atomic because the inline getters above read these four without taking mutex_.
  std::atomic<int> state_{kIdle};
  std::atomic<float> volume_{1.0f};
  std::atomic<bool> muted_{false};
  // Reads as -1 until a first position has been stored.
  std::atomic<int64_t> position_{-1};

  mutable std::mutex mutex_;  // guards everything below up to the callback lock
  uintptr_t window_ = 0;
  bool videoEnabled_ = false;
  bool audioEnabled_ = false;
  bool mirror_ = false;
  int scaleMode_ = 0;
  std::string deviceId_;
  RendererLease lease_;
  std::shared_ptr<AudioRenderPlayer> audio_;
  std::function<void(double)> audibleClock_;
  int64_t positionOffset_ = 0;
  int64_t lastRawPosition_ = 0;

  std::mutex callbackMutex_;  // guards the two callbacks
  std::function<void(int)> stateCallback_;
  std::function<void()> secondaryCallback_;
};

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_STREAMING_PULL_PREVIEW_PLAYER_IMPL_H_
