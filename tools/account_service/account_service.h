#ifndef TOVRELA_TOOLS_ACCOUNT_SERVICE_ACCOUNT_SERVICE_H_
#define TOVRELA_TOOLS_ACCOUNT_SERVICE_ACCOUNT_SERVICE_H_

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/peer_server/peer_server.h"
#include "tools/routing_proxy/scripted_http_server.h"
#include "tools/routing_proxy/test_certificate.h"

namespace tovrela_tools {

struct ScriptedAnswer {
  int status = 200;
  std::string body;
  HeaderList headers;
};

// The account service on one https origin (127.0.0.1, a certificate from a test authority):
// REST answers from a scripted table keyed by "METHOD /path", and the peer-server protocol
// ("/sign_in", "/wait", "/message", "/sign_out") passed on to a peer_server::PeerServer of its
// own. Records every request. Every method may be called from any thread.
class AccountServiceFixture {
 public:
  using Handler = std::function<ScriptedAnswer(const ScriptedRequest&)>;

  AccountServiceFixture();
  ~AccountServiceFixture();
  AccountServiceFixture(const AccountServiceFixture&) = delete;
  AccountServiceFixture& operator=(const AccountServiceFixture&) = delete;

  // Serves with `identity`'s certificate; `peerOptions` set up the peer server behind it.
  bool start(const TestCertificate& identity, std::string* error, peer_server::PeerServerOptions peerOptions = {});
  void stop();

  // "https://127.0.0.1:<port>".
  std::string origin() const;

  // Answers for "METHOD /path" in turn; the last one repeats. Replaces an earlier script.
  void script(const std::string& methodAndPath, std::vector<ScriptedAnswer> answers);
  // A handler for "METHOD /path", called on the connection's thread; replaces a script.
  void handle(const std::string& methodAndPath, Handler handler);
  // Until cleared, "/sign_in" gets this answer instead of reaching the peer server.
  void refuseSignIn(std::optional<ScriptedAnswer> answer);

  // A fake Google OAuth endpoint on the same origin: "GET /oauth/authorize" redirects to its
  // redirect_uri with `code` and the request's state (or with `error` when `deny` is set);
  // "POST /oauth/token" answers {"id_token": idToken} only for that code, with a code_verifier
  // whose S256 digest matches the authorize request's code_challenge, and 400 otherwise.
  void fakeGoogle(const std::string& code, const std::string& idToken, bool deny = false);

  // One account that signs in with any password: "POST /v1/auth/password" (and the token
  // refresh) hand out a session for `email` whose signaling key is `signalingKey`; registration
  // and heartbeat succeed and the device list is the directory below.
  void scriptAccount(const std::string& email, const std::string& signalingKey);

  // Answers "GET /v1/devices" from the devices registered so far (the newest body of
  // "POST /v1/devices/register" or "/v1/devices/heartbeat" per device_id), each with its peer id and presence on this fixture's peer
  // server ("peer_id" 0 and "online" false while it is not signed in there). Replaces a script.
  void serveDeviceDirectory();

  // Called with every request as it arrives, on the connection's thread; set it before start().
  void observe(std::function<void(const ScriptedRequest&)> observer) { observer_ = std::move(observer); }

  // Requests to "METHOD /path" so far, in arrival order.
  std::vector<ScriptedRequest> requests(const std::string& methodAndPath) const;
  bool waitForRequests(const std::string& methodAndPath, size_t count, std::chrono::milliseconds timeout) const;

  peer_server::PeerServer& peerServer() { return *peer_; }
  ScriptedHttpServer& server() { return server_; }

 private:
  void serve(const ScriptedRequest& request, ScriptedConnection& connection);
  void forwardToPeerServer(const ScriptedRequest& request, ScriptedConnection& connection);

  ScriptedHttpServer server_;
  std::unique_ptr<peer_server::PeerServer> peer_;
  std::function<void(const ScriptedRequest&)> observer_;

  mutable std::mutex mutex_;  // guards the members below
  mutable std::condition_variable changed_;
  std::map<std::string, std::deque<ScriptedAnswer>> scripts_;
  std::map<std::string, Handler> handlers_;
  std::optional<ScriptedAnswer> signInRefusal_;
  std::map<std::string, std::vector<ScriptedRequest>> requests_;
  std::map<std::string, nlohmann::json> devices_;  // the newest registration body per device id
};

}  // namespace tovrela_tools

#endif  // TOVRELA_TOOLS_ACCOUNT_SERVICE_ACCOUNT_SERVICE_H_
