#ifndef TOVRELA_TOOLS_PEER_SERVER_PEER_SERVER_H_
#define TOVRELA_TOOLS_PEER_SERVER_PEER_SERVER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace peer_server {

struct PeerServerOptions {
  // 0 picks a free port.
  uint16_t port = 0;
  // When set, /sign_in must carry it as X-Api-Key; otherwise any non-empty key is accepted.
  std::string apiKey;
  // A held /wait is answered with an empty 200 after this long (the client expects an answer
  // within 45 s).
  int waitTimeoutMs = 30000;
  // The IPv4 address to listen on.
  std::string address = "127.0.0.1";
};

// The peer server protocol on 127.0.0.1 (or the address the options name), for tests and the
// demo: HTTP/1.0, one request per connection, every reply with "Connection: close".
//   GET  /sign_in?<name>&device_id=<id>   X-Api-Key       -> own id in Pragma, a session token in
//                                                             X-Session-Token, the peer list
//   GET  /wait?peer_id=<id>               Authorization   -> held until a message or presence
//                                                             change for the peer (Pragma: sender,
//                                                             or the peer itself for presence)
//   POST /message?peer_id=<id>&to=<peer>  Authorization   -> queued for the receiver; 404 when the
//                                                             receiver is unknown
//   GET  /sign_out?peer_id=<id>           Authorization   -> the peer leaves; the others are told
// Bad or missing credentials give 401 (403 for a wrong API key at sign-in). Peer list lines are
// "name,id,1\n". Peer ids start at 1. Nothing secret is logged.
//
// One thread of its own serves every connection; every public method may be called from any
// thread.
class PeerServer {
 public:
  explicit PeerServer(PeerServerOptions options = {});
  ~PeerServer();
  PeerServer(const PeerServer&) = delete;
  PeerServer& operator=(const PeerServer&) = delete;

  // False with `error` set when the socket cannot be opened.
  bool start(std::string* error);
  void stop();

  uint16_t port() const { return port_; }
  // "http://<address>:<port>".
  std::string url() const;

  // Peers signed in now.
  size_t peerCount() const;
  // Waits until `count` peers are signed in.
  bool waitForPeerCount(size_t count, std::chrono::milliseconds timeout) const;
  // The id of the newest peer signed in now with `deviceId`; 0 when that device is not signed in.
  int peerIdOfDevice(const std::string& deviceId) const;
  // "METHOD /path" of every request so far, in arrival order.
  std::vector<std::string> requestLines() const;
  // Signs `peerId` out as if it had left (its held /wait is answered, the others are told), so
  // that its next request is refused as unauthorised.
  void dropPeer(int peerId);
  // The next `count` sign-ins are refused with 403, as a wrong API key is.
  void refuseSignIns(int count);
  // While held, messages and presence changes stay queued for their receivers instead of
  // answering a held /wait; releasing hands them out in arrival order.
  void holdDeliveries(bool hold);
  // Waits until a message from `from` to `to` whose body contains `needle` has arrived (also one
  // that came before the call, held or not).
  bool waitForMessage(int from, int to, const std::string& needle, std::chrono::milliseconds timeout) const;

 private:
  struct Connection;
  struct Peer;
  struct Note {
    int pragma;
    std::string body;
  };
  struct Message {
    int from;
    int to;
    std::string body;
  };

  void run();
  // Makes the loop look at its connections again now.
  void wakeLoop();
  void handle(Connection& connection);
  void reply(Connection& connection, int status, const std::string& body, int pragma = -1,
             const std::string& sessionToken = "");
  // Hands the peer's oldest note to its held /wait, if any.
  void deliver(int peerId);
  void notifyOthers(int peerId, const std::string& line);
  Peer* authorized(const Connection& connection, int peerId);

  const PeerServerOptions options_;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;

  // mutex_ guards everything below; the server thread holds it while it handles a request.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::map<int, std::unique_ptr<Peer>> peers_;
  int nextId_ = 1;
  int signInRefusals_ = 0;
  bool holding_ = false;
  std::vector<Message> messages_;
  std::vector<std::string> requestLines_;
  std::map<int, std::unique_ptr<Connection>> connections_;  // by descriptor
};

}  // namespace peer_server

#endif  // TOVRELA_TOOLS_PEER_SERVER_PEER_SERVER_H_
