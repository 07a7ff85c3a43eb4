#ifndef TOVRELA_SRC_QOE_QOE_POLICY_H_
#define TOVRELA_SRC_QOE_QOE_POLICY_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "qoe/qoe_payload.h"
#include "qoe/qoe_quality.h"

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

// Upload, sampling and quality settings of one runtime.
struct QoePolicySnapshot {
  int64_t sampleIntervalMs = 60000;
  int64_t uploadIntervalMs = 2000;
  int32_t batchSize = 20;
  int32_t maxAttempts = 3;
  int64_t batchMaxAgeMs = 60000;
  int64_t retryMaxDelayMs = 30000;
  QoeSampleMode sampleMode = QoeSampleMode::FULL;
  int64_t liveJitterMs = 10000;
  int64_t vodCheckpointMs = 300000;
  QoeQualityPolicy quality;
};

// What the batch uploader reads of a snapshot.
struct QoeUploadPolicy {
  int64_t uploadIntervalMs = 2000;
  int32_t batchSize = 20;
  int32_t maxAttempts = 3;
  int64_t batchMaxAgeMs = 60000;
  int64_t retryMaxDelayMs = 30000;
};

QoeUploadPolicy uploadPolicyOf(const QoePolicySnapshot& snapshot);
QoePolicySnapshot baseQoePolicySnapshot(int64_t uploadIntervalMs);

// The "qoeSample" object: nullopt rejects the whole delivery.
std::optional<QoeQualityPolicy> parseQoeQualityPolicy(const nlohmann::json& sample, int64_t nowMs);
std::optional<QoePolicySnapshot> parseQoePolicySnapshot(const nlohmann::json& sample, const QoePolicySnapshot& base,
                                                        int64_t nowMs);

// A runtime's base, active and pending snapshots. effective() refreshes from the remote slot,
// promotes or expires snapshots by wall time and returns the active one. Any thread; the policy
// mutex is held for the whole of effective() (the slot's mutex is taken inside it).
class QoePolicyState {
 public:
  // `remote` may be empty: no remote policy.
  QoePolicyState(QoePolicySnapshot base, std::function<RemoteQoeSample()> remote);
  QoePolicySnapshot effective(int64_t nowMs);

 private:
  void applyLocked(const QoePolicySnapshot& snapshot, const char* reason);

  const QoePolicySnapshot base_;
  const std::function<RemoteQoeSample()> remote_;
  std::mutex mutex_;  // guards the three below
  QoePolicySnapshot active_;
  std::optional<QoePolicySnapshot> pending_;
  int64_t lastGeneration_ = 0;
};

}  // namespace halvo::qoe

#endif  // TOVRELA_SRC_QOE_QOE_POLICY_H_
