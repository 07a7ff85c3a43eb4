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
  if (!active_ || !is_controller_ || done_ || token_.empty()) return;
  if (!isSixDigits(pin)) {
    fail();
    return;
  }
  callSend(std::string(kPrefix) + "pin|" + token_ + "|" + std::string(pin));
}

void PairingSession::handle(std::string_view text, uint64_t now) {
  if (!active_) return;
  if (text.size() > kMaxMessageBytes || text.size() <= 5 || !text.starts_with(kPrefix)) return;
  if (!done_ && now >= deadline_) {
    fail();
    return;
  }
  std::vector<std::string_view> fields = splitFields(text);
  if (fields.size() < 2 || done_) return;
  if (is_controller_) {
    handleAsController(fields);
  } else {
    handleAsHost(fields, now);
  }
}

void PairingSession::handleAsController(const std::vector<std::string_view>& fields) {
  std::string_view verb = fields[1];
  if (verb == "required" || verb == "challenge") {
    if (fields.size() != 4 || !isValidPeerId(fields[2]) || !isLowerHex(fields[3], 64)) return;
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

  if (fields.size() != 4 || token_.empty() || fields[2] != token_) return;
  if (verb == "paired") {
    if (!pin_asked_ || !isSecretText(fields[3])) return;
    std::string secret(fields[3]);
    if (!callWriteSecret(false, peer_id_, secret)) {
      fail();
      return;
    }
    secret_ = std::move(secret);
    done_ = true;
    callOnPaired();
  } else if (verb == "ok") {
    if (!isSecretText(secret_) || !isSecretText(fields[3])) return;
    // A wrong proof is ignored: the controller keeps waiting until the deadline.
    if (!constantTimeEquals(fields[3], computeProof(kHostProofLabel))) return;
    done_ = true;
    callOnPaired();
  }
}

void PairingSession::handleAsHost(const std::vector<std::string_view>& fields, uint64_t now) {
  std::string_view verb = fields[1];
  if (verb == "hello") {
    if (fields.size() != 3 || !isValidPeerId(fields[2])) return;
    if ((!fixed_pin_.empty() && !isSixDigits(fixed_pin_)) || now < backoff_until_ ||
        (!peer_id_.empty() && peer_id_ != fields[2])) {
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
    if (fields.size() != 3 || token_.empty() || fields[2] != token_) return;
    secret_.clear();
    if (!makePin()) {
      fail();
      return;
    }
    callSend(std::string(kPrefix) + "required|" + own_id_ + "|" + token_);
    return;
  }

  if (verb != "pin" && verb != "proof") return;
  if (fields.size() != 4 || token_.empty() || fields[2] != token_) return;
  if (verb == "pin") {
    if (pin_.empty() || !constantTimeEquals(pin_, fields[3])) {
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

PairingSession& pairingSession() {
  static PairingSession* const session = new PairingSession();
  return *session;
}

void pairing_handler(std::string_view text, uint64_t now) {
  pairingSession().handle(text, now);
}

}  // namespace tvl
