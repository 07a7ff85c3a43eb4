#include "engine/group_media_links.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "engine/group_session_internals.h"
#include "rtc_base/logging.h"
#include "streaming/whep/whep_puller.h"

namespace halvo {
namespace {

// How long startPull waits for a new session's first outcome. The puller gives up on one
// negotiation after 15 s and reports it, so this only ends a wait the puller never answered.
constexpr auto kStartOutcomeLimit = std::chrono::seconds(40);

// A WHEP puller as a subscription connection. startPull returns once the new session is up or has
// failed: a server that refuses the session (an HTTP error on the offer, or a session that never
// connects) makes startPull false, as the controller's fallback to the next way of receiving
// expects. The failure of a start reported that way is kept from the controller's listener.
class WhepGroupSubscriber final : public GroupSubscriber, private internal::IPullerListener {
 public:
  WhepGroupSubscriber() { attach(); }
  explicit WhepGroupSubscriber(internal::WhepPuller::Options options) : puller_(std::move(options)) { attach(); }
  ~WhepGroupSubscriber() override {
    listener_.store(nullptr);
    puller_.listenerHolder()->listener.store(nullptr);
  }

  void setListener(internal::IPullerListener* listener) override { listener_.store(listener); }
  bool initialize(const PullConfig& config) override { return puller_.initialize(config); }
  void release() override { puller_.release(); }
  bool startPull(const std::string& url, const std::string& token) override {
    {
      std::lock_guard<std::mutex> lock(startMutex_);
      start_ = Start::kWaiting;
      startFailure_.clear();
    }
    if (!puller_.startPull(url, token)) {
      std::lock_guard<std::mutex> lock(startMutex_);
      start_ = Start::kDone;
      return false;
    }
    std::unique_lock<std::mutex> lock(startMutex_);
    if (!startChanged_.wait_for(lock, kStartOutcomeLimit, [this] { return start_ != Start::kWaiting; })) {
      RTC_LOG(LS_WARNING) << "WHEP subscription " << groupLogUrl(url) << " still connecting after "
                          << kStartOutcomeLimit.count() << "s; left to its own reconnects";
      start_ = Start::kDone;
      return true;
    }
    if (start_ == Start::kRefused) {
      RTC_LOG(LS_ERROR) << "WHEP subscription " << groupLogUrl(url) << " did not come up: " << startFailure_;
      return false;
    }
    start_ = Start::kDone;
    return true;
  }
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
  std::string statsReportJsonForTest(int timeoutMs) override { return puller_.statsReportJsonForTest(timeoutMs); }

 private:
  // kWaiting: startPull waits for the session's first outcome; kRefused: it failed, and the rest
  // of that session's reports stay here; kDone: reports go through.
  enum class Start { kDone, kWaiting, kRefused };

  void attach() { puller_.listenerHolder()->listener.store(this); }

  // The listener to pass a report on to, or null when it stays here.
  internal::IPullerListener* target() {
    std::lock_guard<std::mutex> lock(startMutex_);
    return start_ == Start::kRefused ? nullptr : listener_.load();
  }

  void onStateChanged(PullState state, const std::string& message, const internal::PullExtras& extras) override {
    {
      std::lock_guard<std::mutex> lock(startMutex_);
      if (start_ == Start::kWaiting) {
        if (state == PullState::PLAYING) {
          start_ = Start::kDone;
          startChanged_.notify_all();
        } else if (state == PullState::FAILED || state == PullState::RECONNECTING) {
          start_ = Start::kRefused;
          startFailure_ = message;
          startChanged_.notify_all();
          return;
        }
      }
    }
    if (internal::IPullerListener* listener = target()) listener->onStateChanged(state, message, extras);
  }
  void onError(const StreamingError& error) override {
    if (internal::IPullerListener* listener = target()) listener->onError(error);
  }
  void onFirstVideoFrame(int width, int height) override {
    if (internal::IPullerListener* listener = target()) listener->onFirstVideoFrame(width, height);
  }
  void onFirstAudioFrame(int sampleRate, int channels) override {
    if (internal::IPullerListener* listener = target()) listener->onFirstAudioFrame(sampleRate, channels);
  }
  void onReconnectStateChanged(const ReconnectInfo& info, const std::string& message) override {
    if (internal::IPullerListener* listener = target()) listener->onReconnectStateChanged(info, message);
  }
  void onPlaybackStallStateChanged(bool stalled, const std::string& message) override {
    if (internal::IPullerListener* listener = target()) listener->onPlaybackStallStateChanged(stalled, message);
  }
  void onVideoSizeChanged(int width, int height, int rotation, int oldWidth, int oldHeight) override {
    if (internal::IPullerListener* listener = target()) {
      listener->onVideoSizeChanged(width, height, rotation, oldWidth, oldHeight);
    }
  }

  std::atomic<internal::IPullerListener*> listener_{nullptr};
  std::mutex startMutex_;  // guards start_ and startFailure_
  std::condition_variable startChanged_;
  Start start_ = Start::kDone;
  std::string startFailure_;
  // Last: stopped (its threads joined) before the members above go.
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
