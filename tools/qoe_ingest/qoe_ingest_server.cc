/*
 * Accepts posted batches at one HTTP path, keeps each with a few of its headers, and answers from
 * a queue of scripted replies. The HTTP server calls handle() per request, while other threads add
 * replies, wait for batches or write them to files; a mutex guards the shared lists.
 */
#include "tools/qoe_ingest/qoe_ingest_server.h"

#include <fstream>
#include <utility>

namespace tovrela_tools {

QoeIngestServer::Reply QoeIngestServer::ok() { return Reply{}; }

QoeIngestServer::Reply QoeIngestServer::status(int status, std::string body) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

// The value is passed on as text in the Retry-After header. retryAfter(503, "2") also gives the
// body {"code":503,"message":"busy"}.
QoeIngestServer::Reply QoeIngestServer::retryAfter(int status, std::string value) {
  Reply reply;
  reply.status = status;
  reply.body = "{\"code\":" + std::to_string(status) + ",\"message\":\"busy\"}";
  reply.retryAfter = std::move(value);
  return reply;
}

QoeIngestServer::Reply QoeIngestServer::hang() {
  Reply reply;
  reply.hang = true;
  return reply;
}

// The request callback holds a pointer to this object, so serving ends before the members go.
QoeIngestServer::~QoeIngestServer() { stop(); }

bool QoeIngestServer::start(const ScriptedHttpServer::TlsIdentity* tls, std::string* error, uint16_t port) {
  return server_.start([this](const ScriptedRequest& request, ScriptedConnection& connection) {
    handle(request, connection);
  }, tls, error, port);
}

void QoeIngestServer::stop() { server_.stop(); }

void QoeIngestServer::script(std::vector<Reply> replies) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Appends to replies still waiting. After script({status(500, ""), ok()}) on an empty queue, the
  // first batch gets 500 and the second the ok() reply.
  for (Reply& reply : replies) script_.push_back(std::move(reply));
}

std::string QoeIngestServer::uploadUrl() const { return server_.baseUrl() + "/v2/qoe/batch"; }

std::vector<QoeIngestServer::Batch> QoeIngestServer::batches() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return batches_;
}

bool QoeIngestServer::waitForBatches(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Satisfied by more batches than asked for, and by ones that came before the call.
  return arrived_.wait_for(lock, timeout, [&] { return batches_.size() >= count; });
}

std::vector<std::string> QoeIngestServer::writeBatches(const std::string& folder) const {
  std::vector<std::string> paths;
  // Works on a copy, so the lock is not held during file writes. Files are numbered from 0 in
  // arrival order.
  const std::vector<Batch> all = batches();
  for (size_t i = 0; i < all.size(); ++i) {
    const std::string path = folder + "/batch-" + std::to_string(i) + ".json";
    std::ofstream(path, std::ios::binary) << all[i].body;
    paths.push_back(path);
  }
  return paths;
}

void QoeIngestServer::handle(const ScriptedRequest& request, ScriptedConnection& connection) {
  // Other requests are neither recorded nor use up a scripted reply.
  if (request.method != "POST" || request.path != "/v2/qoe/batch") {
    connection.sendResponse(404, {{"Content-Type", "application/json"}}, "{\"code\":404,\"message\":\"not_found\"}");
    return;
  }
  Reply reply;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    batches_.push_back(Batch{request.body, request.header("Content-Type"), request.header("X-QoE-Key"),
                             request.header("X-QoE-Client-Now"), request.path});
    // Once the script runs out, the default Reply is used.
    if (!script_.empty()) {
      reply = std::move(script_.front());
      script_.pop_front();
    }
  }
  // The lock is already released here, so a hanging reply does not block the other methods.
  arrived_.notify_all();
  // The batch has been recorded even though the client gets no answer.
  if (reply.hang) {
    connection.waitForClose();
    return;
  }
  HeaderList headers = {{"Content-Type", "application/json"}};
  if (!reply.retryAfter.empty()) headers.emplace_back("Retry-After", reply.retryAfter);
  connection.sendResponse(reply.status, headers, reply.body);
}

}  // namespace tovrela_tools
