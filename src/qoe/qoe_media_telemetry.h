#ifndef TOVRELA_SRC_QOE_QOE_MEDIA_TELEMETRY_H_
#define TOVRELA_SRC_QOE_QOE_MEDIA_TELEMETRY_H_

#include <string>

namespace halvo::qoe {

class QoeSession;

// "H264", "H265", "AAC", "OPUS" for their spellings; anything else unchanged.
std::string normalizeQoeCodecName(const std::string& text);
// False for empty texts, placeholders ("(none)") and the encoder adapter's generic name.
bool isKnownCodecName(const std::string& text);
bool isHardwareCodecName(const std::string& text);
// "硬编 (name)", "软编 (name)", "硬解 (name)" or "软解 (name)".
std::string codecRoleLabel(const std::string& name, bool isEncoder);
// "a · b", or whichever is not empty.
std::string joinWithMiddleDot(const std::string& a, const std::string& b);
std::string normalizeDecoderFallbackReason(const std::string& text);

// What a binder last reported about the video decoder. The owning binder's lock guards it.
class QoeDecoderTelemetry {
 public:
  void reset();
  // Records VIDEO_DECODER_SELECTED or VIDEO_DECODER_CHANGED when the decoder or its fallback
  // reason changed; returns whether a decoder is known.
  bool report(QoeSession* session, const std::string& decoderName, const std::string& fallbackReason,
              const std::string& strategy);

 private:
  std::string lastDecoder_;
  std::string lastFallbackReason_;
  bool reported_ = false;
};

}  // namespace halvo::qoe

#endif  // TOVRELA_SRC_QOE_QOE_MEDIA_TELEMETRY_H_
