// The signaling client and its socket against the room server fixture.
#include "signaling/signaling_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/log_capture.h"
#include "tests/support/room_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tools/routing_proxy/test_certificate.h"

namespace halvo {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Upper bound in real time on each wait for an event or log line. It does not follow FakeClock, so
// a test on fake time still fails after 60 real seconds when an expected event never comes.
constexpr auto kWait = std::chrono::seconds(60);

// Time that the test moves. Every advance lets each waiting worker make at least one pass.
class FakeClock final : public SignalingClock {
 public:
  int64_t nowNs() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
  }
  // Blocks the worker until `done` holds or the clock has advanced since this condition variable
  // last returned from here. The requested duration is ignored, so an advance of 1 ms also ends a
  // 6 s wait, and the caller has to compare nowNs() with its own deadline. The caller's `lock` is
  // taken before mutex_, and advance() has to respect that order.
  void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, int64_t /*ns*/,
            const std::function<bool()>& done) override {
    uint64_t seen;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      waiters_.push_back({lock.mutex(), &wake});
      // The last advance this worker has reacted to, not the current count. If the clock moves
      // while the worker is busy outside wait(), advances_ already differs from `seen` and the
      // next wait returns at once, so no advance is lost. A new condition variable starts at 0.
      seen = seen_[&wake];
    }
    wake.wait(lock, [&] {
      std::lock_guard<std::mutex> guard(mutex_);
      // `done` runs with mutex_ held, and std::mutex is not recursive, so a `done` that called
      // nowNs() would block itself.
      return done() || advances_ != seen;
    });
    std::lock_guard<std::mutex> guard(mutex_);
    // Marks every advance up to now as handled. Three advances before the worker wakes therefore
    // end one wait, not three.
    seen_[&wake] = advances_;
    // Removes one entry only, because each call to wait() adds exactly one, even when several
    // threads wait on the same condition variable.
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->second == &wake) {
        waiters_.erase(it);
        break;
      }
    }
  }
  void advance(std::chrono::milliseconds step) {
    std::vector<std::pair<std::mutex*, std::condition_variable*>> waiters;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      now_ += static_cast<int64_t>(step.count()) * 1000000;
      ++advances_;
      // Works on a copy so that mutex_ is released before a waiter's own mutex is locked. wait()
      // takes the two in the opposite order, and holding mutex_ across the loop could deadlock
      // with it.
      waiters = waiters_;
    }
    for (auto& [mutex, wake] : waiters) {
      // Taking the waiter's mutex closes the gap between its predicate check and its going to
      // sleep. Without it the notification could fall into that gap and the worker would sleep on
      // until the next advance.
      std::lock_guard<std::mutex> lock(*mutex);
      wake->notify_all();
    }
  }

 private:
  std::mutex mutex_;
  int64_t now_ = 1000LL * 1000000000;
  uint64_t advances_ = 0;
  std::map<std::condition_variable*, uint64_t> seen_;
  std::vector<std::pair<std::mutex*, std::condition_variable*>> waiters_;
};

// The owner's side: a thread that runs the client's callbacks in order, and what they reported.
class Owner {
 public:
  // The thread starts inside the member initialisers and uses the mutex, the queue and the
  // condition variables right away. This works because thread_ is the last member declared, so the
  // others are already built.
  Owner() : thread_([this] { run(); }) {}
  // Tasks still queued at this point are run before the join returns, since run() leaves only on
  // an empty queue. Whatever those tasks refer to has to be alive until then.
  ~Owner() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  // The returned function keeps a plain pointer to this Owner, so the Owner has to outlive each
  // client that was given it. The tests get this by declaring the Owner, or holding it in the
  // fixture, before the client.
  SignalingClient::Dispatcher dispatcher() {
    return [this](std::function<void()> task) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.push_back(std::move(task));
      }
      wake_.notify_all();
    };
  }

  // Turns each callback into one line of text that the tests compare whole. A close with code 4401
  // and reason "bye" that ends the client becomes "disconnected 4401 bye terminal", which is a
  // different event from "disconnected 4401 bye". Changing a format here breaks the expected
  // strings throughout the tests.
  void bind(SignalingClient& client) {
    client.setCallbacks([this] { note("connected"); },
                        [this](int code, const std::string& reason, bool terminal) {
                          note("disconnected " + std::to_string(code) + " " + reason + (terminal ? " terminal" : ""));
                        },
                        [this](int code, const std::string& message) {
                          note("error " + std::to_string(code) + " " + message);
                        });
    client.setMessageCallback([this](const std::string& type, const std::string&) { note("message " + type); });
    client.setStateCallback([this](ConnectionState state, const SignalingClient::CloseInfo& info) {
      note("state " + std::to_string(state) + " code=" + std::to_string(info.code) +
           " fatal=" + std::to_string(info.fatal) + " exhausted=" + std::to_string(info.windowExhausted));
    });
  }

  // The name goes in front of the result, so one Owner can tell several requests apart. With an
  // empty message the text ends in a space: name "join" and code 0 give "join 0 ".
  SignalingCompletion completion(const std::string& name) {
    return [this, name](int code, const std::string& message) {
      note(name + " " + std::to_string(code) + " " + message);
    };
  }

  void note(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
    changed_.notify_all();
  }

  // Waits until `event` was noted (also before the call) `count` times.
  bool waitFor(const std::string& event, size_t count = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return countLocked(event) >= count; });
  }
  size_t count(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    return countLocked(event);
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // Waits until every task handed over so far has run.
  void drain() {
    std::promise<void> done;
    dispatcher()([&done] { done.set_value(); });
    done.get_future().wait();
  }

 private:
  size_t countLocked(const std::string& event) const {
    size_t n = 0;
    for (const std::string& e : events_) n += e == event;
    return n;
  }
  void run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
        // Checks the queue, not stop_, so that after a stop the remaining tasks still run one by
        // one and the loop ends when none is left.
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      // Runs without mutex_, because the callbacks call note(), which locks it.
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::string> events_;
  bool stop_ = false;
  std::thread thread_;
};

// A loopback port that nothing listens on.
uint16_t refusedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the zeroed address is 0, so the kernel picks a free one and getsockname() reads it
  // back. The socket is bound but never listens, and it is closed before the port number is
  // returned.
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

SignalingClientInfo infoFor(const std::string& user, const std::string& room = "room1", int callType = 2) {
  SignalingClientInfo info;
  info.channelName = room;
  info.userId = user;
  info.callType = callType;
  return info;
}

class SignalingClientTest : public ::testing::Test {
 protected:
  // Skips the test when the fixture's tool is not installed and fails it for any other start
  // error, so a missing tool is not reported as a client defect.
  void SetUp() override {
    test_support::RoomServer::Options options;
    options.script = TOVRELA_ROOM_SERVER_SCRIPT;
    const test_support::StartStatus status = server_.start(options);
    if (status.toolMissing()) GTEST_SKIP() << status.message();
    ASSERT_TRUE(status.ok()) << status.message();
  }

  // A null `clock` or `random` is handed to the client as it is. Every client made here reports to
  // the same owner_, so events of two clients add up: the second client's connection is
  // "connected" number 2.
  std::unique_ptr<SignalingClient> makeClient(const std::string& user, std::shared_ptr<SignalingClock> clock = nullptr,
                                              std::function<uint32_t()> random = nullptr,
                                              const std::string& room = "room1") {
    auto client = std::make_unique<SignalingClient>(server_.url(), owner_.dispatcher(), clock, random);
    owner_.bind(*client);
    client->setClientInfo(infoFor(user, room));
    return client;
  }

  // Connects and joins; true once JOIN_OK arrived.
  bool join(SignalingClient& client) {
    if (client.connect() != 0 || !owner_.waitFor("connected")) return false;
    client.sendJoin(false, -1, -1, owner_.completion("join"));
    return owner_.waitFor("message JOIN_OK");
  }

  // Sends JOIN and waits until the fixture has it from its `n`th socket (a resend of an older JOIN
  // may arrive on the older socket as well).
  void joinOnConnection(SignalingClient& client, int n) {
    // No completion is passed, as the callers use rooms where the fixture leaves the JOIN
    // unanswered. The wait is tied to one socket, "c2" for n = 2, so a JOIN seen on the first
    // socket does not satisfy it.
    client.sendJoin(true, -1, -1, nullptr);
    ASSERT_TRUE(server_.command({{"cmd", "wait"}, {"type", "JOIN"}, {"conn", "c" + std::to_string(n)}})["ok"]);
  }

  test_support::RoomServer server_;
  Owner owner_;
  test_support::LogCapture log_{rtc::LS_INFO};
};

TEST_F(SignalingClientTest, SendsTheBearerTokenOnlyWhenOneIsSet) {
  auto withToken = makeClient("u1");
  withToken->setToken("secret-token");
  ASSERT_EQ(withToken->connect(), 0);
  ASSERT_TRUE(owner_.waitFor("connected"));
  // "secret-token" has 12 characters. The log may give the length but not the token, which the
  // next check confirms.
  EXPECT_TRUE(log_.contains("WebSocket auth header set (token length: 12)"));
  EXPECT_FALSE(log_.contains("secret-token"));
  auto without = makeClient("u2");
  ASSERT_EQ(without->connect(), 0);
  // Waiting for each client in turn fixes the order of the fixture's list: entry 0 is the client
  // with the token, entry 1 the one without.
  ASSERT_TRUE(owner_.waitFor("connected", 2));
  const json connections = server_.command({{"cmd", "connections"}})["connections"];
  ASSERT_EQ(connections.size(), 2u);
  EXPECT_EQ(connections[0]["auth"], "Bearer secret-token");
  EXPECT_TRUE(connections[1]["auth"].is_null());
}

TEST_F(SignalingClientTest, HoldsControlUntilJoinOkThenFlushesInSequenceOrder) {
  // A silent room leaves the JOIN unanswered, which keeps the client connected but not joined
  // until the test sends JOIN_OK itself.
  server_.command({{"cmd", "config_room"}, {"room", "room1"}, {"silent", true}});
  auto client = makeClient("u1");
  ASSERT_EQ(client->connect(), 0);
  ASSERT_TRUE(owner_.waitFor("connected"));
  ASSERT_EQ(client->sendJoin(false, -1, -1, owner_.completion("join")), 0);
  const json join = server_.waitFor("JOIN", "u1");
  ASSERT_TRUE(join["ok"]);
  const int64_t joinSeq = join["messages"][0]["msg"]["seq"];

  EXPECT_EQ(client->sendMediaControl(true, false, "", "", -1, -1, owner_.completion("control")), 0);
  EXPECT_EQ(client->sendMessage("hello", "", owner_.completion("message"), "user", true), 0);
  // Unreliable and held: it would never go out, so the caller hears so.
  EXPECT_EQ(client->sendMessage("lost", "", nullptr, "user", false), -1);
  // Sequence numbers are given out when a message is queued, not when it is sent: the held CONTROL
  // already has the number after the JOIN's.
  const std::string held = "Signaling gate closed (connected=1 joined=0), queued CONTROL seq=" +
                           std::to_string(joinSeq + 1);
  EXPECT_TRUE(log_.contains(held)) << held;
  EXPECT_FALSE(server_.received("CONTROL")["messages"].size() > 0);

  server_.command({{"cmd", "send"},
                   {"user", "u1"},
                   {"message", {{"type", "JOIN_OK"}, {"seq", joinSeq}, {"payload", json::object()}}}});
  ASSERT_TRUE(owner_.waitFor("message JOIN_OK"));
  EXPECT_TRUE(owner_.waitFor("join 0 "));
  // MESSAGE was queued last, so once the fixture has it the CONTROL before it should be there as
  // well and the full list can be compared.
  const json flushed = server_.waitFor("MESSAGE", "u1");
  ASSERT_TRUE(flushed["ok"]);
  // The unanswered JOIN may have been resent meanwhile; the order of first sends is what counts.
  std::vector<std::string> order;
  std::set<int64_t> seen;
  const json all = server_.received("", "u1")["messages"];
  for (const json& entry : all) {
    // insert() reports true only for a number not seen before, so a resent JOIN with the same
    // number is skipped. Numbers are stored relative to the JOIN, since its absolute value does
    // not matter here.
    if (seen.insert(entry["msg"]["seq"].get<int64_t>()).second) {
      order.push_back(entry["msg"]["type"].get<std::string>() + " " + std::to_string(entry["msg"]["seq"].get<int64_t>() - joinSeq));
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"JOIN 0", "CONTROL 1", "MESSAGE 2"}));
  // The join's completion runs after the flush and before the message callback.
  const std::vector<std::string> events = owner_.events();
  // Both events were waited for above, so neither search ends at events.end() and comparing the
  // positions is meaningful.
  const auto joinAt = std::find(events.begin(), events.end(), "join 0 ");
  const auto okAt = std::find(events.begin(), events.end(), "message JOIN_OK");
  EXPECT_LT(joinAt, okAt);
}

TEST_F(SignalingClientTest, ANewerControlReplacesAHeldOneThatSharesAField) {
  server_.command({{"cmd", "config_room"}, {"room", "room1"}, {"silent", true}});
  auto client = makeClient("u1");
  ASSERT_EQ(client->connect(), 0);
  ASSERT_TRUE(owner_.waitFor("connected"));
  client->sendJoin(false, -1, -1, nullptr);
  const int64_t joinSeq = server_.waitFor("JOIN", "u1")["messages"][0]["msg"]["seq"];
  client->sendAudioControl(false);
  client->sendAudioControl(true);
  client->sendMediaControl(false, false, "", "", -1, -1, nullptr);
  server_.command({{"cmd", "send"}, {"user", "u1"}, {"message", {{"type", "JOIN_OK"}, {"seq", joinSeq}}}});
  ASSERT_TRUE(owner_.waitFor("message JOIN_OK"));
  // The full control shares "audio" with both audio controls and replaces them.
  const json controls = server_.waitFor("CONTROL", "u1")["messages"];
  ASSERT_EQ(controls.size(), 1u);
  EXPECT_EQ(controls[0]["msg"]["payload"]["video"], false);
  // The two audio controls took joinSeq + 1 and + 2 before they were replaced. Their numbers are
  // not reused, so the surviving control has + 3 and the peer sees a gap.
  EXPECT_EQ(controls[0]["msg"]["seq"], joinSeq + 3);
}

TEST_F(SignalingClientTest, ResendsAnUnansweredReliableMessageThreeTimesThenTimesOut) {
  server_.command({{"cmd", "config_room"}, {"room", "room1"}, {"dropAcks", {"MESSAGE"}}});
  auto clock = std::make_shared<FakeClock>();
  auto client = makeClient("u1", clock);
  ASSERT_TRUE(join(*client));
  ASSERT_EQ(client->sendMessage("hello", "", owner_.completion("message"), "user", true), 0);
  // Pass 1 sees the original and passes 2 to 4 one resend each, with 3000 ms between them. The
  // fourth advance, 12000 ms after the first send, brings the timeout instead of a fifth copy.
  // Waiting for each copy before advancing keeps two steps from merging into one.
  for (int sent = 1; sent <= 4; ++sent) {
    const json copies = server_.waitFor("MESSAGE", "u1", sent);
    ASSERT_TRUE(copies["ok"]) << sent;
    // Compares the whole message including its sequence number, so a resend that took a new number
    // would fail.
    EXPECT_EQ(copies["messages"][sent - 1]["msg"], copies["messages"][0]["msg"]) << "resent unchanged";
    EXPECT_EQ(owner_.count("message -1 signaling timeout: no ACK"), 0u);
    clock->advance(3000ms);
  }
  ASSERT_TRUE(owner_.waitFor("message -1 signaling timeout: no ACK"));
  EXPECT_EQ(server_.received("MESSAGE", "u1")["messages"].size(), 4u);
}

TEST_F(SignalingClientTest, SendsAPingEverySixSecondsWhileConnected) {
  auto clock = std::make_shared<FakeClock>();
  auto client = makeClient("u1", clock);
  ASSERT_EQ(client->connect(), 0);
  ASSERT_TRUE(owner_.waitFor("connected"));
  clock->advance(5999ms);
  // The two steps add up to exactly 6000 ms, the first moment a ping is due.
  clock->advance(1ms);
  ASSERT_TRUE(server_.waitFor("PING", "u1", 1)["ok"]);
  clock->advance(6000ms);
  const json pings = server_.waitFor("PING", "u1", 2)["messages"];
  ASSERT_EQ(pings.size(), 2u);
  // Keep-alives take sequence numbers too.
  client->sendAuth("t");
  const json auth = server_.waitFor("AUTH", "u1")["messages"][0]["msg"];
  // No JOIN was sent on this connection, so the two PINGs took 1 and 2 and AUTH gets 3.
  EXPECT_EQ(auth["seq"], 3);
  // A PONG without a room version reaches nobody.
  owner_.drain();
  EXPECT_EQ(owner_.count("message PONG"), 0u);
}

TEST_F(SignalingClientTest, ErrorRepliesCompleteRequestsWithTheirCodes) {
  server_.command({{"cmd", "config_room"}, {"room", "room1"}, {"dropAcks", {"MESSAGE"}}});
  auto client = makeClient("u1");
  ASSERT_TRUE(join(*client));
  // Three kinds of code are covered. A text code maps to a number, 1002 and 1001 for the two known
  // ones and 1000 for the rest, and is put before the message. A numeric code is cut to an
  // integer, 4001.7 to 4001, without a prefix. A missing or null code gives -1. Without a message
  // the text is "server error".
  const struct {
    json payload;
    const char* expected;
  } cases[] = {
      {{{"code", "publish_full"}, {"message", "quota"}}, "m 1002 publish_full: quota"},
      {{{"code", "call_full"}}, "m 1001 call_full: server error"},
      {{{"code", "other"}, {"message", "x"}}, "m 1000 other: x"},
      {{{"code", 4001.7}}, "m 4001 server error"},
      {json::object(), "m -1 server error"},
      {{{"code", nullptr}, {"message", "why"}}, "m -1 why"},
  };
  int n = 0;
  for (const auto& c : cases) {
    client->sendMessage("x", "", owner_.completion("m"), "", true);
    // Earlier messages may be resent meanwhile: the newest one has the highest number.
    const json sent = server_.waitFor("MESSAGE", "u1", ++n)["messages"];
    int64_t seq = 0;
    for (const json& entry : sent) seq = std::max(seq, entry["msg"]["seq"].get<int64_t>());
    server_.command({{"cmd", "send"},
                     {"user", "u1"},
                     {"message", {{"type", "ERROR"}, {"seq", seq}, {"payload", c.payload}}}});
    EXPECT_TRUE(owner_.waitFor(c.expected)) << c.expected;
  }
  // Handled errors never reach the message callback; an unmatched one does.
  server_.command({{"cmd", "send"}, {"user", "u1"}, {"message", {{"type", "ERROR"}, {"seq", 9999}}}});
  EXPECT_TRUE(owner_.waitFor("message ERROR"));
  EXPECT_EQ(owner_.count("message ERROR"), 1u);
}

TEST_F(SignalingClientTest, RefusedPortReconnectsWithGrowingDelaysUntilTheWindowIsUsedUp) {
  auto clock = std::make_shared<FakeClock>();
  // r mod 201 == 100: no jitter.
  auto client = std::make_unique<SignalingClient>("ws://127.0.0.1:" + std::to_string(refusedPort()) + "/ws",
                                                  owner_.dispatcher(), clock, [] { return uint32_t{100}; });
  owner_.bind(*client);
  ASSERT_EQ(client->connect(), 0);
  ASSERT_TRUE(owner_.waitFor("disconnected 0 connection failed"));
  // The connection was never established, so a failed attempt must not be logged as a closed one.
  EXPECT_FALSE(log_.contains("WebSocket connection closed"));
  const int64_t delays[] = {2100, 2200, 2400, 2800, 3600, 4000, 4000, 4000, 4000};
  int64_t into = 0;
  // Waits for each log line before moving the clock, so that the retry is already scheduled when
  // time passes; otherwise `into` would not match. The nine delays add up to 29100 ms, and a
  // further 4000 ms would end at 33100, beyond the 30000 ms window, so the next failure is
  // terminal.
  for (size_t i = 0; i < std::size(delays); ++i) {
    const std::string line = "Signaling reconnect #" + std::to_string(i + 1) + " in " + std::to_string(delays[i]) +
                             "ms (connection failed, " + std::to_string(into) + "ms into a 30000ms window)";
    ASSERT_TRUE(log_.waitFor(line, kWait)) << line;
    clock->advance(std::chrono::milliseconds(delays[i]));
    into += delays[i];
  }
  ASSERT_TRUE(owner_.waitFor("disconnected 0 connection failed terminal"));
  EXPECT_TRUE(owner_.waitFor("state 4 code=0 fatal=0 exhausted=1"));
  // Ten attempts fail: the first one and nine retries. The last is noted with " terminal" and does
  // not count as this event, which leaves nine.
  EXPECT_EQ(owner_.count("disconnected 0 connection failed"), 9u);
  EXPECT_FALSE(log_.contains("Signaling reconnect #10"));
}

TEST_F(SignalingClientTest, ALongEnoughConnectionRestartsTheAttemptCountAndTheWindow) {
  // JOIN_OK only when the test sends one, so that a connection can be a member without being joined.
  server_.command({{"cmd", "config_room"}, {"room", "room1"}, {"silent", true}});
  auto clock = std::make_shared<FakeClock>();
  auto client = makeClient("u1", clock, [] { return uint32_t{100}; });
  ASSERT_EQ(client->connect(), 0);
  ASSERT_TRUE(owner_.waitFor("connected"));
  client->sendJoin(false, -1, -1, nullptr);
  const int64_t seq = server_.waitFor("JOIN", "u1")["messages"][0]["msg"]["seq"];
  server_.command({{"cmd", "send"}, {"user", "u1"}, {"message", {{"type", "JOIN_OK"}, {"seq", seq}}}});
  ASSERT_TRUE(owner_.waitFor("message JOIN_OK"));
  // Joined and up for 5 s: the next close starts afresh.
  clock->advance(5000ms);
  server_.command({{"cmd", "close"}, {"user", "u1"}, {"code", 4000}, {"reason", "a"}});
  ASSERT_TRUE(log_.waitFor("Signaling reconnect #1 in 2100ms (a, 0ms into a 30000ms window)", kWait));
  clock->advance(2100ms);
  // The new connection has to be up before the clock moves, or the 19900 ms below would not count
  // fully as its uptime.
  ASSERT_TRUE(owner_.waitFor("connected", 2));
  joinOnConnection(*client, 2);
  // Up 19.9 s and not joined this time: the count goes on, and so does the window.
  clock->advance(19900ms);
  server_.command({{"cmd", "close"}, {"user", "u1"}, {"code", 4000}, {"reason", "b"}});
  // 22000 is the 2100 ms wait for the first retry plus the 19900 ms the connection was up. The
  // window runs on from the first close, not from the reconnect.
  ASSERT_TRUE(log_.waitFor("Signaling reconnect #2 in 2200ms (b, 22000ms into a 30000ms window)", kWait));
  clock->advance(2200ms);
  ASSERT_TRUE(owner_.waitFor("connected", 3));
  joinOnConnection(*client, 3);
  // Up 20 s: afresh again.
  clock->advance(20000ms);
  server_.command({{"cmd", "close"}, {"user", "u1"}, {"code", 4000}, {"reason", "c"}});
  ASSERT_TRUE(log_.waitFor("Signaling reconnect #1 in 2100ms (c, 0ms into a 30000ms window)", kWait));
}

TEST(SignalingClientDelayTest, DelayTable) {
  // Without jitter the delay is 2000 ms plus 100 doubled per attempt, held at 4000: attempt 5
  // gives 2000 + 1600 = 3600, attempt 6 would give 5200 and gets 4000. Jitter depends on r mod
  // 201: 0 takes off 200 ms, 100 changes nothing, 200 adds 200. It is applied after the cap, so
  // 4200 is possible, and r = 201 wraps round to 0.
  const struct {
    int attempt;
    uint32_t r;
    int64_t ms;
  } cases[] = {{1, 100, 2100}, {2, 100, 2200}, {3, 100, 2400}, {4, 100, 2800}, {5, 100, 3600}, {6, 100, 4000},
               {40, 100, 4000}, {1, 0, 1900},  {1, 200, 2300}, {6, 200, 4200}, {6, 201, 3800}};
  for (const auto& c : cases) {
    EXPECT_EQ(SignalingClient::reconnectDelayMs(c.attempt, c.r), c.ms) << c.attempt << " " << c.r;
  }
}

TEST_F(SignalingClientTest, CloseCodesDecideBetweenReconnectingAndGivingUp) {
  const struct {
    int code;
    bool reconnects;
  } cases[] = {{4401, false}, {4410, false}, {4406, true}, {4400, true}, {4411, true}};
  int room = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // Each case has its own owner, room and user, so event counts start at zero and no earlier
    // client is affected by the close. The owner is declared before the client and is therefore
    // destroyed after it.
    Owner owner;
    auto clock = std::make_shared<FakeClock>();
    auto client = std::make_unique<SignalingClient>(server_.url(), owner.dispatcher(), clock,
                                                    [] { return uint32_t{100}; });
    owner.bind(*client);
    const std::string user = "c" + std::to_string(room);
    client->setClientInfo(infoFor(user, "close" + std::to_string(room++)));
    ASSERT_EQ(client->connect(), 0);
    ASSERT_TRUE(owner.waitFor("connected"));
    client->sendJoin(false, -1, -1, nullptr);
    ASSERT_TRUE(owner.waitFor("message JOIN_OK"));
    server_.command({{"cmd", "close"}, {"user", user}, {"code", c.code}, {"reason", "bye"}});
    const std::string closed = "disconnected " + std::to_string(c.code) + " bye";
    if (c.reconnects) {
      ASSERT_TRUE(owner.waitFor(closed));
      EXPECT_TRUE(owner.waitFor("state 3 code=" + std::to_string(c.code) + " fatal=0 exhausted=0"));
      // The first retry without jitter is due after 2100 ms.
      clock->advance(2100ms);
      ASSERT_TRUE(owner.waitFor("connected", 2));
      // State 2 is reported once for the first connection and once more for the reconnect, hence
      // the count of 2.
      EXPECT_TRUE(owner.waitFor("state 2 code=0 fatal=0 exhausted=0", 2));
    } else {
      ASSERT_TRUE(owner.waitFor(closed + " terminal"));
      EXPECT_TRUE(owner.waitFor("state 4 code=" + std::to_string(c.code) + " fatal=1 exhausted=0"));
    }
    // log_ is shared by all cases, but each code occurs in one case only, so the line has to
    // appear exactly once.
    EXPECT_EQ(log_.count("WebSocket connection closed code=" + std::to_string(c.code) + " reason=bye"), 1u);
  }
}

TEST_F(SignalingClientTest, DisconnectDropsPendingCompletionsAndReportsOnce) {
  server_.command({{"cmd", "config_room"}, {"room", "room1"}, {"dropAcks", {"MESSAGE"}}});
  auto client = makeClient("u1");
  ASSERT_TRUE(join(*client));
  client->sendMessage("x", "", owner_.completion("pending"), "", true);
  ASSERT_TRUE(server_.waitFor("MESSAGE", "u1")["ok"]);
  client->disconnect();
  EXPECT_EQ(client->sendMessage("y", "", nullptr, "", true), 0);  // held: not connected
  owner_.drain();
  EXPECT_EQ(owner_.count("state 0 code=0 fatal=0 exhausted=0"), 1u);
  EXPECT_EQ(owner_.count("pending -1 signaling timeout: no ACK"), 0u);
  // rfind with position 0 matches only at the start of the string, so this checks that no event
  // begins with "disconnected": a requested disconnect shows up as state 0 alone.
  for (const std::string& event : owner_.events()) EXPECT_EQ(event.rfind("disconnected", 0), std::string::npos);
  // A client that was disconnected on purpose can be connected again.
  EXPECT_EQ(client->connect(), 0);
  EXPECT_TRUE(owner_.waitFor("connected", 2));
}

TEST_F(SignalingClientTest, LeaveCompletionRunsOnTheReceivingThread) {
  auto client = makeClient("u1");
  ASSERT_TRUE(join(*client));
  std::promise<std::thread::id> ran;
  client->sendLeave("CLIENT_LEAVE", [&ran](int code, const std::string&) {
    // Only code 0 fulfils the promise. With any other code the future stays empty and the wait
    // below fails after kWait.
    if (code == 0) ran.set_value(std::this_thread::get_id());
  });
  auto future = ran.get_future();
  ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);
  EXPECT_NE(future.get(), std::this_thread::get_id());
  // `ran` is declared after `client` and so is destroyed first. Disconnecting here happens while
  // the promise that the completion refers to still exists.
  client->disconnect();
}

// wss:// with a certificate that the trust store (SSL_CERT_FILE) vouches for.
class SecureSignalingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    const auto certificate = tovrela_tools::makeSelfSignedCertificate(dir_.path(), "localhost", &error);
    ASSERT_TRUE(certificate) << error;
    certificatePath_ = certificate->certificatePemPath;
    test_support::RoomServer::Options options;
    options.script = TOVRELA_ROOM_SERVER_SCRIPT;
    options.certificatePem = certificate->certificatePemPath;
    options.keyPem = certificate->privateKeyPemPath;
    options.host = "0.0.0.0";
    const test_support::StartStatus status = server_.start(options);
    if (status.toolMissing()) GTEST_SKIP() << status.message();
    ASSERT_TRUE(status.ok()) << status.message();
  }

  // Declared before server_ and so destroyed after it: the server was given paths to the
  // certificate and key in this directory.
  test_support::TempDir dir_{"tovrela-wss"};
  std::string certificatePath_;
  test_support::RoomServer server_;
  Owner owner_;
};

TEST_F(SecureSignalingTest, ConnectsWhenTheCertificateNamesTheHostAndRefusesOtherwise) {
  // Both clients below use the same trust store and the same server, which leaves the host name as
  // the only difference between refusal and success.
  test_support::ScopedEnv trust("SSL_CERT_FILE", certificatePath_);
  // The certificate names 127.0.0.1 and localhost, not 127.0.0.2.
  SignalingClient wrongName(server_.url("127.0.0.2"), owner_.dispatcher());
  owner_.bind(wrongName);
  wrongName.setClientInfo(infoFor("u2"));
  ASSERT_EQ(wrongName.connect(), 0);
  ASSERT_TRUE(owner_.waitFor("disconnected 0 connection failed"));
  EXPECT_EQ(owner_.count("connected"), 0u);
  // Stops the retries of the refused client, which would otherwise go on reporting failures to the
  // owner shared with the second one.
  wrongName.disconnect();

  SignalingClient client(server_.url("localhost"), owner_.dispatcher());
  owner_.bind(client);
  client.setClientInfo(infoFor("u1"));
  ASSERT_EQ(client.connect(), 0);
  ASSERT_TRUE(owner_.waitFor("connected"));
  client.sendJoin(false, -1, -1, nullptr);
  EXPECT_TRUE(owner_.waitFor("message JOIN_OK"));
}

TEST_F(SecureSignalingTest, RefusesAServerTheTrustStoreDoesNotKnow) {
  // Nothing in this test creates the file, so the store vouches for no one. The host name does
  // match the certificate, so the refusal comes from trust alone.
  test_support::ScopedEnv trust("SSL_CERT_FILE", dir_.file("missing.pem"));
  SignalingClient client(server_.url("localhost"), owner_.dispatcher());
  owner_.bind(client);
  client.setClientInfo(infoFor("u1"));
  ASSERT_EQ(client.connect(), 0);
  ASSERT_TRUE(owner_.waitFor("disconnected 0 connection failed"));
  EXPECT_EQ(owner_.count("connected"), 0u);
}

}  // namespace
}  // namespace halvo
