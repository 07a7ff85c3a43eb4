// PIN pairing and proof-based reconnection between the two ends of a call.
//
// On first contact the host shows a six-digit PIN, the controller's user types it, and the host
// hands out a fresh 64-hex secret that both ends keep in their trust stores. Later calls between
// the same two machines authenticate by HMAC-SHA-256 proofs over that secret instead. Messages are
// "pair2|" texts on the call's data channel:
//
//   controller -> host: hello|<controllerId>, proof|<token>|<proof>, repair|<token>,
//                       pin|<token>|<pin>
//   host -> controller: required|<hostId>|<token>, challenge|<hostId>|<token>,
//                       paired|<token>|<secret>, ok|<token>|<proof>
//
// Every failure ends in fail(): the attempt is reset and onFailed runs once. Malformed, oversized
// and out-of-turn messages are ignored. Three wrong PINs or proofs make the host refuse hellos for
// a minute; that back-off outlives the attempt.
//
// Owned by the UI thread, like everything that drives it (router, one-second timer, PIN page).
#ifndef APP_CORE_PAIRING_SESSION_H_
#define APP_CORE_PAIRING_SESSION_H_

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tvl {

// Bound by the application core when a call starts. A callback left empty behaves as a no-op that
// returns an empty text or false.
struct PairingCallbacks {
  std::function<std::string(size_t byte_count)> randomHex;
  std::function<std::string(const std::string& key, const std::string& message)> hmac;
  // trusted_store: true is the host's store of trusted controllers, false the controller's store
  // of paired hosts.
  std::function<std::string(bool trusted_store, const std::string& peer_id)> readSecret;
  std::function<bool(bool trusted_store, const std::string& peer_id, const std::string& secret)> writeSecret;
  std::function<void(const std::string& text)> send;
  std::function<void(const std::string& pin)> showPin;    // host
  std::function<void()> onPinRequired;                     // controller
  std::function<void()> onPaired;
  std::function<void()> onFailed;
  // Why a message was ignored or a PIN not sent; never holds a PIN, token, secret or proof.
  std::function<void(const std::string& reason)> log;
};

// Lives on the UI thread; every method is called there.
class PairingSession {
 public:
  static constexpr uint64_t kAttemptTimeoutMs = 120000;
  static constexpr uint64_t kHelloIntervalMs = 2000;
  static constexpr uint64_t kBackoffMs = 60000;
  static constexpr uint32_t kFailuresBeforeBackoff = 3;
  static constexpr size_t kMaxMessageBytes = 512;

  // Labels of the two proofs; both ends of every build must use the same words.
  static constexpr const char* kControllerProofLabel = "controller";
  static constexpr const char* kHostProofLabel = "host";

  PairingSession() = default;
  PairingSession(const PairingSession&) = delete;
  PairingSession& operator=(const PairingSession&) = delete;

  void setCallbacks(PairingCallbacks callbacks) { callbacks_ = std::move(callbacks); }

  // Starts an attempt for a new call. `fixed_pin` (host) is the configured PIN, empty for a random
  // PIN per attempt. The back-off and its failure count are kept from earlier attempts.
  void begin(bool is_controller, std::string own_id, std::string fixed_pin, uint64_t now);

  // One received text that begins with "pair2|"; `now` is the tick count in milliseconds.
  void handle(std::string_view text, uint64_t now);
  // Called once a second: fails a late attempt and repeats the controller's hello.
  void tick(uint64_t now);
  // Controller: the digits the user typed.
  void submitPin(std::string_view pin);
  // Ends the attempt without a callback.
  void reset();
  // reset(), then onFailed.
  void fail();
  // Host: chooses the PIN (the fixed one, else a random one) and shows it.
  bool makePin();
  // HMAC over label|token|hostId|controllerId keyed with the secret text.
  std::string computeProof(const char* label) const;

  bool active() const { return active_; }
  bool done() const { return done_; }
  bool isController() const { return is_controller_; }
  bool pinAsked() const { return pin_asked_; }
  const std::string& peerId() const { return peer_id_; }
  const std::string& token() const { return token_; }
  const std::string& pin() const { return pin_; }
  uint64_t deadline() const { return deadline_; }
  uint64_t backoffUntil() const { return backoff_until_; }
  uint32_t failures() const { return failures_; }

 private:
  void handleAsController(const std::vector<std::string_view>& fields);
  void handleAsHost(const std::vector<std::string_view>& fields, uint64_t now);
  void wrongAnswer(uint64_t now);

  // Wrappers that make an empty callback harmless. Each calls a copy, so a callback that rebinds
  // the callbacks (a new call started from onFailed) does not destroy the function it runs in.
  std::string callRandomHex(size_t count) const;
  std::string callHmac(const std::string& key, const std::string& message) const;
  std::string callReadSecret(bool trusted_store, const std::string& peer_id) const;
  bool callWriteSecret(bool trusted_store, const std::string& peer_id, const std::string& secret) const;
  void callSend(const std::string& text) const;
  void callShowPin(const std::string& pin) const;
  void callOnPinRequired() const;
  void callOnPaired() const;
  void callOnFailed() const;
  void callLog(const std::string& reason) const;

  PairingCallbacks callbacks_;

  bool active_ = false;
  bool is_controller_ = false;
  bool done_ = false;
  bool pin_asked_ = false;
  std::string own_id_;
  std::string peer_id_;
  std::string token_;
  std::string secret_;
  std::string pin_;
  std::string fixed_pin_;
  uint64_t deadline_ = 0;
  uint64_t next_hello_at_ = 0;
  uint64_t backoff_until_ = 0;
  uint32_t failures_ = 0;
};

// The process's pairing state machine.
PairingSession& pairingSession();

// Hands one received "pair2|" text to the process's pairing state machine.
void pairing_handler(std::string_view text, uint64_t now);

}  // namespace tvl

#endif  // APP_CORE_PAIRING_SESSION_H_
