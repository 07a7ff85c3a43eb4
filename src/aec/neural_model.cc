/*
 * Decodes the model block into an engine's heap arrays and looks after that engine from creation
 * to release. Creation asks for the current block, an installed one or else the built-in one;
 * decoding then walks the weight table, widens each entry to float, seeds the history and has the
 * kernels' copies laid out. The operation table gives the stage load, process, reset and destroy
 * on an untyped engine pointer. The engine keeps a pointer to the block instead of a copy, and
 * reset reads through it again, so the block must outlive the engine.
 */
#include "aec/neural_model.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "aec/ai_test_hooks.h"
#include "aec/neural_engine.h"
#include "aec/tovrela_aec.h"

#ifdef TOVRELA_AEC_HAS_MODEL
// Declared as arrays so that the names are addresses; subtracting the first from the second gives
// the block's size.
extern "C" const uint8_t libaec_model_block[];
extern "C" const uint8_t libaec_model_block_end[];
#endif

namespace {

// Process-wide overrides, unset at start. A null block means the built-in one where the build has
// it, and a null factory means kFactory.
std::atomic<const uint8_t*> g_block{nullptr};
std::atomic<int64_t> g_block_size{0};
std::atomic<const libaec_ai_factory*> g_factory{nullptr};

// The engine's operation table.
const libaec_ai_factory kFactory = {libaec_nn_load, libaec_nn_process, libaec_nn_reset,
                                    libaec_nn_destroy};

// GRU hidden-state tensors "301" and "325".
constexpr int32_t kHiddenStates[2] = {2, 3};

// An entry's position is also its index in the engine's weights array, so entries can't be
// reordered on their own. Offsets are bytes from the start of the block and multiples of four:
// "401" has 16 * 12 = 192 halves, 384 bytes, so "402" starts at 18724 + 384 = 19108, while the
// single half of "453" at 87940 is padded by two bytes up to 87944. The last entry ends at 1746544
// + 384 = 1746928, the model size.
const libaec_nn_weight kWeights[LIBAEC_NN_WEIGHTS] = {
    {"401", {16, 1, 1, 12}, 1, 18724},
    {"402", {1, 1, 1, 16}, 1, 19108},
    {"404", {16, 1, 1, 16}, 1, 19140},
    {"405", {1, 1, 1, 16}, 1, 19652},
    {"407", {32, 1, 1, 16}, 1, 19684},
    {"408", {1, 1, 1, 32}, 1, 20708},
    {"410", {32, 1, 1, 32}, 1, 20772},
    {"411", {1, 1, 1, 32}, 1, 22820},
    {"413", {16, 1, 1, 12}, 1, 22884},
    {"414", {1, 1, 1, 16}, 1, 23268},
    {"416", {16, 1, 1, 16}, 1, 23300},
    {"417", {1, 1, 1, 16}, 1, 23812},
    {"419", {32, 1, 1, 16}, 1, 23844},
    {"420", {1, 1, 1, 32}, 1, 24868},
    {"422", {32, 1, 1, 32}, 1, 24932},
    {"423", {1, 1, 1, 32}, 1, 26980},
    {"425", {64, 1, 1, 64}, 1, 27044},
    {"426", {1, 1, 1, 64}, 1, 35236},
    {"428", {64, 1, 1, 64}, 1, 35364},
    {"429", {1, 1, 1, 64}, 1, 43556},
    {"431", {64, 1, 1, 64}, 1, 43684},
    {"432", {1, 1, 1, 64}, 1, 51876},
    {"434", {64, 1, 1, 64}, 1, 52004},
    {"435", {1, 1, 1, 64}, 1, 60196},
    {"437", {64, 1, 1, 64}, 1, 60324},
    {"438", {1, 1, 1, 64}, 1, 68516},
    {"440", {64, 1, 1, 64}, 1, 68644},
    {"441", {1, 1, 1, 64}, 1, 76836},
    {"443", {32, 3, 1, 32}, 1, 76964},
    {"444", {1, 1, 1, 32}, 1, 83108},
    {"446", {16, 3, 1, 32}, 1, 83172},
    {"447", {1, 1, 1, 16}, 1, 86244},
    {"449", {16, 3, 1, 16}, 1, 86276},
    {"450", {1, 1, 1, 16}, 1, 87812},
    {"452", {1, 3, 1, 16}, 1, 87844},
    {"453", {1, 1, 1, 1}, 1, 87940},
    {"454", {1, 33, 33, 1}, 1, 87944},
    {"455", {1, 33, 33, 1}, 1, 90124},
    {"475", {1, 1, 1, 768}, 1, 92304},
    {"495", {1, 1, 1, 768}, 1, 93840},
    {"473_i8", {1, 1, 384, 2112}, 3, 95376},
    {"473_scale", {1, 1, 1, 384}, 0, 906384},
    {"473_offset", {1, 1, 1, 384}, 3, 907920},
    {"474_i8", {1, 1, 384, 128}, 3, 908304},
    {"474_scale", {1, 1, 1, 384}, 0, 957456},
    {"474_offset", {1, 1, 1, 384}, 3, 958992},
    {"493_i8", {1, 1, 384, 128}, 3, 959376},
    {"493_scale", {1, 1, 1, 384}, 0, 1008528},
    {"493_offset", {1, 1, 1, 384}, 3, 1010064},
    {"494_i8", {1, 1, 384, 128}, 3, 1010448},
    {"494_scale", {1, 1, 1, 384}, 0, 1059600},
    {"494_offset", {1, 1, 1, 384}, 3, 1061136},
    {"496_i8", {1, 128, 1056, 1}, 3, 1061520},
    {"496_scale", {1, 1, 1, 1056}, 0, 1196688},
    {"496_offset", {1, 1, 1, 1056}, 3, 1200912},
    {"499_i8", {1, 513, 513, 1}, 3, 1201968},
    {"499_scale", {1, 1, 1, 513}, 0, 1465140},
    {"499_offset", {1, 1, 1, 513}, 3, 1467192},
    {"500_i8", {1, 513, 513, 1}, 3, 1467708},
    {"500_scale", {1, 1, 1, 513}, 0, 1730880},
    {"500_offset", {1, 1, 1, 513}, 3, 1732932},
    {"convskips.0.bias", {1, 1, 1, 32}, 1, 1733448},
    {"convskips.0.weight", {32, 1, 1, 32}, 1, 1733512},
    {"convskips.1.bias", {1, 1, 1, 32}, 1, 1735560},
    {"convskips.1.weight", {32, 1, 1, 32}, 1, 1735624},
    {"convskips.2.bias", {1, 1, 1, 16}, 1, 1737672},
    {"convskips.2.weight", {16, 1, 1, 16}, 1, 1737704},
    {"convskips.3.bias", {1, 1, 1, 16}, 1, 1738216},
    {"convskips.3.weight", {16, 1, 1, 16}, 1, 1738248},
    {"fc_rnn1.0.bias", {1, 1, 1, 1056}, 1, 1738760},
    {"nencoders.0.conv1.0.bias", {1, 1, 1, 12}, 1, 1740872},
    {"nencoders.0.conv1.0.weight", {12, 5, 1, 1}, 1, 1740896},
    {"nencoders.1.conv1.0.bias", {1, 1, 1, 16}, 1, 1741016},
    {"nencoders.1.conv1.0.weight", {16, 5, 1, 1}, 1, 1741048},
    {"nencoders.2.conv1.0.bias", {1, 1, 1, 16}, 1, 1741208},
    {"nencoders.2.conv1.0.weight", {16, 5, 1, 1}, 1, 1741240},
    {"nencoders.3.conv1.0.bias", {1, 1, 1, 32}, 1, 1741400},
    {"nencoders.3.conv1.0.weight", {32, 5, 1, 1}, 1, 1741464},
    {"outlayer1.0.bias", {1, 1, 1, 513}, 1, 1741784},
    {"outlayer1.2.bias", {1, 1, 1, 513}, 1, 1742812},
    {"sdecoders.0.conv.0.bias", {1, 1, 1, 32}, 1, 1743840},
    {"sdecoders.0.conv.0.weight", {32, 5, 1, 1}, 1, 1743904},
    {"sdecoders.1.conv.0.bias", {1, 1, 1, 32}, 1, 1744224},
    {"sdecoders.1.conv.0.weight", {32, 5, 1, 1}, 1, 1744288},
    {"sdecoders.2.conv.0.bias", {1, 1, 1, 16}, 1, 1744608},
    {"sdecoders.2.conv.0.weight", {16, 5, 1, 1}, 1, 1744640},
    {"sdecoders.3.conv.0.bias", {1, 1, 1, 16}, 1, 1744800},
    {"sdecoders.3.conv.0.weight", {16, 5, 1, 1}, 1, 1744832},
    {"sencoders.0.conv1.0.bias", {1, 1, 1, 12}, 1, 1744992},
    {"sencoders.0.conv1.0.weight", {12, 5, 1, 1}, 1, 1745016},
    {"sencoders.1.conv1.0.bias", {1, 1, 1, 16}, 1, 1745136},
    {"sencoders.1.conv1.0.weight", {16, 5, 1, 1}, 1, 1745168},
    {"sencoders.2.conv1.0.bias", {1, 1, 1, 16}, 1, 1745328},
    {"sencoders.2.conv1.0.weight", {16, 5, 1, 1}, 1, 1745360},
    {"sencoders.3.conv1.0.bias", {1, 1, 1, 32}, 1, 1745520},
    {"sencoders.3.conv1.0.weight", {32, 5, 1, 1}, 1, 1745584},
    {"stsbs.0.amp_conv1.0.bias", {1, 1, 1, 64}, 1, 1745904},
    {"stsbs.0.amp_conv1.0.weight", {64, 3, 1, 1}, 1, 1746032},
    {"stsbs.1.amp_conv1.0.bias", {1, 1, 1, 64}, 1, 1746416},
    {"stsbs.1.amp_conv1.0.weight", {64, 3, 1, 1}, 1, 1746544},
};

// The first factor is widened so that the product is formed in 64 bits.
int64_t elementCount(const int32_t dims[4]) {
  return static_cast<int64_t>(dims[0]) * dims[1] * dims[2] * dims[3];
}

// memcpy reads the four bytes in the host's byte order without needing p to be aligned.
float readFloat(const uint8_t* p) {
  float v;
  memcpy(&v, p, sizeof(v));
  return v;
}

// Frees what the engine owns, but neither the engine nor the block, which is borrowed. Pointers
// are nulled so that a second call has nothing to free, and counts go to 0 so that a later resize
// allocates again.
void releaseAll(libaec_nn_engine* engine) {
  for (libaec_nn_tensor& t : engine->tensors) {
    free(t.data);
    t.data = nullptr;
    t.count = 0;
  }
  for (float*& w : engine->weights) {
    free(w);
    w = nullptr;
  }
  for (float*& w : engine->laid) {
    free(w);
    w = nullptr;
  }
  for (int8_t*& w : engine->rows) {
    free(w);
    w = nullptr;
  }
}

}  // namespace

extern "C" {

// Keeps the pointers without copying, so block and factory must stay alive while in use. Null for
// either brings back the built-in one.
void libaec_nn_install_for_tests(const uint8_t* block, int64_t size,
                                 const libaec_ai_factory* factory) {
  g_block.store(block);
  g_block_size.store(block != nullptr ? size : 0);
  g_factory.store(factory);
}

const libaec_nn_weight* libaec_nn_weight_table(void) { return kWeights; }

float libaec_nn_half_to_float(uint16_t half) {
  const uint32_t sign = static_cast<uint32_t>(half >> 15) << 31;
  const uint32_t exponent = (half >> 10) & 0x1F;
  uint32_t mantissa = half & 0x3FF;
  uint32_t bits;
  if (exponent == 0 && mantissa == 0) {
    bits = sign;
  } else if (exponent == 0) {
    // A subnormal half is mantissa * 2^-24 with no implied leading one. Shifting left until bit 10
    // is set creates that one, and each shift lowers the exponent by one: 0x0001 needs 10 shifts,
    // giving exponent 113 - 10 = 103 and the value 2^(103 - 127) = 2^-24.
    int32_t shifts = 0;
    while ((mantissa & 0x400) == 0) {
      mantissa <<= 1;
      ++shifts;
    }
    bits = sign | static_cast<uint32_t>(113 - shifts) << 23 | (mantissa & 0x3FF) << 13;
  } else if (exponent == 31) {
    // The exponent stays all ones: a zero mantissa remains infinity, another one NaN.
    bits = sign | 0xFFu << 23 | mantissa << 13;
  } else {
    // Moves the exponent bias from 15 to 127, a difference of 112: 0x3C00 has exponent 15, which
    // becomes 127 and gives 1.0.
    bits = sign | (exponent + 112) << 23 | mantissa << 13;
  }
  float v;
  memcpy(&v, &bits, sizeof(v));
  return v;
}

int32_t libaec_nn_load_model(libaec_nn_engine* engine, const uint8_t* block) {
  if (engine == nullptr || block == nullptr) return -1;
  // The old arrays must go before the memset wipes their pointers.
  releaseAll(engine);
  memset(engine, 0, sizeof(*engine));
  engine->model = block;
  for (int32_t i = 0; i < LIBAEC_NN_WEIGHTS; ++i) {
    const libaec_nn_weight& w = kWeights[i];
    const int64_t count = elementCount(w.dims);
    float* values = static_cast<float*>(malloc(sizeof(float) * static_cast<size_t>(count)));
    if (values == nullptr) return -1;
    engine->weights[i] = values;
    const uint8_t* data = block + w.offset;
    for (int64_t j = 0; j < count; ++j) {
      if (w.dtype == 0) {
        values[j] = readFloat(data + 4 * j);
      } else if (w.dtype == 1) {
        // Put together low byte first, whatever the host's byte order.
        values[j] = libaec_nn_half_to_float(static_cast<uint16_t>(data[2 * j] | data[2 * j + 1] << 8));
      } else {
        // The integer itself becomes the float; scale and offset entries aren't applied here.
        values[j] = static_cast<float>(static_cast<int8_t>(data[j]));
      }
    }
  }
  for (int32_t stream = 0; stream < 3; ++stream) {
    // Each stream has one vector of 513 floats, 2052 bytes, so stream 1 starts at 12568 + 2052 =
    // 14620. All six history frames start as copies of it.
    const uint8_t* initial = block + LIBAEC_NN_INITIAL_AT + 4 * LIBAEC_NN_BINS * stream;
    for (int32_t f = 0; f < LIBAEC_NN_HISTORY; ++f) {
      for (int32_t k = 0; k < LIBAEC_NN_BINS; ++k) {
        engine->history[stream][f][k] = readFloat(initial + 4 * k);
      }
    }
  }
  // Has to come last, since it works from the weights decoded above.
  return libaec_nn_prepare_weights(engine);
}

const uint8_t* libaec_nn_embedded_model(int64_t* size) {
  const uint8_t* block = g_block.load();
  int64_t length = block != nullptr ? g_block_size.load() : 0;
#ifdef TOVRELA_AEC_HAS_MODEL
  if (block == nullptr) {
    block = libaec_model_block;
    length = libaec_model_block_end - libaec_model_block;
  }
#endif
  if (size != nullptr) *size = length;
  return block;
}

int32_t libaec_nn_create(libaec_nn_engine** out) {
  if (out == nullptr) return LIBAEC_ERR_NULL_ARGUMENT;
  *out = nullptr;
  // Zeroed memory is required, because libaec_nn_load_model begins by freeing whatever the
  // pointers hold.
  libaec_nn_engine* engine = static_cast<libaec_nn_engine*>(calloc(1, sizeof(libaec_nn_engine)));
  if (engine == nullptr) return LIBAEC_ERR_NOT_READY;
  // Without an embedded block the engine stays empty; the stage then reports 12050.
  int64_t size = 0;
  const uint8_t* block = libaec_nn_embedded_model(&size);
  // A block of the wrong size is passed over like a missing one: the result is still 0, with an
  // empty engine.
  if (block != nullptr && size == LIBAEC_NN_MODEL_SIZE && libaec_nn_load_model(engine, block) != 0) {
    libaec_nn_destroy(engine);
    return -1;
  }
  *out = engine;
  return 0;
}

void libaec_nn_destroy(void* engine) {
  libaec_nn_engine* e = static_cast<libaec_nn_engine*>(engine);
  if (e == nullptr) return;
  releaseAll(e);
  free(e);
}

int32_t libaec_nn_load(void* engine, const uint8_t* block, int64_t size) {
  libaec_nn_engine* e = static_cast<libaec_nn_engine*>(engine);
  if (e == nullptr || block == nullptr || size != LIBAEC_NN_MODEL_SIZE) {
    return LIBAEC_AI_NLP_UNAVAILABLE;
  }
  // Creation may already have loaded the embedded block; loading that same block again then
  // succeeds without decoding. Blocks are compared by address, so an equal copy elsewhere counts
  // as different.
  if (e->model != nullptr) return e->model == block ? 0 : LIBAEC_ERR_NOT_READY;
  return libaec_nn_load_model(e, block);
}

int32_t libaec_nn_tensor_resize(libaec_nn_tensor* tensor, int32_t d0, int32_t d1, int32_t d2,
                                int32_t d3) {
  if (tensor == nullptr) return -1;
  const int64_t count = static_cast<int64_t>(d0) * d1 * d2 * d3;
  if (count < 1 || count > LIBAEC_NN_MAX_ELEMENTS) return -1;
  // A new shape with the same count keeps buffer and contents: (1, 1, 64, 33) and (1, 33, 64, 1)
  // both hold 2112 elements. Added elements aren't initialised, and if realloc fails, the old
  // buffer, count and shape stay as they were.
  if (count != tensor->count) {
    float* data = static_cast<float*>(realloc(tensor->data, sizeof(float) * static_cast<size_t>(count)));
    if (data == nullptr) return -1;
    tensor->data = data;
    tensor->count = static_cast<int32_t>(count);
  }
  tensor->dims[0] = d0;
  tensor->dims[1] = d1;
  tensor->dims[2] = d2;
  tensor->dims[3] = d3;
  return 0;
}

int32_t libaec_nn_reset(void* engine, float factor, int32_t frames) {
  libaec_nn_engine* e = static_cast<libaec_nn_engine*>(engine);
  if (e == nullptr || e->model == nullptr) return LIBAEC_ERR_NOT_READY;
  // A count outside 1..6 leaves the history alone, so passing 0 scales the states and nothing
  // else.
  if (frames >= 1 && frames <= LIBAEC_NN_HISTORY) {
    for (int32_t stream = 0; stream < 3; ++stream) {
      const uint8_t* initial = e->model + LIBAEC_NN_INITIAL_AT + 4 * LIBAEC_NN_BINS * stream;
      for (int32_t f = 0; f < frames; ++f) {
        for (int32_t k = 0; k < LIBAEC_NN_BINS; ++k) e->history[stream][f][k] = readFloat(initial + 4 * k);
      }
    }
  }
  // A factor of 1 or more, a negative one or NaN leaves the states unchanged. A state tensor that
  // has no size yet has count 0 and is passed over.
  if (factor >= 0.0f && factor < 1.0f) {
    for (int32_t index : kHiddenStates) {
      libaec_nn_tensor& t = e->tensors[index];
      for (int32_t i = 0; i < t.count; ++i) t.data[i] *= factor;
    }
  }
  return 0;
}

const libaec_ai_factory* libaec_nn_factory(void) {
  const libaec_ai_factory* installed = g_factory.load();
  return installed != nullptr ? installed : &kFactory;
}

}  // extern "C"
