// A minimal JSON-RPC 2.0 client over an HTTP session, used by the
// command-line client (towards the daemon) and the watchtower client.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/asyncio_fwd.h"

#include "core/http_session.h"
#include "core/json.h"

namespace vantorel {

class JsonRPCClient {
 public:
  using Method = std::function<Awaitable<json>(json params)>;

  JsonRPCClient(HttpSession session, std::string url);

  // One call: POSTs {"jsonrpc": "2.0", "id": "<n>", "method": endpoint,
  // "params": params} where n counts the client's requests from 1.
  //   - status 200 with a non-empty "error": the text "Error: " + the error
  //     in the literal notation ("Error: {'code': 1, 'message': 'x'}");
  //   - status 200 otherwise: "result", null when absent;
  //   - any other status: the text "Error: " + the reply body.
  // JSON-RPC and HTTP errors come back as texts and are never raised;
  // failures below HTTP (HttpClientError and its kinds) are raised, and so
  // is a 200 reply that is not a JSON object (HttpClientError).
  // `params` must be an array (or null for none).
  Awaitable<json> request(std::string endpoint, json params) const;
  Awaitable<json> request(std::string endpoint) const;

  // Registers an operation of that name that calls request(name, params),
  // and returns it.  method(name) gives a registered one (ValueError when
  // unknown).
  Method add_method(const std::string& name);
  Method method(const std::string& name) const;

  const HttpSession& session() const { return session_; }
  const std::string& url() const { return url_; }
  std::uint64_t request_count() const { return counter_->load(); }

 private:
  HttpSession session_;
  std::string url_;
  std::shared_ptr<std::atomic<std::uint64_t>> counter_;
  mutable std::mutex methods_mutex_;
  std::map<std::string, Method> methods_;
};

}  // namespace vantorel
