#ifndef TOVRELA_TESTS_SRC_ENGINE_GROUP_GROUP_TEST_SUPPORT_H_
#define TOVRELA_TESTS_SRC_ENGINE_GROUP_GROUP_TEST_SUPPORT_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/group_media_links.h"
#include "engine/group_session_controller.h"
#include "halvo/video_renderer.h"
#include "streaming/whep/whep_clock.h"

namespace group_test {

// An upper bound for real waiting. A wait that succeeds returns as soon as its condition holds, so
// only a failing test spends the full time.
constexpr std::chrono::seconds kWait{60};

// A publisher that records what the controller asks of it; reports are raised by the test
// through the listener the controller installed.
class FakePublisher : public halvo::GroupPublisher {
 public:
  // Held by the test and the publisher together, which keeps the records readable after the
  // controller has destroyed the publisher.
  struct Shared {
    // Guards the lists, the listener, the configuration, the statistics and the counters. record,
    // count, waitCount and snapshot lock it themselves, so they must not be called while it is
    // held.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> calls;  // every call by name, with its argument after '='
    // Goes up with each initialize(), not with construction.
    int made = 0;
    // Read without the mutex, so it should be set before the controller initializes the publisher.
    bool initializeOk = true;
    std::vector<bool> pushResults;  // consumed per startPush; true once empty
    // Atomic because lastWhipStatus() reads it without taking the mutex.
    std::atomic<int> lastWhipStatus{0};
    halvo::internal::IPusherListener* listener = nullptr;
    halvo::StreamingConfig lastConfig;
    halvo::StreamingStats stats;
    int externalFrames = 0;

    void record(const std::string& call);
    int count(const std::string& call);
    // Waits until `call` was recorded `n` times.
    bool waitCount(const std::string& call, int n);
    std::vector<std::string> snapshot();
  };

  explicit FakePublisher(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  // Leaves a last entry, so a test can wait for the moment the controller lets go of the
  // publisher.
  ~FakePublisher() override { shared_->record("destroyed"); }

  void setListener(halvo::internal::IPusherListener* listener) override;
  bool initialize(const halvo::StreamingConfig& config) override;
  // The short overrides below only write a line. Flags become 1 or 0, so setSendGateOpen(true) is
  // recorded as "gate=1".
  void release() override { shared_->record("release"); }
  bool startPreview(uintptr_t view) override;
  bool startPush(const std::string& url, const std::string& tcUrl) override;
  void stopPush() override { shared_->record("stopPush"); }
  void setPreviewScaleMode(int mode) override { shared_->record("scaleMode=" + std::to_string(mode)); }
  bool pushExternalFrame(const std::shared_ptr<halvo::IVideoFrame>& frame) override;
  void setAudioEnabled(bool on) override { shared_->record(std::string("audio=") + (on ? "1" : "0")); }
  void setVideoBitrateKbps(int kbps) override { shared_->record("kbps=" + std::to_string(kbps)); }
  void updateConfig(const halvo::StreamingConfig& config) override;
  halvo::StreamingStats getStats() override;
  void setSendGateOpen(bool on) override { shared_->record(std::string("gate=") + (on ? "1" : "0")); }
  void setVideoSendingEnabled(bool on) override { shared_->record(std::string("videoSend=") + (on ? "1" : "0")); }
  void setCameraEnabled(bool on) override { shared_->record(std::string("camera=") + (on ? "1" : "0")); }
  void setMicrophoneEnabled(bool on) override { shared_->record(std::string("mic=") + (on ? "1" : "0")); }
  void setMicrophoneMuted(bool on) override { shared_->record(std::string("muted=") + (on ? "1" : "0")); }
  void setExternalFrameSourceActive(bool on) override { shared_->record(std::string("external=") + (on ? "1" : "0")); }
  void requestStats() override { shared_->record("requestStats"); }
  int lastWhipStatus() override { return shared_->lastWhipStatus.load(); }

 private:
  std::shared_ptr<Shared> shared_;
};

// Subscription connections that record every call; what they answer is set on the world.
class FakeWorld : public std::enable_shared_from_this<FakeWorld> {
 public:
  class Subscriber;
  struct Call {
    // Stays the same for the life of the world, so calls can still be assigned after their
    // connection has been destroyed.
    int connection;  // index of the connection in made order
    std::string text;
  };

  // Guards the records and the fields inside each subscriber. The answers are read partly without
  // it, so they should be changed only while no controller call is running.
  std::mutex mutex;
  // Answers.
  std::function<bool(const std::string& url, const halvo::PullConfig& config)> startPullOk =
      [](const std::string&, const halvo::PullConfig&) { return true; };
  // The query arrives without its '?', for example "token=t-b&stream_type=low&paused=1".
  std::function<bool(int slot, const std::string& stream, const std::string& query)> bindOk =
      [](int, const std::string&, const std::string&) { return true; };
  // Applies to every slot of every connection, and the request is recorded whichever answer is
  // given.
  bool videoActiveOk = true;
  bool audioActiveOk = true;
  std::function<int(const std::string& device)> playbackResult = [](const std::string&) { return 0; };
  // The same list is returned by each connection, unlike connectionStats, which is looked up by
  // connection index.
  std::vector<halvo::StreamingStats> slotStats;
  std::map<int, halvo::StreamingStats> connectionStats;
  // Records.
  std::vector<Call> calls;
  // Plain pointers that do not own: the controller owns the subscribers, and each one clears its
  // entry when it is destroyed.
  std::vector<Subscriber*> live;  // by connection index; null once destroyed
  std::vector<std::string> urls;  // startPull URL by connection index
  std::vector<halvo::PullConfig> configs;

  halvo::GroupSubscriberFactory factory();
  std::vector<std::string> callsOf(int connection);
  // Calls of every connection that contain `needle`.
  std::vector<std::string> matching(const std::string& needle);
  size_t made();
  // The player installed for a slot of a live connection (slot 0 also through setPreviewPlayer).
  std::shared_ptr<halvo::IPreviewPlayer> player(int connection, int slot);
  // The pointer is returned after the mutex is released, so it is usable only while the controller
  // that installed it keeps it valid. It is null once the connection is gone.
  halvo::internal::IPullerListener* listener(int connection);
  bool alive(int connection);
  halvo::GroupSubscriber::BindResultCallback bindCallback(int connection);
};

class FakeWorld::Subscriber : public halvo::GroupSubscriber {
 public:
  // Owns a share of the world, so a test may replace its world while an old controller still holds
  // connections. The world points back with plain pointers, so no ownership cycle arises.
  Subscriber(std::shared_ptr<FakeWorld> world, int index) : world_(std::move(world)), index_(index) {}
  ~Subscriber() override;

  void setListener(halvo::internal::IPullerListener* listener) override;
  bool initialize(const halvo::PullConfig& config) override;
  void release() override { record("release"); }
  bool startPull(const std::string& url, const std::string& token) override;
  void stopPull() override { record("stopPull"); }
  void setPreviewPlayer(std::shared_ptr<halvo::IPreviewPlayer> player) override;
  int setPlaybackDevice(const std::string& deviceId) override;
  halvo::StreamingStats stats() override;
  void setSlotBindResultCallback(BindResultCallback callback) override;
  bool bindSlotWithPublisherCheck(int slot, const std::string& stream, const std::string& query, bool confirm) override;
  bool unbindSlot(int slot) override;
  void setSlotPreviewPlayer(int slot, std::shared_ptr<halvo::IPreviewPlayer> player) override;
  void setSlotReceiveEnabled(int slot, bool audio, bool video) override;
  bool setSlotAudioActive(int slot, bool active) override;
  bool setSlotVideoActive(int slot, bool active, int partner) override;
  std::vector<halvo::StreamingStats> slotStats() override;

  // Public so that the world's lookup methods can reach these fields under its mutex. Tests go
  // through those methods and not through the subscriber.
  halvo::internal::IPullerListener* listener = nullptr;
  std::map<int, std::shared_ptr<halvo::IPreviewPlayer>> players;
  BindResultCallback bindCallback;

 private:
  void record(const std::string& text);
  std::shared_ptr<FakeWorld> world_;
  const int index_;
};

// A clock moved by the test. Every timed wait is recorded; waits return once the clock passed
// their deadline or their condition holds.
class ManualClock : public halvo::internal::WhepClock {
 public:
  int64_t nowMs() override;
  bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, int64_t ms,
               const std::function<bool()>& ready) override;
  // Drops the task without running it, so advancing the clock never triggers delayed work.
  void postDelayed(const std::shared_ptr<halvo::internal::Executor>&, std::function<void()>, int64_t) override {}

  // Does not wake the waiting thread itself; waitFor notices the new time at its next short slice.
  void advance(int64_t ms);
  // Waits until `n` timed waits have begun; their lengths in order.
  bool waitForWaits(size_t n, std::vector<int64_t>* waits = nullptr);
  // Lengths as requested, in the order the waits began, including those that ended early.
  std::vector<int64_t> waits();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Starts above zero, so an unset time of 0 cannot be mistaken for the present. After
  // advance(250) the clock reads 5000250.
  int64_t now_ = 5000000;
  std::vector<int64_t> waits_;
};

// A renderer that keeps the frames it was given.
class RecordingRenderer : public halvo::IVideoRenderer {
 public:
  // Only the number is kept; the frames themselves are let go.
  int64_t frames() const { return frames_.load(); }
  // Goes through renderFrame, so a frame is counted once whichever of the two ways it arrives.
  void onFrame(const std::shared_ptr<halvo::IVideoFrame>& frame) override { renderFrame(frame); }
  std::string sinkName() const override { return "RecordingRenderer"; }
  bool isReady() const override { return true; }
  halvo::RendererDeviceInfo* sharedDevice() override { return nullptr; }
  int initialize(uintptr_t) override { return 0; }
  void release() override {}
  bool isInitialized() const override { return true; }
  int renderFrame(const std::shared_ptr<halvo::IVideoFrame>&) override {
    frames_.fetch_add(1);
    return 0;
  }
  void setMirror(bool) override {}
  bool mirror() const override { return false; }
  void setScaleMode(int) override {}
  int scaleMode() const override { return 0; }
  bool reservedFlag() const override { return false; }
  void setRotation(int) override {}
  int rotation() const override { return 0; }
  void clear() override {}
  void setCallback(std::function<void()>) override {}
  int viewportWidth() const override { return 0; }
  int viewportHeight() const override { return 0; }

 private:
  // Atomic, so frames can be delivered on one thread and the count read on another.
  std::atomic<int64_t> frames_{0};
};

std::shared_ptr<halvo::IVideoFrame> makeFrame(int width, int height);

// Events the controller raised, in order.
struct EventLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;

  void add(const std::string& event);
  std::vector<std::string> snapshot();
  // Counts events already in the log as well, so an event raised before the call is not missed.
  // Returns false if kWait runs out.
  bool waitFor(const std::string& event, int count = 1);
  int count(const std::string& event);
  // Used between the steps of a test so that later counts cover only what follows.
  void clear();
};

// Installs every controller callback, writing "uplink=N", "camera=code:message",
// "stream=user:state:reason", "bind=slot:source:bound", "auto=user:event" into `log`.
void recordCallbacks(halvo::GroupSessionController& controller, EventLog& log);

}  // namespace group_test

#endif  // TOVRELA_TESTS_SRC_ENGINE_GROUP_GROUP_TEST_SUPPORT_H_
