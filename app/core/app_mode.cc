#include "app/core/app_mode.h"

#include <atomic>

namespace tvl {

namespace {
std::atomic<bool> g_host_mode{false};
}  // namespace

bool isHostMode() {
  return g_host_mode.load(std::memory_order_relaxed);
}

void setHostMode(bool host_mode) {
  g_host_mode.store(host_mode, std::memory_order_relaxed);
}

}  // namespace tvl
