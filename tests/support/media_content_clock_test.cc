#include "tests/support/media_content_clock.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace test_support {
namespace {

constexpr double kRealtimeAhead = 1000;

// Clocks read at the scripted steady times, one per reading in the order they are read (steady,
// realtime, steady, ...); the realtime clock runs kRealtimeAhead ahead.
ClockReaders scriptedClocks(std::vector<double> times) {
  auto script = std::make_shared<std::vector<double>>(std::move(times));
  auto next = std::make_shared<size_t>(0);
  auto read = [script, next] { return (*script)[std::min((*next)++, script->size() - 1)]; };
  return {read, [read] { return read() + kRealtimeAhead; }};
}

TEST(ClockDistanceTest, AThreadHeldBetweenTwoReadingsMovesNoTime) {
  struct Case {
    std::string name;
    std::vector<double> times;
  };
  std::vector<Case> cases = {
      // Held 9 ms between the first steady reading and the realtime one, then read undisturbed.
      {"held before the realtime reading", {100, 100.009, 100.0091, 100.010, 100.010001, 100.010002}},
      {"held after the realtime reading", {100, 100.000001, 100.009, 100.010, 100.010001, 100.010002}},
  };
  // Held 5 ms on every try but one of 1 ms, whose realtime reading lies in its middle.
  Case every_try{"held on every try", {}};
  for (int attempt = 0; attempt < 20; ++attempt) {
    const double at = 100 + attempt * 0.01;
    const double span = attempt == 7 ? 0.001 : 0.005;
    const double real_at = attempt == 7 ? at + span / 2 : at + 0.00001;
    every_try.times.insert(every_try.times.end(), {at, real_at, at + span});
  }
  cases.push_back(every_try);
  for (const Case& c : cases) {
    EXPECT_NEAR(realtimeMinusSteady(scriptedClocks(c.times)), kRealtimeAhead, 20e-6) << c.name;
  }
}

}  // namespace
}  // namespace test_support
