#ifndef TOVRELA_SRC_STREAMING_VIDEO_XOR_FRAME_CIPHER_H_
#define TOVRELA_SRC_STREAMING_VIDEO_XOR_FRAME_CIPHER_H_

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "api/array_view.h"
#include "api/crypto/frame_decryptor_interface.h"
#include "api/crypto/frame_encryptor_interface.h"
#include "api/media_types.h"
#include "api/scoped_refptr.h"

namespace webrtc {

// Frame ciphers that XOR every encoded frame with a repeating key of 1 to 32 bytes, leaving in clear
// what the packetizers and depacketizers read: H.264/H.265 start codes, the first 32 bytes of each
// NAL unit, whole parameter-set, SEI and delimiter units, and the AU header of a single-AU AAC
// payload. Encryption and decryption are the same transform; only the failure report differs.
//
// Each object serves one RTP sender or receiver and is called on that stream's media path only; the
// codec it remembers between frames is not guarded. The reference count is the stack's atomic one.
class XorFrameEncryptor : public FrameEncryptorInterface {
 public:
  // Key bytes already parsed by CreateXorFrameEncryptor.
  XorFrameEncryptor(const uint8_t* key, size_t key_length);

  // Video frames fail (1, nothing written) until a frame with an H.264 or H.265 parameter set has
  // told the codec; with an empty frame the output is a plain copy.
  int Encrypt(cricket::MediaType media_type, uint32_t ssrc,
              rtc::ArrayView<const uint8_t> additional_data, rtc::ArrayView<const uint8_t> frame,
              rtc::ArrayView<uint8_t> encrypted_frame, size_t* bytes_written) override;
  size_t GetMaxCiphertextByteSize(cricket::MediaType media_type, size_t frame_size) override;

 private:
  uint8_t key_[32] = {};
  size_t key_length_ = 0;
  int32_t detected_codec_ = 0;
};

class XorFrameDecryptor : public FrameDecryptorInterface {
 public:
  XorFrameDecryptor(const uint8_t* key, size_t key_length);

  // Undecidable video frames (no codec known yet) are reported recoverable with 0 bytes.
  Result Decrypt(cricket::MediaType media_type, const std::vector<uint32_t>& csrcs,
                 rtc::ArrayView<const uint8_t> additional_data,
                 rtc::ArrayView<const uint8_t> encrypted_frame,
                 rtc::ArrayView<uint8_t> frame) override;
  size_t GetMaxPlaintextByteSize(cricket::MediaType media_type,
                                 size_t encrypted_frame_size) override;

 private:
  uint8_t key_[32] = {};
  size_t key_length_ = 0;
  int32_t detected_codec_ = 0;
};

// The key is hexadecimal text: at least 2 characters and an even number of them; of a longer text
// only the first 64 characters (32 key bytes) count. Null for a text that gives no key.
rtc::scoped_refptr<XorFrameEncryptor> CreateXorFrameEncryptor(const char* hex_key);
rtc::scoped_refptr<XorFrameDecryptor> CreateXorFrameDecryptor(const char* hex_key);

}  // namespace webrtc

#endif  // TOVRELA_SRC_STREAMING_VIDEO_XOR_FRAME_CIPHER_H_
