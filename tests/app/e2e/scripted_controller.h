// A controller that another program could be: the library driven straight through its C
// interface. It signs in to the peer server, calls a peer, speaks the pairing protocol (with a
// trust store of its own that it can forget) and sends mouse and key input whenever the test says,
// before pairing too, which the real program never does.
//
// Owned by the test thread; the library's callbacks only record, and pairing runs on the test
// thread in pairWith().
#ifndef TESTS_APP_E2E_SCRIPTED_CONTROLLER_H_
#define TESTS_APP_E2E_SCRIPTED_CONTROLLER_H_

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "tests/app/e2e/controller_pairing.h"
#include "tovrela.h"

namespace e2e {

class ScriptedController {
 public:
  ScriptedController(std::string device_id, std::string log_dir);
  ~ScriptedController();
  ScriptedController(const ScriptedController&) = delete;
  ScriptedController& operator=(const ScriptedController&) = delete;

  // Signs in to the peer server at `url` with `api_key`; false when that did not finish.
  bool signIn(const std::string& url, const std::string& api_key);
  // Calls `peer` and waits until the peer connection is up.
  bool call(int peer);
  // Ends the call.
  void hangUp();
  // Drops the secrets of earlier pairings: the next pairing needs the PIN again.
  void forgetTrust();
  // Pairs over the current call, typing `pin` when the host asks for it. True when paired; false
  // when the host refused (or the call ended) or nothing happened within the limit.
  bool pairWith(const std::string& pin);

  // Input to the called peer: a move in a `width` x `height` frame, and a key press and release.
  void moveTo(int x, int y, int width, int height);
  void tapKey(uint16_t virtual_key);

 private:
  static void onConnectionState(void* user, int state, int reason);
  static void onUserLeave(void* user, const char* user_id, int reason);
  static void onMessage(void* user, const char* user_id, const char* message);
  static void onSignedIn(void* user, int own_id);
  bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit);
  bool receivePairingTexts(std::chrono::milliseconds wait, std::deque<std::string>* texts);

  const std::string device_id_;
  const std::string log_dir_;
  uint64_t engine_ = 0;
  std::string peer_;
  ControllerPairing pairing_;  // test thread

  std::mutex mutex_;
  std::condition_variable changed_;
  int own_id_ = 0;                  // guarded by mutex_
  int connection_state_ = -1;       // guarded by mutex_
  uint32_t connected_count_ = 0;    // guarded by mutex_
  std::deque<std::string> pairing_texts_;  // guarded by mutex_
};

}  // namespace e2e

#endif  // TESTS_APP_E2E_SCRIPTED_CONTROLLER_H_
