/*
 * Keeps one process-wide loop pointer behind a mutex. postToUi holds that mutex while posting, so
 * once initUiDispatch(nullptr) returns, no post is still using the old loop.
 */
#include "app/account/ui_dispatch.h"

#include <mutex>
#include <utility>

#include "app/ui/window/ui_loop.h"

namespace tvl {
namespace {

std::mutex& dispatchMutex() {
  static std::mutex mutex;
  return mutex;
}

UiLoop*& dispatchLoop() {
  static UiLoop* loop = nullptr;
  return loop;
}

}  // namespace

void initUiDispatch(UiLoop* loop) {
  std::lock_guard<std::mutex> lock(dispatchMutex());
  dispatchLoop() = loop;
}

bool postToUi(std::function<void()> task) {
  std::unique_lock<std::mutex> lock(dispatchMutex());
  if (dispatchLoop() == nullptr) {
    // Destroying the task may run destructors of captured objects; one that posts again would
    // deadlock on this non-recursive mutex.
    lock.unlock();
    task = nullptr;  // destroyed outside the lock
    return false;
  }
  dispatchLoop()->post(std::move(task));
  return true;
}

}  // namespace tvl
