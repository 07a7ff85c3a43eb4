#ifndef TOVRELA_SRC_STREAMING_FRAME_CRYPTO_H_
#define TOVRELA_SRC_STREAMING_FRAME_CRYPTO_H_

#include <string>

#include "api/rtp_receiver_interface.h"
#include "api/rtp_sender_interface.h"

namespace halvo {

// Attach the stack's XOR frame cipher to one RTP sender or receiver. The key is hexadecimal text
// that the caller has already validated; `tag` names the path in the log ("call/video", ...).
// False, with nothing attached, for a null sender or receiver, an empty key, or a key the cipher
// refuses (then media flows in the clear). Called on whichever thread configures the stream; makes
// one call into it. Logs the key length only, never the key.
bool attachFrameEncryptor(webrtc::RtpSenderInterface* sender, const std::string& key,
                          const char* tag);
bool attachFrameDecryptor(webrtc::RtpReceiverInterface* receiver, const std::string& key,
                          const char* tag);

}  // namespace halvo

#endif  // TOVRELA_SRC_STREAMING_FRAME_CRYPTO_H_
