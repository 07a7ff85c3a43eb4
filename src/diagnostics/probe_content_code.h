#ifndef DIAGNOSTICS_PROBE_CONTENT_CODE_H_
#define DIAGNOSTICS_PROBE_CONTENT_CODE_H_

#include <cstdint>

namespace halvo::diagnostics {

// Content code strip of the timestamp probe's test pattern: 42 cells of 8 x 8 BGRA pixels side by
// side (336 x 8): a white and a black start cell, the 32-bit value most significant bit first
// (white = 1), then a check byte, the sum of the value's four bytes modulo 256.
constexpr int kProbeCodeCellSize = 8;
constexpr int kProbeCodeCells = 42;
constexpr int kProbeCodeWidth = kProbeCodeCells * kProbeCodeCellSize;
constexpr int kProbeCodeHeight = kProbeCodeCellSize;

// Reads the strip whose first row starts at `strip` with `rowPitch` bytes per row. Stores the value
// and returns true only when the start mark and the check byte match.
bool decodeProbeContentCode(const uint8_t* strip, int rowPitch, uint32_t* value);

// Whether the timestamp probe is on (TsProbe's flag), so that capturers copy the strip out only
// when someone reads it. Any thread.
bool timestampProbeEnabled();

}  // namespace halvo::diagnostics

#endif  // DIAGNOSTICS_PROBE_CONTENT_CODE_H_
