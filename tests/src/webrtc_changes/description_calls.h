#ifndef TOVRELA_TESTS_SRC_WEBRTC_CHANGES_DESCRIPTION_CALLS_H_
#define TOVRELA_TESTS_SRC_WEBRTC_CHANGES_DESCRIPTION_CALLS_H_

#include <string>

#include "api/jsep.h"
#include "api/peer_connection_interface.h"

namespace stack_test {

// Creates an offer or an answer and waits for it: true with the SDP in `text`, false with the error.
bool createDescription(webrtc::PeerConnectionInterface* pc, bool offer, std::string* text);

// Parses `sdp` and sets it as the local or remote description, waiting for the result; false with
// the parse or set error in `error`.
bool applyDescription(webrtc::PeerConnectionInterface* pc, bool local, webrtc::SdpType type,
                      const std::string& sdp, std::string* error);

}  // namespace stack_test

#endif  // TOVRELA_TESTS_SRC_WEBRTC_CHANGES_DESCRIPTION_CALLS_H_
