#include "app/core/engine_api.h"

namespace tvl {

namespace {
EngineApi* g_engine_api = nullptr;
}  // namespace

EngineApi* engineApi() {
  return g_engine_api;
}

void setEngineApi(EngineApi* api) {
  g_engine_api = api;
}

}  // namespace tvl
