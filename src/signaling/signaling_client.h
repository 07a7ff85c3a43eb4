#ifndef TOVRELA_SRC_SIGNALING_SIGNALING_CLIENT_H_
#define TOVRELA_SRC_SIGNALING_SIGNALING_CLIENT_H_

#include <functional>
#include <string>

namespace halvo {

// The WebSocket client of a connection's room signaling.
//
// Placeholder until room signaling arrives: it holds the operations the engine already calls;
// connect() refuses, so no room is ever joined through it. Every callback of the real client
// reaches the engine through the dispatcher given at construction. Any thread may call every
// method.
class SignalingClient {
 public:
  // Runs one callback of the client on the engine's side (the engine posts it to its control
  // queue).
  using Dispatcher = std::function<void(std::function<void()> callback)>;

  SignalingClient(std::string url, Dispatcher dispatcher);
  ~SignalingClient();
  SignalingClient(const SignalingClient&) = delete;
  SignalingClient& operator=(const SignalingClient&) = delete;

  const std::string& url() const { return url_; }
  // 0 when a connection attempt started; this build has no room signaling and answers -1.
  int connect();
  // Closes the connection and stops reconnecting.
  void disconnect();

  // Whether the room join completed; never in this build.
  bool joined() const { return false; }
  // Room sends. Without a joined room nothing is sent: 4.
  int sendMessage(const std::string& /*text*/, const std::string& /*peerId*/,
                  std::function<void(int, const std::string&)> /*completion*/,
                  const std::string& /*subChannel*/, bool /*reliable*/) {
    return 4;
  }
  int sendOffer(const std::string& /*peerId*/, const std::string& /*sdp*/) { return 4; }
  int sendAnswer(const std::string& /*peerId*/, const std::string& /*sdp*/) { return 4; }
  // The own media state ({"video","audio",...}); the completion gets the server's answer.
  int sendMediaControl(const std::string& /*payload*/, std::function<void(int, const std::string&)> /*completion*/) {
    return 4;
  }
  int sendIce(const std::string& /*peerId*/, const std::string& /*candidate*/,
              const std::string& /*sdpMid*/, int /*sdpMLineIndex*/) {
    return 4;
  }

 private:
  const std::string url_;
  const Dispatcher dispatcher_;
};

}  // namespace halvo

#endif  // TOVRELA_SRC_SIGNALING_SIGNALING_CLIENT_H_
