/*
 * Checks how the engine routes events to application handlers and what becomes of queued ones when
 * a handler is replaced or detached, then how its input and control queues behave. Most tests
 * install recording handlers, raise events engine-wide or for one connection, flush the callback
 * queue and compare the recorded text. Where the order of raising and detaching matters, a gate
 * holds the queue back until both are done. An event looks up its handler when it runs, not when
 * it is raised, yet a detach still drops what was queued before it.
 */
#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "engine/interactive_engine_impl.h"
#include "gtest/gtest.h"
#include "tests/src/engine/engine_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace halvo {
namespace {

using test_support::CallbackGate;
using test_support::RecordingHandler;

// The code is captured by value, as the event runs later on the queue. Code 3 is recorded as
// "onError 3 event 3", which lets a test tell which events arrived and in what order.
InteractiveEngineImpl::Event errorEvent(int code) {
  return [code](IEngineEventHandler* handler) {
    handler->onError(static_cast<ErrorCode>(code), "event " + std::to_string(code));
  };
}

class EngineEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EngineConfig config;
    config.appId = "events-test";
    config.logDir = logs_.path();
    ASSERT_EQ(engine_.initialize(config), 0);
  }

  // Delivery is asynchronous, so a test calls this before it reads a handler's events; otherwise
  // an empty list could just mean that nothing had run yet.
  void flush() { test_support::flushCallbacks(engine_); }

  test_support::ScopedInternalConfig internalConfig_;
  test_support::TempDir logs_{"engine-logs"};
  // Declared last and so destroyed first, while the log directory and the configuration still
  // exist.
  InteractiveEngineImpl engine_;
};

TEST_F(EngineEventsTest, DropsQueuedEventsWhenHandlerIsDetached) {
  RecordingHandler first;
  RecordingHandler second;
  engine_.setEventHandler(&first);
  {
    // While the gate is in scope, queued events wait, so both handler changes below happen before
    // event 1 can run. Leaving the block lets the queue go on.
    CallbackGate gate(engine_);
    engine_.raiseEngineWide(errorEvent(1));
    engine_.raiseEngineWide(errorEvent(2));
    // Detaching and installing a handler again before the queue runs drops what was queued.
    engine_.setEventHandler(nullptr);
    // The null in between is what drops events 1 and 2; event 3 is raised after it and arrives.
    engine_.setEventHandler(&second);
    engine_.raiseEngineWide(errorEvent(3));
  }
  flush();
  EXPECT_TRUE(first.events().empty());
  EXPECT_EQ(second.events(), std::vector<std::string>{"onError 3 event 3"});
}

TEST_F(EngineEventsTest, QueuedEventsReachTheReplacementHandler) {
  RecordingHandler first;
  RecordingHandler second;
  engine_.setEventHandler(&first);
  {
    CallbackGate gate(engine_);
    engine_.raiseEngineWide(errorEvent(1));
    engine_.raiseEngineWide(errorEvent(2));
    // Replaced directly, with no null in between, so events 1 and 2 stay queued and go to the
    // handler in place when they run.
    engine_.setEventHandler(&second);
  }
  flush();
  EXPECT_TRUE(first.events().empty());
  EXPECT_EQ(second.events(), (std::vector<std::string>{"onError 1 event 1", "onError 2 event 2"}));
}

TEST_F(EngineEventsTest, PerConnectionDetachDropsOnlyThatConnectionsQueuedEvents) {
  RecordingHandler engineWide;
  RecordingHandler perConnection;
  engine_.setEventHandler(&engineWide);
  // The connection has to exist before a handler can be set on it by name.
  const auto connection = engine_.ensureChannel("room-a");
  ASSERT_EQ(engine_.setEventHandlerEx("room-a", &perConnection), 0);
  {
    CallbackGate gate(engine_);
    engine_.raiseForConnection(connection, errorEvent(1));
    engine_.raiseEngineWide(errorEvent(2));
    // Event 1 is lost altogether: once its connection's handler is detached, it does not fall back
    // to the engine-wide one. Event 2 is untouched.
    ASSERT_EQ(engine_.setEventHandlerEx("room-a", nullptr), 0);
  }
  flush();
  EXPECT_TRUE(perConnection.events().empty());
  EXPECT_EQ(engineWide.events(), std::vector<std::string>{"onError 2 event 2"});
}

TEST_F(EngineEventsTest, BroadcastReachesEachDistinctHandlerOnce) {
  RecordingHandler shared;
  RecordingHandler own;
  RecordingHandler engineOnly;
  engine_.ensureChannel("a");
  engine_.ensureChannel("b");
  engine_.ensureChannel("c");
  engine_.ensureChannel("d");  // no handler of its own
  ASSERT_EQ(engine_.setEventHandlerEx("a", &shared), 0);
  ASSERT_EQ(engine_.setEventHandlerEx("b", &shared), 0);
  ASSERT_EQ(engine_.setEventHandlerEx("c", &own), 0);
  // The same handler is now reachable by three routes, a, b and engine-wide, and must still get
  // the error once.
  engine_.setEventHandler(&shared);
  engine_.reportEngineError(ERR_CONNECTION_LOST, "lost");
  flush();
  EXPECT_EQ(shared.count("onError 101 lost"), 1u);
  EXPECT_EQ(own.count("onError 101 lost"), 1u);

  // An engine-wide handler that no connection carries gets its own copy.
  engine_.setEventHandler(&engineOnly);
  // shared is no longer engine-wide but still sits on a and b, so it gets this error once, as do
  // own and engineOnly.
  engine_.reportEngineError(ERR_NETWORK, "network");
  flush();
  EXPECT_EQ(engineOnly.count("onError 100"), 1u);
  EXPECT_EQ(shared.count("onError 100"), 1u);
  EXPECT_EQ(own.count("onError 100"), 1u);
}

TEST_F(EngineEventsTest, ConnectionEventsGoToTheConnectionHandlerElseEngineWide) {
  RecordingHandler engineWide;
  RecordingHandler perConnection;
  engine_.setEventHandler(&engineWide);
  const auto plain = engine_.ensureChannel("plain");
  const auto handled = engine_.ensureChannel("handled");
  ASSERT_EQ(engine_.setEventHandlerEx("handled", &perConnection), 0);
  engine_.reportConnectionError(plain, ERR_SIGNALING, "plain");
  engine_.reportConnectionError(handled, ERR_SIGNALING, "handled");
  // An error with no connection goes to the engine-wide handler, like that of a connection without
  // a handler of its own.
  engine_.reportConnectionError(nullptr, ERR_SIGNALING, "none");
  flush();
  EXPECT_EQ(engineWide.events(), (std::vector<std::string>{"onError 103 plain", "onError 103 none"}));
  EXPECT_EQ(perConnection.events(), std::vector<std::string>{"onError 103 handled"});
}

// Input events whose sends returned 0 and that a peer holder dropped later reach the
// application as an error of the call, with their number: 4, the result a refused send gives.
TEST_F(EngineEventsTest, InputThatAPeerHolderDroppedIsAnErrorOfTheCall) {
  RecordingHandler handler;
  engine_.setEventHandler(&handler);
  engine_.onInputDropped("7", 12);
  flush();
  EXPECT_EQ(handler.events(),
            std::vector<std::string>{"onError 4 12 input events to 7 dropped: the DataChannel closed before it opened"});
  engine_.setEventHandler(nullptr);
}

TEST_F(EngineEventsTest, ErrorWithoutAnyHandlerIsOnlyLogged) {
  test_support::LogCapture log;
  RecordingHandler late;
  // Whether anyone listens is settled when the error is reported: with no handler at that moment
  // nothing is queued, so the one installed below stays empty.
  engine_.reportConnectionError(engine_.defaultChannel(), ERR_CONNECTION_FAILED, "nobody listens");
  engine_.reportConnectionError(nullptr, ERR_CONNECTION_FAILED, "no session");
  // Nothing was queued for a handler installed afterwards.
  engine_.setEventHandler(&late);
  flush();
  EXPECT_TRUE(late.events().empty());
  EXPECT_TRUE(log.contains("Error [104] on default: nobody listens"));
  EXPECT_TRUE(log.contains("Error [104] on (no session): no session"));
  engine_.setEventHandler(nullptr);  // the engine outlives `late`
}

TEST_F(EngineEventsTest, HandlerThatDetachesInsideAnEventDropsTheRest) {
  RecordingHandler handler;
  engine_.setEventHandler(&handler);
  // The detach runs inside event 1, on the thread that delivers it. It must not wait there for the
  // running event to end, or it would wait for itself.
  handler.runInNextEvent([this] { engine_.setEventHandler(nullptr); });
  {
    CallbackGate gate(engine_);
    engine_.raiseEngineWide(errorEvent(1));
    engine_.raiseEngineWide(errorEvent(2));
    engine_.raiseEngineWide(errorEvent(3));
  }
  flush();
  EXPECT_EQ(handler.events(), std::vector<std::string>{"onError 1 event 1"});
}

TEST_F(EngineEventsTest, NothingReachesAHandlerAfterItsDetachReturned) {
  RecordingHandler handler;
  engine_.setEventHandler(&handler);
  // The first event sets entered and then blocks on leave, so the test can start a detach while an
  // event is known to be running.
  std::promise<void> entered;
  std::promise<void> leave;
  std::shared_future<void> leaveSignal = leave.get_future().share();
  handler.runInNextEvent([&entered, leaveSignal] {
    entered.set_value();
    leaveSignal.wait();
  });
  for (int code = 1; code <= 20; ++code) engine_.raiseEngineWide(errorEvent(code));
  entered.get_future().wait();
  // The detach has its own thread because it may block until the running event ends, and that
  // event ends only after leave is set on this thread.
  std::thread detacher([this] { engine_.setEventHandler(nullptr); });
  leave.set_value();
  // Once the detach returned, the running event has finished and the rest are dropped.
  detacher.join();
  // The detach may take hold before or after the blocked event ends, so further events may slip
  // through. The exact number is open, from 1 to 20; what counts is that it no longer grows.
  const size_t seen = handler.events().size();
  flush();
  EXPECT_GE(seen, 1u);
  EXPECT_EQ(handler.events().size(), seen);
}

TEST_F(EngineEventsTest, EngineDetachAlsoDetachesConnectionHandlers) {
  RecordingHandler perConnection;
  RecordingHandler engineWide;
  const auto connection = engine_.ensureChannel("room");
  ASSERT_EQ(engine_.setEventHandlerEx("room", &perConnection), 0);
  // Clears the handler of room as well. When only the engine-wide one is installed again, event 7
  // for that connection goes there.
  engine_.setEventHandler(nullptr);
  engine_.setEventHandler(&engineWide);
  engine_.raiseForConnection(connection, errorEvent(7));
  flush();
  EXPECT_TRUE(perConnection.events().empty());
  EXPECT_EQ(engineWide.events(), std::vector<std::string>{"onError 7 event 7"});
}

TEST_F(EngineEventsTest, SetEventHandlerExNeedsAnExistingConnection) {
  RecordingHandler handler;
  test_support::LogCapture log(rtc::LS_VERBOSE);
  // An unknown name is refused with 4 rather than creating the connection.
  EXPECT_EQ(engine_.setEventHandlerEx("missing", &handler), 4);
  EXPECT_TRUE(log.contains("setEventHandlerEx: connection not created yet: missing"));
  EXPECT_EQ(engine_.setEventHandlerEx("", &handler), 0);
  EXPECT_TRUE(log.contains("[default] per-connection event handler installed"));
  engine_.raiseForConnection(engine_.defaultChannel(), errorEvent(5));
  flush();
  EXPECT_EQ(handler.count("onError 5"), 1u);
  EXPECT_EQ(engine_.setEventHandlerEx("default", nullptr), 0);
  EXPECT_TRUE(log.contains("[default] per-connection event handler detached"));
}

TEST_F(EngineEventsTest, InputQueueReportsItsHopsEveryFiveHundredEvents) {
  test_support::LogCapture log;
  std::atomic<int> ran{0};
  // These 499 tasks and the one that sets the promise make exactly 500, enough for one report and
  // no more.
  for (int i = 0; i < 499; ++i) engine_.postToInputQueue([&ran] { ran.fetch_add(1); });
  // Shared ownership keeps the promise alive for the queued task and makes the lambda copyable,
  // which a captured std::promise alone would not be.
  auto done = std::make_shared<std::promise<void>>();
  engine_.postToInputQueue([done] { done->set_value(); });
  ASSERT_EQ(done->get_future().wait_for(test_support::kEngineWait), std::future_status::ready);
  EXPECT_EQ(ran.load(), 499);
  // Looked for as soon as the 500th task has signalled, so the test relies on the report being
  // logged before that task runs.
  EXPECT_EQ(log.count("[input] queue hop over "), 1u);
  EXPECT_TRUE(log.contains("[input] queue hop over 500 events: avg="));
}

TEST_F(EngineEventsTest, StoppedQueuesDropTasksAndControlCallsAnswerTwo) {
  // Shows that a running queue hands back the task's own result, so the 2 below can only come from
  // the stopped queue.
  EXPECT_EQ(engine_.callOnControl([] { return 42; }), 42);
  engine_.release();
  std::atomic<bool> ran{false};
  engine_.postToInputQueue([&ran] { ran.store(true); });
  engine_.postToControlQueue([&ran] { ran.store(true); });
  // The task would return 42 if it ran; the answer 2 and the flag still being false together show
  // that it was dropped, and that the caller is not left waiting.
  EXPECT_EQ(engine_.callOnControl([&ran] {
    ran.store(true);
    return 42;
  }),
            2);
  EXPECT_FALSE(ran.load());
}

}  // namespace
}  // namespace halvo
