// Which received H.264 packets are logged before they enter the packet buffer.
#include "video/h264_receive_log.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Packet {
  uint32_t ts;
  bool marker, first, last;
};

// One selector sees the whole sequence, since each answer depends on the packets before it.
std::vector<bool> selections(const std::vector<Packet>& packets) {
  webrtc::H264PacketLogSelector selector;
  std::vector<bool> out;
  for (const Packet& p : packets)
    out.push_back(selector.Select(p.ts, p.marker, p.first, p.last));
  return out;
}

// In the third case the last packet has no edge flag, but its timestamp 3000 differs from the 6000
// just before it, so it is selected again. In the fourth, a new timestamp is enough for the first
// packet even without its first flag.
TEST(H264PacketLogSelectorTest, FirstOfEachTimestampAndFrameEdgesAreSelected) {
  const struct {
    const char* name;
    std::vector<Packet> packets;
    std::vector<bool> selected;
  } cases[] = {
      {"three-packet frame in order",
       {{1000, false, true, false}, {1000, false, false, false}, {1000, true, false, true}},
       {true, false, true}},
      {"single-packet frame", {{2000, true, true, true}}, {true}},
      {"late middle packet after a newer frame",
       {{3000, false, true, false}, {6000, false, true, false}, {3000, false, false, false}},
       {true, true, true}},
      {"middle packets of one frame", {{4000, false, false, false}, {4000, false, false, false}}, {true, false}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(selections(c.packets), c.selected) << c.name;
}

TEST(H264PacketLogSelectorTest, UnselectedPacketsKeepTheLastTimestamp) {
  webrtc::H264PacketLogSelector selector;
  EXPECT_FALSE(selector.last_timestamp());
  selector.Select(10, false, true, false);
  // Not selected, as it repeats timestamp 10 and is no frame edge; the stored timestamp must
  // survive that.
  selector.Select(10, false, false, false);
  EXPECT_EQ(selector.last_timestamp(), 10u);
}

}  // namespace
