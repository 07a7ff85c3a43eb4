// Receive slots of one WHEP session: binding streams to slots on the server, growing the session by
// renegotiation, per-slot pause and receive switches, and per-slot statistics.
#include <algorithm>
#include <initializer_list>
#include <utility>

#include "rtc_base/logging.h"
#include "runtime/executor.h"
#include "streaming/whep/whep_webrtc_session.h"

// Controls the slots of a session by POSTing short parameter strings to its resource URL. The
// wanted source and query of each slot are kept in bindings_, so a binding made before the session
// exists, or gone with an old one, can be sent again. When the server answers that a bind needs
// negotiation, the session first grows by new transceivers and a fresh offer, and the bind is then
// repeated. Binds run one at a time under slotMutex_, while mutex_ covers short copies and edits
// and must be free when a request is sent.
#define WHEP_LOG(sev) RTC_LOG(sev) << "WhepPuller: "

namespace halvo::internal {
namespace {

constexpr int kSlotRequestTimeoutSeconds = 10;
// The two waits are chained. The receive counter is sampled after the first and compared after the
// second, so a verdict comes 10000 + 5000 = 15000 ms after the bind at the earliest.
constexpr int64_t kPublisherCheckFirstMs = 10000;
constexpr int64_t kPublisherCheckSecondMs = 5000;
constexpr int kRenegotiationWaitSeconds = 8;

// Removes the first of `patterns` found in `query` (once).
void removeFirst(std::string& query, std::initializer_list<const char*> patterns) {
  // The first pattern that occurs is removed and the rest are not tried, so callers list the form
  // with a leading '&' first.
  for (const char* pattern : patterns) {
    const size_t at = query.find(pattern);
    if (at != std::string::npos) {
      query.erase(at, std::string(pattern).size());
      return;
    }
  }
}

}  // namespace

// Returns a copy taken under mutex_. It must not be called with mutex_ held, because a std::mutex
// cannot be locked twice by the same thread.
std::string WhepPuller::vhost() {
  std::lock_guard<std::mutex> lock(mutex_);
  return config_.vhost;
}

// Blocks on one POST with an empty body, as the parameters travel in the URL. The output pointers
// may be null. True means status 200 or 202. It reads the vhost under mutex_, so callers have to
// release that mutex first.
bool WhepPuller::sendSlotRequest(const std::string& resource, const std::string& params, unsigned* status,
                                 std::string* body, HttpHeaderList* headers, std::string* error) {
  // The resource URL may already carry a query: "/r?id=1" with "slot=2" gives "/r?id=1&slot=2",
  // while "/r" gives "/r?slot=2".
  const std::string url = resource + (resource.find('?') != std::string::npos ? "&" : "?") + params;
  std::string response;
  unsigned code = 0;
  const bool sent = httpRequestSync("POST", url, "text/plain; charset=utf-8", "", &response, &code, headers,
                                    kSlotRequestTimeoutSeconds, vhost());
  // Written before the failure exit, because bindSlot takes a status of 0 to mean that no reply
  // came.
  if (status != nullptr) *status = code;
  if (!sent) {
    if (error != nullptr) *error = response;
    if (body != nullptr) body->clear();
    return false;
  }
  if (body != nullptr) *body = std::move(response);
  return code == 200 || code == 202;
}

// Binds a slot to a source, or clears it when the source is empty. With remember set, the wish is
// stored before it is sent. A true result with queued set means that it was only stored, and
// sending it is left to reapplySlots. With remember false, a stored binding can be repeated
// without being written again.
bool WhepPuller::bindSlot(int slot, const std::string& source, const std::string& query, BindResult* out,
                          bool remember) {
  // Recursive, because runPublisherCheck calls this method with the lock already held. It stays
  // locked through the requests and a renegotiation, so another thread's bind waits until this one
  // is finished.
  std::lock_guard<std::recursive_mutex> slotLock(slotMutex_);
  BindResult local;
  BindResult& result = out != nullptr ? *out : local;
  // Reset at the start, so that no field from an earlier use survives an early return.
  result = BindResult();
  if (slot < 0 || slot >= kMaxSlots) {
    WHEP_LOG(LS_ERROR) << ": bindSlot: slot " << slot << " out of range (max " << kMaxSlots << ")";
    return false;
  }
  std::string resource;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Takes the larger need: with slotCount_ 1 and slot 2, needed is 3. The index below is then
    // valid even before the session has grown.
    const size_t needed = static_cast<size_t>(std::max(slotCount_.load(), slot + 1));
    if (bindings_.size() < needed) bindings_.resize(needed);
    if (remember) {
      bindings_[slot].source = source;
      bindings_[slot].query = query;
    }
    resource = resourceUrl_;
  }
  if (resource.empty()) {
    WHEP_LOG(LS_INFO) << ": bindSlot slot=" << slot << " queued (session not established yet)";
    result.queued = true;
    return true;
  }
  std::string params = "slot=" + std::to_string(slot);
  // Without a source only "slot=N" is sent, which is the unbind request, and a query given on its
  // own is left out.
  if (!source.empty()) {
    params += "&stream=" + source;
    if (!query.empty()) params += "&" + query;
  }
  unsigned status = 0;
  std::string body;
  std::string error;
  HttpHeaderList headers;
  const bool accepted = sendSlotRequest(resource, params, &status, &body, &headers, &error);
  if (status == 0) {
    WHEP_LOG(LS_ERROR) << ": bindSlot HTTP failed: " << error;
    return false;
  }
  result.httpStatus = static_cast<int32_t>(status);
  if (accepted) {
    // Without this header the slot counts as live, which keeps waitSlotLive from polling a server
    // that does not report it. The value "live" marks both the slot and the result as live, and
    // other text marks both as not live.
    const std::string live = findHttpHeader(headers, "X-Webrtc-Slot-Source");
    if (live.empty()) {
      slotLive_[slot].store(true);
    } else if (live == "live") {
      result.sourceLive = true;
      slotLive_[slot].store(true);
    } else {
      result.sourceLive = false;
      slotLive_[slot].store(false);
    }
    const std::string state = findHttpHeader(headers, "X-Webrtc-Slot-State");
    // In this state the bind takes effect only after a renegotiation, so the same request is sent
    // a second time once the session has room for the slot.
    if (status == 202 && state == "pending-negotiation") {
      WHEP_LOG(LS_INFO) << ": slot " << slot << " -> " << source << " pending renegotiation, source codecs=["
                        << findHttpHeader(headers, "X-Webrtc-Slot-Codecs") << "]";
      const int count = slotCount_.load();
      // With 2 slots and slot 3, growSlots gets 3 - 2 + 1 = 2, which makes 4 slots and covers
      // index 3. A slot inside the current count needs no growth, and the request is simply
      // repeated.
      if (slot >= count && !growSlots(slot - count + 1)) return false;
      unsigned again = 0;
      std::string againBody;
      const bool ok = sendSlotRequest(resource, params, &again, &againBody, nullptr, nullptr);
      // Replaces the 202 of the first reply, so the caller sees the final status.
      result.httpStatus = static_cast<int32_t>(again);
      if (ok) {
        WHEP_LOG(LS_INFO) << ": slot " << slot << " -> " << source << " bound after renegotiation, HTTP " << again;
        return true;
      }
      WHEP_LOG(LS_ERROR) << ": bindSlot re-bind after reneg -> HTTP " << again << " " << againBody;
      return false;
    }
    WHEP_LOG(LS_INFO) << ": slot " << slot << " -> " << (source.empty() ? "(unbound)" : source) << " HTTP " << status
                      << (state.empty() ? "" : " state=" + state);
    return true;
  }
  // These codes are taken as a server without slot control. The flag makes waitSlotLive return
  // true instead of polling on.
  if (status == 400 || status == 404 || status == 405) slotControlUnsupported_.store(true);
  const std::string reject = findHttpHeader(headers, "X-Webrtc-Slot-Reject");
  WHEP_LOG(LS_ERROR) << ": bindSlot slot=" << slot << " stream=" << source << " -> HTTP " << status
                     << (reject.empty() ? "" : " reject=" + reject) << " " << body;
  return false;
}

// Adds a delayed second look to bindSlot. If the bind was accepted, confirm is set and the source
// is not live, two chained timers lead to runPublisherCheck. An unbind or a queued bind starts no
// timer, because there is no source to wait for or no session yet.
bool WhepPuller::bindSlotWithPublisherCheck(int slot, const std::string& source, const std::string& query,
                                            BindResult* out, bool confirm) {
  BindResult local;
  BindResult& result = out != nullptr ? *out : local;
  const bool ok = bindSlot(slot, source, query, &result, true);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // bindSlot has released slotMutex_ by now, so another thread may have given the slot a new
    // source. The confirm value is stored only if the source is still the one bound here.
    if (slot >= 0 && static_cast<size_t>(slot) < bindings_.size() && bindings_[slot].source == source) {
      bindings_[slot].confirm = confirm;
    }
  }
  if (ok && confirm && !source.empty() && !result.queued && !result.sourceLive && callbackQueue_ &&
      callbacksActive_.load()) {
    // The task holds its queue weakly: a queue kept alive by its own pending task would end on its
    // own thread, which cannot join itself.
    std::weak_ptr<Executor> weakQueue = callbackQueue_;
    std::shared_ptr<WhepClock> clock = clock_;
    clock_->postDelayed(
        callbackQueue_,
        [this, weakQueue, clock, slot, source] {
          // Read again at each step, because callbacks may have been switched off while the timer
          // was pending.
          if (!callbacksActive_.load()) return;
          const std::shared_ptr<Executor> queue = weakQueue.lock();
          if (!queue) return;
          // Taken after the first wait, so bytes that came in earlier do not count as proof. Only
          // growth during the second wait does.
          const int64_t baseline = slotReceivedCounter(slot);
          clock->postDelayed(
              queue,
              [this, slot, source, baseline] {
                if (callbacksActive_.load()) runPublisherCheck(slot, source, baseline);
              },
              kPublisherCheckSecondMs);
        },
        kPublisherCheckFirstMs);
  }
  return ok;
}

// Ends quietly if the slot has another source by now or if its byte count has grown. Otherwise it
// repeats the bind without storing it, and calls back only when that bind was accepted and the
// source is still not live.
void WhepPuller::runPublisherCheck(int slot, const std::string& source, int64_t baseline) {
  // Keeps bindSlot on another thread from changing the source between the comparison below and the
  // repeated bind.
  std::lock_guard<std::recursive_mutex> slotLock(slotMutex_);
  std::string query;
  SlotBindResultCallback callback;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (static_cast<size_t>(slot) >= bindings_.size() || bindings_[slot].source != source) return;
    query = bindings_[slot].query;
    // Copied out so that the callback later runs without mutex_, which it would need for calls
    // back into this class.
    callback = slotBindResultCallback_;
  }
  // A baseline of -1 means that there were no figures to compare with, so the bind is repeated.
  // With a baseline of 5000 and a count of 5200 now, media is arriving and no request is needed.
  if (baseline >= 0 && slotReceivedCounter(slot) > baseline) {
    WHEP_LOG(LS_INFO) << ": slot " << slot << " -> " << source << " is receiving media, source confirmed without re-bind";
    return;
  }
  BindResult result;
  if (bindSlot(slot, source, query, &result, false) && !result.queued && !result.sourceLive) {
    WHEP_LOG(LS_WARNING) << ": slot " << slot << " -> " << source << " still has no publisher "
                         << (kPublisherCheckFirstMs + kPublisherCheckSecondMs) << "ms after bind";
    if (callback) callback(slot, source, true, result.httpStatus, false);
  }
}

// Adds up the video and audio bytes received by a slot. It gives -1 for a slot out of range or a
// record whose videoPackets is negative, so that "no figures" differs from zero bytes.
int64_t WhepPuller::slotReceivedCounter(int slot) const {
  if (slot < 0 || slot >= kMaxSlots) return -1;
  std::lock_guard<std::mutex> lock(statsMutex_);
  const StreamingStats& record = perSlotStats_[slot];
  if (record.videoPackets < 0) return -1;
  return static_cast<int64_t>(record.videoBytesReceived + record.audioBytesReceived);
}

// Moves the work to slotQueue_, because binding blocks on HTTP and may wait for a renegotiation.
// The task reads the flags again, as they can change while it is queued.
void WhepPuller::postSlotReapply() {
  std::shared_ptr<Executor> queue = slotQueue_;
  if (!queue || !callbacksActive_.load()) return;
  queue->post([this] {
    if (callbacksActive_.load() && !shouldStop_.load()) reapplySlots();
  });
}

// Sends the stored bindings to the current session and passes over slots without a source. It
// works on a copy, since each bind locks mutex_ itself and may block.
void WhepPuller::reapplySlots() {
  std::vector<SlotBinding> bindings;
  SlotBindResultCallback callback;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (resourceUrl_.empty()) return;
    bindings = bindings_;
    callback = slotBindResultCallback_;
  }
  for (size_t slot = 0; slot < bindings.size(); ++slot) {
    const SlotBinding& binding = bindings[slot];
    if (binding.source.empty()) continue;
    WHEP_LOG(LS_INFO) << ": (re)applying slot " << slot << " -> " << binding.source;
    BindResult result;
    const bool ok =
        bindSlotWithPublisherCheck(static_cast<int>(slot), binding.source, binding.query, &result, binding.confirm);
    if (callback) {
      const int index = static_cast<int>(slot);
      const std::string source = binding.source;
      const int status = result.httpStatus;
      // Captured by value, because the event may run after the locals of this loop are gone. The
      // last argument is true here and false in runPublisherCheck, which lets the receiver tell
      // the two apart.
      postListenerEvent([callback, index, source, ok, status] { callback(index, source, ok, status, true); });
    }
  }
}

// Binding an empty source also clears the stored binding, so reapplySlots does not bring it back.
// The player is dropped only if the unbind was accepted or queued; after a failure the preview
// stays in place.
bool WhepPuller::unbindSlot(int slot) {
  const bool ok = bindSlotWithPublisherCheck(slot, "", "", nullptr, true);
  if (ok) {
    if (slot <= 0) {
      setPreviewPlayer(nullptr);
    } else if (slot < kMaxSlots) {
      std::atomic_store(&slotPlayers_[slot], std::shared_ptr<IPreviewPlayer>());
    }
  }
  return ok;
}

// Adds count pairs of audio and video transceivers, has a new offer sent and blocks until the
// outcome is known or the wait ends. It needs a peer connection and a resource URL, and must be
// called without mutex_. When it returns false, the slot count is what it was before.
bool WhepPuller::growSlots(int count) {
  if (count < 1) return true;
  WebRTCImpl* impl = nullptr;
  bool haveResource = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    impl = impl_.get();
    haveResource = !resourceUrl_.empty();
  }
  // Keeps teardownSession from closing the connection while it is being changed. The lock order in
  // this method is rtcMutex_ first and mutex_ inside it, which is why the block above lets go of
  // mutex_ before this line.
  std::unique_lock<std::mutex> rtcLock(rtcMutex_);
  if (impl == nullptr || !impl->peerConnection) {
    WHEP_LOG(LS_ERROR) << ": growSlots: no PeerConnection";
    return false;
  }
  if (!haveResource) {
    WHEP_LOG(LS_INFO) << ": growSlots: session not established yet";
    return false;
  }
  const int old = slotCount_.load();
  if (old + count > kMaxSlots) {
    WHEP_LOG(LS_ERROR) << ": growSlots: " << old << "+" << count << " exceeds kMaxSlots=" << kMaxSlots;
    return false;
  }
  bool expected = false;
  // Claims the renegotiation in one atomic step, so of two callers only one goes on. Each exit
  // after this point has to clear the flag, or the session could not grow again.
  if (!impl->renegotiating.compare_exchange_strong(expected, true)) {
    WHEP_LOG(LS_INFO) << ": growSlots: renegotiation already in flight";
    return false;
  }
  // The previous exchange thread has finished its work by now; never join the calling thread.
  joinHttpThread();
  {
    std::lock_guard<std::mutex> lock(impl->renegMutex);
    // Cleared before the new offer is created, so that the result of an earlier round is not taken
    // for this one.
    impl->renegDone = false;
    impl->renegOk = false;
  }
  bool receiveAudio = true;
  bool receiveVideo = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    receiveAudio = config_.receiveAudio;
    receiveVideo = config_.receiveVideo;
  }
  for (int i = 0; i < count; ++i) {
    webrtc::RtpTransceiverInit audio;
    // A kind that is not wanted still gets its transceiver, only inactive, so each new slot adds
    // the same audio and video pair.
    audio.direction =
        receiveAudio ? webrtc::RtpTransceiverDirection::kRecvOnly : webrtc::RtpTransceiverDirection::kInactive;
    webrtc::RtpTransceiverInit video;
    video.direction =
        receiveVideo ? webrtc::RtpTransceiverDirection::kRecvOnly : webrtc::RtpTransceiverDirection::kInactive;
    if (!impl->peerConnection->AddTransceiver(cricket::MEDIA_TYPE_AUDIO, audio).ok() ||
        !impl->peerConnection->AddTransceiver(cricket::MEDIA_TYPE_VIDEO, video).ok()) {
      WHEP_LOG(LS_ERROR) << ": growSlots: AddTransceiver failed";
      impl->renegotiating.store(false);
      return false;
    }
  }
  // Counted before the outcome is known and put back below if the renegotiation fails. In the
  // meantime slotStats can already include the new slots.
  slotCount_.store(old + count);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (bindings_.size() < static_cast<size_t>(old + count)) bindings_.resize(old + count);
  }
  impl->createRenegotiationOffer();
  // Released before the wait, which can last several seconds, so that a teardown does not have to
  // sit it out.
  rtcLock.unlock();
  impl->waitRenegotiation(kRenegotiationWaitSeconds);
  impl->renegotiating.store(false);
  bool done = false;
  {
    std::lock_guard<std::mutex> lock(impl->renegMutex);
    // Both flags are needed: a wait that ran out leaves renegDone false, and a refused exchange
    // leaves renegOk false.
    done = impl->renegDone && impl->renegOk;
  }
  if (done) {
    WHEP_LOG(LS_INFO) << ": growSlots ok, " << old << " -> " << old + count;
    return true;
  }
  slotCount_.store(old);
  WHEP_LOG(LS_ERROR) << ": growSlots failed, slots stay at " << old;
  return false;
}

// Changes the stored query first and then tells the server, so a later reapply keeps the choice.
// Without a session the request is skipped and the result is true. A slot without a source has no
// stored query to change.
bool WhepPuller::setSlotAudioActive(int slot, bool active) {
  if (slot < 0 || slot >= kMaxSlots) return false;
  std::string resource;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (static_cast<size_t>(slot) < bindings_.size() && !bindings_[slot].source.empty()) {
      std::string& query = bindings_[slot].query;
      // Audio is on when audio=0 is absent, so the old mark is removed in both cases:
      // "a=1&audio=0" becomes "a=1". Muting then adds it back once.
      removeFirst(query, {"&audio=0", "audio=0&", "audio=0"});
      if (!active) query += query.empty() ? "audio=0" : "&audio=0";
    }
    resource = resourceUrl_;
  }
  if (resource.empty()) return true;
  unsigned status = 0;
  std::string body;
  if (!sendSlotRequest(resource, "slot=" + std::to_string(slot) + "&audio=" + (active ? "1" : "0"), &status, &body,
                       nullptr, &body)) {
    WHEP_LOG(LS_ERROR) << ": setSlotAudioActive slot=" << slot << " active=" << (active ? 1 : 0) << " -> HTTP "
                       << status << " " << body;
    return false;
  }
  WHEP_LOG(LS_INFO) << ": slot " << slot << " audio " << (active ? "on" : "off");
  return true;
}

// Switches the video of a slot and can take over from a partner slot in the same request. A
// negative partner means none, and a partner equal to the slot is refused.
bool WhepPuller::setSlotVideoActive(int slot, bool active, int partner) {
  if (slot < 0 || slot >= kMaxSlots || partner > kMaxSlots - 1 || partner == slot) return false;
  std::string resource;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (static_cast<size_t>(slot) < bindings_.size() && !bindings_[slot].source.empty()) {
      setPausedQuery(bindings_[slot].query, !active);
    }
    // The partner is stored as paused only when this slot is switched on. When it is switched off,
    // the partner is named in the request but its stored query stays as it is.
    if (active && partner >= 0 && static_cast<size_t>(partner) < bindings_.size() &&
        !bindings_[partner].source.empty()) {
      setPausedQuery(bindings_[partner].query, true);
    }
    resource = resourceUrl_;
  }
  if (resource.empty()) return true;
  // Switching slot 2 on with partner 1 sends "slot=2&active=1&partner=1".
  std::string params = "slot=" + std::to_string(slot) + "&active=" + (active ? "1" : "0");
  if (partner >= 0) params += "&partner=" + std::to_string(partner);
  unsigned status = 0;
  std::string body;
  if (!sendSlotRequest(resource, params, &status, &body, nullptr, &body)) {
    WHEP_LOG(LS_ERROR) << ": setSlotVideoActive slot=" << slot << " active=" << (active ? 1 : 0)
                       << " partner=" << partner << " -> HTTP " << status << " " << body;
    return false;
  }
  WHEP_LOG(LS_INFO) << ": slot " << slot << " video " << (active ? "on" : "off")
                    << (partner >= 0 ? " (then off: slot " + std::to_string(partner) + ")" : "");
  return true;
}

// The stored flags are the opposite of the arguments. They are set before the audio is applied, so
// the choice is kept even when there is no session object yet. Video has no apply step here.
void WhepPuller::setSlotReceiveEnabled(int slot, bool audio, bool video) {
  if (slot < 0 || slot >= kMaxSlots) return;
  slotAudioOff_[slot].store(!audio);
  slotVideoOff_[slot].store(!video);
  std::lock_guard<std::mutex> lock(mutex_);
  if (impl_ && impl_->signalingThread) impl_->applySlotAudioEnabled(slot);
}

void WhepPuller::setSlotPreviewPlayer(int slot, std::shared_ptr<IPreviewPlayer> player) {
  // Slot 0 uses the main preview player, and a negative slot is treated the same way. The other
  // slots have their own entry, which is replaced atomically.
  if (slot <= 0) {
    setPreviewPlayer(std::move(player));
  } else if (slot < kMaxSlots) {
    std::atomic_store(&slotPlayers_[slot], std::move(player));
  }
}

void WhepPuller::setSlotBindResultCallback(SlotBindResultCallback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  slotBindResultCallback_ = std::move(callback);
}

std::vector<StreamingStats> WhepPuller::slotStats() const {
  // Keeps the count between 0 and kMaxSlots before it is used as an iterator offset.
  const int n = std::clamp(slotCount_.load(), 0, kMaxSlots);
  std::lock_guard<std::mutex> lock(statsMutex_);
  return std::vector<StreamingStats>(perSlotStats_.begin(), perSlotStats_.begin() + n);
}

}  // namespace halvo::internal
