// Relay-only ICE through an authenticating HTTP proxy: two peer connections whose TURN-over-TCP
// connections to coturn run through squid (Digest on kept and closed client connections,
// Negotiate against a throwaway Kerberos realm), and a data channel over the relayed pair.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/audio_codecs/builtin_audio_decoder_factory.h"
#include "api/audio_codecs/builtin_audio_encoder_factory.h"
#include "api/create_peerconnection_factory.h"
#include "api/jsep.h"
#include "api/peer_connection_interface.h"
#include "api/task_queue/default_task_queue_factory.h"
#include "api/video_codecs/builtin_video_decoder_factory.h"
#include "api/video_codecs/builtin_video_encoder_factory.h"
#include "modules/audio_device/include/test_audio_device.h"
#include "p2p/base/basic_packet_socket_factory.h"
#include "p2p/client/basic_port_allocator.h"
#include "rtc_base/network.h"
#include "rtc_base/proxy_info.h"
#include "rtc_base/third_party/base64/base64.h"
#include "rtc_base/thread.h"
#include "tests/src/webrtc_changes/description_calls.h"
#include "tests/src/webrtc_changes/negotiate_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/squid_proxy.h"
#include "tests/support/turn_server.h"

namespace {

// Places calls between two peer connections in one process that may use nothing but relayed
// candidates, with an HTTP proxy between them and coturn. Each test starts the servers and hands
// them to expectRelayedCall or expectRefused, which build a Call of two RelayPeers, swap
// descriptions through exchange and wait for the result. Stack callbacks write into a peer's
// Events under its mutex while the test thread blocks in waitFor; candidates reach the other peer
// on a forwarder thread. Both forwarders must have stopped before either peer is destroyed. The
// outcome is read from messages, candidates, the stack's log and the servers' own counts.
constexpr auto kWait = std::chrono::seconds(90);

// What the peers' port allocators are told about the proxy.
struct ProxySettings {
  rtc::SocketAddress address;
  // Becomes the ProxyInfo user name. When it is empty, as in the Negotiate test, the principal of
  // the ticket cache is used.
  std::string user;
};

// Everything a peer saw, guarded by one mutex and announced on one condition variable.
struct Events {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> candidates;
  // This flag and ice_connected are only ever set, so a wait cannot miss a state that was passed
  // quickly. channel_open, by contrast, follows the current state of the channel.
  bool gathering_complete = false;
  bool ice_connected = false;
  bool channel_open = false;
  std::vector<std::string> messages;

  // Returns the last value of the predicate, so false means that kWait ran out. The predicate runs
  // with the mutex held: it may read the fields directly, but must not lock the mutex itself. It
  // is also checked before the first sleep, so an event that came earlier still counts.
  template <typename Pred>
  bool waitFor(Pred pred) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kWait, [&] { return pred(); });
  }
};

// Copies what one data channel reports into the Events of its peer. Both pointers are borrowed:
// RelayPeer keeps the channel and the events alive and unregisters this observer before it lets go
// of the channel.
class ChannelObserver : public webrtc::DataChannelObserver {
 public:
  ChannelObserver(webrtc::DataChannelInterface* channel, Events* events)
      : channel_(channel), events_(events) {}
  void OnStateChange() override {
    std::lock_guard<std::mutex> lock(events_->mutex);
    // Stores the comparison itself, so the flag falls back to false once the channel starts
    // closing.
    events_->channel_open = channel_->state() == webrtc::DataChannelInterface::kOpen;
    events_->changed.notify_all();
  }
  void OnMessage(const webrtc::DataBuffer& buffer) override {
    std::lock_guard<std::mutex> lock(events_->mutex);
    // The length is given explicitly, so a payload with zero bytes in it is kept whole.
    events_->messages.emplace_back(buffer.data.data<char>(), buffer.data.size());
    events_->changed.notify_all();
  }

 private:
  webrtc::DataChannelInterface* channel_;
  Events* events_;
};

// One end of the call with threads, network objects and a factory of its own, so that the two
// peers share nothing but the candidates and descriptions they hand over. It is its own
// PeerConnectionObserver; callbacks therefore run on stack threads while the test thread uses the
// public methods.
class RelayPeer : public webrtc::PeerConnectionObserver {
 public:
  RelayPeer(const std::string& name, const test_support::TurnServer& turn,
            const ProxySettings& proxy) {
    // Only the network thread gets a socket server, because the network manager and the socket
    // factory below are built on it.
    network_ = rtc::Thread::CreateWithSocketServer();
    worker_ = rtc::Thread::Create();
    signaling_ = rtc::Thread::Create();
    network_->SetName(name + "_net", nullptr);
    network_->Start();
    worker_->Start();
    signaling_->Start();
    queues_ = webrtc::CreateDefaultTaskQueueFactory();
    // The audio device is created on the worker thread, and the destructor drops it there as well.
    // It has no capturer, and its renderer throws the sound away.
    worker_->BlockingCall([&] {
      adm_ = webrtc::TestAudioDeviceModule::Create(
          queues_.get(), nullptr, webrtc::TestAudioDeviceModule::CreateDiscardRenderer(48000));
    });
    factory_ = webrtc::CreatePeerConnectionFactory(
        network_.get(), worker_.get(), signaling_.get(), adm_,
        webrtc::CreateBuiltinAudioEncoderFactory(), webrtc::CreateBuiltinAudioDecoderFactory(),
        webrtc::CreateBuiltinVideoEncoderFactory(), webrtc::CreateBuiltinVideoDecoderFactory(),
        nullptr, /*audio_processing=*/nullptr);
    webrtc::PeerConnectionFactoryInterface::Options options;
    // The default mask leaves out loopback adapters. With 0 no adapter type is ignored, so there
    // is an interface to gather on.
    options.network_ignore_mask = 0;  // loopback is the only network here
    factory_->SetOptions(options);

    std::unique_ptr<cricket::BasicPortAllocator> allocator;
    // These objects belong to the network thread. The call blocks until the lambda has run, so the
    // locals captured by reference stay valid and the allocator is set afterwards.
    network_->BlockingCall([&] {
      networks_ = std::make_unique<rtc::BasicNetworkManager>(network_->socketserver());
      sockets_ = std::make_unique<rtc::BasicPacketSocketFactory>(network_->socketserver());
      allocator = std::make_unique<cricket::BasicPortAllocator>(networks_.get(), sockets_.get());
      rtc::ProxyInfo info;
      // This type puts an AsyncHttpsProxySocket under the TURN connections; expectRelayedCall
      // looks for the log lines of that class. The password stays unset, so credentials are made
      // with an empty one.
      info.type = rtc::PROXY_HTTPS;
      info.address = proxy.address;
      info.username = proxy.user;
      allocator->set_proxy("tovrela-relay-test", info);
    });

    webrtc::PeerConnectionInterface::RTCConfiguration config;
    config.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
    // With this policy host and reflexive candidates are not used, so the peers cannot meet on
    // loopback directly and a connection proves that the relay was reached.
    config.type = webrtc::PeerConnectionInterface::kRelay;
    webrtc::PeerConnectionInterface::IceServer server;
    // The URL asks for TURN over TCP, as a CONNECT tunnel carries a TCP byte stream and no
    // datagrams.
    server.urls = {turn.tcpUrl()};
    server.username = turn.options().user;
    server.password = turn.options().password;
    config.servers.push_back(server);
    webrtc::PeerConnectionDependencies deps(this);
    // The allocator now belongs to the peer connection, but it still points to networks_ and
    // sockets_, which must therefore outlive pc_.
    deps.allocator = std::move(allocator);
    auto pc = factory_->CreatePeerConnectionOrError(config, std::move(deps));
    // A failure leaves pc_ null and the object usable enough to be destroyed. Users have to check
    // pc() first, as expectRelayedCall and expectRefused do with ASSERT_NE.
    EXPECT_TRUE(pc.ok()) << pc.error().message();
    if (pc.ok())
      pc_ = pc.MoveValue();
  }
  // Takes things down in the order of their dependencies: the forwarder, which uses the other
  // peer; the observer, which writes to events_; the connection and the factory; then the objects
  // bound to a thread, each on that thread. The threads go last, since each step before may still
  // need them.
  ~RelayPeer() override {
    stopForwarding();
    if (channel_)
      channel_->UnregisterObserver();
    if (pc_)
      pc_->Close();
    channel_ = nullptr;
    pc_ = nullptr;
    factory_ = nullptr;
    worker_->BlockingCall([this] { adm_ = nullptr; });
    network_->BlockingCall([this] {
      sockets_.reset();
      networks_.reset();
    });
    signaling_.reset();
    worker_.reset();
    network_.reset();
  }

  webrtc::PeerConnectionInterface* pc() { return pc_.get(); }
  Events& events() { return events_; }
  // To be called once, after both peers are constructed. other_ is set before the thread starts,
  // so forward can read it without a lock. Candidates gathered earlier would simply wait in the
  // outbox.
  void setRemote(RelayPeer* other) {
    other_ = other;
    forwarder_ = std::thread([this] { forward(); });
  }

  // Has to run before the offer is created: the channel is what gives the description a section to
  // negotiate and ICE something to gather for. Only the caller does this; the callee receives its
  // channel in OnDataChannel.
  void openChannel() {
    auto channel = pc_->CreateDataChannelOrError("relay", nullptr);
    ASSERT_TRUE(channel.ok());
    attach(channel.MoveValue());
  }
  // False when there is no channel yet. True says only that the channel took the message, so the
  // tests also wait for it to arrive at the other peer.
  bool send(const std::string& text) {
    return channel_ && channel_->Send(webrtc::DataBuffer(text));
  }

  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  // The callee's way to its channel. The observer is attached within the callback, so that later
  // state changes and messages are recorded.
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> channel) override {
    attach(channel);
  }
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState state) override {
    std::lock_guard<std::mutex> lock(events_.mutex);
    if (state == webrtc::PeerConnectionInterface::kIceGatheringComplete)
      events_.gathering_complete = true;
    events_.changed.notify_all();
  }
  void OnIceConnectionChange(webrtc::PeerConnectionInterface::IceConnectionState state) override {
    std::lock_guard<std::mutex> lock(events_.mutex);
    // Either state counts, as a connection may be seen as connected first and completed later.
    // expectRefused relies on the flag staying false.
    if (state == webrtc::PeerConnectionInterface::kIceConnectionConnected ||
        state == webrtc::PeerConnectionInterface::kIceConnectionCompleted)
      events_.ice_connected = true;
    events_.changed.notify_all();
  }
  void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override {
    // The candidate is lent only for the duration of the callback, so its text, mid and line index
    // are copied for the forwarder.
    std::string sdp;
    candidate->ToString(&sdp);
    {
      // The inner block ends before the outbox is locked, so the two mutexes are never held
      // together.
      std::lock_guard<std::mutex> lock(events_.mutex);
      events_.candidates.push_back(sdp);
      events_.changed.notify_all();
    }
    // Handed on from a thread of its own: the other peer's signaling thread may be inside
    // this very call towards us.
    std::lock_guard<std::mutex> lock(outbox_mutex_);
    outbox_.push_back({candidate->sdp_mid(), candidate->sdp_mline_index(), sdp});
    outbox_changed_.notify_all();
  }

  // Ends the hand-over of candidates; to be called on both peers before either goes.
  void stopForwarding() {
    {
      // The flag changes under the mutex that forward holds while it checks its condition;
      // otherwise the notification could fall between the check and the sleep and be lost.
      std::lock_guard<std::mutex> lock(outbox_mutex_);
      stopping_ = true;
      outbox_changed_.notify_all();
    }
    // Makes repeated calls harmless: ~Call stops both peers, then each destructor calls this again
    // and finds nothing to join. It also covers a peer for which setRemote was never called.
    if (forwarder_.joinable())
      forwarder_.join();
  }

 private:
  // Holds copies of the three values CreateIceCandidate needs to build the candidate anew for the
  // other peer.
  struct Candidate {
    std::string mid;
    int mline;
    std::string sdp;
  };

  // Body of the forwarder thread: takes candidates in the order they were gathered and adds them
  // to the other peer, until stopForwarding sets the flag.
  void forward() {
    std::unique_lock<std::mutex> lock(outbox_mutex_);
    for (;;) {
      outbox_changed_.wait(lock, [&] { return stopping_ || !outbox_.empty(); });
      // Stopping goes before a filled outbox. Candidates still queued are dropped, because the
      // other peer may be destroyed as soon as the join returns.
      if (stopping_)
        return;
      // A copy and not a reference: the entry is erased next, and OnIceCandidate may grow the
      // vector while the lock is released.
      const Candidate c = outbox_.front();
      outbox_.erase(outbox_.begin());
      // AddIceCandidate can wait for the other peer's signaling thread. With the mutex still held,
      // our own OnIceCandidate would be stalled for that time.
      lock.unlock();
      webrtc::SdpParseError error;
      std::unique_ptr<webrtc::IceCandidateInterface> copy(
          webrtc::CreateIceCandidate(c.mid, c.mline, c.sdp, &error));
      // Text that does not parse gives a null pointer and is passed over without failing the test.
      if (copy)
        other_->pc()->AddIceCandidate(copy.get());
      lock.lock();
    }
  }

  // Shared by both directions: openChannel uses it for a created channel, OnDataChannel for a
  // received one. The reference in channel_ keeps alive the raw pointer held by the observer.
  void attach(rtc::scoped_refptr<webrtc::DataChannelInterface> channel) {
    channel_ = channel;
    channel_observer_ = std::make_unique<ChannelObserver>(channel_.get(), &events_);
    channel_->RegisterObserver(channel_observer_.get());
  }

  std::unique_ptr<rtc::Thread> network_, worker_, signaling_;
  std::unique_ptr<webrtc::TaskQueueFactory> queues_;
  std::unique_ptr<rtc::BasicNetworkManager> networks_;
  std::unique_ptr<rtc::BasicPacketSocketFactory> sockets_;
  rtc::scoped_refptr<webrtc::TestAudioDeviceModule> adm_;
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory_;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc_;
  rtc::scoped_refptr<webrtc::DataChannelInterface> channel_;
  std::unique_ptr<ChannelObserver> channel_observer_;
  Events events_;
  // Not owned. Read by the forwarder thread, which is why that thread has to end before the other
  // peer does.
  RelayPeer* other_ = nullptr;
  // Guards outbox_ and stopping_; events_ has a mutex of its own.
  std::mutex outbox_mutex_;
  std::condition_variable outbox_changed_;
  std::vector<Candidate> outbox_;
  bool stopping_ = false;
  std::thread forwarder_;
};

// Two peers that hand their candidates to each other; the hand-over ends before either goes.
struct Call {
  Call(const test_support::TurnServer& turn, const ProxySettings& proxy)
      : caller("caller", turn, proxy), callee("callee", turn, proxy) {
    // The forwarders start only here, when both members are complete, since each may call into the
    // other peer at once.
    caller.setRemote(&callee);
    callee.setRemote(&caller);
  }
  ~Call() {
    // This body runs before the members are destroyed. The callee is destroyed first, and without
    // these calls the caller's forwarder could still be adding a candidate to it.
    caller.stopForwarding();
    callee.stopForwarding();
  }
  RelayPeer caller, callee;
};

::testing::AssertionResult exchange(RelayPeer& caller, RelayPeer& callee) {
  // The flag of describe picks an offer (true) or an answer (false); that of apply picks the local
  // (true) or the remote (false) description.
  const auto describe = stack_test::createDescription;
  const auto apply = stack_test::applyDescription;
  std::string offer, answer, error;
  if (!describe(caller.pc(), true, &offer))
    return ::testing::AssertionFailure() << "offer: " << offer;
  // Each side sets the description it made as local before the other sets it as remote. The second
  // call is skipped when the first fails, so the error text belongs to the step that failed.
  if (!apply(caller.pc(), true, webrtc::SdpType::kOffer, offer, &error) ||
      !apply(callee.pc(), false, webrtc::SdpType::kOffer, offer, &error))
    return ::testing::AssertionFailure() << "setting the offer: " << error;
  if (!describe(callee.pc(), false, &answer))
    return ::testing::AssertionFailure() << "answer: " << answer;
  if (!apply(callee.pc(), true, webrtc::SdpType::kAnswer, answer, &error) ||
      !apply(caller.pc(), false, webrtc::SdpType::kAnswer, answer, &error))
    return ::testing::AssertionFailure() << "setting the answer: " << error;
  return ::testing::AssertionSuccess();
}

// The stack's log lines that mention `needle`, one a line.
std::string linesWith(const test_support::LogCapture& log, const std::string& needle) {
  // Stays empty when no entry matches, so the result can be streamed into a failure message
  // without a check.
  std::string out;
  for (const auto& e : log.entries())
    if (e.text.find(needle) != std::string::npos)
      out += e.text + "\n";
  return out;
}

// Both peers allocate on coturn through the proxy, connect over the relayed pair and carry a
// message each way on a data channel.
// `reconnects`: the proxy closes the connection after its 407, so the answer goes over a new one.
void expectRelayedCall(const test_support::TurnServer& turn, const ProxySettings& proxy,
                       const std::string& scheme, bool reconnects, const std::string& proxy_log) {
  // Created before the peers, so that it sees the first request to the proxy, and destroyed after
  // them. The level is verbose because the checks below look for the text of requests.
  test_support::LogCapture log(rtc::LS_VERBOSE);
  Call call(turn, proxy);
  RelayPeer& caller = call.caller;
  RelayPeer& callee = call.callee;
  ASSERT_NE(caller.pc(), nullptr);
  ASSERT_NE(callee.pc(), nullptr);
  caller.openChannel();
  ASSERT_TRUE(exchange(caller, callee));

  // The second wait is skipped when the first times out, so a failed call takes one kWait here and
  // not two. The predicates read the flag without a lock because waitFor already holds it.
  const bool connected = caller.events().waitFor([&] { return caller.events().channel_open; }) &&
                         callee.events().waitFor([&] { return callee.events().channel_open; });
  ASSERT_TRUE(connected) << linesWith(log, "AsyncHttpsProxySocket") << linesWith(log, "TurnPort")
                         << proxy_log << turn.logTail();
  // A message each way shows that the relayed pair carries data in both directions, which the open
  // state alone does not.
  ASSERT_TRUE(caller.send("over the relay"));
  ASSERT_TRUE(callee.events().waitFor([&] { return !callee.events().messages.empty(); }));
  ASSERT_TRUE(callee.send("and back"));
  ASSERT_TRUE(caller.events().waitFor([&] { return !caller.events().messages.empty(); }));
  {
    // The channel is still live, so the vector is read under the lock even though the message has
    // arrived.
    std::lock_guard<std::mutex> lock(callee.events().mutex);
    EXPECT_EQ(callee.events().messages.front(), "over the relay");
  }
  {
    std::lock_guard<std::mutex> lock(caller.events().mutex);
    EXPECT_EQ(caller.events().messages.front(), "and back");
  }
  for (RelayPeer* peer : {&caller, &callee}) {
    std::lock_guard<std::mutex> lock(peer->events().mutex);
    // Without this check an empty list would pass the loop below with nothing tested.
    ASSERT_FALSE(peer->events().candidates.empty());
    for (const std::string& c : peer->events().candidates)
      EXPECT_NE(c.find(" typ relay "), std::string::npos) << c;
  }
  // The TURN server was reached through the proxy, authenticated with the scheme asked for.
  const std::string tunnel = "AsyncHttpsProxySocket >> CONNECT 127.0.0.1:" +
                             std::to_string(turn.port()) + " HTTP/1.0";
  EXPECT_TRUE(log.contains(tunnel)) << linesWith(log, "AsyncHttpsProxySocket");
  // The log masks the credentials with asterisks, so the scheme is the part that can be matched.
  EXPECT_TRUE(log.contains("Proxy-Authorization: " + scheme + " ********"))
      << linesWith(log, "AsyncHttpsProxySocket");
  // Checks both ways: the close event must be logged when a reconnect is expected and must be
  // absent when it is not. One line from either peer is enough.
  EXPECT_EQ(log.contains("AsyncHttpsProxySocket::OnCloseEvent(0)"), reconnects)
      << linesWith(log, "AsyncHttpsProxySocket");
  // At least one allocation for each of the two peers; more are allowed, as a peer may allocate
  // more than once.
  EXPECT_GE(turn.logCount("ALLOCATE processed, success"), 2) << turn.logTail();
}

// Both peers' TURN connections are refused by the proxy: gathering ends without a candidate and
// the TURN ports report `error` (access denied for refused credentials, 0 for other failures).
void expectRefused(const test_support::TurnServer& turn, const ProxySettings& proxy, int error) {
  test_support::LogCapture log(rtc::LS_INFO);
  Call call(turn, proxy);
  RelayPeer& caller = call.caller;
  RelayPeer& callee = call.callee;
  ASSERT_NE(caller.pc(), nullptr);
  ASSERT_NE(callee.pc(), nullptr);
  caller.openChannel();
  ASSERT_TRUE(exchange(caller, callee));
  for (RelayPeer* peer : {&caller, &callee}) {
    // With each TURN connection refused, the end of gathering is the event to wait for. An empty
    // candidate list proves something only after it.
    ASSERT_TRUE(peer->events().waitFor([&] { return peer->events().gathering_complete; }))
        << linesWith(log, "TurnPort");
    std::lock_guard<std::mutex> lock(peer->events().mutex);
    EXPECT_TRUE(peer->events().candidates.empty());
    EXPECT_FALSE(peer->events().ice_connected);
  }
  // The number is matched as text: EACCES is 13 on Linux, so the line sought ends in "error: 13".
  // A line from either peer satisfies it.
  EXPECT_TRUE(log.contains("Connection with server failed with error: " +
                           std::to_string(error)))
      << linesWith(log, "TurnPort");
  // Zero holds only for a coturn that served no call before, so each refused call needs a server
  // of its own.
  EXPECT_EQ(turn.logCount("ALLOCATE processed, success"), 0) << turn.logTail();
}

using Scheme = test_support::SquidProxy::Scheme;

// A CONNECT proxy that wants Basic credentials of one user with an empty password and then
// tunnels to the destination; its 407 keeps the connection ("Proxy-Connection: Keep-Alive")
// or closes it. Counts connections and requests.
class BasicTunnelProxy {
 public:
  // The whole header line is compared, line end included, so longer credentials with the same
  // beginning do not match. For the user "alice" the encoded text is that of "alice:", which is
  // YWxpY2U6.
  BasicTunnelProxy(const std::string& user, bool keep_alive)
      : expected_("Proxy-Authorization: Basic " + rtc::Base64::Encode(user + ":") + "\r\n"),
        keep_alive_(keep_alive) {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the kernel picks a free one at bind; getsockname then reads it back for
    // port().
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(listen_, 8);
    socklen_t len = sizeof(a);
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    pipe(wake_);
    acceptor_ = std::thread([this] {
      for (;;) {
        pollfd fds[2] = {{wake_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
        // The wake pipe is tested before the listener, so a shutdown wins over a connection that
        // arrives at the same moment.
        if (poll(fds, 2, -1) <= 0 || (fds[0].revents & POLLIN))
          return;
        const int conn = accept(listen_, nullptr, nullptr);
        if (conn < 0)
          continue;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          ++connections_;
        }
        // Each connection gets its own thread, because the tunnels of both peers are open at the
        // same time and one must not block the other.
        handlers_.emplace_back([this, conn] { serve(conn); });
      }
    });
  }
  ~BasicTunnelProxy() {
    char c = 0;
    write(wake_[1], &c, 1);  // never read: every poll sees it from now on
    // The acceptor is joined first; from then on no thread adds to handlers_ and the loop over it
    // is stable. The descriptors are closed last, since all these threads poll them.
    acceptor_.join();
    for (std::thread& t : handlers_)
      t.join();
    close(listen_);
    close(wake_[0]);
    close(wake_[1]);
  }
  int port() const { return port_; }
  int connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
  }
  int requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  // Waits for `fd` to become readable; false once the proxy shuts down.
  bool readable(int fd) {
    pollfd fds[2] = {{wake_[0], POLLIN, 0}, {fd, POLLIN, 0}};
    // A hang-up on the descriptor also counts as readable; the recv that follows then reports the
    // end.
    return poll(fds, 2, -1) > 0 && !(fds[0].revents & POLLIN);
  }

  // Reads requests up to their blank line and keeps surplus bytes in pending for the next round.
  // With keep_alive_ set, the answer to the 407 arrives in this same loop; otherwise it comes on a
  // new connection with a new thread. Whoever returns last, this method or tunnel, closes the
  // connection.
  void serve(int conn) {
    std::string pending;
    for (;;) {
      size_t end;
      while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        char buf[2048];
        // A shutdown is turned into 0, the same value as a close by the client, so both leave
        // through one path.
        ssize_t n = readable(conn) ? recv(conn, buf, sizeof(buf), 0) : 0;
        if (n <= 0) {
          close(conn);
          return;
        }
        pending.append(buf, n);
      }
      const std::string request = pending.substr(0, end + 4);
      pending.erase(0, end + 4);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++requests_;
      }
      if (request.find(expected_) != std::string::npos) {
        tunnel(conn, request);
        return;
      }
      // The four body bytes "auth" match the Content-Length. On a kept connection the client has
      // to skip them before it reads the next status line.
      const std::string reply =
          std::string("HTTP/1.0 407 Proxy Authentication Required\r\n"
                      "Proxy-Authenticate: Basic realm=\"tunnel\"\r\nContent-Length: 4\r\n") +
          (keep_alive_ ? "Proxy-Connection: Keep-Alive\r\n" : "") + "\r\nauth";
      // MSG_NOSIGNAL, since writing to a connection the client has closed would otherwise raise
      // SIGPIPE and end the whole test process.
      send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
      if (!keep_alive_) {
        close(conn);
        return;
      }
    }
  }

  void tunnel(int conn, const std::string& request) {
    unsigned port = 0;
    char host[64] = {0};
    const int up = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    const bool parsed = sscanf(request.c_str(), "CONNECT %63[^:]:%u ", host, &port) == 2 &&
                        inet_pton(AF_INET, host, &a.sin_addr) == 1;
    a.sin_port = htons(port);
    if (!parsed || ::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      const char kBad[] = "HTTP/1.0 502 Bad Gateway\r\n\r\n";
      send(conn, kBad, sizeof(kBad) - 1, MSG_NOSIGNAL);
      close(up);
      close(conn);
      return;
    }
    const char kOk[] = "HTTP/1.0 200 Connection established\r\n\r\n";
    // One less than sizeof leaves out the terminating zero, which the client would otherwise take
    // for the first byte of the tunnel.
    send(conn, kOk, sizeof(kOk) - 1, MSG_NOSIGNAL);
    for (;;) {
      pollfd fds[3] = {{wake_[0], POLLIN, 0}, {conn, POLLIN, 0}, {up, POLLIN, 0}};
      if (poll(fds, 3, -1) <= 0 || (fds[0].revents & POLLIN))
        break;
      char buf[8192];
      // One chunk is copied per round, with the client's side first when both are ready. If the
      // client's side has no event, poll must have returned for the upstream side, including its
      // hang-up or error.
      const int from = (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) ? conn : up;
      const int to = from == conn ? up : conn;
      const ssize_t n = recv(from, buf, sizeof(buf), 0);
      // An end or error on either side closes both; there is no half-closed state.
      if (n <= 0 || send(to, buf, n, MSG_NOSIGNAL) != n)
        break;
    }
    close(up);
    close(conn);
  }

  const std::string expected_;
  const bool keep_alive_;
  // wake_[0] is the end that is polled, wake_[1] the one the destructor writes to.
  int listen_ = -1, port_ = 0, wake_[2];
  std::thread acceptor_;
  std::vector<std::thread> handlers_;  // touched by the acceptor, then by the destructor
  mutable std::mutex mutex_;
  int connections_ = 0, requests_ = 0;
};

TEST(ProxyRelay, RelayOnlyIceThroughABasicTunnelOnTheSameOrANewConnection) {
  for (bool keep_alive : {true, false}) {
    SCOPED_TRACE(keep_alive ? "407 keeps the connection" : "407 closes the connection");
    // A new coturn for each round, so the allocations counted in its log come from this round
    // alone.
    test_support::TurnServer turn;
    TOVRELA_START_OR_SKIP(turn.start());
    BasicTunnelProxy proxy("alice", keep_alive);
    expectRelayedCall(turn, {rtc::SocketAddress("127.0.0.1", proxy.port()), "alice"}, "Basic",
                      !keep_alive, "");
    // Each peer's TURN connection: a refused and an answered request, on one connection or two.
    EXPECT_GE(proxy.requests(), 4);
    // With two TURN connections that makes 4 requests: over 4 / 2 = 2 connections when the 407
    // keeps them, and over 4 when it closes them.
    EXPECT_EQ(proxy.connections(), keep_alive ? proxy.requests() / 2 : proxy.requests());
  }
}

TEST(ProxyRelay, RelayOnlyIceReachesCoturnThroughSquidWithDigest) {
  struct Case {
    const char* what;
    bool persistent;
    std::string user;
    bool connects;
  } cases[] = {
      {"kept client connections", true, "alice", true},
      {"client connections closed after the 407", false, "alice", true},
      {"a user squid does not know", true, "mallory", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::TurnServer turn;
    TOVRELA_START_OR_SKIP(turn.start());
    test_support::SquidProxy squid;
    test_support::SquidProxy::Options options;
    options.scheme = Scheme::kDigest;
    // Only alice is registered, so mallory's answer is well formed but rejected.
    options.users = {"alice"};
    options.persistent = c.persistent;
    TOVRELA_START_OR_SKIP(squid.start(options));
    const ProxySettings proxy{rtc::SocketAddress("127.0.0.1", squid.port()), c.user};
    if (c.connects) {
      // Squid's 407 says "Connection: keep-alive", never "Proxy-Connection: Keep-Alive": the
      // answer goes over a new connection whether squid keeps the old one or closes it.
      expectRelayedCall(turn, proxy, "Digest", true, squid.logTail());
    } else {
      // The second challenge after an answer means the credentials were refused.
      expectRefused(turn, proxy, EACCES);
    }
  }
}

TEST(ProxyRelay, BasicThroughSquidEndsInAccessDenied) {
  // Squid refuses a Basic answer with an empty password, and the proxy password is always
  // empty: the TURN connections end with access denied, on kept and on closed connections.
  for (bool persistent : {true, false}) {
    SCOPED_TRACE(persistent ? "kept client connections" : "client connections closed");
    test_support::TurnServer turn;
    TOVRELA_START_OR_SKIP(turn.start());
    test_support::SquidProxy squid;
    test_support::SquidProxy::Options options;
    options.scheme = Scheme::kBasic;
    options.users = {"alice"};
    options.persistent = persistent;
    TOVRELA_START_OR_SKIP(squid.start(options));
    expectRefused(turn, {rtc::SocketAddress("127.0.0.1", squid.port()), "alice"}, EACCES);
  }
}

TEST(ProxyRelay, RelayOnlyIceReachesCoturnThroughSquidWithNegotiate) {
  stack_test::NegotiateSetup setup;
  TOVRELA_START_OR_SKIP(setup.start());
  TOVRELA_START_OR_SKIP(setup.startSquid(true));
  test_support::TurnServer turn;
  TOVRELA_START_OR_SKIP(turn.start());
  // The proxy is named by the host of its service principal.
  rtc::SocketAddress address("localhost", setup.squid().port());
  // The name stays "localhost" for the service principal, while the address is already set, so no
  // lookup is needed to connect.
  address.SetResolvedIP(rtc::IPAddress(INADDR_LOOPBACK));
  expectRelayedCall(turn, {address, ""}, "Negotiate", true, setup.squid().logTail());

  // A user without a ticket: the challenge cannot be answered, which is no refusal of credentials.
  test_support::TurnServer unused;
  // A second coturn, because expectRefused demands zero allocations and the first one has already
  // served a call.
  TOVRELA_START_OR_SKIP(unused.start());
  expectRefused(unused, {address, "mallory"}, 0);
}

}  // namespace
