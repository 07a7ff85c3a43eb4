#ifndef TOVRELA_SRC_AEC_NEURAL_ENGINE_H_
#define TOVRELA_SRC_AEC_NEURAL_ENGINE_H_

// The neural inference engine: a table-driven interpreter that runs the model's 89 layers on the
// engine's decoded weights, one frame at a time. The layer table describes the fixed network;
// layer kernels work on (1, h, w, c) float tensors with channels innermost, the GRU and large
// dense layers on 8-bit weights with 16-bit quantised inputs in integer arithmetic.

#include <stdint.h>

#include "aec/neural_model.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  LIBAEC_NN_LAYERS = 89,
  LIBAEC_NN_TRANSPOSE = 0,
  LIBAEC_NN_DEPTHWISE = 1,
  LIBAEC_NN_CONV = 2,
  LIBAEC_NN_LEAKY = 3,
  LIBAEC_NN_MAXPOOL = 4,
  LIBAEC_NN_CONCAT = 5,
  LIBAEC_NN_RESHAPE = 6,
  LIBAEC_NN_DENSE = 7,
  LIBAEC_NN_ADD = 8,
  LIBAEC_NN_GRU = 9,
  LIBAEC_NN_TRANSPOSED_DEPTHWISE = 10,
  LIBAEC_NN_SIGMOID = 11,
};

typedef struct libaec_nn_layer {
  int32_t kind;
  int32_t output;
  int32_t params[24];
  int32_t input;
  int32_t second;
  int32_t reserved0;
  int32_t slots[7];
  int32_t reserved1;
} libaec_nn_layer;

const libaec_nn_layer* libaec_nn_layer_table(void);
const char* const* libaec_nn_tensor_names(void);
// 12002 for a null engine, model or array; else libaec_nn_run's result.
int32_t libaec_nn_process(void* engine, const float* f0, const float* f1, const float* f2,
                          float* mask);
// One frame: 0 with the mask written, or -1.
int32_t libaec_nn_run(libaec_nn_engine* engine, const float* f0, const float* f1, const float* f2,
                      float* mask);
// Sum over j of (w[j] - offset) * q[j] in 32-bit integers by one kernel path: 0 plain, 1 SSE2,
// 2 AVX2. Sets *supported to 0 (and answers 0) when the processor lacks the path.
int32_t libaec_nn_dot_int8(int32_t path, const int8_t* w, int32_t offset, const int16_t* q,
                           int32_t n, int32_t* supported);
// Makes every engine use one kernel path (0 plain, 1 SSE2, 2 AVX2 with FMA), or the best the
// processor has for -1; -1 when the processor lacks the path. For tests: not while engines run.
int32_t libaec_nn_select_kernels(int32_t path);
// Copies convolution weights from (out, in, kh, kw) order to (kh, kw, in, out); depthwise
// weights have in = 1.
void libaec_nn_lay_taps(const float* weights, int32_t c_out, int32_t c_in, int32_t kh, int32_t kw,
                        float* laid);
// A convolution, depthwise or transposed depthwise layer (kind and geometry from `layer`) of `in`
// into `out`, with weights laid by libaec_nn_lay_taps and c_out biases; 0 or -1.
int32_t libaec_nn_convolve(const libaec_nn_layer* layer, const libaec_nn_tensor* in,
                           const float* laid, int32_t c_out, const float* bias,
                           libaec_nn_tensor* out);
// Lays out the decoded weights the way the layer kernels read them; -1 when memory runs out.
int32_t libaec_nn_prepare_weights(libaec_nn_engine* engine);
// One layer on the engine's tensors and weights: 0 or -1.
int32_t libaec_nn_run_layer(libaec_nn_engine* engine, const libaec_nn_layer* layer);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // TOVRELA_SRC_AEC_NEURAL_ENGINE_H_
