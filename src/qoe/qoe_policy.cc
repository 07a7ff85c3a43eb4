/*
 * Decides which upload, sampling and quality settings a runtime uses at a given wall time. A
 * delivery lands in a process-wide slot with a new generation number; the next effective call sees
 * the changed number, parses the JSON over the base snapshot and makes it active, parks it until
 * its start time, or rejects it. Parsing is strict for upload and sampling settings, where one bad
 * value refuses the whole delivery, and lenient for single quality thresholds, which fall back to
 * built-in values and set ruleDegraded. Expiry returns the runtime to its base snapshot.
 */
#include "qoe/qoe_policy.h"

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "rtc_base/logging.h"

namespace halvo::qoe {
namespace {

using json = nlohmann::json;

struct Slot {
  std::mutex mutex;  // guards value
  RemoteQoeSample value;
};

Slot& slot() {
  // Never deleted, so threads still running during process exit find a live mutex. The language
  // makes this first-use initialization thread-safe.
  static Slot* const instance = new Slot();
  return *instance;
}

// Integer rule: absent or null gives the default; anything else must be a whole number in range.
bool readPolicyInteger(const json& object, const char* key, int64_t fallback, int64_t min, int64_t max,
                       int64_t* out) {
  const auto it = object.find(key);
  // The fallback is taken as it is, without the range check below.
  if (it == object.end() || it->is_null()) {
    *out = fallback;
    return true;
  }
  int64_t value = 0;
  if (it->is_number_unsigned()) {
    const uint64_t u = it->get<uint64_t>();
    // A larger value would turn negative in the cast to int64_t.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    value = static_cast<int64_t>(u);
  } else if (it->is_number_integer()) {
    value = it->get<int64_t>();
  } else if (it->is_number_float()) {
    const double d = it->get<double>();
    // 2000.0 is accepted as 2000 and 2000.5 is refused. The range is tested before the cast
    // because converting a double that does not fit is undefined behaviour.
    if (!std::isfinite(d) || d != std::trunc(d) || d < static_cast<double>(min) || d > static_cast<double>(max)) {
      return false;
    }
    value = static_cast<int64_t>(d);
  } else {
    return false;
  }
  if (value < min || value > max) return false;
  *out = value;
  return true;
}

// The lenient counterpart of readPolicyInteger: a bad value is noted in invalidKeys and replaced,
// not refused. With a range of 10 to 5000, a value of 7 yields the fallback and records the key. A
// missing key yields the fallback without a note, but an explicit null counts as bad.
double readThreshold(const json& thresholds, const char* key, double min, double max, double fallback,
                     std::vector<std::string>& invalidKeys) {
  const auto it = thresholds.find(key);
  if (it == thresholds.end()) return fallback;
  if (it->is_number()) {
    const double v = it->get<double>();
    if (std::isfinite(v) && v >= min && v <= max) return v;
  }
  invalidKeys.push_back(key);
  return fallback;
}

std::optional<int64_t> readTime(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  if (it->is_number_integer()) return it->get<int64_t>();
  const double d = it->get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  // int64_t ends near 9.22e18, so larger doubles are clamped before the cast, which could not
  // represent them.
  if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

bool isVersionChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// Compares exactly the fields that applyLocked logs, and decides only whether it logs. A field
// added to that log line belongs here too, or its changes go unreported.
bool sameCompared(const QoePolicySnapshot& a, const QoePolicySnapshot& b) {
  return a.quality.version == b.quality.version && a.uploadIntervalMs == b.uploadIntervalMs &&
         a.batchSize == b.batchSize && a.maxAttempts == b.maxAttempts && a.batchMaxAgeMs == b.batchMaxAgeMs &&
         a.retryMaxDelayMs == b.retryMaxDelayMs && a.sampleMode == b.sampleMode &&
         a.quality.ruleDegraded == b.quality.ruleDegraded;
}

}  // namespace

void publishRemoteQoeSample(std::shared_ptr<const nlohmann::json> sample) {
  Slot& s = slot();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Bumped for a null sample as well; otherwise effective would not notice that a policy was
  // withdrawn. Number and sample change under one lock, so a reader gets a matching pair.
  ++s.value.generation;
  s.value.sample = std::move(sample);
}

RemoteQoeSample provideRemoteQoeSample() {
  Slot& s = slot();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.value;
}

QoeUploadPolicy uploadPolicyOf(const QoePolicySnapshot& snapshot) {
  QoeUploadPolicy policy;
  policy.uploadIntervalMs = snapshot.uploadIntervalMs;
  policy.batchSize = snapshot.batchSize;
  policy.maxAttempts = snapshot.maxAttempts;
  policy.batchMaxAgeMs = snapshot.batchMaxAgeMs;
  policy.retryMaxDelayMs = snapshot.retryMaxDelayMs;
  return policy;
}

// The other settings keep the defaults of QoePolicySnapshot, and remote values are later laid over
// this result.
QoePolicySnapshot baseQoePolicySnapshot(int64_t uploadIntervalMs) {
  QoePolicySnapshot snapshot;
  snapshot.uploadIntervalMs = uploadIntervalMs;
  return snapshot;
}

std::optional<QoeQualityPolicy> parseQoeQualityPolicy(const json& sample, int64_t nowMs) {
  if (!sample.is_object()) return std::nullopt;
  const auto policyIt = sample.find("qualityPolicy");
  if (policyIt == sample.end() || !policyIt->is_object()) return std::nullopt;
  const json& policy = *policyIt;
  const auto thresholdsIt = policy.find("thresholds");
  if (thresholdsIt == policy.end() || !thresholdsIt->is_object()) return std::nullopt;
  const auto versionIt = policy.find("version");
  if (versionIt == policy.end() || !versionIt->is_string()) return std::nullopt;
  const std::string version = versionIt->get<std::string>();
  // The version must be 1 to 64 characters from the isVersionChar set: v1.2-beta_3 passes, while a
  // name with a space rejects the whole policy.
  if (version.empty() || version.size() > 64) return std::nullopt;
  for (char c : version) {
    if (!isVersionChar(c)) return std::nullopt;
  }
  QoeQualityPolicy out;
  out.version = version;
  out.effectiveAt = readTime(policy, "effectiveAt").value_or(0);
  // Without times the policy runs from 0 to the largest int64_t, so it is active at once and does
  // not expire.
  out.expiresAt = readTime(policy, "expiresAt").value_or(std::numeric_limits<int64_t>::max());
  // A policy whose expiresAt equals nowMs still counts as valid. A start time in the future is no
  // reason to reject here; effective holds such a policy back.
  if (out.expiresAt < out.effectiveAt || out.expiresAt < nowMs) return std::nullopt;

  const json& t = *thresholdsIt;
  const QoeQualityPolicy builtIn;
  std::vector<std::string> invalid;
  out.rttFairMs = readThreshold(t, "rttFairMs", 10, 5000, builtIn.rttFairMs, invalid);
  out.rttPoorMs = readThreshold(t, "rttPoorMs", 10, 10000, builtIn.rttPoorMs, invalid);
  out.rttBadMs = readThreshold(t, "rttBadMs", 10, 65535, builtIn.rttBadMs, invalid);
  // The downlink name is read only when the plain one is absent. If both are missing, the plain
  // key is looked up, not found, and gives the built-in value without marking the policy degraded.
  // The chosen name is also the one that the warning prints.
  const char* lossFairKey = t.contains("lossFairPct") || !t.contains("downlinkLossFairPct") ? "lossFairPct"
                                                                                             : "downlinkLossFairPct";
  out.lossFairPct = readThreshold(t, lossFairKey, 0, 100, builtIn.lossFairPct, invalid);
  const char* lossPoorKey = t.contains("lossPoorPct") || !t.contains("downlinkLossPoorPct") ? "lossPoorPct"
                                                                                             : "downlinkLossPoorPct";
  out.lossPoorPct = readThreshold(t, lossPoorKey, 0, 100, builtIn.lossPoorPct, invalid);
  out.lossBadPct = readThreshold(t, "lossBadPct", 0, 100, builtIn.lossBadPct, invalid);
  out.freezeFairPct = readThreshold(t, "freezeFairPct", 0, 100, builtIn.freezeFairPct, invalid);
  out.freezePoorPct = readThreshold(t, "freezePoorPct", 0, 100, builtIn.freezePoorPct, invalid);
  out.freezeBadPct = readThreshold(t, "freezeBadPct", 0, 100, builtIn.freezeBadPct, invalid);
  out.firstFrameFairMs = readThreshold(t, "firstFrameFairMs", 1, 120000, builtIn.firstFrameFairMs, invalid);
  out.firstFramePoorMs = readThreshold(t, "firstFramePoorMs", 1, 120000, builtIn.firstFramePoorMs, invalid);
  out.firstFrameBadMs = readThreshold(t, "firstFrameBadMs", 1, 120000, builtIn.firstFrameBadMs, invalid);
  out.startupQualityEnabled = true;
  if (const auto it = t.find("startupQualityEnabled"); it != t.end()) {
    if (it->is_boolean()) {
      out.startupQualityEnabled = it->get<bool>();
    } else {
      // Same lenient rule as for the thresholds: a value that is not a boolean leaves the flag
      // true and marks the policy degraded.
      invalid.push_back("startupQualityEnabled");
    }
  }
  out.ruleDegraded = !invalid.empty();
  // Each value may be in its own range and still not fit the others, above all when delivered and
  // built-in numbers are mixed. That case rejects the policy instead of degrading it.
  if (!isValidQualityPolicy(out)) return std::nullopt;
  if (!invalid.empty()) {
    std::string keys;
    for (const std::string& key : invalid) keys += (keys.empty() ? "" : ",") + key;
    RTC_LOG(LS_WARNING) << "[QoE] qualityPolicy thresholds invalid, fell back to defaults (ruleDegraded=true): "
                        << keys;
  }
  return out;
}

std::optional<QoePolicySnapshot> parseQoePolicySnapshot(const json& sample, const QoePolicySnapshot& base,
                                                        int64_t nowMs) {
  std::optional<QoeQualityPolicy> quality = parseQoeQualityPolicy(sample, nowMs);
  if (!quality) return std::nullopt;
  // at cannot throw here, because parseQoeQualityPolicy has already found this member and checked
  // that it is an object.
  const json& policy = sample.at("qualityPolicy");
  // Stands in for an absent or null reporting object, so the reads below need no special case.
  // Static storage keeps the pointer valid.
  static const json kEmpty = json::object();
  const json* reporting = &kEmpty;
  if (const auto it = policy.find("reporting"); it != policy.end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    reporting = &*it;
  }
  QoePolicySnapshot out = base;
  int64_t s = 0;
  int64_t p = 0;
  if (!readPolicyInteger(sample, "qoe_sample_interval_ms", base.sampleIntervalMs, 1000, 60000, &s)) return std::nullopt;
  // The top-level interval is the fallback for livePeriodMs: 5000 there and nothing here gives
  // 5000. If both are given they must agree, so 5000 with 10000 rejects the delivery.
  if (!readPolicyInteger(*reporting, "livePeriodMs", s, 1000, 60000, &p)) return std::nullopt;
  if (sample.contains("qoe_sample_interval_ms") && reporting->contains("livePeriodMs") && p != s) return std::nullopt;
  out.sampleIntervalMs = p;
  // Delivered values cannot fail the last comparison, since one range starts at 30000 and the
  // other ends there. It matters when a fallback from base lies outside these ranges.
  if (!readPolicyInteger(sample, "qoe_batch_max_age_ms", base.batchMaxAgeMs, 30000, 60000, &out.batchMaxAgeMs) ||
      !readPolicyInteger(sample, "qoe_retry_max_delay_ms", base.retryMaxDelayMs, 1000, 30000, &out.retryMaxDelayMs) ||
      out.batchMaxAgeMs < out.retryMaxDelayMs) {
    return std::nullopt;
  }
  // readPolicyInteger writes an int64_t, so these two go through locals. Their upper limits of 64
  // and 3 make the later narrowing lossless.
  int64_t batchSize = 0;
  int64_t maxAttempts = 0;
  if (!readPolicyInteger(sample, "qoe_upload_interval_ms", base.uploadIntervalMs, 1000, 60000,
                         &out.uploadIntervalMs) ||
      !readPolicyInteger(sample, "qoe_batch_size", base.batchSize, 1, 64, &batchSize) ||
      !readPolicyInteger(sample, "qoe_max_attempts", base.maxAttempts, 1, 3, &maxAttempts)) {
    return std::nullopt;
  }
  out.batchSize = static_cast<int32_t>(batchSize);
  out.maxAttempts = static_cast<int32_t>(maxAttempts);
  if (const auto it = sample.find("qoe_sample_mode"); it != sample.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    std::string mode = it->get<std::string>();
    // Upper-cases ASCII letters only, so summary_only is accepted. Unlike in the upload response,
    // an unknown mode here rejects everything.
    for (char& c : mode) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (mode == "SUMMARY_ONLY") {
      out.sampleMode = QoeSampleMode::SUMMARY_ONLY;
    } else if (mode == "FULL") {
      out.sampleMode = QoeSampleMode::FULL;
    } else {
      return std::nullopt;
    }
  } else {
    out.sampleMode = base.sampleMode;
  }
  if (!readPolicyInteger(*reporting, "liveJitterMs", base.liveJitterMs, 0, 30000, &out.liveJitterMs) ||
      !readPolicyInteger(*reporting, "vodCheckpointMs", base.vodCheckpointMs, 60000, 1800000, &out.vodCheckpointMs)) {
    return std::nullopt;
  }
  out.quality = *quality;
  return out;
}

// active_ copies base_, not the parameter, which has been moved from by then. This relies on base_
// being declared before active_, since members are initialized in declaration order.
QoePolicyState::QoePolicyState(QoePolicySnapshot base, std::function<RemoteQoeSample()> remote)
    : base_(std::move(base)), remote_(std::move(remote)), active_(base_) {}

// The caller must hold mutex_. The comparison has to come before the assignment, and the snapshot
// is stored even when it compares equal, because fields such as sampleIntervalMs are not compared
// and may still have changed.
void QoePolicyState::applyLocked(const QoePolicySnapshot& snapshot, const char* reason) {
  const bool same = sameCompared(active_, snapshot);
  active_ = snapshot;
  if (same) return;
  RTC_LOG(LS_INFO) << "[QoE] qoe policy applied (" << reason << ") v=" << snapshot.quality.version
                   << " upload=" << snapshot.uploadIntervalMs << "ms batch=" << snapshot.batchSize
                   << " attempts=" << snapshot.maxAttempts << " retryWindow=" << snapshot.batchMaxAgeMs
                   << "ms retryMaxDelay=" << snapshot.retryMaxDelayMs << "ms mode="
                   << (snapshot.sampleMode == QoeSampleMode::SUMMARY_ONLY ? "SUMMARY_ONLY" : "FULL")
                   << " ruleDegraded=" << (snapshot.quality.ruleDegraded ? 1 : 0);
}

QoePolicySnapshot QoePolicyState::effective(int64_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (remote_) {
    const RemoteQoeSample sample = remote_();
    if (sample.generation != lastGeneration_) {
      // Stored before parsing, so a rejected delivery is parsed and logged once, not on each call.
      lastGeneration_ = sample.generation;
      if (sample.sample && sample.sample->is_object() && !sample.sample->empty()) {
        // Parsed over base_, not active_: a setting that this delivery omits goes back to its base
        // value instead of keeping the one from the delivery before.
        const std::optional<QoePolicySnapshot> parsed = parseQoePolicySnapshot(*sample.sample, base_, now);
        if (!parsed) {
          // Both active_ and pending_ stay as they were, so an earlier policy that is waiting for
          // its start can still take effect.
          RTC_LOG(LS_WARNING) << "[QoE] qoe policy snapshot rejected, keeping v=" << active_.quality.version;
        } else if (now < parsed->quality.effectiveAt) {
          RTC_LOG(LS_INFO) << "[QoE] qoe policy v=" << parsed->quality.version << " pending until "
                           << parsed->quality.effectiveAt;
          // Replaces an earlier waiting policy; active_ stays in use until the start time.
          pending_ = parsed;
        } else {
          pending_.reset();
          applyLocked(*parsed, "remote");
        }
      } else {
        // A null, empty or non-object sample withdraws the remote policy, including one that was
        // still waiting.
        pending_.reset();
        applyLocked(base_, "not delivered");
      }
    }
  }
  // Runs on each call, not just after a delivery, because time alone can make a policy due. With
  // effectiveAt 1000 and expiresAt 5000, a call at 1200 promotes it; if the next call comes only
  // at 6000, it is dropped without being applied.
  if (pending_) {
    if (now >= pending_->quality.effectiveAt) {
      if (pending_->quality.expiresAt >= now) applyLocked(*pending_, "pending promoted");
      pending_.reset();
    } else if (pending_->quality.expiresAt < now) {
      pending_.reset();
    }
  }
  // Checked last, so it also covers a snapshot applied just above. The first half catches a wall
  // clock that was set back before the start time; base_ then stays active until a later policy
  // takes effect.
  if (now < active_.quality.effectiveAt || active_.quality.expiresAt < now) applyLocked(base_, "active expired");
  return active_;
}

}  // namespace halvo::qoe
