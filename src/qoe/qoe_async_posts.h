#ifndef TOVRELA_SRC_QOE_QOE_ASYNC_POSTS_H_
#define TOVRELA_SRC_QOE_QOE_ASYNC_POSTS_H_

#include <memory>
#include <vector>

#include "rtc_base/synchronization/mutex.h"
#include "rtc_base/thread_annotations.h"

namespace platform {
class HttpTransfer;
}

namespace halvo::qoe {

// The owner of the fire-and-forget posts: each runs its transfer on a thread of its own
// ("halvo-qoe-post") that ends once the transfer does, and nobody waits for it. shutdown() aborts
// the transfers still running and joins every thread, so that none is still inside libcurl or
// OpenSSL when the process exits or the library unloads; the process-wide instance does it in its
// destructor. Every method may be called from any thread.
class QoeAsyncPosts {
 public:
  // Made at the first post, after that post's transfer: libcurl's set-up then registers
  // OpenSSL's exit-time cleanup before this instance's destructor, which therefore runs first.
  static QoeAsyncPosts& instance();

  QoeAsyncPosts();
  ~QoeAsyncPosts();
  QoeAsyncPosts(const QoeAsyncPosts&) = delete;
  QoeAsyncPosts& operator=(const QoeAsyncPosts&) = delete;

  // False, with nothing sent, after shutdown or when no thread can be started.
  bool start(std::unique_ptr<platform::HttpTransfer> transfer);
  // Aborts and joins every post; later starts are refused. Returns once no post runs.
  void shutdown();

 private:
  struct Post;

  webrtc::Mutex mutex_;
  std::vector<std::unique_ptr<Post>> posts_ RTC_GUARDED_BY(mutex_);
  bool shutDown_ RTC_GUARDED_BY(mutex_) = false;
};

}  // namespace halvo::qoe

#endif  // TOVRELA_SRC_QOE_QOE_ASYNC_POSTS_H_
