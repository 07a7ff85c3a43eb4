// Media state events: remote media states, subscribe states, the own media announcement to the
// room, and the periodic remote media, network quality and volume reports.
#include <algorithm>
#include <cmath>
#include <utility>

#include "engine/interactive_engine_impl.h"
#include "engine/engine_utils.h"
#include "rtc_base/logging.h"

namespace halvo {
namespace {

// Keeps a media record for each remote user from signaling payloads and statistics snapshots, and
// raises events when a record changes. tickRemoteMedia compares counters with those of the
// previous tick to find first frames, freezes and recoveries; tickNetworkQuality feeds the same
// kind of snapshot to the quality estimators and uses the idle ticks that tickRemoteMedia counts.
// The records are guarded by stateMutex_, so the ticks collect their results under the lock and
// raise events after releasing it. In the other direction, announceMediaControl tells the room
// what this side is sending.
constexpr int64_t kMinReportWindowMs = 3000;
constexpr int64_t kMaxReportWindowMs = 25000;

int volumeOf(double level) {
  // Written as a negated comparison so that NaN also gives 0; a plain level <= 0 would let it
  // through to the integer cast.
  if (!(level > 0)) return 0;
  // A level of 0.456 becomes 46, and one above full scale, such as 1.7, is held at 100.
  const double scaled = std::round(level * 100.0);
  return static_cast<int>(std::clamp(scaled, 0.0, 100.0));
}

// Difference of two counters, or -1 when either was not measured.
int64_t delta(int64_t now, int64_t before) { return now < 0 || before < 0 ? -1 : now - before; }

// The packets of the send record lost and sent since the previous sample, when both counters were
// measured then and now (a counter that went back counts 0); remembers the counters.
void uplinkDeltas(const StreamStats& send, int64_t* lastLost, int64_t* lastSent, NetworkQualitySample* sample) {
  if (*lastLost >= 0 && *lastSent >= 0 && send.packetsLost >= 0 && send.packets >= 0) {
    // A loss count going from 10 to 14 gives 4; one that falls from 14 to 3 gives 0, not -11.
    sample->uplinkLost = std::max<int64_t>(send.packetsLost - *lastLost, 0);
    sample->uplinkSent = std::max<int64_t>(send.packets - *lastSent, 0);
  }
  *lastLost = send.packetsLost;
  *lastSent = send.packets;
}

// Takes in the report stamp a statistics record carries; whether the reports are fresh at the
// tick `nowMs`: the latest came within twice the usual spacing (at least 3 s, at most 25 s). A
// peer that stops reporting leaves its stamp unchanged, and its figures go stale.
bool reportsFresh(double reportMs, int64_t nowMs, ReportTimes* times) {
  // Only a changed stamp counts as a new report. A stamp that went backwards is taken over too,
  // but adds no gap.
  if (reportMs >= 0 && reportMs != times->lastMs) {
    if (times->lastMs >= 0 && reportMs > times->lastMs) {
      times->largestGapMs = std::max(times->largestGapMs, reportMs - times->lastMs);
    }
    times->lastMs = reportMs;
    times->seenAtMs = nowMs;
  }
  if (times->lastMs < 0) return false;
  // With a largest gap of 5000 ms the window is 10000 ms; a gap of 1000 ms is raised to 3000, and
  // one of 20000 ms is cut to 25000. The largest gap never shrinks in this function, so one long
  // pause keeps the window wide.
  const double window = std::min(std::max<double>(kMinReportWindowMs, 2 * times->largestGapMs),
                                 static_cast<double>(kMaxReportWindowMs));
  // The age is measured from the tick that first saw the stamp, not from the stamp itself, so the
  // clock behind the reports need not match nowMs.
  return static_cast<double>(nowMs - times->seenAtMs) <= window;
}

}  // namespace

void InteractiveEngineImpl::setRemoteVideoState(const ConnectionRef& connection, const std::string& userId, int state,
                                                int reason) {
  if (!connection || userId.empty()) return;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    const auto it = connection->remoteUsers.find(userId);
    // A user without a record is ignored, not created. Only the state is compared, so a new reason
    // alone raises nothing.
    if (it == connection->remoteUsers.end() || it->second.remoteVideoState == state) return;
    it->second.remoteVideoState = state;
  }
  RTC_LOG(LS_INFO) << "[" << connection->connectionId << "] Remote video state " << userId << " -> " << state
                   << " reason=" << reason;
  if (!hasHandlerFor(connection)) return;
  raiseForConnection(connection, [userId, state, reason](IEngineEventHandler* h) {
    h->onRemoteVideoStateChanged(userId, static_cast<RemoteVideoState>(state), static_cast<RemoteMediaStateReason>(reason));
  });
}

void InteractiveEngineImpl::setRemoteAudioState(const ConnectionRef& connection, const std::string& userId, int state,
                                                int reason) {
  if (!connection || userId.empty()) return;
  {
    // The lock is taken here, so callers must not hold stateMutex_; tickRemoteMedia calls this
    // only after its own locked block has ended.
    std::lock_guard<std::mutex> lock(stateMutex_);
    const auto it = connection->remoteUsers.find(userId);
    if (it == connection->remoteUsers.end() || it->second.remoteAudioState == state) return;
    it->second.remoteAudioState = state;
  }
  RTC_LOG(LS_INFO) << "[" << connection->connectionId << "] Remote audio state " << userId << " -> " << state
                   << " reason=" << reason;
  if (!hasHandlerFor(connection)) return;
  raiseForConnection(connection, [userId, state, reason](IEngineEventHandler* h) {
    h->onRemoteAudioStateChanged(userId, static_cast<RemoteAudioState>(state), static_cast<RemoteMediaStateReason>(reason));
  });
}

void InteractiveEngineImpl::setSubscribeState(const ConnectionRef& connection, const std::string& userId, int state,
                                              int reason) {
  if (!connection || userId.empty()) return;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    const auto it = connection->subscribeStates.find(userId);
    // A missing entry stands for state 0, which is why setting 0 erases the entry below instead of
    // storing it.
    const int stored = it == connection->subscribeStates.end() ? 0 : it->second;
    // SUBSCRIBE_REASON_RESULT is let through even when the state is unchanged, so the outcome of a
    // request still reaches the handlers.
    if (stored == state && reason != SUBSCRIBE_REASON_RESULT) return;
    if (state == 0) {
      connection->subscribeStates.erase(userId);
    } else {
      connection->subscribeStates[userId] = state;
    }
  }
  RTC_LOG(LS_INFO) << "[" << connection->connectionId << "] Subscribe state " << userId << " -> " << state
                   << " reason=" << reason;
  if (!hasHandlerFor(connection)) return;
  raiseForConnection(connection, [userId, state, reason](IEngineEventHandler* h) {
    h->onSubscribeStateChanged(userId, static_cast<SubscribeState>(state), static_cast<SubscribeStateReason>(reason));
  });
}

// Takes each flag only if it is present with the right JSON type, so a partial payload changes
// just what it names. With {"videoEnabled": false} the audio and screen fields stay as they were.
void InteractiveEngineImpl::applyRemoteMediaFlags(const ConnectionRef& connection, const std::string& userId,
                                                  const nlohmann::json& payload) {
  if (!connection || userId.empty() || !payload.is_object()) return;
  const auto video = payload.find("videoEnabled");
  const auto audio = payload.find("audioEnabled");
  const auto source = payload.find("videoSource");
  const bool useVideo = video != payload.end() && video->is_boolean();
  const bool useAudio = audio != payload.end() && audio->is_boolean();
  const bool useSource = source != payload.end() && source->is_string();
  // Returns before ensureRemoteUser, so a payload with no usable flag does not create a record.
  if (!useVideo && !useAudio && !useSource) return;
  std::lock_guard<std::mutex> lock(stateMutex_);
  RemoteUserState& user = ensureRemoteUser(connection, userId);
  if (useVideo) {
    user.videoEnabled = video->get<bool>();
    // Records that the value was stated by the peer, apart from the value itself.
    user.videoDeclared = true;
  }
  if (useAudio) {
    user.audioEnabled = audio->get<bool>();
    user.audioDeclared = true;
  }
  if (useSource) {
    const std::string text = source->get<std::string>();
    // Empty text keeps the former value, while other text such as "camera" clears the flag.
    if (!text.empty()) user.screenSharing = text == "screen" || text == "SCREEN";
  }
}

void InteractiveEngineImpl::unpublishAfterRefusal(const ConnectionRef& connection) {
  // Request callbacks carry the generation they were sent under, so an answer to an earlier
  // request now arrives with an outdated number.
  connection->publishGeneration.fetch_add(1);
  connection->publishing.store(0);
  connection->publishStream.store(0);
  // The stored options are changed along with the atomic flag, so that code reading mediaOptionsOf
  // also sees the stream as unpublished.
  ChannelMediaOptions options = mediaOptionsOf(connection);
  options.pubStream = 0;
  storeMediaOptions(connection, options);
  // The event is raised last, when flags and options already agree. If the state was IDLE before,
  // no event follows.
  setPublishState(connection, PUBLISH_STATE_IDLE, PUBLISH_REASON_QUOTA_FULL);
}

// Builds the JSON state from the current flags on each call, so it can be repeated after a change.
// Returns 0 without sending while signaling is missing or not joined, and otherwise the result of
// sendMediaControl.
int InteractiveEngineImpl::announceMediaControl(const ConnectionRef& connection) {
  if (!connection || !connection->signalingClient || !connection->signalingClient->joined()) return 0;
  // Both helpers take stateMutex_ themselves, so they are called before the locked block below.
  const bool audioOn = audioActive(connection);
  const bool cameraOn = cameraActive(connection);
  bool videoAllowed;
  int source;
  int videoState;
  int videoReason;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    videoAllowed = connection->videoAllowed != 0;
    source = localVideoSource_;
    videoState = connection->localVideoState;
    videoReason = connection->localVideoReason;
  }
  // Applies only to a camera that is switched on but failed; a shared screen (source 1) is not
  // affected by the camera's failure.
  const bool unavailable = source != 1 && cameraEnabled_.load() && videoState == LOCAL_VIDEO_STATE_FAILED;
  const bool wanted = source == 1 || (cameraOn && !unavailable);
  const bool videoOn = connection->publishVideo.load() != 0 && videoAllowed && wanted;
  std::string offReason;
  // The reason stays empty while video is on. An enabled camera that failed in the background
  // gives "background", one that failed otherwise gives "unavailable", and a camera switched off
  // gives "user".
  if (!videoOn) {
    offReason = unavailable && videoReason == LOCAL_VIDEO_REASON_IN_BACKGROUND ? "background"
                : unavailable                                                ? "unavailable"
                                                                             : "user";
  }
  nlohmann::json state;
  state["videoSource"] = source == 1 ? "screen" : "camera";
  std::function<void(int, const std::string&)> completion;
  if (connection->callType.load() == CALL_TYPE_GROUP) {
    const bool publishing = connection->publishStream.load() != 0;
    state["audio"] = publishing && audioOn;
    state["video"] = publishing && videoOn;
    // Without a published stream both media are announced as off, and the reason is "user" even if
    // the camera has failed.
    state["videoOffReason"] = publishing ? offReason : "user";
    state["lowStream"] = connection->requestLowStream.load() != 0;
    state["publishing"] = publishing;
    // Only an announcement made while the state is REQUESTED waits for an answer; other
    // announcements are sent with an empty completion.
    if (publishing && connection->publishState.load() == PUBLISH_STATE_REQUESTED) {
      const int64_t generation = connection->publishGeneration.load();
      // A weak reference keeps a pending answer from holding the session alive. If the session has
      // gone by then, lock() hands a null connection to onPublishRequestResult.
      std::weak_ptr<ChannelSession> weak = connection;
      completion = [this, weak, generation](int code, const std::string& message) {
        // The answer moves to the control queue, whichever thread delivers it.
        postToControlQueue([this, weak, generation, code, message] {
          onPublishRequestResult(weak.lock(), generation, code, message);
        });
      };
    }
  } else {
    state["audio"] = audioOn;
    state["video"] = videoOn;
    state["videoOffReason"] = offReason;
    // Outside group calls publishStream plays no part: publishing simply means that audio or video
    // is on.
    state["publishing"] = audioOn || videoOn;
  }
  return connection->signalingClient->sendMediaControl(state.dump(), std::move(completion));
}

// Works in two passes: the first updates the counters under the lock and notes changes, the second
// raises them. In a Change, -1 marks a state or time with nothing to report, and a width of 0
// means that the size is unchanged.
void InteractiveEngineImpl::tickRemoteMedia(const ConnectionRef& connection) {
  const std::shared_ptr<const CallStatsSnapshot> snapshot = connection->statsSnapshot.load();
  if (!snapshot) return;
  struct Change {
    std::string userId;
    int videoState = -1;
    int videoReason = 0;
    int audioState = -1;
    int audioReason = 0;
    int64_t firstVideoMs = -1;
    int64_t firstAudioMs = -1;
    int width = 0;
    int height = 0;
  };
  std::vector<Change> changes;
  const bool group = connection->callType.load() == CALL_TYPE_GROUP;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    for (const auto& [userId, stats] : snapshot->remote) {
      // A peer without a room roster entry (a one-to-one call) gets its record here.
      RemoteUserState& user = ensureRemoteUser(connection, userId);
      Change change;
      change.userId = userId;
      const int64_t audioCount = static_cast<int64_t>(stats.audioPacketsReceived);
      // The counter follows along while audio is off, so packets from that time do not count as
      // new once it is switched on.
      if (!user.audioEnabled) {
        user.lastAudioCount = audioCount;
        user.audioIdleTicks = 0;
      } else if (audioCount > user.lastAudioCount) {
        user.lastAudioCount = audioCount;
        change.audioState = REMOTE_AUDIO_STATE_DECODING;
        // After two or more idle ticks the return counts as recovery from the network. After a
        // single idle tick the state is still DECODING, so setRemoteAudioState drops the repeat.
        change.audioReason = user.audioIdleTicks >= 2 ? REMOTE_REASON_NETWORK_RECOVERY : REMOTE_REASON_INTERNAL;
        user.audioIdleTicks = 0;
        if (!user.firstAudioReported) {
          user.firstAudioReported = true;
          change.firstAudioMs = std::max<int64_t>(0, monotonicNowMs() - user.createdMs);
        }
      } else if (user.remoteAudioState == REMOTE_AUDIO_STATE_DECODING) {
        // The freeze is noted exactly when the second idle tick is reached. The state then is
        // FROZEN, so this branch is no longer entered and the count stays at 2, which the recovery
        // check relies on.
        if (++user.audioIdleTicks == 2) {
          change.audioState = REMOTE_AUDIO_STATE_FROZEN;
          change.audioReason = REMOTE_REASON_NETWORK_CONGESTION;
        }
      }
      const int64_t frames = static_cast<int64_t>(stats.framesDecoded);
      if (!user.videoEnabled) {
        user.lastVideoFrames = frames;
        user.videoIdleTicks = 0;
      } else {
        // Frames counted while the video was off still make the first frame once it is on: a still
        // screen may send no more.
        const bool arrived =
            group ? stats.fps > 0 : frames > user.lastVideoFrames || (!user.firstVideoReported && frames > 0);
        // Updated after the comparison above, which needs the previous tick's count. Group calls
        // go by the frame rate instead of this counter.
        user.lastVideoFrames = frames;
        if (arrived) {
          change.videoState = REMOTE_VIDEO_STATE_DECODING;
          change.videoReason = user.videoIdleTicks >= 2 ? REMOTE_REASON_NETWORK_RECOVERY : REMOTE_REASON_INTERNAL;
          user.videoIdleTicks = 0;
          if (!user.firstVideoReported) {
            user.firstVideoReported = true;
            // The time runs from the creation of the user's record and is held at 0 or more. The
            // flag set beside it makes this a one-time event for each record.
            change.firstVideoMs = std::max<int64_t>(0, monotonicNowMs() - user.createdMs);
          }
        } else if (user.remoteVideoState == REMOTE_VIDEO_STATE_DECODING) {
          if (++user.videoIdleTicks == 2) {
            change.videoState = REMOTE_VIDEO_STATE_FROZEN;
            change.videoReason = REMOTE_REASON_NETWORK_CONGESTION;
          }
        }
      }
      // A size with a zero side is ignored, so a gap in the statistics does not erase the last
      // known size or cause a new event when that size returns.
      if (stats.width > 0 && stats.height > 0 && (stats.width != user.lastWidth || stats.height != user.lastHeight)) {
        user.lastWidth = stats.width;
        user.lastHeight = stats.height;
        change.width = stats.width;
        change.height = stats.height;
      }
      changes.push_back(std::move(change));
    }
  }
  for (const Change& change : changes) {
    // States are raised before the first-frame and size events, so a handler sees DECODING before
    // the first frame. The setters drop repeats, which allows this tick to propose DECODING again
    // while media flows.
    if (change.videoState >= 0) setRemoteVideoState(connection, change.userId, change.videoState, change.videoReason);
    if (change.audioState >= 0) setRemoteAudioState(connection, change.userId, change.audioState, change.audioReason);
  }
  if (!hasHandlerFor(connection)) return;
  for (const Change& change : changes) {
    const std::string user = change.userId;
    if (change.firstVideoMs >= 0) {
      const int elapsed = static_cast<int>(change.firstVideoMs);
      raiseForConnection(connection, [user, elapsed](IEngineEventHandler* h) { h->onFirstRemoteVideoFrameArrived(user, elapsed); });
    }
    if (change.firstAudioMs >= 0) {
      const int elapsed = static_cast<int>(change.firstAudioMs);
      raiseForConnection(connection, [user, elapsed](IEngineEventHandler* h) { h->onFirstRemoteAudioFrame(user, elapsed); });
    }
    if (change.width > 0) {
      const int width = change.width;
      const int height = change.height;
      raiseForConnection(connection, [user, width, height](IEngineEventHandler* h) {
        h->onRemoteVideoSizeChanged(user, width, height);
      });
    }
  }
}

// The estimators and counters are brought up to date on each call with a snapshot; raise only
// decides whether handlers hear of the result.
void InteractiveEngineImpl::tickNetworkQuality(const ConnectionRef& connection, int64_t nowMs, bool raise) {
  const std::shared_ptr<const CallStatsSnapshot> snapshot = connection->statsSnapshot.load();
  if (!snapshot) return;
  struct Entry {
    std::string userId;
    int uplink = 0;
    int downlink = 0;
  };
  std::vector<Entry> entries;
  const int type = connection->callType.load();
  const StreamStats& local = snapshot->local;
  // The connection's send rate and estimate; each sample of the connection carries them.
  const double bandwidthBps = local.targetBitrateKbps > 0 ? local.targetBitrateKbps * 1000 : -1;
  const double sendRateBps = (local.videoBitrateKbps + local.audioBitrateKbps) * 1000.0;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    for (const auto& [userId, stats] : snapshot->remote) {
      const auto found = connection->remoteUsers.find(userId);
      // Unlike tickRemoteMedia, this creates no record: a user in the snapshot without one is
      // skipped.
      if (found == connection->remoteUsers.end()) continue;
      RemoteUserState& user = found->second;
      NetworkQualitySample sample;
      if (type != CALL_TYPE_GROUP) {
        // Each user keeps its own copy of the last counters, although outside group calls all are
        // compared with the same local send record.
        uplinkDeltas(local, &user.lastLost, &user.lastSent, &sample);
      }
      // On a MESH connection the peer's own send record says how its reports come in.
      const auto own = snapshot->sendByPeer.find(userId);
      // Picks the most specific report stamp: the peer's own send record if there is one, else the
      // peer's statistics in a group call, else the connection's local record.
      const double reportMs = own != snapshot->sendByPeer.end() ? own->second.remoteReportTimeMs
                              : type == CALL_TYPE_GROUP         ? stats.remoteReportTimeMs
                                                                : local.remoteReportTimeMs;
      sample.uplinkValid = reportsFresh(reportMs, nowMs, &user.reports);
      if (stats.rttMs > 0) sample.rttMs = stats.rttMs;
      sample.bandwidthEstimateBps = bandwidthBps;
      sample.sendRateBps = sendRateBps;
      // Packets found missing show in the loss count or, when NACKs went out for them, in the NACK
      // count; retransmissions take back what they repaired.
      if (user.lastDownlinkLost >= 0 && user.lastNacks >= 0 && stats.packetsLost >= 0) {
        // The larger of the two increases is used, not their sum, as one missing packet can show
        // in both counts. If losses go from 10 to 12 and NACKs from 5 to 11, the result is 6; with
        // 94 packets received, 100 were expected.
        const int64_t lost = std::max(stats.packetsLost - user.lastDownlinkLost, stats.nackCount - user.lastNacks);
        const int64_t received = delta(stats.packets, user.lastReceived);
        sample.downlinkLost = std::max<int64_t>(lost, 0);
        sample.downlinkExpected = sample.downlinkLost + (received >= 0 ? received : 0);
        sample.downlinkRecovered = std::max<int64_t>(delta(stats.retransmittedPackets, user.lastRepaired), 0);
      }
      // Stored even when the block above was skipped, so the next tick has a previous value to
      // compare with.
      user.lastDownlinkLost = stats.packetsLost;
      user.lastNacks = stats.nackCount;
      user.lastReceived = stats.packets;
      user.lastRepaired = stats.retransmittedPackets;
      sample.jitterMs = stats.jitterMs;
      // Set from the second idle video tick on, as counted by tickRemoteMedia.
      sample.stallFlag = user.videoIdleTicks > 1;
      sample.downlinkValid = sample.downlinkExpected > 0;
      user.quality.update(sample);
      user.uplinkLevel = user.quality.uplinkLevel();
      user.downlinkLevel = user.quality.downlinkLevel();
      // In a one-to-one call the entry has an empty user id; in other calls it names the remote
      // user.
      entries.push_back({type == CALL_TYPE_ONE_TO_ONE ? std::string() : userId, user.uplinkLevel, user.downlinkLevel});
    }
    if (type == CALL_TYPE_GROUP) {
      // The publication's own uplink, which no remote user describes.
      OwnUplinkQuality& own = connection->ownUplink;
      NetworkQualitySample sample;
      uplinkDeltas(local, &own.lastLost, &own.lastSent, &sample);
      sample.uplinkValid = reportsFresh(local.remoteReportTimeMs, nowMs, &own.reports);
      if (local.rttMs > 0) sample.rttMs = local.rttMs;
      sample.bandwidthEstimateBps = bandwidthBps;
      sample.sendRateBps = sendRateBps;
      own.estimator.update(sample);
      own.level = own.estimator.uplinkLevel();
      // In a group call the empty id stands for the own publication. Its downlink is left at 0,
      // since this estimator is fed only uplink figures.
      entries.push_back({std::string(), own.level, 0});
    }
  }
  if (!raise || !hasHandlerFor(connection)) return;
  for (const Entry& entry : entries) {
    raiseForConnection(connection, [entry](IEngineEventHandler* h) {
      h->onNetworkQuality(static_cast<NetworkQuality>(entry.uplink), static_cast<NetworkQuality>(entry.downlink),
                          entry.userId);
    });
  }
}

// Lists the local user first, marked true, then each remote user with a record. A remote user
// missing from the snapshot is still listed, with volume 0.
void InteractiveEngineImpl::raiseAudioVolumes(const ConnectionRef& connection) {
  const std::shared_ptr<const CallStatsSnapshot> snapshot = connection->statsSnapshot.load();
  if (!snapshot) return;
  std::vector<AudioVolumeInfo> list;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    list.push_back(AudioVolumeInfo{connection->userId, volumeOf(snapshot->local.audioLevel), true});
    for (const auto& [userId, user] : connection->remoteUsers) {
      const auto stats = snapshot->remote.find(userId);
      list.push_back(AudioVolumeInfo{userId, stats == snapshot->remote.end() ? 0 : volumeOf(stats->second.audioLevel), false});
    }
  }
  if (!hasHandlerFor(connection)) return;
  // The list is moved into the callback, so it is not used again after this call.
  raiseForConnection(connection, [list = std::move(list)](IEngineEventHandler* h) { h->onAudioVolumeIndication(list); });
}

}  // namespace halvo
