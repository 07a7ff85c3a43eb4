/*
 * Decides from the internal configuration whether QoE telemetry runs, keeps the resulting settings
 * in one process-wide object, and builds an executor, uploader and runtime per pipeline from them.
 * ensureAutoInit() works out key, channel and URL and hands the key and URL to configure(); before
 * that, createRuntime() fails and a pipeline's start() leaves it without a runtime. The upload URL
 * sits in a shared object, so a later setProxyAddress() also reaches uploaders already built.
 * Locks nest in one direction, pipeline, then facade, then shared URL, and must stay that way.
 */
#include "qoe/qoe_halvo_autoinit.h"

#include <future>
#include <utility>

#include "internal/device_info.h"
#include "qoe/qoe_record.h"
#include "rtc_base/logging.h"
#include "runtime/internal_config.h"
#include "tarvik/tarvik_manager.h"

#ifndef TOVRELA_QOE_DEFAULT_UPLOAD_URL
#define TOVRELA_QOE_DEFAULT_UPLOAD_URL "http://127.0.0.1:8089/v2/qoe/batch"
#endif

namespace halvo::qoe {
namespace {

constexpr char kBatchPath[] = "/v2/qoe/batch";

// kBatchPath begins with a slash, so one left on the address would double it: "base//" becomes
// "base" and then "base/v2/qoe/batch". An address of slashes alone comes out empty.
std::string withoutTrailingSlashes(std::string address) {
  while (!address.empty() && address.back() == '/') address.pop_back();
  return address;
}

}  // namespace

void HalvoQoE::SharedUrl::set(const std::string& url) {
  std::lock_guard<std::mutex> lock(mutex_);
  url_ = url;
}

std::string HalvoQoE::SharedUrl::get() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return url_;
}

HalvoQoE& HalvoQoE::instance() {
  // Never deleted, so threads still running while the process exits can go on using it.
  static HalvoQoE* const facade = new HalvoQoE();
  return *facade;
}

HalvoQoE::HalvoQoE()
    : sharedUrl_(std::make_shared<SharedUrl>()), transport_(performWinHttpRequest), finalSender_(postWinHttpAsync) {}

bool HalvoQoE::isInitialized() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return initialized_;
}

void HalvoQoE::ensureAutoInit(const std::string& sdkVersion) {
  RTC_LOG(LS_WARNING) << "[QoE] ensureAutoInit called";
  // A quick way out, not the guard: two threads may both pass it, and configure() checks again
  // under the lock.
  if (isInitialized()) {
    RTC_LOG(LS_WARNING) << "[QoE] already initialized, skipping";
    return;
  }
  InternalConfig& config = InternalConfig::instance();
  std::string key;
  // The key has no built-in default: without a non-empty ingest_key the function ends in the
  // DISABLED branch, and a later call tries again.
  if (const std::optional<std::string> value = config.getString("qoe", "ingest_key"); value && !value->empty()) {
    key = *value;
  }
  std::string channel = kQoeBuildChannel;
  const std::optional<std::string> sdkChannel = config.getString("qoe", "sdk_channel");
  if (sdkChannel && !sdkChannel->empty()) {
    channel = *sdkChannel;
    RTC_LOG(LS_WARNING) << "[QoE] sdk_channel override = " << channel << " (build value was " << kQoeBuildChannel
                        << ")";
  } else if (!key.empty()) {
    RTC_LOG(LS_ERROR) << "[QoE] ingest_key is overridden in halvo_sdk_internal.json but [qoe].sdk_channel is NOT — "
                         "hashing recordId with the BUILD channel '"
                      << kQoeBuildChannel
                      << "'. If that key belongs to a different channel, the server will reject every record with "
                         "record_id_mismatch. Set [qoe].sdk_channel to the channel this key is registered under.";
  }
  // In place before configure() lets createRuntime() succeed, so a runtime is not started under
  // the earlier channel.
  setQoeChannel(channel);

  // Precedence: a non-empty upload_url from the configuration, then the proxy address plus the
  // batch path, then the built-in default. Only the first is pinned.
  std::string url;
  bool pinned = false;
  if (const std::optional<std::string> value = config.getString("qoe", "upload_url"); value && !value->empty()) {
    url = *value;
    pinned = true;
  } else {
    const std::string proxy = internal::TarvikManager::instance().proxyAddress();
    if (!proxy.empty()) {
      url = withoutTrailingSlashes(proxy) + kBatchPath;
    } else {
      url = TOVRELA_QOE_DEFAULT_UPLOAD_URL;
    }
  }
  if (!key.empty() && !url.empty()) {
    QoeFacadeConfig facadeConfig;
    facadeConfig.uploadUrl = url;
    configure(facadeConfig, key, sdkVersion, pinned);
    RTC_LOG(LS_INFO) << "[QoE] enabled, upload to " << url;
    RTC_LOG(LS_WARNING) << "[QoE] ensureAutoInit complete";
    return;
  }
  RTC_LOG(LS_WARNING) << "[QoE] DISABLED: ingestKey.empty()=" << (key.empty() ? 1 : 0)
                      << " uploadUrl.empty()=" << (url.empty() ? 1 : 0);
}

void HalvoQoE::configure(const QoeFacadeConfig& config, const std::string& ingestKey, const std::string& sdkVersion,
                         bool urlPinned) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The first configuration wins; later calls change nothing until resetForTesting().
  if (initialized_) return;
  uploadUrl_ = config.uploadUrl;
  reportIntervalMs_ = config.reportIntervalMs;
  uploadIntervalMs_ = config.uploadIntervalMs;
  queueCapacity_ = config.queueCapacity;
  httpUploaderFlag_ = config.httpUploaderFlag;
  collectionEnabled_ = config.collectionEnabled;
  sdkVersion_ = sdkVersion;
  const internal::HostAppInfo app = internal::queryHostAppInfo();
  appPackage_ = app.package;
  appName_ = app.appName;
  appVersion_ = app.appVersion;
  const internal::DeviceInfo device = internal::queryDeviceInfo();
  // Positional: the order has to match what QoeDeviceInfo expects.
  deviceInfo_ = QoeDeviceInfo{device.model, device.osVersion, device.deviceType, device.cpu, device.gpu};
  installId_ = claimInstallId(app);
  ingestKey_ = ingestKey;
  sharedUrl_->set(config.uploadUrl);
  // Pinned in the same step as it opens: a proxy change that comes in between would replace it.
  urlPinned_ = urlPinned;
  initialized_ = true;
}

void HalvoQoE::setProxyAddress(const std::string& address) {
  const std::string base = withoutTrailingSlashes(address);
  // An empty address, or one of slashes alone, is ignored and the URL already in use stays.
  if (base.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!urlPinned_) sharedUrl_->set(base + kBatchPath);
}

bool HalvoQoE::createRuntime(const std::shared_ptr<QoeExecutor>& executor, std::shared_ptr<QoeHttpUploader>* uploader,
                             std::shared_ptr<QoeRuntime>* runtime) {
  // Held until the runtime has started, so nothing called below may come back to this object's
  // locking methods on this thread; std::mutex does not nest. The URL provider holds the shared
  // URL itself and so does not need this lock.
  std::lock_guard<std::mutex> lock(mutex_);
  if (!initialized_) return false;
  QoeHttpUploaderConfig http;
  http.urlProvider = [url = sharedUrl_] { return url->get(); };
  // Unlike the URL, which is looked up at each call, the key is copied now and stays the same for
  // this uploader's life.
  http.keyProvider = [key = ingestKey_] { return key; };
  http.timeoutMs = 30000;
  http.transport = transport_;
  http.finalSender = finalSender_;
  auto newUploader = std::make_shared<QoeHttpUploader>(std::move(http));

  QoeRuntimeOptions options;
  options.uploadUrl = sharedUrl_->get();
  options.reportIntervalMs = reportIntervalMs_;
  options.uploadIntervalMs = uploadIntervalMs_;
  options.queueCapacity = queueCapacity_;
  options.httpUploaderFlag = httpUploaderFlag_;
  options.collectionEnabled = collectionEnabled_;
  options.appPackage = appPackage_;
  options.appName = appName_;
  options.appVersion = appVersion_;
  options.sdkVersion = sdkVersion_;
  options.ingestKey = ingestKey_;
  options.installIdProvider = [id = installId_] { return id; };
  options.clock = std::make_shared<SystemQoeClock>();
  options.deviceInfoProvider = [device = deviceInfo_] { return device; };
  options.executor = executor;
  options.periodicUpload = true;
  options.acceptWithoutUploadUrl = false;
  options.uploader = newUploader;
  options.remoteSampleProvider = provideRemoteQoeSample;
  std::shared_ptr<QoeRuntime> newRuntime = createQoeRuntime(std::move(options));
  newRuntime->start();
  *uploader = std::move(newUploader);
  *runtime = std::move(newRuntime);
  return true;
}

void HalvoQoE::setTransportsForTesting(std::function<QoeHttpResponse(const QoeHttpRequest&)> transport,
                                       std::function<bool(const QoeHttpRequest&)> finalSender) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An empty function brings the real transport back. Uploaders built earlier hold their own copy
  // and keep it.
  transport_ = transport ? std::move(transport) : performWinHttpRequest;
  finalSender_ = finalSender ? std::move(finalSender) : postWinHttpAsync;
}

void HalvoQoE::resetForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  initialized_ = false;
  urlPinned_ = false;
  ingestKey_.clear();
  sharedUrl_->set("");
}

QoePipeline::~QoePipeline() { shutdown(); }

void QoePipeline::start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (released_) return;
  if (!executor_) executor_ = std::make_shared<QoeThreadExecutor>();
  // On failure runtime_ stays null but the executor is kept, so a later start() tries again and
  // reuses it.
  if (!runtime_) HalvoQoE::instance().createRuntime(executor_, &uploader_, &runtime_);
}

void QoePipeline::flushAndWait() {
  std::shared_ptr<QoeThreadExecutor> executor;
  std::shared_ptr<QoeHttpUploader> uploader;
  std::shared_ptr<QoeRuntime> runtime;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A flush has to come before shutdown(); afterwards it returns here and sends nothing.
    if (released_) return;
    // The copies keep the objects alive if shutdown() runs meanwhile. The lock is freed before the
    // wait, so executor tasks can use this pipeline without a deadlock.
    executor = executor_;
    uploader = uploader_;
    runtime = runtime_;
  }
  if (!executor || !uploader || !runtime) return;
  auto promise = std::make_shared<std::promise<void>>();
  std::future<void> done = promise->get_future();
  // The wait covers handing the batches over, not the server's answers, because sendFinal() does
  // not wait for a response.
  executor->post([promise, uploader, runtime] {
    for (const std::string& payload : runtime->drainPendingBatches()) uploader->sendFinal(payload);
    promise->set_value();
  });
  // A dropped task abandons the promise, which also ends the wait.
  promise.reset();
  try {
    done.get();
  } catch (const std::future_error&) {
  }
}

void QoePipeline::shutdown() {
  std::shared_ptr<QoeThreadExecutor> executor;
  std::shared_ptr<QoeHttpUploader> uploader;
  std::shared_ptr<QoeRuntime> runtime;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (released_) return;
    // Set in the same locked step that empties the members: a second call, the destructor's
    // included, finds nothing to do, and start() cannot build a new runtime.
    released_ = true;
    executor = std::move(executor_);
    uploader = std::move(uploader_);
    runtime = std::move(runtime_);
  }
  // Done without the lock, because uploader->stop() joins a worker whose callbacks may call this
  // pipeline. The runtime goes first, while the executor and uploader it was built with still
  // work.
  if (runtime) runtime->release();
  if (executor) executor->stop();
  if (uploader) uploader->stop();
}

int64_t QoePipeline::reportIntervalMs() const {
  std::shared_ptr<QoeRuntime> runtime;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    runtime = runtime_;
  }
  // Before a successful start() and after shutdown() the answer is 5000, the same as the default
  // in QoeFacadeConfig.
  return runtime ? runtime->reportIntervalMs() : 5000;
}

int64_t QoePipeline::sampleIntervalMs() const {
  std::shared_ptr<QoeRuntime> runtime;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    runtime = runtime_;
  }
  // Without a runtime the caller still gets a usable period of one minute rather than 0.
  return runtime ? runtime->effectivePolicy().sampleIntervalMs : 60000;
}

int64_t QoePipeline::vodCheckpointMs() const {
  std::shared_ptr<QoeRuntime> runtime;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    runtime = runtime_;
  }
  return runtime ? runtime->effectivePolicy().vodCheckpointMs : 300000;
}

std::shared_ptr<QoeScheduledHandle> QoePipeline::schedule(uint64_t delayMs, std::function<void()> task) {
  std::shared_ptr<QoeThreadExecutor> executor;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    executor = executor_;
  }
  if (!executor) return nullptr;
  // A plain cast would turn a huge delay negative: UINT64_MAX would become -1. Capped, it stays
  // the longest possible delay.
  const int64_t delay = delayMs > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(delayMs);
  return executor->schedule(delay, std::move(task));
}

std::shared_ptr<QoeSessionManager> QoePipeline::sessionManager() const {
  std::shared_ptr<QoeRuntime> runtime;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    runtime = runtime_;
  }
  if (!runtime) return nullptr;
  // The aliasing constructor: the result points at the manager but owns a share of the runtime, so
  // the manager cannot vanish while a caller holds it.
  return std::shared_ptr<QoeSessionManager>(runtime, runtime->sessionManager());
}

bool QoePipeline::hasExecutor() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return executor_ != nullptr;
}

}  // namespace halvo::qoe
