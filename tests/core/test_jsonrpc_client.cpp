/*
 * Runs a JSON-RPC client against small HTTP servers inside the test process and checks both the
 * bytes it sends and the values it hands back. The method name in a request picks the reply of
 * rpc_handler, so one handler covers good results, error objects, odd replies and refusals. The
 * tests built on it give the client a session with credentials, finish each coroutine with
 * run_async and may then read the recorded requests. Failures below HTTP need a closed port and a
 * server that stays silent.
 */
#include <gtest/gtest.h>

#include <string>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "core/decimal.h"
#include "core/jsonrpc_client.h"
#include "tests/support/http_test_server.h"

using namespace vantorel;
using namespace vantorel::test;

namespace {

// A daemon-like JSON-RPC server.  Replies are written as raw text so that
// numbers keep their exact digits.
TestHttpResponse rpc_handler(const TestHttpRequest& req) {
  TestHttpResponse r;
  // This is the header value a session sends after set_basic_auth("user", "pass"). A session
  // without those credentials stops here, before its body is looked at.
  if (req.header("Authorization") != "Basic dXNlcjpwYXNz") {
    r.status = 401;
    r.body = "Unauthorized";
    return r;
  }
  // With the last argument false, a parse error gives a discarded value instead of an exception,
  // so bad input ends in the 500 reply rather than in a throw inside the server.
  const auto body = nlohmann::json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.contains("method")) {
    r.status = 500;
    r.body = "Invalid Request";
    return r;
  }
  // dump() keeps the id in its JSON spelling, quotes included, so it can be pasted into the raw
  // replies: the string id "1" goes back as "1", not as a number.
  const std::string id = body["id"].dump();
  const std::string method = body["method"];
  if (method == "echo")
    r.body = R"({"id": )" + id + R"(, "jsonrpc": "2.0", "result": )" + body["params"].dump() + "}";
  else if (method == "fail")
    r.body = R"({"id": )" + id + R"(, "jsonrpc": "2.0", "error": {"code": 1, "message": "x"}})";
  else if (method == "fail_nested")
    r.body = R"({"id": )" + id +
             R"(, "error": {"code": -32000, "message": "it's bad", "data": [true, null, 1.5]}})";
  else if (method == "empty_error")
    r.body = R"({"id": )" + id + R"(, "error": null, "result": "fine"})";
  else if (method == "no_result")
    r.body = R"({"id": )" + id + R"(, "jsonrpc": "2.0"})";
  else if (method == "decimal")
    r.body = R"({"id": )" + id + R"(, "result": {"amount": 0.10000000000000000000000000001, "n": 3}})";
  else if (method == "not_json")
    r.body = "this is not json";
  else {
    // A method name with no branch gets plain text, not a JSON error object. The client has to
    // cope with both forms of failure.
    r.status = 500;
    r.body = "Invalid Request";
  }
  return r;
}

}  // namespace

TEST(JsonRPCClient, RequestsCarryCountedIdsAndBasicAuth) {
  HttpTestServer server(rpc_handler);
  HttpSession session = make_http_session();
  session.set_basic_auth("user", "pass");
  JsonRPCClient client(session, server.url("/"));

  json r1 = run_async(client.request("echo", json::array({"a", 1, true, nullptr})));
  EXPECT_EQ(r1, json::array({"a", 1, true, nullptr}));
  json r2 = run_async(client.request("echo"));
  // Leaving out the arguments still sends a params member, an empty array, which echo returns.
  EXPECT_EQ(r2, json::array());
  EXPECT_EQ(client.request_count(), 2u);

  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  const auto b1 = nlohmann::json::parse(reqs[0].body);
  const auto b2 = nlohmann::json::parse(reqs[1].body);
  // Ids are JSON strings that count up from 1, so these comparisons would fail for the number 1.
  EXPECT_EQ(b1["id"], "1");
  EXPECT_EQ(b2["id"], "2");
  EXPECT_EQ(b1["jsonrpc"], "2.0");
  EXPECT_EQ(b1["method"], "echo");
  EXPECT_EQ(b1["params"], nlohmann::json::array({"a", 1, true, nullptr}));
  EXPECT_EQ(b2["params"], nlohmann::json::array());
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/");
    EXPECT_EQ(r.header("Authorization"), "Basic dXNlcjpwYXNz");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("User-Agent"), "Vantorel");
  }
  // The braces build the object {"named": 1}. Named parameters are refused with ValueError; only
  // lists go out.
  EXPECT_THROW(run_async(client.request("echo", json{{"named", 1}})), ValueError);
}

TEST(JsonRPCClient, ErrorsComeBackAsTexts) {
  HttpTestServer server(rpc_handler);
  HttpSession session = make_http_session();
  session.set_basic_auth("user", "pass");
  JsonRPCClient client(session, server.url("/"));

  EXPECT_EQ(run_async(client.request("fail")), json("Error: {'code': 1, 'message': 'x'}"));
  // An error object is turned into literal text rather than JSON: True and None, single quotes
  // unless the text holds an apostrophe, and 1.5 as a Decimal because fractions are not read as
  // doubles.
  EXPECT_EQ(run_async(client.request("fail_nested")),
            json("Error: {'code': -32000, 'message': \"it's bad\", 'data': [True, None, Decimal('1.5')]}"));
  // An error member that is null counts as no error, so the result beside it is returned.
  EXPECT_EQ(run_async(client.request("empty_error")), json("fine"));
  // A reply with neither error nor result gives null instead of throwing.
  EXPECT_TRUE(run_async(client.request("no_result")).is_null());
  EXPECT_EQ(run_async(client.request("unknown")), json("Error: Invalid Request"));

  // This session has no credentials, so the handler's 401 text comes back behind the same "Error:
  // " prefix as the 500 text above.
  JsonRPCClient unauthorised(make_http_session(), server.url("/"));
  EXPECT_EQ(run_async(unauthorised.request("echo")), json("Error: Unauthorized"));

  // A 200 reply that is no JSON object is a failure, not a result.
  EXPECT_THROW(run_async(client.request("not_json")), HttpClientError);
}

TEST(JsonRPCClient, DecimalsStayExact) {
  HttpTestServer server(rpc_handler);
  HttpSession session = make_http_session();
  session.set_basic_auth("user", "pass");
  JsonRPCClient client(session, server.url("/"));

  const json result = run_async(client.request("decimal"));
  ASSERT_TRUE(result.is_object());
  ASSERT_TRUE(is_json_decimal(result["amount"]));
  // The amount has 29 decimal places. A double holds about 17 significant digits and would lose
  // the final 1.
  EXPECT_EQ(json_to_decimal(result["amount"]).to_string(), "0.10000000000000000000000000001");
  EXPECT_EQ(result["n"], 3);

  // Decimal arguments travel as JSON numbers with their exact digits.
  run_async(client.request("echo", json::array({json_decimal(Decimal::from_string("1.10")),
                                                json_decimal(Decimal::from_string("0.00000001"))})));
  // The raw body is searched because parsing it would turn the numbers into doubles. 1.10 must
  // keep its last zero, while 0.00000001 is spelled 1E-8, the same value.
  const std::string body = server.requests().back().body;
  EXPECT_NE(body.find("[1.10, 1E-8]"), std::string::npos) << body;
}

TEST(JsonRPCClient, FailuresBelowHttpAreRaised) {
  JsonRPCClient client(make_http_session(), "http://127.0.0.1:" + std::to_string(unused_loopback_port()) + "/");
  try {
    run_async(client.request("ping"));
    FAIL() << "no error";
  } catch (const HttpConnectionError& e) {
    EXPECT_TRUE(e.connection_refused());
  }
  // Accepts the connection and then waits 60 seconds without writing. The coroutine owns the
  // socket, so the connection stays open meanwhile, and redirect_error puts a cancelled wait into
  // ec instead of throwing.
  HttpTestServer silent([](boost::asio::ip::tcp::socket s) -> boost::asio::awaitable<void> {
    boost::asio::steady_timer t(s.get_executor(), std::chrono::seconds(60));
    boost::system::error_code ec;
    co_await t.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  });
  // The limit of 200 ms is far below the server's 60 seconds, so the timeout must come first.
  JsonRPCClient slow(make_http_session(json(), std::nullopt, std::chrono::milliseconds(200)), silent.url("/"));
  EXPECT_THROW(run_async(slow.request("ping")), HttpTimeoutError);
}

TEST(JsonRPCClient, AddedMethodsCallRequest) {
  HttpTestServer server(rpc_handler);
  HttpSession session = make_http_session();
  session.set_basic_auth("user", "pass");
  // Held by pointer so that the client can be destroyed before the last call through echo.
  auto client = std::make_unique<JsonRPCClient>(session, server.url("/"));
  auto echo = client->add_method("echo");
  EXPECT_EQ(run_async(echo(json::array({7}))), json::array({7}));
  EXPECT_EQ(run_async(client->method("echo")(json::array({8}))), json::array({8}));
  // method() finds operations registered by add_method; an unknown name is a ValueError here,
  // before anything is sent.
  EXPECT_THROW(client->method("absent"), ValueError);
  // The operation shares the client's counter and outlives the client.
  client.reset();
  // A null argument is sent as an empty list, just like a missing one.
  EXPECT_EQ(run_async(echo(json())), json::array());
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // Two calls came before the client was destroyed, so id 3 shows that the counter went on instead
  // of starting again.
  EXPECT_EQ(nlohmann::json::parse(reqs[2].body)["id"], "3");
  EXPECT_EQ(nlohmann::json::parse(reqs[2].body)["method"], "echo");
}
