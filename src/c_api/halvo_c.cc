// The WebRTC field trials that the library installs for the whole process.
#include <charconv>
#include <cmath>
#include <mutex>
#include <optional>
#include <string>

#include "c_api/sdk_process_setup.h"
#include "platform/linux/gpu/nvidia_power_profile.h"
#include "rtc_base/logging.h"
#include "system_wrappers/include/field_trial.h"

namespace halvo::capi {
namespace {

// WebRTC-SpsPpsIdrIsH264Keyframe: an H.264 frame is a key frame only with its SPS, PPS and IDR.
// Without it the receiver hands on the slices after a lost packet of a key frame as a key frame of
// their own, and the decoder sits on that broken picture for seconds.
constexpr char kFixedTrials[] =
    "WebRTC-FrameDropper/Disabled/WebRTC-VideoPlayoutDelayZero/Enabled/"
    "WebRTC-FlexFEC-03-Advertised/Enabled/WebRTC-FlexFEC-03/Enabled/WebRTC-Halvo-RtxFec/Enabled/"
    "WebRTC-Halvo-NackHold/reorder_ms:20,fec_ms:50/WebRTC-SendBufferSizeBytes/4194304/"
    "WebRTC-PacketBufferMaxSize/16384/"
    "WebRTC-IceFieldTrials/stop_gather_on_strongly_connected:false/"
    "WebRTC-SpsPpsIdrIsH264Keyframe/Enabled/";

constexpr double kDefaultPacingFactor = 2.5;

// The number at the start of `text` (blanks and a sign allowed, the rest ignored); 0 when none.
// Independent of the process locale, which the host application may have changed.
double leadingNumber(const std::string& text) {
  size_t start = text.find_first_not_of(" \t\n\v\f\r");
  if (start == std::string::npos) return 0;
  if (text[start] == '+') ++start;
  double value = 0;
  const std::from_chars_result result =
      std::from_chars(text.data() + start, text.data() + text.size(), value, std::chars_format::general);
  return result.ec == std::errc() ? value : 0;
}

std::string twoDecimals(double value) {
  char buffer[96];
  const std::to_chars_result result =
      std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, 2);
  return std::string(buffer, result.ptr);
}

// Lives until the process exits: the stack's field-trial registry keeps a pointer into it.
std::string& fieldTrialText() {
  static std::string* text = new std::string();
  return *text;
}

void installFieldTrials() {
  std::string& text = fieldTrialText();
  text = buildFieldTrialText(InternalConfig::instance());
  webrtc::field_trial::InitFieldTrialsFromString(text.c_str());
  RTC_LOG(LS_WARNING) << "SDK: WebRTC field trials set: " << text;
}

}  // namespace

std::string buildFieldTrialText(InternalConfig& config) {
  std::string text = kFixedTrials;

  double pacing = kDefaultPacingFactor;
  if (const std::optional<std::string> factor = config.getString("bwe", "pacing_factor")) {
    pacing = leadingNumber(*factor);
    if (!std::isfinite(pacing) || pacing < 1.0 || pacing > 10.0) pacing = kDefaultPacingFactor;
  }
  text += "WebRTC-ProbingScreenshareBwe/" + twoDecimals(pacing) + ",2000,80,40,-60,3/";

  if (config.getString("bwe", "pacer_drain").value_or("on") == "off") {
    text += "WebRTC-Pacer-DrainQueue/Disabled/";
  }
  text += "WebRTC-VideoRateControl/alr_probing:true/";

  const std::string lossBwe = config.getString("bwe", "loss_bwe").value_or("");
  if (lossBwe == "off") {
    text += "WebRTC-Bwe-LossBasedBweV2/Enabled:false/";
  } else if (lossBwe != "native") {
    text += "WebRTC-Bwe-LossBasedBweV2/AckedRateCandidate:false,MaxIncreaseFactor:1.02,"
            "DelayedIncreaseWindow:1s,InstantUpperBoundBwBalance:500000kbps/";
  }

  text += "WebRTC-Halvo-SustainedRate/Enabled/WebRTC-Halvo-PaddingProbe/Enabled/"
          "WebRTC-Halvo-VideoBurst/skip:true/";

  if (config.getString("bwe", "diagnostics").value_or("off") == "on") {
    text += "WebRTC-Halvo-BweDiagnostics/Enabled/";
  }
  return text;
}

void ensureSdkProcessSetup() {
  internal::ensureNvidiaPowerProfile();
  static std::once_flag installed;
  std::call_once(installed, installFieldTrials);
}

bool isZeroPlayoutDelayTrialEnabled() {
  static const bool enabled =
      std::string(kFixedTrials).find("WebRTC-VideoPlayoutDelayZero/Enabled/") != std::string::npos;
  return enabled;
}

}  // namespace halvo::capi
