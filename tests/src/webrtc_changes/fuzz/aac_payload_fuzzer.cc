// Fuzz entry point of the AAC depacketizer: RTP payloads from the peer (AU headers, single and
// aggregated access units, fragments) parsed and every access unit decoded, as the jitter buffer
// does. The input is a run of records, each a 2-byte big-endian length and that many payload
// bytes; a length with its top bit set keeps the previous packet's RTP timestamp (a fragment), any
// other advances it by one access unit. A first record "config=<hex>" is the SDP's config value.
//
// Checked besides the sanitizers: no decoded access unit gives more samples than it announced.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "modules/audio_coding/codecs/aac/audio_decoder_aac.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  webrtc::AudioDecoderAac::Config config;
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> packets;
  uint32_t timestamp = 90000;
  size_t at = 0;
  while (at + 2 <= size) {
    const size_t header = static_cast<size_t>(data[at] << 8 | data[at + 1]);
    const size_t length = std::min(header & 0x7FFF, size - at - 2);
    const uint8_t* payload = data + at + 2;
    at += 2 + length;
    const std::string text(reinterpret_cast<const char*>(payload), length);
    if (packets.empty() && text.rfind("config=", 0) == 0) {
      config.config = text.substr(7);
      continue;
    }
    if (!packets.empty() && (header & 0x8000) == 0) timestamp += 1024;
    packets.emplace_back(timestamp, std::vector<uint8_t>(payload, payload + length));
  }

  std::unique_ptr<webrtc::AudioDecoder> decoder = webrtc::AudioDecoderAac::MakeAudioDecoder(config);
  if (!decoder) return 0;
  std::vector<int16_t> pcm(decoder->Channels() * 1024 * 2);
  int decodes = 0;
  for (auto& [packetTimestamp, bytes] : packets) {
    (void)decoder->PacketDuration(bytes.data(), bytes.size());
    std::vector<webrtc::AudioDecoder::ParseResult> frames =
        decoder->ParsePayload(rtc::Buffer(bytes.data(), bytes.size()), packetTimestamp);
    for (webrtc::AudioDecoder::ParseResult& frame : frames) {
      if (++decodes > 8) break;
      const absl::optional<webrtc::AudioDecoder::EncodedAudioFrame::DecodeResult> result = frame.frame->Decode(pcm);
      if (result && result->num_decoded_samples > frame.frame->Duration() * decoder->Channels()) abort();
    }
  }
  return 0;
}
