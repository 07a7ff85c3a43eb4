#ifndef TOVRELA_SRC_STREAMING_VIDEO_RTP_SENDER_UTIL_H_
#define TOVRELA_SRC_STREAMING_VIDEO_RTP_SENDER_UTIL_H_

#include <string>

#include "api/rtp_sender_interface.h"

namespace halvo {

// Makes the sender's encoder start over with a key frame. This stack's encoding parameters have no
// key-frame flag, so every active encoding is switched off and on again in two parameter updates:
// a send stream that starts again opens with a key frame. Logs `tag` + ": key frame requested", or
// tag + ": key frame request failed: " + reason when the first update is refused (nothing changed
// then). A sender without encodings is left alone. Call it where the sender is configured (the
// engine's control queue); the stack hops to its own threads.
void requestSenderKeyFrame(webrtc::RtpSenderInterface* sender, const std::string& tag);

}  // namespace halvo

#endif  // TOVRELA_SRC_STREAMING_VIDEO_RTP_SENDER_UTIL_H_
