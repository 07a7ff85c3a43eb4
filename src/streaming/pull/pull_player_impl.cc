/*
 * Plays one stream at a time: a start turns the given address or the stored config into a target
 * URL, builds a preview player and runs a puller that feeds both the preview and the app's
 * listener. A switch buffers a second puller behind the first and swaps the two at its first video
 * frame. mutex_ guards the pullers, the preview and the config; where volumeMutex_ is held as
 * well, mutex_ is taken first. The normal stop and release paths work on pullers outside mutex_,
 * because stopping joins their threads. initialize must come before a start, and again after
 * release.
 */
#include "streaming/pull/pull_player_impl.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <utility>
#include <vector>

#include "libyuv/convert.h"
#include "rtc_base/logging.h"
#include "runtime/internal_config.h"
#include "streaming/rtmp/external_rtmp_route_resolver.h"
#include "streaming/manager/stream_url.h"
#include "streaming/video/frame_crypto.h"
#include "streaming/whep/whep_puller.h"
#include "tarvik/tarvik_manager.h"

#define PLAYER_LOG(sev) RTC_LOG(sev) << "PullPlayerImpl: "

namespace halvo {

// The empty bodies let a listener override just the events it cares about. Copying does nothing
// because the base holds no state that these bodies would have to carry over.
IPullListener::IPullListener() = default;
IPullListener::IPullListener(const IPullListener&) {}
IPullListener& IPullListener::operator=(const IPullListener&) { return *this; }
IPullListener::~IPullListener() = default;
void IPullListener::onPullStats(const StreamingStats&) {}
void IPullListener::onFirstVideoFrame(int, int) {}
void IPullListener::onFirstAudioFrame(int, int) {}
void IPullListener::onBufferingStateChanged(bool) {}
void IPullListener::onLoopComplete(int64_t, int64_t, int64_t) {}
void IPullListener::onSeekComplete(int64_t, int, const std::string&) {}
void IPullListener::onReconnectStateChanged(const ReconnectInfo&, const std::string&) {}
void IPullListener::onPlaybackFinished(int64_t, int64_t, bool) {}
void IPullListener::onPlaybackStallStateChanged(bool, const std::string&) {}
void IPullListener::onFrameCatchingStart(double) {}
void IPullListener::onFrameCatchingEnd() {}
void IPullListener::onVideoSizeChanged(int, int, int, int, int) {}
void IPullListener::onVideoFrame(int, int, const uint8_t*, int, const uint8_t*, int, const uint8_t*, int, int64_t,
                                 int) {}
void IPullListener::onAudioFrame(const int16_t*, int, int, int, int64_t) {}
// A listener that returns false is skipped in deliverVideoFrame before any pixel conversion, which
// saves that work on each frame.
bool IPullListener::wantsVideoFrames() const { return true; }

IPullPlayer::IPullPlayer() = default;
IPullPlayer::IPullPlayer(const IPullPlayer&) {}
IPullPlayer& IPullPlayer::operator=(const IPullPlayer&) { return *this; }
IPullPlayer::~IPullPlayer() = default;
// Fallbacks for players without a feature: actions report ERR_NOT_SUPPORTED or do nothing, and
// positions and durations answer -1 for unknown, which stays distinct from a real position of 0.
ErrorCode IPullPlayer::switchUrl(const std::string&, int64_t) { return ERR_NOT_SUPPORTED; }
void IPullPlayer::setStartPositionMs(int64_t) {}
void IPullPlayer::debugTriggerRebuild() {}
void IPullPlayer::setReconnectPolicy(int, int64_t) {}
int IPullPlayer::reconnectCount() const { return 0; }
int64_t IPullPlayer::reconnectIntervalMs() const { return 0; }
void IPullPlayer::setLoopEnabled(bool) {}
bool IPullPlayer::isLoopEnabled() const { return false; }
void IPullPlayer::setPaused(bool) {}
bool IPullPlayer::isPaused() const { return false; }
void IPullPlayer::seekTo(int64_t, bool) {}
std::vector<HlsQuality> IPullPlayer::hlsQualities() const { return {}; }
HlsQualityStatus IPullPlayer::hlsQualityStatus() const { return HlsQualityStatus(); }
ErrorCode IPullPlayer::selectHlsQuality(int) { return ERR_NOT_SUPPORTED; }
int64_t IPullPlayer::positionMs() const { return -1; }
int64_t IPullPlayer::durationMs() const { return -1; }

std::unique_ptr<IPullPlayer> IPullPlayer::create() { return std::make_unique<internal::PullPlayerImpl>(); }

namespace internal {
namespace {

// Entries are lower case and have no dot, because isVodUrl compares them with a lowered extension
// cut off after the dot. An entry in another form would never match.
const char* const kVodExtensions[] = {"aac", "asf",  "wmv", "wma", "avi", "flac", "flv", "f4v", "m3u8", "mkv",
                                      "mka", "webm", "mov", "mp4", "m4v", "m4a",  "3gp", "mp3", "mpg",  "mpeg",
                                      "vob", "ts",   "m2ts", "mts", "m1v", "m2v",  "ogg", "ogv", "oga",  "wav"};

std::string lower(std::string text) {
  // The cast to unsigned char is required: std::tolower has undefined behaviour for negative
  // values, which a plain char can hold for bytes outside ASCII.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Log lines pass URLs through here because the query can carry stream tokens and signatures.
std::string withoutQuery(const std::string& url) {
  const size_t query = url.find('?');
  return query == std::string::npos ? url : url.substr(0, query);
}

std::string first80(const std::string& url) { return withoutQuery(url).substr(0, 80); }

// Looks at the shape only: four groups of one to three digits split by dots. "1.2.3" fails with
// three groups, and "1.2.3." fails because its fourth group is empty. buildPullUrl uses the answer
// as its last hint about the kind of node.
bool isDottedIpv4(const std::string& host) {
  int parts = 0;
  size_t start = 0;
  while (true) {
    const size_t dot = host.find('.', start);
    const std::string part = host.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (part.empty() || part.size() > 3 ||
        !std::all_of(part.begin(), part.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
      return false;
    }
    ++parts;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

// A decimal port, or -1 when the text is not one.
int parsePort(const std::string& text) {
  // Five digits at most keep the value at 99999 or below, so atoi cannot overflow. The check below
  // then turns 70000 into -1, while 65535 is accepted.
  if (text.empty() || text.size() > 5 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    return -1;
  }
  const int port = std::atoi(text.c_str());
  return port <= 65535 ? port : -1;
}

}  // namespace

// The scheme is compared without regard to case, so "RTMP" counts too. startPull and switchUrl
// rely on this test to keep such addresses on the path that asks for a route.
bool isRtmpUrl(const std::string& url) {
  if (url.size() < 3) return false;
  const size_t separator = url.find("://");
  if (separator == std::string::npos) return false;
  const std::string scheme = lower(url.substr(0, separator));
  return scheme == "rtmp" || scheme == "rtmps";
}

bool isVodUrl(const std::string& url) {
  // The query and fragment go first, so a dot inside them cannot pass for an extension:
  // "live/show.MP4?v=1.2" is judged by "show.MP4" and matches mp4. Without either mark,
  // find_first_of gives npos and the whole text is kept.
  const std::string path = url.substr(0, url.find_first_of("?#"));
  const size_t dot = path.rfind('.');
  const size_t slash = path.find_last_of("/\\");
  // A dot ahead of the last slash belongs to a host or directory. In "v1.mp4/live" the dot is at 2
  // and the slash at 6, so the path has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  const std::string extension = lower(path.substr(dot + 1));
  if (extension.empty()) return false;
  for (const char* entry : kVodExtensions) {
    if (extension == entry) return true;
  }
  return false;
}

// Listens to a second puller while it buffers behind the playing one.
class PullPlayerImpl::PendingSourceEvents final : public IPullerListener {
 public:
  explicit PendingSourceEvents(PullPlayerImpl* player) : player_(player) {}
  void onStateChanged(PullState state, const std::string& message, const PullExtras&) override {
    // Only FAILED ends the attempt. Other states pass without effect, since the source already
    // playing is the one the app hears about.
    if (state == PullState::FAILED) player_->abandonSwitch(message.empty() ? "source failed" : message);
  }
  // An error alone is not final: the puller may still recover, so it is just logged and the app is
  // not told.
  void onError(const StreamingError& error) override {
    RTC_LOG(LS_INFO) << "PullPlayerImpl: pending source error (still trying): " << error.message;
  }
  // The first video frame is the proof that the new source can take over, so the swap happens
  // here, on the thread that delivers the event.
  void onFirstVideoFrame(int width, int height) override { player_->completeSwitch(width, height); }

 private:
  // Not owned. The player owns this listener through pendingEvents_ and so outlives it.
  PullPlayerImpl* const player_;
};

PullPlayerImpl::PullPlayerImpl() { deviceSinkToken_ = AudioDeviceSelection::instance().registerSink(this); }

// Unregistering comes first, so the device selection no longer refers to this object while it is
// taken apart. The retired pullers and the current one are then stopped and released with mutex_
// free.
PullPlayerImpl::~PullPlayerImpl() {
  AudioDeviceSelection::instance().unregisterSink(deviceSinkToken_);
  stopPull();
  tearDownRetired();
  std::shared_ptr<IPuller> puller;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    puller = std::move(puller_);
    initialized_.store(false);
    state_.store(0);
    deliveryEnabled_.store(false);
    listener_.store(nullptr);
  }
  if (puller) puller->release();
  PLAYER_LOG(LS_INFO) << "Released";
  puller.reset();
  // The pending puller's listener holder has a raw pointer to pendingEvents_, so the puller is
  // dropped before the listener it points at.
  pendingPuller_.reset();
  pendingEvents_.reset();
}

// Protocol 0 is RTMP and 1 is WHEP. Any other value gives null, which initialize and switchUrl
// turn into ERR_INTERNAL.
std::unique_ptr<IPuller> PullPlayerImpl::createPuller(int protocol) {
  if (protocol == 0) return createRtmpPuller();
  if (protocol == 1) return createWhepPuller();
  PLAYER_LOG(LS_ERROR) << "Unknown protocol: " << protocol;
  return nullptr;
}

// Gate for the puller events forwarded below. Once stopPull has cleared deliveryEnabled_, events
// still arriving from a puller that is shutting down find no listener here.
IPullListener* PullPlayerImpl::deliverTo() const {
  if (!deliveryEnabled_.load()) return nullptr;
  return listener_.load();
}

// Reads listener_ directly instead of going through deliverTo. startPull begins by stopping, which
// turns delivery off, so a refused address could not be reported the other way.
void PullPlayerImpl::reportError(const std::string& message) {
  if (IPullListener* listener = listener_.load()) {
    StreamingError error;
    error.message = message;
    listener->onError(error);
  }
}

ErrorCode PullPlayerImpl::initialize(const PullConfig& config) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A second call is a success without effect: the new config is ignored until release has cleared
  // the flag.
  if (initialized_.load()) {
    PLAYER_LOG(LS_INFO) << "Already initialized";
    return ERR_OK;
  }
  // The key belongs to setXorKey, not to the config passed in. It is saved across the assignment,
  // so a key set before initialize survives and one inside the argument is dropped.
  const std::string key = config_.xorKey;
  config_ = config;
  config_.xorKey = key;
  // The internal config has the last word on the vhost. This must happen before the puller is
  // initialized, because it is handed config_ as it stands at that moment.
  const std::string domain = InternalConfig::instance().getDomain("pull");
  if (!domain.empty()) {
    PLAYER_LOG(LS_INFO) << "internal config server.domain override = " << domain << " (was " << config_.vhost << ")";
    config_.vhost = domain;
  }
  puller_ = createPuller(config_.protocol);
  if (!puller_) {
    PLAYER_LOG(LS_ERROR) << "Failed to create puller for protocol " << config_.protocol;
    return ERR_INTERNAL;
  }
  if (!puller_->initialize(config_)) {
    PLAYER_LOG(LS_ERROR) << "Failed to initialize puller";
    puller_.reset();
    return ERR_INTERNAL;
  }
  const std::string device = AudioDeviceSelection::instance().playbackDevice();
  if (!device.empty()) puller_->setPlaybackDevice(device);
  // From here on the puller's events reach this object. The lines below replay settings made
  // before a puller existed; those setters could do no more than store the value.
  puller_->listenerHolder()->listener.store(this);
  if (loopEnabled_.load()) puller_->setLoopEnabled(true);
  if (startPositionMs_.load() > 0) puller_->setStartPositionMs(startPositionMs_.load());
  // Negative means not set. When just one half of the policy was given, the other comes from the
  // puller's own value: attempts 5 with interval -1 becomes 5 and whatever interval the puller
  // reports.
  if (reconnectAttempts_.load() >= 0 || reconnectIntervalMs_.load() >= 0) {
    const int attempts = reconnectAttempts_.load() >= 0 ? reconnectAttempts_.load() : puller_->reconnectCount();
    const int64_t interval =
        reconnectIntervalMs_.load() >= 0 ? reconnectIntervalMs_.load() : puller_->reconnectIntervalMs();
    puller_->setReconnectPolicy(attempts, interval);
  }
  initialized_.store(true);
  state_.store(0);
  PLAYER_LOG(LS_INFO) << "Initialized, protocol=" << (config_.protocol == 1 ? "WHEP" : "RTMP")
                      << ", xorKey=" << (config_.xorKey.empty() ? "none" : "set");
  return ERR_OK;
}

// The player can be used again after another initialize. The loop flag, start position, reconnect
// policy, volume and key are kept, but the listener is cleared and has to be set anew.
void PullPlayerImpl::release() {
  stopPull();
  tearDownRetired();
  std::shared_ptr<IPuller> puller;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    puller = std::move(puller_);
    initialized_.store(false);
    state_.store(0);
    deliveryEnabled_.store(false);
    listener_.store(nullptr);
  }
  // Never under the player lock: releasing joins the puller's threads, and a switch hand-over on
  // one of them takes that lock.
  if (puller) puller->release();
  puller.reset();
  PLAYER_LOG(LS_INFO) << "Released";
}

// Picks the source by a fixed priority: third_url from the config, then the url argument, then
// full_url, then the platform stream described by the other fields. The kind decides what
// startPull does next: kExternal needs a confirmed route, kPlatform needs a built URL, and
// kAbsolute is used as given. On refusal neither output is written.
ErrorCode PullPlayerImpl::resolveSourceKind(const std::string& url, PullSourceKind* kind, std::string* address) {
  if (!config_.thirdUrl.empty()) {
    if (!url.empty() && url != config_.thirdUrl) {
      PLAYER_LOG(LS_WARNING) << "both third_url and a startPull(url) were given and they differ — using third_url";
    }
    if (!isRtmpUrl(config_.thirdUrl)) {
      PLAYER_LOG(LS_ERROR) << "third_url must be rtmp:// or rtmps://";
      reportError("third_url must be an rtmp:// or rtmps:// address. Use full_url for VOD/HLS/HTTP content.");
      return ERR_INVALID_ARGUMENT;
    }
    *kind = PullSourceKind::kExternal;
    *address = config_.thirdUrl;
    return ERR_OK;
  }
  if (!url.empty()) {
    if (isRtmpUrl(url)) {
      PLAYER_LOG(LS_INFO) << "startPull(url) is rtmp(s) — treated as third-party. Prefer declaring it via config.third_url.";
      *kind = PullSourceKind::kExternal;
    } else if (isVodUrl(url)) {
      *kind = PullSourceKind::kAbsolute;
    } else {
      PLAYER_LOG(LS_WARNING) << "startPull(url) is neither rtmp(s) nor a supported VOD container — routed to external "
                                "confirmation, which will refuse it";
      *kind = PullSourceKind::kExternal;
    }
    *address = url;
    return ERR_OK;
  }
  if (config_.fullUrl.empty()) {
    *kind = PullSourceKind::kPlatform;
    address->clear();
    return ERR_OK;
  }
  // An absolute address skips route confirmation, so an RTMP address is refused here and has to
  // come through third_url, where the confirmation takes place.
  if (isRtmpUrl(config_.fullUrl)) {
    PLAYER_LOG(LS_ERROR) << "SECURITY: full_url carries an rtmp(s) address. Third-party live streams must be declared "
                            "via third_url so route confirmation cannot be skipped.";
    reportError("full_url cannot carry an rtmp:// address. Use third_url for third-party live streams.");
    return ERR_INVALID_ARGUMENT;
  }
  *kind = PullSourceKind::kAbsolute;
  *address = config_.fullUrl;
  return ERR_OK;
}

// Works in three steps: find the node's host and port, decide whether it speaks the nginx or the
// ZLM style, then assemble the path and query for that style. Failure is reported through the
// result: an empty url when no host is found, or badNodePort when the lookup gave an unusable
// port. Reads config_, so the caller holds mutex_.
PullTarget PullPlayerImpl::buildPullUrl() {
  PullTarget target;
  const bool whep = config_.protocol == 1;
  PLAYER_LOG(LS_INFO) << "buildPullUrl - useLocalServer=" << (config_.useLocalServer ? 1 : 0)
                      << ", host=" << config_.host << ", port=" << config_.port
                      << ", fullUrl=" << (config_.fullUrl.empty() ? "(none)" : withoutQuery(config_.fullUrl));
  InternalConfig& internal = InternalConfig::instance();
  std::string hostText = config_.host;
  // A host from the internal config replaces the configured one, and since hostText is then no
  // longer empty, it also prevents the node lookup below.
  if (std::optional<std::string> overrideHost = internal.getServerString("pull", "host")) {
    if (!overrideHost->empty()) {
      PLAYER_LOG(LS_INFO) << "internal config server.host override = " << *overrideHost;
      hostText = *overrideHost;
    }
  }
  const std::string nodeType = internal.getNodeType("pull");
  std::string nodeHost;
  int nodePort = 0;
  bool resolved = false;
  // The lookup runs only if no host is known and no local server is asked for. When it yields
  // nothing, hostText is still empty and the function returns without a url.
  if (!config_.useLocalServer && hostText.empty()) {
    TarvikManager& proxy = TarvikManager::instance();
    if (!proxy.hasProxyAddress()) {
      PLAYER_LOG(LS_WARNING) << "buildPullUrl - no proxy address set, App must call halvo_set_proxy_address() OR "
                                "provide config.host directly";
    } else if (config_.rsName.empty()) {
      PLAYER_LOG(LS_WARNING) << "buildPullUrl - rsName empty, cannot route node-ip lookup";
    } else {
      PLAYER_LOG(LS_INFO) << "buildPullUrl - resolving node IP via proxy, rsName=" << config_.rsName;
      std::string nodeIp;
      std::string nodeSource;
      if (proxy.getPusherIP(config_.rsName, whep ? "RTC" : "RTMP", &nodeIp, &nodeSource, config_.vhost)) {
        const size_t colon = nodeIp.find(':');
        // The answer is either a bare host or host:port. Without a colon the port falls back to 80
        // for WHEP and 1935 for RTMP; with ":8080" it becomes 8080.
        const int port = colon == std::string::npos ? (whep ? 80 : 1935) : parsePort(nodeIp.substr(colon + 1));
        if (port < 0) {
          // Not a failed lookup but a broken answer: the start fails as an internal error.
          PLAYER_LOG(LS_ERROR) << "buildPullUrl - node-ip answered a port that is not a number";
          target.badNodePort = true;
          return target;
        }
        // With no colon, npos as the length keeps the whole text as the host.
        nodeHost = nodeIp.substr(0, colon);
        nodePort = port;
        target.nodeSource = nodeSource;
        resolved = true;
        PLAYER_LOG(LS_INFO) << "buildPullUrl - node-ip resolved, IP=" << nodeHost << ":" << nodePort
                            << " node_source=" << (nodeSource.empty() ? "(unset)" : nodeSource);
      }
      if (!resolved) PLAYER_LOG(LS_ERROR) << "buildPullUrl - node-ip lookup failed";
    }
  }
  if (!resolved) {
    if (hostText.empty()) {
      PLAYER_LOG(LS_ERROR) << "buildPullUrl - host is empty";
      return target;
    }
    // A port written into the host text is cut off and not used. The port comes from the internal
    // config for WHEP, with 80 when that is below 1, and from config_.port for RTMP.
    nodeHost = hostText.substr(0, hostText.find(':'));
    if (whep) {
      const int httpPort = internal.getHttpPort("pull");
      nodePort = httpPort < 1 ? 80 : httpPort;
    } else {
      nodePort = config_.port;
    }
  }
  bool nginx;
  // The strongest evidence wins: what the lookup said about the node, then the configured node
  // type, then a complete time and token pair, which only the nginx style uses. With none of
  // these, a host name is taken for nginx and a dotted address for ZLM.
  const std::string source = lower(target.nodeSource);
  const std::string type = lower(nodeType);
  if (source == "nginx") {
    nginx = true;
  } else if (source == "zlm" || source == "zlmediakit" || source == "origin") {
    nginx = false;
  } else if (type == "nginx") {
    nginx = true;
  } else if (type == "zlm" || type == "zlmediakit") {
    nginx = false;
  } else if (!config_.authTime.empty() && !config_.authToken.empty()) {
    nginx = true;
  } else {
    nginx = !isDottedIpv4(nodeHost);
  }
  std::string t = config_.authTime;
  std::string sig = config_.authToken;
  if (nginx) {
    const std::string key = internal.getServerKey("pull");
    if (!key.empty()) {
      std::string expiry;
      std::string digest;
      // A server key replaces both configured values together, because the digest is computed for
      // this expiry and would not match another one. If the computation fails, the configured pair
      // stays.
      if (computeNginxAuth(config_.stream, key, internal.getExpireSeconds("pull"), &expiry, &digest)) {
        t = expiry;
        sig = digest;
        PLAYER_LOG(LS_INFO) << "nginx auth computed from server.key t=" << t;
      }
    }
    // A node that signs without a key of ours: the stream token carries the expiry and the digest.
    if ((t.empty() || sig.empty()) && !config_.token.empty()) {
      std::string expiry;
      std::string digest;
      if (decodeStreamToken(config_.token, expiry, digest)) {
        // Just the missing half is filled in, so a value that is already configured or computed is
        // not overwritten by the token.
        if (t.empty()) t = expiry;
        if (sig.empty()) sig = digest;
        PLAYER_LOG(LS_INFO) << "nginx auth taken from the stream token t=" << t;
      }
    }
  }
  std::vector<std::string> query;
  if (whep) {
    const bool https = nodePort == 443 || nodePort == 8443;
    target.url = std::string(https ? "https://" : "http://") + nodeHost;
    if (nodePort != 80 && nodePort != 443) target.url += ":" + std::to_string(nodePort);
    // The ZLM style names app and stream in the query and sends the stream token. The nginx style
    // puts them in the path and signs with t and the digest, although that parameter is also
    // called token.
    if (!nginx) {
      target.url += "/index/api/whep";
      if (!config_.app.empty()) query.push_back("app=" + config_.app);
      if (!config_.stream.empty()) query.push_back("stream=" + config_.stream);
      if (!config_.vhost.empty() && !config_.useLocalServer) query.push_back("vhost=" + config_.vhost);
      if (!config_.token.empty()) query.push_back("token=" + config_.token);
    } else {
      target.url += "/whep";
      if (!config_.app.empty()) target.url += "/" + config_.app;
      if (!config_.stream.empty()) target.url += "/" + config_.stream;
      if (!t.empty()) query.push_back("t=" + t);
      if (!sig.empty()) query.push_back("token=" + sig);
    }
  } else {
    target.url = "rtmp://" + nodeHost;
    if (nodePort > 0) target.url += ":" + std::to_string(nodePort);
    if (!config_.app.empty()) target.url += "/" + config_.app;
    if (!config_.stream.empty()) target.url += "/" + config_.stream;
    if (nginx) {
      if (!t.empty()) query.push_back("t=" + t);
      if (!sig.empty()) query.push_back("token=" + sig);
      if (!config_.vhost.empty() && !config_.app.empty()) {
        // The URL names the node to connect to, while tcUrl names the vhost the stream belongs to.
        // Without it the node would see its own address in place of the vhost.
        target.tcUrl = "rtmp://" + config_.vhost + "/" + config_.app;
      } else {
        PLAYER_LOG(LS_INFO) << "nginx-rtmp pull without vhost/app — tcUrl skipped";
      }
    } else if (!config_.useLocalServer) {
      if (!config_.vhost.empty()) query.push_back("vhost=" + config_.vhost);
      if (!config_.token.empty()) query.push_back("token=" + config_.token);
    }
  }
  if (!query.empty()) {
    target.url += "?";
    // No separator goes before the first item, so "app=a" and "stream=b" become "?app=a&stream=b".
    for (size_t i = 0; i < query.size(); ++i) target.url += (i == 0 ? "" : "&") + query[i];
  }
  PLAYER_LOG(LS_INFO) << "buildPullUrl result url=" << withoutQuery(target.url)
                      << " tcUrl=" << (target.tcUrl.empty() ? "(default)" : target.tcUrl)
                      << " nodeSource=" << (target.nodeSource.empty() ? "(ZLM)" : target.nodeSource);
  return target;
}

// Asks the routing service how a third-party address may be played and fills the target from its
// answer. Every path other than a valid answer returns an error, so startPull never falls back to
// the raw address on its own.
ErrorCode PullPlayerImpl::confirmExternalRoute(const std::string& address, PullTarget* target) {
  RtmpUrlParts parts;
  if (!parseRtmpUrl(address, &parts)) {
    PLAYER_LOG(LS_ERROR) << "External address is not a parseable rtmp(s) URL";
    reportError("Only rtmp:// and rtmps:// addresses can be played as third-party streams. Configure other "
                "protocols via PullConfig.");
    return ERR_INVALID_ARGUMENT;
  }
  std::string proxy = TarvikManager::instance().proxyAddress();
  if (proxy.empty()) {
    PLAYER_LOG(LS_WARNING) << "Proxy not initialized";
    PLAYER_LOG(LS_ERROR) << "Third-party stream rejected — routing service not initialized";
    reportError("Third-party stream rejected: routing service unavailable. Call halvo_set_proxy_address() before "
                "playing third-party streams.");
    return ERR_INTERNAL;
  }
  // Each request takes a new number. If the counter has moved on by the time the answer is in,
  // that answer belongs to an outdated request and is dropped without telling the listener.
  const int generation = ++routeRequestGeneration_;
  PLAYER_LOG(LS_INFO) << "Requesting route confirmation for " << parts.scheme << "://" << parts.host << ":"
                      << parts.port;
  RouteDecision decision;
  std::string error;
  const ExternalRouteResolver& identity = ExternalRouteResolver::instance();
  ExternalRouteResolver::confirmRoute(proxy, parts, identity.sdkChannel(), identity.installId(), identity.appPackage(),
                                      identity.platform(), identity.sdkVersion(),
                                      [&](const RouteDecision& answer, const std::string& failure) {
                                        decision = answer;
                                        error = failure;
                                      });
  if (generation != routeRequestGeneration_) {
    PLAYER_LOG(LS_INFO) << "Discarding stale route response, gen=" << generation;
    return ERR_INTERNAL;
  }
  if (!error.empty()) {
    PLAYER_LOG(LS_ERROR) << "Route request failed: " << error;
    reportError("Route service unavailable");
    return ERR_INTERNAL;
  }
  if (decision.protocolVersion != 1) {
    PLAYER_LOG(LS_ERROR) << "Invalid protocol_version in route response";
    reportError("Invalid route response");
    return ERR_INTERNAL;
  }
  // Passthrough plays the address unchanged. Sink connects to the host and port from the decision,
  // with the URL rebuilt from the parsed parts, and that URL is kept out of the log.
  if (decision.routeMode == kRoutePassthrough) {
    PLAYER_LOG(LS_INFO) << "Route mode = passthrough";
    target->routeMode = 0;
    target->url = address;
  } else if (decision.routeMode == kRouteSink) {
    PLAYER_LOG(LS_INFO) << "Route mode = sink (no URL logging)";
    target->routeMode = 1;
    target->url = buildRoutedUrl(parts, decision.connectHost, decision.connectPort);
  } else {
    PLAYER_LOG(LS_ERROR) << "Unknown route_mode";
    reportError("Invalid route decision");
    return ERR_INTERNAL;
  }
  return ERR_OK;
}

// Stops whatever is running, settles the source and starts it. The stop comes before the lock
// because stopPull takes mutex_ itself. The puller from initialize is reused, so a player can be
// started again without another initialize.
ErrorCode PullPlayerImpl::startPull(const std::string& url, void* window) {
  stopPull();
  std::lock_guard<std::mutex> lock(mutex_);
  PLAYER_LOG(LS_INFO) << "startPull called with url=" << (url.empty() ? "(empty)" : first80(url));
  if (!initialized_.load()) {
    PLAYER_LOG(LS_ERROR) << "Not initialized";
    return ERR_NOT_INITIALIZED;
  }
  if (!puller_) {
    PLAYER_LOG(LS_ERROR) << "puller_ is null in startPull";
    return ERR_INTERNAL;
  }
  PullSourceKind kind;
  std::string address;
  const ErrorCode refused = resolveSourceKind(url, &kind, &address);
  if (refused != ERR_OK) return refused;
  // Indexed by the numeric value of PullSourceKind, so the order has to follow the enum.
  static const char* const kKindNames[] = {"platform", "external", "absolute"};
  PLAYER_LOG(LS_INFO) << "source kind=" << kKindNames[static_cast<int>(kind)];
  PullTarget target;
  if (kind == PullSourceKind::kPlatform) {
    target = buildPullUrl();
    // Checked before the empty url, since a broken port also leaves url empty but counts as an
    // internal error rather than a bad argument.
    if (target.badNodePort) return ERR_INTERNAL;
    if (target.url.empty()) {
      PLAYER_LOG(LS_ERROR) << "Failed to build pull URL from config";
      reportError("Could not resolve a playable address for this stream (node lookup failed or required config is "
                  "missing).");
      return ERR_INVALID_ARGUMENT;
    }
  } else if (kind == PullSourceKind::kExternal) {
    const ErrorCode code = confirmExternalRoute(address, &target);
    if (code != ERR_OK) return code;
  } else {
    target.url = address;
  }
  return beginRun(target, window);
}

// The callbacks capture the gate by value, so each puller keeps its own shared flag for as long as
// its callbacks exist. The player can then silence one puller's frames with a single store and
// leave the other untouched.
void PullPlayerImpl::installFrameCallbacks(IPuller& puller, const Gate& gate) {
  puller.setVideoFrameCallback([this, gate](const std::shared_ptr<IVideoFrame>& frame, int rotation) {
    deliverVideoFrame(gate, frame, rotation);
  });
  puller.setAudioFrameCallback([this, gate](const AudioFrame& frame) { deliverAudioFrame(gate, frame); });
}

// Called with mutex_ held. Preview, volume, gate, callbacks and delivery are in place before the
// puller starts, so its first frames already find somewhere to go.
ErrorCode PullPlayerImpl::beginRun(const PullTarget& target, void* window) {
  std::shared_ptr<IPreviewPlayer> player(createPreviewPlayer().release());
  if (!player) {
    PLAYER_LOG(LS_ERROR) << "Failed to create preview player";
    return ERR_INTERNAL;
  }
  PreviewPlayerConfig options;
  options.window = reinterpret_cast<uintptr_t>(window);
  // A null window means no video is drawn. Audio still plays, and the listener still receives raw
  // video frames, because those come from the puller and not from the preview.
  options.videoEnabled = window != nullptr;
  options.audioEnabled = true;
  options.mirror = false;
  options.scaleMode = 0;
  options.audioDeviceId = AudioDeviceSelection::instance().playbackDevice();
  const int result = player->initialize(options);
  if (result != 0) {
    PLAYER_LOG(LS_ERROR) << "Failed to initialize preview player: " << result;
    return ERR_INTERNAL;
  }
  player->play();
  float volume;
  bool muted;
  {
    std::lock_guard<std::mutex> lock(volumeMutex_);
    // Muting reaches the preview and the puller as volume 0 in addition to the flag, while volume_
    // keeps the level to return to.
    volume = muted_ ? 0.0f : volume_;
    muted = muted_;
  }
  player->setVolume(volume);
  player->setMuted(muted);
  previewPlayer_ = player;
  puller_->setPreviewPlayer(player);
  // The gate is open from the start, since there is no older source whose frames could mix with
  // these. switchUrl creates its gate closed.
  activeFrameGate_ = std::make_shared<std::atomic<bool>>(true);
  installFrameCallbacks(*puller_, activeFrameGate_);
  puller_->setVolume(volume);
  puller_->setMuted(muted);
  deliveryEnabled_.store(true);
  if (puller_->startPull(target.url, target.tcUrl)) {
    PLAYER_LOG(LS_INFO) << (target.routeMode == 1 ? "Sink pull started (test connection only)" : "Pull started");
    return ERR_OK;
  }
  PLAYER_LOG(LS_ERROR) << "Failed to start pull";
  player->stop();
  player->release();
  previewPlayer_.reset();
  return ERR_INTERNAL;
}

// Stops in a fixed order: retired pullers, then a switch still buffering, then the current puller
// and its preview. It may be called when nothing runs, as each step checks for null. puller_
// itself is kept for the next start.
void PullPlayerImpl::stopPull() {
  tearDownRetired();
  std::shared_ptr<IPuller> pending;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Emptying pendingPuller_ cancels the switch: a completeSwitch or abandonSwitch that gets the
    // lock later finds it null and returns, so the current puller cannot be swapped during the
    // stop.
    pending = std::move(pendingPuller_);
    pendingUrl_.clear();
    pendingFrameGate_.reset();
  }
  if (pending) {
    PLAYER_LOG(LS_INFO) << "stop cancels the switch still buffering";
    pending->stopPull();
    pending->release();
    pending.reset();
  }
  std::shared_ptr<IPuller> current;
  std::shared_ptr<IPreviewPlayer> player;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Delivery goes off before the puller stops, so events and frames produced while it winds down
    // do not reach the app.
    deliveryEnabled_.store(false);
    current = puller_;
    player = std::move(previewPlayer_);
    // The next source then counts as a change of size, even if it has the dimensions of the last
    // one.
    videoWidth_ = videoHeight_ = 0;
  }
  // Never under the player lock: stopping joins the puller's threads, and a switch hand-over on
  // one of them takes that lock.
  if (current) current->stopPull();
  if (player) {
    player->stop();
    player->release();
  }
}

// Stops and releases the pullers that abandonSwitch put aside. The list is swapped out under the
// lock and worked through after it, because stopping waits for threads that may need the same
// lock.
void PullPlayerImpl::tearDownRetired() {
  std::list<std::shared_ptr<IPuller>> retired;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    retired.swap(retiredPullers_);
  }
  for (const std::shared_ptr<IPuller>& puller : retired) {
    puller->stopPull();
    puller->release();
  }
}

// Starts a second puller in the background while the current one keeps playing. Success means only
// that buffering has begun: the swap follows in completeSwitch, and a later failure ends in
// abandonSwitch with the old source still running.
ErrorCode PullPlayerImpl::switchUrl(const std::string& url, int64_t resumeMs) {
  if (url.empty()) return ERR_INVALID_ARGUMENT;
  if (isRtmpUrl(url)) {
    PLAYER_LOG(LS_ERROR) << "switchUrl refuses rtmp(s):// — a third-party RTMP address must go through startPull, "
                            "which confirms its route";
    return ERR_NOT_SUPPORTED;
  }
  tearDownRetired();
  std::shared_ptr<IPuller> discarded;
  std::shared_ptr<IPuller> fresh;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_.load() || !puller_) {
      PLAYER_LOG(LS_WARNING) << "switchUrl ignored, nothing is playing";
      return ERR_INVALID_STATE;
    }
    // Repeating a request for the same address is harmless: the buffering already under way
    // continues and is not started over.
    if (pendingPuller_ && pendingUrl_ == url) {
      PLAYER_LOG(LS_INFO) << "switchUrl already buffering " << first80(url);
      return ERR_OK;
    }
    // A negative resume point means continue where the current source is. A puller that does not
    // know its position answers -1, which becomes 0.
    if (resumeMs < 0) resumeMs = std::max<int64_t>(0, puller_->positionMs());
    discarded = std::move(pendingPuller_);
    pendingUrl_.clear();
    std::unique_ptr<IPuller> created = createPuller(config_.protocol);
    if (!created) return ERR_INTERNAL;
    PullConfig copy = config_;
    copy.fullUrl = url;
    if (!created->initialize(copy)) {
      PLAYER_LOG(LS_ERROR) << "switchUrl could not initialize a second puller";
      created.reset();
      if (discarded) {
        discarded->stopPull();
        discarded->release();
      }
      return ERR_INTERNAL;
    }
    fresh = std::move(created);
    if (!pendingEvents_) pendingEvents_ = std::make_unique<PendingSourceEvents>(this);
    // The new puller reports to the pending listener, not to this object, so the app sees none of
    // its states while it is still hidden.
    fresh->listenerHolder()->listener.store(pendingEvents_.get());
    // Closed until the hand-over. The new puller may already produce frames, and an open gate
    // would mix them with those of the source on screen.
    pendingFrameGate_ = std::make_shared<std::atomic<bool>>(false);
    installFrameCallbacks(*fresh, pendingFrameGate_);
    // Settings of the running session go along, so the new source retries and plays at the same
    // pace as the old one.
    fresh->setReconnectPolicy(puller_->reconnectCount(), puller_->reconnectIntervalMs());
    fresh->setPlaybackRate(playbackRate_.load());
    fresh->setStartPositionMs(resumeMs);
    pendingPuller_ = fresh;
    pendingUrl_ = url;
    PLAYER_LOG(LS_WARNING) << "switchUrl -> " << first80(url) << " resume=" << resumeMs
                           << "ms (buffering behind the source now playing)";
  }
  // A switch that was replaced before it finished is stopped after the lock is gone, because
  // stopping joins threads that may be waiting for it.
  if (discarded) {
    discarded->stopPull();
    discarded->release();
    discarded.reset();
  }
  // Started outside the lock, since the puller's events lead to completeSwitch or abandonSwitch,
  // and both take mutex_.
  if (!fresh->startPull(url, "")) {
    PLAYER_LOG(LS_ERROR) << "switchUrl failed to start the new source";
    abandonSwitch("could not start");
    return ERR_INTERNAL;
  }
  return ERR_OK;
}

// Makes the pending puller the current one. It runs on the new puller's thread at its first video
// frame, does the whole swap under one lock, and stops the old puller afterwards.
void PullPlayerImpl::completeSwitch(int width, int height) {
  std::shared_ptr<IPuller> old;
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Null when the switch was cancelled or abandoned in the meantime, in which case there is
    // nothing to hand over.
    if (!pendingPuller_) return;
    // The pause state lives in the puller and not in this class, so it has to be read from the old
    // one before that is moved away.
    const bool paused = puller_ && puller_->isPaused();
    old = std::move(puller_);
    puller_ = std::move(pendingPuller_);
    pendingUrl_.clear();
    puller_->setPaused(paused);
    const std::string device = AudioDeviceSelection::instance().playbackDevice();
    if (!device.empty()) puller_->setPlaybackDevice(device);
    if (old) {
      // The old puller loses its listener and preview before it is stopped, so its final states
      // are not taken for those of the new source.
      old->listenerHolder()->listener.store(nullptr);
      old->setPreviewPlayer(nullptr);
    }
    puller_->setPreviewPlayer(previewPlayer_);
    // Drops sound still queued from the old source, which would otherwise be heard over the new
    // picture.
    if (previewPlayer_) previewPlayer_->flushAudio();
    // The old gate closes before the new one opens, so the app does not get frames through both.
    // The old callbacks hold their own reference to the closed flag, which makes it fine to
    // replace the member below.
    if (activeFrameGate_) activeFrameGate_->store(false);
    if (pendingFrameGate_) pendingFrameGate_->store(true);
    activeFrameGate_ = std::move(pendingFrameGate_);
    puller_->listenerHolder()->listener.store(this);
    float volume;
    bool muted;
    {
      std::lock_guard<std::mutex> volumeLock(volumeMutex_);
      volume = muted_ ? 0.0f : volume_;
      muted = muted_;
    }
    puller_->setVolume(volume);
    puller_->setMuted(muted);
    puller_->setLoopEnabled(loopEnabled_.load());
    // The size is settled under the same lock: the hand-over runs on the new puller's thread and
    // takes the player lock once, before it stops anything.
    if (width != videoWidth_ || height != videoHeight_) {
      videoWidth_ = width;
      videoHeight_ = height;
      changed = true;
    }
  }
  if (old) {
    old->stopPull();
    old->release();
    old.reset();
  }
  PLAYER_LOG(LS_WARNING) << "switched source -> " << width << "x" << height;
  // The app hears of a new first frame just when the size differs. A switch from 1280x720 to
  // 1280x720 stays silent, while one to 1920x1080 is reported. The listener is called after mutex_
  // is released.
  if (changed) {
    if (IPullListener* listener = deliverTo()) listener->onFirstVideoFrame(width, height);
  }
}

// Gives up the pending source and leaves the current one alone. It can run on the failing puller's
// own thread, which cannot join itself, so the puller is parked in retiredPullers_ until a later
// start, stop, switch or release clears the list.
void PullPlayerImpl::abandonSwitch(const std::string& reason) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!pendingPuller_) return;
    retiredPullers_.push_back(std::move(pendingPuller_));
    pendingUrl_.clear();
    pendingFrameGate_.reset();
  }
  PLAYER_LOG(LS_WARNING) << "switch abandoned, new source failed: " << reason
                         << " - the source already playing is unaffected";
}

// A volume of 0 is stored as muting and the last audible level is kept: after 0.6 and then 0,
// volume() gives 0, and setMuted(false) brings back 0.6. Any level above 0 also lifts an earlier
// mute. Input outside 0 to 1 is clamped.
void PullPlayerImpl::setVolume(float volume) {
  volume = std::clamp(volume, 0.0f, 1.0f);
  bool muted;
  {
    std::lock_guard<std::mutex> lock(volumeMutex_);
    if (volume > 0) {
      volume_ = volume;
      muted_ = false;
    } else {
      muted_ = true;
      volume = 0;
    }
    muted = muted_;
  }
  // Called after volumeMutex_ is released. applyVolume takes mutex_, and beginRun and
  // completeSwitch take the two in the order mutex_, volumeMutex_, so holding both here the other
  // way round could deadlock.
  applyVolume(volume, muted);
}

float PullPlayerImpl::volume() {
  std::lock_guard<std::mutex> lock(volumeMutex_);
  return muted_ ? 0.0f : volume_;
}

void PullPlayerImpl::setMuted(bool muted) {
  float effective;
  {
    std::lock_guard<std::mutex> lock(volumeMutex_);
    muted_ = muted;
    effective = muted ? 0.0f : volume_;
  }
  applyVolume(effective, muted);
}

// Passes the level to the preview and the puller alike, whichever of them exists. With neither,
// the stored values are picked up by beginRun.
void PullPlayerImpl::applyVolume(float volume, bool muted) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (previewPlayer_) {
    previewPlayer_->setVolume(volume);
    previewPlayer_->setMuted(muted);
  }
  if (puller_) {
    puller_->setVolume(volume);
    puller_->setMuted(muted);
  }
}

bool PullPlayerImpl::isMuted() {
  std::lock_guard<std::mutex> lock(volumeMutex_);
  return muted_;
}

// A rejected key leaves the old one in place. The log gives the length but not the key, counting
// two hex digits as one byte, so 16 digits are logged as 8.
ErrorCode PullPlayerImpl::setXorKey(const std::string& hexKey) {
  std::string reason;
  if (!validateXorKey(hexKey, &reason)) {
    PLAYER_LOG(LS_ERROR) << "setXorKey rejected: " << reason;
    return ERR_INVALID_ARGUMENT;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    config_.xorKey = hexKey;
  }
  PLAYER_LOG(LS_INFO) << "xorKey " << (hexKey.empty() ? "cleared" : "set") << ", len=" << hexKey.size() / 2
                      << " bytes (applies when the next session is built)";
  return ERR_OK;
}

std::string PullPlayerImpl::xorKey() {
  std::lock_guard<std::mutex> lock(mutex_);
  return config_.xorKey;
}

void PullPlayerImpl::setPlaybackRate(double rate) {
  // Stored before the lock is taken, so the rate is known to switchUrl even when there is no
  // puller to apply it to yet.
  playbackRate_.store(rate);
  std::lock_guard<std::mutex> lock(mutex_);
  if (puller_) puller_->setPlaybackRate(rate);
}

void PullPlayerImpl::setStartPositionMs(int64_t positionMs) {
  startPositionMs_.store(positionMs);
  std::lock_guard<std::mutex> lock(mutex_);
  if (puller_) puller_->setStartPositionMs(positionMs);
}

void PullPlayerImpl::debugTriggerRebuild() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (puller_) puller_->debugTriggerRebuild();
}

void PullPlayerImpl::setReconnectPolicy(int attempts, int64_t intervalMs) {
  // Kept for initialize, which replays the values to a new puller if at least one of them is not
  // negative.
  reconnectAttempts_.store(attempts);
  reconnectIntervalMs_.store(intervalMs);
  std::lock_guard<std::mutex> lock(mutex_);
  if (puller_) puller_->setReconnectPolicy(attempts, intervalMs);
}

// The puller's value is the one in effect. Without a puller the stored request is returned, and a
// negative number there means that none was made.
int PullPlayerImpl::reconnectCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return puller_ ? puller_->reconnectCount() : reconnectAttempts_.load();
}

int64_t PullPlayerImpl::reconnectIntervalMs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return puller_ ? puller_->reconnectIntervalMs() : reconnectIntervalMs_.load();
}

void PullPlayerImpl::setLoopEnabled(bool enabled) {
  loopEnabled_.store(enabled);
  std::lock_guard<std::mutex> lock(mutex_);
  if (puller_) puller_->setLoopEnabled(enabled);
}

// Unlike the loop flag, the pause state is not stored here: without a puller the call has no
// effect, and completeSwitch copies the state from the old puller to the new one.
void PullPlayerImpl::setPaused(bool paused) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (puller_) puller_->setPaused(paused);
}

bool PullPlayerImpl::isPaused() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return puller_ ? puller_->isPaused() : false;
}

void PullPlayerImpl::seekTo(int64_t positionMs, bool accurate) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (puller_) puller_->seekTo(positionMs, accurate);
}

std::vector<HlsQuality> PullPlayerImpl::hlsQualities() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return puller_ ? puller_->hlsQualities() : std::vector<HlsQuality>();
}

HlsQualityStatus PullPlayerImpl::hlsQualityStatus() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return puller_ ? puller_->hlsQualityStatus() : HlsQualityStatus();
}

ErrorCode PullPlayerImpl::selectHlsQuality(int id) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Refused while a switch is buffering, because the choice would go to a puller that is about to
  // be replaced.
  if (!puller_ || pendingPuller_) return ERR_INVALID_STATE;
  return puller_->selectHlsQuality(id);
}

int64_t PullPlayerImpl::positionMs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return puller_ ? puller_->positionMs() : -1;
}

int64_t PullPlayerImpl::durationMs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return puller_ ? puller_->durationMs() : -1;
}

StreamingStats PullPlayerImpl::getStats() {
  std::lock_guard<std::mutex> lock(mutex_);
  return puller_ ? puller_->stats() : StreamingStats();
}

// Moves the sound of a running session to another device. The puller is asked only if it owns a
// playback device itself; otherwise the preview alone carries the audio. Any failure code is
// returned as -1, and with nothing running the answer is 0.
int PullPlayerImpl::applyPlaybackDevice(const std::string& deviceId) {
  std::lock_guard<std::mutex> lock(mutex_);
  int result = 0;
  if (previewPlayer_) result = previewPlayer_->setAudioDevice(deviceId);
  if (puller_ && puller_->ownsPlaybackDevice()) result = puller_->setPlaybackDevice(deviceId);
  return result == 0 ? 0 : -1;
}

void PullPlayerImpl::onStateChanged(PullState state, const std::string& message, const PullExtras& extras) {
  // The state is recorded even when delivery is off, so it stays correct while a stop is in
  // progress and the listener is no longer told.
  state_.store(static_cast<int>(state));
  if (IPullListener* listener = deliverTo()) listener->onStateChanged(state, message, extras);
}

void PullPlayerImpl::onError(const StreamingError& error) {
  if (IPullListener* listener = deliverTo()) listener->onError(error);
}

void PullPlayerImpl::onPullStats(const StreamingStats& stats) {
  if (IPullListener* listener = deliverTo()) listener->onPullStats(stats);
}

void PullPlayerImpl::onFirstVideoFrame(int width, int height) {
  // Remembered so that completeSwitch can tell whether the next source has a different size.
  videoWidth_ = width;
  videoHeight_ = height;
  if (IPullListener* listener = deliverTo()) listener->onFirstVideoFrame(width, height);
}

void PullPlayerImpl::onFirstAudioFrame(int sampleRate, int channels) {
  if (IPullListener* listener = deliverTo()) listener->onFirstAudioFrame(sampleRate, channels);
}

void PullPlayerImpl::onBufferingStateChanged(bool buffering) {
  if (IPullListener* listener = deliverTo()) listener->onBufferingStateChanged(buffering);
}

void PullPlayerImpl::onLoopComplete(int64_t loopCount, int64_t endedAtMs, int64_t durationMs) {
  if (IPullListener* listener = deliverTo()) listener->onLoopComplete(loopCount, endedAtMs, durationMs);
}

void PullPlayerImpl::onSeekComplete(int64_t positionMs, int result, const std::string& message) {
  if (IPullListener* listener = deliverTo()) listener->onSeekComplete(positionMs, result, message);
}

void PullPlayerImpl::onReconnectStateChanged(const ReconnectInfo& info, const std::string& detail) {
  if (IPullListener* listener = deliverTo()) listener->onReconnectStateChanged(info, detail);
}

void PullPlayerImpl::onPlaybackFinished(int64_t positionMs, int64_t durationMs, bool loopUnavailable) {
  if (IPullListener* listener = deliverTo()) listener->onPlaybackFinished(positionMs, durationMs, loopUnavailable);
}

void PullPlayerImpl::onPlaybackStallStateChanged(bool stalled, const std::string& reason) {
  if (IPullListener* listener = deliverTo()) listener->onPlaybackStallStateChanged(stalled, reason);
}

void PullPlayerImpl::onFrameCatchingStart(double rate) {
  if (IPullListener* listener = deliverTo()) listener->onFrameCatchingStart(rate);
}

void PullPlayerImpl::onFrameCatchingEnd() {
  if (IPullListener* listener = deliverTo()) listener->onFrameCatchingEnd();
}

void PullPlayerImpl::onVideoSizeChanged(int width, int height, int rotation, int displayWidth, int displayHeight) {
  if (IPullListener* listener = deliverTo()) {
    listener->onVideoSizeChanged(width, height, rotation, displayWidth, displayHeight);
  }
}

// Hands the app planar I420 whatever the source format: I420 goes through without a copy, NV12 is
// split into planes here, and other types are asked to convert themselves. The NV12 planes sit in
// a local buffer that is gone after the call, so a listener that needs the pixels later must copy
// them.
void PullPlayerImpl::deliverVideoFrame(const Gate& gate, const std::shared_ptr<IVideoFrame>& frame, int rotation) {
  // The gate shuts out a single puller, for instance during a switch, while deliveryEnabled_ shuts
  // out the whole player. Both are atomics, so the frame thread does not wait for mutex_.
  if (!frame || !gate->load() || !deliveryEnabled_.load()) return;
  IPullListener* listener = listener_.load();
  if (listener == nullptr || !listener->wantsVideoFrames()) return;
  const int64_t ns = frame->timestampNs();
  // INT64_MIN marks a frame without a timestamp and becomes -1. Otherwise nanoseconds are cut to
  // milliseconds, so 41700000 gives 41.
  const int64_t ptsMs = ns == INT64_MIN ? -1 : ns / 1000000;
  if (frame->type() == VideoFrameType::I420) {
    listener->onVideoFrame(frame->width(), frame->height(), frame->dataY(), frame->strideY(), frame->dataU(),
                           frame->strideU(), frame->dataV(), frame->strideV(), ptsMs, rotation);
    return;
  }
  if (frame->type() == VideoFrameType::NV12) {
    const int width = frame->width();
    const int height = frame->height();
    // Chroma has half the size in both directions, rounded up so that an odd last column or row
    // keeps its colour. For 5x3 this gives 3x2: 15 bytes of luma and two planes of 6, 27 in total.
    const int cw = (width + 1) / 2;
    const int ch = (height + 1) / 2;
    std::vector<uint8_t> buffer(static_cast<size_t>(width) * height + 2 * static_cast<size_t>(cw) * ch);
    uint8_t* y = buffer.data();
    uint8_t* u = y + static_cast<size_t>(width) * height;
    uint8_t* v = u + static_cast<size_t>(cw) * ch;
    libyuv::NV12ToI420(frame->dataY(), frame->strideY(), frame->dataUV(), frame->strideUV(), y, width, u, cw, v, cw,
                       width, height);
    listener->onVideoFrame(width, height, y, width, u, cw, v, cw, ptsMs, rotation);
    return;
  }
  std::shared_ptr<IVideoFrame> converted = frame->toI420();
  if (converted && converted->type() == VideoFrameType::I420) {
    listener->onVideoFrame(converted->width(), converted->height(), converted->dataY(), converted->strideY(),
                           converted->dataU(), converted->strideU(), converted->dataV(), converted->strideV(), ptsMs,
                           rotation);
    return;
  }
  // Shared by all players in the process, as it is a function static. The warning appears for the
  // first dropped frame and then for every 300th, so a stream that cannot be converted does not
  // flood the log.
  static std::atomic<int64_t> drops{0};
  const int64_t count = drops.fetch_add(1) + 1;
  if (count == 1 || count % 300 == 0) {
    PLAYER_LOG(LS_WARNING) << "raw video callback dropped " << count << " frame(s): toI420() failed for frame type "
                           << static_cast<int>(frame->type()) << " — the app gets no frames even though playback is fine";
  }
}

// Passes the samples on without a copy, with the same two checks as for video. The timestamp is
// divided down to whole milliseconds, so 2500000 becomes 2.
void PullPlayerImpl::deliverAudioFrame(const Gate& gate, const AudioFrame& frame) {
  if (!gate->load() || !deliveryEnabled_.load()) return;
  IPullListener* listener = listener_.load();
  if (listener == nullptr) return;
  listener->onAudioFrame(frame.samples, frame.samplesPerChannel, frame.channels, frame.sampleRate,
                         frame.timestamp / 1000000);
}

}  // namespace internal
}  // namespace halvo
