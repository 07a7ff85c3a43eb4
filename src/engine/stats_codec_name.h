#ifndef TOVRELA_SRC_ENGINE_STATS_CODEC_NAME_H_
#define TOVRELA_SRC_ENGINE_STATS_CODEC_NAME_H_

#include <string>

#include "api/stats/rtc_stats_report.h"
#include "api/stats/rtcstats_objects.h"

namespace halvo {

// The codec name of a stream: its codec object's mimeType after the "/" (the whole mimeType
// without one); empty without a codec id or codec object.
std::string codecNameFromStats(const webrtc::RTCStatsReport& report, const webrtc::RTCRTPStreamStats& stream);

}  // namespace halvo

#endif  // TOVRELA_SRC_ENGINE_STATS_CODEC_NAME_H_
