#include "tests/support/media_content_numbered_events.h"

#include <set>

#include "gtest/gtest.h"
#include "tests/support/media_content_event_code.h"

namespace test_support {
namespace {

std::vector<std::optional<int64_t>> numbersOf(const std::vector<NumberedEvent>& events) {
  std::vector<std::optional<int64_t>> numbers;
  for (const NumberedEvent& event : events) numbers.push_back(event.number);
  return numbers;
}

TEST(NumberedEventsTest, ReadNumbersAreMadeWholeAndTornOnesCountedFromTheirNeighbours) {
  struct Case {
    const char* name;
    std::vector<double> times;
    std::vector<std::optional<int>> codes;
    std::vector<std::optional<int64_t>> numbers;
  };
  const std::optional<int> torn;
  const std::optional<int64_t> none;
  const Case cases[] = {
      {"read", {1, 2, 3}, {0, 1, 2}, {0, 1, 2}},
      {"past the modulo", {1, 2, 3}, {254, 255, 0}, {254, 255, 256}},
      {"past the modulo with a miss", {1, 3}, {255, 1}, {255, 257}},
      {"torn between read ones", {1, 2, 3.02}, {4, torn, 6}, {4, 5, 6}},
      {"torn at the start", {1, 2, 3}, {torn, 8, 9}, {7, 8, 9}},
      {"torn off the period", {1, 1.5, 2}, {3, torn, 4}, {3, none, 4}},
      {"torn far from any read one", {1, 7}, {3, torn}, {3, none}},
      {"none read", {1, 2}, {torn, torn}, {none, none}},
  };
  for (const Case& c : cases) {
    const std::vector<NumberedEvent> events = numberEvents(c.times, c.codes);
    EXPECT_EQ(numbersOf(events), c.numbers) << c.name;
    for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].inferred, !c.codes[i] && events[i].number) << c.name;
  }
}

// Only numbers the source made, each within a period of where its neighbours put it: a player that
// held its first pictures back moved the first flash less than a period off the next; a code damaged
// into the number of another event lies a period or more from both its neighbours.
TEST(NumberedEventsTest, KeepsOnlyMadeNumbersThatAgreeWithTheirNeighbours) {
  struct Case {
    const char* name;
    std::vector<std::pair<double, int>> read;  // time, number read
    std::vector<int64_t> numbered;
  };
  const std::set<int64_t> made = {0, 1, 2, 3, 4, 5, 6, 7, 8, 16, 17, 18, 19};
  const Case cases[] = {
      {"in step", {{0, 1}, {1, 2}, {2, 3}, {3, 4}}, {1, 2, 3, 4}},
      {"the first held back", {{0, 1}, {1.58, 2}, {2.58, 3}, {3.58, 4}}, {1, 2, 3, 4}},
      {"one read as a number never made", {{0, 1}, {1, 2}, {2, 99}, {3, 4}}, {1, 2, 3, 4}},
      {"one read as another's number", {{0, 16}, {1, 17}, {2, 0}, {3, 19}}, {16, 17, 18, 19}},
      {"one read as its neighbour's number", {{0, 5}, {1, 6}, {2, 6}, {3, 8}}, {5, 6, 7, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<NumberedEvent> events;
    for (const auto& [time, number] : c.read) events.push_back({time, number, false, 0});
    std::vector<int64_t> numbered;
    for (const NumberedEvent& event : keepNumbersMade(events, made, 1)) numbered.push_back(event.number.value_or(-1));
    EXPECT_EQ(numbered, c.numbered);
  }
}

TEST(NumberedEventsTest, PairsByNumberAndCountsTheMissing) {
  const std::vector<NumberedEvent> flashes = sourceEvents({{1, 1.0}, {2, 2.0}, {3, 3.0}, {4, 4.0}, {5, 5.0}});
  // Click 2 a whole period late (where click 3 would be), click 4 lost, click 6 alone.
  const std::vector<NumberedEvent> clicks = sourceEvents({{1, 1.05}, {2, 3.05}, {3, 3.08}, {5, 5.02}, {6, 6.0}});
  const EventPairing pairing = pairByNumber(flashes, clicks);
  ASSERT_EQ(pairing.pairs.size(), 4u) << pairing.describe();
  EXPECT_EQ(pairing.pairs[1].number, 2);
  EXPECT_NEAR(pairing.pairs[1].offset(), 1.05, 1e-9);
  EXPECT_NEAR(pairing.max_offset, 1.05, 1e-9);
  ASSERT_EQ(pairing.without_second.size(), 1u);
  EXPECT_EQ(pairing.without_second[0].number, 4);
  ASSERT_EQ(pairing.without_first.size(), 1u);
  EXPECT_EQ(pairing.without_first[0].number, 6);
  EXPECT_EQ(pairing.missing(), 2);

  // Only what would have come inside the window counts as missing.
  EventPairingOptions options;
  options.from = 0;
  options.to = 5.5;
  EXPECT_EQ(pairByNumber(flashes, clicks, options).missing(), 1);
  // Farther apart than the reach is no pair.
  options = {};
  options.reach_seconds = 1;
  const EventPairing near = pairByNumber(flashes, clicks, options);
  EXPECT_EQ(near.pairs.size(), 3u) << near.describe();
  EXPECT_EQ(near.beyond_reach, 1);
}

TEST(NumberedEventsTest, ADuplicateKeepsTheReadOne) {
  std::vector<NumberedEvent> clicks = sourceEvents({{1, 1.0}, {2, 2.0}});
  NumberedEvent guessed{1.9, 2, true, 0};
  clicks.insert(clicks.begin() + 1, guessed);
  const EventPairing pairing = pairByNumber(sourceEvents({{1, 1.0}, {2, 2.0}}), clicks);
  ASSERT_EQ(pairing.pairs.size(), 2u);
  EXPECT_DOUBLE_EQ(pairing.pairs[1].second, 2.0);
  EXPECT_EQ(pairing.duplicates, 1);
}

TEST(NumberedEventsTest, AStrayCopyOfANumberIsLeftOutOfItsPair) {
  // The stream's clicks come 50 ms after the source's; #0 came out twice, once 374 ms before the
  // source made it.
  const std::vector<NumberedEvent> source = sourceEvents({{0, 1.0}, {1, 2.0}, {2, 3.0}, {3, 4.0}});
  const std::vector<NumberedEvent> copies = sourceEvents({{0, 0.626}, {0, 1.05}, {1, 2.05}, {2, 3.05}, {3, 4.05}});
  const EventPairing pairing = pairByNumber(source, copies);
  ASSERT_EQ(pairing.pairs.size(), 4u) << pairing.describe();
  EXPECT_NEAR(pairing.min_offset, 0.05, 1e-9) << pairing.describe();
  EXPECT_EQ(pairing.duplicates, 1);
  ASSERT_EQ(pairing.extra_second.size(), 1u);
  EXPECT_DOUBLE_EQ(pairing.extra_second[0].time, 0.626);
  // Either list may hold the stray copy.
  const EventPairing reversed = pairByNumber(copies, source);
  EXPECT_NEAR(reversed.max_offset, -0.05, 1e-9) << reversed.describe();
  ASSERT_EQ(reversed.extra_first.size(), 1u);
  EXPECT_DOUBLE_EQ(reversed.extra_first[0].time, 0.626);
}

}  // namespace
}  // namespace test_support
