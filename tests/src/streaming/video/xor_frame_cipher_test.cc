/*
 * Checks the XOR frame encryptor and decryptor against a plain XOR computed by the test itself.
 * Helpers build frames, run one encryption and work out the expected bytes, so a test mainly
 * states which range changes. A cipher instance carries state between calls: a video frame with
 * parameter sets teaches it the codec, and later frames without them depend on that, so frame
 * order matters. Audio needs no such preparation.
 */
#include "streaming/video/xor_frame_cipher.h"

#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace webrtc {
namespace {

using Bytes = std::vector<uint8_t>;

// The text and the byte array must describe the same key. Three bytes do not divide 32, so a key
// index counted from the NAL header would show up: byte 32 would meet c3 (32 % 3 = 2) instead of
// a1.
constexpr char kKey[] = "a1b2c3";  // key bytes a1 b2 c3
const uint8_t kKeyBytes[] = {0xa1, 0xb2, 0xc3};

// One NAL unit with a 4-byte start code: header byte, then `size - 1` payload bytes counting up.
Bytes nal(uint8_t header, size_t size, uint8_t fill = 0) {
  Bytes unit = {0, 0, 0, 1, header};
  // The header counts towards `size`, so nal(0x67, 40) is 44 bytes long with payload 1 to 39.
  // Values wrap past 255, which puts a single zero between ff and 01 and so forms no false start
  // code.
  for (size_t i = 1; i < size; ++i) unit.push_back(static_cast<uint8_t>(fill + i));
  return unit;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

struct Encrypted {
  int result;
  size_t written;
  Bytes bytes;
};

Encrypted encrypt(XorFrameEncryptor& cipher, cricket::MediaType type, const Bytes& frame) {
  // The 0xEE filling keeps unwritten bytes from passing as zeros. The buffer has the maximum size,
  // so callers cut it to `written` before comparing whole vectors.
  Encrypted out{0, 0, Bytes(cipher.GetMaxCiphertextByteSize(type, frame.size()), 0xEE)};
  out.result = cipher.Encrypt(type, 1234, {}, frame, out.bytes, &out.written);
  return out;
}

// What XOR from key byte 0 does to `unit` from `offset` on.
Bytes xorFrom(const Bytes& frame, size_t from, size_t to) {
  Bytes out = frame;
  for (size_t i = from; i < to; ++i) out[i] ^= kKeyBytes[(i - from) % 3];
  return out;
}

TEST(XorFrameCipherTest, KeyTextsThatGiveNoKeyGiveNoCipher) {
  // Odd lengths fail, as does a pair without a leading hex digit; in a1zz the bad second pair
  // rejects the whole key.
  for (const char* key : {"", "a", "abc", "zz", "g0", "a1b2c", "a1zz"}) {
    EXPECT_EQ(CreateXorFrameEncryptor(key), nullptr) << key;
    EXPECT_EQ(CreateXorFrameDecryptor(key), nullptr) << key;
  }
  EXPECT_EQ(CreateXorFrameEncryptor(nullptr), nullptr);
  EXPECT_NE(CreateXorFrameEncryptor("00"), nullptr);
  EXPECT_NE(CreateXorFrameEncryptor("A1b2"), nullptr);
  // A pair is read the way "%02x" reads it: a leading digit is enough.
  EXPECT_NE(CreateXorFrameEncryptor("0g"), nullptr);
}

TEST(XorFrameCipherTest, A66CharacterKeyUsesItsFirst32Bytes) {
  std::string text;
  for (int i = 0; i < 33; ++i) {
    char pair[3];
    snprintf(pair, sizeof(pair), "%02x", i + 1);
    text += pair;
  }
  ASSERT_EQ(text.size(), 66u);
  auto cipher = CreateXorFrameEncryptor(text.c_str());
  ASSERT_NE(cipher, nullptr);
  Encrypted out = encrypt(*cipher, cricket::MEDIA_TYPE_AUDIO, Bytes(40, 0));
  ASSERT_EQ(out.result, 0);
  ASSERT_EQ(out.written, 40u);
  // The frame is all zeros, so the output is the key stream itself. Byte 32 has to be 1 again; if
  // the 33rd pair were used it would be 33.
  for (size_t i = 0; i < 40; ++i) EXPECT_EQ(out.bytes[i], (i % 32) + 1) << i;
}

TEST(XorFrameCipherTest, H264KeepsParameterSetsAndTheFirst32BytesOfEachSliceClear) {
  auto cipher = CreateXorFrameEncryptor(kKey);
  const Bytes sps = nal(0x67, 40);
  const Bytes pps = nal(0x68, 40);
  const Bytes idr = nal(0x65, 100);
  const Bytes keyFrame = concat({sps, pps, idr});
  Encrypted out = encrypt(*cipher, cricket::MEDIA_TYPE_VIDEO, keyFrame);
  ASSERT_EQ(out.result, 0);
  ASSERT_EQ(out.written, keyFrame.size());
  out.bytes.resize(out.written);
  // The slice's header byte sits after SPS, PPS and its own start code.
  const size_t header = sps.size() + pps.size() + 4;
  // SPS and PPS take 44 bytes each, so the slice header is at 92 and the XOR covers bytes 124 to
  // 191.
  EXPECT_EQ(out.bytes, xorFrom(keyFrame, header + 32, keyFrame.size()));

  // A delta frame without parameter sets: the codec is remembered.
  const Bytes delta = nal(0x41, 60, 7);
  Encrypted next = encrypt(*cipher, cricket::MEDIA_TYPE_VIDEO, delta);
  ASSERT_EQ(next.result, 0);
  next.bytes.resize(next.written);
  EXPECT_EQ(next.bytes, xorFrom(delta, 4 + 32, delta.size()));
}

TEST(XorFrameCipherTest, StartCodesOfThreeBytesAndLeadingBytesAreRespected) {
  auto cipher = CreateXorFrameEncryptor(kKey);
  Bytes frame = {0xAA, 0xBB};  // before the first start code: never changed
  Bytes sps = nal(0x67, 10);
  frame.insert(frame.end(), sps.begin(), sps.end());
  Bytes slice = {0, 0, 1, 0x65};
  for (int i = 0; i < 50; ++i) slice.push_back(static_cast<uint8_t>(0x10 + i));
  frame.insert(frame.end(), slice.begin(), slice.end());
  Encrypted out = encrypt(*cipher, cricket::MEDIA_TYPE_VIDEO, frame);
  ASSERT_EQ(out.result, 0);
  out.bytes.resize(out.written);
  // 2 + 14 + 3 puts the header at 19 and the first changed byte at 51. Assuming a four-byte start
  // code would shift the key by one.
  const size_t header = 2 + sps.size() + 3;
  EXPECT_EQ(out.bytes, xorFrom(frame, header + 32, frame.size()));
}

TEST(XorFrameCipherTest, VideoBeforeAnyParameterSetFailsOnBothSides) {
  auto encryptor = CreateXorFrameEncryptor(kKey);
  auto decryptor = CreateXorFrameDecryptor(kKey);
  const Bytes delta = nal(0x41, 60);
  Encrypted out = encrypt(*encryptor, cricket::MEDIA_TYPE_VIDEO, delta);
  EXPECT_EQ(out.result, 1);
  EXPECT_EQ(out.written, 0u);
  Bytes plain(delta.size());
  auto result = decryptor->Decrypt(cricket::MEDIA_TYPE_VIDEO, {}, {}, delta, plain);
  EXPECT_EQ(result.status, FrameDecryptorInterface::Status::kRecoverable);
  EXPECT_EQ(result.bytes_written, 0u);
  // A VP8 frame has no start codes and is never recognised.
  const Bytes vp8 = {0x90, 0x01, 0x02, 0x9d, 0x01, 0x2a, 0x40, 0x01};
  EXPECT_EQ(encrypt(*encryptor, cricket::MEDIA_TYPE_VIDEO, vp8).result, 1);
}

TEST(XorFrameCipherTest, H265IdrUnitsAreCipheredPastByte32AndShortUnitsStayClear) {
  auto cipher = CreateXorFrameEncryptor(kKey);
  // H.265 keeps the unit type in bits 1 to 6 of the first byte: 0x40 is 32 (VPS), 0x42 is 33 (SPS)
  // and 0x26 is 19 (IDR).
  const Bytes vps = {0, 0, 0, 1, 0x40, 0x01, 0x0c, 0x01};
  const Bytes sps = {0, 0, 0, 1, 0x42, 0x01, 0x01, 0x01};
  Bytes idr = {0, 0, 0, 1, 0x26, 0x01};
  for (int i = 2; i < 100; ++i) idr.push_back(static_cast<uint8_t>(i));
  Bytes shortUnit = {0, 0, 0, 1, 0x26, 0x01};
  for (int i = 2; i < 30; ++i) shortUnit.push_back(static_cast<uint8_t>(i));
  const Bytes frame = concat({vps, sps, idr, shortUnit});
  Encrypted out = encrypt(*cipher, cricket::MEDIA_TYPE_VIDEO, frame);
  ASSERT_EQ(out.result, 0);
  out.bytes.resize(out.written);
  const size_t header = vps.size() + sps.size() + 4;
  // The header is at 20, so bytes 52 to 119 change. The range ends with the IDR unit: the next
  // start code has to stay readable, and the 30-byte unit after it never reaches byte 32.
  EXPECT_EQ(out.bytes, xorFrom(frame, header + 32, header + 100));
}

TEST(XorFrameCipherTest, AudioKeepsOnlyASingleAacAuHeaderClear) {
  auto cipher = CreateXorFrameEncryptor(kKey);
  // AU header: 16 header bits, a 13-bit size of 6 and a 3-bit index of 0.
  const Bytes aac = {0x00, 0x10, 0x00, 6 << 3, 1, 2, 3, 4, 5, 6};
  Encrypted out = encrypt(*cipher, cricket::MEDIA_TYPE_AUDIO, aac);
  ASSERT_EQ(out.result, 0);
  out.bytes.resize(out.written);
  EXPECT_EQ(out.bytes, xorFrom(aac, 4, aac.size()));

  // A size that does not match, or an Opus frame: everything from byte 0.
  const Bytes mismatched = {0x00, 0x10, 0x00, 5 << 3, 1, 2, 3, 4, 5, 6};
  const Bytes opus = {0x78, 0x01, 0x02, 0x03};
  // The cipher is the one that just handled AAC: the clear header is decided frame by frame, not
  // remembered as the video codec is.
  for (const Bytes& frame : {mismatched, opus}) {
    Encrypted whole = encrypt(*cipher, cricket::MEDIA_TYPE_AUDIO, frame);
    whole.bytes.resize(whole.written);
    EXPECT_EQ(whole.bytes, xorFrom(frame, 0, frame.size()));
  }
}

TEST(XorFrameCipherTest, DecryptingRestoresWhatWasEncrypted) {
  auto encryptor = CreateXorFrameEncryptor("0f1e2d3c4b5a6978");
  auto decryptor = CreateXorFrameDecryptor("0f1e2d3c4b5a6978");
  // Order matters: the first frame's parameter sets teach both sides the codec, which the second
  // frame relies on. The decryptor can read them because they travel unencrypted. The last entry
  // checks that an empty frame succeeds with zero bytes.
  const std::vector<std::pair<cricket::MediaType, Bytes>> frames = {
      {cricket::MEDIA_TYPE_VIDEO, concat({nal(0x67, 20), nal(0x68, 8), nal(0x65, 300, 0x40)})},
      {cricket::MEDIA_TYPE_VIDEO, nal(0x41, 200, 0x80)},
      {cricket::MEDIA_TYPE_AUDIO, Bytes{0x00, 0x10, 0x00, 3 << 3, 9, 8, 7}},
      {cricket::MEDIA_TYPE_AUDIO, Bytes(160, 0x33)},
      {cricket::MEDIA_TYPE_AUDIO, Bytes()},
  };
  for (const auto& [type, frame] : frames) {
    Encrypted out = encrypt(*encryptor, type, frame);
    ASSERT_EQ(out.result, 0);
    ASSERT_EQ(out.written, frame.size());
    out.bytes.resize(out.written);
    Bytes plain(decryptor->GetMaxPlaintextByteSize(type, out.bytes.size()));
    auto result = decryptor->Decrypt(type, {}, {}, out.bytes, plain);
    ASSERT_TRUE(result.IsOk());
    plain.resize(result.bytes_written);
    EXPECT_EQ(plain, frame);
  }
}

}  // namespace
}  // namespace webrtc
