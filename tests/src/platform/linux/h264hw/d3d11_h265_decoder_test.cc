// The H.265 decoding core's decisions that need no picture: which parameter sets it accepts.

#include "platform/linux/h264hw/d3d11_h265_decoder.h"

#include <gtest/gtest.h>

#include <string>

#include "h265_units.h"

namespace streamer::decoder {
namespace {

using h265_test::Bytes;

// Runs a buffer of parameter sets through a fresh core: its PPS applies them at once.
DecodeResult applyParameterSets(const h265_test::SpsOptions& options) {
  // The SPS has to come before the PPS that refers to it.
  Bytes units = h265_test::makeSps(options);
  const Bytes pps = h265_test::makePps();
  units.insert(units.end(), pps.begin(), pps.end());
  VideoDecodeFrameInfo info;
  info.buffer = webrtc::EncodedImageBuffer::Create(units.data(), units.size());
  // No decoder has been set up on this core, so accepted parameter sets show as ConfigChanged and
  // refused ones as Error; no slice is needed to tell them apart.
  D3D11H265Decoder core;
  core.SetStream(info);
  return core.Decode(info);
}

TEST(D3D11H265DecoderTest, BitDepthsAcceptedFollowTheProfile) {
  // Both lists matter: accepted depths catch a check that is too strict, refused ones a check that
  // is too loose. An empty list just skips its loop.
  struct Case {
    int profile_idc;
    const char* name;
    std::vector<int> accepted;
    std::vector<int> refused;
  };
  const Case cases[] = {
      {1, "Main", {8}, {10}},
      {2, "Main 10", {8, 10}, {12}},
      {3, "Main Still Picture", {8}, {10}},
      {4, "Range Extensions", {8, 10, 12, 14, 16}, {}},
      {5, "High Throughput", {8, 10, 14, 16}, {12}},
      {6, "Multiview Main", {8}, {10}},
      {7, "Scalable Main", {8, 10}, {12}},
      {8, "3D Main", {8}, {10}},
      {9, "Screen-Extended", {8, 10}, {12}},
      {10, "Scalable Range Extensions", {8, 12, 16}, {10, 14}},
      {11, "High Throughput Screen-Extended", {8, 10, 14}, {12, 16}},
      {0, "no profile", {8}, {10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h265_test::SpsOptions options;
    options.profile_idc = c.profile_idc;
    // Profiles 4 and 5 are tried with 4:4:4 chroma (3), the others with 4:2:0 (1), so that the bit
    // depth is what decides the result.
    options.chroma_format_idc = c.profile_idc == 4 || c.profile_idc == 5 ? 3 : 1;
    for (int depth : c.accepted) {
      options.bit_depth_luma = options.bit_depth_chroma = depth;
      EXPECT_EQ(applyParameterSets(options), DecodeResult::ConfigChanged) << depth << " bits";
    }
    for (int depth : c.refused) {
      options.bit_depth_luma = options.bit_depth_chroma = depth;
      EXPECT_EQ(applyParameterSets(options), DecodeResult::Error) << depth << " bits";
    }
  }
}

// Profile 2 takes 8 and 10 bits when both planes agree, as the table above shows, so the refusal
// comes from the mismatch alone. Raising chroma to 10 with nothing else changed must turn it into
// acceptance.
TEST(D3D11H265DecoderTest, LumaAndChromaOfDifferentDepthsAreRefused) {
  h265_test::SpsOptions options;
  options.profile_idc = 2;
  options.bit_depth_luma = 10;
  options.bit_depth_chroma = 8;
  EXPECT_EQ(applyParameterSets(options), DecodeResult::Error);
  options.bit_depth_chroma = 10;
  EXPECT_EQ(applyParameterSets(options), DecodeResult::ConfigChanged);
}

}  // namespace
}  // namespace streamer::decoder
