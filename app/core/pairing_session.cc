#include "app/core/pairing_session.h"

#include <stdio.h>
#include <stdlib.h>

#include "app/core/crypto_util.h"

namespace tvl {

namespace {

constexpr std::string_view kPrefix = "pair2|";

std::vector<std::string_view> splitFields(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  while (true) {
    size_t bar = text.find('|', start);
    if (bar == std::string_view::npos) {
      fields.push_back(text.substr(start));
      return fields;
    }
    fields.push_back(text.substr(start, bar - start));
    start = bar + 1;
  }
}

bool isSecretText(std::string_view text) {
  return isLowerHex(text, 64);
}

// A received verb as it may appear in the log: a known word, else its length only.
std::string verbForLog(std::string_view verb) {
  for (std::string_view known : {"hello", "required", "challenge", "proof", "repair", "pin", "paired", "ok"}) {
    if (verb == known) return std::string(verb);
  }
  return "unknown verb (" + std::to_string(verb.size()) + " bytes)";
}

// Why a message's token field does not name the attempt; the tokens themselves stay out of the log.
std::string tokenMismatch(const std::vector<std::string_view>& fields, const std::string& token) {
  if (token.empty()) return "no attempt token yet";
  if (fields.size() < 3) return "no token";
  if (fields[2] != token) return "token of another attempt";
  return std::to_string(fields.size()) + " fields";
}

}  // namespace

void PairingSession::begin(bool is_controller, std::string own_id, std::string fixed_pin, uint64_t now) {
  reset();
  is_controller_ = is_controller;
  own_id_ = std::move(own_id);
  fixed_pin_ = std::move(fixed_pin);
  deadline_ = now + kAttemptTimeoutMs;
  active_ = true;
}

void PairingSession::reset() {
  active_ = false;
  done_ = false;
  pin_asked_ = false;
  own_id_.clear();
  peer_id_.clear();
  token_.clear();
  secret_.clear();
  pin_.clear();
  next_hello_at_ = 0;
  deadline_ = 0;
}

void PairingSession::fail() {
  reset();
  callOnFailed();
}

bool PairingSession::makePin() {
  if (!fixed_pin_.empty()) {
    if (!isSixDigits(fixed_pin_)) return false;
    pin_ = fixed_pin_;
  } else {
    std::string hex = callRandomHex(4);
    if (!isLowerHex(hex, 8)) return false;
    unsigned long value = strtoul(hex.c_str(), nullptr, 16);
    char digits[8];
    snprintf(digits, sizeof(digits), "%06lu", value % 1000000);
    pin_ = digits;
  }
  callShowPin(pin_);
  return true;
}

std::string PairingSession::computeProof(const char* label) const {
  const std::string& host_id = is_controller_ ? peer_id_ : own_id_;
  const std::string& controller_id = is_controller_ ? own_id_ : peer_id_;
  std::string message = std::string(label) + "|" + token_ + "|" + host_id + "|" + controller_id;
  return callHmac(secret_, message);
}

void PairingSession::tick(uint64_t now) {
  if (!active_ || done_) return;
  if (now >= deadline_) {
    fail();
    return;
  }
  if (is_controller_ && now >= next_hello_at_ && !pin_asked_ && token_.empty()) {
    next_hello_at_ = now + kHelloIntervalMs;
    callSend(std::string(kPrefix) + "hello|" + own_id_);
  }
}

void PairingSession::submitPin(std::string_view pin) {
  const char* unsent = !active_          ? "no attempt"
                       : !is_controller_ ? "not the controller"
                       : done_           ? "already paired"
                       : token_.empty()  ? "no token from the host yet"
                                         : nullptr;
  if (unsent != nullptr) {
    callLog(std::string("pairing: PIN not sent: ") + unsent);
    return;
  }
  if (!isSixDigits(pin)) {
    fail();
    return;
  }
  callSend(std::string(kPrefix) + "pin|" + token_ + "|" + std::string(pin));
}

void PairingSession::handle(std::string_view text, uint64_t now) {
  if (!active_) {
    callLog("pairing: message ignored: no attempt in progress");
    return;
  }
  if (text.size() > kMaxMessageBytes || text.size() <= 5 || !text.starts_with(kPrefix)) {
    callLog("pairing: message ignored: " + std::to_string(text.size()) + " bytes, not a pairing message");
    return;
  }
  if (!done_ && now >= deadline_) {
    callLog("pairing: attempt timed out");
    fail();
    return;
  }
  std::vector<std::string_view> fields = splitFields(text);
  if (fields.size() < 2 || done_) {
    callLog(std::string("pairing: message ignored: ") + (done_ ? "already paired" : "no verb"));
    return;
  }
  if (is_controller_) {
    handleAsController(fields);
  } else {
    handleAsHost(fields, now);
  }
}

void PairingSession::handleAsController(const std::vector<std::string_view>& fields) {
  std::string_view verb = fields[1];
  if (verb == "required" || verb == "challenge") {
    if (fields.size() != 4 || !isValidPeerId(fields[2]) || !isLowerHex(fields[3], 64)) {
      callLog("pairing: " + std::string(verb) + " ignored: malformed");
      return;
    }
    if (!token_.empty()) {
      // The host repeats its answer to a repeated hello; only a switch to PIN pairing matters.
      if (verb == "required" && fields[2] == peer_id_ && fields[3] == token_ && !pin_asked_ &&
          !isSecretText(secret_)) {
        pin_asked_ = true;
        callOnPinRequired();
      }
      return;
    }
    peer_id_ = std::string(fields[2]);
    token_ = std::string(fields[3]);
    secret_ = callReadSecret(false, peer_id_);
    if (verb == "challenge") {
      if (isSecretText(secret_)) {
        callSend(std::string(kPrefix) + "proof|" + token_ + "|" + computeProof(kControllerProofLabel));
      } else {
        callSend(std::string(kPrefix) + "repair|" + token_);
      }
    } else {
      pin_asked_ = true;
      callOnPinRequired();
    }
    return;
  }

  if (fields.size() != 4 || token_.empty() || fields[2] != token_) {
    callLog("pairing: " + verbForLog(verb) + " ignored: " + tokenMismatch(fields, token_));
    return;
  }
  if (verb == "paired") {
    if (!pin_asked_ || !isSecretText(fields[3])) {
      callLog(std::string("pairing: paired ignored: ") + (!pin_asked_ ? "no PIN was asked" : "malformed secret"));
      return;
    }
    std::string secret(fields[3]);
    if (!callWriteSecret(false, peer_id_, secret)) {
      fail();
      return;
    }
    secret_ = std::move(secret);
    done_ = true;
    callOnPaired();
  } else if (verb == "ok") {
    if (!isSecretText(secret_) || !isSecretText(fields[3])) {
      callLog(std::string("pairing: ok ignored: ") + (!isSecretText(secret_) ? "no stored secret" : "malformed proof"));
      return;
    }
    // A wrong proof is ignored: the controller keeps waiting until the deadline.
    if (!constantTimeEquals(fields[3], computeProof(kHostProofLabel))) {
      callLog("pairing: ok ignored: wrong proof");
      return;
    }
    done_ = true;
    callOnPaired();
  } else {
    callLog("pairing: " + verbForLog(verb) + " ignored: not a verb the controller takes");
  }
}

void PairingSession::handleAsHost(const std::vector<std::string_view>& fields, uint64_t now) {
  std::string_view verb = fields[1];
  if (verb == "hello") {
    if (fields.size() != 3 || !isValidPeerId(fields[2])) {
      callLog("pairing: hello ignored: malformed");
      return;
    }
    if ((!fixed_pin_.empty() && !isSixDigits(fixed_pin_)) || now < backoff_until_ ||
        (!peer_id_.empty() && peer_id_ != fields[2])) {
      const char* why = now < backoff_until_                          ? "waiting after repeated wrong answers"
                        : !peer_id_.empty() && peer_id_ != fields[2] ? "another controller"
                                                                      : "the fixed PIN is not six digits";
      callLog(std::string("pairing: hello refused: ") + why);
      fail();
      return;
    }
    peer_id_ = std::string(fields[2]);
    if (token_.empty()) {
      token_ = callRandomHex(32);
      secret_ = callReadSecret(true, peer_id_);
      if (!isLowerHex(token_, 64)) {
        fail();
        return;
      }
      if (!isSecretText(secret_)) {
        secret_.clear();
        if (!makePin()) {
          fail();
          return;
        }
      }
    }
    callSend(std::string(kPrefix) + (secret_.empty() ? "required|" : "challenge|") + own_id_ + "|" + token_);
    return;
  }

  if (verb == "repair") {
    if (fields.size() != 3 || token_.empty() || fields[2] != token_) {
      callLog("pairing: repair ignored: " + tokenMismatch(fields, token_));
      return;
    }
    secret_.clear();
    if (!makePin()) {
      fail();
      return;
    }
    callSend(std::string(kPrefix) + "required|" + own_id_ + "|" + token_);
    return;
  }

  if (verb != "pin" && verb != "proof") {
    callLog("pairing: " + verbForLog(verb) + " ignored: not a verb the host takes");
    return;
  }
  if (fields.size() != 4 || token_.empty() || fields[2] != token_) {
    callLog("pairing: " + std::string(verb) + " ignored: " + tokenMismatch(fields, token_));
    return;
  }
  if (verb == "pin") {
    if (pin_.empty() || !constantTimeEquals(pin_, fields[3])) {
      callLog(pin_.empty() ? "pairing: PIN refused: no PIN was shown" : "pairing: PIN refused: wrong PIN");
      wrongAnswer(now);
      return;
    }
    std::string secret = callRandomHex(32);
    if (!isSecretText(secret) || !callWriteSecret(true, peer_id_, secret)) {
      fail();
      return;
    }
    secret_ = secret;
    callSend(std::string(kPrefix) + "paired|" + token_ + "|" + secret);
  } else {
    if (!isSecretText(secret_) || !isSecretText(fields[3]) ||
        !constantTimeEquals(fields[3], computeProof(kControllerProofLabel))) {
      wrongAnswer(now);
      return;
    }
    callSend(std::string(kPrefix) + "ok|" + token_ + "|" + computeProof(kHostProofLabel));
  }
  done_ = true;
  pin_.clear();
  failures_ = 0;
  callOnPaired();
}

void PairingSession::wrongAnswer(uint64_t now) {
  failures_ += 1;
  if (failures_ >= kFailuresBeforeBackoff) {
    backoff_until_ = now + kBackoffMs;
    failures_ = 0;
  }
  fail();
}

std::string PairingSession::callRandomHex(size_t count) const {
  auto callback = callbacks_.randomHex;
  return callback ? callback(count) : std::string();
}

std::string PairingSession::callHmac(const std::string& key, const std::string& message) const {
  auto callback = callbacks_.hmac;
  return callback ? callback(key, message) : std::string();
}

std::string PairingSession::callReadSecret(bool trusted_store, const std::string& peer_id) const {
  auto callback = callbacks_.readSecret;
  return callback ? callback(trusted_store, peer_id) : std::string();
}

bool PairingSession::callWriteSecret(bool trusted_store, const std::string& peer_id,
                                     const std::string& secret) const {
  auto callback = callbacks_.writeSecret;
  return callback ? callback(trusted_store, peer_id, secret) : false;
}

void PairingSession::callSend(const std::string& text) const {
  auto callback = callbacks_.send;
  if (callback) callback(text);
}

void PairingSession::callShowPin(const std::string& pin) const {
  auto callback = callbacks_.showPin;
  if (callback) callback(pin);
}

void PairingSession::callOnPinRequired() const {
  auto callback = callbacks_.onPinRequired;
  if (callback) callback();
}

void PairingSession::callOnPaired() const {
  auto callback = callbacks_.onPaired;
  if (callback) callback();
}

void PairingSession::callOnFailed() const {
  auto callback = callbacks_.onFailed;
  if (callback) callback();
}

void PairingSession::callLog(const std::string& reason) const {
  auto callback = callbacks_.log;
  if (callback) callback(reason);
}

PairingSession& pairingSession() {
  static PairingSession* const session = new PairingSession();
  return *session;
}

void pairing_handler(std::string_view text, uint64_t now) {
  pairingSession().handle(text, now);
}

}  // namespace tvl
