/*
 * Gives each transfer its own thread and a heap record that holds both. Later starts take finished
 * records off the list, and shutdown takes whatever is left; joins happen outside the mutex, so a
 * slow thread does not hold up other callers.
 */
#include "qoe/qoe_async_posts.h"

#include <atomic>
#include <system_error>
#include <thread>
#include <utility>

#include "internal/thread_name.h"
#include "platform/http_transfer.h"

namespace halvo::qoe {

struct QoeAsyncPosts::Post {
  std::unique_ptr<platform::HttpTransfer> transfer;
  std::atomic<bool> done{false};
  std::thread thread;
};

QoeAsyncPosts& QoeAsyncPosts::instance() {
  static QoeAsyncPosts posts;
  return posts;
}

QoeAsyncPosts::QoeAsyncPosts() = default;

QoeAsyncPosts::~QoeAsyncPosts() { shutdown(); }

bool QoeAsyncPosts::start(std::unique_ptr<platform::HttpTransfer> transfer) {
  std::vector<std::unique_ptr<Post>> finished;
  {
    webrtc::MutexLock lock(&mutex_);
    if (shutDown_) return false;
    for (auto it = posts_.begin(); it != posts_.end();) {
      if ((*it)->done.load()) {
        finished.push_back(std::move(*it));
        it = posts_.erase(it);
      } else {
        ++it;
      }
    }
    auto post = std::make_unique<Post>();
    post->transfer = std::move(transfer);
    // The list moves pointers, not records, so this address stays the same when the vector shifts
    // its elements.
    Post* running = post.get();
    try {
      post->thread = std::thread([running] {
        internal::setCurrentThreadName("halvo-qoe-post");
        running->transfer->run();
        running->done.store(true);
      });
    } catch (const std::system_error&) {
      return false;
    }
    posts_.push_back(std::move(post));
  }
  // Their threads have ended or are about to: joining them costs nothing.
  for (const auto& post : finished) post->thread.join();
  return true;
}

void QoeAsyncPosts::shutdown() {
  std::vector<std::unique_ptr<Post>> posts;
  {
    webrtc::MutexLock lock(&mutex_);
    // Set under the same lock as the swap: a start is either in the list taken here or refused.
    shutDown_ = true;
    posts.swap(posts_);
  }
  // Every transfer is aborted before the first join, so the waits overlap.
  for (const auto& post : posts) post->transfer->abort();
  for (const auto& post : posts) post->thread.join();
}

}  // namespace halvo::qoe
