#include "streaming/video/rtp_sender_util.h"

#include <vector>

#include "api/rtp_parameters.h"
#include "rtc_base/logging.h"

namespace halvo {

void requestSenderKeyFrame(webrtc::RtpSenderInterface* sender, const std::string& tag) {
  if (sender == nullptr) return;
  webrtc::RtpParameters parameters = sender->GetParameters();
  if (parameters.encodings.empty()) return;
  std::vector<bool> restart(parameters.encodings.size(), false);
  for (size_t i = 0; i < parameters.encodings.size(); ++i) {
    restart[i] = parameters.encodings[i].active;
    parameters.encodings[i].active = false;
  }
  webrtc::RTCError result = sender->SetParameters(parameters);
  if (!result.ok()) {
    RTC_LOG(LS_WARNING) << tag << ": key frame request failed: " << result.message();
    return;
  }
  // Read again: the first update may have changed more than the flags (a new transaction id).
  parameters = sender->GetParameters();
  for (size_t i = 0; i < parameters.encodings.size() && i < restart.size(); ++i) {
    if (restart[i]) parameters.encodings[i].active = true;
  }
  webrtc::RTCError restored = sender->SetParameters(parameters);
  if (!restored.ok()) {
    // Unlike a stale key-frame flag, an encoding left off stops the video: say so.
    RTC_LOG(LS_WARNING) << tag << ": key frame request could not restart the encoding: "
                        << restored.message();
  }
  RTC_LOG(LS_INFO) << tag << ": key frame requested";
}

}  // namespace halvo
