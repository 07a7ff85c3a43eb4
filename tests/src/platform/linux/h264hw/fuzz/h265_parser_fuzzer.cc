// libFuzzer entry point for the H.265 parser: every NAL unit of the input goes through the parse
// call its type selects, with the previous slice header of the picture as the decoding core keeps
// it, and every derived value of a parsed SPS is computed.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/linux/h264hw/h265_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace streamer::decoder;
  if (size > (1u << 20))
    return 0;
  H265Parser parser;
  parser.SetStream(data, static_cast<int32_t>(size));
  H265Nalu nalu;
  H265SliceHeader header;
  H265SliceHeader prior;
  bool has_prior = false;
  std::vector<H265SeiMessage> messages;
  H265Parser::Result result;
  while ((result = parser.AdvanceToNextNalu(&nalu)) != H265Parser::EndOfStream) {
    if (result != H265Parser::Ok)
      continue;
    int32_t id = -1;
    const int type = nalu.nal_unit_type;
    if (type == H265Nalu::kVps) {
      parser.ParseVps(&id);
    } else if (type == H265Nalu::kSps) {
      if (parser.ParseSps(&id) == H265Parser::Ok) {
        const H265Sps* sps = parser.GetSps(id);
        (void)sps->GetVisibleRect();
        (void)sps->GetChromaSampling();
        (void)sps->GetColorSpace();
      }
    } else if (type == H265Nalu::kPps) {
      parser.ParsePps(&id);
    } else if (type == H265Nalu::kPrefixSei) {
      messages.clear();
      if (parser.ParseSei(&messages) == H265Parser::Ok) {
        webrtc::HdrMetadata hdr;
        for (const H265SeiMessage& message : messages)
          ApplyHdrSei(message, &hdr);
      }
    } else if (type <= 9 || (type >= 16 && type <= 21)) {
      if (parser.ParseSliceHeader(nalu, &header, has_prior ? &prior : nullptr) == H265Parser::Ok) {
        const H265Pps* pps = parser.GetPps(header.slice_pic_parameter_set_id);
        if (pps)
          (void)header.GetNumPicTotalCurr(*parser.GetSps(pps->pps_seq_parameter_set_id));
        prior = header;
        has_prior = true;
      } else {
        has_prior = false;
      }
    }
  }
  return 0;
}
