#ifndef TOVRELA_TESTS_SRC_ENGINE_CALLS_CALL_TEST_SUPPORT_H_
#define TOVRELA_TESTS_SRC_ENGINE_CALLS_CALL_TEST_SUPPORT_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/engine_media_factories.h"
#include "engine/interactive_engine_impl.h"
#include "tests/src/engine/engine_test_support.h"
#include "tests/support/temp_dir.h"
#include "tools/peer_server/peer_server.h"

namespace call_test {

inline constexpr std::chrono::milliseconds kCallWait(20000);

// Media seams for calls on loopback: every network but loopback is left out, so the two engines
// of a test meet only through 127.0.0.1.
halvo::internal::EngineMediaFactories loopbackMedia();

// Whether this process runs in a network namespace of its own (made at start when the tests run
// as root), where loopback is the only interface and traffic may be cut.
bool inPrivateNetwork();
// The machine's X socket folder (/tmp/.X11-unix as the machine's other processes see it), opened
// before this process moved; -1 when it did not.
int machineXSocketFolder();

// A call clock that the test moves: delayed tasks are posted to the engine's control queue once
// advance() passes their time.
class ManualCallClock : public halvo::CallClock {
 public:
  explicit ManualCallClock(halvo::InteractiveEngineImpl& engine) : engine_(engine) {}

  int64_t nowNs() override;
  void postDelayed(std::function<void()> task, int64_t delayMs) override;
  void advance(std::chrono::milliseconds by);
  size_t pendingTasks();

 private:
  halvo::InteractiveEngineImpl& engine_;
  std::mutex mutex_;  // guards the two below
  int64_t nowNs_ = 1'000'000'000'000;
  std::multimap<int64_t, std::function<void()>> tasks_;
};

// One engine of a test, signed in to the peer server fixture, recording its events, the input
// events and byte blocks it receives.
class CallEngine {
 public:
  explicit CallEngine(const std::string& name);
  ~CallEngine();

  // Initializes and signs in; true once the server gave an id.
  bool signIn(const peer_server::PeerServer& server);
  int id() const { return id_; }
  std::string key() const { return std::to_string(id_); }

  std::vector<std::pair<std::string, std::string>> inputs();
  std::vector<std::pair<std::string, std::vector<uint8_t>>> data();
  bool waitForInputs(size_t count, std::chrono::milliseconds timeout = kCallWait);
  bool waitForData(size_t count, std::chrono::milliseconds timeout = kCallWait);
  // Runs `read` on the control queue and returns its result (the call record lives there).
  template <typename T>
  T onControl(std::function<T()> read);

  halvo::InteractiveEngineImpl engine;
  test_support::RecordingHandler handler;

 private:
  const std::string name_;
  test_support::TempDir logs_{"call-logs"};
  int id_ = -1;
  std::mutex mutex_;  // guards the two below
  std::condition_variable received_;
  std::vector<std::pair<std::string, std::string>> inputs_;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> data_;
};

template <typename T>
T CallEngine::onControl(std::function<T()> read) {
  T value{};
  engine.callOnControl([&] {
    value = read();
    return 0;
  });
  return value;
}

// `caller` calls `callee`, which accepts as soon as it rings; true once both sides report the
// call connected (onConnectionStateChanged 2 with the other's key).
bool connectCall(CallEngine& caller, CallEngine& callee);

}  // namespace call_test

#endif  // TOVRELA_TESTS_SRC_ENGINE_CALLS_CALL_TEST_SUPPORT_H_
