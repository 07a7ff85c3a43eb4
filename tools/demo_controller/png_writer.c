#include "png_writer.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

static void put_u32(uint8_t* at, uint32_t value) {
  at[0] = (uint8_t)(value >> 24);
  at[1] = (uint8_t)(value >> 16);
  at[2] = (uint8_t)(value >> 8);
  at[3] = (uint8_t)value;
}

/* Length, type, data, and the CRC over type and data. */
static bool write_chunk(FILE* file, const char* type, const uint8_t* data, uint32_t length) {
  uint8_t header[8];
  put_u32(header, length);
  memcpy(header + 4, type, 4);
  uLong crc = crc32(0L, (const Bytef*)type, 4);
  if (length > 0) crc = crc32(crc, data, length);
  uint8_t trailer[4];
  put_u32(trailer, (uint32_t)crc);
  return fwrite(header, 1, 8, file) == 8 && (length == 0 || fwrite(data, 1, length, file) == length) &&
         fwrite(trailer, 1, 4, file) == 4;
}

bool write_png_rgb(const char* path, const uint8_t* rgb, int width, int height) {
  if (width <= 0 || height <= 0) return false;
  const size_t row = (size_t)width * 3;
  const size_t raw_size = (row + 1) * (size_t)height;
  uint8_t* raw = malloc(raw_size);
  if (raw == NULL) return false;
  for (int y = 0; y < height; ++y) {
    raw[(row + 1) * y] = 0; /* filter: none */
    memcpy(raw + (row + 1) * y + 1, rgb + row * y, row);
  }
  uLongf packed_size = compressBound(raw_size);
  uint8_t* packed = malloc(packed_size);
  bool ok = packed != NULL && compress2(packed, &packed_size, raw, raw_size, 6) == Z_OK;
  free(raw);

  FILE* file = ok ? fopen(path, "wb") : NULL;
  ok = file != NULL;
  if (ok) {
    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    uint8_t header[13];
    put_u32(header, (uint32_t)width);
    put_u32(header + 4, (uint32_t)height);
    header[8] = 8;  /* bit depth */
    header[9] = 2;  /* colour type: RGB */
    header[10] = 0; /* deflate */
    header[11] = 0; /* adaptive filtering */
    header[12] = 0; /* no interlace */
    ok = fwrite(signature, 1, sizeof(signature), file) == sizeof(signature) &&
         write_chunk(file, "IHDR", header, sizeof(header)) &&
         write_chunk(file, "IDAT", packed, (uint32_t)packed_size) && write_chunk(file, "IEND", NULL, 0);
    ok = fclose(file) == 0 && ok;
  }
  free(packed);
  return ok;
}
