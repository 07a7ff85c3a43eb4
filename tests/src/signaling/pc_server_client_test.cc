/*
 * Drives PcServerClient against scripted HTTP servers, and in the last test against the peer
 * server fixture. Callbacks arrive on another thread and are stored as texts in Events, where the
 * test thread waits for them. Time is replaced by FakeClock: the client arms timers, the test
 * reads their delays and moves the clock, and due tasks go back to the client's thread. Most tests
 * therefore follow one pattern: start the server, connect, wait for an event, then advance or
 * send. Waiting for an event before checking counts is what keeps the tests free of races.
 */
#include "signaling/pc_server_client.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/src/signaling/scripted_server.h"
#include "tests/support/log_capture.h"
#include "tools/peer_server/peer_server.h"

namespace halvo {
namespace {

using std::chrono::milliseconds;
using test_support::httpReply;
using test_support::RawRequest;
using test_support::ScriptedReply;
using test_support::ScriptedServer;

// An upper bound for real waiting, not a pause: the waits return as soon as their condition holds,
// so a long limit costs time only in a failing test.
constexpr milliseconds kWait(10000);
// Both values are repeated literally in the raw requests expected below, so they have to be
// changed together with those.
constexpr char kApiKey[] = "api-key-7f3a";
constexpr char kToken[] = "session-token-91bc";

// Timers of the client under a clock the test moves by hand. Due tasks are handed to the
// client's thread, so they run there exactly as real timers would.
class FakeClock : public PcServerClient::Clock {
 public:
  int64_t nowMs() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
  }
  // Nothing fires by itself, not even with a delay of 0; the task waits for a call to advance().
  // The due time is taken from the fake time at the moment of arming, so advancing before a timer
  // is armed does not bring it closer.
  void postDelayed(rtc::Thread* thread, absl::AnyInvocable<void() &&> task,
                   int64_t delayMs) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      timers_.push_back(Timer{now_ + delayMs, thread, std::move(task)});
      delays_.push_back(delayMs);
    }
    posted_.notify_all();
  }

  // Moves the time and posts what became due, without waiting for the tasks to run. A timer that
  // such a task arms counts from the new time and is not part of this call, so one big jump runs a
  // repeating check once, not once per period.
  void advance(int64_t ms) {
    std::vector<Timer> due;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      now_ += ms;
      for (auto it = timers_.begin(); it != timers_.end();) {
        if (it->due <= now_) {
          // Due timers are moved out under the lock but posted after it is released, so a task
          // that arms a new timer right away does not have to wait for this loop.
          due.push_back(std::move(*it));
          it = timers_.erase(it);
        } else {
          ++it;
        }
      }
    }
    // Tasks run in the order in which real timers would have fired, even if they were armed in
    // another order.
    std::sort(due.begin(), due.end(), [](const Timer& a, const Timer& b) { return a.due < b.due; });
    // The thread is not owned here, so the clock may be advanced only while the client that armed
    // the timers still has its thread.
    for (Timer& timer : due) timer.thread->PostTask(std::move(timer.task));
  }

  // The delay of the n-th (from 0) timer that is not a liveness check, waiting for it.
  std::optional<int64_t> backoff(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<int64_t> found;
    posted_.wait_for(lock, kWait, [&] {
      // Counting starts afresh on each wake-up, because the predicate looks through the whole
      // history of delays again.
      size_t seen = 0;
      for (int64_t delay : delays_) {
        // Timers are told apart by their delay alone. That works because the liveness period of
        // 5000 ms lies outside the back-off ranges the tests expect, such as 4000 to 4999 and 8000
        // to 8999.
        if (delay == PcServerClient::kLivenessCheckMs) continue;
        if (seen++ == n) {
          found = delay;
          return true;
        }
      }
      return false;
    });
    // Empty if the n-th back-off was not armed in time, which callers have to assert before using
    // the delay.
    return found;
  }
  // Gives the count at this moment without waiting. A result of 0 means something only after an
  // event that the client raises later than it would have armed the timer.
  size_t backoffCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::count_if(delays_.begin(), delays_.end(),
                         [](int64_t d) { return d != PcServerClient::kLivenessCheckMs; });
  }
  // Waits until `n` liveness checks were armed.
  bool waitForLivenessChecks(size_t n) {
    // Counts checks ever armed, including those that have fired, so n grows by one for each period
    // a test steps through.
    std::unique_lock<std::mutex> lock(mutex_);
    return posted_.wait_for(lock, kWait, [&] {
      return static_cast<size_t>(std::count(delays_.begin(), delays_.end(),
                                            PcServerClient::kLivenessCheckMs)) >= n;
    });
  }

 private:
  struct Timer {
    int64_t due;
    rtc::Thread* thread;
    absl::AnyInvocable<void() &&> task;
  };
  std::mutex mutex_;
  std::condition_variable posted_;
  int64_t now_ = 1000000;
  std::vector<Timer> timers_;
  // Never shrinks, unlike timers_, so the index given to backoff() keeps meaning the same timer
  // after it has fired.
  std::vector<int64_t> delays_;
};

// The client's callbacks as text, in order: "signedIn:3", "disconnected", "peers:5/1,7/0",
// "message:9:hello", "changed:9:name:0", "error:400:text".
class Events {
 public:
  void push(std::string event) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(std::move(event));
    }
    changed_.notify_all();
  }
  // Searches everything recorded so far, so an event from earlier satisfies it at once. To see a
  // repetition, use waitForCount with the total number expected. A timeout of 0 looks once and
  // returns.
  bool waitFor(const std::string& event, milliseconds timeout = kWait) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      return std::find(events_.begin(), events_.end(), event) != events_.end();
    });
  }
  // Waits until `event` happened `n` times.
  bool waitForCount(const std::string& event, size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] {
      return static_cast<size_t>(std::count(events_.begin(), events_.end(), event)) >= n;
    });
  }
  size_t count(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::count(events_.begin(), events_.end(), event);
  }
  // Returns a copy, so the caller can compare it while callbacks go on adding events.
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

// A client wired to a fake clock and an event recorder. The callbacks capture this object, so
// events is declared before client: members are destroyed in reverse order, and the client goes
// first while its recorder still exists.
struct Client {
  FakeClock* clock = nullptr;
  Events events;
  std::unique_ptr<PcServerClient> client;

  Client() {
    auto owned = std::make_unique<FakeClock>();
    // The raw pointer is taken before ownership moves to the client. It stays usable for as long
    // as the client lives.
    clock = owned.get();
    client = std::make_unique<PcServerClient>(std::move(owned));
    client->setCallbacks(
        [this](int id) { events.push("signedIn:" + std::to_string(id)); },
        [this] { events.push("disconnected"); },
        [this](const std::vector<PeerInfo>& peers) {
          std::string text = "peers:";
          for (size_t i = 0; i < peers.size(); ++i) {
            // Writes id, name and connected flag, for example "5/alpha/1", with a comma before
            // every entry but the first.
            text += (i ? "," : "") + std::to_string(peers[i].id) + "/" + peers[i].name + "/" +
                    (peers[i].connected ? "1" : "0");
          }
          events.push(text);
        },
        [this](int from, const std::string& message) {
          events.push("message:" + std::to_string(from) + ":" + message);
        },
        [this](int id, const std::string& name, bool connected) {
          events.push("changed:" + std::to_string(id) + ":" + name + ":" + (connected ? "1" : "0"));
        },
        [this](int code, const std::string& text) {
          events.push("error:" + std::to_string(code) + ":" + text);
        });
  }
  // A result of 0 means that the attempt has begun, not that the client is signed in; tests wait
  // for "signedIn:3" for that. A refusal gives -1.
  int connect(const std::string& url, const std::string& name = "host") {
    return client->connect(url, name, kApiKey, "dev-1");
  }
};

// A server that signs in as id 3 and holds every /wait; other paths answer 200.
ScriptedReply friendlyScript(const RawRequest& request) {
  // The 3 is the id given to the client and the token is what it has to present in later requests.
  if (request.path == "/sign_in") return {httpReply(200, "", 3, kToken)};
  if (request.path == "/wait") return {std::nullopt};
  return {httpReply(200, "")};
}

TEST(PcServerClientTest, RefusesBadArgumentsWithoutAnyCallback) {
  struct Row {
    const char* what;
    const char* url;
    const char* apiKey;
    const char* deviceId;
  } rows[] = {
      {"empty API key", "http://127.0.0.1:1", "", "dev-1"},
      {"API key with a line break", "http://127.0.0.1:1", "key\r\nX-Evil: 1", "dev-1"},
      {"empty device id", "http://127.0.0.1:1", kApiKey, ""},
      {"device id with a dot", "http://127.0.0.1:1", kApiKey, "dev.1"},
      {"https scheme", "https://127.0.0.1:1", kApiKey, "dev-1"},
  };
  for (const Row& row : rows) {
    // A fresh client per row, so no row can inherit events or timers from the one before.
    Client c;
    EXPECT_EQ(c.client->connect(row.url, "host", row.apiKey, row.deviceId), -1) << row.what;
    EXPECT_TRUE(c.events.all().empty()) << row.what;
    EXPECT_EQ(c.clock->backoffCount(), 0u) << row.what;
  }
}

TEST(PcServerClientTest, ReportsAFailedNameLookupAndRefuses) {
  Client c;
  // The top-level domain "invalid" is reserved and never resolves. Unlike bad arguments, a failed
  // lookup raises an error, and it has to be recorded before connect returns because the list is
  // read without waiting.
  EXPECT_EQ(c.connect("http://no-such-host.invalid:9000"), -1);
  EXPECT_EQ(c.events.all(),
            std::vector<std::string>{"error:-1:DNS resolution failed for no-such-host.invalid"});
}

TEST(PcServerClientTest, SendsTheExactSignInRequestWithASanitisedName) {
  ScriptedServer server(friendlyScript);
  ASSERT_TRUE(server.start());
  Client c;
  // No scheme, an IPv4 literal and a port: no name lookup.
  ASSERT_EQ(c.connect("127.0.0.1:" + std::to_string(server.port()), "my pc#1&x?y"), 0);
  auto request = server.waitForRequest("/sign_in", kWait);
  ASSERT_TRUE(request);
  // In "my pc#1&x?y" the space, "#", "&" and "?" each become an underscore. Left as they are, they
  // would break the request line or add query parameters. The whole request is compared, so header
  // order and line ends count too.
  EXPECT_EQ(request->raw,
            "GET /sign_in?my_pc_1_x_y&device_id=dev-1 HTTP/1.0\r\nX-Api-Key: api-key-7f3a\r\n\r\n");
}

TEST(PcServerClientTest, HostNameWithTrailingSlashUsesPort8888) {
  // The URL below names no port, so the server has to listen on the client's default one. It may
  // be in use by something else, in which case the test is skipped rather than failed.
  ScriptedServer server(friendlyScript, PcServerClient::kDefaultPort);
  if (!server.start()) GTEST_SKIP() << "port 8888 is taken on this machine";
  Client c;
  ASSERT_EQ(c.connect("http://localhost/"), 0);
  EXPECT_TRUE(c.events.waitFor("signedIn:3"));
}

TEST(PcServerClientTest, SignInDeliversThePeerListWithoutItselfThenSignedIn) {
  ScriptedServer server([](const RawRequest& request) -> ScriptedReply {
    if (request.path == "/sign_in") {
      // Only alpha and beta are good entries. "me" carries the client's own id 3, "no-comma" has
      // no fields, ",9,1" has an empty name and "gamma,11" lacks the connected flag; all four are
      // left out without spoiling the rest. Lines may end in \r\n or \n.
      return {httpReply(200, "alpha,5,1\r\nbeta,7,0\nme,3,1\nno-comma\n,9,1\ngamma,11", 3, kToken)};
    }
    return {std::nullopt};
  });
  ASSERT_TRUE(server.start());
  Client c;
  ASSERT_EQ(c.connect(server.url()), 0);
  ASSERT_TRUE(c.events.waitFor("signedIn:3"));
  // The peer list comes before "signedIn", so once that event is seen the list is already recorded
  // and can be compared without another wait.
  EXPECT_EQ(c.events.all(), (std::vector<std::string>{"peers:5/alpha/1,7/beta/0", "signedIn:3"}));
  EXPECT_TRUE(c.client->isSignedIn());
  auto wait = server.waitForRequest("/wait", kWait);
  ASSERT_TRUE(wait);
  EXPECT_EQ(wait->raw, "GET /wait?peer_id=3 HTTP/1.0\r\nAuthorization: Bearer session-token-91bc\r\n\r\n");
}

TEST(PcServerClientTest, LongPollDeliversPresenceAndMessagesAndRenewsAfterEmptyReplies) {
  std::atomic<int> waits{0};
  ScriptedServer server([&](const RawRequest& request) -> ScriptedReply {
    if (request.path == "/sign_in") return {httpReply(200, "", 3, kToken)};
    // The id in the reply decides how the body is read. With the client's own id 3 it is a
    // presence line, giving "changed:9:nine:0"; with 9 it is a message from peer 9, passed on
    // whole including its line break.
    switch (waits++) {
      case 0:
        return {httpReply(200, "", 3)};  // nothing new: only renews
      case 1:
        return {httpReply(200, "nine,9,0\n", 3)};
      case 2:
        return {httpReply(200, "offer text\nline two", 9)};
      default:
        return {std::nullopt};
    }
  });
  ASSERT_TRUE(server.start());
  Client c;
  ASSERT_EQ(c.connect(server.url()), 0);
  ASSERT_TRUE(c.events.waitFor("message:9:offer text\nline two"));
  EXPECT_EQ(c.events.all(), (std::vector<std::string>{"signedIn:3", "changed:9:nine:0",
                                                      "message:9:offer text\nline two"}));
  // The empty reply and both deliveries each renewed the poll.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(server.waitForRequest("/wait", kWait)) << i;
}

TEST(PcServerClientTest, SendsMessagesOneAtATimeInOrderEachOnItsOwnConnection) {
  ScriptedServer server(friendlyScript);
  ASSERT_TRUE(server.start());
  Client c;
  ASSERT_EQ(c.connect(server.url()), 0);
  ASSERT_TRUE(c.events.waitFor("signedIn:3"));
  // All ten are handed over without waiting for replies, so the client has to queue them and keep
  // their order.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(c.client->sendToPeer(9, "m" + std::to_string(i)), 0);
  std::vector<int> connections;
  for (int i = 0; i < 10; ++i) {
    auto request = server.waitForRequest("/message", kWait);
    ASSERT_TRUE(request) << i;
    const std::string body = "m" + std::to_string(i);
    EXPECT_EQ(request->raw, "POST /message?peer_id=3&to=9 HTTP/1.0\r\nAuthorization: Bearer "
                            "session-token-91bc\r\nContent-Length: " +
                                std::to_string(body.size()) +
                                "\r\nContent-Type: text/plain\r\n\r\n" + body);
    connections.push_back(request->connection);
  }
  // std::unique removes only neighbouring duplicates, so the numbers are sorted first. If it
  // returns the old end, nothing was removed and all ten connections were different.
  std::sort(connections.begin(), connections.end());
  EXPECT_EQ(std::unique(connections.begin(), connections.end()), connections.end());
}

TEST(PcServerClientTest, DropsMessagesWhileNotSignedIn) {
  ScriptedServer server(friendlyScript);
  ASSERT_TRUE(server.start());
  Client c;
  // Returns 0 although the message is dropped, so the result does not tell a caller that anything
  // was sent.
  EXPECT_EQ(c.client->sendToPeer(9, "too early"), 0);
  ASSERT_EQ(c.connect(server.url()), 0);
  ASSERT_TRUE(c.events.waitFor("signedIn:3"));
  c.client->sendToPeer(9, "after");
  auto request = server.waitForRequest("/message", kWait);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->body, "after");
  // Exactly one request shows that the early message was discarded, not kept and sent after the
  // sign-in.
  EXPECT_EQ(server.count("/message"), 1u);
}

// Every reply status, on each kind of request, and what the client does about it.
TEST(PcServerClientTest, HandlesEveryReplyStatusAsSpecifiedForItsRequest) {
  // One failing reply and its consequences. The three outcomes are independent: a status can end
  // the connection with or without an error text, and with or without a retry. A 401 is final for
  // a sign-in but leads to a new sign-in when it answers /wait or /message, while a 404 to a
  // message concerns that peer alone and keeps the connection.
  struct Row {
    const char* what;
    const char* failingPath;  // "/sign_in", "/wait" or "/message"
    std::string reply;
    bool disconnects;
    const char* error;  // expected onServerError text, or null
    bool reconnects;
  } rows[] = {
      {"sign-in 400", "/sign_in", httpReply(400, "bad"), true, "error:400:Peer server request rejected", false},
      {"sign-in 403", "/sign_in", httpReply(403, ""), true, "error:403:Peer server request rejected", false},
      {"sign-in 401", "/sign_in", httpReply(401, ""), true, "error:401:Peer server request rejected", false},
      {"sign-in 404", "/sign_in", httpReply(404, ""), true, nullptr, true},
      {"sign-in 500", "/sign_in", httpReply(500, ""), true, nullptr, true},
      {"sign-in without status", "/sign_in", "garbage\r\nContent-Length: 0\r\n\r\n", true, nullptr, true},
      {"sign-in without session token", "/sign_in", httpReply(200, "", 3), true,
       "error:400:Server requires protocol v2", false},
      {"sign-in body too long", "/sign_in", "HTTP/1.0 200 OK\r\nContent-Length: 2000000\r\n\r\n",
       true, nullptr, false},
      {"wait 400", "/wait", httpReply(400, ""), true, "error:400:Peer server request rejected", false},
      {"wait 403", "/wait", httpReply(403, ""), true, "error:403:Peer server request rejected", false},
      {"wait 401 while connected", "/wait", httpReply(401, ""), true, nullptr, true},
      {"wait 503", "/wait", httpReply(503, ""), true, nullptr, true},
      {"message 401 while connected", "/message", httpReply(401, ""), true, nullptr, true},
      {"message 404 while connected", "/message", httpReply(404, ""), false, "error:404:Peer unavailable", false},
      {"message 502", "/message", httpReply(502, ""), true, nullptr, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::atomic<bool> failedOnce{false};
    ScriptedServer server([&](const RawRequest& request) -> ScriptedReply {
      // exchange returns the old value, so the bad reply is given once and later requests get the
      // friendly script. The path is tested first, so requests to other paths do not use up the
      // failure.
      if (request.path == row.failingPath && !failedOnce.exchange(true)) return {row.reply};
      return friendlyScript(request);
    });
    ASSERT_TRUE(server.start());
    Client c;
    ASSERT_EQ(c.connect(server.url()), 0);
    if (std::string(row.failingPath) != "/sign_in") {
      ASSERT_TRUE(c.events.waitFor("signedIn:3"));
      if (std::string(row.failingPath) == "/message") c.client->sendToPeer(9, "hello");
    }
    // Rows with an error text wait for that event, and the count of "disconnected" further down
    // then relies on the disconnect having been raised by that time.
    if (row.error != nullptr) {
      ASSERT_TRUE(c.events.waitFor(row.error));
    } else {
      ASSERT_TRUE(c.events.waitFor("disconnected"));
    }
    if (row.reconnects) {
      auto delay = c.clock->backoff(0);
      ASSERT_TRUE(delay);
      // Advancing by exactly the delay is enough, since a timer is due when its time is equal to
      // the clock.
      c.clock->advance(*delay);
      // The retry signs in again (the script now answers it).
      const bool signedInBefore = std::string(row.failingPath) != "/sign_in";
      // If the failure came after a sign-in, one "signedIn:3" is already in the history and the
      // retry makes it two.
      ASSERT_TRUE(c.events.waitForCount("signedIn:3", signedInBefore ? 2 : 1));
      EXPECT_EQ(server.count("/sign_in"), 2u);
    } else {
      // Timers are armed before onServerError or onDisconnected is raised, so none means none.
      EXPECT_EQ(c.clock->backoffCount(), 0u);
    }
    EXPECT_EQ(c.events.count("disconnected"), row.disconnects ? 1u : 0u);
    if (!row.disconnects) {
      // The connection stays: the next message still goes out.
      c.client->sendToPeer(9, "again");
      // The first wait takes the request that was answered with 404, the second one the new
      // message.
      ASSERT_TRUE(server.waitForRequest("/message", kWait));
      auto next = server.waitForRequest("/message", kWait);
      ASSERT_TRUE(next);
      EXPECT_EQ(next->body, "again");
    }
  }
}

TEST(PcServerClientTest, ServerClosingBeforeAnsweringTheSignInRetries) {
  std::atomic<int> signIns{0};
  ScriptedServer server([&](const RawRequest& request) -> ScriptedReply {
    // An empty reply text closes the connection, whereas std::nullopt in the other scripts holds
    // it open without an answer.
    if (request.path == "/sign_in" && signIns++ == 0) return {std::string()};  // close, no reply
    return friendlyScript(request);
  });
  ASSERT_TRUE(server.start());
  Client c;
  ASSERT_EQ(c.connect(server.url()), 0);
  ASSERT_TRUE(c.events.waitFor("disconnected"));
  auto delay = c.clock->backoff(0);
  ASSERT_TRUE(delay);
  c.clock->advance(*delay);
  EXPECT_TRUE(c.events.waitFor("signedIn:3"));
}

TEST(PcServerClientTest, BacksOffExponentiallyUpToAMinuteAndResetsAfterASignIn) {
  std::atomic<bool> accept{false};
  ScriptedServer server([&](const RawRequest& request) -> ScriptedReply {
    if (request.path == "/sign_in" && !accept) return {httpReply(500, "")};
    // Once a sign-in succeeds, the poll fails at once, which forces one more back-off and shows
    // where it starts.
    if (request.path == "/wait") return {httpReply(503, "")};  // after a sign-in: fail again
    return friendlyScript(request);
  });
  ASSERT_TRUE(server.start());
  Client c;
  ASSERT_EQ(c.connect(server.url()), 0);
  // In seconds: the delay doubles per failure and stops at 60. The checks allow up to 999 ms on
  // top, so the sixth delay may be 32000 to 32999 ms and the capped ones 60000 to 60999 ms.
  const int64_t expected[] = {1, 2, 4, 8, 16, 32, 60, 60};
  for (size_t i = 0; i < std::size(expected); ++i) {
    auto delay = c.clock->backoff(i);
    ASSERT_TRUE(delay) << i;
    EXPECT_GE(*delay, expected[i] * 1000) << i;
    EXPECT_LT(*delay, expected[i] * 1000 + 1000) << i;
    // Has to be set before the clock moves, because the retry runs on the client's thread and may
    // reach the server before advance() has returned.
    if (i + 1 == std::size(expected)) accept = true;
    c.clock->advance(*delay);
  }
  // The last retry signs in; its /wait then fails, and the back-off starts from one second.
  ASSERT_TRUE(c.events.waitFor("signedIn:3"));
  // Eight back-offs have gone by, so index 8 is the first one after the successful sign-in.
  auto delay = c.clock->backoff(std::size(expected));
  ASSERT_TRUE(delay);
  EXPECT_GE(*delay, 1000);
  EXPECT_LT(*delay, 2000);
}

TEST(PcServerClientTest, ReconnectsAfterFortyFiveSecondsWithoutAGoodReply) {
  ScriptedServer server(friendlyScript);
  ASSERT_TRUE(server.start());
  Client c;
  ASSERT_EQ(c.connect(server.url()), 0);
  ASSERT_TRUE(c.events.waitFor("signedIn:3"));
  ASSERT_TRUE(server.waitForRequest("/wait", kWait));
  // Nine checks up to 45 s: still fine, each one arms the next.
  for (size_t i = 1; i <= 9; ++i) {
    // The check must be armed before the clock moves. Otherwise it would be timed from the later
    // moment and the count of seconds would be off by one period.
    ASSERT_TRUE(c.clock->waitForLivenessChecks(i));
    c.clock->advance(PcServerClient::kLivenessCheckMs);
  }
  // The tenth check is armed by the ninth one, so its presence proves that the check at 45 s ran
  // and found nothing wrong. Only then does a count of 0 disconnects say anything.
  ASSERT_TRUE(c.clock->waitForLivenessChecks(10));
  EXPECT_EQ(c.events.count("disconnected"), 0u);
  c.clock->advance(PcServerClient::kLivenessCheckMs);  // 50 s
  ASSERT_TRUE(c.events.waitFor("disconnected"));
  auto delay = c.clock->backoff(0);
  ASSERT_TRUE(delay);
  EXPECT_EQ(c.events.count("signedIn:3"), 1u);  // nothing signs in again before the back-off ends
  c.clock->advance(*delay);
  // The first wait takes the original sign-in, the second one the retry.
  EXPECT_TRUE(server.waitForRequest("/sign_in", kWait));
  EXPECT_TRUE(server.waitForRequest("/sign_in", kWait));
  EXPECT_TRUE(c.events.waitForCount("signedIn:3", 2));
}

TEST(PcServerClientTest, QueueOverflowWhileTheControlConnectionIsBusyReconnects) {
  ScriptedServer server([](const RawRequest& request) -> ScriptedReply {
    if (request.path == "/message") return {std::nullopt};  // the first message never finishes
    return friendlyScript(request);
  });
  ASSERT_TRUE(server.start());
  Client c;
  ASSERT_EQ(c.connect(server.url()), 0);
  ASSERT_TRUE(c.events.waitFor("signedIn:3"));
  c.client->sendToPeer(9, "first");
  // Once the server has the first message, it occupies the control connection and no longer counts
  // toward the queue, so the loop below can fill the queue exactly to its limit.
  ASSERT_TRUE(server.waitForRequest("/message", kWait));
  for (size_t i = 0; i < PcServerClient::kMaxQueuedMessages; ++i) c.client->sendToPeer(9, "queued");
  EXPECT_FALSE(c.events.waitFor("disconnected", milliseconds(0)));
  c.client->sendToPeer(9, "one too many");
  ASSERT_TRUE(c.events.waitFor("disconnected"));
  EXPECT_TRUE(c.clock->backoff(0));
  // The queued messages never reached the server; only the first one did.
  EXPECT_EQ(server.count("/message"), 1u);
}

TEST(PcServerClientTest, DisconnectRaisesNothingAndStopsEveryTimer) {
  ScriptedServer server(friendlyScript);
  ASSERT_TRUE(server.start());
  Client c;
  ASSERT_EQ(c.connect(server.url()), 0);
  ASSERT_TRUE(c.events.waitFor("signedIn:3"));
  c.client->disconnect();
  EXPECT_FALSE(c.client->isSignedIn());
  // Ten minutes is far beyond both the 45 s liveness limit and the longest back-off, so a timer
  // that was still active would come due here.
  c.clock->advance(10 * 60 * 1000);
  c.client->disconnect();  // a round trip through the thread: earlier tasks have run
  // The exact comparison also rules out a "disconnected" event: that callback is for lost
  // connections, not for those the caller ends.
  EXPECT_EQ(c.events.all(), std::vector<std::string>{"signedIn:3"});
  EXPECT_EQ(server.count("/sign_in"), 1u);
}

TEST(PcServerClientTest, NeverLogsTheApiKeyOrTheSessionToken) {
  // The lowest severity is captured, so that detailed messages are searched as well.
  test_support::LogCapture logs(rtc::LS_VERBOSE);
  ScriptedServer server([](const RawRequest& request) -> ScriptedReply {
    if (request.path == "/message") return {httpReply(404, "")};
    return friendlyScript(request);
  });
  ASSERT_TRUE(server.start());
  Client c;
  ASSERT_EQ(c.connect(server.url()), 0);
  ASSERT_TRUE(c.events.waitFor("signedIn:3"));
  c.client->sendToPeer(9, "x");
  ASSERT_TRUE(c.events.waitFor("error:404:Peer unavailable"));
  // Shows that the capture really receives this client's messages; with an empty log the two
  // checks below would pass without proving anything.
  ASSERT_TRUE(logs.contains("PcServerClient: signed in, my_id=3"));
  EXPECT_FALSE(logs.contains(kApiKey));
  EXPECT_FALSE(logs.contains(kToken));
}

// Two clients meet through the peer server fixture and exchange texts both ways.
TEST(PcServerClientTest, TwoClientsExchangeMessagesThroughThePeerServer) {
  peer_server::PeerServer server;
  std::string error;
  ASSERT_TRUE(server.start(&error)) << error;
  Client a;
  Client b;
  ASSERT_EQ(a.connect(server.url(), "alpha"), 0);
  // The fixture numbers clients in the order of their sign-ins. Waiting here before the second
  // client connects is what fixes the ids 1 and 2 used below.
  ASSERT_TRUE(a.events.waitFor("signedIn:1"));
  ASSERT_EQ(b.connect(server.url(), "beta"), 0);
  ASSERT_TRUE(b.events.waitFor("signedIn:2"));
  EXPECT_EQ(b.events.all().front(), "peers:1/alpha/1");
  ASSERT_TRUE(a.events.waitFor("changed:2:beta:1"));
  a.client->sendToPeer(2, "{\"type\":\"offer\"}");
  ASSERT_TRUE(b.events.waitFor("message:1:{\"type\":\"offer\"}"));
  b.client->sendToPeer(1, "{\"type\":\"answer\"}");
  ASSERT_TRUE(a.events.waitFor("message:2:{\"type\":\"answer\"}"));
  // No client has the id 77. The 404 is reported to the sender, and the check that follows shows
  // that it did not make anyone sign out.
  a.client->sendToPeer(77, "nobody");
  ASSERT_TRUE(a.events.waitFor("error:404:Peer unavailable"));
  // Read while both clients are still alive, so whatever they send when they are destroyed is not
  // covered by this check.
  for (const std::string& line : server.requestLines()) EXPECT_NE(line, "GET /sign_out");
}

}  // namespace
}  // namespace halvo
