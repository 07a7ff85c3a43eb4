#include "tests/app/e2e/controller_pairing.h"

#include <utility>

#include "app/core/crypto_util.h"

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kAttemptLimit = std::chrono::seconds(60);
constexpr auto kReceiveWait = std::chrono::milliseconds(200);

uint64_t nowMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
}

}  // namespace

ControllerPairing::ControllerPairing(std::string device_id, Send send, Receive receive)
    : device_id_(std::move(device_id)), send_(std::move(send)), receive_(std::move(receive)) {}

ControllerPairing::~ControllerPairing() {
  if (session_) session_->setCallbacks({});
}

void ControllerPairing::begin() {
  if (session_) session_->setCallbacks({});
  session_ = std::make_unique<tvl::PairingSession>();
  outcome_ = Outcome::kPending;
  pin_asked_ = false;
  pin_sent_ = false;
  pin_.clear();
  tvl::PairingCallbacks callbacks;
  callbacks.randomHex = [](size_t count) { return tvl::randomHex(count); };
  callbacks.hmac = [](const std::string& key, const std::string& message) { return tvl::hmacSha256Hex(key, message); };
  callbacks.readSecret = [this](bool, const std::string& peer) {
    auto found = secrets_.find(peer);
    return found == secrets_.end() ? std::string() : found->second;
  };
  callbacks.writeSecret = [this](bool, const std::string& peer, const std::string& secret) {
    secrets_[peer] = secret;
    return true;
  };
  callbacks.send = [this](const std::string& text) { send_(text); };
  callbacks.onPinRequired = [this] { pin_asked_ = true; };
  callbacks.onPaired = [this] { outcome_ = Outcome::kPaired; };
  callbacks.onFailed = [this] { outcome_ = Outcome::kFailed; };
  session_->setCallbacks(std::move(callbacks));
  session_->begin(true, device_id_, "", nowMs());
  session_->tick(nowMs());
}

bool ControllerPairing::untilPinAsked() {
  if (!session_) return false;
  run([this] { return pin_asked_; });
  return pin_asked_ && outcome_ == Outcome::kPending;
}

bool ControllerPairing::untilPaired(const std::string& pin) {
  if (!session_) return false;
  pin_ = pin;
  run([] { return false; });
  return outcome_ == Outcome::kPaired;
}

void ControllerPairing::submitPinWhenAsked() {
  if (!pin_asked_ || pin_sent_ || pin_.empty()) return;
  pin_sent_ = true;
  session_->submitPin(pin_);
}

void ControllerPairing::run(const std::function<bool()>& done) {
  const auto deadline = Clock::now() + kAttemptLimit;
  while (outcome_ == Outcome::kPending && !done() && Clock::now() < deadline) {
    submitPinWhenAsked();
    std::deque<std::string> texts;
    const bool call_stands = receive_(kReceiveWait, &texts);
    for (const std::string& text : texts) session_->handle(text, nowMs());
    submitPinWhenAsked();
    session_->tick(nowMs());
    // A host that refuses the PIN ends the call without a word.
    if (!call_stands && outcome_ == Outcome::kPending) outcome_ = Outcome::kFailed;
  }
}

}  // namespace e2e
