#include "qoe/qoe_policy.h"

#include <mutex>
#include <utility>

namespace halvo::qoe {
namespace {

struct Slot {
  std::mutex mutex;  // guards value
  RemoteQoeSample value;
};

Slot& slot() {
  static Slot* const instance = new Slot();
  return *instance;
}

}  // namespace

void publishRemoteQoeSample(std::shared_ptr<const nlohmann::json> sample) {
  Slot& s = slot();
  std::lock_guard<std::mutex> lock(s.mutex);
  ++s.value.generation;
  s.value.sample = std::move(sample);
}

RemoteQoeSample provideRemoteQoeSample() {
  Slot& s = slot();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.value;
}

}  // namespace halvo::qoe
