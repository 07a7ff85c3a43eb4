#ifndef TOVRELA_SRC_ENGINE_GROUP_SESSION_INTERNALS_H_
#define TOVRELA_SRC_ENGINE_GROUP_SESSION_INTERNALS_H_

// Nested types of GroupSessionController shared by its source files.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/group_session_controller.h"
#include "halvo/preview_player.h"
#include "streaming/pull/video_only_preview_player.h"
#include "streaming/puller_interface.h"
#include "streaming/pusher_interface.h"

namespace halvo {

// The current remote-video-frame callback, shared by the controller and every player: players
// read it on each frame, so a callback installed after a participant was added still reaches it.
struct GroupSessionController::FrameCallbackHub {
  // Null when no callback is installed; read and replaced with atomic loads and stores.
  std::shared_ptr<const RemoteVideoFrameCallback> callback;

  std::shared_ptr<const RemoteVideoFrameCallback> load() const { return std::atomic_load(&callback); }
  void store(std::shared_ptr<const RemoteVideoFrameCallback> next) { std::atomic_store(&callback, std::move(next)); }
};

// Receives one participant's decoded video from its slot or its own connection and hands it to
// the engine's frame callback and to the window renderer the engine attached. Never takes the
// controller lock.
class GroupSessionController::VideoRendererPlayer final : public VideoOnlyPreviewPlayer {
 public:
  VideoRendererPlayer(std::string userId, std::shared_ptr<FrameCallbackHub> callbacks);

  // Null detaches; the renderer that was attached.
  std::shared_ptr<IVideoRenderer> swapRenderer(std::shared_ptr<IVideoRenderer> renderer);
  int64_t framesSeen() const { return framesSeen_.load(); }

  void renderVideoFrame(const std::shared_ptr<IVideoFrame>& frame) override;
  void stop() override { swapRenderer(nullptr); }
  std::string sinkName() const override { return "PreviewPlayer"; }
  bool isPlaying() const override { return false; }
  int state() const override { return kReady; }

 private:
  const std::string userId_;
  const std::shared_ptr<FrameCallbackHub> callbacks_;
  std::shared_ptr<IVideoRenderer> renderer_;  // atomic access only
  std::atomic<int> lastWidth_{0};
  std::atomic<int> lastHeight_{0};
  std::atomic<int64_t> frameCount_{0};
  std::atomic<int64_t> framesSeen_{0};
};

// Turns a pusher's reports into the uplink state and the camera errors.
class GroupSessionController::PublishListener final : public internal::IPusherListener {
 public:
  explicit PublishListener(GroupSessionController* owner) : owner_(owner) {}
  void onStateUpdate(StreamingState state, const std::string&, const internal::StreamingExtras&) override {
    owner_->onPublisherState(state);
  }
  void onError(const StreamingError& error) override { owner_->onPublisherError(error); }

 private:
  GroupSessionController* const owner_;
};

// Turns a subscription connection's state and error events into remote stream states.
class GroupSessionController::SubscribeListener final : public internal::IPullerListener {
 public:
  SubscribeListener(GroupSessionController* owner, std::string userId) : owner_(owner), userId_(std::move(userId)) {}
  void onStateChanged(PullState state, const std::string& message, const internal::PullExtras& extras) override;
  void onError(const StreamingError& error) override;

 private:
  GroupSessionController* const owner_;
  const std::string userId_;
  std::atomic<bool> failurePending_{false};
};

struct GroupSessionController::ParticipantRecord {
  std::string userId;
  std::string playUrl;
  std::string vhost;
  int bigSlot = -1;
  int streamTypePreference = -1;  // -1 follow the default, 0 big, 1 small
  int smallSlot = -1;
  bool onSmallStream = false;
  int lowStreamAvailable = 0;
  bool receiveAudio = true;
  bool receiveVideo = true;
  bool publishing = false;
  int appliedVideoReceive = -1;
  int appliedAudioReceive = -1;
  int64_t lastBigCounter = -1;
  int64_t lastSmallCounter = -1;
  bool smallStreamFlowing = false;
  // The listener outlives the puller that reports to it.
  std::unique_ptr<SubscribeListener> listener;
  std::unique_ptr<GroupSubscriber> puller;
  std::shared_ptr<VideoRendererPlayer> player;
};

// `url` with its "token" and "key" values masked, for logs.
std::string groupLogUrl(const std::string& url);

}  // namespace halvo

#endif  // TOVRELA_SRC_ENGINE_GROUP_SESSION_INTERNALS_H_
