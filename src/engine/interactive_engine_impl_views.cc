// Local and remote video views: binding, moving and detaching the renderers that show streams.
#include <chrono>
#include <memory>
#include <utility>

#include "engine/interactive_engine_impl.h"
#include "engine/engine_utils.h"
#include "rtc_base/logging.h"

namespace halvo {
namespace {

constexpr char kScreenSuffix[] = "#screen";
// Must match the length of kScreenSuffix without its terminating zero, since screenOwner cuts that
// many characters off.
constexpr size_t kScreenSuffixChars = 7;

// The user id before "#screen", or empty when `userId` names a camera stream.
std::string screenOwner(const std::string& userId) {
  // At least one character must precede the suffix. "#screen" alone has 7 characters and gives an
  // empty result; "bob#screen" has 10, matches from position 3 and gives "bob".
  if (userId.size() < kScreenSuffixChars + 1) return {};
  if (userId.compare(userId.size() - kScreenSuffixChars, kScreenSuffixChars, kScreenSuffix) != 0) return {};
  return userId.substr(0, userId.size() - kScreenSuffixChars);
}


}  // namespace

int InteractiveEngineImpl::setupLocalVideo(std::shared_ptr<IVideoRenderer> view) {
  RTC_LOG(LS_INFO) << "Setup local video renderer";
  localView_.store(std::move(view));
  // The view is stored at once, but the camera handler is changed later, on the control queue.
  postToControlQueue([this] { reinstallCameraFrameHandler(); });
  return ERR_OK;
}

int InteractiveEngineImpl::setupRemoteVideo(const std::string& userId, std::shared_ptr<IVideoRenderer> view,
                                            const std::string& connectionId) {
  const ConnectionRef connection = findChannel(connectionId);
  if (!connection) {
    RTC_LOG(LS_WARNING) << "setupRemoteVideo: no such connection: " << connectionId;
    return ERR_NOT_IN_CHANNEL;
  }
  if (!view && connection == firstJoinedPeerChannel()) {
    // No frame reaches the old view once the caller has detached it, even before the posted work.
    if (const std::shared_ptr<const StatsTargets> targets = statsTargets_.load()) {
      for (const std::shared_ptr<PeerHolder>& holder : targets->peerHolders) {
        if (!holder) continue;
        // A holder carries two sinks: "bob" clears the camera sink of peer bob, and "bob#screen"
        // clears his screen sink.
        if (holder->peerId() == userId) holder->setVideoSink(nullptr);
        if (holder->peerId() + kScreenSuffix == userId) holder->setScreenSink(nullptr);
      }
    }
  }
  // The copied pointers keep the session and the view alive until the queued step has run.
  postToControlQueue([this, connection, userId, view] { bindRemoteView(connection, userId, view); });
  return ERR_OK;
}

// Records the view under the user id, then hands it to whatever delivers that user's frames: the
// peer holder, the group controller or both. A null view detaches.
void InteractiveEngineImpl::bindRemoteView(const ConnectionRef& connection, const std::string& userId,
                                           std::shared_ptr<IVideoRenderer> view) {
  RTC_LOG(LS_INFO) << "[" << connection->connectionId << "] Setup remote video for user: " << userId
                   << (view ? "" : " (detach)");
  // A view shows one stream at a time. If it is bound to bob and now given to eve, bob's entry
  // becomes null first. The nested call passes a null view, skips this block and so goes only one
  // level deep.
  if (view) {
    for (const auto& [other, bound] : connection->renderers) {
      if (other == userId || bound != view) continue;
      const std::string previous = other;
      RTC_LOG(LS_WARNING) << "View already bound to '" << previous << "'; moving it to '" << userId
                          << "' and unbinding the previous owner";
      bindRemoteView(connection, previous, nullptr);
      break;
    }
  }
  // A detach leaves a null entry instead of erasing the key; the search above does not match it,
  // because it runs only for a view that is not null.
  connection->renderers[userId] = view;
  const bool call = connection == firstJoinedPeerChannel();
  const std::string owner = screenOwner(userId);
  if (!owner.empty()) {
    if (call) {
      // Peer holders are found by the plain user id, so the suffix has to be removed before the
      // lookup.
      if (const std::shared_ptr<PeerHolder> holder = peerHolder(owner)) holder->setScreenSink(view);
    }
    return;
  }
  if (view) {
    // The session holds the view through its renderers, so a strong pointer in the callback would
    // form a cycle and keep both alive.
    std::weak_ptr<ChannelSession> weak = connection;
    // The view reports the size of what it shows when that changes: its first frame, whichever
    // binding brought it, and each later change.
    view->setCallback([this, weak, userId](int width, int height) {
      if (const ConnectionRef owner = weak.lock()) onFirstRemoteVideoFrameRendered(owner, userId, width, height);
    });
  }
  if (call) {
    if (const std::shared_ptr<PeerHolder> holder = peerHolder(userId)) holder->setVideoSink(view);
  }
  if (const std::shared_ptr<GroupSessionController> controller = groupControllerOf(connection)) {
    controller->setParticipantRenderer(userId, view);
  }
}

void InteractiveEngineImpl::onFirstRemoteVideoFrameRendered(const ConnectionRef& connection, const std::string& userId,
                                                            int width, int height) {
  int elapsed = 0;
  {
    // The lock ends before the handlers are called, so a handler may call back into the engine
    // without meeting its own stateMutex_. A user created at 5000 whose frame is reported at 5420
    // gives 420; an unknown user gives 0.
    std::lock_guard<std::mutex> lock(stateMutex_);
    const auto it = connection->remoteUsers.find(userId);
    if (it != connection->remoteUsers.end() && it->second.createdMs > 0) {
      it->second.firstVideoFrameSeen = true;
      elapsed = static_cast<int>(monotonicNowMs() - it->second.createdMs);
    }
  }
  if (!hasHandlerFor(connection)) return;
  raiseForConnection(connection, [userId, width, height, elapsed](IEngineEventHandler* handler) {
    handler->onFirstRemoteVideoFrame(userId, width, height, elapsed);
  });
}

}  // namespace halvo
