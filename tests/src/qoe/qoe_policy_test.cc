/*
 * Pins how a remote QoE policy delivery is parsed and when the resulting snapshot applies. The
 * parser tests alter one valid JSON sample and check whether the delivery is refused or accepted
 * with defaults filled in. The state tests put samples into a slot that QoePolicyState reads
 * through a callback, then call effective() at chosen instants. Time is passed in as a number, so
 * activation and expiry run without waiting.
 */
#include "qoe/qoe_policy.h"

#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "tests/support/log_capture.h"

namespace halvo::qoe {
namespace {

using json = nlohmann::json;

constexpr int64_t kNow = 1700000000000;

// An empty thresholds object is enough for a valid delivery, whereas leaving the key out is not.
json validSample() {
  return json{{"qualityPolicy", {{"version", "v1.2_a-b"}, {"thresholds", json::object()}}}};
}

std::optional<QoePolicySnapshot> parse(const json& sample) {
  return parseQoePolicySnapshot(sample, baseQoePolicySnapshot(2000), kNow);
}

// One bad value refuses the delivery instead of being clamped. An integer may arrive as a whole
// double (64.0 becomes 64), but 20.5 and the string "20" are refused, and a null batch size counts
// as not sent.
TEST(QoePolicyParseTest, RejectsWholeDeliveryOnBadIntegers) {
  struct Case {
    const char* key;
    json value;
    bool accepted;
  } cases[] = {{"qoe_batch_size", 0, false},       {"qoe_batch_size", 65, false},    {"qoe_batch_size", 20.5, false},
               {"qoe_batch_size", "20", false},    {"qoe_batch_size", 64.0, true},   {"qoe_batch_size", nullptr, true},
               {"qoe_max_attempts", 4, false},     {"qoe_max_attempts", 3, true},    {"qoe_sample_mode", "full", true},
               {"qoe_sample_mode", "summary_only", true}, {"qoe_sample_mode", "partial", false},
               {"qoe_sample_mode", 1, false},      {"qoe_upload_interval_ms", 999, false}};
  for (const Case& c : cases) {
    json sample = validSample();
    sample[c.key] = c.value;
    EXPECT_EQ(parse(sample).has_value(), c.accepted) << c.key << "=" << c.value.dump();
  }
  json sample = validSample();
  sample["qoe_batch_size"] = 64.0;
  sample["qoe_sample_mode"] = "summary_only";
  const std::optional<QoePolicySnapshot> parsed = parse(sample);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->batchSize, 64);
  EXPECT_EQ(parsed->sampleMode, QoeSampleMode::SUMMARY_ONLY);
  EXPECT_EQ(parsed->uploadIntervalMs, 2000);
  EXPECT_EQ(parsed->quality.version, "v1.2_a-b");
  EXPECT_FALSE(parsed->quality.ruleDegraded);
}

TEST(QoePolicyParseTest, SampleIntervalAndRetryWindowRules) {
  json sample = validSample();
  // An interval of 30000 beside a livePeriodMs of 20000 is refused; once the key is gone,
  // livePeriodMs supplies the interval.
  sample["qoe_sample_interval_ms"] = 30000;
  sample["qualityPolicy"]["reporting"] = {{"livePeriodMs", 20000}};
  EXPECT_FALSE(parse(sample));
  sample.erase("qoe_sample_interval_ms");
  ASSERT_TRUE(parse(sample));
  EXPECT_EQ(parse(sample)->sampleIntervalMs, 20000);
  // Null does not mean absent for this key, unlike qoe_batch_size.
  sample["qoe_sample_interval_ms"] = nullptr;
  EXPECT_FALSE(parse(sample));

  json retry = validSample();
  // The retry delay may equal the batch's maximum age (30000 and 30000), but 25000 against an age
  // of 20000 is refused.
  retry["qoe_batch_max_age_ms"] = 30000;
  retry["qoe_retry_max_delay_ms"] = 30000;
  EXPECT_TRUE(parse(retry));
  retry["qoe_batch_max_age_ms"] = 20000;
  retry["qoe_retry_max_delay_ms"] = 25000;
  EXPECT_FALSE(parse(retry));
  json reporting = validSample();
  reporting["qualityPolicy"]["reporting"] = "x";
  EXPECT_FALSE(parse(reporting));
}

TEST(QoePolicyParseTest, VersionAndValidity) {
  for (const char* version : {"", "has space", "x/y"}) {
    json sample = validSample();
    sample["qualityPolicy"]["version"] = version;
    EXPECT_FALSE(parse(sample)) << version;
  }
  json sample = validSample();
  sample["qualityPolicy"]["version"] = std::string(65, 'a');
  EXPECT_FALSE(parse(sample));
  // The limit of 64 characters is inclusive. This accepted version stays in place below, so the
  // next refusals come from the dates alone.
  sample["qualityPolicy"]["version"] = std::string(64, 'a');
  EXPECT_TRUE(parse(sample));
  sample["qualityPolicy"]["expiresAt"] = kNow - 1000;
  EXPECT_FALSE(parse(sample));
  sample["qualityPolicy"]["expiresAt"] = kNow + 1000;
  // Expiry now lies in the future, so the refusal comes from a window that would end 1000 ms
  // before it starts.
  sample["qualityPolicy"]["effectiveAt"] = kNow + 2000;
  EXPECT_FALSE(parse(sample));
  json noThresholds = {{"qualityPolicy", {{"version", "v"}}}};
  EXPECT_FALSE(parse(noThresholds));
}

TEST(QoePolicyParseTest, BadThresholdsFallBackAndDegrade) {
  test_support::LogCapture log(rtc::LS_WARNING);
  json sample = validSample();
  // Unlike a bad batch size, a bad threshold does not refuse the delivery: each one takes its
  // default (150 and true), and ruleDegraded records that this happened.
  sample["qualityPolicy"]["thresholds"] = {{"rttFairMs", 5}, {"startupQualityEnabled", "yes"}};
  std::optional<QoePolicySnapshot> parsed = parse(sample);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->quality.rttFairMs, 150);
  EXPECT_TRUE(parsed->quality.startupQualityEnabled);
  EXPECT_TRUE(parsed->quality.ruleDegraded);
  EXPECT_TRUE(log.contains(
      "[QoE] qualityPolicy thresholds invalid, fell back to defaults (ruleDegraded=true): rttFairMs,startupQualityEnabled"));

  // Thresholds that contradict each other, poor at 100 below fair at 150, refuse the delivery
  // instead of falling back.
  sample["qualityPolicy"]["thresholds"] = {{"rttPoorMs", 100}, {"rttFairMs", 150}};
  EXPECT_FALSE(parse(sample));
  sample["qualityPolicy"]["thresholds"] = {{"downlinkLossFairPct", 4}};
  EXPECT_EQ(parse(sample)->quality.lossFairPct, 4);
  // Either key sets lossFairPct, and lossFairPct itself wins when both are sent.
  sample["qualityPolicy"]["thresholds"] = {{"downlinkLossFairPct", 4}, {"lossFairPct", 1}};
  EXPECT_EQ(parse(sample)->quality.lossFairPct, 1);
  sample["qualityPolicy"]["thresholds"] = {{"startupQualityEnabled", nullptr}};
  EXPECT_TRUE(parse(sample)->quality.ruleDegraded);
}

class QoePolicyStateTest : public ::testing::Test {
 protected:
  QoePolicyState make() {
    return QoePolicyState(baseQoePolicySnapshot(2000), [this] {
      ++reads_;
      return slot_;
    });
  }
  void publish(std::optional<json> sample) {
    // The generation moves even when the sample is withdrawn, so the state can tell a new delivery
    // from one already handled.
    ++slot_.generation;
    slot_.sample = sample ? std::make_shared<const json>(*sample) : nullptr;
  }
  RemoteQoeSample slot_;
  int reads_ = 0;
  test_support::LogCapture log_{rtc::LS_INFO};
};

TEST_F(QoePolicyStateTest, AppliesPendingPromotesAndExpires) {
  QoePolicyState state = make();
  EXPECT_EQ(state.effective(kNow).quality.version, "qoe-default-v2");

  json sample = validSample();
  sample["qoe_batch_size"] = 7;
  sample["qualityPolicy"]["effectiveAt"] = kNow + 3600000;
  sample["qualityPolicy"]["expiresAt"] = kNow + 7200000;
  publish(sample);
  // One publish is read at three instants: the base batch of 20 holds before the start, 7 applies
  // from exactly kNow + 3600000, and one millisecond past expiry the base returns.
  EXPECT_EQ(state.effective(kNow).batchSize, 20);
  EXPECT_TRUE(log_.contains("[QoE] qoe policy v=v1.2_a-b pending until"));
  EXPECT_EQ(state.effective(kNow + 3600000).batchSize, 7);
  EXPECT_TRUE(log_.contains("[QoE] qoe policy applied (pending promoted) v=v1.2_a-b upload=2000ms batch=7"));
  EXPECT_EQ(state.effective(kNow + 7200001).batchSize, 20);
  EXPECT_TRUE(log_.contains("[QoE] qoe policy applied (active expired) v=qoe-default-v2"));
}

TEST_F(QoePolicyStateTest, RejectedGenerationIsParsedOnceAndKeepsTheActive) {
  QoePolicyState state = make();
  json good = validSample();
  good["qoe_batch_size"] = 9;
  publish(good);
  EXPECT_EQ(state.effective(kNow).batchSize, 9);
  EXPECT_TRUE(log_.contains("[QoE] qoe policy applied (remote) v=v1.2_a-b"));
  json bad = validSample();
  bad["qoe_batch_size"] = 0;
  publish(bad);
  EXPECT_EQ(state.effective(kNow).batchSize, 9);
  // This second call sees the same generation, so the bad sample must not be parsed and logged
  // again; hence the count of 1.
  EXPECT_EQ(state.effective(kNow).batchSize, 9);
  EXPECT_EQ(log_.count("[QoE] qoe policy snapshot rejected, keeping v=v1.2_a-b"), 1u);

  // A withdrawn policy falls back to the base, while a rejected one left batch 9 active.
  publish(std::nullopt);
  EXPECT_EQ(state.effective(kNow).batchSize, 20);
  EXPECT_TRUE(log_.contains("[QoE] qoe policy applied (not delivered) v=qoe-default-v2"));
}

TEST_F(QoePolicyStateTest, PendingTakesEffectAtItsStartInstant) {
  QoePolicyState state = make();
  json sample = validSample();
  sample["qoe_batch_size"] = 5;
  sample["qualityPolicy"]["effectiveAt"] = kNow + 1000;
  // Start and expiry may coincide, and the expiry instant still belongs to the window, so batch 5
  // applies at kNow + 1000.
  sample["qualityPolicy"]["expiresAt"] = kNow + 1000;
  publish(sample);
  EXPECT_EQ(state.effective(kNow).batchSize, 20);
  EXPECT_EQ(state.effective(kNow + 1000).batchSize, 5);
}

TEST(QoePolicyStateNoRemoteTest, BaseOnlyAndNoLogForUnchangedBase) {
  test_support::LogCapture log(rtc::LS_INFO);
  // With a null callback the base applies from the start, and as nothing replaces it no apply line
  // is logged.
  QoePolicyState state(baseQoePolicySnapshot(3000), nullptr);
  EXPECT_EQ(state.effective(kNow).uploadIntervalMs, 3000);
  EXPECT_FALSE(log.contains("qoe policy applied"));
}

}  // namespace
}  // namespace halvo::qoe
