/*
 * Checks the delivery measure on made-up timelines, with no media involved. Each case starts from
 * steadyDelivery(), where every piece takes 40 ms, then bends arrivals with hold(), later() or a
 * direct edit, and may add a stall through stallAt(). The first test runs the bent delivery
 * through holdDelivery() and looks for the expected message; the second reads the figures of
 * measureDelivery() directly. Times given to the helpers are seconds from kStart, while the points
 * themselves are on the clock that starts at 100.
 */
#include "tests/support/media_content_delivery.h"

#include <functional>
#include <string>

#include "gtest/gtest.h"
#include "tests/support/media_content_check.h"

namespace test_support {
namespace {

constexpr double kStart = 100;
constexpr double kSeconds = 12;
constexpr double kLatency = 0.04;
constexpr double kPacket = 0.02;
constexpr double kPictureInterval = 1.0 / 15;

// 12 s of sound packets and pictures, each arriving 40 ms after its capture.
Delivery steadyDelivery() {
  // Times are computed from the index rather than summed, so rounding does not pile up over the
  // run. The sound gets 600 packets, 50 a second.
  Delivery delivery;
  delivery.sound.grain = kPacket;
  delivery.pictures.grain = kPictureInterval;
  for (int i = 0; i * kPacket < kSeconds; ++i) {
    delivery.sound.points.push_back({kStart + i * kPacket, kStart + i * kPacket + kLatency});
  }
  for (int i = 0; i * kPictureInterval < kSeconds; ++i) {
    delivery.pictures.points.push_back({kStart + i * kPictureInterval, kStart + i * kPictureInterval + kLatency});
  }
  return delivery;
}

// What the sender captured of `track` from `from` to `from + seconds` arrives at the end of it.
void hold(DeliveryTrack& track, double from, double seconds) {
  for (DeliveryPoint& point : track.points) {
    if (point.captured >= kStart + from && point.captured < kStart + from + seconds) {
      point.arrived += kStart + from + seconds - point.captured;
    }
  }
}

// Every piece of `track` captured from `from` on `seconds` later.
void later(DeliveryTrack& track, double from, double seconds) {
  for (DeliveryPoint& point : track.points) {
    if (point.captured >= kStart + from) point.arrived += seconds;
  }
}

// The stall goes in as a source stall, so it is capped by max_stall_seconds and not by the
// sender's cap.
RunEvidence stallAt(double from, double seconds) {
  RunEvidence evidence;
  evidence.source_stalls.push_back({kStart + from, kStart + from + seconds});
  return evidence;
}

std::string missedBy(const ContentVerdict& verdict) {
  std::string text;
  for (const std::string& line : verdict.missed) text += "\n  " + line;
  return text;
}

// Each edge of the measure: what passes, and what fails by which of its checks; "" for none.
TEST(ContentDeliveryTest, HoldsGrowthStepsAndLateStretchesNearStalls) {
  struct Case {
    const char* name;
    std::function<void(Delivery&)> change;
    RunEvidence evidence;
    // Part of a message to look for in the joined misses. Other misses beside it do not fail the
    // case, whereas "" demands that there are none at all.
    const char* caught_by;
  };
  // Many cases come in pairs around a limit. Packet 300 and picture 90 are both captured at 106,
  // well inside the settled run, so one late piece barely moves the line. For the stall's reach,
  // the stretch starts at 105: a stall ending at 104.55 is near enough and one ending at 104.45 is
  // not, which puts the reach between 0.45 and 0.55 s. Forty pictures span 2.6 s, and once the
  // first second is dropped the 1.6 s left cannot give pieces two seconds apart.
  const Case cases[] = {
      {"a steady latency", [](Delivery&) {}, {}, ""},
      {"one sound packet 45 ms late: within the jitter and a packet",
       [](Delivery& d) { d.sound.points[300].arrived += 0.045; }, {}, ""},
      {"one sound packet 55 ms late", [](Delivery& d) { d.sound.points[300].arrived += 0.055; }, {},
       "1 stretches of the sound arrived late of its latency line"},
      {"a picture 120 ms late: beyond the jitter and a picture's interval",
       [](Delivery& d) { d.pictures.points[90].arrived += 0.12; }, {}, "stretches of the pictures arrived late"},
      {"the sound's latency stepping up 60 ms for the last 2.5 s", [](Delivery& d) { later(d.sound, 9.5, 0.06); }, {},
       "1 stretches of the sound arrived late"},
      {"the pictures' latency stepping down 110 ms for the last 2.5 s",
       [](Delivery& d) { later(d.pictures, 9.5, -0.11); }, {}, "arrived 110 ms early of its latency line"},
      // A step over more of the run than the growth's median of slopes leaves out reads as growth.
      {"the sound's latency stepping up 60 ms for the last 4 s", [](Delivery& d) { later(d.sound, 8, 0.06); }, {},
       "the sound's arrival latency grew"},
      {"a queue growing 3 ms a second",
       [](Delivery& d) {
         // Latency climbs evenly from 40 ms to about 76 ms over the 12 s. The pieces all lie on
         // the sloping line, so only the growth check can catch it.
         for (DeliveryPoint& point : d.sound.points) point.arrived += 0.003 * (point.captured - kStart);
       },
       {}, "the sound's arrival latency grew 3 ms a second"},
      {"a queue growing 0.8 ms a second: within the bound",
       [](Delivery& d) {
         for (DeliveryPoint& point : d.pictures.points) point.arrived += 0.0008 * (point.captured - kStart);
       },
       {}, ""},
      {"the sound held 200 ms near a stall of 250 ms", [](Delivery& d) { hold(d.sound, 5, 0.2); }, stallAt(5.1, 0.25), ""},
      {"the sound held 200 ms just within a stall's reach after it", [](Delivery& d) { hold(d.sound, 5, 0.2); },
       stallAt(4.3, 0.25), ""},
      {"the sound held 200 ms just beyond a stall's reach after it", [](Delivery& d) { hold(d.sound, 5, 0.2); },
       stallAt(4.2, 0.25), "1 stretches of the sound arrived late"},
      {"the sound held 200 ms away from the stall", [](Delivery& d) { hold(d.sound, 5, 0.2); }, stallAt(8, 0.25),
       "1 stretches of the sound arrived late"},
      {"the sound held longer than the stall near it and the jitter",
       [](Delivery& d) { hold(d.sound, 5, 0.25); }, stallAt(5, 0.15), "stretches of the sound arrived late"},
      {"the pictures held 400 ms: beyond the stall's cap", [](Delivery& d) { hold(d.pictures, 5, 0.4); },
       stallAt(5, 0.4), "stretches of the pictures arrived late"},
      {"two holds near one stall: it excuses one",
       [](Delivery& d) {
         hold(d.sound, 5, 0.2);
         // Packets from 5.2 to 5.4 are on time and split the lateness into two stretches. The
         // first takes the only stall, which leaves the second without an excuse.
         hold(d.sound, 5.4, 0.2);
       },
       stallAt(5.1, 0.25), "1 stretches of the sound arrived late"},
      {"too few pictures to time",
       [](Delivery& d) { d.pictures.points.resize(40); }, {}, "too few to time their delivery"},
  };
  ContentGoals goals;
  goals.real_time = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, since the changes edit the points in place.
    Delivery delivery = steadyDelivery();
    c.change(delivery);
    ContentVerdict verdict;
    holdDelivery(delivery, c.evidence, goals, verdict);
    const std::string missed = missedBy(verdict);
    // Puts the measured figures beside the case's name in the output of a failed expectation.
    SCOPED_TRACE(measureDelivery(delivery, goals, c.evidence).describe());
    if (std::string(c.caught_by).empty()) {
      EXPECT_EQ(missed, "");
    } else {
      EXPECT_NE(missed.find(c.caught_by), std::string::npos) << missed;
    }
  }
}

TEST(ContentDeliveryTest, MeasuresTheSettledLatencyItsGrowthAndTheLateStretches) {
  Delivery delivery = steadyDelivery();
  // The start before it settles does not count.
  hold(delivery.sound, 0.2, 0.5);
  // Added before the hold at 6, so held packets carry their growth as well: they arrive near 106.2
  // + 0.04 + 0.0124 = 106.2524.
  for (DeliveryPoint& point : delivery.sound.points) point.arrived += 0.002 * (point.captured - kStart);
  hold(delivery.sound, 6, 0.2);
  const DeliveryFigures figures = measureDelivery(delivery, ContentGoals{}, stallAt(6, 0.2));
  // The settling time drops the first second's 50 packets and leaves 550.
  EXPECT_EQ(figures.sound.points, static_cast<size_t>((kSeconds - 1) / kPacket));
  // The settled run lies between 1 and 12 s, so its median latency is that of the middle, 6.5 s:
  // 40 + 13 = 53 ms. The ten held packets hardly shift it.
  EXPECT_NEAR(figures.sound.settled_latency, kLatency + 0.002 * 6.5, 0.002);
  EXPECT_NEAR(figures.sound.growth_per_second, 0.002, 1e-6);
  ASSERT_EQ(figures.sound.late.size(), 1u);
  EXPECT_NEAR(figures.sound.late[0].from, kStart + 6, 1e-9);
  EXPECT_NEAR(figures.sound.late[0].to, kStart + 6.2 + kLatency + 0.002 * 6.2, 0.001);
  EXPECT_NEAR(figures.sound.late[0].late, 0.2, 0.001);
  EXPECT_NEAR(figures.sound.late[0].excused, 0.2, 1e-9);
  // Excused, so not the largest stray: that is the first piece left out of the stretch.
  EXPECT_LE(figures.sound.stray, 0.05);
  EXPECT_NEAR(figures.pictures.settled_latency, kLatency, 1e-9);
  EXPECT_TRUE(figures.pictures.late.empty());
}

}  // namespace
}  // namespace test_support
