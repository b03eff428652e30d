// Server addresses, time-outs, reply validators, framing, and the
// notification session against a real newline-JSON-RPC server on loopback
// (plain TCP and TLS with certificates made here with OpenSSL).
#include "network/interface_base.h"

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "core/asyncio.h"
#include "core/json.h"
#include "core/simple_config.h"
#include "core/socks.h"
#include "tests/support/test_cert.h"
#include "tests/support/http_test_server.h"
#include "tests/support/test_util.h"

namespace vantorel {
namespace {

namespace ssl = boost::asio::ssl;
using boost::asio::ip::tcp;
using test::run_async;
using test_support::LogCapture;
using test_support::TempDir;

// "<kind>: <text>" of the error that `f` raises.
template <typename F>
std::string error_text(F&& f) {
  // The project's own errors are caught first, so their kind leads the text and a test can check
  // type and message in one comparison, as in "ValueError: host must not be empty". Other standard
  // exceptions and a quiet return give a text in angle brackets, which fails the comparison and
  // shows in the report what happened instead.
  try {
    f();
  } catch (const VantorelError& e) {
    return std::string(e.kind()) + ": " + e.what();
  } catch (const std::exception& e) {
    return std::string("<other exception: ") + e.what() + ">";
  }
  return "<no exception>";
}

// ---------------------------------------------------------------------------
// ServerAddr

struct GoodAddr {
  // The input for from_str(); the remaining fields are what the parsed address must give back.
  const char* text;
  const char* host;
  int port;
  const char* protocol;
  // The canonical form, which may differ from the input: IPv6 hosts gain brackets and are
  // compressed and lower-cased, so "[0:0:0::1]:1:s" becomes "[::1]:1:s".
  const char* text_form;
  // The short form leaves out the protocol when it is "s" and keeps ":t", because "s" is what
  // inference fills in when the protocol is missing. That is what lets it be turned back into the
  // same address.
  const char* friendly;
};

TEST(ServerAddr, FromStrGoodInputs) {
  const GoodAddr cases[] = {
      {"h:50002:s", "h", 50002, "s", "h:50002:s", "h:50002"},
      {"[::1]:50002:t", "::1", 50002, "t", "[::1]:50002:t", "[::1]:50002:t"},
      {"[::1]:50002:s", "::1", 50002, "s", "[::1]:50002:s", "[::1]:50002"},
      {"::1:50002:t", "::1", 50002, "t", "[::1]:50002:t", "[::1]:50002:t"},
      {"[0:0:0::1]:1:s", "::1", 1, "s", "[::1]:1:s", "[::1]:1"},
      {"[2001:DB8::A]:65535:t", "2001:db8::a", 65535, "t", "[2001:db8::a]:65535:t", "[2001:db8::a]:65535:t"},
      {"1.2.3.4:110:t", "1.2.3.4", 110, "t", "1.2.3.4:110:t", "1.2.3.4:110:t"},
      {"electrum.example.com:50001:t", "electrum.example.com", 50001, "t", "electrum.example.com:50001:t",
       "electrum.example.com:50001:t"},
      {"abcdefghij234567.onion:50002:s", "abcdefghij234567.onion", 50002, "s", "abcdefghij234567.onion:50002:s",
       "abcdefghij234567.onion:50002"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const ServerAddr a = ServerAddr::from_str(c.text);
    EXPECT_EQ(a.host(), c.host);
    EXPECT_EQ(a.port(), c.port);
    EXPECT_EQ(a.protocol(), c.protocol);
    EXPECT_EQ(a.to_str(), c.text_form);
    EXPECT_EQ(a.to_json(), c.text_form);
    EXPECT_EQ(a.to_friendly_name(), c.friendly);
    // The text form parses back to the same address.
    EXPECT_EQ(ServerAddr::from_str(a.to_str()), a);
    // The friendly name round-trips through inference.
    const auto back = ServerAddr::from_str_with_inference(a.to_friendly_name());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, a);
    // The implicit conversion to json has to give the same plain string as to_json(), not an
    // object with host and port members.
    json j = a;
    EXPECT_EQ(j, json(c.text_form));
  }
}

TEST(ServerAddr, FromStrBadInputsHaveExactTexts) {
  // Each text is compared whole, so the rows also fix which check speaks first. An empty last part
  // ("h:50002:") is a bad protocol, while a missing one ("h:50002") is a bad shape. The offending
  // port is quoted as it was typed, even when it is not a number.
  const std::pair<const char*, const char*> cases[] = {
      {"h:50002:x", "invalid network protocol: x"},
      {"h:50002:", "invalid network protocol: "},
      {"h:50002:S", "invalid network protocol: S"},
      {":50002:s", "host must not be empty"},
      {"h:0:s", "cannot construct ServerAddr: invalid host or port (host=h, port=0)"},
      {"h:65536:s", "cannot construct ServerAddr: invalid host or port (host=h, port=65536)"},
      {"h:abc:s", "cannot construct ServerAddr: invalid host or port (host=h, port=abc)"},
      {"h:-1:s", "cannot construct ServerAddr: invalid host or port (host=h, port=-1)"},
      {"h::s", "cannot construct ServerAddr: invalid host or port (host=h, port=)"},
      {"bad host:1:s", "cannot construct ServerAddr: invalid host or port (host=bad host, port=1)"},
      {"[::1:1:s", "cannot construct ServerAddr: invalid host or port (host=[::1, port=1)"},
      {"-bad.example:1:s", "cannot construct ServerAddr: invalid host or port (host=-bad.example, port=1)"},
      // The host is checked before the protocol.
      {"bad host:1:x", "cannot construct ServerAddr: invalid host or port (host=bad host, port=1)"},
      {"h:50002", "cannot construct ServerAddr: expected host:port:protocol, got 'h:50002'"},
      {"h", "cannot construct ServerAddr: expected host:port:protocol, got 'h'"},
      {"", "cannot construct ServerAddr: expected host:port:protocol, got ''"},
      {"[::1]:50002", "cannot construct ServerAddr: expected host:port:protocol, got '[::1]:50002'"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(error_text([&] { ServerAddr::from_str(text); }), std::string("ValueError: ") + expected);
  }
}

TEST(ServerAddr, Constructor) {
  // The brackets belong to the text form: the constructor strips them from the host, and
  // net_addr_str() puts them back so that the port can be told from the address.
  const ServerAddr bracketed("[::1]", 50002, std::string("t"));
  EXPECT_EQ(bracketed.host(), "::1");
  EXPECT_EQ(bracketed.net_addr_str(), "[::1]:50002");
  // The port may come as a number or as text, and the protocol may be left out. The comparison two
  // lines on pins the preferred protocol to "s".
  const ServerAddr text_port("h", std::string_view("50002"));
  EXPECT_EQ(text_port.port(), 50002);
  EXPECT_EQ(text_port.protocol(), PREFERRED_NETWORK_PROTOCOL);
  EXPECT_EQ(text_port, ServerAddr("h", 50002, std::string("s")));
  EXPECT_EQ(error_text([] { ServerAddr("", 1); }), "ValueError: host must not be empty");
  EXPECT_EQ(error_text([] { ServerAddr("h", 70000); }),
            "ValueError: cannot construct ServerAddr: invalid host or port (host=h, port=70000)");
  // A text port is taken strictly: the leading space is not trimmed, and it shows up in the
  // message.
  EXPECT_EQ(error_text([] { ServerAddr("h", std::string_view(" 1")); }),
            "ValueError: cannot construct ServerAddr: invalid host or port (host=h, port= 1)");
  EXPECT_EQ(error_text([] { ServerAddr("h", 1, std::string("u")); }), "ValueError: invalid network protocol: u");
}

TEST(ServerAddr, FromStrWithInference) {
  // Text without a port gives an empty result instead of an error. Once a port or protocol is
  // given but wrong, as in "h:port" or "h:50002:x" below, the same call throws, so callers have to
  // handle both outcomes.
  EXPECT_FALSE(ServerAddr::from_str_with_inference("").has_value());
  EXPECT_FALSE(ServerAddr::from_str_with_inference("h").has_value());
  EXPECT_FALSE(ServerAddr::from_str_with_inference("[::1]").has_value());
  const std::pair<const char*, const char*> inferred[] = {
      {"h:50002", "h:50002:s"},
      {"[::1]:50002", "[::1]:50002:s"},
      {"h:50001:t", "h:50001:t"},
      {"h:50002:s", "h:50002:s"},
  };
  for (const auto& [text, expected] : inferred) {
    SCOPED_TRACE(text);
    const auto a = ServerAddr::from_str_with_inference(text);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->to_str(), expected);
  }
  EXPECT_EQ(error_text([] { ServerAddr::from_str_with_inference("h:50002:x"); }),
            "ValueError: invalid network protocol: x");
  EXPECT_EQ(error_text([] { ServerAddr::from_str_with_inference("h:port"); }),
            "ValueError: cannot construct ServerAddr: invalid host or port (host=h, port=port)");
}

TEST(ServerAddr, EqualityHashingAndOrdering) {
  const ServerAddr s("h", 50002, std::string("s"));
  const ServerAddr t("h", 50002, std::string("t"));
  EXPECT_NE(s, t);
  // Different values may in general share a hash, so this holds for these two addresses rather
  // than by contract. It fails if the protocol is left out of the hash.
  EXPECT_NE(std::hash<ServerAddr>()(s), std::hash<ServerAddr>()(t));
  EXPECT_EQ(std::hash<ServerAddr>()(s), std::hash<ServerAddr>()(ServerAddr::from_str("h:50002:s")));
  // Three entries go in, but the parsed "h:50002:s" equals s, so two remain.
  std::unordered_set<ServerAddr> set{s, t, ServerAddr::from_str("h:50002:s")};
  EXPECT_EQ(set.size(), 2u);
  // std::map uses the ordering, not the hash. If the ordering ignored the protocol, s and t would
  // collapse into one entry and the lookup below could not find 2.
  std::map<ServerAddr, int> table{{s, 1}, {t, 2}};
  EXPECT_EQ(table.at(ServerAddr::from_str("h:50002:t")), 2);
  EXPECT_NE(ServerAddr("h", 1), ServerAddr("h", 2));
  EXPECT_NE(ServerAddr("h", 1), ServerAddr("g", 1));
}

// ---------------------------------------------------------------------------
// Time-outs

TEST(NetworkTimeout, ClassesAndColumns) {
  // Checked at compile time: code that accepts the generic class of time-outs must accept the
  // urgent one too.
  static_assert(std::is_base_of_v<NetworkTimeout::Generic, NetworkTimeout::Urgent>);
  struct Case {
    bool oneserver, auto_connect, proxy;
    int generic, urgent;
  };
  // oneserver matters only while auto_connect is off: then the times are 600 and 60 seconds, proxy
  // or not. With auto_connect on, the same flag changes nothing and the proxy decides: 45 and 20
  // with one, 30 and 10 without.
  const Case cases[] = {
      {true, false, false, 600, 60}, {true, false, true, 600, 60}, {false, false, true, 45, 20},
      {true, true, true, 45, 20},    {false, true, false, 30, 10}, {true, true, false, 30, 10},
  };
  for (const auto& c : cases) {
    const auto col = NetworkTimeout::column_for(c.oneserver, c.auto_connect, c.proxy);
    EXPECT_EQ(NetworkTimeout::seconds(NetworkTimeout::Class::Generic, col), c.generic);
    EXPECT_EQ(NetworkTimeout::seconds(NetworkTimeout::Class::Urgent, col), c.urgent);
  }
}

// ---------------------------------------------------------------------------
// Validators and exceptions

TEST(ReplyValidators, PassAndRefuseWithExactTexts) {
  using Validator = std::function<void(const json&)>;
  // One validator with values it must let through and values it must refuse, each refusal paired
  // with its full error text.
  struct Case {
    const char* name;
    Validator check;
    std::vector<json> pass;
    std::vector<std::pair<json, std::string>> refuse;
  };
  // h63 is one digit short of a 256-bit hash in hex and h64 is exactly right; the rows below build
  // their near misses from these two.
  const std::string h63(63, 'a'), h64(64, 'a');
  // The refusal texts show the value in Python notation: None, True, single quotes, and 1000.0 for
  // 1e3. The type counts as much as the value: "5" is no number, true is no integer, and 5.0 is no
  // integer although it is whole. 18446744073709551615 is the largest unsigned 64-bit value, so a
  // check that went through a signed integer would wrongly see it as negative.
  const Case cases[] = {
      {"assert_non_negative_integer",
       assert_non_negative_integer,
       {json(0), json(5), json_decode("18446744073709551615")},
       {{json(-1), "-1 should be a non-negative integer"},
        {json("5"), "'5' should be a non-negative integer"},
        {json_decode("1.5"), "1.5 should be a non-negative integer"},
        {json(true), "True should be a non-negative integer"},
        {json(), "None should be a non-negative integer"}}},
      {"assert_integer",
       assert_integer,
       {json(-7), json(0), json(1) },
       {{json_decode("5.0"), "5.0 should be an integer"},
        {json_decode("1e3"), "1000.0 should be an integer"},
        {json("x"), "'x' should be an integer"},
        {json::array(), "[] should be an integer"}}},
      {"assert_int_or_float",
       assert_int_or_float,
       {json(-1), json_decode("-0.5"), json(2.5)},
       {{json("1"), "'1' should be int or float"}, {json(false), "False should be int or float"}}},
      {"assert_non_negative_int_or_float",
       assert_non_negative_int_or_float,
       {json(0), json_decode("0.0001"), json_decode("-0.0"), json(3.0)},
       {{json_decode("-0.5"), "-0.5 should be a non-negative int or float"},
        {json(-1), "-1 should be a non-negative int or float"},
        {json(-2.5), "-2.5 should be a non-negative int or float"},
        {json("0"), "'0' should be a non-negative int or float"}}},
      {"assert_hash256_str",
       assert_hash256_str,
       {json(h64), json(std::string(64, 'F'))},
       {{json(h63), "'" + h63 + "' should be a hash256 str"},
        {json(h64 + "a"), "'" + h64 + "a' should be a hash256 str"},
        {json(std::string(63, 'a') + "g"), "'" + std::string(63, 'a') + "g' should be a hash256 str"},
        {json(" " + std::string(62, 'a') + " a"), "' " + std::string(62, 'a') + " a' should be a hash256 str"},
        {json(5), "5 should be a hash256 str"}}},
      {"assert_hex_str",
       assert_hex_str,
       {json(""), json("00ff"), json("ABcd")},
       {{json("abc"), "'abc' should be a hex str"},
        {json("zz"), "'zz' should be a hex str"},
        {json(12), "12 should be a hex str"}}},
      {"assert_list_or_tuple",
       assert_list_or_tuple,
       {json::array(), json::array({1, "a"})},
       {{json::object({{"a", 1}}), "{'a': 1} should be a list or tuple"},
        {json("x"), "'x' should be a list or tuple"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& v : c.pass) EXPECT_NO_THROW(c.check(v)) << json_dumps(v);
    for (const auto& [v, text] : c.refuse) {
      try {
        c.check(v);
        // Without this line a validator that returns quietly would count as a pass. An exception
        // of another type is not caught here and fails the test by itself.
        ADD_FAILURE() << "passed: " << text;
      } catch (const RequestCorrupted& e) {
        EXPECT_EQ(std::string(e.what()), text);
      }
    }
  }
}

TEST(ReplyValidators, DictContainsField) {
  const json d = json_decode(R"({"height": 5, "hex": "00"})");
  // On success the check hands back the field's value, so a caller can test and read in one step.
  EXPECT_EQ(assert_dict_contains_field(d, "height"), json(5));
  EXPECT_EQ(error_text([&] { assert_dict_contains_field(d, "count"); }),
            "RequestCorrupted: {'height': 5, 'hex': '00'} required field 'count' missing from dict");
  EXPECT_EQ(error_text([] { assert_dict_contains_field(json::array({1}), "a"); }),
            "RequestCorrupted: [1] should be a dict");
  // A null reply is refused as "not a dict" before the field is looked for.
  EXPECT_EQ(error_text([] { assert_dict_contains_field(json(), "a"); }), "RequestCorrupted: None should be a dict");
}

TEST(NetworkExceptions, HierarchyAndTexts) {
  const RequestTimedOut t("request timed out: server.ping [] (id: 3)");
  // what() is a fixed sentence, the same for every request, while the method, parameters and id
  // are kept apart in detail().
  EXPECT_EQ(std::string(t.what()), "Network request timed out.");
  EXPECT_EQ(t.detail(), "request timed out: server.ping [] (id: 3)");
  EXPECT_EQ(t.log_level(), LogLevel::INFO);
  // A time-out counts as a graceful disconnect and as a network exception, so handlers for either
  // base catch it. Changing its bases would change which handlers run.
  EXPECT_NE(dynamic_cast<const GracefulDisconnect*>(&t), nullptr);
  EXPECT_NE(dynamic_cast<const NetworkException*>(&t), nullptr);
  const GracefulDisconnect g("bye", LogLevel::WARNING);
  EXPECT_EQ(g.log_level(), LogLevel::WARNING);
  const RequestCorrupted rc("x");
  // A corrupted reply is deliberately outside the NetworkException family: a handler for that
  // family does not catch it. The question is put through the common base, so the object's real
  // type answers it.
  EXPECT_EQ(dynamic_cast<const NetworkException*>(static_cast<const VantorelError*>(&rc)), nullptr);
  // ConnectError classifies itself by the exception it wraps. A runtime_error is no TLS error. A
  // TlsHandshakeError is one, and its second argument tells the two kinds apart: with 18 it is a
  // certificate verification failure, with 0 it is not.
  const ConnectError plain("refused", std::make_exception_ptr(std::runtime_error("x")));
  EXPECT_FALSE(plain.is_tls_error());
  const ConnectError cert("tls", std::make_exception_ptr(TlsHandshakeError("bad", 18, {})));
  EXPECT_TRUE(cert.is_tls_error());
  EXPECT_TRUE(cert.is_certificate_verification_failure());
  const ConnectError other_tls("tls", std::make_exception_ptr(TlsHandshakeError("alert", 0, {})));
  EXPECT_TRUE(other_tls.is_tls_error());
  EXPECT_FALSE(other_tls.is_certificate_verification_failure());
}

// ---------------------------------------------------------------------------
// Framing and parsing

TEST(LineFramer, SplitsLinesAndEnforcesTheLimit) {
  // The limit is five bytes for a line without its newline.
  LineFramer f(5);
  EXPECT_EQ(f.feed("ab"), std::vector<std::string>{});
  // The "ab" kept from the call before is joined with "c" to give "abc". "de" and the empty line
  // follow, and "fghij", which has no newline yet, stays behind as the five pending bytes.
  EXPECT_EQ(f.feed("c\nde\n\nfghij"), (std::vector<std::string>{"abc", "de", ""}));
  EXPECT_EQ(f.pending(), 5u);
  EXPECT_EQ(f.feed("\n"), std::vector<std::string>{"fghij"});  // exactly the limit passes
  // No newline is needed to fail: the sixth pending byte is enough. So a peer that never ends its
  // line cannot make the buffer grow without bound.
  EXPECT_THROW(f.feed("123456"), FrameTooLarge);                  // one more fails at once
  // The failure is final even though a lone newline would fit, because the framer no longer knows
  // where the next line starts.
  EXPECT_THROW(f.feed("\n"), FrameTooLarge);                      // and stays failed
  LineFramer g(5);
  g.feed("123");
  EXPECT_THROW(g.feed("456\n"), FrameTooLarge);  // a line split across reads counts whole
}

TEST(ParseIncomingMessage, Classifies) {
  using K = IncomingMessage::Kind;
  auto r = parse_incoming_message(R"({"jsonrpc":"2.0","id":3,"result":{"a":1.10}})");
  ASSERT_EQ(r.kind, K::response);
  EXPECT_EQ(*r.id, 3);
  // A number with a fraction is printed as a quoted string with its digits intact. Read as a
  // double it would come out as 1.1 and lose the final zero.
  EXPECT_EQ(json_dumps(*r.result), R"({"a": "1.10"})");  // exact decimal kept
  auto e = parse_incoming_message(R"({"id":4,"error":{"code":-32601,"message":"unknown method"}})");
  ASSERT_EQ(e.kind, K::response);
  ASSERT_TRUE(e.error.has_value());
  EXPECT_EQ(e.error->code(), JSONRPC_METHOD_NOT_FOUND);
  EXPECT_EQ(e.error->message(), "unknown method");
  // Some servers send both members. An "error" of null means there was no error, so this is a
  // successful reply.
  auto null_result = parse_incoming_message(R"({"id":5,"result":null,"error":null})");
  ASSERT_EQ(null_result.kind, K::response);
  // The optional is filled and holds JSON null, which is not the same as having no result. The
  // dereference relies on that.
  EXPECT_TRUE(null_result.result->is_null());
  auto n = parse_incoming_message(R"({"jsonrpc":"2.0","method":"blockchain.headers.subscribe","params":[{"height":1}]})");
  ASSERT_EQ(n.kind, K::notification);
  EXPECT_EQ(n.method, "blockchain.headers.subscribe");
  EXPECT_EQ(n.params->size(), 1u);
  // An id together with a method makes a request; a method without an id, as just above, makes a
  // notification.
  auto q = parse_incoming_message(R"({"id":9,"method":"server.version","params":[]})");
  EXPECT_EQ(q.kind, K::request);
  // Bad input is reported through the kind and a non-empty problem text, not by throwing. The rows
  // include a batch array, an id with neither result nor error, ids that are a string or a
  // fraction, a method that is not a string, and params given as an object instead of an array.
  for (const char* bad : {"not json", "[1,2]", "\"text\"", "{}", R"({"id":"1","result":1})", R"({"id":1})",
                          R"({"method":5})", R"({"method":"m","params":{"a":1}})", R"({"id":1.5,"result":1})"}) {
    SCOPED_TRACE(bad);
    const auto m = parse_incoming_message(bad);
    EXPECT_EQ(m.kind, K::invalid);
    EXPECT_FALSE(m.problem.empty());
  }
}

TEST(SubscriptionKey, SameCallSameKey) {
  const std::string sh(64, 'b');
  // The key depends on the content of the call, not on how the JSON value was built: one side is
  // made in code, the other is parsed from text.
  EXPECT_EQ(subscription_key("blockchain.scripthash.subscribe", json::array({sh})),
            subscription_key("blockchain.scripthash.subscribe", json_decode("[\"" + sh + "\"]")));
  EXPECT_NE(subscription_key("blockchain.scripthash.subscribe", json::array({sh})),
            subscription_key("blockchain.scripthash.subscribe", json::array({std::string(64, 'c')})));
  EXPECT_NE(subscription_key("a", json::array()), subscription_key("b", json::array()));
  // The order of members inside an object must not matter, or the same subscription written in two
  // ways would be sent to the server twice.
  EXPECT_EQ(subscription_key("m", json_decode(R"([{"b":1,"a":2}])")), subscription_key("m", json_decode(R"([{"a":2,"b":1}])")));
}

TEST(MaxIncomingMsgSize, FromConfiguration) {
  EXPECT_EQ(max_incoming_msg_size(nullptr), MAX_INCOMING_MSG_SIZE);
  TempDir dir;
  // The null in the first row stands for "option not set" and expects the default. Numbers may
  // also come as text, and a fraction is cut off, not rounded: 4000.9 gives 4000.
  const std::pair<json, std::size_t> good[] = {{json(), 1000000}, {json(2000), 2000}, {json("3000"), 3000},
                                               {json_decode("4000.9"), 4000}};
  for (const auto& [value, expected] : good) {
    json options{{"vantorel_path", dir.str()}};
    // The option is left out altogether for null, so the first row tests a missing key rather than
    // a key holding null.
    if (!value.is_null()) options["network_max_incoming_msg_size"] = value;
    SimpleConfig config(options);
    EXPECT_EQ(max_incoming_msg_size(&config), expected) << json_dumps(value);
  }
  // An unusable setting raises ValueError instead of quietly falling back to the default, so a
  // mistake in the configuration is noticed.
  for (const json& bad : {json("abc"), json(0), json(-5), json::array()}) {
    SimpleConfig config(json{{"vantorel_path", dir.str()}, {"network_max_incoming_msg_size", bad}});
    EXPECT_THROW(max_incoming_msg_size(&config), ValueError) << json_dumps(bad);
  }
}

// ---------------------------------------------------------------------------
// A newline-JSON-RPC server on loopback.  Each connection is served by its
// own thread with blocking reads and writes; the handler answers each
// request line as it likes through the connection.

using test_support::make_test_certificate;
using TestCert = test_support::TestCertificate;

// The port is open as soon as the constructor returns, so a client may connect at once. One thread
// accepts and hands each socket to a new thread, which reads lines, records them and calls the
// handler. The handler therefore runs on connection threads, and with several clients it can run
// on several of them at once. The destructor wakes and joins every thread.
class RpcTestServer {
 public:
  // What a handler sees of a connection. The base class hides whether bytes go out over plain TCP
  // or TLS, so one handler serves both.
  class Conn {
   public:
    virtual ~Conn() = default;
    virtual void send_line(const std::string& line) = 0;
    virtual void close() = 0;
    // ordered_json keeps the members in the order written here, where the plain json type would
    // sort them by name.
    void reply(const json& id, const json& result) {
      send_line(nlohmann::ordered_json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}.dump());
    }
    void notify(const std::string& method, const json& params) {
      send_line(nlohmann::ordered_json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}}.dump());
    }
  };
  using Handler = std::function<void(Conn&, const nlohmann::ordered_json& request)>;

  // Without a certificate the server speaks plain TCP. The certificate is read during construction
  // and the pointer is not kept, so it need not outlive this call.
  explicit RpcTestServer(Handler handler, const TestCert* cert = nullptr) : handler_(std::move(handler)) {
    if (cert) {
      tls_ = std::make_unique<ssl::context>(ssl::context::tls_server);
      tls_->use_certificate_chain(boost::asio::buffer(cert->cert_pem));
      tls_->use_private_key(boost::asio::buffer(cert->key_pem), ssl::context::pem);
    }
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    // Port 0 lets the system pick a free port, so test runs side by side do not collide. The real
    // number can be read only after the bind.
    acceptor_.bind(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Started last, when the members are built and the acceptor is listening, because the thread
    // uses them straight away.
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~RpcTestServer() {
    // Set before the shutdown, so that the accepting thread finds the flag raised when it wakes
    // and leaves its loop.
    stopping_ = true;
    boost::system::error_code ec;
    // The shutdown wakes the accepting thread; the acceptor is closed only
    // once that thread is done with it.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    // After this join nothing adds to sockets_ or threads_ any more, so the steps below see the
    // complete lists.
    accept_thread_.join();
    acceptor_.close(ec);
    {
      // The lock is held only for this block. Each connection thread takes the same mutex at the
      // end of serve(), so keeping it during the joins below would deadlock.
      std::lock_guard lock(mutex_);
      // Shutting down a socket ends the blocking read its thread sits in. Without this an idle
      // connection would keep the join waiting for ever.
      for (auto* s : sockets_) s->shutdown(tcp::socket::shutdown_both, ec);
    }
    for (auto& t : threads_) t.join();
  }
  std::uint16_t port() const { return port_; }
  // Returns a copy made under the lock, so the caller can walk through it while connections are
  // still adding requests.
  std::vector<nlohmann::ordered_json> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t count(const std::string& method) const {
    std::size_t n = 0;
    for (const auto& r : requests())
      if (r.value("method", "") == method) ++n;
    return n;
  }

 private:
  // For plain TCP both references name the same socket. For TLS the stream does the writing and
  // the socket underneath is what gets shut down. Both belong to serve(), which outlives this
  // object.
  template <typename Stream>
  class StreamConn : public Conn {
   public:
    StreamConn(Stream& s, tcp::socket& sock) : stream_(s), sock_(sock) {}
    void send_line(const std::string& line) override {
      boost::system::error_code ec;
      // A write error is ignored on purpose: the client may have gone already, and the next read
      // in serve_stream() then ends the connection.
      boost::asio::write(stream_, boost::asio::buffer(line + "\n"), ec);
    }
    void close() override {
      boost::system::error_code ec;
      // Shuts down the TCP socket directly, without a TLS goodbye, so the client sees the
      // connection break off in both transports.
      sock_.shutdown(tcp::socket::shutdown_both, ec);
      closed = true;
    }
    // Tells the loop in serve_stream() to stop once the handler returns.
    bool closed = false;

   private:
    Stream& stream_;
    tcp::socket& sock_;
  };

  void accept_loop() {
    for (;;) {
      auto sock = std::make_unique<tcp::socket>(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(*sock, ec);
      // Waking up for the destructor and a real accept error end the loop in the same way.
      if (ec || stopping_) return;
      std::lock_guard lock(mutex_);
      // The raw pointer has to be taken before the next line moves the socket into its thread. The
      // list lets the destructor reach sockets that it does not own.
      sockets_.push_back(sock.get());
      threads_.emplace_back([this, s = std::move(sock)]() mutable { serve(std::move(s)); });
    }
  }

  // Serves one connection until it breaks, sends something other than a JSON object, or is closed
  // by the handler. Requests on one connection are handled strictly one after another.
  template <typename Stream>
  void serve_stream(Stream& stream, tcp::socket& sock) {
    StreamConn<Stream> conn(stream, sock);
    std::string buffer;
    boost::system::error_code ec;
    while (!conn.closed) {
      // read_until() returns the length up to and including the newline, but may have read
      // further. With {"a":1} and a newline in front, n is 8: the line is the first 7 characters,
      // 8 are erased, and the start of the next request stays in the buffer.
      const std::size_t n = boost::asio::read_until(stream, boost::asio::dynamic_buffer(buffer), '\n', ec);
      if (ec) return;
      const std::string line = buffer.substr(0, n - 1);
      buffer.erase(0, n);
      // With exceptions switched off, unreadable text gives a discarded value, which is not an
      // object and so takes the exit below.
      auto req = nlohmann::ordered_json::parse(line, nullptr, false);
      if (!req.is_object()) return;  // not our protocol: hang up
      {
        // Recorded before the handler answers, so a client that has its reply is sure to find the
        // request in requests(). The lock ends with this block, so a handler stuck in a blocking
        // write does not hold up the other threads.
        std::lock_guard lock(mutex_);
        requests_.push_back(req);
      }
      handler_(conn, req);
    }
  }

  void serve(std::unique_ptr<tcp::socket> sock) {
    if (tls_) {
      // The TLS stream only refers to the socket, which therefore outlives it and can be shut down
      // by the destructor during a handshake or a read.
      ssl::stream<tcp::socket&> stream(*sock, *tls_);
      boost::system::error_code ec;
      stream.handshake(ssl::stream_base::server, ec);
      // A failed handshake is expected in the certificate tests. It skips the serving but still
      // runs the clean-up below.
      if (!ec) serve_stream(stream, *sock);
    } else {
      serve_stream(*sock, *sock);
    }
    std::lock_guard lock(mutex_);
    // Taken off the list under the lock and before it is closed, so the destructor never shuts
    // down a socket that is already closed.
    std::erase(sockets_, sock.get());
    boost::system::error_code ec;
    sock->close(ec);
    // The closed socket is parked here until the server itself goes.
    owned_.push_back(std::move(sock));
  }

  Handler handler_;
  std::unique_ptr<ssl::context> tls_;
  // Nothing runs this context, since accepts, reads and writes are all blocking. It is declared
  // before the acceptor and the parked sockets, so it is destroyed after them, as they need it to.
  boost::asio::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  // Guards the socket lists and the recorded requests, and threads_ while connections are being
  // accepted. It is mutable so that requests() can be const.
  mutable std::mutex mutex_;
  std::vector<tcp::socket*> sockets_;
  std::vector<std::unique_ptr<tcp::socket>> owned_;
  std::vector<std::thread> threads_;
  std::vector<nlohmann::ordered_json> requests_;
};

// The behaviour every test server shares:
//   server.version      -> ["TestServer 1.0", "1.4"]
//   echo [x]            -> x
//   test.notify [m, args...] -> a notification (m, args) first, then true
//   test.request        -> a request from the server, then true
//   test.error          -> error {"code": 1, "message": "bad thing"}
//   test.big [n]        -> a reply line of exactly n bytes
//   test.silent         -> no reply
//   test.hangup         -> the server closes the connection
//   test.hold [k]       -> held; when two are held, answered in reverse order
//   test.stale [n]      -> n replies to ids nobody asked with, then true
//   test.statuses [m, key, n] -> n notifications (m, [key, "s<i>"]), then true
//   anything else subscribed (*.subscribe) -> "status-<first param or 'none'>"
RpcTestServer::Handler standard_handler() {
  // The handler is a copyable std::function, so the held requests sit behind a shared pointer and
  // every copy sees the same list. No lock protects that list, so tests must send test.hold over
  // one connection at a time.
  auto held = std::make_shared<std::vector<nlohmann::ordered_json>>();
  return [held](RpcTestServer::Conn& c, const nlohmann::ordered_json& req) {
    const std::string method = req.value("method", "");
    // Indexing a const object needs the key to be there, so every request sent to this handler
    // must carry an id.
    const auto& id = req["id"];
    const auto params = req.value("params", nlohmann::ordered_json::array());
    if (method == "server.version") {
      c.reply(id, {"TestServer 1.0", "1.4"});
    } else if (method == "echo") {
      c.reply(id, params.at(0));
    } else if (method == "test.notify") {
      nlohmann::ordered_json args = params;
      args.erase(args.begin());
      // The notification goes out before the reply on the same connection. Tests build on this
      // order: once send_request() returns, the notification has been dealt with and get_nowait()
      // can be called without waiting.
      c.notify(params.at(0).get<std::string>(), args);
      c.reply(id, true);
    } else if (method == "test.request") {
      // Having both an id and a method makes this a request in the client's eyes, not a
      // notification.
      c.send_line(R"({"jsonrpc":"2.0","id":99,"method":"client.hello","params":[]})");
      c.reply(id, true);
    } else if (method == "test.error") {
      c.send_line(nlohmann::ordered_json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", 1}, {"message", "bad thing"}}}}.dump());
    } else if (method == "test.big") {
      const std::size_t n = params.at(0).get<std::size_t>();
      const std::string head = R"({"jsonrpc":"2.0","id":)" + id.dump() + R"(,"result":")";
      const std::string tail = "\"}";
      // The padding fills the line up to n bytes, newline not counted. With id 1 the head is 34
      // bytes and the tail 2, so n = 200 leaves 164 letters. n must be at least head plus tail, or
      // the unsigned subtraction wraps round.
      c.send_line(head + std::string(n - head.size() - tail.size(), 'x') + tail);
    } else if (method == "test.stale") {
      const int n = params.at(0).get<int>();
      // Ids from 1000000 upwards are far above the small ones a test session hands out, so none of
      // these replies matches a waiting request.
      for (int i = 0; i < n; ++i) c.reply(1000000 + i, nullptr);
      c.reply(id, true);
    } else if (method == "test.statuses") {
      const int n = params.at(2).get<int>();
      for (int i = 0; i < n; ++i)
        c.notify(params.at(0).get<std::string>(), {params.at(1), "s" + std::to_string(i)});
      c.reply(id, true);
    } else if (method == "test.silent") {
    } else if (method == "test.hangup") {
      c.close();
    } else if (method == "test.hold") {
      // The first request gets no answer until a second arrives. A test must therefore send the
      // two side by side; awaiting the first alone would run into a time-out.
      held->push_back(req);
      if (held->size() == 2) {
        for (auto it = held->rbegin(); it != held->rend(); ++it) c.reply((*it)["id"], (*it)["params"].at(0));
        held->clear();
      }
    } else if (method.size() > 10 && method.ends_with(".subscribe")) {
      // dump() keeps the quotes around a string, so the status of key abc is status-"abc" with the
      // quotes inside. The tests spell that out in their expected values.
      c.reply(id, "status-" + (params.empty() ? std::string("none") : params.at(0).dump()));
    } else {
      c.send_line(nlohmann::ordered_json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32601}, {"message", "unknown method"}}}}.dump());
    }
  };
}

// The smallest interface a session can work with: a logger, a debug switch and an optional
// configuration. Only the pointer to the configuration is stored, so it must outlive this object.
class TestInterface : public SessionInterface {
 public:
  explicit TestInterface(const SimpleConfig* config = nullptr) : config_(config) {}
  const NamedLogger& session_logger() const override { return get_logger("network.test_interface"); }
  bool session_debug_enabled() const override { return debug; }
  const SimpleConfig* session_config() const override { return config_; }
  bool debug = false;

 private:
  const SimpleConfig* config_;
};

enum class Transport { plain, tls };

// One server and the options to reach it, over plain TCP or TLS.
struct Peer {
  // For TLS the server's own certificate is also written to a file, which options() then pins. The
  // certificate has to exist before the server is built, since the server reads it there.
  explicit Peer(Transport t) : transport(t) {
    if (t == Transport::tls) {
      cert = make_test_certificate("localhost");
      pem_path = dir / "pinned.pem";
      // The unnamed stream is flushed and closed at the end of this statement, so the file is
      // complete before anyone loads it.
      std::ofstream(pem_path) << cert.cert_pem;
    }
    server = std::make_unique<RpcTestServer>(standard_handler(), t == Transport::tls ? &cert : nullptr);
  }
  SessionConnectOptions options() const {
    SessionConnectOptions o;
    o.host = "127.0.0.1";
    o.port = server->port();
    o.connect_timeout = std::chrono::seconds(10);
    // Leaving ssl_context unset is what selects plain TCP.
    if (transport == Transport::tls) o.ssl_context = make_pinned_ssl_context(pem_path.string());
    return o;
  }
  Transport transport;
  TempDir dir;
  TestCert cert;
  std::filesystem::path pem_path;
  // Declared last and so destroyed first: its threads are joined while the rest of the peer still
  // exists.
  std::unique_ptr<RpcTestServer> server;
};

using SessionPtr = std::shared_ptr<NotificationSession>;

// A JSON array built without an initializer list: g++ 12 cannot keep an
// initializer list's array alive across a co_await in the same expression.
template <typename... A>
json arr(A&&... items) {
  // Pushing the items one by one keeps each as a single element whatever its shape. A braced list
  // of pairs could turn into an object instead.
  json j = json::array();
  (j.push_back(json(std::forward<A>(items))), ...);
  return j;
}
using boost::asio::awaitable;

// Every test of this fixture runs once per transport and each time gets its own server, so the
// recorded requests and the message ids come from that test alone.
class NotificationSessionTest : public ::testing::TestWithParam<Transport> {
 protected:
  NotificationSessionTest() : peer(GetParam()) {}
  Peer peer;
  TestInterface iface;

  // Runs `body` with a fresh session; fails the test if it takes more than 20 s.
  template <typename F>
  void with_session(F body) {
    auto opts = peer.options();
    const TestInterface* i = &iface;
    // Everything is passed as parameters, which a coroutine copies into its own frame. Captures
    // would stay in the closure object, and the coroutine would depend on that object living long
    // enough. The body is kept in the frame in the same way while it is awaited.
    run_async(
        [](SessionConnectOptions o, const TestInterface* i, F body) -> awaitable<void> {
          SessionPtr s = co_await NotificationSession::connect(std::move(o), i);
          co_await body(s);
          // Some bodies have closed the session already, or had it closed by an error; closing
          // again is allowed.
          co_await s->close();
        }(std::move(opts), i, std::move(body)),
        std::chrono::seconds(20));
  }
};

TEST_P(NotificationSessionTest, RequestsCarryJsonRpcAndIdsCountFromOne) {
  with_session([](SessionPtr s) -> awaitable<void> {
    // Reading the next id does not use it up: the first request below still goes out with id 1,
    // and after two requests the value is 3.
    EXPECT_EQ(s->next_message_id(), 1u);
    EXPECT_EQ(s->default_timeout(), 30.0);
    const json v = co_await s->send_request("server.version", arr("vantorel/4.0.9.3", "1.4"));
    EXPECT_EQ(v, json::array({"TestServer 1.0", "1.4"}));
    const json e = co_await s->send_request("echo", json_decode(R"([{"amount": 0.00010000, "n": 5}])"));
    // The reply's fraction arrives as an exact decimal (the test server's
    // reader shortens 0.00010000 to 0.0001).
    EXPECT_EQ(json_dumps(e), R"({"amount": "0.0001", "n": 5})");
    EXPECT_EQ(s->next_message_id(), 3u);
    EXPECT_EQ(s->remote_address(), "127.0.0.1");
  });
  const auto reqs = peer.server->requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Compared as text to fix the order of the members as well as their values: jsonrpc, method,
  // params, id.
  EXPECT_EQ(reqs[0].dump(), R"({"jsonrpc":"2.0","method":"server.version","params":["vantorel/4.0.9.3","1.4"],"id":1})");
  // Exact decimals travel as JSON numbers with their digits.
  EXPECT_EQ(reqs[1]["params"][0]["amount"].dump(), "0.0001");
  EXPECT_EQ(reqs[1]["id"], 2);
}

TEST_P(NotificationSessionTest, RepliesMatchedOutOfOrder) {
  using namespace boost::asio::experimental::awaitable_operators;
  with_session([](SessionPtr s) -> awaitable<void> {
    // Both requests must be on their way before either can finish, because the server holds the
    // first until the second arrives and then answers in reverse. If replies were matched by order
    // of arrival instead of by id, the two values would come back swapped.
    auto [first, second] =
        co_await (s->send_request("test.hold", arr("first")) && s->send_request("test.hold", arr("second")));
    EXPECT_EQ(first, json("first"));
    EXPECT_EQ(second, json("second"));
  });
  const auto reqs = peer.server->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[0]["id"], reqs[1]["id"]);
}

TEST_P(NotificationSessionTest, NotificationsReachTheirSubscriptions) {
  const std::string sh1(64, '1'), sh2(64, '2');
  with_session([&](SessionPtr s) -> awaitable<void> {
    const std::string m = "blockchain.scripthash.subscribe";
    auto q1 = std::make_shared<NotificationQueue>(), q2 = std::make_shared<NotificationQueue>(), q3 = std::make_shared<NotificationQueue>();
    // The first result is delivered through the queue, not returned. An item is the parameters
    // followed by the status, the same shape that later notifications have.
    co_await s->subscribe(m, arr(sh1), q1);
    EXPECT_EQ(q1->get_nowait(), json::array({sh1, "status-\"" + sh1 + "\""}));
    co_await s->subscribe(m, arr(sh2), q3);
    // Empties the queue of its first result, so that the check for emptiness below speaks about
    // the notification alone.
    q3->get_nowait();
    co_await s->send_request("test.notify", arr(m, sh1, "status2"));
    EXPECT_EQ(q1->get_nowait(), json::array({sh1, "status2"}));
    EXPECT_TRUE(q3->empty());  // another key
    // A second subscription sends nothing and gets the latest result at once.
    co_await s->subscribe(m, arr(sh1), q2);
    // The late subscriber gets "status2", the newest value, and not the status the server gave
    // when the key was first subscribed.
    EXPECT_EQ(q2->get_nowait(), json::array({sh1, "status2"}));
    EXPECT_EQ(s->subscriber_count(m, json::array({sh1})), 2u);
    // Both queues get the next one, in registration order; then q1 leaves.
    co_await s->send_request("test.notify", arr(m, sh1, nullptr));
    EXPECT_EQ(q1->get_nowait(), json::array({sh1, nullptr}));
    EXPECT_EQ(q2->get_nowait(), json::array({sh1, nullptr}));
    // Removes this queue alone; q2 still holds the subscription, so notifications and the cached
    // result carry on.
    s->unsubscribe(q1);
    co_await s->send_request("test.notify", arr(m, sh1, "status3"));
    EXPECT_TRUE(q1->empty());
    EXPECT_EQ(q2->get_nowait(), json::array({sh1, "status3"}));
    EXPECT_EQ(*s->cached_result(m, json::array({sh1})), json("status3"));
    // Subscriptions without parameters: one key.
    auto hq = std::make_shared<NotificationQueue>();
    co_await s->subscribe("blockchain.headers.subscribe", json::array(), hq);
    // With no parameters there is no key to put in front, so the item holds just the result.
    EXPECT_EQ(hq->get_nowait(), json::array({"status-none"}));
    co_await s->send_request("test.notify", arr("blockchain.headers.subscribe", json_decode(R"({"height": 7})")));
    EXPECT_EQ(hq->get_nowait(), json::array({{{"height", 7}}}));
    EXPECT_FALSE(s->is_closing());
  });
  // Three subscribe calls were made for this method, but the second one for sh1 was answered from
  // the session's own memory, so two reached the server.
  EXPECT_EQ(peer.server->count("blockchain.scripthash.subscribe"), 2u);
}

// A key whose last subscriber left is asked of the server again on the next
// subscribe, and a late notification for it is dropped quietly.
TEST_P(NotificationSessionTest, LeftSubscriptionsForgetTheirResult) {
  const std::string sh(64, '5');
  const std::string m = "blockchain.scripthash.subscribe";
  with_session([&](SessionPtr s) -> awaitable<void> {
    auto q = std::make_shared<NotificationQueue>();
    co_await s->subscribe(m, arr(sh), q);
    q->get_nowait();
    s->unsubscribe(q);
    // The result must go with the last subscriber. No updates are kept for the key from then on,
    // so a later subscriber would be handed an outdated status.
    EXPECT_FALSE(s->cached_result(m, json::array({sh})).has_value());
    // The server does not know that the client has left and may still send. For a key that was
    // once subscribed this is tolerated; a key that never was closes the session, as a later test
    // shows.
    co_await s->send_request("test.notify", arr(m, sh, "late"));
    EXPECT_FALSE(s->is_closing());
    EXPECT_TRUE(q->empty());
    EXPECT_FALSE(s->cached_result(m, json::array({sh})).has_value());
    auto again = std::make_shared<NotificationQueue>();
    co_await s->subscribe(m, arr(sh), again);
    EXPECT_EQ(again->get_nowait(), json::array({sh, "status-\"" + sh + "\""}));
  });
  EXPECT_EQ(peer.server->count(m), 2u);
}

TEST_P(NotificationSessionTest, ErrorReplyBecomesRpcError) {
  with_session([](SessionPtr s) -> awaitable<void> {
    try {
      co_await s->send_request("test.error");
      ADD_FAILURE() << "no error";
    } catch (const RPCError& e) {
      EXPECT_EQ(e.code(), 1);
      EXPECT_EQ(e.message(), "bad thing");
    }
    try {
      co_await s->send_request("no.such.method");
      ADD_FAILURE() << "no error";
    } catch (const RPCError& e) {
      EXPECT_EQ(e.code(), JSONRPC_METHOD_NOT_FOUND);
    }
    // A failed subscription leaves its queue registered and caches nothing.
    auto q = std::make_shared<NotificationQueue>();
    // The queue is registered although the call throws, so a caller that gives up after an error
    // must still unsubscribe it.
    EXPECT_THROW(co_await s->subscribe("test.error", json::array(), q), RPCError);
    EXPECT_EQ(s->subscriber_count("test.error", json::array()), 1u);
    EXPECT_FALSE(s->cached_result("test.error", json::array()).has_value());
    // The session goes on.
    EXPECT_EQ(co_await s->send_request("echo", arr(1)), json(1));
  });
}

TEST_P(NotificationSessionTest, ReplyAtTheLimitPassesOneByteMoreClosesTheSession) {
  with_session([](SessionPtr s) -> awaitable<void> {
    EXPECT_EQ(s->max_incoming_msg_size(), MAX_INCOMING_MSG_SIZE);
    const json ok = co_await s->send_request("test.big", arr(MAX_INCOMING_MSG_SIZE));
    EXPECT_TRUE(ok.is_string());
    // The caller sees SessionClosed, not the framing error: the over-long line ends the whole
    // session, and every waiting request fails with it.
    EXPECT_THROW(co_await s->send_request("test.big", arr(MAX_INCOMING_MSG_SIZE + 1)), SessionClosed);
    EXPECT_TRUE(s->is_closing());
    co_await s->wait_closed();
    EXPECT_THROW(co_await s->send_request("echo", arr(1)), SessionClosed);
  });
}

TEST_P(NotificationSessionTest, TimeOutFailsTheRequestOnly) {
  with_session([](SessionPtr s) -> awaitable<void> {
    try {
      // The time-out is in seconds. As this is the session's first request, the detail below names
      // id 1.
      co_await s->send_request("test.silent", arr(1), 0.05);
      ADD_FAILURE() << "no time-out";
    } catch (const RequestTimedOut& e) {
      EXPECT_EQ(std::string(e.what()), "Network request timed out.");
      EXPECT_EQ(e.detail(), "request timed out: test.silent [1] (id: 1)");
    }
    // The session default bounds requests too, and the smaller time-out wins.
    s->set_default_timeout(0.05);
    EXPECT_EQ(s->max_send_delay(), 0.05);
    // 0.05 beats the 100 seconds asked for here. If the larger value won, the test would run into
    // the 20 second limit of with_session().
    EXPECT_THROW(co_await s->send_request("test.silent", json::array(), 100.0), RequestTimedOut);
    // Put back before the last request, so that a slow machine does not make the echo miss a 50 ms
    // limit.
    s->set_default_timeout(30);
    EXPECT_FALSE(s->is_closing());
    EXPECT_EQ(co_await s->send_request("echo", arr("still here")), json("still here"));
  });
}

TEST_P(NotificationSessionTest, ServerClosingMidRequestFailsEveryPendingRequest) {
  using namespace boost::asio::experimental::awaitable_operators;
  with_session([](SessionPtr s) -> awaitable<void> {
    auto expect_closed = [](SessionPtr s, std::string method) -> awaitable<void> {
      try {
        co_await s->send_request(method);
        ADD_FAILURE() << method << " returned";
      } catch (const SessionClosed&) {
      }
    };
    // The silent request never gets an answer of its own, so it can end in SessionClosed only
    // because the hang-up caused by the other one fails everything still waiting.
    co_await (expect_closed(s, "test.silent") && expect_closed(s, "test.hangup"));
    co_await s->wait_closed();
    EXPECT_TRUE(s->is_closing());
    // A request made after the close must fail at once in the same way, not wait for its time-out.
    co_await expect_closed(s, "echo");
  });
}

// However fast a server sends, a subscription's queue holds one item per
// key: the newest, where the first of the burst stood.
TEST_P(NotificationSessionTest, BurstOfNotificationsWaitsAsOneItemPerKey) {
  const std::string sh1(64, '1'), sh2(64, '2');
  const std::string m = "blockchain.scripthash.subscribe";
  with_session([&](SessionPtr s) -> awaitable<void> {
    auto q = std::make_shared<NotificationQueue>();
    co_await s->subscribe(m, arr(sh1), q);
    co_await s->subscribe(m, arr(sh2), q);
    EXPECT_EQ(q->size(), 2u);  // the two first results
    // The statuses run from "s0" to "s4999", all sent before the reply, so the whole burst has
    // been taken in when this returns.
    co_await s->send_request("test.statuses", arr(m, sh1, 5000));
    co_await s->send_request("test.statuses", arr(m, sh2, 1));
    EXPECT_EQ(q->size(), 2u);
    // The first result of each key is still waiting, so every notification replaces an item
    // instead of adding one: 5000 for sh1 and 1 for sh2.
    EXPECT_EQ(q->coalesced(), 5001u);
    EXPECT_EQ(q->get_nowait(), json::array({sh1, "s4999"}));
    EXPECT_EQ(q->get_nowait(), json::array({sh2, "s0"}));
    EXPECT_TRUE(q->empty());
    // Taken out, a key queues anew behind the others.
    co_await s->send_request("test.statuses", arr(m, sh2, 1));
    co_await s->send_request("test.statuses", arr(m, sh1, 2));
    EXPECT_EQ(q->get_nowait(), json::array({sh2, "s0"}));
    EXPECT_EQ(q->get_nowait(), json::array({sh1, "s1"}));
    EXPECT_EQ(*s->cached_result(m, json::array({sh1})), json("s1"));
    // Notifications for a live subscription do not count against the allowance, however many
    // arrive.
    EXPECT_EQ(s->unasked_count(), 0);
  });
}

// Replies nobody waits for and notifications of subscriptions every job
// has left are tolerated up to the allowance, each logged at most once;
// one more closes the session.
TEST_P(NotificationSessionTest, UnaskedMessagesBeyondTheAllowanceCloseTheSession) {
  struct Case {
    const char* name;
    // Makes the server send the given number of messages nobody asked for, then waits for the
    // reply that follows them.
    std::function<awaitable<void>(SessionPtr, int)> send;
  };
  const std::string m = "blockchain.scripthash.subscribe";
  const std::string sh(64, '7');
  const Case cases[] = {
      {"replies to no request",
       [](SessionPtr s, int n) -> awaitable<void> { co_await s->send_request("test.stale", arr(n)); }},
      {"notifications of a left subscription",
       [&](SessionPtr s, int n) -> awaitable<void> { co_await s->send_request("test.statuses", arr(m, sh, n)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each case, so the lines counted below come from one session.
    LogCapture log(/*debug=*/true);
    with_session([&](SessionPtr s) -> awaitable<void> {
      auto q = std::make_shared<NotificationQueue>();
      co_await s->subscribe(m, arr(sh), q);
      // Subscribing and leaving first makes the key one that was asked for once. A key never
      // subscribed would close the session on its first notification and not reach the allowance.
      s->unsubscribe(q);
      co_await c.send(s, UNASKED_ALLOWANCE);
      EXPECT_FALSE(s->is_closing());
      // The allowance itself is still accepted; the limit is crossed by the message after it.
      EXPECT_EQ(s->unasked_count(), UNASKED_ALLOWANCE);
      // The first of these 1000 messages already goes over the limit, so the session closes before
      // the reply arrives and the request fails.
      EXPECT_THROW(co_await c.send(s, 1000), SessionClosed);
      EXPECT_TRUE(s->is_closing());
    });
    const auto lines = log.lines();
    const auto closing = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("closing session: the server sent more than 20 messages that were not asked for") !=
             std::string::npos;
    });
    // Exactly one line is expected, although many more unasked messages follow the one that closes
    // the session.
    EXPECT_EQ(closing, 1);
    const auto ignored = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("ignoring reply to no waiting request") != std::string::npos;
    });
    // An upper bound, because the second case sends no stray replies at all.
    EXPECT_LE(ignored, UNASKED_ALLOWANCE);
  }
}

TEST(NotificationQueue, KeepsTheNewestItemOfAKeyWhereTheFirstStood) {
  run_async([]() -> awaitable<void> {
    NotificationQueue q;
    q.put("a", json(1));
    q.put("b", json(2));
    q.put("a", json(3));
    EXPECT_EQ(q.size(), 2u);
    EXPECT_EQ(q.coalesced(), 1u);
    // The newer value 3 comes out first: it took over the place of 1, ahead of "b", instead of
    // joining the end.
    EXPECT_EQ(co_await q.get(), json(3));
    q.put("a", json(4));  // "a" waits again, now behind "b"
    EXPECT_EQ(q.get_nowait(), json(2));
    EXPECT_EQ(q.get_nowait(), json(4));
    EXPECT_THROW(q.get_nowait(), QueueEmpty);
  }());
}

struct UnexpectedTraffic {
  const char* name;
  // The arguments for test.notify: a method name and then the notification's parameters. Null
  // means that test.request is sent instead.
  json request;
  const char* logged;
};

TEST_P(NotificationSessionTest, UnexpectedIncomingTrafficClosesTheSession) {
  const UnexpectedTraffic cases[] = {
      {"notification for nobody",
       json::array({"blockchain.scripthash.subscribe", std::string(64, 'a'), "x"}),
       "unexpected notification"},
      {"notification without arguments", json::array({"blockchain.headers.subscribe"}), "unexpected notification"},
      {"request from the server", json(), "unexpected request. not a notification"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    with_session([&](SessionPtr s) -> awaitable<void> {
      auto q = std::make_shared<NotificationQueue>();
      // Subscribes to the same method under another key, so the first case shows that knowing the
      // method is not enough: the key has to match too.
      co_await s->subscribe("blockchain.scripthash.subscribe", arr(std::string(64, 'b')), q);
      // The server sends the offending message ahead of its reply, so the request that provoked it
      // ends in SessionClosed and never returns true.
      if (c.request.is_null())
        EXPECT_THROW(co_await s->send_request("test.request"), SessionClosed);
      else
        EXPECT_THROW(co_await s->send_request("test.notify", c.request), SessionClosed);
      // Lets the session finish closing before the log is examined.
      co_await s->wait_closed();
    });
    EXPECT_TRUE(log.contains("error handling request")) << c.name;
    EXPECT_TRUE(log.contains(c.logged)) << c.name;
  }
}

TEST_P(NotificationSessionTest, ConfigurationLowersTheLimit) {
  TempDir dir;
  // The limit is given as text here, which the configuration reader accepts as well as a number.
  SimpleConfig config(json{{"vantorel_path", dir.str()}, {"network_max_incoming_msg_size", "200"}});
  TestInterface with_config(&config);
  auto opts = peer.options();
  run_async([](SessionConnectOptions o, const TestInterface* i) -> awaitable<void> {
    SessionPtr s = co_await NotificationSession::connect(std::move(o), i);
    EXPECT_EQ(s->max_incoming_msg_size(), 200u);
    // A line of exactly 200 bytes still passes under the lowered limit; the next request asks for
    // one byte more.
    co_await s->send_request("test.big", arr(200));
    EXPECT_THROW(co_await s->send_request("test.big", arr(201)), SessionClosed);
  }(std::move(opts), &with_config));
}

TEST_P(NotificationSessionTest, DebugFlagLogsTraffic) {
  LogCapture log(true);
  // Set before with_session() connects, so the whole session runs with the switch on.
  iface.debug = true;
  with_session([](SessionPtr s) -> awaitable<void> {
    co_await s->send_request("echo", arr("hello"));
  });
  // In the log "<--" marks what the client sends and "-->" what it receives. The shared id ties
  // the two lines together.
  EXPECT_TRUE(log.contains("<-- echo ['hello'] (id: 1)"));
  EXPECT_TRUE(log.contains("--> 'hello' (id: 1)"));
}

TEST_P(NotificationSessionTest, ClosingByTheClient) {
  with_session([](SessionPtr s) -> awaitable<void> {
    co_await s->send_request("echo", arr(1));
    // Closed twice here and a third time by with_session(), and none of these calls may throw or
    // hang.
    co_await s->close();
    co_await s->close();  // idempotent
    EXPECT_TRUE(s->is_closing());
    EXPECT_THROW(co_await s->send_request("echo", arr(1)), SessionClosed);
  });
}

// Runs every fixture test over both transports and gives the runs readable names ending in Tcp or
// Tls.
INSTANTIATE_TEST_SUITE_P(Transports, NotificationSessionTest, ::testing::Values(Transport::plain, Transport::tls),
                         [](const auto& info) { return info.param == Transport::plain ? "Tcp" : "Tls"; });

// ---------------------------------------------------------------------------
// Connecting

awaitable<SessionPtr> connect_to(SessionConnectOptions o) { co_return co_await NotificationSession::connect(o, nullptr); }

ConnectError expect_connect_error(SessionConnectOptions o) {
  try {
    run_async(connect_to(std::move(o)));
  } catch (const ConnectError& e) {
    return e;
  }
  ADD_FAILURE() << "connected";
  return ConnectError("", nullptr);
}

TEST(NotificationSessionConnect, RefusedConnectionIsAConnectError) {
  SessionConnectOptions o;
  o.host = "127.0.0.1";
  o.port = test::unused_loopback_port();
  const ConnectError e = expect_connect_error(o);
  EXPECT_FALSE(e.is_tls_error());
  // An ASSERT, because rethrowing a null exception pointer on the next line is undefined
  // behaviour.
  ASSERT_TRUE(e.cause());
  EXPECT_THROW(std::rethrow_exception(e.cause()), boost::system::system_error);
}

TEST(NotificationSessionConnect, TlsVerification) {
  Peer peer(Transport::tls);
  // The pinned certificate is the server's: the session sees it.
  const std::vector<std::uint8_t> der = run_async([](SessionConnectOptions o) -> awaitable<std::vector<std::uint8_t>> {
    // The certificate bytes are copied out inside the coroutine, since the session ends with it.
    SessionPtr s = co_await NotificationSession::connect(o, nullptr);
    co_return s->peer_certificate_der();
  }(peer.options()));
  EXPECT_EQ(der, peer.cert.der);

  // Against the platform's CA bundle a self-signed server fails verification.
  auto o = peer.options();
  o.ssl_context = make_ca_ssl_context();
  o.tls_hostname = "localhost";
  ConnectError e = expect_connect_error(o);
  EXPECT_TRUE(e.is_tls_error());
  EXPECT_TRUE(e.is_certificate_verification_failure());

  // Pinned to another certificate: the same.
  const TestCert other = make_test_certificate("localhost");
  const auto other_pem = peer.dir / "other.pem";
  std::ofstream(other_pem) << other.cert_pem;
  o.ssl_context = make_pinned_ssl_context(other_pem.string());
  o.tls_hostname.clear();
  e = expect_connect_error(o);
  EXPECT_TRUE(e.is_certificate_verification_failure());

  // Without verification (fetching the certificate) it connects.
  o.ssl_context = make_unverified_ssl_context();
  const std::vector<std::uint8_t> fetched = run_async([](SessionConnectOptions o) -> awaitable<std::vector<std::uint8_t>> {
    SessionPtr s = co_await NotificationSession::connect(o, nullptr);
    co_return s->peer_certificate_der();
  }(o));
  EXPECT_EQ(fetched, peer.cert.der);

  // A server that does not speak TLS: a TLS error, but no verification failure.
  test::HttpTestServer not_tls([](tcp::socket s) -> awaitable<void> {
    // A readable line where the client expects the server's part of the handshake.
    const std::string junk = "{\"jsonrpc\": \"2.0\"}\n";
    co_await boost::asio::async_write(s, boost::asio::buffer(junk), boost::asio::use_awaitable);
  });
  o.port = not_tls.port();
  // The handshake breaks before any certificate is seen, so the pinned context must not report a
  // verification failure any more than the unverified one does.
  for (auto ctx : {make_unverified_ssl_context(), make_pinned_ssl_context(peer.pem_path.string())}) {
    o.ssl_context = ctx;
    e = expect_connect_error(o);
    EXPECT_TRUE(e.is_tls_error());
    EXPECT_FALSE(e.is_certificate_verification_failure());
  }
}

TEST(NotificationSessionConnect, ThroughSocksProxyTheNameGoesToTheProxy) {
  // In the TLS round the certificate says "localhost" while the client asks for the .onion name,
  // and the connection must still succeed: a pinned certificate does not depend on the host name.
  for (Transport t : {Transport::plain, Transport::tls}) {
    Peer peer(t);
    test::FakeSocksProxy proxy(peer.server->port());
    auto o = peer.options();
    // Ordinary DNS does not resolve .onion names, so looking the name up locally would fail. The
    // proxy ignores the name's meaning, leads to the test server and records what it was asked
    // for.
    o.host = "electrum.example.onion";
    o.proxy = std::make_shared<MySocksProxy>(SocksVersion::SOCKS5, "127.0.0.1", proxy.port());
    const json v = run_async([](SessionConnectOptions o) -> awaitable<json> {
      SessionPtr s = co_await NotificationSession::connect(o, nullptr);
      co_return co_await s->send_request("server.version", arr("x", "1.4"));
    }(o));
    EXPECT_EQ(v, json::array({"TestServer 1.0", "1.4"}));
    const auto records = proxy.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].host, "electrum.example.onion");
    // The proxy must receive the name itself, not an address: resolving it first would break
    // .onion hosts and reveal the name to the local resolver.
    EXPECT_TRUE(records[0].host_was_name);
    EXPECT_EQ(records[0].port, peer.server->port());
  }
}

TEST(NotificationSessionConnect, ProxyRefusalIsTheProxysError) {
  Peer peer(Transport::plain);
  // The second argument makes the fake proxy answer the connect request with a refusal, although
  // the server behind it is running.
  test::FakeSocksProxy proxy(peer.server->port(), 0x05);
  auto o = peer.options();
  o.proxy = std::make_shared<MySocksProxy>(SocksVersion::SOCKS5, "127.0.0.1", proxy.port());
  // A refusal by the proxy keeps its own type, so a caller can tell trouble at the proxy from a
  // failed connection to the server.
  EXPECT_THROW(run_async(connect_to(o)), ProxyError);
}

}  // namespace
}  // namespace vantorel
