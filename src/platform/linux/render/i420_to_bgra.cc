#include "platform/linux/render/i420_to_bgra.h"

// GCC 12's AVX-512 headers start some results from an "undefined" vector and warn about it.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <algorithm>

#include "libyuv/convert_argb.h"
#include "libyuv/cpu_id.h"
#include "libyuv/row.h"

#define TOVRELA_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl")))

namespace halvo::internal {
namespace {

// How far ahead the source rows are fetched, in pairs of luma rows (one chroma row each).
constexpr int kPrefetchRowPairs = 4;

// libyuv's coefficients (its Intel layout), each 256-bit half repeated over 512 bits.
struct Coefficients {
  __m512i uvToB;  // byte pairs (u, v) multiplied with U and V less 128
  __m512i uvToG;
  __m512i uvToR;
  __m512i yToRgb;  // luma scale, applied to y * 257
  __m512i yBias;   // luma offset with the rounding of the final >> 6
};

TOVRELA_AVX512 inline __m512i repeat256(const void* p) {
  return _mm512_broadcast_i64x4(_mm256_loadu_si256(static_cast<const __m256i*>(p)));
}

// The chroma terms of 32 pixels (16 chroma samples, `mask` of them present), one 16-bit word
// per pixel.
TOVRELA_AVX512 inline void chromaTerms(const uint8_t* u, const uint8_t* v, __mmask16 mask, const Coefficients& c,
                                       __m512i* b, __m512i* g, __m512i* r) {
  const __m128i us = mask == 0xFFFF ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(u)) : _mm_maskz_loadu_epi8(mask, u);
  const __m128i vs = mask == 0xFFFF ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(v)) : _mm_maskz_loadu_epi8(mask, v);
  const __m256i pairs = _mm256_set_m128i(_mm_unpackhi_epi8(us, vs), _mm_unpacklo_epi8(us, vs));
  const __m512i wide = _mm512_cvtepu16_epi32(pairs);
  const __m512i doubled = _mm512_or_si512(wide, _mm512_slli_epi32(wide, 16));
  const __m512i centred = _mm512_sub_epi8(doubled, _mm512_set1_epi8(static_cast<char>(0x80)));
  *b = _mm512_maddubs_epi16(c.uvToB, centred);
  *g = _mm512_maddubs_epi16(c.uvToG, centred);
  *r = _mm512_maddubs_epi16(c.uvToR, centred);
}

// One row's 32 pixels (`count` of them present) with the chroma terms of their samples.
TOVRELA_AVX512 inline void lumaRow(const uint8_t* y, int count, __m512i tb, __m512i tg, __m512i tr,
                                   const Coefficients& c, bool stream, uint8_t* out) {
  const bool full = count >= 32;
  const __m256i bytes = full ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y))
                             : _mm256_maskz_loadu_epi8((__mmask32{1} << count) - 1, y);
  // y * 257: each byte twice in its word.
  const __m512i twice = _mm512_shuffle_epi8(
      _mm512_cvtepu8_epi16(bytes),
      _mm512_broadcast_i32x4(_mm_setr_epi8(0, 0, 2, 2, 4, 4, 6, 6, 8, 8, 10, 10, 12, 12, 14, 14)));
  const __m512i luma = _mm512_add_epi16(_mm512_mulhi_epu16(twice, c.yToRgb), c.yBias);
  const __m512i b = _mm512_srai_epi16(_mm512_adds_epi16(luma, tb), 6);
  const __m512i g = _mm512_srai_epi16(_mm512_subs_epi16(luma, tg), 6);
  const __m512i r = _mm512_srai_epi16(_mm512_adds_epi16(luma, tr), 6);
  // Saturated to bytes within each 128-bit lane (eight pixels): b then r, g then alpha.
  const __m512i br = _mm512_packus_epi16(b, r);
  const __m512i ga = _mm512_packus_epi16(g, _mm512_set1_epi16(255));
  const __m512i bg = _mm512_unpacklo_epi8(br, ga);
  const __m512i ra = _mm512_unpackhi_epi8(br, ga);
  // Within each lane: its pixels 0-3 in `low`, 4-7 in `high`.
  const __m512i low = _mm512_unpacklo_epi16(bg, ra);
  const __m512i high = _mm512_unpackhi_epi16(bg, ra);
  const __m512i first = _mm512_permutex2var_epi64(low, _mm512_set_epi64(11, 10, 3, 2, 9, 8, 1, 0), high);
  const __m512i second = _mm512_permutex2var_epi64(low, _mm512_set_epi64(15, 14, 7, 6, 13, 12, 5, 4), high);
  if (full && stream) {
    _mm512_stream_si512(reinterpret_cast<__m512i*>(out), first);
    _mm512_stream_si512(reinterpret_cast<__m512i*>(out + 64), second);
    return;
  }
  if (full) {
    _mm512_storeu_si512(out, first);
    _mm512_storeu_si512(out + 64, second);
    return;
  }
  _mm512_mask_storeu_epi32(out, count >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << count) - 1), first);
  if (count > 16)
    _mm512_mask_storeu_epi32(out + 64, static_cast<__mmask16>((1u << (count - 16)) - 1), second);
}

TOVRELA_AVX512 void convert(const uint8_t* y, int stride_y, const uint8_t* u, int stride_u, const uint8_t* v,
                            int stride_v, uint8_t* bgra, int stride_bgra, int width, int height, bool stream) {
  const libyuv::YuvConstants& k = libyuv::kYuvI601Constants;
  const Coefficients c = {repeat256(k.kUVToB), repeat256(k.kUVToG), repeat256(k.kUVToR), repeat256(k.kYToRgb),
                          repeat256(k.kYBiasToRgb)};
  for (int row = 0; row < height; row += 2) {
    const uint8_t* y0 = y + static_cast<ptrdiff_t>(row) * stride_y;
    const uint8_t* us = u + static_cast<ptrdiff_t>(row / 2) * stride_u;
    const uint8_t* vs = v + static_cast<ptrdiff_t>(row / 2) * stride_v;
    uint8_t* out0 = bgra + static_cast<ptrdiff_t>(row) * stride_bgra;
    const bool pair = row + 1 < height;
    // Behind the streaming stores the loads would wait on memory: the rows a few pairs ahead
    // are asked for early, one request per cache line.
    const bool fetch = stream && row + 2 * kPrefetchRowPairs + 1 < height;
    for (int x = 0; x < width; x += 32) {
      if (fetch && (x & 63) == 0) {
        const uint8_t* luma = y0 + static_cast<ptrdiff_t>(2 * kPrefetchRowPairs) * stride_y + x;
        _mm_prefetch(reinterpret_cast<const char*>(luma), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(luma + stride_y), _MM_HINT_T0);
        if ((x & 127) == 0) {
          _mm_prefetch(reinterpret_cast<const char*>(us + static_cast<ptrdiff_t>(kPrefetchRowPairs) * stride_u + x / 2),
                       _MM_HINT_T0);
          _mm_prefetch(reinterpret_cast<const char*>(vs + static_cast<ptrdiff_t>(kPrefetchRowPairs) * stride_v + x / 2),
                       _MM_HINT_T0);
        }
      }
      const int count = std::min(32, width - x);
      const int samples = (count + 1) / 2;
      const __mmask16 mask = samples >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << samples) - 1);
      __m512i tb, tg, tr;
      chromaTerms(us + x / 2, vs + x / 2, mask, c, &tb, &tg, &tr);
      lumaRow(y0 + x, count, tb, tg, tr, c, stream, out0 + static_cast<ptrdiff_t>(x) * 4);
      if (pair)
        lumaRow(y0 + stride_y + x, count, tb, tg, tr, c, stream, out0 + stride_bgra + static_cast<ptrdiff_t>(x) * 4);
    }
  }
  if (stream)
    _mm_sfence();
}

}  // namespace

bool i420ToBgraWide(const uint8_t* y, int stride_y, const uint8_t* u, int stride_u, const uint8_t* v,
                    int stride_v, uint8_t* bgra, int stride_bgra, int width, int height, bool bypass_cache) {
  if (width <= 0 || height <= 0 || !y || !u || !v || !bgra)
    return false;
  if (!libyuv::TestCpuFlag(libyuv::kCpuHasAVX512BW) || !libyuv::TestCpuFlag(libyuv::kCpuHasAVX512VL))
    return false;
  // Streaming stores need every row's steps on 64-byte boundaries.
  const bool stream = bypass_cache && (reinterpret_cast<uintptr_t>(bgra) & 63) == 0 && (stride_bgra & 63) == 0;
  convert(y, stride_y, u, stride_u, v, stride_v, bgra, stride_bgra, width, height, stream);
  return true;
}

}  // namespace halvo::internal
