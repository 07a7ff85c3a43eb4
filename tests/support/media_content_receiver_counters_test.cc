#include "tests/support/media_content_receiver_counters.h"

#include <string>

#include "gtest/gtest.h"
#include "tests/support/media_content_clock.h"
#include "tests/support/temp_dir.h"

namespace test_support {
namespace {

// A row of the library's audio receive trace: asked and came in steady microseconds, the report's
// stamp in microseconds of CLOCK_REALTIME.
// The realtime clock's lead, taken once: a report handed out again carries the very stamp it had.
const double kRealtimeAhead = realtimeMinusSteady();

std::string row(double asked, double came, double stamped, int ssrc, int64_t concealed, int64_t silent, int64_t events,
                int64_t inserted, int64_t removed) {
  const double realtime = stamped + kRealtimeAhead;
  const auto us = [](double seconds) { return std::to_string(static_cast<int64_t>(seconds * 1e6)); };
  return us(asked) + "," + us(came) + "," + us(realtime) + "," + std::to_string(ssrc) + ",0," +
         std::to_string(concealed) + "," + std::to_string(silent) + "," + std::to_string(events) + "," +
         std::to_string(inserted) + "," + std::to_string(removed) + ",0,0,0\n";
}

TEST(ReceiverCountersTest, ATraceGivesWhereTheCountersGrewBetweenFreshReports) {
  TempDir dir;
  const double t = 100;
  const std::string header = "asked_us,came_us,report_us,ssrc,samples_received,concealed,silent_concealed,"
                             "concealment_events,inserted_for_deceleration,removed_for_acceleration,"
                             "jitter_buffer_delay,jitter_buffer_target_delay,jitter_buffer_emitted\n";
  ASSERT_TRUE(dir.writeFile(
      "trace.csv",
      header +
          // Before the first packet: silence played in place of sound.
          row(t, t + 0.001, t + 0.001, 7, 4800, 4800, 1, 0, 0) +
          // The same report handed out again: nothing new.
          row(t + 0.05, t + 0.051, t + 0.001, 7, 4800, 4800, 1, 0, 0) +
          // 20 ms made up, and a second stream's counters in the same report.
          row(t + 0.1, t + 0.101, t + 0.101, 7, 5760, 4800, 2, 0, 0) + row(t + 0.1, t + 0.101, t + 0.101, 9, 0, 0, 0, 240, 0) +
          // Nothing grew.
          row(t + 0.15, t + 0.151, t + 0.151, 7, 5760, 4800, 2, 0, 0) + row(t + 0.15, t + 0.151, t + 0.151, 9, 0, 0, 0, 240, 0)));
  const std::optional<ReceiverCounterTrace> trace = readAudioReceiveTrace(dir.file("trace.csv"));
  ASSERT_TRUE(trace);
  EXPECT_EQ(trace->reports, 3);
  ASSERT_EQ(trace->stretches.size(), 2u);
  EXPECT_EQ(trace->stretches[0].silent_concealed_samples, 4800);
  const ReceiverStretch& made_up = trace->stretches[1];
  EXPECT_EQ(made_up.concealed_samples, 960);
  EXPECT_EQ(made_up.silent_concealed_samples, 0);
  EXPECT_EQ(made_up.concealment_events, 1);
  EXPECT_EQ(made_up.inserted_samples, 240);
  // From when the stack read the counters before to when it read them grown.
  EXPECT_NEAR(made_up.from, t + 0.001, 0.002);
  EXPECT_NEAR(made_up.to, t + 0.101, 0.002);
  EXPECT_FALSE(readAudioReceiveTrace(dir.file("none.csv")));
}

}  // namespace
}  // namespace test_support
