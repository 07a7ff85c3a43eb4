#include "aec/neural_model.h"

#include <stdlib.h>

#include <atomic>

#include "aec/ai_test_hooks.h"
#include "aec/tovrela_aec.h"

namespace {

std::atomic<const uint8_t*> g_block{nullptr};
std::atomic<int64_t> g_block_size{0};
std::atomic<const libaec_ai_factory*> g_factory{nullptr};

// Without the inference engine there is no `process` operation: the stage is never set up.
const libaec_ai_factory kFactory = {libaec_nn_load, nullptr, nullptr, libaec_nn_destroy};

}  // namespace

extern "C" {

void libaec_nn_install_for_tests(const uint8_t* block, int64_t size,
                                 const libaec_ai_factory* factory) {
  g_block.store(block);
  g_block_size.store(block != nullptr ? size : 0);
  g_factory.store(factory);
}

const uint8_t* libaec_nn_embedded_model(int64_t* size) {
  const uint8_t* block = g_block.load();
  if (size != nullptr) *size = block != nullptr ? g_block_size.load() : 0;
  return block;
}

int32_t libaec_nn_create(libaec_nn_engine** out) {
  if (out == nullptr) return LIBAEC_ERR_NULL_ARGUMENT;
  *out = nullptr;
  libaec_nn_engine* engine = static_cast<libaec_nn_engine*>(calloc(1, sizeof(libaec_nn_engine)));
  if (engine == nullptr) return LIBAEC_ERR_NOT_READY;
  *out = engine;
  return 0;
}

void libaec_nn_destroy(void* engine) { free(engine); }

int32_t libaec_nn_load(void* engine, const uint8_t* block, int64_t size) {
  libaec_nn_engine* e = static_cast<libaec_nn_engine*>(engine);
  if (e == nullptr || block == nullptr || size != LIBAEC_NN_MODEL_SIZE) {
    return LIBAEC_AI_NLP_UNAVAILABLE;
  }
  if (e->model != nullptr) return e->model == block ? 0 : LIBAEC_ERR_NOT_READY;
  e->model = block;
  return 0;
}

const libaec_ai_factory* libaec_nn_factory(void) {
  const libaec_ai_factory* installed = g_factory.load();
  return installed != nullptr ? installed : &kFactory;
}

}  // extern "C"
