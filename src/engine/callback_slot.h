#ifndef TOVRELA_SRC_ENGINE_CALLBACK_SLOT_H_
#define TOVRELA_SRC_ENGINE_CALLBACK_SLOT_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace halvo::internal {

// Where events for one application handler go. An event is bound to the slot's state together
// with the slot's generation of that moment, queued, and run later only when the generation is
// unchanged and a handler is set. Detaching (setting no handler) advances the generation, so
// every event bound before is dropped, even if a handler is installed again before it runs;
// replacing one handler by another does not, and queued events reach the new handler.
//
// The state is shared: queued events keep it alive after its owner is gone. Any thread may use
// it. An event runs under the state's mutex, which is recursive so that a handler may change
// handlers from inside an event; while an event runs, handler changes on other threads wait, so
// after a detach returns no event bound before it reaches the old handler.
template <typename Handler>
class CallbackSlot {
 public:
  using Event = std::function<void(Handler*)>;

  struct State {
    std::recursive_mutex mutex;
    std::atomic<Handler*> handler{nullptr};
    std::atomic<uint64_t> generation{0};
  };

  static std::shared_ptr<State> makeState() { return std::make_shared<State>(); }

  // Stores `handler`; a null one advances the generation first.
  static void setHandler(State& state, Handler* handler) {
    std::lock_guard<std::recursive_mutex> lock(state.mutex);
    if (handler == nullptr) state.generation.fetch_add(1);
    state.handler.exchange(handler);
  }

  static Handler* handler(const State& state) { return state.handler.load(); }

  // A task that runs `event` with the slot's handler of that later moment, if the slot was not
  // detached in between. The generation is read without the mutex: a snapshot, judged again
  // under the mutex when the task runs.
  static std::function<void()> bind(std::shared_ptr<State> state, Event event) {
    const uint64_t generation = state->generation.load();
    return [state = std::move(state), generation, event = std::move(event)] {
      std::lock_guard<std::recursive_mutex> lock(state->mutex);
      Handler* const current = state->handler.load();
      if (current != nullptr && state->generation.load() == generation) event(current);
    };
  }
};

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_ENGINE_CALLBACK_SLOT_H_
