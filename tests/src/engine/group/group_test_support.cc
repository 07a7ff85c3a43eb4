/*
 * Implements test doubles that write each request of the controller down as text and answer it
 * with values the test has set. A subscriber made by the world's factory reports under its index,
 * and the test reads calls, URLs and configurations back by that index. Events raised by the
 * controller go the other way, through the installed callbacks into a log. Records are guarded by
 * plain mutexes that cannot be locked twice by one thread, so a method ends its own locked block
 * before it calls a helper that locks. The manual clock lets timed waits depend on test time
 * instead of real time.
 */
#include "tests/src/engine/group/group_test_support.h"

#include <algorithm>
#include <thread>

#include "streaming/video/video_frame_impl.h"

namespace group_test {

// ---- FakePublisher. ----

void FakePublisher::Shared::record(const std::string& call) {
  std::lock_guard<std::mutex> lock(mutex);
  calls.push_back(call);
  changed.notify_all();
}

int FakePublisher::Shared::count(const std::string& call) {
  std::lock_guard<std::mutex> lock(mutex);
  return static_cast<int>(std::count(calls.begin(), calls.end(), call));
}

// True as soon as the call was recorded at least n times, false if kWait runs out first. The
// predicate counts by itself, because count() would lock the mutex that is already held here.
bool FakePublisher::Shared::waitCount(const std::string& call, int n) {
  std::unique_lock<std::mutex> lock(mutex);
  return changed.wait_for(lock, kWait,
                          [&] { return static_cast<int>(std::count(calls.begin(), calls.end(), call)) >= n; });
}

std::vector<std::string> FakePublisher::Shared::snapshot() {
  std::lock_guard<std::mutex> lock(mutex);
  return calls;
}

void FakePublisher::setListener(halvo::internal::IPusherListener* listener) {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->listener = listener;
  }
  // Outside the block above, since record() takes the same mutex. The pointer is stored first, so
  // whoever waits for "listener" finds it in place.
  shared_->record(listener ? "listener" : "listener=null");
}

bool FakePublisher::initialize(const halvo::StreamingConfig& config) {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->lastConfig = config;
    ++shared_->made;
  }
  shared_->record("initialize");
  // The configuration and the call are recorded even when the answer is a refusal.
  return shared_->initializeOk;
}

bool FakePublisher::startPreview(uintptr_t view) {
  shared_->record("preview=" + std::to_string(view));
  return true;
}

bool FakePublisher::startPush(const std::string& url, const std::string&) {
  bool ok = true;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    // Results are used from the front: with {false, true} the first push fails, the second
    // succeeds, and the third succeeds as well because the list is empty.
    if (!shared_->pushResults.empty()) {
      ok = shared_->pushResults.front();
      shared_->pushResults.erase(shared_->pushResults.begin());
    }
  }
  shared_->record("startPush=" + url);
  return ok;
}

bool FakePublisher::pushExternalFrame(const std::shared_ptr<halvo::IVideoFrame>&) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  // Frames are only counted and leave no entry among the calls.
  ++shared_->externalFrames;
  return true;
}

void FakePublisher::updateConfig(const halvo::StreamingConfig& config) {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->lastConfig = config;
  }
  shared_->record("updateConfig");
}

halvo::StreamingStats FakePublisher::getStats() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->stats;
}

// ---- FakeWorld. ----

halvo::GroupSubscriberFactory FakeWorld::factory() {
  // A weak reference lets a controller that still holds the factory outlive the world; the factory
  // then returns null. shared_from_this requires that the world is itself owned by a shared_ptr.
  std::weak_ptr<FakeWorld> weak = shared_from_this();
  return [weak]() -> std::unique_ptr<halvo::GroupSubscriber> {
    std::shared_ptr<FakeWorld> world = weak.lock();
    if (!world) return nullptr;
    std::lock_guard<std::mutex> lock(world->mutex);
    // live, urls and configs grow together under one lock, so the same index fits all three.
    // Entries are never removed, which keeps old indexes valid after a connection is gone.
    const int index = static_cast<int>(world->live.size());
    auto subscriber = std::make_unique<Subscriber>(world, index);
    world->live.push_back(subscriber.get());
    world->urls.emplace_back();
    world->configs.emplace_back();
    return subscriber;
  };
}

std::vector<std::string> FakeWorld::callsOf(int connection) {
  std::lock_guard<std::mutex> lock(mutex);
  std::vector<std::string> out;
  for (const Call& call : calls) {
    if (call.connection == connection) out.push_back(call.text);
  }
  return out;
}

std::vector<std::string> FakeWorld::matching(const std::string& needle) {
  std::lock_guard<std::mutex> lock(mutex);
  std::vector<std::string> out;
  for (const Call& call : calls) {
    // Puts the connection index in front, so a match on connection 0 reads "0:videoActive 1 1 0".
    if (call.text.find(needle) != std::string::npos) out.push_back(std::to_string(call.connection) + ":" + call.text);
  }
  return out;
}

size_t FakeWorld::made() {
  std::lock_guard<std::mutex> lock(mutex);
  // Destroyed connections count too, because their entry is set to null and not erased.
  return live.size();
}

std::shared_ptr<halvo::IPreviewPlayer> FakeWorld::player(int connection, int slot) {
  std::lock_guard<std::mutex> lock(mutex);
  // Null means one of three things: no such connection, a connection already destroyed, or no
  // player in that slot.
  if (connection >= static_cast<int>(live.size()) || live[connection] == nullptr) return nullptr;
  const auto it = live[connection]->players.find(slot);
  return it == live[connection]->players.end() ? nullptr : it->second;
}

halvo::internal::IPullerListener* FakeWorld::listener(int connection) {
  std::lock_guard<std::mutex> lock(mutex);
  return connection < static_cast<int>(live.size()) && live[connection] ? live[connection]->listener : nullptr;
}

bool FakeWorld::alive(int connection) {
  std::lock_guard<std::mutex> lock(mutex);
  return connection < static_cast<int>(live.size()) && live[connection] != nullptr;
}

halvo::GroupSubscriber::BindResultCallback FakeWorld::bindCallback(int connection) {
  std::lock_guard<std::mutex> lock(mutex);
  return connection < static_cast<int>(live.size()) && live[connection] ? live[connection]->bindCallback : nullptr;
}

FakeWorld::Subscriber::~Subscriber() {
  std::lock_guard<std::mutex> lock(world_->mutex);
  // Clears the entry but keeps its place. The lock ends with this body, before the world_ member
  // is released, so the mutex is not destroyed while locked even if this was the last owner.
  world_->live[index_] = nullptr;
}

void FakeWorld::Subscriber::record(const std::string& text) {
  std::lock_guard<std::mutex> lock(world_->mutex);
  world_->calls.push_back({index_, text});
}

void FakeWorld::Subscriber::setListener(halvo::internal::IPullerListener* next) {
  std::lock_guard<std::mutex> lock(world_->mutex);
  listener = next;
}

bool FakeWorld::Subscriber::initialize(const halvo::PullConfig& config) {
  {
    std::lock_guard<std::mutex> lock(world_->mutex);
    // Stored at once because startPull later hands this configuration to the answer function.
    world_->configs[index_] = config;
  }
  record("initialize slots=" + std::to_string(config.slotCount) + " vhost=" + config.vhost);
  return true;
}

bool FakeWorld::Subscriber::startPull(const std::string& url, const std::string&) {
  halvo::PullConfig config;
  {
    std::lock_guard<std::mutex> lock(world_->mutex);
    // Written before the answer is known, so refused attempts appear in the list of URLs as well.
    world_->urls[index_] = url;
    config = world_->configs[index_];
  }
  record("startPull " + url);
  // Called without the mutex and with a copy of the configuration, so an answer function may
  // itself use made() or other locking methods of the world.
  return world_->startPullOk(url, config);
}

void FakeWorld::Subscriber::setPreviewPlayer(std::shared_ptr<halvo::IPreviewPlayer> player) {
  record(player ? "preview set" : "preview null");
  std::lock_guard<std::mutex> lock(world_->mutex);
  if (player) {
    // The preview player shares the map with the slot players as slot 0, so a later
    // setSlotPreviewPlayer for slot 0 replaces it.
    players[0] = std::move(player);
  } else {
    players.erase(0);
  }
}

int FakeWorld::Subscriber::setPlaybackDevice(const std::string& deviceId) {
  record("playback " + deviceId);
  return world_->playbackResult(deviceId);
}

halvo::StreamingStats FakeWorld::Subscriber::stats() {
  std::lock_guard<std::mutex> lock(world_->mutex);
  const auto it = world_->connectionStats.find(index_);
  // A connection for which the test set no statistics reports default ones.
  return it == world_->connectionStats.end() ? halvo::StreamingStats() : it->second;
}

void FakeWorld::Subscriber::setSlotBindResultCallback(BindResultCallback callback) {
  std::lock_guard<std::mutex> lock(world_->mutex);
  bindCallback = std::move(callback);
}

bool FakeWorld::Subscriber::bindSlotWithPublisherCheck(int slot, const std::string& stream, const std::string& query,
                                                       bool confirm) {
  // The '?' is written even for an empty query, so such a bind reads "bind 0 a2 ? confirm".
  record("bind " + std::to_string(slot) + " " + stream + " ?" + query + (confirm ? " confirm" : ""));
  return world_->bindOk(slot, stream, query);
}

bool FakeWorld::Subscriber::unbindSlot(int slot) {
  record("unbind " + std::to_string(slot));
  return true;
}

void FakeWorld::Subscriber::setSlotPreviewPlayer(int slot, std::shared_ptr<halvo::IPreviewPlayer> player) {
  record("slotPlayer " + std::to_string(slot) + (player ? " set" : " null"));
  std::lock_guard<std::mutex> lock(world_->mutex);
  if (player) {
    players[slot] = std::move(player);
  } else {
    players.erase(slot);
  }
}

void FakeWorld::Subscriber::setSlotReceiveEnabled(int slot, bool audio, bool video) {
  // Audio comes first and video second: "receive 0 01" is slot 0 with audio off and video on.
  record("receive " + std::to_string(slot) + " " + (audio ? "1" : "0") + (video ? "1" : "0"));
}

bool FakeWorld::Subscriber::setSlotAudioActive(int slot, bool active) {
  record("audioActive " + std::to_string(slot) + " " + (active ? "1" : "0"));
  return world_->audioActiveOk;
}

bool FakeWorld::Subscriber::setSlotVideoActive(int slot, bool active, int partner) {
  record("videoActive " + std::to_string(slot) + " " + (active ? "1" : "0") + " " + std::to_string(partner));
  return world_->videoActiveOk;
}

std::vector<halvo::StreamingStats> FakeWorld::Subscriber::slotStats() {
  std::lock_guard<std::mutex> lock(world_->mutex);
  return world_->slotStats;
}

// ---- ManualClock. ----

int64_t ManualClock::nowMs() {
  std::lock_guard<std::mutex> lock(mutex_);
  return now_;
}

bool ManualClock::waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, int64_t ms,
                          const std::function<bool()>& ready) {
  // Turns the length into a deadline on the test's clock: a wait of 3000 begun at 5000000 ends at
  // 5003000. It is noted before the condition is looked at, so a wait that is ready at once is
  // recorded too.
  int64_t deadline = 0;
  {
    std::lock_guard<std::mutex> own(mutex_);
    deadline = now_ + ms;
    waits_.push_back(ms);
    changed_.notify_all();
  }
  // The condition is checked before the deadline, so a wait that is ready just as time runs out
  // still returns true. The caller must hold lock, which is given up only during the short sleeps.
  while (!ready()) {
    if (nowMs() >= deadline) return false;
    // Short real slices: the test moves the clock from another thread without waking `cv`.
    cv.wait_for(lock, std::chrono::milliseconds(2));
  }
  return true;
}

void ManualClock::advance(int64_t ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  now_ += ms;
  changed_.notify_all();
}

bool ManualClock::waitForWaits(size_t n, std::vector<int64_t>* waits) {
  std::unique_lock<std::mutex> lock(mutex_);
  const bool ok = changed_.wait_for(lock, kWait, [&] { return waits_.size() >= n; });
  // The list is copied on a timeout too, so a failing test can show which waits did begin.
  if (waits) *waits = waits_;
  return ok;
}

std::vector<int64_t> ManualClock::waits() {
  std::lock_guard<std::mutex> lock(mutex_);
  return waits_;
}

std::shared_ptr<halvo::IVideoFrame> makeFrame(int width, int height) {
  // No picture data is passed in; the width and height are the only values a test chooses.
  return halvo::VideoFrameImpl::createI420(width, height, nullptr, 0, nullptr, 0, nullptr, 0, 0, 0);
}

// ---- EventLog. ----

void EventLog::add(const std::string& event) {
  std::lock_guard<std::mutex> lock(mutex);
  events.push_back(event);
  changed.notify_all();
}

std::vector<std::string> EventLog::snapshot() {
  std::lock_guard<std::mutex> lock(mutex);
  return events;
}

bool EventLog::waitFor(const std::string& event, int count) {
  std::unique_lock<std::mutex> lock(mutex);
  return changed.wait_for(lock, kWait, [&] {
    // Looks at the events still in the log, so those removed by clear() no longer count.
    return static_cast<int>(std::count(events.begin(), events.end(), event)) >= count;
  });
}

int EventLog::count(const std::string& event) {
  std::lock_guard<std::mutex> lock(mutex);
  return static_cast<int>(std::count(events.begin(), events.end(), event));
}

void EventLog::clear() {
  std::lock_guard<std::mutex> lock(mutex);
  events.clear();
}

void recordCallbacks(halvo::GroupSessionController& controller, EventLog& log) {
  // The callbacks keep a reference to log, so it has to outlive the controller or at least their
  // last use.
  controller.setUplinkStateCallback([&log](halvo::ConnectionState state) { log.add("uplink=" + std::to_string(state)); });
  controller.setCameraErrorCallback([&log](int code, const std::string& message) {
    log.add("camera=" + std::to_string(code) + ":" + message);
  });
  controller.setRemoteStreamStateCallback([&log](const std::string& user, halvo::RemoteStreamState state, int reason) {
    log.add("stream=" + user + ":" + std::to_string(state) + ":" + std::to_string(reason));
  });
  controller.setSubscribeStateCallback([&log](int slot, const std::string& source, bool bound, int, bool) {
    // The number and the flag at the end are dropped: a refusal of b in slot 2 with code 404 is
    // logged as "bind=2:b:0".
    log.add("bind=" + std::to_string(slot) + ":" + source + ":" + (bound ? "1" : "0"));
  });
  controller.setAutoSubscribeCallback([&log](const std::string& user, halvo::GroupSessionController::AutoSubscribeEvent event) {
    log.add("auto=" + user + ":" + std::to_string(event));
  });
}

}  // namespace group_test
