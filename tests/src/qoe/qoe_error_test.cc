/*
 * Checks how a numeric error code and a session type become a text error code, how classified
 * errors turn into field lists and merge with an earlier error, and how pipeline counters print as
 * one log line. The tests work on local values and share no state, so they can run in any order.
 */
#include "qoe/qoe_error.h"

#include "gtest/gtest.h"
#include "qoe/qoe_metrics.h"

namespace halvo::qoe {
namespace {

// The type counts as well as the code: 101 gives ICE_FAILED for QOE_RTC_CALL but
// WHIP_NETWORK_ERROR for QOE_RTC_PUSH. For a call, the codes 0, 900, 9003 and -1 all end in
// INTERNAL_ERROR.
TEST(QoeErrorTest, CodeMappingTable) {
  struct Case {
    int32_t code;
    int32_t type;
    const char* text;
  } cases[] = {{101, QOE_RTC_CALL, "ICE_FAILED"},          {101, QOE_RTC_PUSH, "WHIP_NETWORK_ERROR"},
               {101, QOE_RTC_PULL, "WHEP_NETWORK_ERROR"},  {101, QOE_RTMP_PULL, "RTMP_CONNECTION_CLOSED"},
               {100, QOE_RTC_PUBLISH, "CONNECT_FAILED"},   {100, QOE_RTC_SUBSCRIBE, "CONNECT_FAILED"},
               {104, QOE_RTC_PUSH, "WHIP_NETWORK_ERROR"},  {205, QOE_RTMP_PUSH, "LOCAL_PUBLISH_FAILED"},
               {205, QOE_VOD_PLAY, "PLAYBACK_FAILED"},     {0, QOE_RTC_CALL, "INTERNAL_ERROR"},
               {900, QOE_RTC_CALL, "INTERNAL_ERROR"},      {9003, QOE_RTC_CALL, "INTERNAL_ERROR"},
               {-1, QOE_RTC_CALL, "INTERNAL_ERROR"},       {3, QOE_RTC_CALL, "INVALID_STATE"},
               {2, QOE_RTC_CALL, "INITIALIZATION_FAILED"}, {204, QOE_RTC_CALL, "LOCAL_PUBLISH_FAILED"},
               {102, QOE_RTC_CALL, "CONNECT_TIMEOUT"},     {103, QOE_RTC_CALL, "SIGNALING_FAILED"},
               {300, QOE_RTC_CALL, "TOKEN_INVALID"},       {301, QOE_RTC_CALL, "TOKEN_EXPIRED"},
               {400, QOE_RTC_CALL, "ICE_FAILED"},          {901, QOE_RTC_CALL, "UNSUPPORTED"},
               {9002, QOE_VOD_PLAY, "PLAYBACK_FAILED"},    {9007, QOE_VOD_PLAY, "STREAM_NOT_FOUND"},
               {9008, QOE_RTMP_PULL, "RECONNECT_FAILED"}};
  // EXPECT_EQ lets the loop go on after a mismatch, and the printed code/type pair tells which row
  // failed.
  for (const Case& c : cases) EXPECT_EQ(qoeErrorCodeFor(c.code, c.type), c.text) << c.code << "/" << c.type;
}

TEST(QoeErrorTest, ClassificationsAndFields) {
  const QoeFieldList engine = classifyEngineError(102, QOE_RTC_CALL).toFields(true);
  EXPECT_EQ(std::get<int64_t>(*engine.find("nativeCode")), 102);
  EXPECT_EQ(std::get<std::string>(*engine.find("nativeErrorDomain")), "HalvoDozazIRE");
  EXPECT_EQ(std::get<std::string>(*engine.find("classificationSource")), "SDK_ENGINE_CALLBACK");
  EXPECT_EQ(std::get<bool>(*engine.find("recoverable")), true);

  // An empty state code falls back to INTERNAL_ERROR, while the source still says SDK_STATE.
  const QoeErrorInfo state = classifyStateError("", "JOIN");
  EXPECT_EQ(state.errorCode, "INTERNAL_ERROR");
  EXPECT_EQ(state.classificationSource, "SDK_STATE");

  // A default error writes out just these two fields, so unset ones are left out. The size is
  // asserted first because the next checks index into the list.
  const QoeFieldList plain = QoeErrorInfo().toFields(false);
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain.fields()[0].key, "errorCode");
  EXPECT_EQ(plain.fields()[1].key, "recoverable");
}

TEST(QoeErrorTest, MergeKeepsOwnCodeAndTakesRootAndIds) {
  QoeErrorInfo earlier = classifyEngineError(102, QOE_RTC_CALL);
  earlier.ensureFailureId();
  const std::string id = earlier.failureId;
  // A second call must keep the id, since the merge below hands it on to link both errors.
  earlier.ensureFailureId();
  EXPECT_EQ(earlier.failureId, id);

  QoeErrorInfo later = classifyStateError("RECONNECT_FAILED", "");
  later.mergeFrom(&earlier);
  EXPECT_EQ(later.errorCode, "RECONNECT_FAILED");
  // 102 on a call is CONNECT_TIMEOUT, which becomes the root here, while the later error keeps its
  // own code and source.
  EXPECT_EQ(later.rootErrorCode, "CONNECT_TIMEOUT");
  EXPECT_EQ(later.failureId, id);
  EXPECT_EQ(later.classificationSource, "SDK_STATE");
  EXPECT_EQ(later.nativeCode, 102);

  QoeErrorInfo other = classifyStateError("SIGNALING_FAILED", "SIGNALING");
  other.mergeFrom(&earlier);
  // Unlike RECONNECT_FAILED above, SIGNALING_FAILED stays its own root even though the same
  // earlier error is merged in.
  EXPECT_EQ(other.rootErrorCode, "SIGNALING_FAILED");
  QoeErrorInfo untouched = classifyStateError("X", "");
  untouched.mergeFrom(nullptr);
  EXPECT_TRUE(untouched.rootErrorCode.empty());

  const QoeFieldList summary = later.toSummaryFields();
  std::vector<std::string> keys;
  for (const QoeField& field : summary.fields()) keys.push_back(field.key);
  // nativeCode is 102 by now, yet the summary leaves it out.
  EXPECT_EQ(keys, (std::vector<std::string>{"errorCode", "rootErrorCode", "failureId"}));
}

TEST(QoeMetricsTest, LogLineListsNonZeroDropsInCodeOrder) {
  QoePipelineMetrics metrics;
  EXPECT_NE(metrics.logLine("x").find(" dropped={} "), std::string::npos);
  metrics.produced = 12;
  metrics.enqueued = 10;
  // Added before the sensitive drops but printed after them, so the line doesn't follow the order
  // of adding. The 0 and -4 below must leave no QUEUE_CAPACITY entry.
  metrics.addDropped(QOE_DROP_POISON_BATCH, 3);
  metrics.addDropped(QOE_DROP_SENSITIVE_OR_OVERSIZED, 2);
  metrics.addDropped(QOE_DROP_QUEUE_CAPACITY, 0);
  metrics.addDropped(QOE_DROP_QUEUE_CAPACITY, -4);
  metrics.batchSuccess = 1;
  metrics.raiseHighWater(10);
  metrics.raiseHighWater(4);
  EXPECT_EQ(metrics.logLine("batch_success"),
            "[QoE] metrics reason=batch_success produced=12 enqueued=10 "
            "dropped={SENSITIVE_OR_OVERSIZED=2,POISON_BATCH=3} batchSuccess=1 batchRetry=0 batchRejected=0 "
            "batchDeferred=0 queueHighWater=10");
  // The snapshot also holds the reasons that are still zero: nine entries, though two were raised.
  EXPECT_EQ(metrics.snapshot().dropped.size(), 9u);
  EXPECT_EQ(qoeDropReasonName(42), "UNKNOWN");
}

}  // namespace
}  // namespace halvo::qoe
