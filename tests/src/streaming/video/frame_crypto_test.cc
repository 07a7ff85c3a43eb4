/*
 * Tests how frame ciphers are attached to WebRTC senders and receivers, and how the XOR routines
 * treat keys and payloads. The attach tests use fake ends that hold one cipher reference, then
 * look at that reference, the return value and the captured log. The XOR tests call the routines
 * directly on small byte buffers: key text is checked and parsed, and payloads are scrambled in
 * two layouts. Scrambling is its own inverse, so a second pass with the same key must restore the
 * input.
 */
#include "streaming/video/frame_crypto.h"

#include "api/make_ref_counted.h"
#include "gtest/gtest.h"
#include "streaming/video/xor_frame_cipher.h"
#include "tests/support/log_capture.h"

namespace halvo {
namespace {

// Only the cipher slot of a sender does anything here.
class FakeSender : public webrtc::RtpSenderInterface {
 public:
  bool SetTrack(webrtc::MediaStreamTrackInterface*) override { return true; }
  rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track() const override { return nullptr; }
  rtc::scoped_refptr<webrtc::DtlsTransportInterface> dtls_transport() const override {
    return nullptr;
  }
  uint32_t ssrc() const override { return 0; }
  cricket::MediaType media_type() const override { return cricket::MEDIA_TYPE_VIDEO; }
  std::string id() const override { return "sender"; }
  std::vector<std::string> stream_ids() const override { return {}; }
  void SetStreams(const std::vector<std::string>&) override {}
  std::vector<webrtc::RtpEncodingParameters> init_send_encodings() const override { return {}; }
  webrtc::RtpParameters GetParameters() const override { return {}; }
  webrtc::RTCError SetParameters(const webrtc::RtpParameters&) override {
    return webrtc::RTCError::OK();
  }
  rtc::scoped_refptr<webrtc::DtmfSenderInterface> GetDtmfSender() const override { return nullptr; }
  void SetFrameEncryptor(rtc::scoped_refptr<webrtc::FrameEncryptorInterface> encryptor) override {
    encryptor_ = encryptor;
  }
  rtc::scoped_refptr<webrtc::FrameEncryptorInterface> GetFrameEncryptor() const override {
    return encryptor_;
  }
  void SetEncoderToPacketizerFrameTransformer(
      rtc::scoped_refptr<webrtc::FrameTransformerInterface>) override {}
  void SetEncoderSelector(
      std::unique_ptr<webrtc::VideoEncoderFactory::EncoderSelectorInterface>) override {}

 private:
  rtc::scoped_refptr<webrtc::FrameEncryptorInterface> encryptor_;
};

// The receiving counterpart: it keeps the decryptor it is given and answers the rest with fixed or
// empty values.
class FakeReceiver : public webrtc::RtpReceiverInterface {
 public:
  rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track() const override { return nullptr; }
  cricket::MediaType media_type() const override { return cricket::MEDIA_TYPE_AUDIO; }
  std::string id() const override { return "receiver"; }
  webrtc::RtpParameters GetParameters() const override { return {}; }
  void SetObserver(webrtc::RtpReceiverObserverInterface*) override {}
  void SetJitterBufferMinimumDelay(absl::optional<double>) override {}
  void SetFrameDecryptor(rtc::scoped_refptr<webrtc::FrameDecryptorInterface> decryptor) override {
    decryptor_ = decryptor;
  }
  rtc::scoped_refptr<webrtc::FrameDecryptorInterface> GetFrameDecryptor() const override {
    return decryptor_;
  }

 private:
  rtc::scoped_refptr<webrtc::FrameDecryptorInterface> decryptor_;
};

TEST(FrameCryptoTest, AttachesTheCipherAndLogsOnlyTheKeyLength) {
  test_support::LogCapture logs;
  auto sender = rtc::make_ref_counted<FakeSender>();
  auto receiver = rtc::make_ref_counted<FakeReceiver>();
  EXPECT_TRUE(attachFrameEncryptor(sender.get(), "deadbeef", "call/video"));
  EXPECT_TRUE(attachFrameDecryptor(receiver.get(), "deadbeef", "WHEP/audio"));
  EXPECT_NE(dynamic_cast<webrtc::XorFrameEncryptor*>(sender->GetFrameEncryptor().get()), nullptr);
  EXPECT_NE(dynamic_cast<webrtc::XorFrameDecryptor*>(receiver->GetFrameDecryptor().get()), nullptr);
  // The key text has eight hex digits, which make the four bytes named in the log line.
  EXPECT_TRUE(logs.contains("FrameCrypto: [call/video] frame encryptor attached (key 4 bytes)",
                            rtc::LS_WARNING));
  EXPECT_TRUE(logs.contains("FrameCrypto: [WHEP/audio] frame decryptor attached (key 4 bytes)",
                            rtc::LS_WARNING));
  // The length may be logged, but the digits of the key must not appear.
  EXPECT_FALSE(logs.contains("deadbeef"));
}

TEST(FrameCryptoTest, AttachesNothingWithoutASenderOrAKey) {
  // Captures down to the verbose level, so the last check covers quiet messages too: a missing end
  // or key must leave no line.
  test_support::LogCapture logs(rtc::LS_VERBOSE);
  auto sender = rtc::make_ref_counted<FakeSender>();
  auto receiver = rtc::make_ref_counted<FakeReceiver>();
  EXPECT_FALSE(attachFrameEncryptor(nullptr, "00", "call/video"));
  EXPECT_FALSE(attachFrameEncryptor(sender.get(), "", "call/video"));
  EXPECT_FALSE(attachFrameDecryptor(nullptr, "00", "call/audio"));
  EXPECT_FALSE(attachFrameDecryptor(receiver.get(), "", "call/audio"));
  EXPECT_EQ(sender->GetFrameEncryptor(), nullptr);
  EXPECT_EQ(receiver->GetFrameDecryptor(), nullptr);
  EXPECT_FALSE(logs.contains("FrameCrypto"));
}

TEST(FrameCryptoTest, AKeyTheCipherRefusesIsReportedAndLeavesMediaClear) {
  test_support::LogCapture logs;
  auto sender = rtc::make_ref_counted<FakeSender>();
  auto receiver = rtc::make_ref_counted<FakeReceiver>();
  // The key is even in length but not hexadecimal, so the cipher's factory turns it down and the
  // sender's slot stays null.
  EXPECT_FALSE(attachFrameEncryptor(sender.get(), "zz", "call/screen"));
  EXPECT_FALSE(attachFrameDecryptor(receiver.get(), "zz", "call/video"));
  EXPECT_EQ(sender->GetFrameEncryptor(), nullptr);
  EXPECT_TRUE(logs.contains(
      "FrameCrypto: [call/screen] xor encryptor factory rejected a key that passed validation",
      rtc::LS_ERROR));
  EXPECT_TRUE(logs.contains(
      "FrameCrypto: [call/video] xor decryptor factory rejected a key that passed validation",
      rtc::LS_ERROR));
}

}  // namespace
}  // namespace halvo

namespace halvo {
namespace {

// Each case pairs a key with its exact message. Length is judged before content: 66 times 'z' is
// reported as 33 bytes, not as non-hex. The limit of 32 bytes lets 64 digits through, and both
// letter cases count as hex.
TEST(FrameXorTest, KeyTextIsValidatedWithItsReason) {
  struct Case {
    std::string key;
    bool valid;
    std::string error;
  } cases[] = {
      {"", true, ""},
      {"abc", false, "xorKey must be an even-length hex string, got length 3"},
      {std::string(64, 'a'), true, ""},
      {std::string(66, 'z'), false, "xorKey is too long: 33 bytes, max 32"},
      {"0g", false, "xorKey contains a non-hex character (only 0-9 a-f A-F allowed)"},
      {"aB09Cd", true, ""},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(c.valid, validateXorKey(c.key, &error)) << c.key;
    EXPECT_EQ(c.error, error) << c.key;
  }
  EXPECT_FALSE(validateXorKey("abc", nullptr));
}

TEST(FrameXorTest, KeyTextParsesHighNibbleFirst) {
  uint8_t out[32] = {};
  EXPECT_EQ(2, parseXorKeyHex("1aF0", out, 32));
  EXPECT_EQ(0x1A, out[0]);
  EXPECT_EQ(0xF0, out[1]);
  // Two bytes do not fit a capacity of one, so the result is 0 instead of a shortened key.
  EXPECT_EQ(0, parseXorKeyHex("1aF0", out, 1));
  // 33 bytes are refused although the stated capacity is 64, so the 32-byte key limit holds by
  // itself.
  EXPECT_EQ(0, parseXorKeyHex(std::string(66, 'a'), out, 64));
  EXPECT_EQ(0, parseXorKeyHex("zz", out, 32));
}

TEST(FrameXorTest, PayloadLayoutsAndTheirInverse) {
  const uint8_t key[] = {0x11, 0x22};
  // XOR with zero yields the key byte, so the output shows the key repeating over five bytes.
  std::vector<uint8_t> zeros(5, 0);
  xorPayload(zeros.data(), 5, key, 2);
  EXPECT_EQ((std::vector<uint8_t>{0x11, 0x22, 0x11, 0x22, 0x11}), zeros);

  // Two NAL units of 40 bytes: each keeps 32 bytes clear and restarts the key.
  std::vector<uint8_t> nal;
  for (int unit = 0; unit < 2; ++unit) {
    nal.insert(nal.end(), {0, 0, 0, 40});
    for (int i = 0; i < 40; ++i) nal.push_back(static_cast<uint8_t>(i == 0 ? 0x65 : 0));
  }
  const std::vector<uint8_t> clear = nal;
  xorNalPayloads(nal.data(), static_cast<int32_t>(nal.size()), key, 2);
  for (int unit = 0; unit < 2; ++unit) {
    // Each unit takes 4 length bytes and 40 payload bytes, so the payloads begin at 4 and 48. Byte
    // 32 of each payload meets key[0] again, as the key position does not carry over.
    const size_t base = unit * 44 + 4;
    for (int i = 0; i < 40; ++i) EXPECT_EQ(i < 32 ? clear[base + i] : key[(i - 32) % 2], nal[base + i]);
  }
  xorNalPayloads(nal.data(), static_cast<int32_t>(nal.size()), key, 2);
  EXPECT_EQ(clear, nal);

  // A length of 99 with three bytes left runs past the buffer, so the data must stay as it is.
  std::vector<uint8_t> overrun = {0, 0, 0, 99, 1, 2, 3};
  const std::vector<uint8_t> before = overrun;
  xorNalPayloads(overrun.data(), 7, key, 2);
  EXPECT_EQ(before, overrun);
}

TEST(FrameXorTest, CountsPlausibleH264Units) {
  EXPECT_EQ(-1, countValidNalUnits(nullptr, 0));
  // The low five bits of the header byte give the type: 0x00 gives 0 and 0x18 gives 24. A buffer
  // with just one such unit is answered with -1, like an empty one.
  const std::vector<uint8_t> typeZero = {0, 0, 0, 1, 0x00};
  EXPECT_EQ(-1, countValidNalUnits(typeZero.data(), 5));
  const std::vector<uint8_t> type24 = {0, 0, 0, 1, 0x18};
  EXPECT_EQ(-1, countValidNalUnits(type24.data(), 5));
  std::vector<uint8_t> many;
  for (int i = 0; i < 20; ++i) many.insert(many.end(), {0, 0, 0, 1, 0x41});
  // Twenty good units are present, but the count stops at 16.
  EXPECT_EQ(16, countValidNalUnits(many.data(), static_cast<int32_t>(many.size())));
}

TEST(FrameXorTest, DecryptRecognisesBothVideoLayouts) {
  const uint8_t key[] = {0x5A, 0xC3, 0x7E};
  std::vector<uint8_t> clear = {0, 0, 0, 60, 0x65};
  for (int i = 1; i < 60; ++i) clear.push_back(static_cast<uint8_t>(i * 7));
  clear.insert(clear.end(), {0, 0, 0, 50, 0x41});
  for (int i = 1; i < 50; ++i) clear.push_back(static_cast<uint8_t>(i * 3));

  std::vector<uint8_t> perNal = clear;
  xorNalPayloads(perNal.data(), static_cast<int32_t>(perNal.size()), key, 3);
  decryptRtmpVideoPayload(true, perNal.data(), static_cast<int32_t>(perNal.size()), key, 3);
  EXPECT_EQ(clear, perNal);

  std::vector<uint8_t> legacy = clear;
  // Here the key runs on from byte 36, after the first length and 32 clear bytes, straight through
  // the second unit's length at 64. Its first byte turns from 0 into 0xC3, as (64 - 36) % 3 is 1.
  // The call below passes the same flag and key as before, so it has to tell the layouts apart
  // from the data.
  xorPayload(legacy.data() + 36, static_cast<int32_t>(legacy.size() - 36), key, 3);
  decryptRtmpVideoPayload(true, legacy.data(), static_cast<int32_t>(legacy.size()), key, 3);
  EXPECT_EQ(clear, legacy);
}

}  // namespace
}  // namespace halvo
