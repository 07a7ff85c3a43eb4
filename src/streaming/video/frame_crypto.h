#ifndef TOVRELA_SRC_STREAMING_VIDEO_FRAME_CRYPTO_H_
#define TOVRELA_SRC_STREAMING_VIDEO_FRAME_CRYPTO_H_

#include <cstdint>
#include <string>

#include "api/rtp_receiver_interface.h"
#include "api/rtp_sender_interface.h"

namespace halvo {

// Payload scrambling shared by publisher and players: a key of 1 to 32 bytes, given as hex text,
// XORed over the data with the key restarting at byte 0 for every run. Audio payloads are one run;
// video payloads (4-byte length-prefixed NAL units) scramble each NAL unit from its 33rd byte on.
// Pure functions over caller memory; any thread.

// True for an empty key (scrambling off) or valid hex text of 2 to 64 characters; otherwise false
// with `error` (when not null) naming what is wrong.
bool validateXorKey(const std::string& key, std::string* error = nullptr);
// Key bytes written to `out` (1-32), or 0 when nothing usable was parsed.
int parseXorKeyHex(const std::string& key, uint8_t* out, int capacity);
// Whole-buffer layout.
void xorPayload(uint8_t* buf, int32_t size, const uint8_t* key, int32_t keyLen);
// Per-NAL layout over length-prefixed NAL units; the walk stops at a prefix that does not fit.
void xorNalPayloads(uint8_t* buf, int32_t size, const uint8_t* key, int32_t keyLen);
// Number of plausible H.264 NAL units (1-16), or -1.
int countValidNalUnits(const uint8_t* buf, int32_t size);
// Undoes the video layout of a received payload; with `considerLegacy` (H.264) it also recognises
// the older layout that scrambled everything from byte 36 and keeps whichever result parses better.
void decryptRtmpVideoPayload(bool considerLegacy, uint8_t* buf, int32_t size, const uint8_t* key,
                             int32_t keyLen);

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

#endif  // TOVRELA_SRC_STREAMING_VIDEO_FRAME_CRYPTO_H_
