/*
 * Checks how the two attach functions put an XOR cipher on a WebRTC sender or receiver, and what
 * they log. Small fakes take the place of the real sender and receiver: they keep the cipher they
 * are handed and answer the remaining calls with fixed values. Each test passes them to
 * attachFrameEncryptor and attachFrameDecryptor, then reads the cipher slots and the captured log.
 * A slot that still holds null means that nothing was attached.
 */
#include "streaming/frame_crypto.h"

#include "api/make_ref_counted.h"
#include "gtest/gtest.h"
#include "streaming/xor_frame_cipher.h"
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
  // Keeps a reference, so the cipher lives on in the fake and a test can inspect it after the
  // attach call returns.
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

// The receiving counterpart: the decryptor slot is its only state.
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
  // make_ref_counted adds the reference counting that the WebRTC interfaces leave abstract, so the
  // fakes can't be created directly.
  auto sender = rtc::make_ref_counted<FakeSender>();
  auto receiver = rtc::make_ref_counted<FakeReceiver>();
  EXPECT_TRUE(attachFrameEncryptor(sender.get(), "deadbeef", "call/video"));
  EXPECT_TRUE(attachFrameDecryptor(receiver.get(), "deadbeef", "WHEP/audio"));
  // The cast gives null both for an empty slot and for another cipher class, so one check covers
  // presence and type.
  EXPECT_NE(dynamic_cast<webrtc::XorFrameEncryptor*>(sender->GetFrameEncryptor().get()), nullptr);
  EXPECT_NE(dynamic_cast<webrtc::XorFrameDecryptor*>(receiver->GetFrameDecryptor().get()), nullptr);
  // Eight hex digits make 4 bytes, and the label passed by the caller appears in the brackets.
  EXPECT_TRUE(logs.contains("FrameCrypto: [call/video] frame encryptor attached (key 4 bytes)",
                            rtc::LS_WARNING));
  EXPECT_TRUE(logs.contains("FrameCrypto: [WHEP/audio] frame decryptor attached (key 4 bytes)",
                            rtc::LS_WARNING));
  // The length is all the log may tell about the key; its text must not appear.
  EXPECT_FALSE(logs.contains("deadbeef"));
}

TEST(FrameCryptoTest, AttachesNothingWithoutASenderOrAKey) {
  // Captures from the verbose level up, so the check for silence at the end also covers
  // low-severity lines.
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

// Unlike a call without a key, which returns false in silence, a refused key returns false and
// logs an error.
TEST(FrameCryptoTest, AKeyTheCipherRefusesIsReportedAndLeavesMediaClear) {
  test_support::LogCapture logs;
  auto sender = rtc::make_ref_counted<FakeSender>();
  auto receiver = rtc::make_ref_counted<FakeReceiver>();
  // z is not a hex digit, so no cipher can be made from this key.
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
