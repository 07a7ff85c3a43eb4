// The loopback relay between the library's peer-server client (plain HTTP/1.0: "/sign_in",
// "/wait", "/message", "/sign_out") and the peer-server protocol that the account service serves
// over HTTPS. Every request goes upstream unchanged in method, path, query and body, with only the
// client's own "X-Api-Key", "Authorization" and "Content-Type" headers; the relay adds no
// credentials of its own.
//
// start(), stop() and the destructor run on the UI thread. Each connection is served by a
// thread of its own; stop() aborts their upstream requests and waits for them, so that no handler
// is still inside the network stack when the process exits. The flag and count they use live in a
// state record that the handlers co-own.
#ifndef APP_ACCOUNT_SIGNALING_RELAY_H_
#define APP_ACCOUNT_SIGNALING_RELAY_H_

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/account/https_request.h"

namespace tvl {

inline constexpr int kRelayMaxConnections = 16;
inline constexpr size_t kRelayMaxHead = 16384;
inline constexpr size_t kRelayMaxBody = 262144;
inline constexpr size_t kRelayMaxUpstreamBody = 1048576;

class SignalingRelay {
 public:
  SignalingRelay();
  ~SignalingRelay();
  SignalingRelay(const SignalingRelay&) = delete;
  SignalingRelay& operator=(const SignalingRelay&) = delete;

  // True when the relay runs afterwards (also when it already ran: the base is then ignored).
  bool start(const std::string& baseUrl, std::string* error);
  // Stops accepting, joins the accept thread, aborts the handlers' upstream requests and waits
  // until every handler has ended (at most the socket timeout; their clients are gone by then).
  // A stopped relay's stop() returns at once.
  void stop();

  const std::string& upstreamBase() const { return upstreamBase_; }
  // "http://127.0.0.1:<port>"; empty before the first successful start.
  const std::string& localUrl() const { return localUrl_; }

  // The flag and count shared with the handler threads.
  struct State {
    std::atomic<bool> running{false};
    std::atomic<int> activeConnections{0};
    std::shared_ptr<HttpCancel> upstream = std::make_shared<HttpCancel>();
    std::mutex mutex;  // with `ended`: a handler's end
    std::condition_variable ended;
  };

  // Connection handlers of the current run in progress.
  int activeConnections() const { return state_ ? state_->activeConnections.load() : 0; }

 private:
  static void acceptLoop(int listenFd, std::shared_ptr<State> state, std::string upstreamBase);

  std::string upstreamBase_;
  std::string localUrl_;
  std::shared_ptr<State> state_;
  std::thread acceptThread_;
};

// A request the relay serves: GET "/sign_in", "/wait" or "/sign_out", or POST "/message", with
// an origin-form target without a fragment, headers of distinct names (compared in lower case,
// values trimmed of blanks and tabs), no Transfer-Encoding and a decimal Content-Length of at most
// kRelayMaxBody.
struct RelayRequest {
  std::string method;
  std::string target;  // path and query, as sent
  std::string path;
  std::map<std::string, std::string> headers;  // lower-case names
  size_t contentLength = 0;
};

// The request of a head (the text before its blank line); nothing for one the relay drops.
std::optional<RelayRequest> parseRelayRequestHead(std::string_view head);

// The client's own "X-Api-Key", "Authorization" and "Content-Type" lines that go upstream; a value
// that holds a line break is left out.
std::vector<std::string> relayUpstreamHeaders(const RelayRequest& request);

// The reply the relay writes: "HTTP/1.0 <status> OK|Error", Connection: close, Content-Length and
// the captured "pragma", "x-session-token" and "content-type" headers that are safe to pass on.
std::string relayReplyHead(int status, const std::map<std::string, std::string>& headers, size_t bodyLength);

}  // namespace tvl

#endif  // APP_ACCOUNT_SIGNALING_RELAY_H_
