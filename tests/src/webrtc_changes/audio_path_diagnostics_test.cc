// The audio path statistics: window closing, expected pulls, sequence accounting, on a fake
// clock.
#include "audio/audio_path_diagnostics.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using webrtc::audio_diag::CountPlayoutPull;
using webrtc::audio_diag::CountRtpArrival;
using webrtc::audio_diag::PlayoutPullStats;
using webrtc::audio_diag::RtpArrivalStats;

// Pulls 0 to 198 have 198 gaps between them, 197 of 10 ms and one of 35 ms, so the last pull comes
// 2005 ms after the first. The pull before it is only 1995 ms in, which is why exactly one window
// closes and why it closes late, at 2005 ms and not at 2000 ms.
TEST(PlayoutPullStats, WindowsCloseAtTwoSecondsAndCountTheirPulls) {
  PlayoutPullStats stats;
  std::string line;
  int closed = 0;
  // 10 ms pulls from t=1000 with one late pull (35 ms gap) in the first window.
  int64_t t = 1000;
  for (int i = 0; i <= 198; ++i) {
    if (CountPlayoutPull(stats, t, 480, 48000, &line))
      ++closed;
    t += (i == 50) ? 35 : 10;
  }
  ASSERT_EQ(closed, 1);
  EXPECT_EQ(line, "[audio-diag] playoutPull pulls=199 expect~200 reqMs=10 maxGap=35ms wall=2005ms");
  EXPECT_EQ(stats.pulls, 0);
  EXPECT_EQ(stats.max_gap_ms, 0);
  // The first pull of the next window measures its gap from the last pull of this one.
  EXPECT_FALSE(CountPlayoutPull(stats, t + 40, 480, 48000, &line));
  // The loop leaves t at 3015, 10 ms past the closing pull at 3005. The extra pull at 3055
  // therefore shows a gap of 50 ms, not 40 ms.
  EXPECT_EQ(stats.max_gap_ms, 50);
}

// The closing pull belongs to the window it ends: pulls at 0, 1000 and 2000 ms report three. Forty
// samples at 48 kHz last under one millisecond, so reqMs is 0 and the expected count must come out
// as 0, with no division by that zero.
TEST(PlayoutPullStats, EdgeCases) {
  struct Case {
    const char* what;
    std::vector<int64_t> times;
    size_t samples;
    int rate;
    int closes;
    const char* last_line;
  } cases[] = {
      {"exactly 2000 ms closes", {0, 1000, 2000}, 480, 48000, 1,
       "[audio-diag] playoutPull pulls=3 expect~200 reqMs=10 maxGap=1000ms wall=2000ms"},
      {"1999 ms does not", {0, 1999}, 480, 48000, 0, ""},
      {"short requests expect nothing", {0, 2500}, 40, 48000, 1,
       "[audio-diag] playoutPull pulls=2 expect~0 reqMs=0 maxGap=2500ms wall=2500ms"},
      {"a zero rate is not counted", {0, 5000}, 480, 0, 0, ""},
      {"a negative rate is not counted", {0, 5000}, 480, -1, 0, ""},
      {"first pull has no gap", {7}, 441, 44100, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PlayoutPullStats stats;
    std::string line;
    int closes = 0;
    for (int64_t t : c.times)
      closes += CountPlayoutPull(stats, t, c.samples, c.rate, &line);
    EXPECT_EQ(closes, c.closes);
    EXPECT_EQ(line, c.last_line);
    // A refused pull must not open a window either, or the next valid pull would be measured from
    // it.
    if (c.rate <= 0) {
      EXPECT_FALSE(stats.started);
    }
    if (c.times.size() == 1) {
      EXPECT_EQ(stats.pulls, 1);
      EXPECT_EQ(stats.max_gap_ms, 0);
    }
  }
}

TEST(PlayoutPullStats, WindowsStillCloseWhenNothingIsLogged) {
  PlayoutPullStats stats;
  EXPECT_FALSE(CountPlayoutPull(stats, 0, 480, 48000, nullptr));
  EXPECT_TRUE(CountPlayoutPull(stats, 2100, 480, 48000, nullptr));
  EXPECT_EQ(stats.window_start_ms, 2100);
  std::string line;
  // The pull at 2100 closed the previous window and was counted there, so this window holds one
  // pull. Its 2000 ms gap still reaches back to that closing pull.
  EXPECT_TRUE(CountPlayoutPull(stats, 4100, 480, 48000, &line));
  EXPECT_EQ(line, "[audio-diag] playoutPull pulls=1 expect~200 reqMs=10 maxGap=2000ms wall=2000ms");
}

// Each packet is compared with the one that arrived just before it, not with the highest number so
// far. In 1 2 4 3 5, the step from 2 to 4 adds one gap, 3 counts as reordered, and the step from 3
// to 5 adds a second gap. Arrival times work alike: after 100 and 50, the packet at 60 measures 10
// ms.
TEST(RtpArrivalStats, SequenceAccounting) {
  struct Packet {
    int64_t at;
    uint16_t seq;
  };
  struct Case {
    const char* what;
    std::vector<Packet> packets;
    int packets_counted, reordered, gaps, max_gap;
  } cases[] = {
      {"in order", {{0, 10}, {20, 11}, {40, 12}}, 3, 0, 0, 20},
      {"wrap is in order", {{0, 65535}, {20, 0}}, 2, 0, 0, 20},
      {"1 2 4 3 5", {{0, 1}, {20, 2}, {40, 4}, {60, 3}, {80, 5}}, 5, 1, 2, 20},
      {"duplicate", {{0, 7}, {30, 7}}, 2, 0, 0, 30},
      {"a gap of three", {{0, 100}, {10, 104}}, 2, 0, 3, 10},
      {"time going back is no gap", {{100, 1}, {50, 2}, {60, 3}}, 3, 0, 0, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RtpArrivalStats stats;
    std::string line;
    for (const Packet& p : c.packets)
      EXPECT_FALSE(CountRtpArrival(stats, p.at, p.seq, 0, 100, &line));
    EXPECT_EQ(stats.packets, c.packets_counted);
    EXPECT_EQ(stats.reordered, c.reordered);
    EXPECT_EQ(stats.sequence_gaps, c.gaps);
    EXPECT_EQ(stats.max_gap_ms, c.max_gap);
  }
}

TEST(RtpArrivalStats, ReportCoversTheWindowAndRestartsAtTheClosingPacket) {
  RtpArrivalStats stats;
  std::string line;
  uint32_t ts = 4294967000u;  // wraps inside the window
  uint16_t seq = 65500;
  int64_t at = 10000;
  int closed = 0;
  for (int i = 0; i <= 100; ++i) {
    if (i == 30)
      seq += 2;  // two packets lost
    closed += CountRtpArrival(stats, at, seq, ts, 300 + i, &line);
    at += 20;
    ts += 960;
    ++seq;
  }
  ASSERT_EQ(closed, 1);
  // 101 packets over 2000 ms; 100 x 960 timestamps = 2000 ms of audio at 48 kHz.
  EXPECT_EQ(line,
            "[audio-diag] rtpArrival pkts=101 audioSpan=2000ms wall=2000ms maxGap=20ms reorder=0 "
            "seqGaps=2 payload~400B");
  EXPECT_EQ(stats.packets, 0);
  EXPECT_EQ(stats.window_start_ms, 12000);
  // The start is 296 ticks below 2^32, so the unsigned sum wraps to 95704, as the packets' own
  // timestamps do at the first step. The reported 400 B is the size of the closing packet, which
  // is also the largest, and not the 350 B mean.
  EXPECT_EQ(stats.window_start_rtp_timestamp, 4294967000u + 100 * 960);
}

}  // namespace
