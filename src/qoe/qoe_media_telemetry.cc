/*
 * Turns codec names and fallback texts into the fixed values used in QoE records, and reports a
 * session's video decoder when it changes. The free functions classify by comparing or searching
 * text and keep no state. QoeDecoderTelemetry remembers the last decoder and reason, so repeated
 * reports of the same pair add no event; it takes no lock, so its callers must not overlap.
 */
#include "qoe/qoe_media_telemetry.h"

#include "qoe/qoe_session.h"
#include "rtc_base/logging.h"

namespace halvo::qoe {
namespace {

// Changes ASCII letters alone, so the result does not depend on the locale and UTF-8 bytes pass
// through unharmed.
std::string lowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

// Compares without separators or letter case: "h.264" and "avc1" give H264, "AAC-LATM" gives AAC.
// An unlisted name comes back as it was written, so "vp-9" stays "vp-9".
std::string normalizeQoeCodecName(const std::string& text) {
  std::string key;
  for (char c : text) {
    if (c == '.' || c == ' ' || c == '-' || c == '_') continue;
    key.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  if (key == "AVC" || key == "AVC1" || key == "H264") return "H264";
  if (key == "HEVC" || key == "HVC1" || key == "HEV1" || key == "H265") return "H265";
  if (key == "AAC" || key == "AACLATM") return "AAC";
  if (key == "OPUS") return "OPUS";
  return text;
}

bool isKnownCodecName(const std::string& text) {
  return !text.empty() && text.find("(none)") == std::string::npos && text != "WebRTCEncoderAdapter";
}

// A name counts as hardware when it contains one of these parts; anything else counts as software.
// New parts must be lower case, since the name is lowered before the search.
bool isHardwareCodecName(const std::string& text) {
  const std::string lower = lowerAscii(text);
  for (const char* part : {"d3d11", "dxva", "nvdec", "nvenc", "nvidia", "mediafoundation", "qsv", "quicksync",
                           "intel", "amf", "videotoolbox", "vtvideo", "mediacodec", "vaapi", "hardware"}) {
    if (lower.find(part) != std::string::npos) return true;
  }
  return false;
}

std::string codecRoleLabel(const std::string& name, bool isEncoder) {
  const bool hardware = isHardwareCodecName(name);
  // The labels read hardware or software, then encode or decode: "libx264" as an encoder gives "软编
  // (libx264)".
  const char* prefix = isEncoder ? (hardware ? "硬编 (" : "软编 (") : (hardware ? "硬解 (" : "软解 (");
  return prefix + name + ")";
}

std::string joinWithMiddleDot(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  // The escapes are the UTF-8 bytes of the middle dot, independent of the source file's encoding.
  // The separator appears only between two non-empty parts.
  return a + " \xC2\xB7 " + b;
}

std::string normalizeDecoderFallbackReason(const std::string& text) {
  if (text.empty()) return "";
  const std::string lower = lowerAscii(text);
  // The first match wins, so order matters: a text with both "init failed" and "runtime" gives
  // HARDWARE_INIT_FAILED. Text that matches nothing gives UNKNOWN, while empty text means no
  // fallback.
  if (lower.find("remote config") != std::string::npos) return "REMOTE_CONFIG_FORCED";
  if (lower.find("no hardware decoder") != std::string::npos) return "CODEC_NOT_SUPPORTED";
  if (lower.find("no decoder candidates") != std::string::npos) return "DEVICE_NOT_SUPPORTED";
  if (lower.find("init failed") != std::string::npos) return "HARDWARE_INIT_FAILED";
  if (lower.find("runtime") != std::string::npos) return "HARDWARE_RUNTIME_FAILED";
  return "UNKNOWN";
}

void QoeDecoderTelemetry::reset() { *this = QoeDecoderTelemetry(); }

bool QoeDecoderTelemetry::report(QoeSession* session, const std::string& decoderName,
                                 const std::string& fallbackReason, const std::string& strategy) {
  // The result tells whether a decoder is known so far, so an unusable report after a good one
  // still returns true.
  if (session == nullptr || !isKnownCodecName(decoderName)) return !lastDecoder_.empty();
  // Cut before the comparison; otherwise a name longer than 64 bytes would differ from its stored
  // form and count as a change each time.
  const std::string name = decoderName.substr(0, 64);
  const std::string reason = normalizeDecoderFallbackReason(fallbackReason);
  if (name == lastDecoder_ && reason == lastFallbackReason_) return true;
  lastDecoder_ = name;
  lastFallbackReason_ = reason;
  const bool hardware = isHardwareCodecName(name);
  QoeFieldList fields;
  fields.set("videoDecoder", name);
  fields.set("isHardwareDecode", hardware);
  if (!strategy.empty()) fields.set("videoDecodeStrategy", strategy);
  if (!reason.empty()) fields.set("decoderFallbackReason", reason);
  for (const QoeField& field : fields.fields()) session->setBaseValue(field.key, field.value);
  // The first report since construction or reset() is SELECTED, later ones are CHANGED, including
  // when only the fallback reason differs.
  session->recordEvent(reported_ ? "VIDEO_DECODER_CHANGED" : "VIDEO_DECODER_SELECTED", fields);
  reported_ = true;
  RTC_LOG(LS_WARNING) << "[QoE] decoder telemetry: videoDecoder=" << name << " hw=" << (hardware ? 1 : 0)
                      << " strategy=" << strategy << " fallback=" << reason;
  return true;
}

}  // namespace halvo::qoe
