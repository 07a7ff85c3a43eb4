// Send limits of the one-to-one and mesh senders, and the low-stream settings of group joins.
#include <algorithm>
#include <cmath>

#include "engine/interactive_engine_impl.h"
#include "rtc_base/logging.h"
#include "runtime/internal_config.h"

namespace halvo {
namespace {

// Shared by all mesh peers, since a mesh sender encodes and uploads separately for each of them.
constexpr int64_t kMeshBudgetBps = 4000000;
constexpr int kMinCapBps = 1000;
constexpr int kMaxCapBps = 1000000;
constexpr int kSharingFps = 15;
constexpr int kScreenCapFps = 15;

}  // namespace

// A one-to-one call gets the requested bitrate as it is. A mesh call gets an equal part of a fixed
// budget per peer, divided between camera and screen, and then a size and frame rate that fall as
// peers are added. The result depends on the number of holders, so it has to run again when that
// changes.
void InteractiveEngineImpl::applyMeshVideoBitratePolicy() {
  const ConnectionRef call = firstJoinedPeerChannel();
  if (!call) return;
  const int type = call->callType.load();
  if (type == CALL_TYPE_GROUP) return;
  // Zero or less means no target was set.
  int requested = targetBitrate_.load();
  if (requested <= 0) requested = kDefaultTargetBitrate;
  int minBitrate;
  int width;
  int height;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    minBitrate = videoConfig_.minBitrate;
    width = videoConfig_.width;
    height = videoConfig_.height;
  }
  int fps = targetFrameRate_.load();
  if (type == CALL_TYPE_ONE_TO_ONE) {
    for (const auto& [key, holder] : peerHolders_) {
      if (holder) holder->setVideoSendCap(requested, minBitrate, fps, cameraTrackCarriesScreen_, 1.0);
    }
    return;
  }

  const int peers = static_cast<int>(peerHolders_.size());
  const bool sharing = feedScreenToScreenTrack_.load();
  // The max avoids dividing by zero before the first holder exists. Four peers get 1000000 each,
  // eight get 500000.
  const int64_t budget = kMeshBudgetBps / std::max(peers, 1);
  const int64_t cap = std::clamp<int64_t>(requested, kMinCapBps, kMaxCapBps);
  int64_t camera;
  int64_t screen;
  if (!sharing) {
    camera = std::min(budget, cap);
    screen = 0;
  } else {
    // While sharing, the camera takes a third of the peer's budget, at most 300000, and the screen
    // the rest. With eight peers and a high enough cap that is 166666 for the camera and 333334
    // for the screen.
    int64_t part = std::min<int64_t>(budget / 3, 300000);
    // Keeps the camera usable in large meshes. With 14 peers the budget is 285714 and a third is
    // 95238, so the camera is raised to 100000 and the screen gets 185714.
    if (part < 100000) part = std::min<int64_t>(budget / 2, 100000);
    camera = std::min(cap, part);
    screen = std::max<int64_t>(kMinCapBps, std::min(budget - camera, cap));
  }
  // The setting replaces both bitrates with the request, past budget and clamp; the frame rate and
  // size limits below still apply.
  if (InternalConfig::instance().getString("bwe", "mesh_uncapped").value_or("") == "on") {
    camera = requested;
    screen = sharing ? requested : 0;
  }
  // An unset rate becomes 15; a set one is only lowered, so 30 turns into 15 and 10 stays.
  if (sharing) fps = fps <= 0 ? kSharingFps : std::min(fps, kSharingFps);
  RTC_LOG(LS_INFO) << "[VideoBitratePolicy] mesh requested_bps=" << requested << " peers=" << peers
                   << " sharing=" << (sharing ? 1 : 0) << " camera_bps=" << camera << " screen_bps=" << screen;
  bool screenContent = false;
  double scale = 1.0;
  // A screen sent on the camera track keeps its full size, because scaling would blur text; only
  // its frame rate is limited.
  if (!sharing && cameraTrackCarriesScreen_) {
    screenContent = true;
    fps = fps <= 0 ? kSharingFps : std::min(fps, kSharingFps);
    RTC_LOG(LS_INFO) << "[VideoBitratePolicy] mesh screen on camera track peers=" << peers << " fps=" << fps;
  } else {
    rtc::scoped_refptr<HalvoVideoTrackSource> source;
    {
      // Copies the reference under the lock, which keeps the source alive while its size is read
      // without it.
      std::lock_guard<std::mutex> lock(statsThreadMutex_);
      source = cameraSource_;
    }
    int sourceWidth = width;
    int sourceHeight = height;
    if (source && source->outputWidth() > 0 && source->outputHeight() > 0) {
      sourceWidth = source->outputWidth();
      sourceHeight = source->outputHeight();
    }
    const int longEdge = sourceWidth > 0 && sourceHeight > 0 ? std::max(sourceWidth, sourceHeight) : 1280;
    // Sharing counts as at least six peers, so even with one peer the camera drops to the lowest
    // tier, 640 at 15 fps, and leaves room for the screen.
    const int tierPeers = sharing ? std::max(peers, 6) : peers;
    int edge = 0;
    int tierFps = 0;
    if (tierPeers >= 6) {
      edge = 640;
      tierFps = 15;
    } else if (tierPeers >= 4) {
      edge = 960;
      tierFps = 20;
    } else if (tierPeers >= 2) {
      edge = 1280;
      tierFps = 24;
    }
    // Only shrinks. A 1920 wide source with four peers gives 1920 / 960 = 2.0; a 640 wide one
    // keeps 1.0.
    if (edge > 0 && longEdge > edge) scale = static_cast<double>(longEdge) / edge;
    if (tierFps > 0) fps = fps <= 0 ? tierFps : std::min(fps, tierFps);
    RTC_LOG(LS_INFO) << "[VideoBitratePolicy] mesh camera tier peers=" << peers << " source_long_edge=" << longEdge
                     << " scale_down=" << scale << " fps=" << fps;
  }
  for (const auto& [key, holder] : peerHolders_) {
    if (!holder) continue;
    holder->setVideoSendCap(static_cast<int>(camera), 0, fps, screenContent, scale);
    holder->setScreenSendCap(static_cast<int>(screen), kScreenCapFps);
  }
  // The total upload over all peers: 800000 for the camera and no screen, with three peers, gives
  // 2400 kbps.
  call->sendBitrateKbps.store((camera + screen) * peers / 1000);
}

// Stores the low stream for later group joins. Width and height must both be positive or both be
// zero, and zero stands for the default.
int InteractiveEngineImpl::enableDualStreamMode(bool enabled, int width, int height, int frameRate, int bitrateKbps) {
  if (width < 0 || height < 0 || frameRate < 0 || bitrateKbps < 0 || ((width > 0) != (height > 0))) {
    RTC_LOG(LS_ERROR) << "enableDualStreamMode: invalid low stream " << width << "x" << height << " " << frameRate
                      << "fps " << bitrateKbps << "kbps";
    return ERR_INVALID_ARGUMENT;
  }
  for (const ConnectionRef& connection : channelSessions()) {
    // Only a group session already in its channel refuses the change; other sessions do not matter
    // here.
    if (connection->callType.load() == CALL_TYPE_GROUP && connection->inChannel.load() != 0) {
      RTC_LOG(LS_ERROR) << "enableDualStreamMode: 会议进行中(连接 " << connection->connectionId << "),大小流只能在入会前设置";
      return ERR_INVALID_STATE;
    }
  }
  // Clearing the lowest bit rounds down to an even size: 321x181 becomes 320x180.
  const int evenWidth = width & ~1;
  const int evenHeight = height & ~1;
  {
    std::lock_guard<std::mutex> lock(videoSettingsMutex_);
    lowStream_ = LowStreamSettings{enabled, evenWidth, evenHeight, frameRate, bitrateKbps};
  }
  RTC_LOG(LS_INFO) << "Dual stream " << (enabled ? "on" : "off") << ", low " << evenWidth << "x" << evenHeight << " "
                   << frameRate << "fps " << bitrateKbps << "kbps (0 = default)";
  return ERR_OK;
}

// Returns a copy made under the lock, so its fields all come from one enableDualStreamMode call.
LowStreamSettings InteractiveEngineImpl::lowStreamSettings() {
  std::lock_guard<std::mutex> lock(videoSettingsMutex_);
  return lowStream_;
}

}  // namespace halvo
