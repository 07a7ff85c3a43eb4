#ifndef TOVRELA_TESTS_SRC_ENGINE_ENGINE_TEST_SUPPORT_H_
#define TOVRELA_TESTS_SRC_ENGINE_ENGINE_TEST_SUPPORT_H_

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/interactive_engine_impl.h"
#include "halvo/engine_event_handler.h"
#include "tests/support/temp_dir.h"

namespace test_support {

inline constexpr std::chrono::milliseconds kEngineWait(30000);

// An event handler that writes down every event it gets as a line ("onError 104 text"), in order.
// Events arrive on the engine's callback thread; every method may be called from any thread.
class RecordingHandler : public halvo::IEngineEventHandler {
 public:
  std::vector<std::string> events() const;
  // Events whose line starts with `prefix`.
  std::vector<std::string> eventsStartingWith(const std::string& prefix) const;
  size_t count(const std::string& prefix) const { return eventsStartingWith(prefix).size(); }
  // Waits until `count` events start with `prefix`.
  bool waitFor(const std::string& prefix, size_t count = 1,
               std::chrono::milliseconds timeout = kEngineWait) const;
  void clear();
  // Runs inside the next event, on the callback thread, before it is recorded.
  void runInNextEvent(std::function<void()> action);
  // Runs inside the first later event whose line starts with `prefix`, on the callback thread.
  void runOnEvent(const std::string& prefix, std::function<void()> action);

  void onConnectionStateChanged(halvo::ConnectionState state, int reason, const std::string& message) override;
  void onLocalConnectionStateChanged(halvo::ConnectionState state) override;
  void onPublishStateChanged(halvo::PublishState state, halvo::PublishStateReason reason) override;
  void onLocalVideoStateChanged(halvo::LocalVideoState state, halvo::LocalVideoStateReason reason) override;
  void onLocalAudioStateChanged(halvo::LocalAudioState state, halvo::LocalAudioStateReason reason) override;
  void onError(halvo::ErrorCode code, const std::string& message) override;
  void onPeerServerConnected(int ownPeerId) override;
  void onPeerServerDisconnected() override;
  void onPeerList(const std::vector<halvo::PeerServerInfo>& peers) override;
  void onPeerOnline(int peerId, const std::string& name) override;
  void onPeerOffline(int peerId) override;
  void onCameraSwitched(halvo::CameraFacing facing) override;
  void onDuration(int64_t seconds) override;
  void onMessageReceived(const std::string& userId, const std::string& message) override;
  void onIncomingCall(int peerId, const std::string& text) override;
  void onUserLeave(const std::string& userId, int reason) override;
  void onScreenShareStarted() override;
  void onScreenShareStopped(int reason) override;
  void onRemoteVideoEnabled(const std::string& userId, bool enabled) override;
  void onRemoteAudioEnabled(const std::string& userId, bool enabled) override;
  void onRemoteVideoStateChanged(const std::string& userId, halvo::RemoteVideoState state,
                                 halvo::RemoteMediaStateReason reason) override;
  void onRemoteAudioStateChanged(const std::string& userId, halvo::RemoteAudioState state,
                                 halvo::RemoteMediaStateReason reason) override;
  void onFirstRemoteVideoFrameArrived(const std::string& userId, int elapsedMs) override;
  void onFirstRemoteAudioFrame(const std::string& userId, int elapsedMs) override;
  void onFirstRemoteVideoFrame(const std::string& userId, int width, int height, int elapsedMs) override;
  void onRemoteVideoSizeChanged(const std::string& userId, int width, int height) override;
  void onQoeLocalReceiveChanged(const std::string& userId, bool video, bool receiving) override;
  void onRemoteScreenShareStateChanged(const std::string& userId, halvo::ScreenShareState state) override;

 private:
  void record(std::string line);

  mutable std::mutex mutex_;  // guards everything below
  mutable std::condition_variable changed_;
  std::vector<std::string> events_;
  std::function<void()> nextAction_;
  std::string eventActionPrefix_;
  std::function<void()> eventAction_;
};

// A test's own internal configuration file, pointed at for the life of the object.
class ScopedInternalConfig {
 public:
  explicit ScopedInternalConfig(const std::string& json = "{}");
  ~ScopedInternalConfig();
  void write(const std::string& json);

 private:
  TempDir folder_{"engine-config"};
};

// Waits until every task posted to the engine's callback queue so far has run.
void flushCallbacks(halvo::InteractiveEngineImpl& engine);
// The same for the control queue.
void flushControl(halvo::InteractiveEngineImpl& engine);

// Holds the callback queue inside one task until open() is called.
class CallbackGate {
 public:
  explicit CallbackGate(halvo::InteractiveEngineImpl& engine);
  ~CallbackGate();
  void open();

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
  };
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A peer of the peer server fixture signed in by hand, with plain blocking HTTP/1.0 requests:
// what another device does, including the sign-out that the library's client leaves to its relay.
struct ManualPeer {
  int id = -1;
  std::string token;
};
bool manualSignIn(uint16_t port, const std::string& name, const std::string& deviceId,
                  const std::string& apiKey, ManualPeer* peer);
bool manualSignOut(uint16_t port, const ManualPeer& peer);

}  // namespace test_support

#endif  // TOVRELA_TESTS_SRC_ENGINE_ENGINE_TEST_SUPPORT_H_
