/*
 * Wires the record queue, policy state, batch uploader and session manager together and decides
 * whether a submitted record may enter the pipeline. Sessions call submit, which screens the text,
 * checks the release flag and the upload gate, and then offers the record to the uploader that
 * works on the queue. The uploader calls back for its policy and its transport, and one of these
 * callbacks takes mutex_, so mutex_ is released before the uploader is called. Build a runtime
 * through createQoeRuntime, since the constructor alone leaves it without a session manager.
 */
#include "qoe/qoe_runtime.h"

#include <random>
#include <utility>
#include <variant>

#include "rtc_base/logging.h"

namespace halvo::qoe {

// The draw covers 0 to n and both 0 and 1 give 1, so for n = 3 the result 1 is twice as likely as
// 2 or 3.
int64_t qoeJitterDelay(int64_t n) {
  if (n <= 0) return 1;
  thread_local std::mt19937_64 engine = [] {
    std::random_device device;
    return std::mt19937_64((static_cast<uint64_t>(device()) << 32) ^ device());
  }();
  const int64_t draw = std::uniform_int_distribution<int64_t>(0, n)(engine);
  return draw <= 1 ? 1 : draw;
}

bool containsSensitiveText(const std::string& value) {
  // Exactly 512 bytes still pass. Checking the length first also bounds the searches below.
  if (value.size() > 512) return true;
  if (value.find("Bearer ") != std::string::npos) return true;
  if (value.find("://") != std::string::npos) return true;
  if (value.find("a=candidate") != std::string::npos) return true;
  for (size_t at = value.find("v=0"); at != std::string::npos; at = value.find("v=0", at + 1)) {
    // The marker counts when a line break follows, so "v=0.5" passes while "v=0" at the end of a
    // line is caught.
    if (at + 3 < value.size() && (value[at + 3] == '\r' || value[at + 3] == '\n')) return true;
  }
  return false;
}

// A URL made up of blanks becomes empty, which the checks in start() and the upload gate treat as
// no URL.
std::string trimUploadUrl(const std::string& url) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  size_t first = 0;
  size_t last = url.size();
  while (first < last && blank(url[first])) ++first;
  while (last > first && blank(url[last - 1])) --last;
  return url.substr(first, last - first);
}

// The drop callback uses metrics_, which is declared before recordQueue_ and therefore outlives
// it. Records expire after 600000 ms, ten minutes.
QoeRuntime::QoeRuntime(QoeRuntimeOptions options)
    : options_(std::move(options)),
      recordQueue_(options_.queueCapacity, 600000,
                   [this](int32_t reason, int32_t count) { metrics_.addDropped(reason, count); }),
      collectionEnabled_(options_.collectionEnabled),
      uploadUrl_(trimUploadUrl(options_.uploadUrl)),
      reportIntervalMs_(options_.reportIntervalMs),
      policy_(baseQoePolicySnapshot(options_.uploadIntervalMs), options_.remoteSampleProvider) {
  // Must come before the uploader takes its raw clock pointer and before createQoeRuntime copies
  // the clock for the sessions.
  if (!options_.clock) options_.clock = std::make_shared<SystemQoeClock>();
  QoeBatchUploaderConfig config;
  // The uploader gets plain pointers to members and options of this runtime, so it must be
  // destroyed before them.
  config.queue = &recordQueue_;
  config.executor = options_.executor.get();
  config.clock = options_.clock.get();
  config.appPackage = options_.appPackage;
  config.appName = options_.appName;
  config.appVersion = options_.appVersion;
  config.sdkVersion = options_.sdkVersion;
  config.installIdProvider = options_.installIdProvider;
  config.uploaderProvider = [this] {
    std::lock_guard<std::mutex> lock(mutex_);
    return options_.uploader;
  };
  // An encoder or parser from the options is borrowed and must outlive the runtime.
  config.encoder = options_.encoder != nullptr ? options_.encoder : &ownEncoder_;
  config.parser = options_.parser != nullptr ? options_.parser : &ownParser_;
  config.responseListener = this;
  config.periodicUpload = options_.periodicUpload;
  config.storedPolicy = QoeUploadPolicy{2000, 20, 3, 60000, 30000};
  config.uploadPolicyProvider = [this] { return uploadPolicyOf(effectivePolicy()); };
  config.batchIdProvider = [] { return generateUuidString(); };
  config.retryJitter = [](int64_t n) { return qoeJitterDelay(n); };
  // Returns the previous value, so just the first stop sees false. The flag is not cleared again
  // here, which makes the stop last for the life of the runtime.
  config.collectionStopHook = [this] { return collectionDisabled_.exchange(true); };
  config.metrics = &metrics_;
  batchUploader_ = std::make_unique<QoeBatchUploader>(std::move(config));
}

// The session manager goes first because it holds raw pointers to this runtime. The uploader
// follows while the queue, metrics and clock it points to still exist.
QoeRuntime::~QoeRuntime() {
  sessionManager_.reset();
  batchUploader_.reset();
}

// The sink is a weak pointer, which needs an existing shared owner, so the manager cannot be built
// in the constructor.
std::shared_ptr<QoeRuntime> createQoeRuntime(QoeRuntimeOptions options) {
  std::shared_ptr<QoeRuntime> runtime = std::make_shared<QoeRuntime>(std::move(options));
  QoeSessionManager::Options manager;
  manager.sink = std::weak_ptr<QoeRecordSink>(std::static_pointer_cast<QoeRecordSink>(runtime));
  manager.defaults = runtime.get();
  manager.deviceInfoProvider = runtime->options_.deviceInfoProvider;
  manager.clock = runtime->options_.clock;
  // A raw pointer avoids an ownership cycle, and it stays valid because the runtime owns the
  // manager that holds this callback.
  QoeRuntime* raw = runtime.get();
  manager.qualityPolicyProvider = [raw] { return raw->effectivePolicy().quality; };
  runtime->sessionManager_ = std::make_unique<QoeSessionManager>(std::move(manager));
  return runtime;
}

// Call with mutex_ held. acceptWithoutUploadUrl lets records queue without a URL, while start()
// still requires one and otherwise pauses the uploader.
bool QoeRuntime::uploadGateOpenLocked() const {
  return !options_.ingestKey.empty() && (options_.acceptWithoutUploadUrl || !uploadUrl_.empty());
}

void QoeRuntime::start() {
  bool open = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    open = collectionEnabled_ && !collectionDisabled_.load() && !uploadUrl_.empty() && !options_.ingestKey.empty();
  }
  if (open) {
    batchUploader_->start();
  } else {
    batchUploader_->pause();
  }
}

// The record is moved from once it reaches the uploader, so callers must not rely on its contents
// afterwards. Records refused earlier are left untouched.
void QoeRuntime::submit(QoeRecord& record) {
  // Counts every submission, including those refused below.
  metrics_.produced.fetch_add(1);
  // The texts of the record's JSON members, as toJsonFields() would list them, without copying.
  const std::string typeName = qoeRecordTypeName(record.type);
  const std::pair<const char*, const std::string*> leading[] = {
      {"type", &typeName}, {"sessionId", &record.sessionId}, {"eventType", record.eventType ? &*record.eventType : nullptr}};
  const char* sensitiveKey = nullptr;
  for (const auto& [key, text] : leading) {
    if (text != nullptr && containsSensitiveText(*text)) {
      sensitiveKey = key;
      break;
    }
  }
  if (sensitiveKey == nullptr) {
    for (const QoeField& field : record.fields.fields()) {
      const std::string* text = std::get_if<std::string>(&field.value);
      // Text in a field the record does not report cannot block it. This test comes last, so it
      // runs just for text already found unfit.
      if (text != nullptr && containsSensitiveText(*text) && record.isReportable(field)) {
        sensitiveKey = field.key.c_str();
        break;
      }
    }
  }
  // The whole record is dropped rather than the one field. Screening comes before the release
  // check, so the sessionId logged there has already passed it.
  if (sensitiveKey != nullptr) {
    metrics_.addDropped(QOE_DROP_SENSITIVE_OR_OVERSIZED, 1);
    RTC_LOG(LS_WARNING) << "[QoE] drop qoe record with sensitive/oversized field: key=" << sensitiveKey
                        << " type=" << typeName;
    return;
  }
  if (released_.load()) {
    metrics_.addDropped(QOE_DROP_RUNTIME_RELEASED, 1);
    RTC_LOG(LS_WARNING) << "[QoE] reject qoe record after runtime release: sessionId=" << record.sessionId;
    return;
  }
  bool gate = false;
  if (collectionEnabled_ && !collectionDisabled_.load()) {
    std::lock_guard<std::mutex> lock(mutex_);
    gate = uploadGateOpenLocked();
  }
  if (gate) {
    // The session is done with the record once it has handed it over. A refusal is counted
    // where it happens.
    const auto [size, accepted] = batchUploader_->offer(std::move(record));
    if (accepted) {
      metrics_.enqueued.fetch_add(1);
      metrics_.raiseHighWater(size);
    }
    return;
  }
  // A missing ingest key or upload URL is counted under this reason too.
  metrics_.addDropped(QOE_DROP_COLLECTION_DISABLED, 1);
}

void QoeRuntime::release() {
  // Set before the uploader is released, so later submissions are refused and counted as such
  // instead of being offered to it.
  released_.exchange(true);
  batchUploader_->release();
  metrics_.log("runtime_release");
}

std::vector<std::string> QoeRuntime::drainPendingBatches() { return batchUploader_->drainForFlush(); }

QoePolicySnapshot QoeRuntime::effectivePolicy() { return policy_.effective(options_.clock->wallMs()); }

std::optional<std::string> QoeRuntime::defaultUserId() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::nullopt;
}

std::optional<std::string> QoeRuntime::defaultRoomId() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::nullopt;
}

void QoeRuntime::onUploadResponse(const QoeUploadResponse&) {}

}  // namespace halvo::qoe
