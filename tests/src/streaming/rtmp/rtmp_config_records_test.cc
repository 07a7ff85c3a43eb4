/*
 * Checks the byte layouts RTMP needs for H.264 and HEVC: Annex B streams turned into
 * length-prefixed NAL units, avcC and hvcC records, and RBSP extraction. Small hand-written inputs
 * go straight to the functions, with no encoder or server.
 */
#include "streaming/rtmp/rtmp_config_records.h"

#include <gtest/gtest.h>

namespace halvo::internal {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(RtmpConfigRecordsTest, AnnexBBecomesLengthPrefixed) {
  struct Case {
    const char* name;
    Bytes input;
    bool ok;
    Bytes output;
  } cases[] = {
      {"both start code forms", {0, 0, 0, 1, 0x65, 1, 2, 3, 4, 0, 0, 1, 0x41, 5, 6}, true,
       {0, 0, 0, 5, 0x65, 1, 2, 3, 4, 0, 0, 0, 3, 0x41, 5, 6}},
      {"no start code", {1, 2, 3, 4, 5}, false, {}},
      {"empty NAL units skipped", {0, 0, 1, 0, 0, 1, 0x09, 0xF0}, true, {0, 0, 0, 2, 0x09, 0xF0}},
      {"4-byte code not part of the NAL before it", {0, 0, 1, 0x67, 7, 0, 0, 0, 1, 0x68}, true,
       {0, 0, 0, 2, 0x67, 7, 0, 0, 0, 1, 0x68}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stale bytes show that the output is replaced, and that it is emptied when no start code is
    // found.
    Bytes out = {9, 9};
    EXPECT_EQ(c.ok, annexBToAvcc(c.input.data(), c.input.size(), out));
    EXPECT_EQ(c.output, out);
  }
}

TEST(RtmpConfigRecordsTest, AvcCCarriesProfileAndParameterSets) {
  const Bytes record = buildAvcC({0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1F, 0xAC}, {0x68, 0xEE, 0x3C, 0x80});
  const Bytes expected = {1, 0x64, 0x00, 0x1F, 0xFF, 0xE1, 0, 5, 0x67, 0x64, 0x00, 0x1F, 0xAC,
                          1, 0, 4, 0x68, 0xEE, 0x3C, 0x80};
  EXPECT_EQ(expected, record);
  // A one-byte SPS has no profile bytes to copy, so the record carries the defaults 100, 0, 31.
  const Bytes tiny = buildAvcC({0x67}, {0x68});
  EXPECT_EQ((Bytes{1, 100, 0, 31, 0xFF, 0xE1, 0, 1, 0x67, 1, 0, 1, 0x68}), tiny);
}

TEST(RtmpConfigRecordsTest, RbspDropsEmulationPrevention) {
  // The count 13 runs past the end of the input and is cut to the seven bytes there.
  EXPECT_EQ((Bytes{0, 0, 0, 0, 1}), extractRbsp({0xAA, 0, 0, 3, 0, 0, 3, 1}, 1, 13));
  EXPECT_EQ((Bytes{1, 2}), extractRbsp({9, 9, 1, 2, 3}, 2, 2));
}

TEST(RtmpConfigRecordsTest, HvcCFromVpsSpsPps) {
  const Bytes vps = {0x40, 0x01, 0x0C};
  // SPS payload byte 0: vps id 0, max sub-layers minus 1 = 0, nesting flag 1; then profile space 0,
  // tier 0, profile idc 2 (Main 10) and an emulation-prevention byte inside the flags.
  const Bytes sps = {0x42, 0x01, 0x01, 0x02, 0x20, 0x00, 0x00, 0x03, 0x00, 0x90, 0, 0, 0, 0, 0, 0x5D, 0xA0};
  const Bytes pps = {0x44, 0x01, 0xC1};
  const Bytes record = buildHvcC(vps, sps, pps);
  ASSERT_GE(record.size(), 23u);
  EXPECT_EQ(1, record[0]);
  EXPECT_EQ(0x02, record[1]);
  // The 3 in the SPS must be gone here, or it would land in record[5] and push 0x90 out of
  // record[6].
  EXPECT_EQ((Bytes{0x20, 0, 0, 0}), Bytes(record.begin() + 2, record.begin() + 6));
  EXPECT_EQ(0x90, record[6]);
  EXPECT_EQ(0xFA, record[17]);
  EXPECT_EQ(0xFA, record[18]);
  // One layer (001), nesting (1), 4-byte lengths (11).
  EXPECT_EQ(0x0F, record[21]);
  EXPECT_EQ(3, record[22]);
  EXPECT_EQ(0xA0, record[23]);
  EXPECT_TRUE(buildHvcC({0x40, 0x01}, sps, pps).empty());
  EXPECT_TRUE(buildHvcC(vps, {0x42, 0x01, 0x01}, pps).empty());
}

}  // namespace
}  // namespace halvo::internal
