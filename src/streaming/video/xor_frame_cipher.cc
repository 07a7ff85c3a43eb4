#include "streaming/video/xor_frame_cipher.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "api/make_ref_counted.h"

namespace webrtc {
namespace {

constexpr int32_t kCodecNone = 0;
constexpr int32_t kCodecH264 = 1;
constexpr int32_t kCodecH265 = 2;
constexpr size_t kMaxKeyBytes = 32;
constexpr size_t kClearNalPrefix = 32;

// Fills `key` from the hex text; 0 when the text gives no key.
size_t ParseKey(const char* hex_key, uint8_t* key) {
  if (hex_key == nullptr) return 0;
  const size_t length = strlen(hex_key);
  if (length < 2 || length % 2 != 0) return 0;
  const size_t key_length = length < 64 ? length / 2 : kMaxKeyBytes;
  for (size_t i = 0; i < key_length; ++i) {
    // Read exactly the two characters of this pair, the way "%02x" reads them.
    char pair[3] = {hex_key[2 * i], hex_key[2 * i + 1], '\0'};
    unsigned int value = 0;
    if (sscanf(pair, "%02x", &value) != 1) return 0;
    key[i] = static_cast<uint8_t>(value & 0xFF);
  }
  return key_length;
}

// Position of the next start code at or after `from`, with its length in `code_length`; -1 when
// there is none. The 4-byte form is tried before the 3-byte one.
long FindStartCode(const uint8_t* data, size_t size, size_t from, size_t* code_length) {
  for (size_t p = from; p + 2 < size; ++p) {
    if (data[p] != 0 || data[p + 1] != 0) continue;
    if (p + 3 < size && data[p + 2] == 0 && data[p + 3] == 1) {
      *code_length = 4;
      return static_cast<long>(p);
    }
    if (data[p + 2] == 1) {
      *code_length = 3;
      return static_cast<long>(p);
    }
  }
  return -1;
}

// Calls `visit(header_position, end)` for every NAL unit; `end` is where the next start code begins
// or the frame's end. Stops early when `visit` returns false.
template <typename Visit>
void ForEachNalUnit(const uint8_t* data, size_t size, Visit visit) {
  if (size < 3) return;
  size_t code_length = 0;
  long start = FindStartCode(data, size, 0, &code_length);
  if (start < 0) return;
  size_t header = static_cast<size_t>(start) + code_length;
  while (header < size) {
    long next = FindStartCode(data, size, header, &code_length);
    size_t end = next < 0 ? size : static_cast<size_t>(next);
    if (!visit(header, end)) return;
    if (next < 0) return;
    header = end + code_length;
  }
}

int32_t DetectCodec(const uint8_t* data, size_t size) {
  if (size < 3) return kCodecNone;
  bool h264 = false;
  ForEachNalUnit(data, size, [&](size_t header, size_t) {
    if ((data[header] & 0x9F) == 0x07) h264 = true;
    return !h264;
  });
  if (h264) return kCodecH264;
  bool h265 = false;
  ForEachNalUnit(data, size, [&](size_t header, size_t) {
    if ((data[header] & 0xFE) == 0x42) h265 = true;
    return !h265;
  });
  return h265 ? kCodecH265 : kCodecNone;
}

// Parameter sets, SEI and delimiters stay whole: the depacketizer and decoder setup read them.
bool StaysClear(int32_t codec, uint8_t header) {
  if (codec == kCodecH265) {
    const int type = (header >> 1) & 0x3F;
    return type == 32 || type == 33 || type == 34 || type == 35 || type == 39 || type == 40;
  }
  const int type = header & 0x1F;
  return type == 6 || type == 7 || type == 8 || type == 9;
}

void XorNalUnits(int32_t codec, const uint8_t* key, size_t key_length, uint8_t* out, size_t size) {
  // Boundaries are looked up in `out` ahead of the unit being changed, so the sender finds them in
  // the plain frame and the receiver in the ciphertext.
  ForEachNalUnit(out, size, [&](size_t header, size_t end) {
    if (end == header || StaysClear(codec, out[header])) return true;
    if (end - header > kClearNalPrefix) {
      const size_t first = header + kClearNalPrefix;
      for (size_t j = 0; first + j < end; ++j) out[first + j] ^= key[j % key_length];
    }
    return true;
  });
}

// A frame that is exactly one RFC 3640 AU header for a single access unit plus that unit.
size_t AacHeaderLength(const uint8_t* data, size_t size) {
  if (size < 5 || data[0] != 0x00 || data[1] != 0x10 || (data[3] & 0x07) != 0) return 0;
  const size_t au_size = ((static_cast<size_t>(data[2]) << 8) | data[3]) >> 3;
  return au_size == size - 4 ? 4 : 0;
}

// The shared transform. False when a video frame's codec is unknown; the output then holds nothing
// of value.
bool Transform(cricket::MediaType media_type, const uint8_t* key, size_t key_length,
               int32_t* detected_codec, rtc::ArrayView<const uint8_t> in,
               rtc::ArrayView<uint8_t> out) {
  const size_t size = in.size();
  if (size == 0 || key_length == 0) {
    if (size > 0) memcpy(out.data(), in.data(), size);
    return true;
  }
  if (media_type == cricket::MEDIA_TYPE_VIDEO) {
    int32_t codec = DetectCodec(in.data(), size);
    if (codec != kCodecNone) {
      *detected_codec = codec;
    } else {
      codec = *detected_codec;
    }
    if (codec != kCodecH264 && codec != kCodecH265) return false;
    memcpy(out.data(), in.data(), size);
    XorNalUnits(codec, key, key_length, out.data(), size);
    return true;
  }
  const size_t header = AacHeaderLength(in.data(), size);
  memcpy(out.data(), in.data(), header);
  for (size_t i = 0; header + i < size; ++i) {
    out[header + i] = in[header + i] ^ key[i % key_length];
  }
  return true;
}

}  // namespace

XorFrameEncryptor::XorFrameEncryptor(const uint8_t* key, size_t key_length)
    : key_length_(std::min(key_length, kMaxKeyBytes)) {
  memcpy(key_, key, key_length_);
}

int XorFrameEncryptor::Encrypt(cricket::MediaType media_type, uint32_t /*ssrc*/,
                               rtc::ArrayView<const uint8_t> /*additional_data*/,
                               rtc::ArrayView<const uint8_t> frame,
                               rtc::ArrayView<uint8_t> encrypted_frame, size_t* bytes_written) {
  if (encrypted_frame.size() < frame.size() ||
      !Transform(media_type, key_, key_length_, &detected_codec_, frame, encrypted_frame)) {
    *bytes_written = 0;
    return 1;
  }
  *bytes_written = frame.size();
  return 0;
}

size_t XorFrameEncryptor::GetMaxCiphertextByteSize(cricket::MediaType /*media_type*/,
                                                   size_t frame_size) {
  return frame_size;
}

XorFrameDecryptor::XorFrameDecryptor(const uint8_t* key, size_t key_length)
    : key_length_(std::min(key_length, kMaxKeyBytes)) {
  memcpy(key_, key, key_length_);
}

FrameDecryptorInterface::Result XorFrameDecryptor::Decrypt(
    cricket::MediaType media_type, const std::vector<uint32_t>& /*csrcs*/,
    rtc::ArrayView<const uint8_t> /*additional_data*/,
    rtc::ArrayView<const uint8_t> encrypted_frame, rtc::ArrayView<uint8_t> frame) {
  if (frame.size() < encrypted_frame.size() ||
      !Transform(media_type, key_, key_length_, &detected_codec_, encrypted_frame, frame)) {
    return Result(Status::kRecoverable, 0);
  }
  return Result(Status::kOk, encrypted_frame.size());
}

size_t XorFrameDecryptor::GetMaxPlaintextByteSize(cricket::MediaType /*media_type*/,
                                                  size_t encrypted_frame_size) {
  return encrypted_frame_size;
}

rtc::scoped_refptr<XorFrameEncryptor> CreateXorFrameEncryptor(const char* hex_key) {
  uint8_t key[kMaxKeyBytes];
  const size_t key_length = ParseKey(hex_key, key);
  if (key_length == 0) return nullptr;
  return rtc::make_ref_counted<XorFrameEncryptor>(key, key_length);
}

rtc::scoped_refptr<XorFrameDecryptor> CreateXorFrameDecryptor(const char* hex_key) {
  uint8_t key[kMaxKeyBytes];
  const size_t key_length = ParseKey(hex_key, key);
  if (key_length == 0) return nullptr;
  return rtc::make_ref_counted<XorFrameDecryptor>(key, key_length);
}

}  // namespace webrtc
