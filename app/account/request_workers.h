// The threads that run an owner's HTTP exchanges, for an owner that must not leave them behind:
// the program exits right after its owners go, and a thread still inside libcurl and OpenSSL then
// meets their static destructors. Every exchange of a worker uses cancel(); stop() aborts them and
// waits until every worker has ended.
//
// start() and stop() belong to the owner's thread; cancel() may be used on any thread. The count
// lives in a record that the workers co-own, so one that outlives stop()'s bound touches nothing
// freed.
#ifndef APP_ACCOUNT_REQUEST_WORKERS_H_
#define APP_ACCOUNT_REQUEST_WORKERS_H_

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/account/https_request.h"

namespace tvl {

class RequestWorkers {
 public:
  // `owner` names the workers in the log line of a stop() that gave up on one.
  explicit RequestWorkers(std::string owner);
  // stop().
  ~RequestWorkers();
  RequestWorkers(const RequestWorkers&) = delete;
  RequestWorkers& operator=(const RequestWorkers&) = delete;

  // Runs `work` on a thread of its own; false (and `work` does not run) when no thread could be
  // started.
  bool start(std::function<void()> work);
  // Aborts the exchanges made with cancel(), makes later ones fail at once, and waits until every
  // worker has ended, at most 2 s. False, after a log line, when one still runs then. Waits once:
  // a later call returns the first one's answer at once.
  bool stop();

  const std::shared_ptr<HttpCancel>& cancel() const { return cancel_; }

 private:
  struct Count {
    std::mutex mutex;
    std::condition_variable ended;
    int running = 0;  // guarded by mutex
  };

  std::string owner_;
  std::shared_ptr<HttpCancel> cancel_ = std::make_shared<HttpCancel>();
  std::shared_ptr<Count> count_ = std::make_shared<Count>();
  std::optional<bool> stopped_;  // stop()'s answer
};

}  // namespace tvl

#endif  // APP_ACCOUNT_REQUEST_WORKERS_H_
