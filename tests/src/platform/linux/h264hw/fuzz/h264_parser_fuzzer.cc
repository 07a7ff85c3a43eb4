// libFuzzer entry point for the H.264 parser: every NAL unit of the input goes through the parse
// call its type selects, and every derived value of a parsed SPS is computed, as the decoding core
// does with a stream from the remote peer.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/linux/h264hw/h264_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace streamer::decoder;
  if (size > (1u << 20))
    return 0;
  H264Parser parser;
  parser.SetStream(data, static_cast<int32_t>(size));
  H264Nalu nalu;
  H264SliceHeader header;
  std::vector<H264SeiMessage> messages;
  while (parser.AdvanceToNextNalu(&nalu) != ParseResult::EndOfStream) {
    int32_t id = -1;
    switch (nalu.nal_unit_type) {
      case 7:
        if (parser.ParseSps(&id) == ParseResult::Ok) {
          const H264Sps* sps = parser.GetSps(id);
          (void)sps->GetCodedSize();
          (void)sps->GetVisibleRect();
          (void)sps->GetChromaSampling();
          (void)sps->GetColorSpace();
        }
        break;
      case 8:
        parser.ParsePps(&id);
        break;
      case 6: {
        messages.clear();
        if (parser.ParseSei(&messages) == ParseResult::Ok) {
          webrtc::HdrMetadata hdr;
          for (const H264SeiMessage& message : messages)
            ApplyHdrSei(message, &hdr);
        }
        break;
      }
      case 1:
      case 5:
      case 20:
        parser.ParseSliceHeader(nalu, &header);
        break;
      default:
        break;
    }
  }
  return 0;
}
