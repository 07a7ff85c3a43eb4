/*
 * Plays an account service on one local https origin, with a peer server behind it. Each request
 * enters serve(), which records it, updates the device directory and picks an answer: the sign-in
 * refusal, a handler, a script, the peer server, or 404. Setup methods such as scriptAccount() and
 * fakeGoogle() fill the handler and script tables. mutex_ guards those tables and the records, and
 * is released before a handler runs or a request is forwarded.
 */
#include "tools/account_service/account_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

namespace tovrela_tools {
namespace {

bool isPeerServerPath(const std::string& path) {
  return path == "/sign_in" || path == "/wait" || path == "/message" || path == "/sign_out";
}

// One plain HTTP/1.0 exchange with the peer server; the whole reply up to the close.
std::string exchange(uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
    size_t sent = 0;
    while (sent < request.size()) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    char buffer[4096];
    while (true) {
      // The reply ends when the peer closes the connection and recv() gives 0. An error also ends
      // the loop, and whatever came before it is returned.
      const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      reply.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

std::string queryValue(const std::string& query, const std::string& name) {
  for (const auto& [key, value] : splitQuery(query)) {
    if (key == name) return value;
  }
  return std::string();
}

// Base64url without padding of the SHA-256 digest, the form of a PKCE S256 challenge. The 32
// digest bytes are 256 bits: 42 characters of six bits each and a 43rd for the last four, filled
// up with two zero bits.
std::string s256(const std::string& verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(verifier.data(), verifier.size(), digest, &length, EVP_sha256(), nullptr) != 1) return "";
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (unsigned i = 0; i < length; ++i) {
    bits = (bits << 8) | digest[i];
    count += 8;
    while (count >= 6) {
      out.push_back(kAlphabet[(bits >> (count - 6)) & 63]);
      count -= 6;
    }
  }
  if (count > 0) out.push_back(kAlphabet[(bits << (6 - count)) & 63]);
  return out;
}

}  // namespace

// The two handlers share the latest code_challenge through shared pointers captured by value, so
// it outlives this call. It has its own mutex because handlers run without mutex_. A later
// authorize request overwrites the earlier challenge.
void AccountServiceFixture::fakeGoogle(const std::string& code, const std::string& idToken, bool deny) {
  auto challenge = std::make_shared<std::string>();
  auto challengeMutex = std::make_shared<std::mutex>();
  handle("GET /oauth/authorize", [=](const ScriptedRequest& request) {
    {
      std::lock_guard<std::mutex> lock(*challengeMutex);
      *challenge = queryValue(request.query, "code_challenge");
    }
    const std::string state = queryValue(request.query, "state");
    std::string location = queryValue(request.query, "redirect_uri") + "?state=" + state;
    location += deny ? "&error=access_denied" : "&code=" + code + "&scope=openid%20email";
    return ScriptedAnswer{302, "", {{"Location", location}}};
  });
  handle("POST /oauth/token", [=](const ScriptedRequest& request) {
    std::string expected;
    {
      std::lock_guard<std::mutex> lock(*challengeMutex);
      expected = *challenge;
    }
    const std::string verifier = queryValue(request.body, "code_verifier");
    // The empty check refuses a token request that comes before any authorize request, or after
    // one without a challenge.
    if (queryValue(request.body, "code") != code || expected.empty() || s256(verifier) != expected) {
      return ScriptedAnswer{400, "{\"error\":\"invalid_grant\"}", {{"Content-Type", "application/json"}}};
    }
    return ScriptedAnswer{200, "{\"id_token\":\"" + idToken + "\"}", {{"Content-Type", "application/json"}}};
  });
}

AccountServiceFixture::AccountServiceFixture() = default;

// server_ is declared first and so destroyed last, after the mutex and tables that serve() uses;
// it has to stop before they go.
AccountServiceFixture::~AccountServiceFixture() { stop(); }

// The peer server comes up first because serve() forwards to its port. If the https server then
// fails to start, the peer server keeps running until stop() or the destructor.
bool AccountServiceFixture::start(const TestCertificate& identity, std::string* error,
                                  peer_server::PeerServerOptions peerOptions) {
  peer_ = std::make_unique<peer_server::PeerServer>(peerOptions);
  if (!peer_->start(error)) return false;
  const ScriptedHttpServer::TlsIdentity tls{identity.certificatePemPath, identity.privateKeyPemPath};
  return server_.start([this](const ScriptedRequest& request, ScriptedConnection& connection) {
    serve(request, connection);
  }, &tls, error);
}

void AccountServiceFixture::stop() {
  if (peer_) peer_->stop();
  server_.stop();
}

std::string AccountServiceFixture::origin() const { return "https://127.0.0.1:" + std::to_string(server_.port()); }

void AccountServiceFixture::script(const std::string& methodAndPath, std::vector<ScriptedAnswer> answers) {
  std::lock_guard<std::mutex> lock(mutex_);
  // serve() looks at handlers before scripts, so a handler left here would hide the new script. An
  // empty `answers` counts as no script at all.
  handlers_.erase(methodAndPath);
  scripts_[methodAndPath] = std::deque<ScriptedAnswer>(answers.begin(), answers.end());
}

void AccountServiceFixture::handle(const std::string& methodAndPath, Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  scripts_.erase(methodAndPath);
  handlers_[methodAndPath] = std::move(handler);
}

void AccountServiceFixture::refuseSignIn(std::optional<ScriptedAnswer> answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  signInRefusal_ = std::move(answer);
}

// Sign-in and refresh give the same session, so a refresh does not change the tokens. The user's
// name is the part of `email` before the '@', or all of it when there is none.
void AccountServiceFixture::scriptAccount(const std::string& email, const std::string& signalingKey) {
  const HeaderList json = {{"Content-Type", "application/json"}};
  const std::string session =
      nlohmann::json{{"access_token", "access-1"},
                     {"refresh_token", "refresh-1"},
                     {"expires_in", 3600},
                     {"signaling", {{"api_key", signalingKey}}},
                     {"user", {{"id", "u1"}, {"name", email.substr(0, email.find('@'))}, {"email", email},
                               {"email_verified", true}}}}
          .dump();
  script("POST /v1/auth/password", {{200, session, json}});
  script("POST /v1/auth/refresh", {{200, session, json}});
  script("POST /v1/devices/register", {{200, R"({"ok":true})", json}});
  script("POST /v1/devices/heartbeat", {{200, "{}", json}});
  serveDeviceDirectory();
}

void AccountServiceFixture::serveDeviceDirectory() {
  handle("GET /v1/devices", [this](const ScriptedRequest&) {
    std::map<std::string, nlohmann::json> devices;
    {
      // Copies the directory so that mutex_ is not held while the peer server is asked about
      // devices. Locking here relies on serve() having released mutex_, since one thread cannot
      // lock a std::mutex twice.
      std::lock_guard<std::mutex> lock(mutex_);
      devices = devices_;
    }
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [id, body] : devices) {
      const int peer = peer_->peerIdOfDevice(id);
      nlohmann::json device = {{"id", id}, {"peer_id", peer}, {"online", peer != 0}};
      for (const char* field : {"name", "platform", "connect_code", "allow_access", "screen_permission",
                                "input_permission"}) {
        // operator[] on a const json object must not be given a missing key, hence the check;
        // fields the device did not send stay out of its entry.
        if (body.contains(field)) device[field] = body[field];
      }
      list.push_back(std::move(device));
    }
    return ScriptedAnswer{200, nlohmann::json{{"devices", list}}.dump(), {{"Content-Type", "application/json"}}};
  });
}

std::vector<ScriptedRequest> AccountServiceFixture::requests(const std::string& methodAndPath) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = requests_.find(methodAndPath);
  return found == requests_.end() ? std::vector<ScriptedRequest>() : found->second;
}

bool AccountServiceFixture::waitForRequests(const std::string& methodAndPath, size_t count,
                                            std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The condition is tested before the first wait, so requests that have already arrived count.
  // The result is false when the time runs out first.
  return changed_.wait_for(lock, timeout, [&] {
    const auto found = requests_.find(methodAndPath);
    return found != requests_.end() && found->second.size() >= count;
  });
}

void AccountServiceFixture::serve(const ScriptedRequest& request, ScriptedConnection& connection) {
  const std::string key = request.method + " " + request.path;
  if (observer_) observer_(request);
  std::optional<ScriptedAnswer> answer;
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before the answer goes out, so a client that has its reply will find the request in
    // requests().
    requests_[key].push_back(request);
    if (request.method == "POST" && (request.path == "/v1/devices/register" || request.path == "/v1/devices/heartbeat")) {
      // With exceptions turned off, a body that is not JSON fails is_object() and leaves the
      // directory as it was. A valid one is stored whatever the answer turns out to be, even an
      // error.
      nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
      if (body.is_object() && body.contains("device_id") && body["device_id"].is_string()) {
        const std::string id = body["device_id"].get<std::string>();
        devices_[id] = std::move(body);
      }
    }
    changed_.notify_all();
    if (request.path == "/sign_in" && signInRefusal_) {
      answer = signInRefusal_;
    } else if (const auto found = handlers_.find(key); found != handlers_.end()) {
      handler = found->second;
    } else if (auto script = scripts_.find(key); script != scripts_.end() && !script->second.empty()) {
      answer = script->second.front();
      // The last answer stays in the queue and repeats: answers A, B give A, B, B for three
      // requests.
      if (script->second.size() > 1) script->second.pop_front();
    }
  }
  // Called without mutex_, so a handler may lock it, as the device directory does. `handler` is a
  // copy, so the table entry can be replaced meanwhile.
  if (handler) answer = handler(request);
  if (!answer && isPeerServerPath(request.path)) {
    forwardToPeerServer(request, connection);
    return;
  }
  if (!answer) answer = ScriptedAnswer{404, "{\"error\":\"not_found\"}", {{"Content-Type", "application/json"}}};
  connection.sendResponse(answer->status, answer->headers, answer->body);
}

void AccountServiceFixture::forwardToPeerServer(const ScriptedRequest& request, ScriptedConnection& connection) {
  std::string text = request.method + " " + request.target + " HTTP/1.0\r\n";
  for (const char* name : {"X-Api-Key", "Authorization", "Content-Type"}) {
    if (request.hasHeader(name)) text += std::string(name) + ": " + request.header(name) + "\r\n";
  }
  text += "Content-Length: " + std::to_string(request.body.size()) + "\r\n\r\n" + request.body;
  const std::string reply = exchange(peer_->port(), text);
  const size_t headEnd = reply.find("\r\n\r\n");
  // An empty reply from a failed connection, or one cut off within its headers, has no blank line
  // and becomes a 502.
  if (headEnd == std::string::npos) {
    connection.sendResponse(502, {}, "");
    return;
  }
  int status = 502;
  HeaderList headers;
  size_t start = 0;
  bool first = true;
  while (start < headEnd) {
    size_t end = reply.find("\r\n", start);
    if (end == std::string::npos || end > headEnd) end = headEnd;
    const std::string line = reply.substr(start, end - start);
    if (first) {
      const size_t space = line.find(' ');
      // For "HTTP/1.0 200 OK" atoi() starts after the first space and stops at the next, giving
      // 200.
      if (space != std::string::npos) status = std::atoi(line.c_str() + space + 1);
      first = false;
    } else if (const size_t colon = line.find(':'); colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (name == "Pragma" || name == "X-Session-Token" || name == "Content-Type") {
        headers.emplace_back(std::move(name), std::move(value));
      }
    }
    start = end + 2;
  }
  connection.sendResponse(status, headers, reply.substr(headEnd + 4));
}

}  // namespace tovrela_tools
