#ifndef TOVRELA_TESTS_SRC_ENGINE_CHANNELS_CHANNEL_TEST_SUPPORT_H_
#define TOVRELA_TESTS_SRC_ENGINE_CHANNELS_CHANNEL_TEST_SUPPORT_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/interactive_engine_impl.h"
#include "halvo/engine_event_handler.h"
#include "tests/support/temp_dir.h"

namespace channel_test {

inline constexpr std::chrono::milliseconds kRoomWait(30000);

// Writes down the channel events of an engine as lines ("userJoined b", "state 4 9"), in order.
// Events arrive on the engine's callback thread; every method may be called from any thread.
class RoomHandler : public halvo::IEngineEventHandler {
 public:
  std::vector<std::string> events() const;
  size_t count(const std::string& line) const;
  // Waits until `line` was written `count` times (also before the call).
  bool waitFor(const std::string& line, size_t count = 1, std::chrono::milliseconds timeout = kRoomWait) const;

  void onJoinChannelSuccess(const std::string& channelId, const std::string& userId, int elapsed) override;
  void onLeaveChannel(int durationSeconds) override;
  void onConnectionStateChanged(halvo::ConnectionState state, int reason, const std::string& message) override;
  void onUserJoined(const std::string& userId, int elapsed) override;
  void onUserLeave(const std::string& userId, int reason) override;
  void onError(halvo::ErrorCode code, const std::string& message) override;
  void onMessageReceived(const std::string& userId, const std::string& message) override;
  void onTokenWillExpire(int seconds) override;
  void onTokenExpired() override;
  void onPublishStateChanged(halvo::PublishState state, halvo::PublishStateReason reason) override;
  void onLocalPublishPermissionChanged(bool audioAllowed, bool videoAllowed, const std::string& reason) override;
  void onKicked(const std::string& reason, int code, const std::string& ruleId) override;
  void onLocalConnectionStateChanged(halvo::ConnectionState state) override;

 private:
  void record(std::string line);

  mutable std::mutex mutex_;  // guards events_
  mutable std::condition_variable changed_;
  std::vector<std::string> events_;
};

// One engine of a room test, initialized for the fixture's address, recording its events, input
// events and byte blocks.
class RoomEngine {
 public:
  RoomEngine(const std::string& name, const std::string& signalingUrl);
  ~RoomEngine();

  bool initialized() const { return initialized_; }
  // Joins the default connection; true once onJoinChannelSuccess arrived.
  bool join(const std::string& room, int callType, const halvo::ChannelMediaOptions& options = {});
  // Waits until the data channel to `peer` is open.
  bool waitForOpenChannel(const std::string& peer);

  std::vector<std::pair<std::string, std::string>> inputs();
  std::vector<std::pair<std::string, std::vector<uint8_t>>> data();
  bool waitForInputs(size_t count);
  bool waitForData(size_t count);
  template <typename T>
  T onControl(std::function<T()> read) {
    T value{};
    engine.callOnControl([&] {
      value = read();
      return 0;
    });
    return value;
  }

  const std::string name;
  halvo::InteractiveEngineImpl engine;
  RoomHandler handler;

 private:
  test_support::TempDir logs_{"room-logs"};
  bool initialized_ = false;
  std::mutex mutex_;  // guards the two below
  std::condition_variable received_;
  std::vector<std::pair<std::string, std::string>> inputs_;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> data_;
};

}  // namespace channel_test

#endif  // TOVRELA_TESTS_SRC_ENGINE_CHANNELS_CHANNEL_TEST_SUPPORT_H_
