// The network manager's pure pieces and its services: broadcast-error
// sanitising, the error classes, proxy texts, announced-peer parsing, the
// merged server lists, recent servers, retry delays and the choice of the
// next server.
#include "network/network.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/asyncio.h"
#include "core/callback_mgr.h"
#include "core/constants.h"
#include "core/json.h"
#include "core/simple_config.h"
#include "network/blockchain.h"
#include "network/interface.h"
#include "core/transaction.h"
#include "tests/support/litecoind_node.h"
#include "tests/support/test_util.h"
#include "tests/support/wallet_server.h"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using test_support::LogCapture;
using test_support::NetScope;
using test_support::TempDir;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// Broadcast rejections.

TEST(SanitizeBroadcast, KnownPhrasesGiveTheirReasonAndNothingElse) {
  // One row pairs a raw server text with the exact string the caller may see.
  struct Case {
    std::string server_msg;
    std::string expected;
  };
  // A hit gives back fixed wording and drops what surrounds it: "min relay fee not met, 100 < 226"
  // loses its numbers and "64: scriptsig-size" loses its code. Some rows hold more than one known
  // phrase, so they also pin the order in which phrases are tried.
  const std::vector<Case> cases = {
      {"min relay fee not met, 100 < 226", "min relay fee not met"},
      {"dust", "Transaction could not be broadcast due to dust outputs."},
      {"the transaction was rejected by network rules.\n\ndust (code 64)",
       "Transaction could not be broadcast due to dust outputs."},
      // "version" wins over everything, also inside a script error text.
      {"Witness version reserved for soft-fork upgrades", "Transaction uses non-standard version."},
      {"tx-size", "The transaction was rejected because it is too large (in bytes)."},
      {"64: scriptsig-size", "scriptsig-size"},
      {"scriptsig-not-pushonly", "scriptsig-not-pushonly"},
      {"scriptpubkey", "scriptpubkey"},
      {"bare-multisig", "bare-multisig"},
      {"multi-op-return", "The transaction was rejected because it contains multiple OP_RETURN outputs."},
      // The validation set is checked before the transaction checks.
      {"bad-txns-premature-spend-of-coinbase, tried to spend coinbase", "coinbase"},
      {"Script failed an OP_EQUALVERIFY operation (code 16)", "Script failed an OP_EQUALVERIFY operation"},
      {"16: mandatory-script-verify-flag-failed (Signature must be zero)", "mandatory-script-verify-flag-failed"},
      {"TX decode failed", "TX decode failed"},
      {"Transaction already in block chain", "Transaction already in block chain"},
      {"bad-txns-in-belowout, value in (0.01) < value out (0.02)", "bad-txns-in-belowout"},
      {"bad-txns-inputs-missingorspent", "bad-txns-inputs-missingorspent"},
      // Unknown texts never come back, not even in part.
      {"visit http://evil.example to fix your wallet", "Unknown error"},
      {"", "Unknown error"},
  };
  for (const auto& c : cases) {
    // The input is streamed as the failure message, so a failing row names itself.
    EXPECT_EQ(sanitize_tx_broadcast_response(c.server_msg), c.expected) << c.server_msg;
  }
}

TEST(SanitizeBroadcast, LineBreaksAreMatchedAsBackslashN) {
  // A phrase split by a line break is not found; the escaped form is what
  // the table sees.
  EXPECT_EQ(sanitize_tx_broadcast_response("min relay\nfee not met"), "Unknown error");
  // Line breaks around a phrase do no harm; here "TX decode failed" stands unbroken between two of
  // them and is still found.
  EXPECT_EQ(sanitize_tx_broadcast_response("x\nTX decode failed\n"), "TX decode failed");
}

// ---------------------------------------------------------------------------
// Error classes.

TEST(NetworkErrors, UserTextsAreFixedAndNeverTheServers) {
  // This advice is shared by the three broadcast errors. The first two add a blank line and a
  // specific reason after it, while the unknown error ends with the advice.
  const std::string second = "Consider trying to connect to a different server, or updating Vantorel.";
  EXPECT_EQ(TxBroadcastHashMismatch().get_message_for_gui(),
            "The server returned an unexpected transaction ID when broadcasting the transaction.\n" + second +
                "\n\nServer returned unexpected transaction ID.");
  EXPECT_EQ(TxBroadcastServerReturnedError("dust").get_message_for_gui(),
            "The server returned an error when broadcasting the transaction.\n" + second + "\n\ndust");
  EXPECT_EQ(TxBroadcastUnknownError().get_message_for_gui(),
            "Unknown error when broadcasting the transaction.\n" + second);
  EXPECT_STREQ(BestEffortRequestFailed().what(), "no interface to do request on... gave up.");

  // The wrapped text "send coins to X" must not show up in what() or in the GUI message. It is
  // reachable only through get_untrusted_message(), which puts a warning in front.
  const UntrustedServerReturnedError e(std::make_exception_ptr(RPCError(1, "send coins to X")));
  EXPECT_STREQ(e.what(), "The server returned an error.");
  EXPECT_EQ(e.get_message_for_gui(), "The server returned an error.");
  // rfind with start position 0 can only match at the beginning, so this is a starts-with check on
  // the warning.
  EXPECT_EQ(e.get_untrusted_message().rfind("[DO NOT TRUST THIS MESSAGE] ", 0), 0u);
  EXPECT_NE(e.get_untrusted_message().find("send coins to X"), std::string::npos);
  // All of them are network trouble to callers.
  const NetworkException& base = TxBroadcastUnknownError();
  // The call goes through a base reference yet must give the derived class's name. The const
  // reference keeps the temporary alive to the end of the test.
  EXPECT_STREQ(base.kind(), "TxBroadcastUnknownError");
}

// Runs one coroutine to its end on a private io_context and hands back its result. run() returns
// once the work is done, and only then is get() called; the other way round it would block
// forever, since no other thread drives the context. An exception from the task comes out of
// get().
template <typename T>
T run_on_io(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return fut.get();
}

// The co_return makes this a coroutine, so the exception is thrown when the task is awaited and
// not when failing_with is called. That puts it inside catch_server_exceptions, where the tests
// need it. A null pointer means success with the value 7.
boost::asio::awaitable<int> failing_with(std::exception_ptr error) {
  if (error) std::rethrow_exception(error);
  co_return 7;
}

// Three outcomes are covered: a plain result passes through, an RPCError comes out wrapped, and
// other request failures keep their own type.
TEST(NetworkErrors, CatchServerExceptionsWrapsOnlyServerErrorReplies) {
  EXPECT_EQ(run_on_io(catch_server_exceptions(failing_with(nullptr))), 7);
  try {
    run_on_io(catch_server_exceptions(failing_with(std::make_exception_ptr(RPCError(-5, "evil text")))));
    FAIL() << "no exception";
  } catch (const UntrustedServerReturnedError& e) {
    EXPECT_STREQ(e.what(), "The server returned an error.");
    // The wrapper keeps the first exception whole, code and text included. If it held another
    // type, that would escape this inner try and fail the test.
    try {
      std::rethrow_exception(e.original_exception());
    } catch (const RPCError& inner) {
      EXPECT_EQ(inner.code(), -5);
      EXPECT_EQ(inner.message(), "evil text");
    }
  }
  // Time-outs and corrupt replies pass unchanged (the retrying wrapper
  // reacts to them).
  EXPECT_THROW(run_on_io(catch_server_exceptions(failing_with(std::make_exception_ptr(RequestTimedOut("x"))))),
               RequestTimedOut);
  EXPECT_THROW(run_on_io(catch_server_exceptions(failing_with(std::make_exception_ptr(RequestCorrupted("x"))))),
               RequestCorrupted);
}

// ---------------------------------------------------------------------------
// Proxy texts.

TEST(ProxyText, Ipv6HostsKeepTheirColons) {
  // An absent user or password differs from an empty one: nullopt means the map has no such key,
  // "" means the key is there with an empty value. "h:9" gives the first, "socks5:[::1]:9050::"
  // the second, yet both are written back with a trailing "::".
  struct Case {
    std::string text;
    std::string mode, host, port;
    std::optional<std::string> user, password;
    std::string serialized;
  };
  // Missing parts take defaults, mode socks5 and port 1080, so "[fe80::1]" becomes
  // "socks5:[fe80::1]:1080::". Without brackets, the colons of an IPv6 address must not be read as
  // field separators: in "socks5:::1" the host is "::1" and no port is given.
  const std::vector<Case> cases = {
      {"socks5:[::1]:9050::", "socks5", "::1", "9050", "", "", "socks5:[::1]:9050::"},
      {"socks4:[2001:db8::7]:1080:u:p", "socks4", "2001:db8::7", "1080", "u", "p", "socks4:[2001:db8::7]:1080:u:p"},
      {"[fe80::1]", "socks5", "fe80::1", "1080", std::nullopt, std::nullopt, "socks5:[fe80::1]:1080::"},
      {"socks5:::1", "socks5", "::1", "1080", std::nullopt, std::nullopt, "socks5:[::1]:1080::"},
      {"2001:db8::1", "socks5", "2001:db8::1", "1080", std::nullopt, std::nullopt, "socks5:[2001:db8::1]:1080::"},
      // IPv4 and names are read as before.
      {"socks5:127.0.0.1:9050:u:p", "socks5", "127.0.0.1", "9050", "u", "p", "socks5:127.0.0.1:9050:u:p"},
      {"h:9", "socks5", "h", "9", std::nullopt, std::nullopt, "socks5:h:9::"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto proxy = deserialize_proxy(c.text);
    ASSERT_TRUE(proxy);
    EXPECT_EQ((*proxy)["mode"], c.mode);
    EXPECT_EQ((*proxy)["host"], c.host);
    EXPECT_EQ((*proxy)["port"], c.port);
    // contains() is asked first so that a missing key becomes nullopt and is not confused with an
    // empty string.
    EXPECT_EQ(proxy->contains("user") ? std::optional<std::string>((*proxy)["user"].get<std::string>()) : std::nullopt,
              c.user);
    EXPECT_EQ(proxy->contains("password")
                  ? std::optional<std::string>((*proxy)["password"].get<std::string>())
                  : std::nullopt,
              c.password);
    EXPECT_EQ(serialize_proxy(proxy), c.serialized);
    // The text form reads back to the same map.
    EXPECT_EQ(serialize_proxy(deserialize_proxy(c.serialized)), c.serialized);
  }
}

TEST(ProxyText, LoggedFormHidesThePassword) {
  const auto proxy = deserialize_proxy("socks5:h:9050:alice:s3cret");
  // The masking must work on a copy, because the same map is still needed with its real password
  // to connect.
  const json shown = proxy_for_log(*proxy);
  EXPECT_EQ(shown["password"], "****");
  EXPECT_EQ(shown["user"], "alice");
  EXPECT_EQ((*proxy)["password"], "s3cret");  // the original is untouched
  // No password: nothing to hide.
  EXPECT_FALSE(proxy_for_log(*deserialize_proxy("h")).contains("password"));
}

// ---------------------------------------------------------------------------
// Announced peers and host maps.

TEST(ServerLists, AnnouncedPeersAreParsedWithDefaultsAndVersionFilter) {
  // The network is chosen before parsing because a bare "s", as a.example announces, has to be
  // filled in with a default port, here 50002.
  NetScope scope(set_mainnet);
  const json reply = json::parse(R"([
    ["1.2.3.4", "a.example", ["v1.4", "s", "t50001", "p100"]],
    ["1.2.3.5", "b.example", ["v1.2", "s50002"]],
    ["1.2.3.6", "c.example", ["s60002"]],
    ["1.2.3.7", "d.example", ["v1.4.2", "p"]],
    ["1.2.3.8", "e.example", ["v1.10", "s1"]],
    ["1.2.3.9", "f.example", ["vx.y", "s2"]]
  ])");
  const json servers = parse_servers(reply);
  // Ports and the pruning limit stay strings. "p100" becomes "100", and an entry without any "p"
  // gets "-". A missing version is kept as null, so that the later filter can judge it.
  EXPECT_EQ(servers["a.example"], json::parse(R"({"s": "50002", "t": "50001", "pruning": "100", "version": "1.4"})"));
  EXPECT_EQ(servers["c.example"], json::parse(R"({"s": "60002", "pruning": "-", "version": null})"));
  EXPECT_FALSE(servers.contains("d.example"));  // no port at all

  // Version parts have to be compared as numbers. Compared as text, "1.10" would sort before "1.4"
  // and e.example would be lost.
  const json offered = filter_version(servers);
  std::vector<std::string> hosts;
  for (const auto& [host, entry] : offered.items()) hosts.push_back(host);
  // 1.2 is too old, a missing or unparseable version counts as too old,
  // 1.10 is newer than 1.4.
  EXPECT_EQ(hosts, (std::vector<std::string>{"a.example", "e.example"}));

  // An invalid address refuses the whole list.
  EXPECT_ANY_THROW(parse_servers(json::parse(R"([["1.1.1.1", "g.example", ["s99999999"]]])")));
}

TEST(ServerLists, ProtocolFilterAndRandomPick) {
  // Host c carries its port as a number and not as a string; both forms must be accepted.
  const json hostmap = json::parse(R"({"a": {"s": "1", "t": "2"}, "b": {"t": "3"}, "c": {"s": 4}})");
  const auto tls = filter_protocol(hostmap);
  // The default protocol is "s" alone, so b, which offers only "t", drops out.
  EXPECT_EQ(tls, (std::vector<ServerAddr>{ServerAddr::from_str("a:1:s"), ServerAddr::from_str("c:4:s")}));
  // Each host and protocol pair counts separately: a gives two, b one and c one.
  EXPECT_EQ(filter_protocol(hostmap, {"s", "t"}).size(), 4u);

  // The pick is random, so one round would prove little. With a excluded, c is the only "s" server
  // left and must come up in all 20 rounds.
  for (int i = 0; i < 20; ++i) {
    const auto pick = pick_random_server(hostmap, {"s"}, {ServerAddr::from_str("a:1:s")});
    ASSERT_TRUE(pick);
    EXPECT_EQ(*pick, ServerAddr::from_str("c:4:s"));
  }
  // With every candidate excluded the result is an empty optional, not an error.
  EXPECT_FALSE(pick_random_server(hostmap, {"s"}, {ServerAddr::from_str("a:1:s"), ServerAddr::from_str("c:4:s")}));
  NetScope scope(set_regtest);  // regtest ships no servers
  EXPECT_FALSE(pick_random_server());
}

TEST(ServerLists, FeeHistogramKeepsExactRates) {
  // The reply is a list of pairs, fee rate first and size second.
  const json reply = json_decode(R"([[12.5, 1000], [1, 250000]])");
  const FeeHistogram histogram = fee_histogram_from_reply(reply);
  ASSERT_EQ(histogram.size(), 2u);
  EXPECT_EQ(histogram[0].fee, Decimal::from_string("12.5"));
  EXPECT_EQ(histogram[1].vsize, 250000);
  // Rates are written as strings and sizes as numbers, so 12.5 leaves as "12.5" and is not rounded
  // through a binary float.
  EXPECT_EQ(json_dumps(fee_histogram_to_json(histogram)), R"([["12.5", 1000], ["1", 250000]])");
  // A pair without its size counts as a corrupt reply, the error class that callers already
  // handle.
  EXPECT_THROW(fee_histogram_from_reply(json::parse("[[1]]")), RequestCorrupted);
}

TEST(Snapshots, ReadersKeepTheValueTheyGot) {
  // A fresh snapshot already holds a default value, so get() can be dereferenced before the first
  // set(). set() puts a new value in place and leaves the old one to whoever still holds it.
  Snapshot<std::string> banner;
  EXPECT_EQ(*banner.get(), "");
  banner.set("first");
  const auto held = banner.get();
  banner.set("second");
  EXPECT_EQ(*held, "first");
  EXPECT_EQ(*banner.get(), "second");
}

// ---------------------------------------------------------------------------
// A network on regtest, with an event loop and a data directory.

class NetworkTest : public ::testing::Test {
 protected:
  // Call this before make_network(), which dereferences config, and only once per test: a second
  // call would save this test's own loop as the previous one. The loop is started and made current
  // before the config is built.
  void make_env(json options = json::object()) {
    loop = std::make_shared<EventLoop>();
    loop->start();
    previous_ = get_event_loop();
    set_event_loop(loop);
    callback_mgr().set_loop(loop);
    // The directory is copied into a string that the lambda owns, so the callback does not depend
    // on the fixture.
    const std::string d = dir.str();
    config = std::make_unique<SimpleConfig>(options, SimpleConfig::ReadUserConfig{},
                                            [d] { return std::optional<std::string>(d); });
  }
  // The network is stopped and destroyed while its loop still runs; only then are the global
  // chains and the work cache cleared and the loop ended. The null checks cover tests that skip
  // before make_env() or never build a network.
  void TearDown() override {
    if (network) {
      network->stop();
      network.reset();
    }
    blockchains.clear();
    clear_chainwork_cache();
    if (loop) {
      // The former loop is put back before this one stops, so later code does not find a stopped
      // loop as the current one.
      set_event_loop(previous_);
      loop->stop();
      loop->join();
    }
  }
  // The fixture owns the network, so the reference dies with network.reset(). Assignment builds
  // the new object before destroying the old one; tests that build a second network therefore
  // reset the first beforehand.
  Network& make_network() {
    network = std::make_unique<Network>(*config);
    return *network;
  }

  // Declared first, so the regtest setting is in place before the other members are built and is
  // undone after they are gone.
  NetScope scope_{set_regtest};
  TempDir dir;
  std::shared_ptr<EventLoop> loop;
  // Declared before the network, which is built from it, so that it is destroyed later.
  std::unique_ptr<SimpleConfig> config;
  std::unique_ptr<Network> network;

 private:
  // The loop that was current before make_env(), restored in TearDown().
  std::shared_ptr<EventLoop> previous_;
};

TEST_F(NetworkTest, StartsWithoutAServerWhenNoneIsConfiguredOrBuiltIn) {
  make_env();
  Network& n = make_network();
  // Regtest has no built-in servers and the options are empty, so there is nothing to choose.
  // start() must cope with that and still set up its task group.
  EXPECT_FALSE(n.default_server());
  n.start();
  EXPECT_TRUE(n.taskgroup());
  EXPECT_EQ(n.connection_status(), "disconnected");
  EXPECT_FALSE(n.is_connected());
  EXPECT_FALSE(n.get_donation_address());
  const NetworkParameters p = n.get_parameters();
  EXPECT_FALSE(p.server);
  EXPECT_TRUE(p.auto_connect);
  EXPECT_FALSE(p.oneserver);
}

TEST_F(NetworkTest, ParametersReflectTheSettings) {
  make_env(json{{"server", "srv.example:50002:s"}, {"auto_connect", false}, {"oneserver", true},
                {"proxy", "socks5:[::1]:9050:u:pw"}});
  // The capture begins before the network exists, so that whatever is logged while it is built and
  // started is seen.
  LogCapture log(true);
  Network& n = make_network();
  n.start();
  const NetworkParameters p = n.get_parameters();
  EXPECT_EQ(p.server, ServerAddr::from_str("srv.example:50002:s"));
  EXPECT_FALSE(p.auto_connect);
  EXPECT_TRUE(p.oneserver);
  ASSERT_TRUE(p.proxy);
  EXPECT_EQ((*p.proxy)["host"], "::1");
  EXPECT_EQ((*p.proxy)["password"], "pw");
  // The parameters describe the settings and not a live link: a server is configured, but none
  // counts as connected.
  EXPECT_EQ(n.num_server(), 0);
  // The proxy is logged, its password is not.
  EXPECT_TRUE(log.contains("setting proxy"));
  EXPECT_TRUE(log.contains("****"));
  // Two quoting styles are searched, because a bare "pw" could also turn up inside an unrelated
  // word.
  EXPECT_FALSE(log.contains("pw'"));
  EXPECT_FALSE(log.contains("\"pw\""));
}

TEST_F(NetworkTest, RecentServersAreKeptInOrderTrimmedAndSaved) {
  make_env();
  {
    Network& n = make_network();
    // Five more servers than the limit are added, so the oldest five must fall off the end.
    for (int i = 0; i < NUM_RECENT_SERVERS + 5; ++i)
      n._add_recent_server(ServerAddr::from_str("h" + std::to_string(i) + ".example:50002:s"));
    n._add_recent_server(ServerAddr::from_str("h10.example:50002:s"));  // moves to the front
    const auto recent = n.recent_servers();
    ASSERT_EQ(recent.size(), static_cast<std::size_t>(NUM_RECENT_SERVERS));
    EXPECT_EQ(recent[0], ServerAddr::from_str("h10.example:50002:s"));
    // The fixed name rests on a limit of 20: the loop then adds h0 to h24, h5 to h24 remain, and
    // h24 is the newest after h10 moved ahead. If NUM_RECENT_SERVERS changes, this name must
    // change too.
    EXPECT_EQ(recent[1], ServerAddr::from_str("h24.example:50002:s"));
    EXPECT_EQ(std::count(recent.begin(), recent.end(), ServerAddr::from_str("h10.example:50002:s")), 1);
    EXPECT_EQ(read_json_file(n.recent_servers_path())[0], "h10.example:50002:s");
    std::ifstream in(n.recent_servers_path());
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The layout on disk is pinned too: one entry per line, indented by four spaces.
    EXPECT_EQ(text.rfind("[\n    \"h10.example:50002:s\",", 0), 0u);
  }
  // The first network goes away completely, so the list below can only have come from the file.
  network.reset();
  // A new network reads them back.
  Network& again = make_network();
  EXPECT_EQ(again.recent_servers().size(), static_cast<std::size_t>(NUM_RECENT_SERVERS));
  EXPECT_EQ(again.recent_servers()[0], ServerAddr::from_str("h10.example:50002:s"));
}

TEST_F(NetworkTest, MalformedRecentServersFileGivesAnEmptyList) {
  make_env();
  for (const std::string content : {"not json", "{\"a\": 1}", "[1, \"bad server\", \"ok.example:1:s\"]"}) {
    {
      // The inner block closes the stream, so the text is on disk before the network reads it.
      std::ofstream out(dir.path() / "recent_servers");
      out << content;
    }
    Network& n = make_network();
    const auto recent = n.recent_servers();
    // Only the third content is a JSON list. Its number and its unparseable string are skipped one
    // by one, and the valid entry survives.
    if (content.front() == '[') {
      EXPECT_EQ(recent, (std::vector<ServerAddr>{ServerAddr::from_str("ok.example:1:s")}));
    } else {
      EXPECT_TRUE(recent.empty()) << content;
    }
    network.reset();
  }
}

TEST_F(NetworkTest, MergedServersJoinPeersAndRecentAndDropOnionsOnRequest) {
  make_env();
  Network& n = make_network();
  n._set_server_peers_from_reply(json::parse(R"([
    ["1.1.1.1", "new.example", ["v1.4", "s50002"]],
    ["1.1.1.2", "old.example", ["v1.2", "s50002"]],
    ["1.1.1.3", "hidden.onion", ["v1.4", "s50002"]]
  ])"));
  // The peer reply gave this host only its "s" port. Adding it under "t" must extend the entry and
  // not replace it.
  n._add_recent_server(ServerAddr::from_str("new.example:50001:t"));
  n._add_recent_server(ServerAddr::from_str("mine.example:7:s"));
  json servers = n.get_servers();
  EXPECT_EQ(servers["new.example"]["s"], "50002");
  EXPECT_EQ(servers["new.example"]["t"], "50001");
  // A host known only as a recent server has just its port, without version or pruning.
  EXPECT_EQ(servers["mine.example"], json::parse(R"({"s": "7"})"));
  EXPECT_TRUE(servers.contains("hidden.onion"));
  EXPECT_FALSE(servers.contains("old.example"));
  EXPECT_EQ(n.get_status_value("servers"), servers);

  // The setting is read at each call, so the next get_servers() obeys it without a new network.
  config->set_key("noonion", true, false);
  servers = n.get_servers();
  EXPECT_FALSE(servers.contains("hidden.onion"));
  EXPECT_TRUE(servers.contains("new.example"));
}

TEST_F(NetworkTest, RetryDelaysDoubleUpToTheirLimits) {
  make_env();
  Network& n = make_network();
  // The clock lambda captures this by reference, so assigning to it moves the network's time. With
  // the random offset fixed at 0.5 the limits below are exact.
  double now = 1000;
  n.set_clock([&] { return now; });
  n.set_random_offset([] { return 0.5; });
  const ServerAddr s = ServerAddr::from_str("x.example:1:s");
  EXPECT_TRUE(n._can_retry_addr(s));
  // The delay starts at 30 s and doubles with each attempt; after 480 it would be 960 but is held
  // at 600.
  for (const double delay : {30.0, 60.0, 120.0, 240.0, 480.0, 600.0, 600.0}) {
    n._trying_addr_now(s);
    // The offset is added to the recorded time of the attempt. In the first round that is 1000.5,
    // so a retry is refused at 1030.49 and allowed at 1030.51.
    const double tried = now + 0.5;
    EXPECT_FALSE(n._can_retry_addr(s, tried + delay - 0.01)) << delay;
    EXPECT_TRUE(n._can_retry_addr(s, tried + delay + 0.01)) << delay;
    now = tried + delay + 1;
  }
  // Urgent retries of the main server: 2, 4, 8, then 10 s.
  const ServerAddr m = ServerAddr::from_str("main.example:1:s");
  // The last argument selects the urgent schedule, which doubles from 2 s and is held at 10 where
  // 16 would follow. A new address is used so that its attempt count starts at zero.
  for (const double delay : {2.0, 4.0, 8.0, 10.0, 10.0}) {
    n._trying_addr_now(m);
    const double tried = now + 0.5;
    EXPECT_FALSE(n._can_retry_addr(m, tried + delay - 0.01, true)) << delay;
    EXPECT_TRUE(n._can_retry_addr(m, tried + delay + 0.01, true)) << delay;
    now = tried + delay + 1;
  }
  // A success resets the count.
  n._add_recent_server(s);
  n._trying_addr_now(s);
  EXPECT_TRUE(n._can_retry_addr(s, now + 0.5 + 30.01));
}

TEST_F(NetworkTest, NextServerPrefersRecentOnesUntilEnoughAreConnected) {
  make_env();
  std::vector<ServerAddr> recent;
  for (int i = 0; i < 6; ++i) recent.push_back(ServerAddr::from_str("r" + std::to_string(i) + ".example:1:s"));
  // Recent servers as a new network finds them (a server that just
  // connected waits its normal delay like any other).
  json file = json::array({"plain.example:1:t"});  // not an allowed protocol
  for (const auto& server : recent) file.push_back(server.to_str());
  // The file must be there before the network is built, since the list is read from it at that
  // point.
  write_json_file(dir.path() / "recent_servers", file);
  network.reset();
  Network& n = make_network();
  n._set_server_peers_from_reply(json::parse(R"([
    ["1.1.1.1", "peer.example", ["v1.4", "s50002"]]
  ])"));
  // The "t" entry is loaded and stays at index 0. It is passed over only when a server is chosen,
  // as the next check shows.
  EXPECT_EQ(n.recent_servers()[1], recent[0]);

  EXPECT_EQ(n._get_next_server_to_try(), recent[0]);
  // Servers being set up count as connected.
  EXPECT_TRUE(n._mark_connecting(recent[0]));
  // The result tells whether the mark is new, so a second attempt on the same server can be turned
  // away.
  EXPECT_FALSE(n._mark_connecting(recent[0]));
  EXPECT_EQ(n._get_next_server_to_try(), recent[1]);
  // A recent server that failed a moment ago waits.
  n._trying_addr_now(recent[1]);
  EXPECT_EQ(n._get_next_server_to_try(), recent[2]);
  // With four recent servers connected, the choice is random over the
  // merged map, minus the connected ones and those that must wait.
  for (int i = 1; i < 4; ++i) n._mark_connecting(recent[i]);
  for (int round = 0; round < 20; ++round) {
    const auto next = n._get_next_server_to_try();
    ASSERT_TRUE(next);
    EXPECT_NE(next->protocol(), "t");
    EXPECT_TRUE(*next == ServerAddr::from_str("peer.example:50002:s") || *next == recent[4] || *next == recent[5])
        << next->to_str();
  }
  // Now each candidate is either being connected or waiting out its delay, so there is no server
  // to offer.
  for (const auto& s : recent) n._trying_addr_now(s);
  n._trying_addr_now(ServerAddr::from_str("peer.example:50002:s"));
  EXPECT_FALSE(n._get_next_server_to_try());
  n._unmark_connecting(recent[0]);
  // Four were marked and one is released, which leaves three.
  EXPECT_EQ(n.connecting().size(), 3u);
}

TEST_F(NetworkTest, PublishedValuesAndEvents) {
  make_env();
  Network& n = make_network();
  n._set_banner("hello");
  EXPECT_EQ(*n.banner(), "hello");
  EXPECT_EQ(n.get_status_value("banner"), "hello");
  n._set_fee_histogram_from_reply(json_decode("[[5.5, 100]]"));
  // One reply has to reach two places, the config, where fees are looked up, and the network's own
  // published value.
  ASSERT_TRUE(config->mempool_fees());
  EXPECT_EQ(config->mempool_fees()->at(0).vsize, 100);
  EXPECT_EQ(n.fee_histogram()->size(), 1u);
  EXPECT_EQ(json_dumps(n.get_status_value("fee_histogram")), R"([["5.5", 100]])");
  n.update_fee_estimates();  // no connections: nothing to publish
  // The pointer can be dereferenced although nothing was published; the value behind it is merely
  // empty.
  EXPECT_TRUE(n.published_fee_estimates()->empty());
  // An unknown name is refused with an error instead of being ignored, so a mistyped event shows
  // at once.
  EXPECT_THROW(n.notify("bogus"), ValueError);
  EXPECT_THROW(n.get_status_value("bogus"), ValueError);
}

// ---------------------------------------------------------------------------
// Against a real wallet server over litecoind.

TEST_F(NetworkTest, ServerInformationAndBroadcastRejectionFromARealServer) {
  if (!test::WalletServer::available()) GTEST_SKIP() << test::WalletServer::kMissingMessage;
  test::LitecoindNode& node = test::LitecoindNode::shared();
  node.create_wallet("w");
  const std::string address = node.get_new_address("bech32", "w");
  test::WalletServer server(node);
  server.start();
  // The node is shared between tests and may already have blocks. One is mined only on an empty
  // chain, and the server must catch up before anything connects.
  if (node.rpc("getblockcount").get<int>() < 1) {
    node.generate_to_address(1, address);
    server.wait_synced();
  }
  make_env();
  LogCapture log(true);
  Network& n = make_network();
  n.start();
  // The interface is created directly for the test server, without going through the network's own
  // server choice.
  auto iface = Interface::create(n, ServerAddr::from_str(server.server_string('s')));
  // run_sync blocks the test thread while the coroutine runs on the loop, and the time limit keeps
  // a hung server from stalling the test.
  run_sync(*loop, iface->wait_ready(), 30s);

  run_sync(*loop, n._request_server_info(iface), 30s);
  EXPECT_TRUE(config->mempool_fees().has_value());
  EXPECT_TRUE(n.server_peers()->is_object());

  // A transaction spending an output that does not exist: the node refuses
  // it, the caller sees only the sanitised reason.
  const std::string raw =
      "0200000001" + std::string(64, '1') + "00000000" + "00" + "ffffffff" + "01" + "a086010000000000" + "16" +
      "0014" + std::string(40, '2') + "00000000";
  // The bytes are version 2, one input with an invented previous hash, index 0, an empty script
  // and the final sequence, then one output of 100000 units (a08601 in little-endian order). Its
  // script is 0x16 = 22 bytes long: two leading bytes and a 20-byte hash. It has to parse here, so
  // that the refusal comes from the node.
  const Transaction tx(raw);
  try {
    run_sync(*loop, n.broadcast_transaction_on(iface, tx), 30s);
    FAIL() << "broadcast accepted";
  } catch (const TxBroadcastServerReturnedError& e) {
    const std::string reason = e.what();
    EXPECT_NE(reason, "Unknown error");
    // Either wording is accepted, because the text depends on how the node reports a missing
    // input.
    EXPECT_TRUE(reason == "bad-txns-inputs-missingorspent" || reason == "Missing inputs") << reason;
  }
  // The raw reply is still logged for diagnosis, but only behind its warning.
  EXPECT_TRUE(log.contains("[DO NOT TRUST THIS MESSAGE]"));
  run_sync(*loop, iface->close(), 10s);
}

TEST_F(NetworkTest, BestEffortGivesUpWithoutAMainServer) {
  make_env();
  Network& n = make_network();
  n.start();
  // The short wait between attempts lets the call run out of tries well inside the 10 s limit.
  n.set_best_effort_switch_wait(5ms);
  int calls = 0;
  // This must never be called, as there is no interface to pass to it; the counter proves that.
  auto request = [&](std::shared_ptr<Interface>) -> boost::asio::awaitable<json> {
    ++calls;
    co_return json("never");
  };
  try {
    run_sync(*loop, n.best_effort_reliable(request), 10s);
    FAIL() << "no exception";
  } catch (const BestEffortRequestFailed& e) {
    EXPECT_STREQ(e.what(), "no interface to do request on... gave up.");
  }
  EXPECT_EQ(calls, 0);
}

TEST_F(NetworkTest, BestEffortMovesToTheNextMainServerAfterATimeOut) {
  if (!test::WalletServer::available()) GTEST_SKIP() << test::WalletServer::kMissingMessage;
  test::LitecoindNode& node = test::LitecoindNode::shared();
  node.create_wallet("w");
  const std::string address = node.get_new_address("bech32", "w");
  test::WalletServer::Options options;
  test::WalletServer server(node, options);
  server.start();
  if (node.rpc("getblockcount").get<int>() < 1) {
    node.generate_to_address(1, address);
    server.wait_synced();
  }
  make_env();
  Network& n = make_network();
  n.start();
  n.set_best_effort_switch_wait(5ms);
  const ServerAddr addr = ServerAddr::from_str(server.server_string('s'));
  std::vector<std::shared_ptr<Interface>> ifaces;
  // All four connect to the same server, so they can be told apart only by pointer, which is how
  // they are compared below.
  for (int i = 0; i < 4; ++i) {
    ifaces.push_back(Interface::create(n, addr));
    run_sync(*loop, ifaces.back()->wait_ready(), 30s);
  }
  // The switch is made in a coroutine so that it runs on the loop. The temporary lambda lives
  // until run_sync returns, which keeps its captured references valid while the coroutine runs.
  run_sync(*loop, [&]() -> boost::asio::awaitable<void> {
    n.set_main_interface(ifaces[0]);
    co_return;
  }(), 5s);

  // The first three main servers time out; each is dropped and the next one
  // becomes the main server, where the request succeeds.
  std::vector<std::shared_ptr<Interface>> used;
  auto request = [&](std::shared_ptr<Interface> iface) -> boost::asio::awaitable<json> {
    // Recording comes first, so used.size() is the number of this call and also the index of the
    // next interface. Call 1 fails on ifaces[0] and makes ifaces[1] the main one; call 4 goes
    // through to the real server.
    used.push_back(iface);
    if (used.size() <= 3) {
      n.set_main_interface(ifaces[used.size()]);
      throw RequestTimedOut("simulated");
    }
    co_return json(co_await iface->get_server_banner());
  };
  const json banner = run_sync(*loop, n.best_effort_reliable(request), 60s);
  EXPECT_TRUE(banner.is_string());
  ASSERT_EQ(used.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(used[i], ifaces[i]);
  // A time-out costs an interface its connection, while the one that answered stays up.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ifaces[i]->got_disconnected()) << i;
  EXPECT_FALSE(ifaces[3]->got_disconnected());

  // Other failures pass on at once, without dropping the server.
  int calls = 0;
  // The co_return after the throw is never reached, but it makes the lambda a coroutine, so the
  // error is raised when the request is awaited.
  auto failing = [&](std::shared_ptr<Interface>) -> boost::asio::awaitable<json> {
    ++calls;
    throw UntrustedServerReturnedError(std::make_exception_ptr(RPCError(1, "x")));
    co_return json();
  };
  EXPECT_THROW(run_sync(*loop, n.best_effort_reliable(failing), 10s), UntrustedServerReturnedError);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(ifaces[3]->got_disconnected());
  // The remaining interface is closed while the loop still runs; TearDown() stops it afterwards.
  run_sync(*loop, ifaces[3]->close(), 10s);
}

}  // namespace
}  // namespace vantorel
