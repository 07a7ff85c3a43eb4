#include "streaming/video/frame_crypto.h"

#include "rtc_base/logging.h"
#include "streaming/video/xor_frame_cipher.h"

namespace halvo {
namespace {

constexpr int kMaxKeyBytes = 32;
constexpr int kClearNalPrefix = 32;
constexpr int kLegacyClearBytes = 36;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

uint32_t readBe32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void xorLegacy(uint8_t* buf, int32_t size, const uint8_t* key, int32_t keyLen) {
  if (size > kLegacyClearBytes) xorPayload(buf + kLegacyClearBytes, size - kLegacyClearBytes, key, keyLen);
}

}  // namespace

bool validateXorKey(const std::string& key, std::string* error) {
  if (key.empty()) return true;
  if (key.size() % 2 != 0) {
    if (error) *error = "xorKey must be an even-length hex string, got length " + std::to_string(key.size());
    return false;
  }
  if (key.size() > 2 * kMaxKeyBytes) {
    if (error) {
      *error = "xorKey is too long: " + std::to_string(key.size() / 2) + " bytes, max " +
               std::to_string(kMaxKeyBytes);
    }
    return false;
  }
  for (const char c : key) {
    if (hexValue(c) < 0) {
      if (error) *error = "xorKey contains a non-hex character (only 0-9 a-f A-F allowed)";
      return false;
    }
  }
  return true;
}

int parseXorKeyHex(const std::string& key, uint8_t* out, int capacity) {
  const size_t bytes = key.size() / 2;
  if (out == nullptr || key.empty() || key.size() % 2 != 0 || bytes > static_cast<size_t>(capacity) ||
      bytes > static_cast<size_t>(kMaxKeyBytes)) {
    return 0;
  }
  for (size_t i = 0; i < bytes; ++i) {
    const int high = hexValue(key[2 * i]);
    const int low = hexValue(key[2 * i + 1]);
    if (high < 0 || low < 0) return 0;
    out[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return static_cast<int>(bytes);
}

void xorPayload(uint8_t* buf, int32_t size, const uint8_t* key, int32_t keyLen) {
  if (buf == nullptr || key == nullptr || keyLen <= 0 || size <= 0) return;
  for (int32_t i = 0; i < size; ++i) buf[i] ^= key[i % keyLen];
}

void xorNalPayloads(uint8_t* buf, int32_t size, const uint8_t* key, int32_t keyLen) {
  if (buf == nullptr || key == nullptr || keyLen <= 0 || size < 4) return;
  int64_t offset = 0;
  while (offset + 4 <= size) {
    const int64_t length = readBe32(buf + offset);
    const int64_t start = offset + 4;
    if (length == 0 || length > size - start) return;
    const int64_t clear = length < kClearNalPrefix ? length : kClearNalPrefix;
    for (int64_t j = 0; j < length - clear; ++j) buf[start + clear + j] ^= key[j % keyLen];
    offset = start + length;
  }
}

int countValidNalUnits(const uint8_t* buf, int32_t size) {
  if (buf == nullptr) return -1;
  int count = 0;
  int64_t offset = 0;
  while (offset + 4 <= size) {
    const int64_t length = readBe32(buf + offset);
    const int64_t start = offset + 4;
    if (length == 0 || length > size - start) return -1;
    const int type = buf[start] & 0x1F;
    if (type == 0 || type > 23) return -1;
    ++count;
    offset = start + length;
    if (count >= 16) break;
  }
  return count > 0 ? count : -1;
}

void decryptRtmpVideoPayload(bool considerLegacy, uint8_t* buf, int32_t size, const uint8_t* key,
                             int32_t keyLen) {
  if (buf == nullptr || key == nullptr || keyLen <= 0) return;
  if (!considerLegacy) {
    xorNalPayloads(buf, size, key, keyLen);
    return;
  }
  int legacyCount;
  if (size > kLegacyClearBytes) {
    xorLegacy(buf, size, key, keyLen);
    legacyCount = countValidNalUnits(buf, size);
    xorLegacy(buf, size, key, keyLen);
  } else {
    legacyCount = countValidNalUnits(buf, size);
  }
  xorNalPayloads(buf, size, key, keyLen);
  const int nalCount = countValidNalUnits(buf, size);
  if (nalCount >= legacyCount) return;
  xorNalPayloads(buf, size, key, keyLen);
  xorLegacy(buf, size, key, keyLen);
}

bool attachFrameEncryptor(webrtc::RtpSenderInterface* sender, const std::string& key,
                          const char* tag) {
  if (sender == nullptr || key.empty()) return false;
  rtc::scoped_refptr<webrtc::XorFrameEncryptor> encryptor =
      webrtc::CreateXorFrameEncryptor(key.c_str());
  if (!encryptor) {
    RTC_LOG(LS_ERROR) << "FrameCrypto" << ": [" << tag
                      << "] xor encryptor factory rejected a key that passed validation";
    return false;
  }
  sender->SetFrameEncryptor(encryptor);
  RTC_LOG(LS_WARNING) << "FrameCrypto" << ": [" << tag << "] frame encryptor attached (key "
                      << key.size() / 2 << " bytes)";
  return true;
}

bool attachFrameDecryptor(webrtc::RtpReceiverInterface* receiver, const std::string& key,
                          const char* tag) {
  if (receiver == nullptr || key.empty()) return false;
  rtc::scoped_refptr<webrtc::XorFrameDecryptor> decryptor =
      webrtc::CreateXorFrameDecryptor(key.c_str());
  if (!decryptor) {
    RTC_LOG(LS_ERROR) << "FrameCrypto" << ": [" << tag
                      << "] xor decryptor factory rejected a key that passed validation";
    return false;
  }
  receiver->SetFrameDecryptor(decryptor);
  RTC_LOG(LS_WARNING) << "FrameCrypto" << ": [" << tag << "] frame decryptor attached (key "
                      << key.size() / 2 << " bytes)";
  return true;
}

}  // namespace halvo
