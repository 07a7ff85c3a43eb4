/*
 * Builds an XOR frame cipher from a hexadecimal key and hands it to a WebRTC sender or receiver.
 * Both functions take the same path: refuse a null or empty argument, ask the factory for a
 * cipher, and attach it when the factory returned one.
 */
#include "streaming/frame_crypto.h"

#include "rtc_base/logging.h"
#include "streaming/xor_frame_cipher.h"

namespace halvo {

bool attachFrameEncryptor(webrtc::RtpSenderInterface* sender, const std::string& key,
                          const char* tag) {
  // Returns before the first log line, so a call with an empty key shows up in the result but not
  // in the log.
  if (sender == nullptr || key.empty()) return false;
  rtc::scoped_refptr<webrtc::XorFrameEncryptor> encryptor =
      webrtc::CreateXorFrameEncryptor(key.c_str());
  if (!encryptor) {
    RTC_LOG(LS_ERROR) << "FrameCrypto" << ": [" << tag
                      << "] xor encryptor factory rejected a key that passed validation";
    return false;
  }
  sender->SetFrameEncryptor(encryptor);
  // Two hexadecimal characters make one byte: a key of 32 characters is logged as 16 bytes.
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
