#include "diagnostics/probe_content_code.h"

#include <cstddef>

#include "diagnostics/ts_probe.h"

namespace halvo::diagnostics {
namespace {

// Samples the centre of a cell (column 4 of the cell) on the row passed in.
bool cellIsWhite(const uint8_t* sampleRow, int cell) {
  const uint8_t* pixel = sampleRow + (cell * kProbeCodeCellSize + kProbeCodeCellSize / 2) * 4;
  return pixel[0] + pixel[1] + pixel[2] > 384;
}

uint32_t readBits(const uint8_t* sampleRow, int firstCell, int count) {
  uint32_t bits = 0;
  for (int cell = firstCell; cell < firstCell + count; ++cell) {
    bits = (bits << 1) | (cellIsWhite(sampleRow, cell) ? 1u : 0u);
  }
  return bits;
}

}  // namespace

bool decodeProbeContentCode(const uint8_t* strip, int rowPitch, uint32_t* value) {
  if (strip == nullptr || value == nullptr) return false;
  const uint8_t* sampleRow = strip + static_cast<ptrdiff_t>(rowPitch) * (kProbeCodeCellSize / 2);
  if (!cellIsWhite(sampleRow, 0) || cellIsWhite(sampleRow, 1)) return false;
  const uint32_t code = readBits(sampleRow, 2, 32);
  const uint32_t check = readBits(sampleRow, 34, 8);
  const uint32_t sum = ((code >> 24) & 0xFF) + ((code >> 16) & 0xFF) + ((code >> 8) & 0xFF) + (code & 0xFF);
  if (check != (sum & 0xFF)) return false;
  *value = code;
  return true;
}

bool timestampProbeEnabled() { return TsProbe::isEnabled(); }

}  // namespace halvo::diagnostics
