/*
 * Drives the HTTP client session against servers started inside the test on the loopback address.
 * Most tests use a handler that echoes the request, so the reply body shows what arrived; others
 * use a raw server that sends fixed bytes, to produce broken, endless or oversized replies. The
 * HTTPS tests share certificates made once for the suite, and the proxy tests place a SOCKS proxy
 * between the session and the server. Requests are coroutines run to their end by run_async, and
 * failures are checked by exception type and message text.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "core/http_session.h"
#include "tests/support/http_test_server.h"

using namespace vantorel;
using namespace vantorel::test;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Joins method, target and body with single blanks, so a request without a body is echoed with a
// blank at the end, as in "GET /by-ip ". The tests expect that blank.
TestHttpResponse echo_handler(const TestHttpRequest& req) {
  TestHttpResponse r;
  if (req.target == "/missing") {
    r.status = 404;
    r.body = "no such page";
    return r;
  }
  r.headers = {{"Content-Type", "text/plain"}, {"X-Test", "1"}};
  r.body = req.method + " " + req.target + " " + req.body;
  return r;
}

// Blocks until the request has finished, so a temporary session passed in lives long enough.
// Exceptions from the request reach the caller.
HttpResponse fetch(const HttpSession& s, const std::string& url) { return run_async(s.get(url)); }

// Only exceptions of type E are turned into text; another type passes through and fails the test.
// The fixed text at the end can't be mistaken for a real message, so a missing exception shows up
// in the comparison.
template <typename E>
std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "<no error>";
}

// A raw server that writes `reply` and closes (or keeps the connection).
HttpTestServer raw_reply_server(std::string reply, bool then_wait = false) {
  // The reply is captured by value because this function has returned long before a client
  // connects. The coroutine reads its captures through the lambda object, so that object must
  // outlive every connection it serves.
  return HttpTestServer([reply, then_wait](tcp::socket s) -> asio::awaitable<void> {
    // Errors are put here instead of being thrown, and are ignored: a client that gives up halfway
    // is expected in several tests.
    boost::system::error_code ec;
    std::array<char, 2048> buf;
    // A single read is enough, as the request is not looked at; it only makes the reply come after
    // the client has sent something.
    co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    co_await asio::async_write(s, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
    if (then_wait) {
      // Holds the socket open without sending more. The wait is much longer than the client's
      // limit in the tests, so it is the client that gives up; returning at once would close the
      // connection and cause a different error.
      asio::steady_timer t(s.get_executor(), std::chrono::seconds(60));
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  });
}

}  // namespace

TEST(HttpSession, ParseUrl) {
  struct Case {
    std::string url, scheme, host;
    int port;
    std::string target, host_header;
  };
  const std::vector<Case> good = {
      {"http://example.com", "http", "example.com", 80, "/", "example.com"},
      {"HTTPS://Example.com/a/b?c=d#frag", "https", "Example.com", 443, "/a/b?c=d", "Example.com"},
      {"http://127.0.0.1:8080/", "http", "127.0.0.1", 8080, "/", "127.0.0.1:8080"},
      {"https://[::1]:8443/x", "https", "::1", 8443, "/x", "[::1]:8443"},
      {"https://[2001:db8::1]/", "https", "2001:db8::1", 443, "/", "[2001:db8::1]"},
      {"http://h:/p", "http", "h", 80, "/p", "h"},
      {"http://h?q=1", "http", "h", 80, "/?q=1", "h"},
      {"https://h:443", "https", "h", 443, "/", "h"},
  };
  for (const auto& c : good) {
    const ParsedUrl u = parse_http_url(c.url);
    EXPECT_EQ(u.scheme, c.scheme) << c.url;
    EXPECT_EQ(u.host, c.host) << c.url;
    EXPECT_EQ(u.port, c.port) << c.url;
    EXPECT_EQ(u.target, c.target) << c.url;
    EXPECT_EQ(u.host_header(), c.host_header) << c.url;
  }
  // Ports must lie in 1 to 65535, so 0 and 65536 are the nearest bad values. Blanks, line breaks
  // and raw non-ASCII bytes are refused because the target is written into the request line, where
  // they would break its format. User names in the URL are refused as well.
  for (const std::string bad : {"", "example.com", "ftp://h/", "http://", "http:///x", "http://h:0/",
                                "http://h:65536/", "http://h:12a/", "http://user:pw@h/", "http://[::1/",
                                "http://[nothost]/", "http://a:b:c/", "http://h/a b", "http://h/\r\nX: y",
                                "http://h/\xc3\xa9"})
    EXPECT_THROW(parse_http_url(bad), ValueError) << bad;
}

TEST(HttpSession, PlainRequestsAndHeaders) {
  HttpTestServer server(echo_handler);
  HttpSession s = make_http_session();
  EXPECT_EQ(s.headers(), (HttpHeaders{{"User-Agent", "Vantorel"}}));
  EXPECT_EQ(s.timeout(), std::chrono::seconds(45));
  EXPECT_FALSE(s.has_proxy());

  HttpResponse r = fetch(s, server.url("/hello?x=1"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.reason, "OK");
  EXPECT_EQ(r.body, "GET /hello?x=1 ");
  // The server sent "X-Test", so this also shows that header lookup ignores case.
  EXPECT_EQ(r.header("x-test"), "1");
  EXPECT_EQ(r.header("content-type"), "text/plain");
  EXPECT_FALSE(r.header("X-Absent"));

  r = run_async(s.post(server.url("/submit"), "{\"a\": 1}", {{"Content-Type", "application/json"}}));
  EXPECT_EQ(r.body, "POST /submit {\"a\": 1}");
  // An extra header replaces the session's header of the same name.
  run_async(s.get(server.url("/ua"), {{"user-agent", "Other"}}));

  // A copy of what the server has recorded so far; later requests don't appear in it, hence the
  // second call further down.
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].header("User-Agent"), "Vantorel");
  EXPECT_EQ(reqs[0].header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_FALSE(reqs[0].header("Authorization"));
  // A GET without a body announces no length, while the POST below announces the 8 bytes of its
  // JSON text.
  EXPECT_FALSE(reqs[0].header("Content-Length"));
  EXPECT_EQ(reqs[1].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].header("Content-Length"), "8");
  EXPECT_EQ(reqs[2].header("User-Agent"), "Other");
  // Looking the header up can't show whether the old one was sent too, so both spellings are
  // counted in the raw list.
  int ua_count = 0;
  for (const auto& [k, v] : reqs[2].headers) ua_count += (k == "User-Agent" || k == "user-agent");
  EXPECT_EQ(ua_count, 1);

  // Session headers given explicitly replace the default set.
  HttpSession custom = make_http_session(json(), HttpHeaders{{"Accept", "application/json"}});
  fetch(custom, server.url("/c"));
  reqs = server.requests();
  // With its own header set the session doesn't add a User-Agent.
  EXPECT_FALSE(reqs.back().header("User-Agent"));
  EXPECT_EQ(reqs.back().header("Accept"), "application/json");

  // Status errors are replies, not failures.
  r = fetch(s, server.url("/missing"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "no such page");
  // The status becomes an exception only when the caller asks for it; until then the reply and its
  // body can be read as usual.
  EXPECT_EQ(error_text<HttpStatusError>([&] { r.raise_for_status(); }), "404, message='Not Found'");

  // Header injection is refused before anything is sent.
  EXPECT_THROW(run_async(s.get(server.url("/"), {{"X-A", "v\r\nX-B: w"}})), ValueError);
  EXPECT_THROW(run_async(s.get(server.url("/"), {{"Bad Name", "v"}})), ValueError);
  // The method is checked like the headers, as a blank in it would add a field to the request
  // line.
  EXPECT_THROW(run_async(s.request("GE T", server.url("/"))), ValueError);
}

TEST(HttpSession, BasicAuthentication) {
  EXPECT_EQ(basic_auth_header_value("user", "pass"), "Basic dXNlcjpwYXNz");
  EXPECT_EQ(basic_auth_header_value("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  // Even with both parts empty the colon between them is encoded.
  EXPECT_EQ(basic_auth_header_value("", ""), "Basic Og==");
  HttpTestServer server(echo_handler);
  HttpSession s = make_http_session();
  // The password contains a colon itself. It is sent unchanged, because the first colon is the one
  // that separates the name.
  s.set_basic_auth("user", "pa:ss");
  fetch(s, server.url("/"));
  EXPECT_EQ(server.requests().at(0).header("Authorization"), "Basic dXNlcjpwYTpzcw==");
}

TEST(HttpSession, ConnectionFailuresAndTimeOut) {
  HttpSession s = make_http_session();
  // Nothing listens on this port, so the system refuses the connection at once and no time limit
  // is involved.
  const std::string url = "http://127.0.0.1:" + std::to_string(unused_loopback_port()) + "/";
  try {
    fetch(s, url);
    FAIL() << "no error";
  } catch (const HttpConnectionError& e) {
    EXPECT_TRUE(e.connection_refused()) << e.what();
    // Only the start of the message is compared, since the port differs from run to run.
    EXPECT_NE(std::string(e.what()).find("Cannot connect to host 127.0.0.1:"), std::string::npos) << e.what();
  }

  // A server that never answers: the session's total time limit.
  HttpTestServer silent = raw_reply_server("", true);
  HttpSession quick = make_http_session(json(), std::nullopt, std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_text<HttpTimeoutError>([&] { fetch(quick, silent.url("/")); }), "HTTP request timed out");
  // Five seconds leaves room for a slow machine, yet is far below the default limit of 45 seconds
  // and the server's wait of 60, so passing means that the 300 ms limit ended the request.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // A server that sends headers and then trickles nothing more: the limit
  // covers the whole request, not each read.
  HttpTestServer stalling = raw_reply_server("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true);
  // The header promises 10 bytes but only 3 arrive, so the client is left waiting in the middle of
  // the body.
  EXPECT_THROW(fetch(quick, stalling.url("/")), HttpTimeoutError);
}

TEST(HttpSession, HostileRepliesAreBounded) {
  HttpSession s = make_http_session();
  {
    HttpTestServer big(echo_handler);
    // The echoed text "GET /a-long-target " has 19 bytes and so exceeds the limit of 10.
    s.set_max_body_size(10);
    EXPECT_EQ(error_text<HttpClientError>([&] { fetch(s, big.url("/a-long-target")); }),
              "HTTP response body too large");
    // The session is shared by the blocks below, so the normal limit has to be put back each time.
    s.set_max_body_size(kHttpMaxBodySize);
  }
  {
    // Chunked body beyond the limit.
    std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Chunk sizes are hexadecimal: "10" is 16 bytes, and four chunks make 64. No total is
    // announced, so the client can notice an oversized body only by counting what comes in; the
    // limit of 32 is passed with the third chunk.
    for (int i = 0; i < 4; ++i) chunked += "10\r\n0123456789abcdef\r\n";
    chunked += "0\r\n\r\n";
    HttpTestServer srv = raw_reply_server(chunked);
    // The same reply is accepted under the normal limit first, which shows that the later failure
    // comes from the size and not from the format.
    HttpResponse r = fetch(s, srv.url("/"));
    EXPECT_EQ(r.body.size(), 64u);
    s.set_max_body_size(32);
    EXPECT_EQ(error_text<HttpClientError>([&] { fetch(s, srv.url("/")); }), "HTTP response body too large");
    s.set_max_body_size(kHttpMaxBodySize);
  }
  {
    // The value alone is 10 bytes over the header limit, whatever the other lines add.
    std::string huge_header = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(kHttpMaxHeaderSize + 10, 'a') + "\r\n\r\n";
    HttpTestServer srv = raw_reply_server(huge_header);
    EXPECT_EQ(error_text<HttpClientError>([&] { fetch(s, srv.url("/")); }), "HTTP response header too large");
  }
  {
    HttpTestServer srv = raw_reply_server("SSH-2.0-OpenSSH\r\n\r\n");
    const std::string t = error_text<HttpClientError>([&] { fetch(s, srv.url("/")); });
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // message is left open.
    EXPECT_EQ(t.rfind("Malformed HTTP response", 0), 0u) << t;
  }
  {
    HttpTestServer srv = raw_reply_server("");
    // Closing without sending a byte has its own message and is not reported as a malformed reply.
    EXPECT_EQ(error_text<HttpClientError>([&] { fetch(s, srv.url("/")); }), "Server disconnected");
  }
  {
    // A body delimited by the end of the connection is complete.
    HttpTestServer srv = raw_reply_server("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end");
    // There is neither a length nor chunking here, so the closing connection is the only sign that
    // the body is complete and must not count as an error.
    EXPECT_EQ(fetch(s, srv.url("/")).body, "until the end");
  }
}

// Holds two separate test authorities and two server certificates, both signed by the first. That
// allows a wrong authority and a wrong host name to be tested apart from each other. The files are
// made once and shared, so tests must not change them.
class HttpsSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaves all the pointers null, which SetUp takes as the sign to skip each test.
    if (!have_program("openssl")) return;
    pki_ = new TestPki();
    // This certificate covers the name localhost and the loopback address; the next one covers
    // neither, only other.test.
    good_ = new auto(pki_->make_server_cert("localhost", "DNS:localhost,IP:127.0.0.1"));
    other_ = new auto(pki_->make_server_cert("other", "DNS:other.test"));
    other_pki_ = new TestPki();
  }
  static void TearDownTestSuite() {
    // Deleting a null pointer does nothing, so this also works when the setup returned early.
    delete good_;
    delete other_;
    delete pki_;
    delete other_pki_;
  }
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the bodies can use the pointers without
    // checking them.
    if (!pki_) GTEST_SKIP() << "the openssl command-line tool is missing";
  }
  static TlsFiles tls(const std::pair<std::filesystem::path, std::filesystem::path>& p) { return {p.first, p.second}; }
  // Returns a session that checks servers against the authority given here, so a test picks
  // success or failure by the one it passes.
  HttpSession session(const TestPki& ca) {
    HttpSession s = make_http_session();
    s.set_ca_file(ca.ca_cert().string());
    return s;
  }

  static TestPki* pki_;
  static TestPki* other_pki_;
  static std::pair<std::filesystem::path, std::filesystem::path>* good_;
  static std::pair<std::filesystem::path, std::filesystem::path>* other_;
};
TestPki* HttpsSession::pki_ = nullptr;
TestPki* HttpsSession::other_pki_ = nullptr;
std::pair<std::filesystem::path, std::filesystem::path>* HttpsSession::good_ = nullptr;
std::pair<std::filesystem::path, std::filesystem::path>* HttpsSession::other_ = nullptr;

TEST_F(HttpsSession, VerifiedAgainstTheGivenCa) {
  HttpTestServer server(echo_handler, tls(*good_));
  HttpSession s = session(*pki_);
  // An address and a name are matched against different entries of the certificate, so both forms
  // of the URL are tried.
  EXPECT_EQ(fetch(s, server.url("/by-ip")).body, "GET /by-ip ");
  EXPECT_EQ(fetch(s, server.url("/by-name", "localhost")).body, "GET /by-name ");
  EXPECT_EQ(run_async(s.post(server.url("/p"), "data")).body, "POST /p data");
}

TEST_F(HttpsSession, WrongCaFails) {
  HttpTestServer server(echo_handler, tls(*good_));
  const std::string t = error_text<HttpTlsError>([&] { fetch(session(*other_pki_), server.url("/")); });
  EXPECT_NE(t.find("certificate verify failed"), std::string::npos) << t;
  // The platform bundle does not know the test CA either.
  EXPECT_EQ(make_http_session().has_proxy(), false);
  EXPECT_THROW(fetch(make_http_session(), server.url("/")), HttpTlsError);
  // A CA file that does not exist.
  HttpSession missing = make_http_session();
  missing.set_ca_file((pki_->dir() / "absent.pem").string());
  // The missing file is reported by the request; setting the path above doesn't fail.
  const std::string m = error_text<HttpTlsError>([&] { fetch(missing, server.url("/")); });
  EXPECT_EQ(m.rfind("cannot load the CA bundle", 0), 0u) << m;
  // Verification fails during the handshake, so no request may have reached the server.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpsSession, WrongHostNameFails) {
  // Signed by the right CA, but for another name.
  HttpTestServer server(echo_handler, tls(*other_));
  HttpSession s = session(*pki_);
  // The URL holds the address here and the name localhost below. The certificate has neither, and
  // each case has its own message.
  std::string t = error_text<HttpTlsError>([&] { fetch(s, server.url("/")); });
  EXPECT_NE(t.find("IP address mismatch"), std::string::npos) << t;
  t = error_text<HttpTlsError>([&] { fetch(s, server.url("/", "localhost")); });
  EXPECT_NE(t.find("hostname mismatch"), std::string::npos) << t;
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpsSession, ThroughProxyNamesGoToTheProxy) {
  HttpTestServer server(echo_handler, tls(*other_));
  // The fake proxy sends each connection to this server's port whatever host and port were asked
  // for, so made-up names and port 8443 work in the URLs below.
  FakeSocksProxy fake(server.port());
  // The port is a string here and a number in the tests further down; the session takes both.
  json proxy{{"mode", "socks5"}, {"host", "127.0.0.1"}, {"port", std::to_string(fake.port())}};
  HttpSession s = make_http_session(proxy);
  s.set_ca_file(pki_->ca_cert().string());
  EXPECT_TRUE(s.has_proxy());
  // "other.test" resolves nowhere; only the proxy sees it, and TLS checks it.
  EXPECT_EQ(fetch(s, "https://other.test:8443/secure").body, "GET /secure ");
  const auto recs = fake.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].version, 5);
  // The client must hand over the name unresolved. Looking it up locally would fail for this host.
  EXPECT_TRUE(recs[0].host_was_name);
  EXPECT_EQ(recs[0].host, "other.test");
  EXPECT_EQ(recs[0].port, 8443);
  EXPECT_EQ(server.requests().at(0).header("Host"), "other.test:8443");
  // The wrong name through the proxy fails verification.
  EXPECT_THROW(fetch(s, "https://localhost:8443/"), HttpTlsError);
}

TEST(HttpSessionProxy, ModesAndFailures) {
  HttpTestServer server(echo_handler);
  FakeSocksProxy fake(server.port());
  // SOCKS5 for "socks5", SOCKS4a for any other mode.
  for (const std::string mode : {"socks5", "socks4", "http"}) {
    HttpSession s = make_http_session(json{{"mode", mode}, {"host", "127.0.0.1"}, {"port", fake.port()}});
    // Names under .invalid are reserved and never resolve, so a reply proves that the lookup was
    // left to the proxy. The mode in the path ties the reply to its own round.
    EXPECT_EQ(fetch(s, "http://only-the-proxy-knows.invalid/" + mode).body, "GET /" + mode + " ");
  }
  const auto recs = fake.records();
  ASSERT_EQ(recs.size(), 3u);
  // The records are in the order of the requests, so the indexes follow the list of modes above.
  EXPECT_EQ(recs[0].version, 5);
  EXPECT_EQ(recs[1].version, 4);
  EXPECT_EQ(recs[2].version, 4);
  for (const auto& r : recs) {
    EXPECT_TRUE(r.host_was_name);
    EXPECT_EQ(r.host, "only-the-proxy-knows.invalid");
    EXPECT_EQ(r.port, 80);
  }

  // A proxy that is not there, and one that refuses.
  HttpSession gone = make_http_session(json{{"mode", "socks5"}, {"host", "127.0.0.1"}, {"port", unused_loopback_port()}});
  std::string t = error_text<HttpConnectionError>([&] { fetch(gone, "http://x.invalid/"); });
  EXPECT_NE(t.find("through the proxy: Could not connect to proxy"), std::string::npos) << t;
  // The second argument makes the proxy answer with this SOCKS5 error code, which the client
  // reports as "Host unreachable" below.
  FakeSocksProxy refusing(server.port(), 0x04);
  HttpSession refused = make_http_session(json{{"mode", "socks5"}, {"host", "127.0.0.1"}, {"port", refusing.port()}});
  t = error_text<HttpConnectionError>([&] { fetch(refused, "http://x.invalid/"); });
  // The whole text can be compared here, as it holds no changing port and no message from the
  // system.
  EXPECT_EQ(t, "Cannot connect to host x.invalid:80 through the proxy: SOCKS5 proxy error: Host unreachable");
}

TEST(HttpSessionProxy, ThroughMicrosocksWithPassword) {
  // This test needs a real proxy program and is skipped where it isn't installed; the fake proxy
  // covers the other cases.
  if (!MicrosocksProcess::available())
    GTEST_SKIP() << "microsocks is not installed (" << MicrosocksProcess::kProgram << "); `make test` installs it";
  HttpTestServer server(echo_handler);
  MicrosocksProcess socks("bob", "hunter2");
  HttpSession s = make_http_session(
      json{{"mode", "socks5"}, {"host", "127.0.0.1"}, {"port", socks.port()}, {"user", "bob"}, {"password", "hunter2"}});
  // A real proxy connects to the host it is given, so the URL has to hold the server's true
  // address, not an invented name.
  EXPECT_EQ(fetch(s, server.url("/via-microsocks")).body, "GET /via-microsocks ");
  HttpSession bad = make_http_session(
      json{{"mode", "socks5"}, {"host", "127.0.0.1"}, {"port", socks.port()}, {"user", "bob"}, {"password", "x"}});
  // A rejected password counts as a failed connection, because the proxy turns the client away
  // before the server is reached.
  const std::string t = error_text<HttpConnectionError>([&] { fetch(bad, server.url("/")); });
  EXPECT_NE(t.find("SOCKS5 proxy authentication failed"), std::string::npos) << t;
}
