/*
 * Adapts internal::WhipPusher to the GroupPublisher interface, so that callers can hold a
 * publisher without naming the pusher type. Each override forwards to the one pusher held by value
 * and hands back its result unchanged; no checks, locks or state are added on the way. The two
 * factory functions at the end are how other code makes one, since the class sits in an unnamed
 * namespace.
 */
#include <utility>

#include "engine/group_media_links.h"
#include "streaming/whip/whip_pusher.h"

namespace halvo {
namespace {

class WhipGroupPublisher final : public GroupPublisher {
 public:
  WhipGroupPublisher() = default;
  explicit WhipGroupPublisher(internal::WhipPusher::Dependencies dependencies) : pusher_(std::move(dependencies)) {}
  // The body runs before pusher_ is destroyed, so the pusher's own teardown already finds its
  // listener null.
  ~WhipGroupPublisher() override { pusher_.listener = nullptr; }

  // The pointer is borrowed: it is stored as given and stays set until it is replaced, cleared
  // with null or the publisher is destroyed.
  void setListener(internal::IPusherListener* listener) override { pusher_.listener = listener; }
  bool initialize(const StreamingConfig& config) override { return pusher_.initialize(config); }
  void release() override { pusher_.release(); }
  bool startPreview(uintptr_t view) override { return pusher_.startPreview(view); }
  bool startPush(const std::string& url, const std::string& tcUrl) override { return pusher_.startPush(url, tcUrl); }
  void stopPush() override { pusher_.stopPush(); }
  void setPreviewScaleMode(int mode) override { pusher_.setPreviewScaleMode(mode); }
  bool pushExternalFrame(const std::shared_ptr<IVideoFrame>& frame) override { return pusher_.pushExternalFrame(frame); }
  void setAudioEnabled(bool enabled) override { pusher_.setAudioEnabled(enabled); }
  void setVideoBitrateKbps(int kbps) override { pusher_.setVideoBitrateKbps(kbps); }
  void updateConfig(const StreamingConfig& config) override { pusher_.updateConfig(config); }
  StreamingStats getStats() override { return pusher_.getStats(); }
  void setSendGateOpen(bool open) override { pusher_.setSendGateOpen(open); }
  void setVideoSendingEnabled(bool enabled) override { pusher_.setVideoSendingEnabled(enabled); }
  void setCameraEnabled(bool enabled) override { pusher_.setCameraEnabled(enabled); }
  void setMicrophoneEnabled(bool enabled) override { pusher_.setMicrophoneEnabled(enabled); }
  void setMicrophoneMuted(bool muted) override { pusher_.setMicrophoneMuted(muted); }
  void setExternalFrameSourceActive(bool active) override { pusher_.setExternalFrameSourceActive(active); }
  void requestStats() override { pusher_.requestStats(); }
  int lastWhipStatus() override { return pusher_.lastWhipStatus(); }

 private:
  internal::WhipPusher pusher_;
};

}  // namespace

std::unique_ptr<GroupPublisher> createWhipGroupPublisher() { return std::make_unique<WhipGroupPublisher>(); }

std::unique_ptr<GroupPublisher> createWhipGroupPublisher(std::function<std::unique_ptr<IVideoCapturer>()> makeCamera) {
  // Starts from default dependencies and replaces the camera maker alone; the other entries keep
  // the values a default-constructed set has.
  internal::WhipPusher::Dependencies dependencies;
  dependencies.makeCamera = std::move(makeCamera);
  return std::make_unique<WhipGroupPublisher>(std::move(dependencies));
}

}  // namespace halvo
