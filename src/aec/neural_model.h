#ifndef TOVRELA_SRC_AEC_NEURAL_MODEL_H_
#define TOVRELA_SRC_AEC_NEURAL_MODEL_H_

// The neural post-processor's engine as the stage reaches it: the embedded model block, the
// engine object and the operation table. The build embeds no model block, so the engine is made
// empty and the stage is never set up; the inference engine itself is not part of this build.

#include <stdint.h>

#include "aec/ai_stage.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { LIBAEC_NN_MODEL_SIZE = 1746928 };

typedef struct libaec_nn_engine {
  const uint8_t* model;  // The loaded block, or null.
} libaec_nn_engine;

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
