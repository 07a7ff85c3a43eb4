#ifndef TOVRELA_SRC_SIGNALING_SIGNALING_SOCKET_H_
#define TOVRELA_SRC_SIGNALING_SIGNALING_SOCKET_H_

#include <functional>
#include <memory>
#include <string>

namespace halvo {

// The one WebSocket connection of a SignalingClient: text frames in and out, a bearer token on
// the upgrade request, an io thread "halvo-sig-io" of its own. websocketpp over standalone asio
// sits behind the pimpl (its headers build only as C++17, so this header stays free of them).
//
// ws:// connects in the clear; wss:// verifies the server's certificate against the system's
// trust store (SSL_CERT_FILE and SSL_CERT_DIR are honoured) and its host name.
//
// Threads: connect, send and close may be called from any thread but not from a handler (close
// joins the io thread); the handlers run on the io thread.
class SignalingSocket {
 public:
  struct Handlers {
    std::function<void()> onOpen;
    std::function<void(int code, const std::string& reason)> onClose;
    std::function<void(int code, const std::string& message)> onError;
    std::function<void(const std::string& text)> onMessage;
  };

  SignalingSocket();
  // Closes, then drops the handlers.
  ~SignalingSocket();
  SignalingSocket(const SignalingSocket&) = delete;
  SignalingSocket& operator=(const SignalingSocket&) = delete;

  // Bound once, before the first connect.
  void setHandlers(Handlers handlers);

  // 0 when the attempt started (its outcome arrives through the handlers); -1 when refused at
  // once (a URL that cannot be used). An earlier connection is closed first.
  int connect(const std::string& url, const std::string& token);
  // 0 sent as one text frame; -1 not open or failed.
  int send(const std::string& text);
  // Stops the io thread and drops the connection without a closing handshake; no handler runs.
  void close();
  bool isOpen() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

namespace signaling_socket_internal {
// Logging and thread naming of the socket, kept out of the C++17 file.
enum class Severity { kInfo, kWarning, kError };
void log(Severity severity, const std::string& text);
void nameIoThread();
}  // namespace signaling_socket_internal

}  // namespace halvo

#endif  // TOVRELA_SRC_SIGNALING_SIGNALING_SOCKET_H_
