/*
 * Converts Annex-B H.264 and HEVC data into length-prefixed NAL units, and parameter sets into
 * avcC and hvcC records. The record builders strip a leading start code from each parameter set
 * and then lay the record out byte by byte; the hvcC builder also reads the profile and level from
 * the SPS once its emulation-prevention bytes are gone. No state is kept between calls.
 */
#include "streaming/rtmp/rtmp_config_records.h"

namespace halvo::internal {
namespace {

// Length of the start code at `p` (3 or 4), or 0 when none starts there.
size_t startCodeAt(const uint8_t* data, size_t size, size_t p) {
  if (p + 3 > size || data[p] != 0 || data[p + 1] != 0) return 0;
  if (data[p + 2] == 1) return 3;
  // The 4-byte form needs its own bounds check, since the first test vouches for three bytes.
  if (data[p + 2] == 0 && p + 4 <= size && data[p + 3] == 1) return 4;
  return 0;
}

std::vector<uint8_t> stripStartCode(const std::vector<uint8_t>& nal, size_t minSize) {
  // A NAL unit below `minSize` is returned as it came, start code included.
  if (nal.size() < minSize) return nal;
  if (nal.size() >= 4 && nal[0] == 0 && nal[1] == 0 && nal[2] == 0 && nal[3] == 1)
    return {nal.begin() + 4, nal.end()};
  if (nal.size() >= 3 && nal[0] == 0 && nal[1] == 0 && nal[2] == 1) return {nal.begin() + 3, nal.end()};
  return nal;
}

void appendBe16(std::vector<uint8_t>& out, size_t value) {
  out.push_back(static_cast<uint8_t>((value >> 8) & 0xFF));
  out.push_back(static_cast<uint8_t>(value & 0xFF));
}

// Writes one hvcC array holding a single NAL unit: type, a count of 1, the 16-bit length, then the
// bytes.
void appendArray(std::vector<uint8_t>& out, uint8_t type, const std::vector<uint8_t>& nal) {
  out.push_back(type);
  out.push_back(0x00);
  out.push_back(0x01);
  appendBe16(out, nal.size());
  out.insert(out.end(), nal.begin(), nal.end());
}

}  // namespace

bool annexBToAvcc(const uint8_t* data, size_t size, std::vector<uint8_t>& out) {
  out.clear();
  if (!data) return false;
  size_t p = 0;
  size_t code = 0;
  while (p < size && (code = startCodeAt(data, size, p)) == 0) ++p;
  if (code == 0) return false;
  size_t begin = p + code;
  // `begin` may equal `size` when the data ends in a start code; the length is then 0 and nothing
  // is written.
  while (begin <= size) {
    size_t end = begin;
    size_t next = 0;
    while (end < size && (next = startCodeAt(data, size, end)) == 0) ++end;
    const size_t length = end - begin;
    if (length > 0) {
      for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>((length >> shift) & 0xFF));
      out.insert(out.end(), data + begin, data + end);
    }
    if (end >= size) break;
    begin = end + next;
  }
  return !out.empty();
}

std::vector<uint8_t> buildAvcC(const std::vector<uint8_t>& rawSps, const std::vector<uint8_t>& rawPps) {
  const std::vector<uint8_t> sps = stripStartCode(rawSps, 4);
  const std::vector<uint8_t> pps = stripStartCode(rawPps, 4);
  std::vector<uint8_t> out;
  out.reserve(11 + sps.size() + pps.size());
  out.push_back(1);
  // A short SPS gets these defaults in place of its own profile, compatibility and level bytes.
  out.push_back(sps.size() >= 2 ? sps[1] : 100);
  out.push_back(sps.size() >= 3 ? sps[2] : 0);
  out.push_back(sps.size() >= 4 ? sps[3] : 31);
  // The low two bits say that lengths take 4 bytes, matching what annexBToAvcc() writes.
  out.push_back(0xFF);
  out.push_back(0xE1);
  appendBe16(out, sps.size());
  out.insert(out.end(), sps.begin(), sps.end());
  out.push_back(1);
  appendBe16(out, pps.size());
  out.insert(out.end(), pps.begin(), pps.end());
  return out;
}

std::vector<uint8_t> extractRbsp(const std::vector<uint8_t>& nal, size_t offset, size_t maxCount) {
  std::vector<uint8_t> out;
  int zeros = 0;
  for (size_t i = offset; i < nal.size() && out.size() < maxCount; ++i) {
    const uint8_t byte = nal[i];
    // A 3 after two zeros is dropped: 00 00 03 01 becomes 00 00 01.
    if (byte == 0x03 && zeros >= 2) {
      zeros = 0;
      continue;
    }
    out.push_back(byte);
    zeros = byte == 0 ? zeros + 1 : 0;
  }
  return out;
}

std::vector<uint8_t> buildHvcC(const std::vector<uint8_t>& rawVps, const std::vector<uint8_t>& rawSps,
                               const std::vector<uint8_t>& rawPps) {
  const std::vector<uint8_t> vps = stripStartCode(rawVps, 0);
  const std::vector<uint8_t> sps = stripStartCode(rawSps, 0);
  const std::vector<uint8_t> pps = stripStartCode(rawPps, 0);
  if (vps.size() < 3 || sps.size() < 3 || pps.size() < 3) return {};
  // Skips the two-byte HEVC NAL header.
  const std::vector<uint8_t> rbsp = extractRbsp(sps, 2, 13);
  if (rbsp.size() < 13) return {};

  std::vector<uint8_t> out;
  out.push_back(1);
  out.insert(out.end(), rbsp.begin() + 1, rbsp.begin() + 13);  // profile, compatibility, constraints, level
  out.push_back(0xF0);
  out.push_back(0x00);
  out.push_back(0xFC);
  out.push_back(0xFD);
  const uint8_t bitDepth = (rbsp[1] & 0x1F) == 2 ? 0xFA : 0xF8;
  out.push_back(bitDepth);
  out.push_back(bitDepth);
  out.push_back(0x00);
  out.push_back(0x00);
  const int maxSubLayersMinus1 = (rbsp[0] >> 1) & 7;
  const int nesting = rbsp[0] & 1;
  // With rbsp[0] = 0x01 this gives one temporal layer, nested, 4-byte lengths: 8 | 4 | 3 = 0x0F.
  out.push_back(static_cast<uint8_t>((((maxSubLayersMinus1 + 1) << 3) & 0x38) | (nesting << 2) | 3));
  out.push_back(3);
  appendArray(out, 0xA0, vps);
  appendArray(out, 0xA1, sps);
  appendArray(out, 0xA2, pps);
  return out;
}

}  // namespace halvo::internal
