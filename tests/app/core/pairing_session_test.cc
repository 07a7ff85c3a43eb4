#include "app/core/pairing_session.h"

#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/crypto_util.h"
#include "app/core/trust_scope.h"
#include "app/core/trust_store.h"
#include "tests/app/core/core_test_support.h"
#include "tests/support/temp_known_folders.h"

namespace tvl {
namespace {

constexpr const char* kControllerId = "c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0";
constexpr const char* kHostId = "h0st-machine_01";

struct EndEvents {
  int pinRequired = 0;
  int paired = 0;
  int failed = 0;
  std::vector<std::string> pinsShown;
};

// A controller and a host joined by an in-memory channel, with the real HMAC and trust store and
// a clock the test moves.
class PairingTest : public test_support::TempKnownFolders {
 protected:
  void SetUp() override {
    TempKnownFolders::SetUp();
    scope_ = trustScopeFor("api-key", "https://account.example.com");
    controller_.setCallbacks(callbacksFor(/*controller=*/true));
    host_.setCallbacks(callbacksFor(/*controller=*/false));
  }

  PairingCallbacks callbacksFor(bool controller) {
    EndEvents& events = controller ? controller_events_ : host_events_;
    std::deque<std::string>& outbox = controller ? to_host_ : to_controller_;
    PairingCallbacks callbacks;
    callbacks.randomHex = [this, controller](size_t count) {
      if (!controller && count == 4 && !pin_random_.empty()) return pin_random_;
      return randomHex(count);
    };
    callbacks.hmac = [](const std::string& key, const std::string& message) { return hmacSha256Hex(key, message); };
    callbacks.readSecret = [this](bool trusted, const std::string& peer) {
      return readTrustSecret(scope_, trusted, peer);
    };
    callbacks.writeSecret = [this](bool trusted, const std::string& peer, const std::string& secret) {
      if (writes_fail_) return false;
      return writeTrustSecret(scope_, trusted, peer, secret);
    };
    callbacks.send = [this, &outbox](const std::string& text) {
      outbox.push_back(text);
      wire_.push_back(text);
    };
    callbacks.showPin = [&events](const std::string& pin) { events.pinsShown.push_back(pin); };
    callbacks.onPinRequired = [&events] { ++events.pinRequired; };
    callbacks.onPaired = [&events] { ++events.paired; };
    callbacks.onFailed = [&events] { ++events.failed; };
    return callbacks;
  }

  void beginCall(const std::string& fixed_pin = "") {
    to_host_.clear();
    to_controller_.clear();
    wire_.clear();
    controller_events_ = EndEvents();
    host_events_ = EndEvents();
    controller_.begin(true, kControllerId, "", now_);
    host_.begin(false, kHostId, fixed_pin, now_);
  }

  // Delivers queued texts, alternating sides, until both queues are empty.
  void deliver() {
    for (int guard = 0; guard < 100 && !(to_host_.empty() && to_controller_.empty()); ++guard) {
      if (!to_host_.empty()) {
        std::string text = to_host_.front();
        to_host_.pop_front();
        host_.handle(text, now_);
      }
      if (!to_controller_.empty()) {
        std::string text = to_controller_.front();
        to_controller_.pop_front();
        controller_.handle(text, now_);
      }
    }
  }

  void tickBoth() {
    controller_.tick(now_);
    host_.tick(now_);
  }

  // Hello, answer and, when the host asks for it, the PIN the user reads off the host.
  void pairByPin() {
    tickBoth();
    deliver();
    ASSERT_EQ(controller_events_.pinRequired, 1);
    ASSERT_EQ(host_events_.pinsShown.size(), 1u);
    controller_.submitPin(host_events_.pinsShown.back());
    deliver();
  }

  std::vector<std::string> fieldsOf(const std::string& text) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t bar; (bar = text.find('|', start)) != std::string::npos; start = bar + 1) {
      fields.push_back(text.substr(start, bar - start));
    }
    fields.push_back(text.substr(start));
    return fields;
  }

  std::string sentWithVerb(const std::string& verb) {
    for (const std::string& text : wire_) {
      if (text.rfind("pair2|" + verb + "|", 0) == 0) return text;
    }
    return std::string();
  }

  std::string wrongPinFor(const std::string& shown) { return shown == "111111" ? "222222" : "111111"; }

  std::string scope_;
  uint64_t now_ = 5000000;
  PairingSession controller_;
  PairingSession host_;
  EndEvents controller_events_;
  EndEvents host_events_;
  std::deque<std::string> to_host_;
  std::deque<std::string> to_controller_;
  std::vector<std::string> wire_;
  std::string pin_random_;
  bool writes_fail_ = false;
};

TEST_F(PairingTest, PairsByPinThenReconnectsByProofWithoutPin) {
  // First call: no secret yet, so the host shows a PIN.
  beginCall();
  pairByPin();
  EXPECT_EQ(controller_events_.paired, 1);
  EXPECT_EQ(host_events_.paired, 1);
  EXPECT_EQ(controller_events_.failed + host_events_.failed, 0);
  EXPECT_TRUE(controller_.done());
  EXPECT_TRUE(host_.done());

  std::vector<std::string> hello = fieldsOf(wire_[0]);
  EXPECT_EQ(hello, (std::vector<std::string>{"pair2", "hello", kControllerId}));
  std::vector<std::string> required = fieldsOf(sentWithVerb("required"));
  ASSERT_EQ(required.size(), 4u);
  EXPECT_EQ(required[2], kHostId);
  EXPECT_TRUE(isLowerHex(required[3], 64));
  std::vector<std::string> paired = fieldsOf(sentWithVerb("paired"));
  ASSERT_EQ(paired.size(), 4u);
  EXPECT_EQ(paired[2], required[3]);

  const std::string secret = readTrustSecret(scope_, false, kHostId);
  EXPECT_EQ(secret, paired[3]);
  EXPECT_EQ(readTrustSecret(scope_, true, kControllerId), secret);

  // Second call between the same machines: challenge and proofs, no PIN.
  now_ += 3600000;
  beginCall();
  tickBoth();
  deliver();
  EXPECT_EQ(controller_events_.paired, 1);
  EXPECT_EQ(host_events_.paired, 1);
  EXPECT_EQ(controller_events_.pinRequired, 0);
  EXPECT_TRUE(host_events_.pinsShown.empty());

  std::vector<std::string> challenge = fieldsOf(sentWithVerb("challenge"));
  ASSERT_EQ(challenge.size(), 4u);
  const std::string& token = challenge[3];
  EXPECT_NE(token, required[3]);
  std::vector<std::string> proof = fieldsOf(sentWithVerb("proof"));
  std::vector<std::string> ok = fieldsOf(sentWithVerb("ok"));
  ASSERT_EQ(proof.size(), 4u);
  ASSERT_EQ(ok.size(), 4u);
  EXPECT_EQ(proof[2], token);
  EXPECT_EQ(ok[2], token);
  const std::string tail = "|" + token + "|" + kHostId + "|" + kControllerId;
  EXPECT_EQ(proof[3], tvl_test::independentHmacSha256Hex(secret, std::string("controller") + tail));
  EXPECT_EQ(ok[3], tvl_test::independentHmacSha256Hex(secret, std::string("host") + tail));
  EXPECT_NE(proof[3], ok[3]);
}

TEST_F(PairingTest, ControllerThatLostItsSecretRepairsAndTheHostShowsAPin) {
  beginCall();
  pairByPin();
  ASSERT_TRUE(clearTrustStore(scope_));
  // Only the controller forgets: put the host's copy back.
  ASSERT_TRUE(writeTrustSecret(scope_, true, kControllerId, std::string(64, 'a')));

  beginCall();
  tickBoth();
  deliver();
  EXPECT_FALSE(sentWithVerb("challenge").empty());
  EXPECT_FALSE(sentWithVerb("repair").empty());
  EXPECT_EQ(host_events_.pinsShown.size(), 1u);
  EXPECT_EQ(controller_events_.pinRequired, 1);
  controller_.submitPin(host_events_.pinsShown.back());
  deliver();
  EXPECT_EQ(controller_events_.paired, 1);
  EXPECT_EQ(host_events_.paired, 1);
  EXPECT_NE(readTrustSecret(scope_, true, kControllerId), std::string(64, 'a'));
  EXPECT_EQ(readTrustSecret(scope_, true, kControllerId), readTrustSecret(scope_, false, kHostId));
}

TEST_F(PairingTest, ThreeWrongPinsMakeTheHostRefuseHellosForAMinute) {
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    beginCall();
    tickBoth();
    deliver();
    ASSERT_EQ(host_events_.pinsShown.size(), 1u);
    controller_.submitPin(wrongPinFor(host_events_.pinsShown.back()));
    deliver();
    EXPECT_EQ(host_events_.failed, 1);
    EXPECT_FALSE(host_.active());
    EXPECT_EQ(host_.failures(), attempt < 3 ? static_cast<uint32_t>(attempt) : 0u);
  }
  const uint64_t backoff_end = now_ + PairingSession::kBackoffMs;
  EXPECT_EQ(host_.backoffUntil(), backoff_end);
  EXPECT_TRUE(readTrustSecret(scope_, true, kControllerId).empty());

  // During the back-off a hello fails the new attempt at once, also with a right PIN in reach.
  now_ += PairingSession::kBackoffMs - 1;
  beginCall();
  tickBoth();
  deliver();
  EXPECT_EQ(host_events_.failed, 1);
  EXPECT_TRUE(host_events_.pinsShown.empty());
  EXPECT_TRUE(sentWithVerb("required").empty());

  // Afterwards pairing works, and the count started again from zero.
  now_ += 1;
  beginCall();
  tickBoth();
  deliver();
  ASSERT_EQ(host_events_.pinsShown.size(), 1u);
  controller_.submitPin(wrongPinFor(host_events_.pinsShown.back()));
  deliver();
  EXPECT_EQ(host_.failures(), 1u);
  EXPECT_EQ(host_.backoffUntil(), backoff_end);
  beginCall();
  pairByPin();
  EXPECT_EQ(host_events_.paired, 1);
  EXPECT_EQ(host_.failures(), 0u);
}

TEST_F(PairingTest, WrongProofCountsAsAFailure) {
  beginCall();
  pairByPin();
  // The host's copy no longer matches the controller's.
  ASSERT_TRUE(writeTrustSecret(scope_, true, kControllerId, std::string(64, 'b')));
  beginCall();
  tickBoth();
  deliver();
  EXPECT_FALSE(sentWithVerb("proof").empty());
  EXPECT_TRUE(sentWithVerb("ok").empty());
  EXPECT_EQ(host_events_.failed, 1);
  EXPECT_EQ(host_.failures(), 1u);
  EXPECT_EQ(controller_events_.paired, 0);
}

TEST_F(PairingTest, AttemptFailsAtItsDeadline) {
  beginCall();
  const uint64_t deadline = now_ + PairingSession::kAttemptTimeoutMs;
  EXPECT_EQ(controller_.deadline(), deadline);
  now_ = deadline - 1;
  tickBoth();
  EXPECT_EQ(controller_events_.failed + host_events_.failed, 0);
  now_ = deadline;
  tickBoth();
  EXPECT_EQ(controller_events_.failed, 1);
  EXPECT_EQ(host_events_.failed, 1);
  EXPECT_FALSE(controller_.active());
  EXPECT_FALSE(host_.active());

  // A message that arrives after the deadline fails the attempt too.
  beginCall();
  tickBoth();
  deliver();
  ASSERT_EQ(host_events_.pinsShown.size(), 1u);
  now_ += PairingSession::kAttemptTimeoutMs;
  controller_.submitPin(host_events_.pinsShown.back());
  deliver();
  EXPECT_EQ(host_events_.failed, 1);
  EXPECT_EQ(host_events_.paired, 0);
  EXPECT_TRUE(readTrustSecret(scope_, true, kControllerId).empty());
}

TEST_F(PairingTest, IgnoresOversizedMalformedAndOutOfTurnMessages) {
  beginCall();
  tickBoth();
  deliver();
  ASSERT_EQ(host_events_.pinsShown.size(), 1u);
  const std::string token = host_.token();
  const std::string pin = host_events_.pinsShown.back();
  const std::string hex64(64, 'e');
  const std::vector<std::string> to_host = {
      "pair2|pin|" + token + "|" + pin + "|" + std::string(512, 'x'),  // over 512 bytes
      "pair2",
      "pair2|",
      "pair|pin|" + token + "|" + pin,
      "PAIR2|pin|" + token + "|" + pin,
      "pair2|pin|" + token,
      "pair2|pin|" + token + "|" + pin + "|",
      "pair2|pin||" + pin,
      "pair2|pin|" + hex64 + "|" + pin,
      "pair2|proof|" + hex64 + "|" + hex64,
      "pair2|repair|" + hex64,
      "pair2|repair|" + token + "|x",
      "pair2|hello|",
      "pair2|hello|a.b",
      "pair2|hello|" + std::string(129, 'a'),
      "pair2|hello|" + std::string(kControllerId) + "|extra",
      "pair2|ok|" + token + "|" + hex64,
      "pair2|paired|" + token + "|" + hex64,
      "pair2|unknown|" + token,
  };
  for (const std::string& text : to_host) host_.handle(text, now_);
  EXPECT_EQ(host_events_.failed, 0);
  EXPECT_EQ(host_.failures(), 0u);
  EXPECT_EQ(host_.token(), token);
  EXPECT_EQ(host_.pin(), pin);
  EXPECT_EQ(host_events_.pinsShown.size(), 1u);
  EXPECT_TRUE(to_controller_.empty());

  const std::vector<std::string> to_controller = {
      "pair2|paired|" + hex64 + "|" + hex64,                   // another token
      "pair2|paired|" + token + "|" + std::string(64, 'E'),    // upper-case secret
      "pair2|paired|" + token,
      "pair2|ok|" + token + "|" + hex64,                       // no secret, so no proof to check
      "pair2|required|" + std::string(kHostId) + "|" + hex64,  // a second answer
      "pair2|challenge|" + std::string(kHostId) + "|" + token,
      "pair2|hello|" + std::string(kHostId),
      "pair2|pin|" + token + "|" + pin,
  };
  for (const std::string& text : to_controller) controller_.handle(text, now_);
  EXPECT_EQ(controller_events_.failed, 0);
  EXPECT_EQ(controller_events_.paired, 0);
  EXPECT_EQ(controller_events_.pinRequired, 1);
  EXPECT_EQ(controller_.token(), token);
  EXPECT_TRUE(to_host_.empty());
  EXPECT_TRUE(readTrustSecret(scope_, false, kHostId).empty());

  // The attempt still completes.
  controller_.submitPin(pin);
  deliver();
  EXPECT_EQ(controller_events_.paired, 1);
  EXPECT_EQ(host_events_.paired, 1);
}

TEST_F(PairingTest, EveryIgnoredStepSaysWhyWithoutItsSecrets) {
  std::vector<std::string> lines;
  for (PairingSession* end : {&controller_, &host_}) {
    PairingCallbacks callbacks = callbacksFor(end == &controller_);
    callbacks.log = [&lines](const std::string& line) { lines.push_back(line); };
    end->setCallbacks(std::move(callbacks));
  }
  host_.handle("pair2|hello|" + std::string(kControllerId), now_);
  EXPECT_EQ(lines, std::vector<std::string>{"pairing: message ignored: no attempt in progress"});

  beginCall();
  controller_.submitPin("123456");
  tickBoth();
  deliver();
  const std::string token = host_.token();
  const std::string pin = host_events_.pinsShown.back();
  const std::string other(64, 'e');
  host_.handle("pair2|pin|" + other + "|" + pin, now_);
  host_.handle("pair2|proof|" + token, now_);
  host_.handle("pair2|bogus-verb|" + token, now_);
  controller_.handle("pair2|paired|" + other + "|" + other, now_);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "pairing: message ignored: no attempt in progress",
                       "pairing: PIN not sent: no token from the host yet",
                       "pairing: pin ignored: token of another attempt",
                       "pairing: proof ignored: 3 fields",
                       "pairing: unknown verb (10 bytes) ignored: not a verb the host takes",
                       "pairing: paired ignored: token of another attempt",
                   }));
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find(token), std::string::npos) << line;
    EXPECT_EQ(line.find(pin), std::string::npos) << line;
    EXPECT_EQ(line.find(other), std::string::npos) << line;
  }

  lines.clear();
  controller_.submitPin(wrongPinFor(pin));
  deliver();
  EXPECT_EQ(lines, std::vector<std::string>{"pairing: PIN refused: wrong PIN"});
}

TEST_F(PairingTest, ControllerRepeatsHelloEveryTwoSecondsUntilTheHostAnswers) {
  beginCall();
  // The host ignores hellos with unusable ids, so the controller keeps asking.
  controller_.begin(true, std::string(129, 'a'), "", now_);
  for (int second = 1; second <= 10; ++second) {
    now_ += 1000;
    controller_.tick(now_);
    deliver();
  }
  EXPECT_EQ(wire_.size(), 5u);
  EXPECT_EQ(host_events_.failed, 0);
  EXPECT_TRUE(host_.token().empty());
  EXPECT_TRUE(to_controller_.empty());
}

TEST_F(PairingTest, RepeatedHelloGetsTheSameAnswerAndAnotherDeviceFails) {
  beginCall();
  tickBoth();
  deliver();
  ASSERT_EQ(host_events_.pinsShown.size(), 1u);
  const std::string answer = sentWithVerb("required");

  host_.handle(std::string("pair2|hello|") + kControllerId, now_);
  ASSERT_EQ(to_controller_.size(), 1u);
  EXPECT_EQ(to_controller_.back(), answer);
  EXPECT_EQ(host_events_.pinsShown.size(), 1u);
  to_controller_.clear();

  host_.handle("pair2|hello|another-device", now_);
  EXPECT_EQ(host_events_.failed, 1);
  EXPECT_FALSE(host_.active());
}

TEST_F(PairingTest, ControllerFailsOnAMalformedPinWithoutSending) {
  for (const std::string pin : {"12345", "12a456", "1234567", ""}) {
    SCOPED_TRACE(pin);
    beginCall();
    tickBoth();
    deliver();
    ASSERT_EQ(controller_events_.pinRequired, 1);
    wire_.clear();
    controller_.submitPin(pin);
    EXPECT_EQ(controller_events_.failed, 1);
    EXPECT_TRUE(wire_.empty());
  }
}

TEST_F(PairingTest, WrongHostProofLeavesTheControllerWaitingUntilTheDeadline) {
  beginCall();
  pairByPin();
  beginCall();
  tickBoth();
  // Hello to the host; the challenge back; the proof to the host, held there.
  host_.handle(to_host_.front(), now_);
  to_host_.clear();
  controller_.handle(to_controller_.front(), now_);
  to_controller_.clear();
  ASSERT_FALSE(sentWithVerb("proof").empty());

  controller_.handle("pair2|ok|" + controller_.token() + "|" + std::string(64, '0'), now_);
  EXPECT_FALSE(controller_.done());
  EXPECT_EQ(controller_events_.paired + controller_events_.failed, 0);
  // A "paired" for a PIN the controller never asked for is ignored too.
  controller_.handle("pair2|paired|" + controller_.token() + "|" + std::string(64, '1'), now_);
  EXPECT_EQ(controller_events_.paired + controller_events_.failed, 0);

  now_ += PairingSession::kAttemptTimeoutMs;
  controller_.tick(now_);
  EXPECT_EQ(controller_events_.failed, 1);
}

TEST_F(PairingTest, FixedPinIsShownUnchangedAndAnInvalidOneFailsEveryHello) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    beginCall("024680");
    pairByPin();
    EXPECT_EQ(host_events_.pinsShown, std::vector<std::string>{"024680"});
    ASSERT_TRUE(clearTrustStore(scope_));
  }

  beginCall("12345");
  tickBoth();
  deliver();
  EXPECT_EQ(host_events_.failed, 1);
  EXPECT_TRUE(host_events_.pinsShown.empty());
  EXPECT_TRUE(sentWithVerb("required").empty());
  // A configuration fault is not the peer's: it does not count towards the back-off.
  EXPECT_EQ(host_.failures(), 0u);
}

TEST_F(PairingTest, RandomPinIsSixDigitsWithLeadingZeros) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"00000001", "000001"},
      {"000186a0", "100000"},
      {"ffffffff", "967295"},
      {"000f423f", "999999"},
  };
  for (const auto& [random, pin] : cases) {
    SCOPED_TRACE(random);
    pin_random_ = random;
    beginCall();
    tickBoth();
    deliver();
    EXPECT_EQ(host_events_.pinsShown, std::vector<std::string>{pin});
  }
  // A random source that does not give 8 lower-case hex characters fails the attempt.
  pin_random_ = "0000000G";
  beginCall();
  tickBoth();
  deliver();
  EXPECT_EQ(host_events_.failed, 1);
}

TEST_F(PairingTest, StoreWriteFailureFailsTheAttemptWithNothingHalfStored) {
  beginCall();
  tickBoth();
  deliver();
  writes_fail_ = true;
  controller_.submitPin(host_events_.pinsShown.back());
  deliver();
  EXPECT_EQ(host_events_.failed, 1);
  EXPECT_TRUE(sentWithVerb("paired").empty());
  EXPECT_EQ(host_.failures(), 0u);
  EXPECT_TRUE(readTrustSecret(scope_, true, kControllerId).empty());
  EXPECT_EQ(controller_events_.paired, 0);
}

TEST_F(PairingTest, ControllerWriteFailureOnPairedFails) {
  beginCall();
  tickBoth();
  deliver();
  controller_.submitPin(host_events_.pinsShown.back());
  host_.handle(to_host_.front(), now_);
  to_host_.clear();
  ASSERT_EQ(host_events_.paired, 1);
  writes_fail_ = true;
  controller_.handle(to_controller_.front(), now_);
  EXPECT_EQ(controller_events_.failed, 1);
  EXPECT_EQ(controller_events_.paired, 0);
  EXPECT_TRUE(readTrustSecret(scope_, false, kHostId).empty());
}

TEST_F(PairingTest, ResetEndsTheAttemptSilentlyAndKeepsTheBackoff) {
  beginCall();
  tickBoth();
  deliver();
  controller_.submitPin(wrongPinFor(host_events_.pinsShown.back()));
  deliver();
  ASSERT_EQ(host_.failures(), 1u);
  beginCall();
  host_.reset();
  controller_.reset();
  tickBoth();
  deliver();
  EXPECT_TRUE(wire_.empty());
  EXPECT_EQ(host_events_.failed + controller_events_.failed, 0);
  EXPECT_EQ(host_.failures(), 1u);
  host_.handle(std::string("pair2|hello|") + kControllerId, now_);
  EXPECT_TRUE(to_controller_.empty());
}

TEST_F(PairingTest, ProcessWideHandlerDrivesTheSharedSession) {
  PairingSession& shared = pairingSession();
  std::vector<std::string> sent;
  PairingCallbacks callbacks;
  callbacks.randomHex = [](size_t count) { return randomHex(count); };
  callbacks.send = [&](const std::string& text) { sent.push_back(text); };
  shared.setCallbacks(callbacks);
  shared.begin(false, kHostId, "123456", now_);
  pairing_handler(std::string("pair2|hello|") + kControllerId, now_);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].rfind(std::string("pair2|required|") + kHostId + "|", 0), 0u);
  shared.reset();
  shared.setCallbacks(PairingCallbacks());
}

}  // namespace
}  // namespace tvl
