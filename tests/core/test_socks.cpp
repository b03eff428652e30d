/*
 * Exercises a SOCKS client end to end: a proxy object built from settings opens a TCP socket to a
 * destination, and a plain HTTP request sent over that socket shows where the tunnel really leads.
 * Each networked test starts local servers on loopback, runs one coroutine at a time to
 * completion, then checks the reply text, the exception text or what the fake proxy recorded. Real
 * microsocks processes cover interoperability and are skipped when the program is absent. The fake
 * proxy covers what a real one does not reveal, namely the exact request fields and chosen refusal
 * codes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "core/socks.h"
#include "tests/support/http_test_server.h"

using namespace vantorel;
using namespace vantorel::test;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Echoes the request target, so finding "hello /a" in a reply proves that this particular request
// travelled through the proxy and back.
TestHttpResponse hello(const TestHttpRequest& req) {
  return {200, {{"Content-Type", "text/plain"}}, "hello " + req.target};
}

// Opens a connection through the proxy, sends a one-shot HTTP request and
// returns everything the server sent back.
asio::awaitable<std::string> fetch_through(MySocksProxy proxy, std::string host, std::uint16_t port,
                                           std::string path) {
  // The ten seconds are passed to open_connection only; the write and the reads below have no
  // limit of their own. Parameters are taken by value so that the coroutine frame owns them across
  // suspensions.
  tcp::socket s = co_await proxy.open_connection(host, port, std::chrono::seconds(10));
  // The Host header is fixed, so the real destination appears only in the SOCKS request.
  // "Connection: close" matters because the read loop below ends only when the server closes the
  // stream.
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n";
  co_await asio::async_write(s, asio::buffer(req), asio::use_awaitable);
  std::string out;
  std::array<char, 4096> buf;
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    // End of stream arrives as an error code and is the normal exit. Other read errors end the
    // loop too and yield whatever was received, which is why callers check the content of the
    // reply.
    if (ec) break;
    out.append(buf.data(), n);
  }
  co_return out;
}

// Runs f and returns the message of the E it throws. An exception of an unrelated type passes
// through and fails the test, so a comparison on the result checks both type and wording. If
// nothing is thrown, the placeholder text makes that comparison fail visibly.
template <typename E>
std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "<no error>";
}

// Has to be a macro used directly in the test body: GTEST_SKIP returns from the enclosing
// function, so inside a helper it would leave only the helper and the test would carry on.
#define REQUIRE_MICROSOCKS()                                                                           \
  if (!MicrosocksProcess::available())                                                                 \
  GTEST_SKIP() << "microsocks is not installed (" << MicrosocksProcess::kProgram                       \
               << "); `make test` installs it"

}  // namespace

TEST(MySocksProxy, FromProxyDict) {
  // A null value means no proxy is configured and gives an empty optional, whereas the malformed
  // settings further down throw.
  EXPECT_FALSE(MySocksProxy::from_proxy_dict(json()).has_value());

  // The port is accepted as text here and as a number in the next case. Mode "socks4" selects the
  // 4A variant, which can pass host names on.
  auto p4 = MySocksProxy::from_proxy_dict(json{{"mode", "socks4"}, {"host", "h"}, {"port", "9050"}});
  ASSERT_TRUE(p4);
  EXPECT_EQ(p4->version(), SocksVersion::SOCKS4A);
  EXPECT_EQ(p4->host(), "h");
  EXPECT_EQ(p4->port(), 9050);
  EXPECT_FALSE(p4->uses_auth());

  auto p5 = MySocksProxy::from_proxy_dict(
      json{{"mode", "socks5"}, {"host", "127.0.0.1"}, {"port", 1080}, {"user", "u"}, {"password", "p"}});
  ASSERT_TRUE(p5);
  EXPECT_EQ(p5->version(), SocksVersion::SOCKS5);
  EXPECT_EQ(p5->port(), 1080);
  EXPECT_TRUE(p5->uses_auth());
  EXPECT_EQ(p5->user(), "u");

  // An empty password: no user-name authentication at all.
  for (const json& creds : {json{{"user", "u"}, {"password", ""}}, json{{"user", ""}, {"password", "p"}},
                            json{{"user", "u"}}, json{{"user", nullptr}, {"password", nullptr}}}) {
    json m{{"mode", "socks5"}, {"host", "h"}, {"port", "1080"}};
    // Merges the credentials over the common settings, so each round differs only in user and
    // password. Missing, null and empty values must all clear both fields, even when the other one
    // was given.
    m.update(creds);
    auto p = MySocksProxy::from_proxy_dict(m);
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->uses_auth()) << m.dump();
    EXPECT_EQ(p->user(), "");
    EXPECT_EQ(p->password(), "");
  }

  EXPECT_EQ(error_text<ProxyError>([] {
              MySocksProxy::from_proxy_dict(json{{"mode", "http"}, {"host", "h"}, {"port", "8080"}});
            }),
            "Proxy mode not supported: http");
  // Valid ports run from 1 to 65535, so "0" and "65536" sit just outside each end. The others are
  // non-numeric, negative, empty, fractional or null, and must be rejected rather than rounded or
  // defaulted.
  for (const json& port : {json("abc"), json("0"), json("65536"), json(-1), json(""), json(1.5), json(nullptr)})
    EXPECT_THROW(MySocksProxy::from_proxy_dict(json{{"mode", "socks5"}, {"host", "h"}, {"port", port}}), ValueError)
        << port.dump();
  EXPECT_THROW(MySocksProxy::from_proxy_dict(json{{"mode", "socks5"}, {"port", 1}}), ValueError);
  EXPECT_THROW(MySocksProxy::from_proxy_dict(json("socks5:h:1")), ValueError);
}

TEST(MySocksProxy, Socks5ThroughMicrosocks) {
  REQUIRE_MICROSOCKS();
  HttpTestServer server(hello);
  MicrosocksProcess socks;
  MySocksProxy proxy(SocksVersion::SOCKS5, "127.0.0.1", socks.port());
  const std::string reply = run_async(fetch_through(proxy, "127.0.0.1", server.port(), "/a"));
  EXPECT_NE(reply.find("HTTP/1.1 200 OK"), std::string::npos) << reply;
  EXPECT_NE(reply.find("hello /a"), std::string::npos) << reply;

  // A destination that refuses: microsocks answers with reply code 5.
  const std::uint16_t closed = unused_loopback_port();
  // The destination's refusal happens on the proxy's side, so it comes back as a SOCKS reply and
  // is reported as ProxyError, not as a failure to reach the proxy itself.
  EXPECT_EQ(error_text<ProxyError>([&] { run_async(fetch_through(proxy, "127.0.0.1", closed, "/")); }),
            "SOCKS5 proxy error: Connection refused");
}

TEST(MySocksProxy, Socks5UserPasswordThroughMicrosocks) {
  REQUIRE_MICROSOCKS();
  HttpTestServer server(hello);
  MicrosocksProcess socks("alice", "s3cret");

  MySocksProxy good(SocksVersion::SOCKS5, "127.0.0.1", socks.port(), "alice", "s3cret");
  const std::string reply = run_async(fetch_through(good, "127.0.0.1", server.port(), "/auth"));
  EXPECT_NE(reply.find("hello /auth"), std::string::npos) << reply;

  MySocksProxy wrong(SocksVersion::SOCKS5, "127.0.0.1", socks.port(), "alice", "wrong");
  EXPECT_EQ(error_text<ProxyError>([&] { run_async(fetch_through(wrong, "127.0.0.1", server.port(), "/")); }),
            "SOCKS5 proxy authentication failed");

  // No password: no credentials are offered, and the proxy wants some.
  MySocksProxy none(SocksVersion::SOCKS5, "127.0.0.1", socks.port(), "alice", "");
  EXPECT_EQ(error_text<ProxyError>([&] { run_async(fetch_through(none, "127.0.0.1", server.port(), "/")); }),
            "SOCKS5 proxy requires authentication");
  // Only the request with the right password may reach the HTTP server; a count above one would
  // mean that a failed login still got a tunnel.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(MySocksProxy, Socks5SendsNamesAndLiteralsAsTheyAre) {
  HttpTestServer server(hello);
  // The fake proxy is given the HTTP server's port and relays there whatever destination is asked
  // for. That is why unresolvable names and unrelated addresses below still produce a reply.
  FakeSocksProxy fake(server.port());
  MySocksProxy proxy(SocksVersion::SOCKS5, "127.0.0.1", fake.port());
  // A name nobody but the proxy could resolve.
  std::string reply = run_async(fetch_through(proxy, "wallet-server.invalid", 50002, "/n"));
  EXPECT_NE(reply.find("hello /n"), std::string::npos);
  reply = run_async(fetch_through(proxy, "[::1]", 80, "/v6"));
  EXPECT_NE(reply.find("hello /v6"), std::string::npos);
  reply = run_async(fetch_through(proxy, "10.1.2.3", 8080, "/v4"));
  EXPECT_NE(reply.find("hello /v4"), std::string::npos);

  // The fetches ran one after another, so the records are in request order. The size is asserted
  // first because the indexing below would otherwise read past the end.
  const auto recs = fake.records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].version, 5);
  EXPECT_TRUE(recs[0].host_was_name);
  EXPECT_EQ(recs[0].host, "wallet-server.invalid");
  EXPECT_EQ(recs[0].port, 50002);
  EXPECT_FALSE(recs[1].host_was_name);
  // The brackets of "[::1]" are stripped and the rest is sent as an address, not as a name.
  EXPECT_EQ(recs[1].host, "::1");
  EXPECT_FALSE(recs[2].host_was_name);
  EXPECT_EQ(recs[2].host, "10.1.2.3");
  EXPECT_EQ(recs[2].port, 8080);
}

TEST(MySocksProxy, Socks4aHandsTheNameToTheProxy) {
  HttpTestServer server(hello);
  FakeSocksProxy fake(server.port());
  // User id: the user name, sent only when a password is set as well.
  MySocksProxy with_user(SocksVersion::SOCKS4A, "127.0.0.1", fake.port(), "alice", "pw");
  std::string reply = run_async(fetch_through(with_user, "peer.example.invalid", 9735, "/4a"));
  EXPECT_NE(reply.find("hello /4a"), std::string::npos) << reply;
  MySocksProxy anonymous(SocksVersion::SOCKS4A, "127.0.0.1", fake.port(), "alice", "");
  reply = run_async(fetch_through(anonymous, "127.0.0.1", 81, "/4"));
  EXPECT_NE(reply.find("hello /4"), std::string::npos) << reply;

  const auto recs = fake.records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].version, 4);
  EXPECT_TRUE(recs[0].host_was_name);
  EXPECT_EQ(recs[0].host, "peer.example.invalid");
  EXPECT_EQ(recs[0].port, 9735);
  EXPECT_EQ(recs[0].user_id, "alice");
  EXPECT_FALSE(recs[1].host_was_name);  // an IPv4 literal goes in the address field
  EXPECT_EQ(recs[1].host, "127.0.0.1");
  EXPECT_EQ(recs[1].user_id, "");

  // The SOCKS4 address field holds four bytes, so an IPv6 literal cannot be expressed and is
  // refused with its own message.
  EXPECT_EQ(error_text<ProxyError>([&] { run_async(fetch_through(anonymous, "::1", 80, "/")); }),
            "a SOCKS4 proxy cannot connect to an IPv6 address");
}

TEST(MySocksProxy, ReplyCodesBecomeMessages) {
  HttpTestServer server(hello);
  // The second argument is the reply code the fake proxy answers with. SOCKS5 and SOCKS4 number
  // their refusals differently, hence 0x02 here and 0x5B below.
  FakeSocksProxy refuse5(server.port(), 0x02);
  MySocksProxy p5(SocksVersion::SOCKS5, "127.0.0.1", refuse5.port());
  EXPECT_EQ(error_text<ProxyError>([&] { run_async(fetch_through(p5, "x.invalid", 1, "/")); }),
            "SOCKS5 proxy error: Connection not allowed by ruleset");
  FakeSocksProxy refuse4(server.port(), 0x5B);
  MySocksProxy p4(SocksVersion::SOCKS4A, "127.0.0.1", refuse4.port());
  EXPECT_EQ(error_text<ProxyError>([&] { run_async(fetch_through(p4, "x.invalid", 1, "/")); }),
            "SOCKS4 proxy error: Request rejected or failed");

  // Code 2 is left out because the exchange above covers it. Code 9 lies beyond the codes SOCKS5
  // defines and checks the fallback, which prints the value as two hex digits.
  const std::vector<std::pair<int, std::string>> codes5 = {
      {1, "General SOCKS server failure"}, {3, "Network unreachable"}, {4, "Host unreachable"},
      {5, "Connection refused"},           {6, "TTL expired"},          {7, "Command not supported"},
      {8, "Address type not supported"},   {9, "Unknown error (reply code 0x09)"}};
  for (const auto& [code, text] : codes5) EXPECT_EQ(socks5_reply_message(static_cast<std::uint8_t>(code)), text);
  EXPECT_EQ(socks4_reply_message(0x5C),
            "Request rejected because the SOCKS server cannot connect to identd on the client");
  EXPECT_EQ(socks4_reply_message(0x5D),
            "Request rejected because the client program and identd report different user-ids");
}

TEST(MySocksProxy, UnreachableSilentAndClosingProxies) {
  // Nothing listens.
  MySocksProxy nowhere(SocksVersion::SOCKS5, "127.0.0.1", unused_loopback_port());
  const std::string text = error_text<ProxyConnectionError>([&] { run_async(fetch_through(nowhere, "a", 1, "/")); });
  // The port is picked at run time, so the match stops at the colon before it.
  EXPECT_NE(text.find("Could not connect to proxy 127.0.0.1:"), std::string::npos) << text;
  EXPECT_NE(text.find("Connection refused"), std::string::npos) << text;

  // A proxy that accepts and never answers: the time limit ends it.
  HttpTestServer silent([](tcp::socket s) -> asio::awaitable<void> {
    // The coroutine owns the socket, so waiting here keeps the connection open without sending a
    // byte. The wait is far longer than the client's limit, so the client has to give up first.
    asio::steady_timer t(s.get_executor(), std::chrono::seconds(60));
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  });
  MySocksProxy slow(SocksVersion::SOCKS5, "127.0.0.1", silent.port());
  const auto start = std::chrono::steady_clock::now();
  // The lambda is a coroutine that reads its captures through the closure object. That temporary
  // lives until the full expression ends, which includes run_async; creating the awaitable in an
  // earlier statement would leave it dangling.
  EXPECT_THROW(run_async([&]() -> asio::awaitable<void> {
                 co_await slow.open_connection("a.invalid", 1, std::chrono::milliseconds(200));
               }()),
               ProxyTimeoutError);
  // Five seconds leaves slack for a slow machine over the 200 ms limit, yet is well below the
  // server's 60 second wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // A proxy that hangs up at once.
  HttpTestServer closing([](tcp::socket s) -> asio::awaitable<void> {
    s.close();
    co_return;
  });
  for (auto v : {SocksVersion::SOCKS5, SocksVersion::SOCKS4A}) {
    MySocksProxy p(v, "127.0.0.1", closing.port());
    const std::string t = error_text<ProxyError>([&] { run_async(fetch_through(p, "a.invalid", 1, "/")); });
    // Depending on timing, the hang-up can show as a clean end of stream or as a failed read or
    // write, so either kind of message is accepted.
    EXPECT_TRUE(t == "SOCKS5 proxy closed the connection during the handshake" ||
                t == "SOCKS4 proxy closed the connection during the handshake" ||
                t.find("proxy handshake failed") != std::string::npos)
        << t;
  }
}
