// The controller's half of PIN pairing as a scripted caller speaks it: the program's own pairing
// state machine, with a trust store of its own that the test can forget. The caller hands it a way
// to send a text to the host and a way to wait for the host's texts.
//
// Owned by the test thread; everything runs there.
#ifndef TESTS_APP_E2E_CONTROLLER_PAIRING_H_
#define TESTS_APP_E2E_CONTROLLER_PAIRING_H_

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "app/core/pairing_session.h"

namespace e2e {

class ControllerPairing {
 public:
  using Send = std::function<void(const std::string& text)>;
  // Waits a moment (at most `wait`) for the host's pairing texts and moves them into `texts`;
  // false once the call has ended.
  using Receive = std::function<bool(std::chrono::milliseconds wait, std::deque<std::string>* texts)>;

  ControllerPairing(std::string device_id, Send send, Receive receive);
  ~ControllerPairing();
  ControllerPairing(const ControllerPairing&) = delete;
  ControllerPairing& operator=(const ControllerPairing&) = delete;

  // Starts an attempt over the current call (a hello to the host).
  void begin();
  // Runs the attempt until the host asks for the PIN: true then; false when it failed, paired on
  // a trusted secret, the call ended or nothing happened within the limit.
  bool untilPinAsked();
  // Runs the attempt to its end, typing `pin` when the host asks for it (at once when it asked
  // already): true when paired; false when the host refused (or the call ended) or nothing
  // happened within the limit.
  bool untilPaired(const std::string& pin);
  // Drops the secrets of earlier pairings: the next pairing needs the PIN again.
  void forgetTrust() { secrets_.clear(); }

 private:
  enum class Outcome { kPending, kPaired, kFailed };
  // Feeds the host's texts and the clock until `done` holds or the attempt ends.
  void run(const std::function<bool()>& done);
  // Outside the session's callbacks: a PIN typed from inside one would re-enter it.
  void submitPinWhenAsked();

  const std::string device_id_;
  const Send send_;
  const Receive receive_;
  std::unique_ptr<tvl::PairingSession> session_;
  std::map<std::string, std::string> secrets_;
  Outcome outcome_ = Outcome::kPending;
  bool pin_asked_ = false;
  bool pin_sent_ = false;
  std::string pin_;
};

}  // namespace e2e

#endif  // TESTS_APP_E2E_CONTROLLER_PAIRING_H_
