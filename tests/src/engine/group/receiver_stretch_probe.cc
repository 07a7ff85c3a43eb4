/*
 * Wraps group subscribers so that a background thread can read their inbound audio counters while
 * a test runs, and keeps what grew between reads. The factory from watching() returns wrappers
 * that enter themselves in a shared state, and the thread polls whichever are listed there. The
 * probe, its factories and the wrappers all share ownership of that state, so a wrapper may
 * outlive the probe.
 */
#include "tests/src/engine/group/receiver_stretch_probe.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "tests/support/media_content_clock.h"
#include "tests/support/media_content_receiver_counters.h"

namespace group_test {

namespace {

constexpr double kPollSeconds = 0.1;
// Ten poll periods long, so one slow report holds back the polls of the other connections too.
constexpr int kReportWaitMs = 1000;

// The stack writes its 64-bit counters as JSON numbers (doubles); a string is read too.
int64_t counterIn(const nlohmann::json& stats, const char* name) {
  // A counter that is absent, or neither number nor string, reads as 0.
  const auto at = stats.find(name);
  if (at == stats.end()) return 0;
  if (at->is_number()) return at->get<int64_t>();
  if (at->is_string()) return std::stoll(at->get<std::string>());
  return 0;
}

// Each inbound audio stream's counters of a report, by the stream's id, and when the stack read
// them by its own stamp (microseconds of CLOCK_REALTIME; 0 where none); false when `json` is no
// report.
bool readInboundAudio(const std::string& json, std::map<std::string, test_support::InboundAudioCounters>* streams,
                      double* stamp) {
  // With exceptions turned off, text that does not parse gives a discarded value, which is no
  // array and so ends as false.
  const nlohmann::json report = nlohmann::json::parse(json, nullptr, false);
  if (!report.is_array()) return false;
  *stamp = 0;
  for (const nlohmann::json& stats : report) {
    // The object check comes first because value() throws on anything else.
    if (!stats.is_object() || stats.value("type", "") != "inbound-rtp" || stats.value("kind", "") != "audio") continue;
    (*streams)[stats.value("id", "")] = {counterIn(stats, "insertedSamplesForDeceleration"),
                                         counterIn(stats, "removedSamplesForAcceleration"),
                                         counterIn(stats, "concealedSamples"), counterIn(stats, "silentConcealedSamples"),
                                         counterIn(stats, "concealmentEvents")};
    *stamp = static_cast<double>(counterIn(stats, "timestamp")) / 1e6;
  }
  return true;
}

}  // namespace

// When both mutexes are needed, connections_mutex is taken first, as poll() does. They are
// separate so that reading the results never waits for a report.
struct ReceiverStretchProbe::State {
  std::mutex connections_mutex;  // guards connections and what each holds of its polls; held through a poll
  // Not owned: each wrapper adds itself when constructed and takes itself out when destroyed.
  std::vector<Watched*> connections;
  std::mutex mutex;  // guards the members below
  std::condition_variable woken;
  bool running = false;
  std::vector<test_support::ReceiverStretch> stretches;
  int polls = 0;
};

// A connection that forwards everything to the one it wraps and is polled while it lives.
class ReceiverStretchProbe::Watched final : public halvo::GroupSubscriber {
 public:
  Watched(std::unique_ptr<halvo::GroupSubscriber> inner, std::shared_ptr<ReceiverStretchProbe::State> state)
      : inner_(std::move(inner)), state_(std::move(state)), reads_(test_support::steadySeconds()) {
    std::lock_guard<std::mutex> lock(state_->connections_mutex);
    // Done last, with all members ready, as the thread may poll this connection once the lock is
    // released.
    state_->connections.push_back(this);
  }
  // The lock is held through a poll, so destruction waits for a running one to end. Only then is
  // the wrapped subscriber destroyed, and no later poll can find this one.
  ~Watched() override {
    std::lock_guard<std::mutex> lock(state_->connections_mutex);
    std::erase(state_->connections, this);
  }

  // Asks for a report and keeps what grew since the last one that came. With connections_mutex held.
  void poll() {
    // The times before and after the request bracket the moment at which the counters were read.
    const double asked = test_support::steadySeconds();
    const std::string json = inner_->statsReportJsonForTest(kReportWaitMs);
    const double came = test_support::steadySeconds();
    std::map<std::string, test_support::InboundAudioCounters> now;
    double stamp = 0;
    if (!readInboundAudio(json, &now, &stamp)) return;
    // A report without a stamp passes 0 on, not a converted time.
    const test_support::ReceiverCounterReads::Read read =
        reads_.add(asked, came, stamp > 0 ? test_support::steadySecondsOfRealtime(stamp) : 0, now);
    if (!read.fresh) return;
    std::lock_guard<std::mutex> lock(state_->mutex);
    ++state_->polls;
    // A fresh read counts as a poll even when it has no growth to give, so polls can outnumber
    // stretches.
    if (read.grown) state_->stretches.push_back(*read.grown);
  }

  // The forwarding calls take neither mutex, so they are not held up here while a poll waits for
  // its report.
  void setListener(halvo::internal::IPullerListener* listener) override { inner_->setListener(listener); }
  bool initialize(const halvo::PullConfig& config) override { return inner_->initialize(config); }
  void release() override { inner_->release(); }
  bool startPull(const std::string& url, const std::string& token) override { return inner_->startPull(url, token); }
  void stopPull() override { inner_->stopPull(); }
  void setPreviewPlayer(std::shared_ptr<halvo::IPreviewPlayer> player) override {
    inner_->setPreviewPlayer(std::move(player));
  }
  int setPlaybackDevice(const std::string& deviceId) override { return inner_->setPlaybackDevice(deviceId); }
  halvo::StreamingStats stats() override { return inner_->stats(); }
  void setSlotBindResultCallback(BindResultCallback callback) override {
    inner_->setSlotBindResultCallback(std::move(callback));
  }
  bool bindSlotWithPublisherCheck(int slot, const std::string& stream, const std::string& query, bool confirm) override {
    return inner_->bindSlotWithPublisherCheck(slot, stream, query, confirm);
  }
  bool unbindSlot(int slot) override { return inner_->unbindSlot(slot); }
  void setSlotPreviewPlayer(int slot, std::shared_ptr<halvo::IPreviewPlayer> player) override {
    inner_->setSlotPreviewPlayer(slot, std::move(player));
  }
  void setSlotReceiveEnabled(int slot, bool audio, bool video) override {
    inner_->setSlotReceiveEnabled(slot, audio, video);
  }
  bool setSlotAudioActive(int slot, bool active) override { return inner_->setSlotAudioActive(slot, active); }
  bool setSlotVideoActive(int slot, bool active, int partner) override {
    return inner_->setSlotVideoActive(slot, active, partner);
  }
  std::vector<halvo::StreamingStats> slotStats() override { return inner_->slotStats(); }
  std::string statsReportJsonForTest(int timeoutMs) override { return inner_->statsReportJsonForTest(timeoutMs); }

 private:
  const std::unique_ptr<halvo::GroupSubscriber> inner_;
  const std::shared_ptr<ReceiverStretchProbe::State> state_;
  // The probe thread's, with connections_mutex held.
  test_support::ReceiverCounterReads reads_;
};

ReceiverStretchProbe::ReceiverStretchProbe() : state_(std::make_shared<State>()) {}

// Joins the thread, since destroying a std::thread that is still joinable ends the process.
ReceiverStretchProbe::~ReceiverStretchProbe() { stop(); }

// The lambda holds the state itself and not the probe, so it can still be called after the probe
// is gone. A null subscriber is passed on unwrapped.
halvo::GroupSubscriberFactory ReceiverStretchProbe::watching(halvo::GroupSubscriberFactory make) {
  return [make = std::move(make), state = state_]() -> std::unique_ptr<halvo::GroupSubscriber> {
    std::unique_ptr<halvo::GroupSubscriber> inner = make();
    if (!inner) return nullptr;
    return std::make_unique<Watched>(std::move(inner), state);
  };
}

void ReceiverStretchProbe::start() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // A second start while running does nothing; after stop() has returned, a new thread can be
    // started.
    if (state_->running) return;
    state_->running = true;
  }
  thread_ = std::thread([this] { run(); });
}

void ReceiverStretchProbe::stop() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Changed under the mutex the thread waits with, so the wake cannot fall between its check and
    // its sleep.
    state_->running = false;
  }
  state_->woken.notify_all();
  // Joined with the mutex released, as run() needs it to see the flag. It may have to wait for the
  // current polls, and does nothing if no thread was started.
  if (thread_.joinable()) thread_.join();
}

std::vector<test_support::ReceiverStretch> ReceiverStretchProbe::stretches() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->stretches;
}

int ReceiverStretchProbe::polls() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->polls;
}

// Polls before it looks at the flag, so even a stop right after start leaves one pass over the
// connections.
void ReceiverStretchProbe::run() {
  const auto period = std::chrono::duration<double>(kPollSeconds);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(state_->connections_mutex);
      for (Watched* connection : state_->connections) connection->poll();
    }
    next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
    // Keeps a steady beat without catching up: a pass of 0.03 s is followed by a wait until 0.1 s,
    // while one of 0.25 s moves the next time to 0.25 s and the missed beats are dropped.
    next = std::max(next, std::chrono::steady_clock::now());
    std::unique_lock<std::mutex> lock(state_->mutex);
    // Returns true as soon as running is false, even when the time has already passed, so a late
    // pass still notices a stop.
    if (state_->woken.wait_until(lock, next, [this] { return !state_->running; })) return;
  }
}

}  // namespace group_test
