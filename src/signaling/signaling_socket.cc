// Built as C++17: websocketpp 0.8's headers do not compile as C++20.
#include "signaling/signaling_socket.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_client.hpp>
#include <websocketpp/uri.hpp>

namespace halvo {
namespace {

using signaling_socket_internal::Severity;

// Text passes through maskSecrets in log() before it is written, which covers the URL logged by
// connect().
void socketLog(Severity severity, const std::string& text) { signaling_socket_internal::log(severity, text); }

using PlainClient = websocketpp::client<websocketpp::config::asio_client>;
using TlsClient = websocketpp::client<websocketpp::config::asio_tls_client>;
using SslContext = asio::ssl::context;

// One endpoint of either kind: the socket only needs to start, send and stop it.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // False with the library's message when the URL cannot be used.
  virtual bool open(const std::string& url, const std::string& token, std::string* error) = 0;
  // Blocks its thread until stop() is called or the endpoint has no work left, for instance after
  // the connection ended.
  virtual void run() = 0;
  virtual void stop() = 0;
  // 0 sent; -1 with the error logged.
  virtual int send(const std::string& text) = 0;
};

// Borrowed pointers into Impl. Impl declares both targets before the endpoint, so they outlive it
// when Impl is destroyed.
struct Events {
  std::atomic<bool>* open;
  const SignalingSocket::Handlers* handlers;
};

// The plain and the TLS client are unrelated types with the same interface, so one template serves
// both behind Endpoint.
template <typename Client>
class EndpointOf final : public Endpoint {
 public:
  explicit EndpointOf(Events events) : events_(events) {
    // The library's own log channels are turned off; what is worth logging goes through socketLog
    // instead.
    client_.clear_access_channels(websocketpp::log::alevel::all);
    client_.clear_error_channels(websocketpp::log::elevel::all);
    client_.init_asio();
    client_.set_open_handler([this](websocketpp::connection_hdl hdl) { onOpen(hdl); });
    client_.set_fail_handler([this](websocketpp::connection_hdl) { onFail(); });
    client_.set_close_handler([this](websocketpp::connection_hdl hdl) { onClose(hdl); });
    client_.set_message_handler([this](websocketpp::connection_hdl, typename Client::message_ptr message) {
      if (events_.handlers->onMessage) events_.handlers->onMessage(message->get_payload());
    });
  }

  Client& client() { return client_; }

  // Only queues the connect: network work begins when run() is entered. False is returned before
  // anything was queued.
  bool open(const std::string& url, const std::string& token, std::string* error) override {
    websocketpp::lib::error_code ec;
    typename Client::connection_ptr connection = client_.get_connection(url, ec);
    if (ec) {
      *error = ec.message();
      return false;
    }
    // The header belongs to the upgrade request, so it must be added before connect(). An empty
    // token sends no header, and the log gets the token's length alone.
    if (!token.empty()) {
      connection->append_header("Authorization", "Bearer " + token);
      socketLog(Severity::kInfo, "WebSocket auth header set (token length: " + std::to_string(token.size()) + ")");
    }
    client_.connect(connection);
    return true;
  }

  void run() override { client_.run(); }

  void stop() override { client_.stop(); }

  int send(const std::string& text) override {
    // The overload with an error code reports a dead connection as a value rather than an
    // exception.
    websocketpp::lib::error_code ec;
    client_.send(hdl_, text, websocketpp::frame::opcode::text, ec);
    if (ec) {
      socketLog(Severity::kWarning, "WebSocket send error: " + ec.message());
      return -1;
    }
    return 0;
  }

 private:
  void onOpen(websocketpp::connection_hdl hdl) {
    socketLog(Severity::kInfo, "WebSocket connection opened");
    // Stored before the open flag is set: SignalingSocket::send() checks the flag first, so it
    // can't use a handle that is still empty.
    hdl_ = hdl;
    events_.open->store(true);
    if (events_.handlers->onOpen) events_.handlers->onOpen();
  }

  // An attempt that never opened is reported as a close with code 0. The flag is not consulted,
  // since it was never set for this attempt.
  void onFail() {
    socketLog(Severity::kError, "WebSocket connection failed");
    events_.open->store(false);
    if (events_.handlers->onClose) events_.handlers->onClose(0, "connection failed");
  }

  void onClose(websocketpp::connection_hdl hdl) {
    int code = 0;
    std::string reason;
    websocketpp::lib::error_code ec;
    typename Client::connection_ptr connection = client_.get_con_from_hdl(hdl, ec);
    // If the connection can't be looked up any more, the close is still reported, with code 0 and
    // an empty reason.
    if (ec || !connection) {
      socketLog(Severity::kWarning, "WebSocket close handler could not read close code: " + ec.message());
    } else {
      code = connection->get_remote_close_code();
      reason = connection->get_remote_close_reason();
    }
    socketLog(Severity::kInfo, "WebSocket connection closed code=" + std::to_string(code) + " reason=" + reason);
    // exchange() lets the close through only if the connection still counted as open. Once
    // closeAll has cleared the flag, a close arriving here is not passed to the owner.
    if (events_.open->exchange(false) && events_.handlers->onClose) events_.handlers->onClose(code, reason);
  }

  Events events_;
  Client client_;
  websocketpp::connection_hdl hdl_;
};

// The certificate chain must lead to a trusted root and the leaf must name `host`.
std::shared_ptr<SslContext> makeTlsContext(const std::string& host) {
  auto context = std::make_shared<SslContext>(SslContext::tls_client);
  // With these versions excluded, TLS 1.2 is the oldest that can be negotiated.
  context->set_options(SslContext::default_workarounds | SslContext::no_sslv2 | SslContext::no_sslv3 |
                       SslContext::no_tlsv1 | SslContext::no_tlsv1_1);
  context->set_default_verify_paths();
  context->set_verify_mode(asio::ssl::verify_peer);
  // Peer verification alone would accept a trusted certificate issued for another host; this
  // callback also compares the name.
  context->set_verify_callback(asio::ssl::host_name_verification(host));
  return context;
}

}  // namespace

class SignalingSocket::Impl {
 public:
  std::atomic<bool> open{false};
  Handlers handlers;
  // Serialises whole connects (the owner's and the reconnecting worker's), so that one attempt's
  // endpoint is never replaced while its io thread starts.
  std::mutex connectMutex;
  // Taken after connectMutex where both are needed, as in connect().
  std::mutex mutex;  // guards endpoint, ioThread and every use of the endpoint
  std::unique_ptr<Endpoint> endpoint;
  std::thread ioThread;

  // The order matters: clear the flag so that send() refuses, stop the endpoint, join its thread,
  // and only then take the endpoint away, because the thread runs inside it.
  void closeAll() {
    open.store(false);
    std::thread thread;
    std::unique_ptr<Endpoint> dying;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (endpoint) {
        try {
          endpoint->stop();
        } catch (const std::exception& e) {
          socketLog(Severity::kWarning, std::string("WebSocket disconnect exception: ") + e.what());
        }
      }
      // Moved out under the lock, so two callers can't both join the same thread.
      thread = std::move(ioThread);
    }
    // Joined without the mutex: if a handler were waiting for it, the io thread could not end and
    // the join would never return. A thread whose run() already ended is still joinable and is
    // collected here as well.
    if (thread.joinable()) thread.join();
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Cleared again because onOpen may have set the flag between the first store and the end of
      // the io thread.
      open.store(false);
      dying = std::move(endpoint);
    }
  }
};

SignalingSocket::SignalingSocket() : impl_(std::make_unique<Impl>()) {}

SignalingSocket::~SignalingSocket() {
  // Joins the io thread first, so the handlers are not replaced while it may be calling them.
  close();
  impl_->handlers = Handlers();
}

// Takes no lock, which is why it must come before a connect starts the thread that reads the
// handlers.
void SignalingSocket::setHandlers(Handlers handlers) { impl_->handlers = std::move(handlers); }

bool SignalingSocket::isOpen() const { return impl_->open.load(); }

int SignalingSocket::connect(const std::string& url, const std::string& token) {
  socketLog(Severity::kInfo, "WebSocket connecting to: " + url);
  std::lock_guard<std::mutex> serial(impl_->connectMutex);
  // Must precede the lock below: closeAll takes the same mutex, and std::mutex is not recursive.
  close();
  const bool secure = url.compare(0, 6, "wss://") == 0;
  std::lock_guard<std::mutex> lock(impl_->mutex);
  const Events events{&impl_->open, &impl_->handlers};
  std::string error;
  try {
    if (secure) {
      std::string host;
      try {
        // The host is needed for the certificate check. An exception here fills `error`, which
        // skips open() below and ends in the -1 path.
        host = websocketpp::uri(url).get_host();
      } catch (const std::exception& e) {
        error = e.what();
      }
      auto endpoint = std::make_unique<EndpointOf<TlsClient>>(events);
      endpoint->client().set_tls_init_handler(
          [host](websocketpp::connection_hdl) { return makeTlsContext(host); });
      impl_->endpoint = std::move(endpoint);
    } else {
      impl_->endpoint = std::make_unique<EndpointOf<PlainClient>>(events);
    }
    if (error.empty() && impl_->endpoint->open(url, token, &error)) {
      Endpoint* const endpoint = impl_->endpoint.get();
      // The thread borrows the endpoint through a raw pointer; closeAll joins it before moving the
      // endpoint out.
      impl_->ioThread = std::thread([endpoint] {
        signaling_socket_internal::nameIoThread();
        // An exception leaving a thread's function would terminate the process.
        try {
          endpoint->run();
        } catch (const std::exception& e) {
          socketLog(Severity::kError, std::string("WebSocket io thread exception: ") + e.what());
        }
        socketLog(Severity::kInfo, "WebSocket io thread exited");
      });
      return 0;
    }
  } catch (const std::exception& e) {
    error = e.what();
  }
  socketLog(Severity::kError, "WebSocket get_connection error: " + error);
  // Also reached when the thread could not be started. Without an endpoint, send() answers -1.
  impl_->endpoint.reset();
  return -1;
}

int SignalingSocket::send(const std::string& text) {
  // Held during the whole send, so closeAll can't take the endpoint away in the middle of it.
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (!impl_->open.load() || !impl_->endpoint) return -1;
  try {
    return impl_->endpoint->send(text);
  } catch (const std::exception& e) {
    socketLog(Severity::kError, std::string("WebSocket send exception: ") + e.what());
    return -1;
  }
}

void SignalingSocket::close() { impl_->closeAll(); }

}  // namespace halvo
