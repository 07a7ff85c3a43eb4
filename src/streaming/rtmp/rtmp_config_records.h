#ifndef TOVRELA_SRC_STREAMING_RTMP_RTMP_CONFIG_RECORDS_H_
#define TOVRELA_SRC_STREAMING_RTMP_RTMP_CONFIG_RECORDS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace halvo::internal {

// Annex-B (start codes) to 4-byte big-endian length prefixes. The output is cleared first; bytes
// before the first start code and empty NAL units are dropped. True when a NAL unit was written.
bool annexBToAvcc(const uint8_t* data, size_t size, std::vector<uint8_t>& out);

// The avcC decoder configuration record of one SPS and one PPS (either may carry a start code).
std::vector<uint8_t> buildAvcC(const std::vector<uint8_t>& sps, const std::vector<uint8_t>& pps);

// The hvcC record of one VPS, SPS and PPS; empty when one is shorter than 3 bytes or the SPS
// holds fewer than 13 payload bytes.
std::vector<uint8_t> buildHvcC(const std::vector<uint8_t>& vps, const std::vector<uint8_t>& sps,
                               const std::vector<uint8_t>& pps);

// Up to `maxCount` bytes of `nal` from `offset` with the emulation-prevention bytes removed.
std::vector<uint8_t> extractRbsp(const std::vector<uint8_t>& nal, size_t offset, size_t maxCount);

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_STREAMING_RTMP_RTMP_CONFIG_RECORDS_H_
