#include "app/account/request_workers.h"

#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "app/core/debug_output.h"

namespace tvl {
namespace {

// An aborted exchange returns within milliseconds; the bound only keeps a stuck thread from
// holding the program's exit.
constexpr auto kWorkersEndWait = std::chrono::seconds(2);

}  // namespace

RequestWorkers::RequestWorkers(std::string owner) : owner_(std::move(owner)) {}

RequestWorkers::~RequestWorkers() { stop(); }

bool RequestWorkers::start(std::function<void()> work) {
  {
    std::lock_guard<std::mutex> lock(count_->mutex);
    ++count_->running;
  }
  try {
    std::thread([count = count_, work = std::move(work)]() mutable {
      work();
      // What the work captured goes before the count says it ended.
      work = nullptr;
      std::lock_guard<std::mutex> lock(count->mutex);
      --count->running;
      count->ended.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> lock(count_->mutex);
    --count_->running;
    return false;
  }
  return true;
}

bool RequestWorkers::stop() {
  if (stopped_) return *stopped_;
  cancel_->cancel();
  int running = 0;
  {
    std::unique_lock<std::mutex> lock(count_->mutex);
    count_->ended.wait_for(lock, kWorkersEndWait, [this] { return count_->running == 0; });
    running = count_->running;
  }
  stopped_ = running == 0;
  if (running != 0) {
    debuggerOutput("[account] " + owner_ + ": " + std::to_string(running) +
                   (running == 1 ? " request thread" : " request threads") + " still running after 2 s\n");
  }
  return *stopped_;
}

}  // namespace tvl
