// Input queues, delay lines and the drain into the far-end buffer.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "aec/core_process.h"
#include "aec/diagnostic_print.h"
#include "aec/far_buffer.h"
#include "tests/src/aec/aec_test_support.h"

namespace {

std::vector<std::string>* g_lines = nullptr;
void collect(const char* line) {
  if (g_lines != nullptr) g_lines->push_back(line);
}

// Collects log lines for the lifetime of the object. The destructor also runs when an ASSERT
// leaves the test early, so the callback cannot write into a dead vector. The target is a single
// global, so two of these must not be alive together.
class LogLines {
 public:
  LogLines() {
    // The target is set before the callback is installed; in the other order, a line arriving in
    // between would be dropped.
    g_lines = &lines;
    libaec_set_log_callback(collect);
  }
  ~LogLines() {
    libaec_set_log_callback(nullptr);
    g_lines = nullptr;
  }
  int count(const std::string& text) const {
    int n = 0;
    for (const std::string& line : lines) n += line == text ? 1 : 0;
    return n;
  }
  std::vector<std::string> lines;
};

aec_test::FullCorePtr core16(int farend_delay_blocks = 0) {
  int32_t result = 0;
  aec_test::FullCorePtr core = aec_test::createCore(
      [&](libaec_config& c) { c.farend_delay_blocks = farend_delay_blocks; }, &result);
  EXPECT_EQ(result, 0);
  return core;
}

TEST(CoreQueues, DelayLineDelaysByWholeTenMillisecondUnitsAndRestartsOnChange) {
  aec_test::FullCorePtr core = core16(10);
  std::vector<float> x(3200);
  // Values start at 1, so no input sample can be mistaken for the zeros the delay line puts out
  // first.
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i + 1);
  std::vector<float> y = x;
  // Works in place on y. Ten units of 160 samples make a delay of 1600, so the second half of y is
  // the first half of x.
  ASSERT_EQ(libaec_core_delay_line(core.get(), 0, y.data(), static_cast<int64_t>(y.size())), 0);
  for (size_t i = 0; i < 1600; ++i) ASSERT_EQ(y[i], 0.0f) << i;
  for (size_t i = 1600; i < y.size(); ++i) ASSERT_EQ(y[i], x[i - 1600]) << i;

  // The change is made on a live core and noticed at the next call: 5 * 160 = 800 samples of
  // delay, so all 800 samples of that call come out as zeros.
  core->cfg.farend_delay_blocks = 5;
  std::vector<float> z(800, 7.0f);
  ASSERT_EQ(libaec_core_delay_line(core.get(), 1, z.data(), 800), 0);
  for (float v : z) ASSERT_EQ(v, 0.0f);  // All four lines restarted with zeros.
  EXPECT_EQ(core->io->delay_length, 800u);

  // More than one queue's worth is refused and leaves the samples alone.
  core->cfg.farend_delay_blocks = 601;
  std::vector<float> w(10, 3.0f);
  EXPECT_EQ(libaec_core_delay_line(core.get(), 0, w.data(), 10), LIBAEC_ERR_UNSPECIFIED);
  EXPECT_EQ(w[0], 3.0f);
  EXPECT_EQ(libaec_core_delay_line(core.get(), 4, w.data(), 10), LIBAEC_ERR_UNSPECIFIED);
  EXPECT_EQ(libaec_core_delay_line(nullptr, 0, w.data(), 10), LIBAEC_ERR_NULL_ARGUMENT);
}

TEST(CoreQueues, OverflowKeepsTheNewestSamplesAndSaysSo) {
  aec_test::FullCorePtr core = core16();
  LogLines log;
  std::vector<float> big(100000);
  // Each value equals its index, so the first one kept shows how many were lost: 100000 - 96000 =
  // 4000.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<float>(i);
  ASSERT_EQ(libaec_core_queue_append(core.get(), 1, big.data(), 100000), 0);
  const libaec_core_queue& q = core->io->queues[1];
  EXPECT_EQ(q.fill, 96000u);
  EXPECT_EQ(q.samples[0], 4000.0f);
  EXPECT_EQ(q.samples[95999], 99999.0f);
  EXPECT_EQ(log.count("[Audio capture thread may be underrun]"), 1);

  // 95990 queued plus 50 keeps 95950 old ones and the 50 new ones.
  core->io->queues[2].fill = 95990;
  for (int i = 0; i < 95990; ++i) core->io->queues[2].samples[i] = static_cast<float>(i);
  std::vector<float> fresh(50, -1.0f);
  ASSERT_EQ(libaec_core_queue_append(core.get(), 2, fresh.data(), 50), 0);
  EXPECT_EQ(core->io->queues[2].fill, 96000u);
  EXPECT_EQ(core->io->queues[2].samples[0], 40.0f);
  EXPECT_EQ(core->io->queues[2].samples[95949], 95989.0f);
  EXPECT_EQ(core->io->queues[2].samples[95950], -1.0f);
  EXPECT_EQ(log.count("[Audio capture thread may be underrun]"), 2);
  EXPECT_EQ(libaec_core_queue_append(core.get(), 6, fresh.data(), 1), LIBAEC_ERR_UNSPECIFIED);
}

TEST(CoreQueues, DrainCutsBlocksAndDropsRowsThreeAndFour) {
  aec_test::FullCorePtr core = core16();
  // 130 is two blocks of 64 plus 2, so the drain must leave a remainder of 2 in the queue.
  std::vector<float> x(130, 100.0f);
  ASSERT_EQ(libaec_core_queue_append(core.get(), 0, x.data(), 130), 0);
  std::vector<int16_t> raw(500, 1000);
  ASSERT_EQ(libaec_core_queue_append(core.get(), 3, raw.data(), 500), 0);
  EXPECT_EQ(core->io->queues[3].samples[0], 1000.0f);  // Converted on the way in.
  ASSERT_EQ(libaec_core_queue_append(core.get(), 4, x.data(), 130), 0);
  ASSERT_EQ(libaec_core_queues_drain(core.get()), 0);
  EXPECT_EQ(core->far_buf->rings[0].write, 2);  // Two insertions.
  EXPECT_EQ(core->io->queues[0].fill, 2u);
  EXPECT_EQ(core->io->queues[3].fill, 0u);
  EXPECT_EQ(core->io->queues[4].fill, 0u);
  EXPECT_EQ(core->far_buf->rings[1].write, 0);
  EXPECT_EQ(core->far_buf->rings[2].write, 0);

  // Draining still reports success when disabled. The 2 samples left over and the 130 new ones
  // stay queued, although 132 would make two whole blocks.
  core->cfg.aec_enabled = 0;  // A disabled core leaves its queues alone.
  ASSERT_EQ(libaec_core_queue_append(core.get(), 0, x.data(), 130), 0);
  ASSERT_EQ(libaec_core_queues_drain(core.get()), 0);
  EXPECT_EQ(core->io->queues[0].fill, 132u);
}

}  // namespace
