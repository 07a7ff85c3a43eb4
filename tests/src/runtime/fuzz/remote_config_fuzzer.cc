// Fuzz entry point of the remote configuration: a reply body from the routing proxy read as the
// configuration reads it, its QoE sampling policy parsed, promoted and expired by wall time as a
// runtime does, and a startup graded by it.
//
// Checked besides the sanitizers: a policy that is accepted is a valid policy.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <limits>
#include <string>

#include "qoe/qoe_policy.h"
#include "qoe/qoe_quality.h"
#include "runtime/remote_config_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvo;
  const int64_t nowSeconds = 1700000000;
  const std::optional<internal::RemoteConfigReply> reply =
      internal::readRemoteConfigReply(std::string(reinterpret_cast<const char*>(data), size), nowSeconds);
  if (!reply || !reply->qoePolicy) return 0;

  const int64_t nowMs = nowSeconds * 1000;
  const qoe::QoePolicySnapshot base = qoe::baseQoePolicySnapshot(2000);
  const std::optional<qoe::QoePolicySnapshot> snapshot = qoe::parseQoePolicySnapshot(*reply->qoePolicy, base, nowMs);
  if (snapshot) {
    if (!qoe::isValidQualityPolicy(snapshot->quality)) abort();
    const qoe::QoeSessionQualityRules rules = qoe::sessionQualityPolicy(snapshot->quality, qoe::QOE_RTC_CALL);
    (void)qoe::classifyStartupQuality(rules, 2500.0, false);
    (void)qoe::qualityRuleVersion(rules);
  }

  const qoe::RemoteQoeSample delivered{1, reply->qoePolicy};
  qoe::QoePolicyState state(base, [&delivered] { return delivered; });
  for (const int64_t at : {nowMs, nowMs + 3600000, std::numeric_limits<int64_t>::max() - 1}) {
    const qoe::QoePolicySnapshot effective = state.effective(at);
    if (!qoe::isValidQualityPolicy(effective.quality)) abort();
  }
  return 0;
}
