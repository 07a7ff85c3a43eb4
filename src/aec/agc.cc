#include "aec/agc.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "aec/tovrela_aec.h"

namespace {

// 32-bit wrapping helpers: the fixed-point arithmetic relies on two's-complement wrap-around.
int32_t wrap(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }
int32_t wrapAdd(int32_t a, int32_t b) { return wrap(static_cast<int64_t>(a) + b); }
int32_t wrapSub(int32_t a, int32_t b) { return wrap(static_cast<int64_t>(a) - b); }
int32_t wrapShl(int32_t v, int32_t s) {
  return static_cast<int32_t>(static_cast<uint32_t>(v) << s);
}

int32_t leadingZeros(uint32_t v) { return v == 0 ? 32 : __builtin_clz(v); }
// Leading zeros, 31 for 0.
int32_t levelZeros(uint32_t v) { return v == 0 ? 31 : __builtin_clz(v); }
// Shifts that bring a positive value's top bit to bit 30; 0 for 0.
int32_t norm(int32_t v) {
  if (v == 0) return 0;
  const uint32_t u = v < 0 ? ~static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
  return u == 0 ? 31 : __builtin_clz(u) - 1;
}

int16_t saturate16(int64_t v) {
  return static_cast<int16_t>(std::clamp<int64_t>(v, -32768, 32767));
}

// Q16 multiply-accumulate: y + x * c / 65536 with the low half of x taken unsigned.
int32_t mac16(int32_t c, int32_t x, int32_t y) {
  const int64_t high = static_cast<int64_t>(x >> 16) * c;
  const int64_t low = (static_cast<int64_t>(static_cast<uint32_t>(x) & 0xFFFFu) * c) >> 16;
  return wrap(static_cast<int64_t>(y) + high + low);
}

// G[k] = round(256 log2(1 + e^k)).
struct GenerationTable {
  uint16_t values[128];
  GenerationTable() {
    for (int k = 0; k < 128; ++k) {
      values[k] = static_cast<uint16_t>(lround(256.0 * log2(1.0 + exp(static_cast<double>(k)))));
    }
  }
};
const GenerationTable kGeneration;

const int32_t kStoredOn[32] = {22890,  32862,  65544,  65544,  65708,  82876,  104796, 131376,
                               165392, 205968, 243352, 257816, 260592, 260984, 261040, 261040,
                               261040, 261040, 261040, 261040, 261008, 261040, 261040, 261008,
                               261040, 261040, 261008, 261040, 261040, 261008, 261040, 261040};

void downsampleBranch(int32_t x, const int32_t c[3], int32_t* t) {
  const int32_t y1 = mac16(c[0], wrapSub(x, t[1]), t[0]);
  t[0] = x;
  const int32_t y2 = mac16(c[1], wrapSub(y1, t[2]), t[1]);
  t[1] = y1;
  t[3] = mac16(c[2], wrapSub(y2, t[3]), t[2]);
  t[2] = y2;
}

// Halves the rate of n inputs into n/2 outputs.
void downsampleBy2(const int16_t* in, int32_t n, int16_t* out, int32_t* state) {
  static const int32_t kA[3] = {12199, 37471, 60255};
  static const int32_t kB[3] = {3284, 24441, 49528};
  for (int32_t i = 0; i + 1 < n; i += 2) {
    downsampleBranch(wrapShl(in[i], 10), kA, state);
    downsampleBranch(wrapShl(in[i + 1], 10), kB, state + 4);
    const int32_t sum = wrapAdd(wrapAdd(state[3], state[7]), 1024);
    out[i / 2] = saturate16(sum >> 11);
  }
}

void initVad(libaec_agc_vad* vad) {
  memset(vad, 0, sizeof(*vad));
  vad->counter = 3;
  vad->long_mean = 15 << 10;
  vad->long_variance = 500 << 8;
  vad->short_mean = 15 << 10;
  vad->short_variance = 500 << 8;
}

void initAgc(libaec_agc* agc, int32_t rate) {
  memset(agc, 0, sizeof(*agc));
  agc->rate = rate;
  agc->mode = 3;
  agc->mode16 = 3;
  agc->gain = 65536;
  initVad(&agc->near_vad);
  initVad(&agc->far_vad);
}

// The digital gain over `count` bands of 160 samples, envelope from band 0.
void digitalGain(libaec_agc* agc, const int16_t* const* in, int16_t* const* out, int32_t count) {
  constexpr int32_t kL = 16;
  constexpr int32_t kSub = 10;
  for (int32_t b = 0; b < count; ++b) {
    if (in[b] != out[b]) memcpy(out[b], in[b], sizeof(int16_t) * kL * kSub);
  }
  int32_t r = libaec_agc_vad_step(&agc->near_vad, out[0], kL * kSub);
  if (agc->far_vad.counter > 10) r = (3 * r - agc->far_vad.log_ratio) >> 2;
  int32_t decay;
  if (r > 1024) {
    decay = -65;
  } else if (r < 0) {
    decay = 0;
  } else {
    decay = (-65 * r) >> 10;
  }

  int32_t env[kSub];
  for (int32_t k = 0; k < kSub; ++k) {
    int32_t largest = 0;
    for (int32_t i = 0; i < kL; ++i) {
      const int32_t x = out[0][k * kL + i];
      largest = std::max(largest, x * x);
    }
    env[k] = largest;
  }

  int32_t gains[kSub + 1];
  gains[0] = agc->gain;
  int32_t z = 0;
  int32_t frac = 0;
  for (int32_t k = 0; k < kSub; ++k) {
    agc->capacitor_fast = mac16(-1000, agc->capacitor_fast, agc->capacitor_fast);
    if (env[k] > agc->capacitor_fast) agc->capacitor_fast = env[k];
    if (env[k] > agc->capacitor_slow) {
      agc->capacitor_slow = mac16(500, wrapSub(env[k], agc->capacitor_slow), agc->capacitor_slow);
    } else {
      agc->capacitor_slow = mac16(10 * decay, agc->capacitor_slow, agc->capacitor_slow);
    }
    const int32_t level = std::max(agc->capacitor_fast, agc->capacitor_slow);
    z = levelZeros(static_cast<uint32_t>(level));
    frac = static_cast<int32_t>(((static_cast<uint32_t>(level) << z) & 0x7FFFFFFFu) >> 19);
    if (level == 0) frac = 0;
    const int32_t upper = agc->gain_table[std::max(z - 1, 0)];
    const int32_t here = agc->gain_table[z];
    gains[k + 1] = here + static_cast<int32_t>((static_cast<int64_t>(upper - here) * frac) >> 12);
  }

  // Speech-presence gate.
  const int32_t zlevel = (z << 9) - (frac >> 3);
  const uint32_t fast = static_cast<uint32_t>(agc->capacitor_fast);
  const int32_t zf = levelZeros(fast);
  const int32_t zfast = (zf << 9) - static_cast<int32_t>(((fast << zf) & 0x7FFFFFFFu) >> 22);
  int32_t g = 1000 + zfast - zlevel - agc->near_vad.short_deviation;
  if (g < 0) {
    agc->gate_previous = 0;
  } else {
    g = (g + 7 * agc->gate_previous) >> 3;
    agc->gate_previous = static_cast<int16_t>(g);
  }
  if (g > 0) {
    const int32_t adj = g < 2500 ? (2500 - g) >> 5 : 0;
    const int32_t factor = 178 + adj;
    for (int32_t k = 0; k < kSub; ++k) {
      const int32_t diff = gains[k + 1] - agc->gain_table[0];
      const int64_t scaled = diff > 8388608 ? static_cast<int64_t>(diff >> 8) * factor
                                            : (static_cast<int64_t>(diff) * factor) >> 8;
      gains[k + 1] = agc->gain_table[0] + static_cast<int32_t>(scaled);
    }
  }

  // Overload limit.
  for (int32_t k = 0; k < kSub; ++k) {
    int32_t gk = gains[k + 1];
    const int32_t s = gk < 47452160 ? 10 : 16 - norm(gk);
    const int64_t a = (env[k] >> 12) + 1;
    const int32_t exponent = 2 * (11 - s);
    const int64_t limit = exponent >= 0 ? int64_t{32767} << exponent : int64_t{32767} >> -exponent;
    for (int32_t guard = 0; guard < 4096; ++guard) {
      const int64_t root = static_cast<int64_t>(gk >> s) + 1;
      const int64_t b = root * root;
      if (a * (b >> 13) + ((a * (b & 0x1FFF)) >> 13) <= limit) break;
      gk = gk > 8388607 ? (gk / 256) * 253 : static_cast<int32_t>((static_cast<int64_t>(gk) * 253) / 256);
      if (gk <= 0) break;
    }
    gains[k + 1] = gk;
  }
  for (int32_t k = 1; k < kSub; ++k) gains[k] = std::min(gains[k], gains[k + 1]);
  agc->gain = gains[kSub];

  for (int32_t b = 0; b < count; ++b) {
    int16_t* o = out[b];
    for (int32_t k = 0; k < kSub; ++k) {
      int64_t g32 = static_cast<int64_t>(gains[k]) * 16;
      const int64_t delta = static_cast<int64_t>(gains[k + 1] - gains[k]);  // 2^(4 - log2 16) = 1.
      for (int32_t i = 0; i < kL; ++i) {
        const int64_t x = o[k * kL + i];
        if (k == 0) {
          const int64_t t = (x * ((g32 + 127) >> 7)) >> 16;
          if (t > 4095) {
            o[i] = 32767;
          } else if (t < -4096) {
            o[i] = -32768;
          } else {
            o[i] = static_cast<int16_t>((x * (g32 >> 4)) >> 16);
          }
        } else {
          o[k * kL + i] = saturate16((x * (g32 >> 4)) >> 16);
        }
        g32 += delta;
      }
    }
  }
}

}  // namespace

extern "C" {

int16_t libaec_agc_sqrt(int32_t value) {
  int32_t v = value;
  if (v == 0) return 0;
  if (v < 0) v = v == INT32_MIN ? INT32_MAX : -v;
  const int32_t sh = norm(v);
  int32_t a = wrapShl(v, sh);
  if (a < 2147450880) {
    a += 32768;
  } else {
    a = 2147483647;
  }
  const int16_t x = static_cast<int16_t>(a >> 16);
  const int32_t ax = std::abs(static_cast<int32_t>(x) * 65536);
  const int32_t b = ax / 2 - (1 << 30);
  const int16_t h = static_cast<int16_t>(b >> 16);
  const int32_t x2 = 2 * h * h;
  const int16_t nx2 = static_cast<int16_t>((-x2) >> 16);
  const int16_t t4 = static_cast<int16_t>((nx2 * nx2 * 2) >> 16);
  const int16_t t5 = static_cast<int16_t>((2 * t4 * h) >> 16);
  const int16_t t3 = static_cast<int16_t>(x2 >> 16);
  int64_t s = static_cast<int64_t>(b) + 2147483648LL + ((-x2) >> 1) - 40960LL * t4 +
              57344LL * t5 + ((2LL * h * t3) >> 1) + 32768;
  int32_t r = wrap(s) >> 16;
  if (sh % 2 == 0) r = (static_cast<int16_t>(r) * 46340 + 32768) >> 15;
  r &= 0xFFFE;
  return static_cast<int16_t>((r & 0xFFFF) >> (sh / 2));
}

int16_t libaec_agc_vad_step(libaec_agc_vad* vad, const int16_t* block, int32_t n) {
  uint32_t energy = 0;
  const int32_t per = n / 10;
  for (int32_t sub = 0; sub < 10; ++sub) {
    int16_t eight[8];
    if (n == 160) {
      for (int32_t i = 0; i < 8; ++i) {
        eight[i] = static_cast<int16_t>((block[sub * per + 2 * i] + block[sub * per + 2 * i + 1]) >> 1);
      }
    } else {
      memcpy(eight, block + sub * per, sizeof(eight));
    }
    int16_t four[4];
    downsampleBy2(eight, 8, four, vad->downsample);
    for (int32_t i = 0; i < 4; ++i) {
      const int32_t o = four[i] + vad->highpass;
      vad->highpass = static_cast<int16_t>(((600 * o) >> 10) - four[i]);
      energy += static_cast<uint32_t>(o * (o / 64) + (o * (o % 64)) / 64);
    }
  }
  const int32_t z = levelZeros(energy);
  const int16_t db = static_cast<int16_t>((15 - z) * 2048);

  vad->counter = static_cast<int16_t>(std::min(vad->counter + 1, 250));
  const int32_t db2 = (db * db) >> 12;
  vad->short_mean = static_cast<int16_t>((15 * vad->short_mean + db) >> 4);
  vad->short_variance = (15 * vad->short_variance + db2) / 16;
  vad->short_deviation = libaec_agc_sqrt(
      wrap(static_cast<int64_t>(vad->short_variance) * 4096 - vad->short_mean * vad->short_mean));
  const int32_t c = vad->counter;
  vad->long_mean = static_cast<int16_t>((vad->long_mean * c + db) / (c + 1));
  vad->long_variance = (db2 + vad->long_variance * c) / (c + 1);
  vad->long_deviation = libaec_agc_sqrt(
      wrap(static_cast<int64_t>(vad->long_variance) * 4096 - vad->long_mean * vad->long_mean));

  const int16_t diff = static_cast<int16_t>(db - vad->long_mean);
  const int64_t quotient =
      vad->long_deviation == 0 ? 2147483647LL : (12288LL * diff) / vad->long_deviation;
  const int64_t ratio = (quotient + 52LL * vad->log_ratio) >> 6;
  vad->log_ratio = static_cast<int16_t>(std::clamp<int64_t>(ratio, -2048, 2048));
  return vad->log_ratio;
}

int32_t libaec_agc_generate_table(int32_t* table, int32_t compression_gain,
                                  int32_t target_level, int32_t limiter, int32_t fallback_level) {
  const int32_t p = compression_gain;
  const int32_t t = target_level;
  const int32_t d = p + t <= 18 ? p + t : fallback_level;
  if (static_cast<uint16_t>(d) > 127) return -1;
  const int32_t m = (t * 8192) / 24660 + 1;
  const int32_t c = kGeneration.values[d];
  const int32_t den = 20 * c;
  const int32_t base = wrap(int64_t{64} * c * p);
  for (int32_t i = 0; i < 32; ++i) {
    const int32_t u = (2 * (i - 1) * 49321 + 1) / 3;
    const int32_t x = d * 16384 - u;
    const uint32_t a = static_cast<uint32_t>(std::abs(x));
    const uint32_t k = a >> 14;
    const uint32_t f = a & 0x3FFFu;
    if (k + 1 >= 128) return -1;
    uint32_t q = static_cast<uint32_t>(kGeneration.values[k]) * 16384u +
                 static_cast<uint32_t>(kGeneration.values[k + 1] - kGeneration.values[k]) * f;
    uint32_t log;
    if (x >= 0) {
      log = q >> 8;
    } else {
      const int32_t z = leadingZeros(a);
      uint32_t tt;
      int32_t shift = 8;
      if (z < 15) {
        tt = (a >> (15 - z)) * 23637u;
        if (z < 9) {
          q >>= 9 - z;
          shift = z - 1;
        } else {
          tt >>= z - 9;
        }
      } else {
        tt = (a * 23637u) >> 6;
      }
      log = tt < q ? (q - tt) >> shift : 0;
    }
    const int32_t num = wrapSub(base, wrap(static_cast<int64_t>(d) * static_cast<int32_t>(log)));
    const int32_t s = num > (den >> 8) ? norm(num) : norm(den) + 8;
    const int32_t dd = s >= 8 ? wrapShl(den, s - 8) : den >> (8 - s);
    const int32_t w = wrapShl(num, s);
    const int32_t w2 = w >= 0 ? wrapAdd(w, dd >> 1) : wrapSub(w, dd >> 1);
    if (dd == 0) return -1;
    int32_t y = w2 / dd;
    if (limiter != 0 && i < m) y = ((i - 1) * 49321 + 10 - t * 16384) / 20;
    int32_t v;
    if (y < 39001) {
      v = wrap(static_cast<int64_t>(y) * 54426 + 8192) >> 14;
    } else {
      v = static_cast<int32_t>(((static_cast<uint32_t>(y >> 1) * 54426u) + 4096u) >> 13);
    }
    const int32_t n = (v + 262144) >> 14;
    const int32_t fr = v & 0x3FFF;
    const int32_t fp = fr < 8192 ? (fr * 6433) >> 13 : 16384 - (((16384 - fr) * 9951) >> 13);
    if (n < 0 || n > 30) return -1;
    table[i] = (1 << n) + (n < 14 ? fp >> (14 - n) : fp << (n - 14));
  }
  return 0;
}

int32_t libaec_agc_configure(libaec_agc* agc, int32_t target_level, int32_t compression_gain,
                             int32_t limiter, int32_t fallback_level) {
  if (agc == nullptr) return LIBAEC_ERR_NULL_ARGUMENT;
  if (limiter > 1 || target_level >= 32) return LIBAEC_ERR_UNSPECIFIED;
  int32_t table[32];
  if (libaec_agc_generate_table(table, compression_gain, target_level, limiter, fallback_level) !=
      0) {
    return LIBAEC_ERR_UNSPECIFIED;
  }
  memcpy(agc->gain_table, table, sizeof(table));
  agc->target_level = target_level;
  agc->compression_gain = compression_gain;
  agc->limiter = limiter;
  agc->fallback_level = fallback_level;
  return 0;
}

int32_t libaec_agc_create(int32_t rate, libaec_agc** out) {
  if (out == nullptr) return LIBAEC_ERR_NULL_ARGUMENT;
  *out = nullptr;
  if (rate != 16000 && rate != 32000 && rate != 48000) return LIBAEC_ERR_BAD_LAYOUT;
  libaec_agc* agc = static_cast<libaec_agc*>(malloc(sizeof(libaec_agc)));
  if (agc == nullptr) return LIBAEC_ERR_UNSPECIFIED;
  initAgc(agc, rate);
  int32_t expected_off[32];
  memcpy(expected_off, kStoredOn, sizeof(expected_off));
  expected_off[0] = 65530;
  expected_off[1] = 65544;
  if (libaec_agc_configure(agc, 6, 12, 1, 20) != 0 ||
      memcmp(agc->gain_table, kStoredOn, sizeof(kStoredOn)) != 0 ||
      libaec_agc_configure(agc, 6, 12, 0, 20) != 0 ||
      memcmp(agc->gain_table, expected_off, sizeof(expected_off)) != 0) {
    free(agc);
    return LIBAEC_ERR_NOT_READY;
  }
  *out = agc;
  return 0;
}

void libaec_agc_free(libaec_agc* agc) { free(agc); }

int32_t libaec_agc_analyze(libaec_agc* agc, const int16_t* block, int32_t n) {
  if (agc == nullptr || block == nullptr) return LIBAEC_ERR_NULL_ARGUMENT;
  if (n != 160) return LIBAEC_ERR_UNSPECIFIED;
  return 0;
}

int32_t libaec_agc_analyze_bands(libaec_agc* agc, const int16_t* const* bands, int32_t count) {
  if (agc == nullptr || bands == nullptr) return LIBAEC_ERR_NULL_ARGUMENT;
  if (count < 1 || count > 3) return LIBAEC_ERR_UNSPECIFIED;
  return 0;
}

int32_t libaec_agc_add_farend(libaec_agc* agc, const int16_t* block, int32_t n) {
  if (agc == nullptr || block == nullptr) return LIBAEC_ERR_NULL_ARGUMENT;
  if (n != 160) return LIBAEC_ERR_UNSPECIFIED;
  libaec_agc_vad_step(&agc->far_vad, block, n);
  return 0;
}

int32_t libaec_agc_process(libaec_agc* agc, const int16_t* in, int16_t* out, int32_t n) {
  if (agc == nullptr || in == nullptr || out == nullptr) return LIBAEC_ERR_NULL_ARGUMENT;
  if (n != 160) return LIBAEC_ERR_UNSPECIFIED;
  const int16_t* ins[1] = {in};
  int16_t* outs[1] = {out};
  digitalGain(agc, ins, outs, 1);
  return 0;
}

int32_t libaec_agc_process_bands(libaec_agc* agc, const int16_t* const* in_bands,
                                 int16_t* const* out_bands, int32_t count) {
  if (agc == nullptr || in_bands == nullptr || out_bands == nullptr) {
    return LIBAEC_ERR_NULL_ARGUMENT;
  }
  if (count < 1 || count > 3) return LIBAEC_ERR_UNSPECIFIED;
  for (int32_t b = 0; b < count; ++b) {
    if (in_bands[b] == nullptr || out_bands[b] == nullptr) return LIBAEC_ERR_NULL_ARGUMENT;
  }
  digitalGain(agc, in_bands, out_bands, count);
  return 0;
}

}  // extern "C"
