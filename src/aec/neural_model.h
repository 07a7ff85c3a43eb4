#ifndef TOVRELA_SRC_AEC_NEURAL_MODEL_H_
#define TOVRELA_SRC_AEC_NEURAL_MODEL_H_

// The neural post-processor's model and engine object: the embedded block's layout (header,
// normalisation vectors, initial history, 100 weight tensors described by the weight table), the
// engine that holds one decoded copy, and the operation table through which the stage reaches it.
// Without an embedded model block the engine is made empty and the stage is never set up.

#include <stdint.h>

#include "aec/ai_stage.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { LIBAEC_NN_MODEL_SIZE = 1746928 };

enum {
  LIBAEC_NN_WEIGHTS = 100,
  LIBAEC_NN_TENSORS = 93,
  LIBAEC_NN_BINS = 513,
  LIBAEC_NN_HISTORY = 6,
  LIBAEC_NN_SCALES_AT = 256,
  LIBAEC_NN_OFFSETS_AT = 6412,
  LIBAEC_NN_INITIAL_AT = 12568,
  LIBAEC_NN_WEIGHTS_AT = 18724,
  LIBAEC_NN_MAX_ELEMENTS = 1000000,
};

typedef struct libaec_nn_weight {
  const char* name;
  int32_t dims[4];
  int32_t dtype;  // 0 float32, 1 binary16, other values signed 8-bit.
  int32_t offset;
} libaec_nn_weight;

typedef struct libaec_nn_tensor {
  int32_t dims[4];  // (n, h, w, c), channels innermost.
  int32_t count;
  float* data;
} libaec_nn_tensor;

typedef struct libaec_nn_engine {
  libaec_nn_tensor tensors[LIBAEC_NN_TENSORS];
  float* weights[LIBAEC_NN_WEIGHTS];
  float history[3][LIBAEC_NN_HISTORY][LIBAEC_NN_BINS];
  const uint8_t* model;  // The loaded block, or null; not owned.
  // Copies made at load in the order the kernels read them: convolution taps with the output
  // channel innermost, and the int8 matrices as bytes, one zero-padded row per output.
  float* laid[LIBAEC_NN_WEIGHTS];
  int8_t* rows[LIBAEC_NN_WEIGHTS];
  int32_t row_length[LIBAEC_NN_WEIGHTS];
} libaec_nn_engine;

// The weight table, 100 entries in block order.
const libaec_nn_weight* libaec_nn_weight_table(void);
// IEEE 754 binary16 to float32, bit by bit.
float libaec_nn_half_to_float(uint16_t half);
// Decodes every weight tensor of `block` and seeds the history; -1 when memory runs out.
int32_t libaec_nn_load_model(libaec_nn_engine* engine, const uint8_t* block);
// Sets a tensor's shape, reallocating when the element count changes; -1 outside 1..1000000.
int32_t libaec_nn_tensor_resize(libaec_nn_tensor* tensor, int32_t d0, int32_t d1, int32_t d2,
                                int32_t d3);
// Refreshes the oldest `frames` (1..6) history frames and scales the GRU states by `factor`.
int32_t libaec_nn_reset(void* engine, float factor, int32_t frames);

// The embedded block (null when the build has none); its size through `size` when not null.
const uint8_t* libaec_nn_embedded_model(int64_t* size);
// 0 with a new engine, loaded from the embedded block when there is one; 12002 for a null `out`.
int32_t libaec_nn_create(libaec_nn_engine** out);
void libaec_nn_destroy(void* engine);
// The `load` operation: 12050 unless engine and block are given and size is the model's; 12001
// for a second, different block.
int32_t libaec_nn_load(void* engine, const uint8_t* block, int64_t size);
const libaec_ai_factory* libaec_nn_factory(void);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // TOVRELA_SRC_AEC_NEURAL_MODEL_H_
