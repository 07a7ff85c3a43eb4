// Subscription connections of the group session controller: the shared multi-slot connection
// (session-only or on an anchor's stream), own connections per participant, and the slot table.

#include <algorithm>
#include <utility>

#include "engine/group_session_controller.h"
#include "engine/group_session_internals.h"
#include "rtc_base/logging.h"
#include "runtime/internal_config.h"

namespace halvo {
namespace {

// Decides how each remote participant's media is received and keeps the slot table in step with
// the connection that carries it. reconcileSubscription and chooseConnection look for a shared
// connection first, started in session mode or else on one participant's stream, and fall back to
// a connection for that participant alone. On a shared connection assignSlot then binds the
// participant's stream to a free slot. slots_, sessionMode_, anchorUserId_ and each record's
// bigSlot describe the same connection, so they have to change together. Slot names holding
// kSmallStreamSuffix belong to low streams and do not count as people.
bool isSmallStreamName(const std::string& name) {
  return name.find(GroupSessionController::kSmallStreamSuffix) != std::string::npos;
}

// Adds the separator only when something precedes it: an empty query plus "audio=0" gives
// "audio=0", while "k=1" gives "k=1&audio=0".
std::string appendQuery(std::string query, const std::string& item) {
  if (!query.empty()) query += "&";
  return query + item;
}

// Empty when the setting is absent, and that empty value then goes into the pull configuration as
// the vhost.
std::string pullDomain() {
  return InternalConfig::instance().getServerString("pull", "domain").value_or("");
}

}  // namespace

// Example: "live/u1/?k=1" gives stream "u1" and query "k=1". Without any slash the whole remainder
// is the stream name, and without a question mark the query is empty.
void GroupSessionController::splitPlayUrl(const std::string& url, std::string* stream, std::string* query) {
  const size_t mark = url.find('?');
  *query = mark == std::string::npos ? std::string() : url.substr(mark + 1);
  // The query is cut off before slashes are searched, so a slash inside a query value cannot be
  // taken for the path separator. With no question mark, mark is npos and substr keeps the whole
  // URL.
  std::string rest = url.substr(0, mark);
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  const size_t slash = rest.rfind('/');
  *stream = slash == std::string::npos ? rest : rest.substr(slash + 1);
}

// States outside these three cases raise nothing. The shared connection's listener has an empty
// user id, so its events are about the connection and not about one participant.
void GroupSessionController::SubscribeListener::onStateChanged(PullState state, const std::string&,
                                                               const internal::PullExtras&) {
  switch (state) {
    case PullState::PLAYING:
      owner_->raiseRemoteStreamState(userId_, REMOTE_STREAM_STATE_PLAYING, 0);
      return;
    case PullState::RECONNECTING:
      owner_->raiseRemoteStreamState(userId_, REMOTE_STREAM_STATE_RECONNECTING, 0);
      return;
    case PullState::FAILED:
      // The state event brings no error code, so the failure is only noted here and reported by
      // onError, which has one.
      failurePending_.store(true);
      return;
    default:
      return;
  }
}

void GroupSessionController::SubscribeListener::onError(const StreamingError& error) {
  // The exchange makes one FAILED state yield at most one report. An error that arrives without a
  // preceding FAILED state is dropped.
  if (!failurePending_.exchange(false)) return;
  owner_->raiseRemoteStreamState(userId_, REMOTE_STREAM_STATE_FAILED, error.code);
}

// Having a big-stream slot or an own connection counts; a small-stream slot alone does not.
bool GroupSessionController::subscribed(const ParticipantRecord& participant) {
  return participant.bigSlot >= 0 || participant.puller != nullptr;
}

std::unique_ptr<GroupSubscriber> GroupSessionController::makeSubscriber() { return makeSubscriber_(); }

// The controller-wide receive switches are copied in when the connection is initialized, which is
// why setReceiveMedia closes and rebuilds connections to change them.
PullConfig GroupSessionController::sharedPullConfig(const std::string& vhost) const {
  PullConfig config;
  config.protocol = 1;
  // Two slots for each of 17 people, one for the big and one for the small stream: min(2 * 17, 34)
  // = 34.
  config.slotCount = std::min(2 * kSubscriptionLimit, kSharedSlots);
  config.vhost = vhost;
  config.receiveAudio = receiveAudio_;
  config.receiveVideo = receiveVideo_;
  config.noMediaTimeoutEnabled = false;
  config.reconnectWindowMode = true;
  config.conferenceMode = true;
  return config;
}

// Differs from the shared configuration in leaving slotCount at its default and in setting
// sessionOnly and sourceLiveTimeoutMs.
PullConfig GroupSessionController::ownPullConfig(const ParticipantRecord& participant) const {
  PullConfig config;
  config.protocol = 1;
  config.vhost = participant.vhost;
  config.receiveAudio = receiveAudio_;
  config.receiveVideo = receiveVideo_;
  config.sessionOnly = true;
  config.sourceLiveTimeoutMs = 0;
  config.noMediaTimeoutEnabled = false;
  config.reconnectWindowMode = true;
  config.conferenceMode = true;
  return config;
}

// A kind of media counts only when both the controller and the participant have it switched on.
// With receiveAudio_ off, a participant set to audio only wants nothing and gets no subscription.
bool GroupSessionController::wantsMedia(const ParticipantRecord& participant) const {
  return (receiveAudio_ && participant.receiveAudio) || (receiveVideo_ && participant.receiveVideo);
}

// The play URL is required because the stream name to bind is taken from it.
bool GroupSessionController::wanted(const ParticipantRecord& participant) const {
  return !participant.playUrl.empty() && participant.publishing && wantsMedia(participant);
}

// Prefers the configured edge host. Otherwise it borrows the path prefix of the first usable play
// URL in user-id order, whether or not that user is publishing. False leaves both outputs empty.
bool GroupSessionController::buildSessionUrl(std::string* url, std::string* vhost) {
  vhost->clear();
  url->clear();
  if (!edgeHost_.empty()) {
    *vhost = pullDomain();
    *url = "http://" + edgeHost_ + "/whep/live/session?session=1";
    RTC_LOG(LS_INFO) << "subscribe session url=" << *url << " vhost=" << *vhost << "(边缘来自 node-ip 解析)";
    return true;
  }
  for (const auto& [userId, participant] : participants_) {
    const std::string& playUrl = participant->playUrl;
    const size_t scheme = playUrl.find("://");
    if (scheme == std::string::npos) continue;
    std::string rest = playUrl.substr(0, playUrl.find('?'));
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    const size_t slash = rest.rfind('/');
    if (slash == std::string::npos || slash <= scheme + 2) continue;
    *url = rest.substr(0, slash + 1) + "session?session=1";
    *vhost = participant->vhost.empty() ? pullDomain() : participant->vhost;
    RTC_LOG(LS_WARNING) << "subscribe session url=" << groupLogUrl(*url) << " vhost=" << *vhost
                        << "(没用上 node-ip 解析的边缘,借了 " << userId << " 的 playUrl 前缀)";
    return true;
  }
  RTC_LOG(LS_WARNING) << "频道里还没有任何带 playUrl 的参与者,建不了无流订阅会话 ——等第一个人的 playUrl 到了再订一次就行";
  return false;
}

// Needed for every new shared puller, before its pull starts. Results are only passed on; the slot
// table changes when the engine brings a refusal back through onSubscribeRejected.
void GroupSessionController::installBindForwarder() {
  sharedPuller_->setSlotBindResultCallback(
      [this](int slot, const std::string& source, bool bound, int httpStatus, bool reapplied) {
        SubscribeStateCallback callback;
        {
          // The callback is copied under its own lock and called after the lock is released, so a
          // slow callback does not block its replacement. Looking it up for each result also lets
          // a callback installed later take effect.
          std::lock_guard<std::mutex> lock(subscribeCallbackMutex_);
          callback = subscribeStateCallback_;
        }
        if (callback) callback(slot, source, bound, httpStatus, reapplied);
      });
}

// Brings up the shared connection with no one bound to it; callers assign the slots afterwards. On
// failure sharedPuller_ is null, which tells them to try another kind of connection.
bool GroupSessionController::startSessionSubscription() {
  std::string url;
  std::string vhost;
  if (!buildSessionUrl(&url, &vhost)) return false;
  sharedPuller_.reset();
  sharedPuller_ = makeSubscriber();
  // Created once and reused by later shared connections, in both modes.
  if (!sharedListener_) sharedListener_ = std::make_unique<SubscribeListener>(this, "");
  sharedPuller_->setListener(sharedListener_.get());
  if (!sharedPuller_->initialize(sharedPullConfig(vhost))) {
    RTC_LOG(LS_ERROR) << "Failed to initialize multi-slot WhepPuller (session mode)";
    sharedPuller_.reset();
    return false;
  }
  installBindForwarder();
  // A new puller knows nothing of an earlier device choice, so the remembered one is applied
  // before the pull starts.
  if (!playbackDeviceId_.empty()) sharedPuller_->setPlaybackDevice(playbackDeviceId_);
  if (!sharedPuller_->startPull(url, "")) {
    RTC_LOG(LS_ERROR) << "Failed to start session-only WHEP subscription(服务端是否支持 ?session=1?)";
    sharedPuller_->release();
    sharedPuller_.reset();
    return false;
  }
  // Written only once the pull has started, so a failed attempt never fills the table. In session
  // mode slot 0 is free for participants too.
  slots_.assign(kSharedSlots, std::string());
  anchorUserId_.clear();
  sessionMode_ = true;
  RTC_LOG(LS_INFO) << "Subscription PC up (session mode), 一条连接装 " << kSubscriptionLimit << " 人,槽 0.."
                   << kSharedSlots - 1 << "(每人大小流两个)";
  return true;
}

// The connection pulls the anchor's own stream, so slot 0 is taken from the start and the others
// begin at slot 1. The caller must set the anchor's bigSlot to 0 after success.
bool GroupSessionController::startAnchorSubscription(ParticipantRecord& participant) {
  sharedPuller_.reset();
  sharedPuller_ = makeSubscriber();
  if (!sharedListener_) sharedListener_ = std::make_unique<SubscribeListener>(this, "");
  sharedPuller_->setListener(sharedListener_.get());
  if (!sharedPuller_->initialize(sharedPullConfig(participant.vhost))) {
    RTC_LOG(LS_ERROR) << "Failed to initialize multi-slot WhepPuller";
    sharedPuller_.reset();
    return false;
  }
  installBindForwarder();
  if (!playbackDeviceId_.empty()) sharedPuller_->setPlaybackDevice(playbackDeviceId_);
  // The anchor's stream comes through the connection itself and not through a slot bind, so its
  // player is attached to the connection.
  sharedPuller_->setPreviewPlayer(participant.player);
  if (!sharedPuller_->startPull(participant.playUrl, "")) {
    RTC_LOG(LS_ERROR) << "Failed to start WHEP pull on anchor " << participant.userId;
    sharedPuller_->release();
    sharedPuller_.reset();
    return false;
  }
  slots_.assign(kSharedSlots, std::string());
  slots_[0] = participant.userId;
  anchorUserId_ = participant.userId;
  sessionMode_ = false;
  RTC_LOG(LS_INFO) << "Subscription PC up, anchor=" << participant.userId << " 一条连接装 " << kSubscriptionLimit
                   << " 人 slots=" << slots_.size();
  return true;
}

// On every failure path the puller is reset, because subscribed() takes a non-null puller as proof
// of a subscription.
bool GroupSessionController::subscribeOwnConnection(ParticipantRecord& participant) {
  participant.puller.reset();
  participant.puller = makeSubscriber();
  // Bound to this user id, so states of this connection are reported for the participant and not
  // for the shared connection.
  if (!participant.listener) participant.listener = std::make_unique<SubscribeListener>(this, participant.userId);
  participant.puller->setListener(participant.listener.get());
  if (!participant.puller->initialize(ownPullConfig(participant))) {
    RTC_LOG(LS_ERROR) << "Failed to initialize WhepPuller for " << participant.userId;
    participant.puller.reset();
    return false;
  }
  if (!playbackDeviceId_.empty()) participant.puller->setPlaybackDevice(playbackDeviceId_);
  participant.puller->setPreviewPlayer(participant.player);
  if (participant.puller->startPull(participant.playUrl, "")) {
    RTC_LOG(LS_INFO) << "WHEP pull started for participant: " << participant.userId;
    return true;
  }
  RTC_LOG(LS_ERROR) << "Failed to start WHEP pull for " << participant.userId;
  participant.puller->release();
  participant.puller.reset();
  return false;
}

// Counts own connections only; people on the shared connection are limited in findFreeSlot. With
// 16 own connections one more is allowed, with 17 it is refused.
bool GroupSessionController::checkSubscriptionLimit(const std::string& userId) {
  int own = 0;
  for (const auto& [id, participant] : participants_) {
    if (participant->puller) ++own;
  }
  if (own < kSubscriptionLimit) return true;
  RTC_LOG(LS_WARNING) << "订阅已满(" << kSubscriptionLimit << " 人),不订 " << userId;
  return false;
}

// Outside session mode slot 0 belongs to the anchor and must not be handed out or unbound like the
// others.
int GroupSessionController::firstParticipantSlot() const { return sessionMode_ ? 0 : 1; }

// The limit is on people, not slots: 17 users with 10 small streams leave 7 of 34 slots empty, yet
// the result is -1. skipLimit takes the first empty slot whatever the count. The slot is not
// reserved; the caller has to write its name.
int GroupSessionController::findFreeSlot(bool skipLimit) {
  const int first = firstParticipantSlot();
  if (!skipLimit) {
    int used = 0;
    for (size_t i = first; i < slots_.size(); ++i) {
      if (!slots_[i].empty() && !isSmallStreamName(slots_[i])) ++used;
    }
    // The anchor sits below the first participant slot, so the loop above missed it. With 16
    // others bound it is the 17th person.
    if (!sessionMode_ && !slots_.empty() && !slots_[0].empty()) ++used;
    if (used >= kSubscriptionLimit) return -1;
  }
  for (size_t i = first; i < slots_.size(); ++i) {
    if (slots_[i].empty()) return static_cast<int>(i);
  }
  return -1;
}

// Compares whole names, so a user's big stream is not confused with the suffixed small one.
// Outside session mode the anchor is not found, as the search starts at slot 1.
int GroupSessionController::slotOf(const std::string& name) const {
  for (size_t i = firstParticipantSlot(); i < slots_.size(); ++i) {
    if (slots_[i] == name) return static_cast<int>(i);
  }
  return -1;
}

// Writes the slot table but not bigSlot, which callers fill in from slotOf. `full` is only ever
// set to true, so it must start false; false with `full` unset means there is no shared connection
// or the bind failed.
bool GroupSessionController::bindParticipantSlot(ParticipantRecord& participant, bool* full) {
  if (!sharedPuller_) return false;
  const int slot = findFreeSlot(false);
  if (slot < 0) {
    *full = true;
    return false;
  }
  std::string stream;
  std::string query;
  splitPlayUrl(participant.playUrl, &stream, &query);
  // The applied values record what the bind query already asks for. A participant with video off
  // gets "paused=1" and 0; if the connection receives no video at all, the query stays as it is
  // and the value is -1.
  if (receiveVideo_) {
    participant.appliedVideoReceive = participant.receiveVideo ? 1 : 0;
    if (!participant.receiveVideo) query = appendQuery(query, "paused=1");
  } else {
    participant.appliedVideoReceive = -1;
  }
  if (receiveAudio_) {
    participant.appliedAudioReceive = participant.receiveAudio ? 1 : 0;
    if (!participant.receiveAudio) query = appendQuery(query, "audio=0");
  } else {
    participant.appliedAudioReceive = -1;
  }
  // Attached before the bind so that the first frames already have somewhere to go, and taken off
  // again if the bind fails.
  sharedPuller_->setSlotPreviewPlayer(slot, participant.player);
  if (!sharedPuller_->bindSlotWithPublisherCheck(slot, stream, query, true)) {
    sharedPuller_->setSlotPreviewPlayer(slot, nullptr);
    return false;
  }
  slots_[slot] = participant.userId;
  RTC_LOG(LS_INFO) << "Participant " << participant.userId << " -> slot " << slot << " (stream=" << stream << ")";
  return true;
}

// A participant with an own connection already receives and is given no slot, so the result is
// true without any change.
bool GroupSessionController::assignSlot(ParticipantRecord& participant) {
  if (participant.puller) return true;
  bool full = false;
  if (!bindParticipantSlot(participant, &full)) {
    if (full) RTC_LOG(LS_WARNING) << "订阅已满(" << kSubscriptionLimit << " 人),不订 " << participant.userId;
    return false;
  }
  // The steps below are given only the record, so the slot number has to be in it before they run.
  participant.bigSlot = slotOf(participant.userId);
  applyReceiveSwitches(participant);
  prebindSmallStream(participant);
  if (wantsSmallStream(participant)) applyStreamType(participant);
  raiseAutoSubscribe(participant.userId, kSubscribed);
  return true;
}

void GroupSessionController::chooseConnection(ParticipantRecord& participant, bool wasSubscribed) {
  if (!participant.publishing || !wantsMedia(participant)) {
    // Nothing is closed here, only reported. A participant who still publishes but whose media is
    // switched off gives kReceiveOff; one who has stopped gives kNotPublishing.
    if (wasSubscribed) raiseAutoSubscribe(participant.userId, participant.publishing ? kReceiveOff : kNotPublishing);
    return;
  }
  if (sharedPuller_ || startSessionSubscription()) {
    assignSlot(participant);
    return;
  }
  // Without session mode this participant becomes the anchor, which also makes the connection
  // available to those who come later.
  if (startAnchorSubscription(participant)) {
    participant.bigSlot = 0;
    return;
  }
  if (checkSubscriptionLimit(participant.userId) && subscribeOwnConnection(participant)) {
    raiseAutoSubscribe(participant.userId, kSubscribed);
  }
}

// Brings the subscription in line with the record's current switches. Repeating it is harmless: a
// participant already subscribed and still wanted is left alone. `event` is the reason reported if
// the subscription ends.
void GroupSessionController::reconcileSubscription(ParticipantRecord& participant, AutoSubscribeEvent event) {
  if (participant.playUrl.empty()) return;
  if (!participant.publishing || !wanted(participant)) {
    unsubscribeParticipant(participant, event);
    return;
  }
  if (subscribed(participant)) return;
  if (!sharedPuller_ && !startSessionSubscription()) {
    bool anchored = false;
    // Tries participants in user-id order until one can carry the connection, so the anchor may be
    // someone other than the participant being subscribed.
    for (auto& [userId, candidate] : participants_) {
      if (candidate->playUrl.empty()) continue;
      if (startAnchorSubscription(*candidate)) {
        candidate->bigSlot = 0;
        anchored = true;
        break;
      }
    }
    if (!anchored) {
      RTC_LOG(LS_ERROR) << "订阅通道建不起来:无流会话没建成(服务端不支持 ?session=1?),而退回的老路要求频道里至少有一个远端参与者当锚";
      if (checkSubscriptionLimit(participant.userId) && subscribeOwnConnection(participant)) {
        raiseAutoSubscribe(participant.userId, kSubscribed);
      }
      return;
    }
  }
  // Checked again because the loop above may have made this very participant the anchor, with slot
  // 0 already his.
  if (!subscribed(participant)) assignSlot(participant);
}

// The player comes off first so no frame reaches it during shutdown, and the listener stays set
// until the puller is released. SubscribeListener never raises STOPPED, so it is raised here when
// `report` is set.
void GroupSessionController::closeOwnPuller(ParticipantRecord& participant, bool report) {
  if (!participant.puller) return;
  participant.puller->setPreviewPlayer(nullptr);
  participant.puller->stopPull();
  participant.puller->release();
  participant.puller->setListener(nullptr);
  participant.puller.reset();
  if (report) raiseRemoteStreamState(participant.userId, REMOTE_STREAM_STATE_STOPPED, 0);
}

void GroupSessionController::unsubscribeParticipant(ParticipantRecord& participant, AutoSubscribeEvent event) {
  if (participant.puller) {
    closeOwnPuller(participant, true);
    RTC_LOG(LS_INFO) << "不再收 " << participant.userId << " 的音视频,关掉他单独那条订阅连接";
    raiseAutoSubscribe(participant.userId, event);
    return;
  }
  if (!sharedPuller_ || participant.bigSlot < 0) return;
  // The whole connection runs on the anchor's stream, so it cannot be dropped alone. The rebuild
  // picks people by their current switches, so this participant's must already be changed or he
  // would be chosen again.
  if (!sessionMode_ && participant.bigSlot == 0) {
    participant.bigSlot = -1;
    RTC_LOG(LS_INFO) << "不再收锚 " << participant.userId << " 的音视频,换锚重建订阅连接";
    raiseAutoSubscribe(participant.userId, event);
    rebuildSubscription();
    return;
  }
  releaseSmallStream(participant);
  // Kept in a local because bigSlot is reset before the slot number is logged.
  const int slot = participant.bigSlot;
  sharedPuller_->setSlotPreviewPlayer(slot, nullptr);
  sharedPuller_->unbindSlot(slot);
  // Switches both kinds back on, so the slot's next user does not inherit this participant's
  // receive settings.
  sharedPuller_->setSlotReceiveEnabled(slot, true, true);
  slots_[slot].clear();
  participant.bigSlot = -1;
  RTC_LOG(LS_INFO) << "不再收 " << participant.userId << " 的音视频,关闭这一路(内部槽 " << slot << ")";
  raiseAutoSubscribe(participant.userId, event);
}

// Ignores numbers outside the table and, outside session mode, the anchor's slot 0. The record
// that pointed to the slot is not touched; the caller has to reset it.
void GroupSessionController::releaseSlot(int slot) {
  if (!sharedPuller_ || slot < firstParticipantSlot() || slot >= static_cast<int>(slots_.size())) return;
  sharedPuller_->unbindSlot(slot);
  sharedPuller_->setSlotReceiveEnabled(slot, true, true);
  slots_[slot].clear();
}

// Leaves the participants' slot numbers as they are, so a caller that keeps the participants must
// reset those itself.
void GroupSessionController::closeSharedSubscription() {
  if (!sharedPuller_) return;
  for (size_t i = 0; i < slots_.size(); ++i) sharedPuller_->setSlotPreviewPlayer(static_cast<int>(i), nullptr);
  sharedPuller_->setPreviewPlayer(nullptr);
  sharedPuller_->stopPull();
  sharedPuller_->release();
  sharedPuller_->setListener(nullptr);
  sharedPuller_.reset();
  // Reported with an empty user id because it is the connection that stopped, not one
  // participant's stream.
  raiseRemoteStreamState("", REMOTE_STREAM_STATE_STOPPED, 0);
  slots_.clear();
  anchorUserId_.clear();
  sessionMode_ = false;
}

// Session mode is tried first even if the closed connection ran on an anchor. Own connections are
// left running, and their participants are neither chosen as anchor nor given a slot.
void GroupSessionController::rebuildSubscription() {
  closeSharedSubscription();
  if (!receiveAudio_ && !receiveVideo_) return;
  // These numbers refer to the closed connection's table. Left in place they would make
  // subscribed() true for people who receive nothing.
  for (auto& [userId, participant] : participants_) {
    participant->bigSlot = -1;
    participant->smallSlot = -1;
    participant->onSmallStream = false;
  }
  if (startSessionSubscription()) {
    for (auto& [userId, participant] : participants_) {
      if (wanted(*participant)) assignSlot(*participant);
    }
    return;
  }
  ParticipantRecord* anchor = nullptr;
  for (auto& [userId, participant] : participants_) {
    if (!participant->puller && participant->publishing && wantsMedia(*participant)) {
      anchor = participant.get();
      break;
    }
  }
  if (anchor == nullptr) {
    RTC_LOG(LS_INFO) << "Nobody left to receive from, subscription stays down";
    return;
  }
  RTC_LOG(LS_WARNING) << "Anchor left - rebuilding subscription PC, new anchor=" << anchor->userId;
  if (!startAnchorSubscription(*anchor)) return;
  anchor->bigSlot = 0;
  for (auto& [userId, participant] : participants_) {
    if (participant.get() == anchor || participant->puller || !participant->publishing || !wantsMedia(*participant)) {
      continue;
    }
    // A full table or a failed bind leaves bigSlot at -1 for this participant and the loop goes on
    // with the next.
    bool full = false;
    if (bindParticipantSlot(*participant, &full)) participant->bigSlot = slotOf(userId);
  }
}

// Used the next time a session URL is built; a connection that is already up stays on its host.
void GroupSessionController::setEdgeHost(const std::string& host) {
  std::lock_guard<std::mutex> lock(mutex_);
  edgeHost_ = host;
}

void GroupSessionController::setReceiveMedia(bool audio, bool video) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returning early when nothing changes spares running connections a needless teardown.
  if (audio == receiveAudio_ && video == receiveVideo_) return;
  receiveAudio_ = audio;
  receiveVideo_ = video;
  closeSharedSubscription();
  for (auto& [userId, participant] : participants_) {
    participant->bigSlot = -1;
    participant->smallSlot = -1;
    participant->onSmallStream = false;
    // Own connections were set up with the old switches as well. Closing them also lets the
    // rebuild move these participants to the shared connection.
    closeOwnPuller(*participant, true);
  }
  if (audio || video) rebuildSubscription();
}

// The id is returned for a confirmed bind as well as a refused one, but only a refusal changes
// state. An empty result means the bind does not concern a participant's current big stream.
std::string GroupSessionController::onSubscribeRejected(int slot, const std::string& source, bool bound) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!sharedPuller_ || slot < 0 || slot >= static_cast<int>(slots_.size()) || slots_[slot].empty()) return "";
  const std::string name = slots_[slot];
  if (isSmallStreamName(name)) {
    if (!bound) RTC_LOG(LS_WARNING) << "大小流:重绑小流被拒 slot=" << slot << " stream=" << source;
    return "";
  }
  const auto it = participants_.find(name);
  // A late result may name a slot that its user has since left, so the record must still point to
  // the same slot.
  if (it == participants_.end() || it->second->bigSlot != slot) return "";
  ParticipantRecord& participant = *it->second;
  std::string stream;
  std::string query;
  splitPlayUrl(participant.playUrl, &stream, &query);
  // The slot may have been bound to another stream since the request; a result for the earlier one
  // must not take the current one away.
  if (stream != source) return "";
  if (bound) return participant.userId;
  RTC_LOG(LS_WARNING) << "订阅被服务端拒绝,收回 " << participant.userId << " (内部槽 " << slot << ", stream=" << source
                      << ")";
  // Undoes the optimistic bind: the slot becomes free for others and the participant counts as not
  // subscribed, so a later reconcile can try again.
  releaseSmallStream(participant);
  sharedPuller_->setSlotPreviewPlayer(slot, nullptr);
  sharedPuller_->unbindSlot(slot);
  sharedPuller_->setSlotReceiveEnabled(slot, true, true);
  slots_[slot].clear();
  participant.bigSlot = -1;
  return participant.userId;
}

}  // namespace halvo
