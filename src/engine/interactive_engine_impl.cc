/*
 * Constructs the engine, initializes it and tears it down, and turns device failures into state
 * events. initialize() settles the audio source, logging, the signaling address, the executors,
 * the pull edge and the devices in that order, all under lifecycleMutex_, and sets initialized_
 * last. Address lookups that fail do not fail initialize(): signaling falls back to the configured
 * URL and the pull edge stays empty. The camera and microphone listeners do their work on the
 * control queue, where they report to every connection.
 */
#include "engine/interactive_engine_impl.h"

#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "diagnostics/crash_reporter.h"
#include "engine/engine_media_factories.h"
#include "rtc_base/logging.h"
#include "runtime/internal_config.h"
#include "streaming/manager/streaming_manager_impl.h"
#include "tarvik/tarvik_manager.h"

namespace halvo {
namespace {

constexpr char kSdkVersion[] = "1.0.0";
constexpr int kDefaultPullPort = 3100;
constexpr int kDefaultLogSizeMb = 5;

// Folder of the running program; empty when it cannot be told.
std::string programDirectory() {
  char path[4096];
  // readlink adds no terminating zero, so the text is built from the returned length. Zero or -1
  // gives an empty result.
  const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (length <= 0) return {};
  const std::string text(path, static_cast<size_t>(length));
  // "/opt/app/demo" gives "/opt/app". A program directly under the root gives an empty string,
  // which the caller treats like an unknown folder.
  const size_t slash = text.find_last_of("/\\");
  return slash == std::string::npos ? std::string() : text.substr(0, slash);
}

// Every folder along the path; existing ones are fine.
void makeDirectories(const std::string& dir) {
  // Starts at 1 to skip a leading slash: for "/a/b/c" the loop makes "/a" and "/a/b", and the call
  // after it makes the last folder. Results are ignored, so the caller learns nothing of a failure
  // here.
  for (size_t i = 1; i < dir.size(); ++i) {
    if (dir[i] == '/') mkdir(dir.substr(0, i).c_str(), 0755);
  }
  mkdir(dir.c_str(), 0755);
}

// Any value other than the two named ones, the empty string included, selects the microphone.
AudioSourceType audioSourceFromConfig(const std::string& value) {
  if (value == "desktop") return AUDIO_SOURCE_LOOPBACK;
  if (value == "mixed") return AUDIO_SOURCE_MIXED;
  return AUDIO_SOURCE_MICROPHONE;
}

}  // namespace

std::unique_ptr<IInteractiveEngine> createInteractiveEngine() {
  return std::make_unique<InteractiveEngineImpl>();
}

const char* getSdkVersion() { return kSdkVersion; }

// The adjacent literals are joined at compile time, so the pointer stays valid for the whole run;
// the date and time are those at which this source was compiled.
const char* getSdkBuildInfo() { return "Halvo Interactive SDK 1.0.0 (" __DATE__ " " __TIME__ ")"; }

InteractiveEngineImpl::InteractiveEngineImpl()
    : statsTargets_(std::make_shared<const StatsTargets>()),
      engineSlot_(HandlerSlot::makeState()) {
  // Hands out this object's address, so it is done in the body, after every member has been
  // constructed. The token is what the destructor needs to take the registration back.
  audioSinkToken_ = internal::AudioDeviceSelection::instance().registerSink(this);
  {
    // The default connection exists from construction on, before any join. The session is built
    // first, so the lock covers just the map entry.
    auto connection = std::make_shared<ChannelSession>(defaultConnectionId_);
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    connections_[defaultConnectionId_] = std::move(connection);
  }
  // The engine's own defaults, below the encoder type's.
  videoConfig_.width = 640;
  // Size, rate and bitrate here match the starting values of targetWidth_, targetHeight_,
  // targetFrameRate_ and targetBitrate_; change them together. The figures also come in pairs that
  // must agree: 1200000 bits per second beside 1200 kbps, 500000 beside 500.
  videoConfig_.height = 360;
  videoConfig_.frameRate = 20;
  videoConfig_.bitrate = kDefaultTargetBitrate;
  videoConfig_.maxBitrate = kDefaultTargetBitrate;
  videoConfig_.maxBitrateKbps = kDefaultTargetBitrate / 1000;
  videoConfig_.minBitrate = 500000;
  videoConfig_.minBitrateKbps = 500;
  RTC_LOG(LS_INFO) << "InteractiveEngineImpl created (video default " << videoConfig_.width << "x"
                   << videoConfig_.height << "@" << videoConfig_.frameRate << " max "
                   << videoConfig_.maxBitrateKbps << "kbps)";
}

InteractiveEngineImpl::~InteractiveEngineImpl() {
  RTC_LOG(LS_INFO) << "InteractiveEngineImpl destroying";
  // Comes before release(), so that the device selection no longer has this engine registered
  // while its parts are being taken down.
  internal::AudioDeviceSelection::instance().unregisterSink(audioSinkToken_);
  release();
  // What release() leaves to an engine that was never initialized but still ran a ticker or
  // built a context.
  stopDurationTicker();
  releaseWebRtcContext();
}

int InteractiveEngineImpl::initialize(const EngineConfig& config) {
  // Held to the end of the method, network lookups included. resolvedSignalingUrl() and pullEdge()
  // take the same non-recursive mutex: other threads wait in them meanwhile, and calling them from
  // here would deadlock.
  std::lock_guard<std::mutex> lock(lifecycleMutex_);
  // A second call changes nothing; config_ is not written until this check has passed.
  if (initialized_.load()) {
    RTC_LOG(LS_WARNING) << "Engine already initialized";
    return ERR_ALREADY_INITIALIZED;
  }
  RTC_LOG(LS_INFO) << "Initializing engine with appId: " << config.appId;
  config_ = config;

  // A value in the internal config wins over what setAudioSourceType stored earlier; without one
  // the stored type stays. An unrecognised value also counts and selects the microphone.
  if (const std::optional<std::string> sources = InternalConfig::instance().getAudioSources()) {
    const AudioSourceType mapped = audioSourceFromConfig(*sources);
    const AudioSourceType current = audioSourceType_.load();
    if (mapped != current) {
      RTC_LOG(LS_WARNING) << "internal config [audio].sources override: " << audioSourceTypeName(current)
                          << " -> " << audioSourceTypeName(mapped) << " (" << *sources << ")";
    }
    audioSourceType_.store(mapped);
  }

  LogManager::instance().setLogToStderr(true);

  std::string logDir = config_.logDir;
  // Folders are created only for the default place beside the program; a directory given by the
  // application is used as it is. When neither is known, both file logging and the crash reporter
  // are left out.
  if (logDir.empty()) {
    const std::string program = programDirectory();
    if (!program.empty()) {
      logDir = program + "/logs";
      makeDirectories(logDir);
    }
  }
  if (!logDir.empty()) {
    const int limit = config_.logMaxSizeMb < 1 ? kDefaultLogSizeMb : config_.logMaxSizeMb;
    if (LogManager::instance().initFileLogging(logDir, limit)) {
      RTC_LOG(LS_INFO) << "File logging enabled: directory=" << logDir << ", maxSize=" << limit << "MB";
    } else {
      RTC_LOG(LS_WARNING) << "Failed to initialize file logging at: " << logDir;
    }
    // Installed even when file logging could not be started.
    diagnostics::CrashReporter::installOnce(logDir);
  }

  std::string signalingUrl = config_.signalingUrl;
  signalingResolutionFailed_ = false;
  // Needs both the switch and a route name; otherwise the configured URL is used without a lookup
  // and is not marked as failed.
  if (config_.tarvikEnabled != 0 && !config_.tarvikRsName.empty()) {
    RTC_LOG(LS_INFO) << "Tarvik enabled, resolving signaling URL with rsName: " << config_.tarvikRsName;
    std::string resolved;
    // Resolves into a separate string, so a failed lookup leaves the configured URL in
    // signalingUrl.
    if (resolveSignalingUrl(config_, &resolved)) {
      signalingUrl = resolved;
    } else {
      RTC_LOG(LS_WARNING) << "Tarvik signaling resolution failed, falling back to configured URL: "
                          << config_.signalingUrl << " (will retry on next join)";
      signalingResolutionFailed_ = true;
    }
  }

  // Executors survive release() and start again here.
  if (!controlExecutor_.load()) controlExecutor_.store(internal::Executor::create("engine_ctrl", 0));
  if (!callbackExecutor_.load()) callbackExecutor_.store(internal::Executor::create("engine_cb", 0));
  if (!inputExecutor_.load()) inputExecutor_.store(internal::Executor::create("engine_input", 1));
  // Starts the executors just made as well as those kept, stopped, from an earlier run.
  for (const auto& executor : {controlExecutor_.load(), callbackExecutor_.load(), inputExecutor_.load()}) {
    if (executor) executor->start();
  }

  resolvedSignalingUrl_ = signalingUrl;

  InternalConfig& internalConfig = InternalConfig::instance();
  int pullPort = internalConfig.getHttpPort("pull");
  if (pullPort < 1) pullPort = kDefaultPullPort;
  // Cleared first, so that a value from an earlier initialize() cannot survive when the steps
  // below find no edge.
  pullEdge_.clear();
  const std::string pullHost = internalConfig.getServerString("pull", "host").value_or("");
  const std::string pullDomain = internalConfig.getServerString("pull", "domain").value_or("");
  // A configured host wins and skips the lookup by domain. Example: host "edge1" without a usable
  // port gives "edge1:3100".
  if (!pullHost.empty()) {
    pullEdge_ = pullHost + ":" + std::to_string(pullPort);
    RTC_LOG(LS_WARNING) << "internal config pull.host override = " << pullEdge_ << "(测试用;正常路径是 node-ip 解析)";
  } else if (!pullDomain.empty()) {
    internal::TarvikManager& tarvik = internal::TarvikManager::instance();
    if (config_.tarvikRsName.empty()) {
      RTC_LOG(LS_WARNING) << "拉流边缘没解析:EngineConfig.tarvikRsName 是空的(业务层要给)。会议订阅会退而借参与者 playUrl 的前缀";
    } else if (!tarvik.hasProxyAddress()) {
      RTC_LOG(LS_WARNING) << "没设 proxy 地址,拉流边缘解析不了 —— 会议订阅会退而借参与者 playUrl 的前缀";
    } else {
      std::string node;
      // The lookup counts only when it succeeds and also names a node; anything else leaves
      // pullEdge_ empty.
      if (tarvik.getPusherIP(config_.tarvikRsName, "RTC", &node, nullptr, pullDomain) && !node.empty()) {
        // The port is added only to a node that has none: "node1" becomes "node1:3100", while
        // "node1:8080" stays as it is.
        if (node.find(':') == std::string::npos) node += ":" + std::to_string(pullPort);
        pullEdge_ = node;
        RTC_LOG(LS_INFO) << "拉流边缘 node-ip 解析: vhost=" << pullDomain << " -> " << pullEdge_;
      } else {
        RTC_LOG(LS_WARNING) << "拉流边缘 node-ip 解析失败(vhost=" << pullDomain
                            << ") —— 会议订阅会退而借参与者 playUrl 的前缀";
      }
    }
  } else {
    RTC_LOG(LS_WARNING) << "拉流边缘没解析:halvo_sdk_internal.json 的 pull 段没有 domain。会议订阅会退而借参与者 playUrl 的前缀";
  }

  cameraCapturer_ = internal::engineMediaFactories().createCamera();
  if (cameraCapturer_) {
    // The callback captures this object without owning it. It is installed only when the factory
    // returned a camera; having none is no error.
    cameraCapturer_->setErrorCallback(
        [this](int code, const std::string& message) { onCameraFailure(code, message); });
  }
  desktopAudioDevice_ = createDesktopAudioDevice();

  if (ConnectionRef connection = defaultChannel()) connection->callState->reset();

  // Set last, because isInitialized() reads it without the lock: whoever sees true finds the steps
  // above finished.
  initialized_.store(true);
  RTC_LOG(LS_INFO) << "Engine initialized successfully";
  return ERR_OK;
}

std::string InteractiveEngineImpl::resolvedSignalingUrl() {
  std::lock_guard<std::mutex> lock(lifecycleMutex_);
  return resolvedSignalingUrl_;
}

std::string InteractiveEngineImpl::pullEdge() {
  std::lock_guard<std::mutex> lock(lifecycleMutex_);
  return pullEdge_;
}

bool InteractiveEngineImpl::resolveSignalingUrl(const EngineConfig& config, std::string* url) {
  internal::TarvikManager& tarvik = internal::TarvikManager::instance();
  if (!tarvik.hasProxyAddress()) {
    RTC_LOG(LS_WARNING) << "Tarvik proxy address not set — App must call halvo_set_proxy_address() "
                           "before signaling. Skipping Tarvik.";
    return false;
  }
  std::string node;
  if (!tarvik.getPusherIP(config.tarvikRsName, "SIGNALING", &node, nullptr, "")) return false;
  *url = "ws://" + node + "/ws/signaling";
  RTC_LOG(LS_INFO) << "Tarvik resolved signaling URL: " << *url;
  return true;
}

// Takes no lock; the four atomics are read one after another, not as one unit.
InteractiveEngineImpl::VideoSettings InteractiveEngineImpl::videoSettings() const {
  return VideoSettings{targetBitrate_.load(), targetWidth_.load(), targetHeight_.load(),
                       targetFrameRate_.load()};
}

void InteractiveEngineImpl::setAudioSourceType(AudioSourceType type) {
  const AudioSourceType current = audioSourceType_.load();
  if (type == current) return;
  // The warning does not stop the change: the new type is stored either way. The test looks at
  // webrtcFactoryReady_, not at initialized_.
  if (webrtcFactoryReady_.load()) {
    RTC_LOG(LS_WARNING) << "setAudioSourceType called after initialize(); it only takes effect before "
                           "the engine is initialized";
  }
  audioSourceType_.store(type);
  RTC_LOG(LS_INFO) << "Audio source type -> " << audioSourceTypeName(type);
}

void InteractiveEngineImpl::onCameraFailure(int code, const std::string& message) {
  // Posting moves the work off the reporting thread. The mutex is taken inside the task, so a
  // failure reported while initialize() holds it does not block the reporter. Code and message are
  // copied, as the task outlives this call.
  postToControlQueue([this, code, message] {
    RTC_LOG(LS_ERROR) << "Camera capture failed: " << message;
    // Code 2 means busy and 3 no permission; every other code becomes a general capture failure.
    const int reason = code == 2   ? LOCAL_VIDEO_REASON_DEVICE_BUSY
                       : code == 3 ? LOCAL_VIDEO_REASON_NO_PERMISSION
                                   : LOCAL_VIDEO_REASON_CAPTURE_FAILURE;
    std::lock_guard<std::mutex> lock(lifecycleMutex_);
    // The running flag is cleared even when the camera is switched off; only the state events
    // depend on the switch.
    engineCameraRunning_ = false;
    if (!cameraEnabled_.load()) return;
    for (const ConnectionRef& connection : channelSessions()) {
      setLocalVideoState(connection, LOCAL_VIDEO_STATE_FAILED, reason);
    }
  });
}

void InteractiveEngineImpl::onMicrophoneFailure(int code, const std::string& message) {
  postToControlQueue([this, code, message] {
    const bool failed = code != 0;
    // Stands for every code not named below. Code 0 is a recovery and the one value that reports
    // NORMAL; all others report UNAVAILABLE, 4 and 6 with a reason of their own.
    int reason = LOCAL_AUDIO_REASON_INTERNAL;
    if (code == 0) reason = LOCAL_AUDIO_REASON_RECOVERED;
    if (code == 4) reason = LOCAL_AUDIO_REASON_OCCUPIED_BY_OTHER_APP;
    if (code == 6) reason = LOCAL_AUDIO_REASON_NO_PERMISSION;
    RTC_LOG(LS_WARNING) << "Local audio " << (failed ? "UNAVAILABLE" : "recovered") << ": " << message;
    // Unlike the camera listener, this one reports whether or not the device is switched on, and
    // takes no lifecycle lock because it changes no engine field itself.
    for (const ConnectionRef& connection : channelSessions()) {
      setLocalAudioState(connection, failed ? LOCAL_AUDIO_STATE_UNAVAILABLE : LOCAL_AUDIO_STATE_NORMAL,
                         reason);
    }
  });
}

}  // namespace halvo
