// Real engines of the media library on loopback for the application-core tests: an X display, a
// PulseAudio server and the peer server, with engines that sign in under a name, find the other
// side by name, answer calls and record what arrives on their library threads.
#ifndef TESTS_APP_CORE_ENGINE_PAIR_H_
#define TESTS_APP_CORE_ENGINE_PAIR_H_

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/pulse_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/start_status.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_display.h"
#include "tools/peer_server/peer_server.h"
#include "tovrela.h"

namespace tvl_test {

inline constexpr int kEngineTimeoutMs = 60000;

// The servers the engines need. Owned by the test thread.
class EngineEnvironment {
 public:
  EngineEnvironment();
  ~EngineEnvironment();
  test_support::StartStatus start();
  std::string serverUrl() const { return server_.url(); }
  const std::string& logDir() const { return logDir_; }
  peer_server::PeerServer& server() { return server_; }

 private:
  test_support::TempDir temp_;
  test_support::XvfbDisplay display_;
  test_support::ScopedEnv displayEnv_;
  test_support::PulseServer pulse_;
  peer_server::PeerServer server_;
  std::string logDir_;
};

struct ReceivedMessage {
  std::string sender;
  std::string text;
  bool operator==(const ReceivedMessage&) const = default;
};

// One engine driven straight through the C interface.
class RawEngine {
 public:
  // Signs in as `name`; `wanted` is the other side's name.
  RawEngine(std::string name, std::string wanted);
  ~RawEngine();

  bool start(const EngineEnvironment& environment);
  SessionHandle engine() const { return engine_; }
  int otherPeerId();
  int ownPeerId();

  bool waitSignedIn();
  bool waitOtherSeen();
  bool waitConnected(int generation);
  // A call reports connected a moment before its control channel opens, and a text sent before
  // then is refused. Input is held until the channel opens: sends one pointer move from `sender`,
  // to which this engine is peer `peer_id`, and waits until it arrives here. Texts then go both
  // ways.
  bool waitControlChannelFrom(SessionHandle sender, const std::string& peer_id);
  // Waits until at least `count` messages arrived; returns them.
  std::vector<ReceivedMessage> waitMessages(size_t count);
  void clearMessages();
  // What this engine has seen so far, for failure messages.
  std::string seen();

 private:
  static void onSignedIn(void* user, int ownId);
  static void onPeerList(void* user, const HalvoPeerServerInfo* peers, int count);
  static void onPeerOnline(void* user, int peerId, const char* name);
  static void onIncomingCall(void* user, int peerId, const char* text);
  static void onConnectionState(void* user, int state, int reason);
  static void onMessage(void* user, const char* userId, const char* message);
  static void onInputEvent(void* user, const char* peerId, int type, const void* event);
  void notePeer(int peerId, const char* name);
  bool waitFor(const std::function<bool()>& done);

  const std::string name_;
  const std::string wanted_;
  SessionHandle engine_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  int ownId_ = 0;      // guarded by mutex_
  int otherId_ = 0;    // guarded by mutex_
  int connected_ = 0;  // guarded by mutex_
  int inputEvents_ = 0;  // guarded by mutex_
  std::vector<ReceivedMessage> messages_;  // guarded by mutex_
};

// A controller engine that has called a host engine; both connected.
class EngineCall {
 public:
  test_support::StartStatus start();
  EngineEnvironment& environment() { return environment_; }
  RawEngine& controller() { return controller_; }
  RawEngine& host() { return host_; }

 private:
  EngineEnvironment environment_;
  RawEngine host_{"host", "controller"};
  RawEngine controller_{"controller", "host"};
};

}  // namespace tvl_test

#endif  // TESTS_APP_CORE_ENGINE_PAIR_H_
