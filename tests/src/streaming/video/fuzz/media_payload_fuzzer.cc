// Fuzz entry point of the media payloads the players take apart themselves: a pulled RTMP video
// payload (4-byte length-prefixed NAL units) descrambled in both layouts, and an encoded frame from
// a call's peer through the frame decryptor as video (twice, so that the codec it detected in the
// first frame decides the second) and as audio.
//
// Checked besides the sanitizers: descrambling a payload with the per-NAL layout twice gives it
// back, and a decrypted frame keeps its size.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "streaming/video/frame_crypto.h"
#include "streaming/video/xor_frame_cipher.h"

namespace {

constexpr const char* kKey = "5a17c3e90b4d2f6681a0ce35d7129b4e";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1u << 20)) return 0;
  uint8_t key[32];
  const int keyLength = halvo::parseXorKeyHex(kKey, key, sizeof(key));
  const int32_t length = static_cast<int32_t>(size);

  std::vector<uint8_t> payload(data, data + size);
  halvo::decryptRtmpVideoPayload(false, payload.data(), length, key, keyLength);
  halvo::decryptRtmpVideoPayload(false, payload.data(), length, key, keyLength);
  if (memcmp(payload.data(), data, size) != 0) abort();
  halvo::decryptRtmpVideoPayload(true, payload.data(), length, key, keyLength);
  (void)halvo::countValidNalUnits(data, length);

  rtc::scoped_refptr<webrtc::XorFrameDecryptor> decryptor = webrtc::CreateXorFrameDecryptor(kKey);
  std::vector<uint8_t> frame(size);
  for (const cricket::MediaType type : {cricket::MEDIA_TYPE_VIDEO, cricket::MEDIA_TYPE_VIDEO, cricket::MEDIA_TYPE_AUDIO}) {
    const webrtc::FrameDecryptorInterface::Result result =
        decryptor->Decrypt(type, {}, {}, rtc::ArrayView<const uint8_t>(data, size), frame);
    if (result.IsOk() && result.bytes_written != size) abort();
  }
  return 0;
}
