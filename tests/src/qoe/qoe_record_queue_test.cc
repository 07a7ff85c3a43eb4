/*
 * Exercises a bounded queue that holds QoE records until they are taken in batches. push makes
 * room by priority, take discards what has aged out, and requeue returns a batch to the front.
 * Losses reach a callback as a reason and a count, which the fixture collects in drops_ for
 * comparison.
 */
#include "qoe/qoe_record_queue.h"

#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "qoe/qoe_metrics.h"
#include "tests/support/log_capture.h"

namespace halvo::qoe {
namespace {

QoeRecord record(int32_t type, const char* eventType = nullptr, uint32_t seq = 0) {
  QoeRecord r;
  r.type = type;
  r.sessionId = "s";
  r.seq = seq;
  if (eventType != nullptr) r.eventType = eventType;
  return r;
}

class QoeRecordQueueTest : public ::testing::Test {
 protected:
  QoeRecordQueue make(int32_t capacity) {
    // The callback holds the fixture's address, so the queue must not outlive the test object.
    return QoeRecordQueue(capacity, 600000, [this](int32_t reason, int32_t count) { drops_.emplace_back(reason, count); });
  }
  std::vector<std::pair<int32_t, int32_t>> drops_;
  test_support::LogCapture log_{rtc::LS_WARNING};
};

TEST_F(QoeRecordQueueTest, FullQueueEvictsPeriodReportsFirst) {
  QoeRecordQueue queue = make(2);
  ASSERT_TRUE(queue.push(record(QOE_SESSION_START), 0));
  ASSERT_TRUE(queue.push(record(QOE_PERIOD_REPORT), 0));
  // The queue is full, and the period report makes way although the session start is older.
  EXPECT_TRUE(queue.push(record(QOE_EVENT, "JOIN_SUCCESS"), 0));
  EXPECT_EQ(drops_, (std::vector<std::pair<int32_t, int32_t>>{{QOE_DROP_QUEUE_CAPACITY, 1}}));
  EXPECT_TRUE(log_.contains("[QoE] drop qoe record by priority: type=period_report"));
  const std::vector<QoeRecord> taken = queue.take(10, 0);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].type, QOE_SESSION_START);
  EXPECT_EQ(taken[1].type, QOE_EVENT);
}

TEST_F(QoeRecordQueueTest, DroppableRecordNeverEvictsKeptOnes) {
  QoeRecordQueue queue = make(2);
  ASSERT_TRUE(queue.push(record(QOE_SESSION_START), 0));
  ASSERT_TRUE(queue.push(record(QOE_EVENT, "error"), 0));
  // No period report is left to evict, so the newcomer is refused and still counts as a drop. The
  // session end below then displaces the session start, which makes two.
  EXPECT_FALSE(queue.push(record(QOE_PERIOD_REPORT), 0));
  EXPECT_TRUE(log_.contains("[QoE] reject qoe record by priority: type=period_report"));
  EXPECT_TRUE(queue.push(record(QOE_SESSION_END), 0));
  EXPECT_EQ(drops_.size(), 2u);
  const std::vector<QoeRecord> taken = queue.take(10, 0);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].type, QOE_EVENT);
  EXPECT_EQ(taken[1].type, QOE_SESSION_END);
}

TEST_F(QoeRecordQueueTest, TakeDropsExpiredRecordsWithoutCountingThem) {
  QoeRecordQueue queue = make(10);
  queue.push(record(QOE_EVENT, "A", 0), 0);
  queue.push(record(QOE_EVENT, "B", 1), 1);
  queue.push(record(QOE_EVENT, "C", 2), 2);
  // Record A is 600001 ms old, past the 600000 limit, and is dropped. Record B, pushed at 1, is
  // exactly 600000 old and is kept.
  const std::vector<QoeRecord> taken = queue.take(20, 600001);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].seq, 1u);
  EXPECT_EQ(taken[0].enqueueTs, 1);
  EXPECT_EQ(drops_, (std::vector<std::pair<int32_t, int32_t>>{{QOE_DROP_RECORD_EXPIRED, 1}}));
  EXPECT_TRUE(log_.contains("[QoE] drop expired qoe records: count=1"));
  EXPECT_TRUE(queue.take(0, 0).empty());
}

TEST_F(QoeRecordQueueTest, RequeuePutsTheBatchFirstAndTrimsTheNewest) {
  QoeRecordQueue queue = make(6);
  for (uint32_t i = 0; i < 5; ++i) queue.push(record(QOE_EVENT, "OLD", i), 0);
  std::vector<QoeRecord> batch = queue.take(5, 0);
  for (uint32_t i = 10; i < 13; ++i) queue.push(record(QOE_EVENT, "NEW", i), 0);
  // Five returned records and three new ones compete for six places. Trimming from the tail loses
  // 11 and 12, leaving 0 to 4 and then 10.
  queue.requeue(std::move(batch));
  EXPECT_EQ(drops_, (std::vector<std::pair<int32_t, int32_t>>{{QOE_DROP_QUEUE_CAPACITY, 2}}));
  EXPECT_TRUE(log_.contains("[QoE] drop overflow qoe records after requeue: count=2"));
  const std::vector<QoeRecord> all = queue.take(10, 0);
  ASSERT_EQ(all.size(), 6u);
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(all[i].seq, i);
  EXPECT_EQ(all[5].seq, 10u);
}

TEST_F(QoeRecordQueueTest, CapacityZeroActsAsOneAndClearCounts) {
  QoeRecordQueue queue = make(0);
  EXPECT_TRUE(queue.push(record(QOE_SESSION_START), 0));
  // Capacity 0 still holds one record, so this push evicts the first instead of failing.
  EXPECT_TRUE(queue.push(record(QOE_SESSION_END), 0));
  EXPECT_EQ(queue.size(), 1);
  EXPECT_EQ(queue.clear(), 1);
  EXPECT_EQ(queue.size(), 0);
}

}  // namespace
}  // namespace halvo::qoe
