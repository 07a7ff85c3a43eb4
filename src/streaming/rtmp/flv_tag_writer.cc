/*
 * Builds FLV units as byte vectors, with no state kept between calls. Each tag starts in beginTag,
 * which leaves its size field blank, gets its body appended, and passes once through finishTag,
 * which fills in the size and adds the trailer. audioTag and videoTag wrap those two steps for
 * sequence headers, frames and the end marker, which differ mainly in their packet type.
 * Multi-byte fields are big-endian, and times are in milliseconds.
 */
#include "streaming/rtmp/flv_tag_writer.h"

#include <cstring>
#include <string>

namespace halvo::internal {
namespace {

// The array also holds a terminating zero, so audioTag copies just the first four bytes.
constexpr char kOpusFourCc[] = "Opus";

// Writes the lowest `bytes` bytes, highest first, and drops anything above them: 300 in 3 bytes is
// 00 01 2C. `shift` must be signed, or the loop would never see it fall below zero.
void putBe(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>((value >> shift) & 0xFF));
}

// Tag header, body and trailing size; `body` is filled by the caller after the 11 header bytes.
std::vector<uint8_t> beginTag(uint8_t type, int64_t timeMs, size_t reserve) {
  std::vector<uint8_t> tag;
  tag.reserve(11 + reserve + 4);
  tag.push_back(type);
  putBe(tag, 0, 3);  // data size, patched by finishTag
  // Negative times are written as 0. The low 24 bits come first and the top 8 follow in a separate
  // byte: 16777217 (0x01000001) gives 00 00 01, then 01.
  const uint32_t ts = static_cast<uint32_t>(timeMs < 0 ? 0 : timeMs);
  putBe(tag, ts & 0xFFFFFF, 3);
  tag.push_back(static_cast<uint8_t>((ts >> 24) & 0xFF));
  putBe(tag, 0, 3);  // stream id
  return tag;
}

// Needs a tag from beginTag, as the subtraction counts on 11 header bytes. A 5-byte body gives a
// data size of 5 and a trailer of 16, because the trailer covers the header but not itself.
std::vector<uint8_t> finishTag(std::vector<uint8_t> tag) {
  const size_t dataSize = tag.size() - 11;
  tag[1] = static_cast<uint8_t>((dataSize >> 16) & 0xFF);
  tag[2] = static_cast<uint8_t>((dataSize >> 8) & 0xFF);
  tag[3] = static_cast<uint8_t>(dataSize & 0xFF);
  putBe(tag, tag.size(), 4);
  return tag;
}

// Writes a 16-bit length and the bytes without a type marker. That is the form of a property name;
// a string value needs the marker 0x02 pushed first.
void amfString(std::vector<uint8_t>& out, const std::string& text) {
  putBe(out, text.size(), 2);
  out.insert(out.end(), text.begin(), text.end());
}

void amfNumber(std::vector<uint8_t>& out, const std::string& name, double value) {
  amfString(out, name);
  out.push_back(0x00);
  // memcpy takes the double's bit pattern without breaking aliasing rules, and putBe then fixes
  // the byte order whatever the host's is.
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  putBe(out, bits, 8);
}

void amfBool(std::vector<uint8_t>& out, const std::string& name, bool value) {
  amfString(out, name);
  out.push_back(0x01);
  out.push_back(value ? 1 : 0);
}

// Sound rate, size and type bits of a legacy audio tag (AAC always signals 44 kHz stereo there;
// the real values come from the AudioSpecificConfig).
uint8_t aacFlags() { return static_cast<uint8_t>((kFlvSoundFormatAac << 4) | (3 << 2) | (1 << 1) | 1); }

// Both layouts put the packet type in a different place: an Opus frame starts with 0x91 and
// "Opus", an AAC frame with 0xAF and then 0x01.
std::vector<uint8_t> audioTag(FlvAudioCodec codec, uint8_t packetType, const uint8_t* data, size_t size,
                              int64_t timeMs) {
  std::vector<uint8_t> tag = beginTag(kFlvTagAudio, timeMs, size + 5);
  if (codec == FlvAudioCodec::kOpus) {
    tag.push_back(static_cast<uint8_t>((kFlvSoundFormatExHeader << 4) | packetType));
    tag.insert(tag.end(), kOpusFourCc, kOpusFourCc + 4);
  } else {
    tag.push_back(aacFlags());
    tag.push_back(packetType);
  }
  if (data && size > 0) tag.insert(tag.end(), data, data + size);
  return finishTag(std::move(tag));
}

std::vector<uint8_t> videoTag(FlvVideoCodec codec, bool keyFrame, uint8_t packetType, int32_t compositionMs,
                              const uint8_t* data, size_t size, int64_t timeMs) {
  std::vector<uint8_t> tag = beginTag(kFlvTagVideo, timeMs, size + 5);
  const uint8_t codecId = codec == FlvVideoCodec::kHevc ? kFlvCodecIdHevc : kFlvCodecIdH264;
  // Frame type in the high half, codec id in the low: an H.264 key frame gives 0x17, another H.264
  // frame 0x27, an HEVC key frame 0x1C.
  tag.push_back(static_cast<uint8_t>(((keyFrame ? 1 : 2) << 4) | codecId));
  tag.push_back(packetType);
  // The cast and mask keep a negative offset as 24-bit two's complement, so -1 becomes FF FF FF.
  putBe(tag, static_cast<uint32_t>(compositionMs) & 0xFFFFFF, 3);
  if (data && size > 0) tag.insert(tag.end(), data, data + size);
  return finishTag(std::move(tag));
}

}  // namespace

std::vector<uint8_t> flvFileHeader(bool hasVideo, bool hasAudio) {
  std::vector<uint8_t> out = {'F', 'L', 'V', 1};
  out.push_back(static_cast<uint8_t>((hasAudio ? 0x04 : 0) | (hasVideo ? 0x01 : 0)));
  putBe(out, 9, 4);
  putBe(out, 0, 4);
  return out;
}

std::vector<uint8_t> flvMetadataTag(const FlvMetadata& m) {
  std::vector<uint8_t> tag = beginTag(kFlvTagScript, 0, 256);
  tag.push_back(0x02);
  amfString(tag, "onMetaData");
  tag.push_back(0x08);  // ECMA array
  // Must equal the number of properties written below: "duration" and "encoder" are unconditional,
  // video and audio add four each, so a stream with both has 10. Adding a property means changing
  // this sum.
  const uint32_t count = 2 + (m.hasVideo ? 4 : 0) + (m.hasAudio ? 4 : 0);
  putBe(tag, count, 4);
  amfNumber(tag, "duration", 0);
  if (m.hasVideo) {
    amfNumber(tag, "width", m.width);
    amfNumber(tag, "height", m.height);
    amfNumber(tag, "framerate", m.frameRate);
    amfNumber(tag, "videocodecid", m.videoCodec == FlvVideoCodec::kHevc ? kFlvCodecIdHevc : kFlvCodecIdH264);
  }
  if (m.hasAudio) {
    amfNumber(tag, "audiosamplerate", m.sampleRate);
    amfNumber(tag, "audiosamplesize", 16);
    amfBool(tag, "stereo", m.channels >= 2);
    // An enhanced audio track names its FourCC as the codec id.
    const double audioCodecId = m.audioCodec == FlvAudioCodec::kOpus ? double(0x4F707573) : kFlvSoundFormatAac;
    // AMF numbers are doubles, which hold the 32-bit FourCC value exactly.
    amfNumber(tag, "audiocodecid", audioCodecId);
  }
  amfString(tag, "encoder");
  tag.push_back(0x02);
  amfString(tag, "Tovrela");
  // As three bytes this is 00 00 09: an empty property name followed by the end type.
  putBe(tag, 9, 3);  // object end marker
  return finishTag(std::move(tag));
}

std::vector<uint8_t> flvVideoSequenceHeader(FlvVideoCodec codec, const std::vector<uint8_t>& record,
                                            int64_t timeMs) {
  // The header is flagged as a key frame and has packet type 0 with no composition offset.
  return videoTag(codec, true, 0, 0, record.data(), record.size(), timeMs);
}

std::vector<uint8_t> flvVideoFrame(FlvVideoCodec codec, const uint8_t* data, size_t size, bool keyFrame,
                                   int64_t ptsMs, int64_t dtsMs) {
  // The tag carries the decoding time and the offset leads to the presentation time: pts 120 and
  // dts 80 give tag time 80 and offset 40.
  return videoTag(codec, keyFrame, 1, static_cast<int32_t>(ptsMs - dtsMs), data, size, dtsMs);
}

std::vector<uint8_t> flvVideoEndOfSequence(FlvVideoCodec codec, int64_t timeMs) {
  return videoTag(codec, true, 2, 0, nullptr, 0, timeMs);
}

// Rate and channel count do not affect the bytes; a decoder learns them from `config`.
std::vector<uint8_t> flvAudioSequenceHeader(FlvAudioCodec codec, const std::vector<uint8_t>& config,
                                            int /*sampleRate*/, int /*channels*/, int64_t timeMs) {
  return audioTag(codec, 0, config.data(), config.size(), timeMs);
}

std::vector<uint8_t> flvAudioFrame(FlvAudioCodec codec, const uint8_t* data, size_t size, int /*sampleRate*/,
                                   int /*channels*/, int64_t timeMs) {
  return audioTag(codec, 1, data, size, timeMs);
}

}  // namespace halvo::internal
