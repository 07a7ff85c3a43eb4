#ifndef TOVRELA_SRC_QOE_QOE_POLICY_H_
#define TOVRELA_SRC_QOE_QOE_POLICY_H_

#include <cstdint>
#include <memory>

#include <nlohmann/json.hpp>

namespace halvo::qoe {

// The QoE sampling policy that the remote configuration delivered last.
struct RemoteQoeSample {
  int64_t generation = 0;  // counts deliveries; 0 before the first
  std::shared_ptr<const nlohmann::json> sample;  // null: the built-in policy applies
};

// Installs a delivery in the process-wide slot (null: none delivered) and bumps its generation.
// Called by the remote configuration after every accepted reply. Any thread.
void publishRemoteQoeSample(std::shared_ptr<const nlohmann::json> sample);

// A copy of the slot; the sample itself is shared, not copied. Any thread.
RemoteQoeSample provideRemoteQoeSample();

}  // namespace halvo::qoe

#endif  // TOVRELA_SRC_QOE_QOE_POLICY_H_
