#include "engine/group_media_links.h"

#include <utility>

#include "streaming/whep_puller.h"

namespace halvo {
namespace {

class WhepGroupSubscriber final : public GroupSubscriber {
 public:
  WhepGroupSubscriber() = default;
  explicit WhepGroupSubscriber(internal::WhepPuller::Options options) : puller_(std::move(options)) {}
  ~WhepGroupSubscriber() override { setListener(nullptr); }

  void setListener(internal::IPullerListener* listener) override {
    puller_.listenerHolder()->listener.store(listener);
  }
  bool initialize(const PullConfig& config) override { return puller_.initialize(config); }
  void release() override { puller_.release(); }
  bool startPull(const std::string& url, const std::string& token) override { return puller_.startPull(url, token); }
  void stopPull() override { puller_.stopPull(); }
  void setPreviewPlayer(std::shared_ptr<IPreviewPlayer> player) override { puller_.setPreviewPlayer(std::move(player)); }
  int setPlaybackDevice(const std::string& deviceId) override { return puller_.setPlaybackDevice(deviceId); }
  StreamingStats stats() override { return puller_.stats(); }
  void setSlotBindResultCallback(BindResultCallback callback) override {
    puller_.setSlotBindResultCallback(std::move(callback));
  }
  bool bindSlotWithPublisherCheck(int slot, const std::string& stream, const std::string& query,
                                  bool confirm) override {
    return puller_.bindSlotWithPublisherCheck(slot, stream, query, nullptr, confirm);
  }
  bool unbindSlot(int slot) override { return puller_.unbindSlot(slot); }
  void setSlotPreviewPlayer(int slot, std::shared_ptr<IPreviewPlayer> player) override {
    puller_.setSlotPreviewPlayer(slot, std::move(player));
  }
  void setSlotReceiveEnabled(int slot, bool audio, bool video) override {
    puller_.setSlotReceiveEnabled(slot, audio, video);
  }
  bool setSlotAudioActive(int slot, bool active) override { return puller_.setSlotAudioActive(slot, active); }
  bool setSlotVideoActive(int slot, bool active, int partner) override {
    return puller_.setSlotVideoActive(slot, active, partner);
  }
  std::vector<StreamingStats> slotStats() override { return puller_.slotStats(); }

 private:
  internal::WhepPuller puller_;
};

}  // namespace

std::unique_ptr<GroupSubscriber> createWhepGroupSubscriber() { return std::make_unique<WhepGroupSubscriber>(); }

std::unique_ptr<GroupSubscriber> createWhepGroupSubscriber(const std::string& stunHost) {
  internal::WhepPuller::Options options;
  options.stunHost = stunHost;
  return std::make_unique<WhepGroupSubscriber>(std::move(options));
}

}  // namespace halvo
