// Event delivery: handler slots, the three queues and the ways of raising an event.
#include <chrono>
#include <utility>
#include <vector>

#include "engine/interactive_engine_impl.h"
#include "rtc_base/logging.h"

namespace halvo {
namespace {

constexpr int64_t kInputHopReportEvery = 500;

int64_t steadyNowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void InteractiveEngineImpl::setEventHandler(IEngineEventHandler* handler) {
  HandlerSlot::setHandler(*engineSlot_, handler);
  if (handler != nullptr) return;
  // Detaching the application detaches it everywhere; a later engine-wide handler does not bring
  // the per-connection ones back.
  for (const ConnectionRef& connection : channelSessions()) {
    HandlerSlot::setHandler(*connection->handlerSlot, nullptr);
  }
}

int InteractiveEngineImpl::setEventHandlerEx(const std::string& connectionId,
                                             IEngineEventHandler* handler) {
  const ConnectionRef connection = findChannel(connectionId);
  if (!connection) {
    RTC_LOG(LS_VERBOSE) << "setEventHandlerEx: connection not created yet: " << connectionId;
    return ERR_NOT_IN_CHANNEL;
  }
  HandlerSlot::setHandler(*connection->handlerSlot, handler);
  RTC_LOG(LS_INFO) << "[" << connection->connectionId << "] per-connection event handler "
                   << (handler != nullptr ? "installed" : "detached");
  return ERR_OK;
}

void InteractiveEngineImpl::setDataCallback(DataCallback callback) {
  dataCallback_.store(callback ? std::make_shared<const DataCallback>(std::move(callback)) : nullptr);
}

void InteractiveEngineImpl::setInputEventCallback(InputEventCallback callback) {
  inputEventCallback_.store(callback ? std::make_shared<const InputEventCallback>(std::move(callback))
                                     : nullptr);
}

void InteractiveEngineImpl::setRemoteVideoFrameCallback(RemoteVideoFrameCallback callback) {
  remoteVideoFrameCallback_.store(
      callback ? std::make_shared<const RemoteVideoFrameCallback>(std::move(callback)) : nullptr);
}

void InteractiveEngineImpl::setCaptureFrameCallback(CaptureFrameCallback callback) {
  captureFrameCallback_.store(
      callback ? std::make_shared<const CaptureFrameCallback>(std::move(callback)) : nullptr);
}

void InteractiveEngineImpl::postToControlQueue(std::function<void()> task) {
  if (const std::shared_ptr<internal::Executor> executor = controlExecutor_.load()) {
    executor->post(std::move(task));
  }
}

void InteractiveEngineImpl::postToCallbackQueue(std::function<void()> task) {
  if (const std::shared_ptr<internal::Executor> executor = callbackExecutor_.load()) {
    executor->post(std::move(task));
  }
}

void InteractiveEngineImpl::postToInputQueue(std::function<void()> task) {
  const std::shared_ptr<internal::Executor> executor = inputExecutor_.load();
  if (!executor || !executor->isRunning()) return;
  const int64_t postedUs = steadyNowUs();
  executor->post([this, postedUs, task = std::move(task)] {
    const int64_t hop = std::max<int64_t>(steadyNowUs() - postedUs, 0);
    {
      std::lock_guard<std::mutex> lock(inputHops_.mutex);
      inputHops_.totalUs += hop;
      inputHops_.maxUs = std::max(inputHops_.maxUs, hop);
      ++inputHops_.count;
      if (inputHops_.count % kInputHopReportEvery == 0) {
        RTC_LOG(LS_INFO) << "[input] queue hop over " << inputHops_.count
                         << " events: avg=" << inputHops_.totalUs / inputHops_.count
                         << "us max=" << inputHops_.maxUs << "us";
      }
    }
    task();
  });
}

int InteractiveEngineImpl::callOnControl(std::function<int()> task, int stoppedResult) {
  std::unique_lock<std::mutex> lock(lifecycleMutex_);
  const std::shared_ptr<internal::Executor> executor = controlExecutor_.load();
  lock.unlock();
  // Without a control thread the task runs here; it may take the lifecycle lock itself.
  if (!executor) return task();
  return executor->call(std::move(task), stoppedResult);
}

bool InteractiveEngineImpl::hasHandlerFor(const ConnectionRef& connection) {
  return (connection && HandlerSlot::handler(*connection->handlerSlot) != nullptr) || hasEngineHandler();
}

void InteractiveEngineImpl::raiseForConnection(const ConnectionRef& connection, Event event) {
  if (connection && HandlerSlot::handler(*connection->handlerSlot) != nullptr) {
    postToCallbackQueue(HandlerSlot::bind(connection->handlerSlot, std::move(event)));
    return;
  }
  postToCallbackQueue(HandlerSlot::bind(engineSlot_, std::move(event)));
}

void InteractiveEngineImpl::raiseToAllHandlers(Event event) {
  std::vector<IEngineEventHandler*> served;
  auto alreadyServed = [&served](IEngineEventHandler* handler) {
    for (IEngineEventHandler* other : served) {
      if (other == handler) return true;
    }
    return false;
  };
  for (const ConnectionRef& connection : channelSessions()) {
    IEngineEventHandler* const handler = HandlerSlot::handler(*connection->handlerSlot);
    if (handler == nullptr || alreadyServed(handler)) continue;
    served.push_back(handler);
    postToCallbackQueue(HandlerSlot::bind(connection->handlerSlot, event));
  }
  IEngineEventHandler* const engineHandler = HandlerSlot::handler(*engineSlot_);
  if (engineHandler != nullptr && !alreadyServed(engineHandler)) {
    postToCallbackQueue(HandlerSlot::bind(engineSlot_, std::move(event)));
  }
}

void InteractiveEngineImpl::raiseEngineWide(Event event) {
  postToCallbackQueue(HandlerSlot::bind(engineSlot_, std::move(event)));
}

void InteractiveEngineImpl::reportConnectionError(const ConnectionRef& connection, ErrorCode code,
                                                  const std::string& message) {
  RTC_LOG(LS_ERROR) << "Error [" << static_cast<int>(code) << "] on "
                    << (connection ? connection->connectionId : std::string("(no session)")) << ": "
                    << message;
  if (!hasHandlerFor(connection)) return;
  raiseForConnection(connection, [code, message](IEngineEventHandler* handler) {
    handler->onError(code, message);
  });
}

void InteractiveEngineImpl::reportEngineError(ErrorCode code, const std::string& message) {
  RTC_LOG(LS_ERROR) << "Error [" << static_cast<int>(code) << "]: " << message;
  raiseToAllHandlers([code, message](IEngineEventHandler* handler) { handler->onError(code, message); });
}

}  // namespace halvo
