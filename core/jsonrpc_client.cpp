/*
 * Sends JSON-RPC calls as HTTP POSTs and turns each reply into one JSON value. The request
 * overloads and the functions made by add_method check the parameters, then pass the session, URL
 * and counter by value to do_request, which builds the body, awaits the post and sorts the reply.
 * The counter sits behind a shared_ptr, so direct and registered calls draw their ids from one
 * sequence. The mutex guards only the map of registered functions.
 */
#include "core/jsonrpc_client.h"

#include <nlohmann/json.hpp>

#include "core/asyncio.h"
#include "core/decimal.h"
#include "core/literal.h"

namespace vantorel {

namespace asio = boost::asio;

namespace {

// Whether a value counts as present: null, false, zero, "" and empty
// containers do not.
bool is_non_empty(const json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<std::int64_t>() != 0;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  // Decimals are binary values with a marker subtype, so they are tested before plain bytes; there
  // the text of a zero would count as non-empty.
  if (is_json_decimal(v)) return !json_to_decimal(v).is_zero();
  if (v.is_binary()) return !v.get_binary().empty();
  return true;
}

}  // namespace

JsonRPCClient::JsonRPCClient(HttpSession session, std::string url)
    : session_(std::move(session)), url_(std::move(url)), counter_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

asio::awaitable<json> JsonRPCClient::request(std::string endpoint) const {
  return request(std::move(endpoint), json::array());
}

namespace {

// Takes everything by value: the call stays valid when the client that
// started it is gone before it runs.
asio::awaitable<json> do_request(HttpSession session, std::string url,
                                 std::shared_ptr<std::atomic<std::uint64_t>> counter, std::string endpoint,
                                 json params) {
  // Runs when the coroutine starts, not when request is called. The atomic increment gives
  // concurrent calls different ids, and a failed post still uses one up.
  const std::uint64_t id = ++*counter;
  json body = json::object();
  body["jsonrpc"] = "2.0";
  body["id"] = std::to_string(id);
  body["method"] = std::move(endpoint);
  body["params"] = std::move(params);
  JsonWriteOptions options;
  options.decimals_as_text = false;  // decimals travel as JSON numbers
  const std::string text = json_dumps(body, options);

  HttpHeaders headers;
  headers.emplace_back("Content-Type", "application/json");
  const HttpResponse resp = co_await session.post(url, text, std::move(headers));
  json out;
  if (resp.status != 200) {
    out = std::string("Error: ") + resp.body;
    co_return out;
  }
  const json reply = json_decode(std::string_view(resp.body));
  if (!reply.is_object()) throw HttpClientError("invalid JSON-RPC reply");
  auto err = reply.find("error");
  // An "error" that is null or empty does not hide the result. With neither member usable, out
  // stays null.
  if (err != reply.end() && is_non_empty(*err)) {
    out = std::string("Error: ") + to_literal(*err);
  } else if (auto res = reply.find("result"); res != reply.end()) {
    out = *res;
  }
  co_return out;
}

}  // namespace

asio::awaitable<json> JsonRPCClient::request(std::string endpoint, json params) const {
  if (params.is_null()) params = json::array();
  // This is a plain function, not a coroutine, so the ValueError leaves the call itself and not
  // the later co_await.
  if (!params.is_array()) throw ValueError("JSON-RPC params must be a list");
  return do_request(session_, url_, counter_, std::move(endpoint), std::move(params));
}

JsonRPCClient::Method JsonRPCClient::add_method(const std::string& name) {
  // The operation holds its own copy of the client's session, URL and
  // shared counter, so it stays valid on its own.
  Method m = [session = session_, url = url_, counter = counter_, name](json params) -> asio::awaitable<json> {
    if (params.is_null()) params = json::array();
    if (!params.is_array()) throw ValueError("JSON-RPC params must be a list");
    return do_request(session, url, counter, name, std::move(params));
  };
  std::lock_guard lock(methods_mutex_);
  // A second registration under the same name replaces the first; copies handed out earlier keep
  // working.
  methods_[name] = m;
  return m;
}

JsonRPCClient::Method JsonRPCClient::method(const std::string& name) const {
  std::lock_guard lock(methods_mutex_);
  auto it = methods_.find(name);
  if (it == methods_.end()) throw ValueError("unknown JSON-RPC method: " + name);
  // The copy is made while the lock is still held, so the caller can run it without the lock.
  return it->second;
}

}  // namespace vantorel
