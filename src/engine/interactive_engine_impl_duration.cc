// The duration ticker "halvo-duration": channel seconds, the statistics refresh and the periodic
// per-connection checks.
#include <chrono>
#include <utility>

#include "engine/interactive_engine_impl.h"
#include "internal/thread_name.h"
#include "rtc_base/logging.h"

namespace halvo {
namespace {

constexpr int kDefaultTickMs = 1000;
constexpr int64_t kRemoteCheckMs = 1000;
constexpr int64_t kQualityCheckMs = 2000;

class SteadyDurationClock : public DurationClock {
 public:
  int64_t nowMs() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, int64_t intervalMs,
            const std::function<bool()>& stopped) override {
    wake.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(intervalMs), stopped);
  }
};

}  // namespace

void InteractiveEngineImpl::setDurationClock(std::shared_ptr<DurationClock> clock) {
  std::lock_guard<std::mutex> lock(tickerMutex_);
  durationClock_ = std::move(clock);
}

int InteractiveEngineImpl::tickerIntervalMs() const {
  const int interval = volumeIndicationIntervalMs_.load();
  return interval >= 1 && interval <= kDefaultTickMs ? interval : kDefaultTickMs;
}

void InteractiveEngineImpl::startDurationTicker() {
  std::lock_guard<std::mutex> lock(tickerMutex_);
  if (ticker_.joinable()) return;
  if (!durationClock_) durationClock_ = std::make_shared<SteadyDurationClock>();
  {
    std::lock_guard<std::mutex> waitLock(tickerWaitMutex_);
    tickerRunning_ = true;
  }
  tickerBaseSet_ = false;
  lastStatsStepMs_ = 0;
  ticker_ = std::thread(&InteractiveEngineImpl::durationLoop, this, durationClock_);
}

void InteractiveEngineImpl::stopDurationTicker() {
  std::lock_guard<std::mutex> lock(tickerMutex_);
  {
    std::lock_guard<std::mutex> waitLock(tickerWaitMutex_);
    tickerRunning_ = false;
  }
  tickerWake_.notify_all();
  if (ticker_.joinable()) ticker_.join();
}

bool InteractiveEngineImpl::durationTickerRunning() {
  std::lock_guard<std::mutex> lock(tickerMutex_);
  return ticker_.joinable();
}

void InteractiveEngineImpl::durationLoop(std::shared_ptr<DurationClock> clock) {
  internal::setCurrentThreadName("halvo-duration");
  for (;;) {
    const int interval = tickerIntervalMs();
    {
      std::unique_lock<std::mutex> lock(tickerWaitMutex_);
      if (!tickerRunning_) return;
      clock->wait(lock, tickerWake_, interval, [this] { return !tickerRunning_; });
      if (!tickerRunning_) return;
    }
    durationTick(clock->nowMs());
  }
}

void InteractiveEngineImpl::durationTick(int64_t nowMs) {
  std::vector<ConnectionRef> joined;
  for (const ConnectionRef& connection : channelSessions()) {
    if (connection->inChannel.load() != 0) joined.push_back(connection);
  }

  if (!tickerBaseSet_) {
    tickerBaseSet_ = true;
    tickerBaseMs_ = nowMs;
  }
  if (nowMs - tickerBaseMs_ >= 1000) {
    tickerBaseMs_ += (nowMs - tickerBaseMs_) / 1000 * 1000;
    for (const ConnectionRef& connection : joined) connection->durationSeconds.fetch_add(1);
    const ConnectionRef main = defaultChannel();
    if (main && hasHandlerFor(main)) {
      const int64_t seconds = main->durationSeconds.load();
      raiseForConnection(main, [seconds](IEngineEventHandler* handler) { handler->onDuration(seconds); });
    }
  }

  if (nowMs - lastStatsStepMs_ >= kStatsStepMs) {
    lastStatsStepMs_ = nowMs;
    bool posted = false;
    {
      // Statistics requests belong on the signaling thread of the peer connections.
      std::lock_guard<std::mutex> lock(statsThreadMutex_);
      if (statsThread_ != nullptr) {
        statsThread_->PostTask([this, joined] {
          for (const ConnectionRef& connection : joined) collectConnectionStats(connection);
        });
        posted = true;
      }
    }
    if (!posted) {
      for (const ConnectionRef& connection : joined) collectConnectionStats(connection);
    }
  }

  const int volumeInterval = volumeIndicationIntervalMs_.load();
  for (const ConnectionRef& connection : joined) {
    bool statsDue = false;
    bool qualityDue = false;
    bool volumeDue = false;
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      if (nowMs >= connection->nextStatsMs) {
        connection->nextStatsMs = nowMs + kRemoteCheckMs;
        statsDue = true;
        if (nowMs >= connection->nextQualityMs) {
          connection->nextQualityMs = nowMs + kQualityCheckMs;
          qualityDue = true;
        }
      }
      if (volumeInterval > 0 && nowMs >= connection->nextVolumeMs) {
        connection->nextVolumeMs = nowMs + volumeInterval;
        volumeDue = true;
      }
    }
    if (statsDue) {
      tickRemoteMedia(connection);
      tickLocalPublish(connection, nowMs);
      tickNetworkQuality(connection, nowMs, qualityDue);
    }
    if (volumeDue) raiseAudioVolumes(connection);
  }
}

}  // namespace halvo
