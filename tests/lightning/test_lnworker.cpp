// The node worker and the gossip worker: real peers of our own over
// loopback (and through a real SOCKS5 proxy), the retry back-off and the
// candidate search with injected clocks and resolvers, the DNS seeds, and
// the gossip worker's bookkeeping.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <mutex>
#include <set>

#include "core/bytes.h"
#include "core/constants.h"
#include "core/network_util.h"
#include "core/socks.h"
#include "network/network.h"
#include "wallet/wallet_services.h"
#include "lightning/channel_db.h"
#include "lightning/ln_services.h"
#include "lightning/lnpeer.h"
#include "lightning/lnworker.h"
#include "tests/support/gossip_messages.h"
#include "tests/support/http_test_server.h"
#include "tests/support/ln_node_harness.h"
#include "tests/support/network_env.h"
#include "tests/support/test_util.h"

namespace vantorel::ln {
namespace {

using namespace std::chrono_literals;
using test_support::LnNodeHarness;
using test_support::LnNodeOptions;
using test_support::LnTestNode;

// Starting far above zero matters because an address that was never tried has a last-attempt time
// of 0.0: 1,000,000 seconds is well past the longest delay used here, 3600, so a fresh address may
// be tried at once.
constexpr double kT0 = 1'000'000;

// A clock the test moves; shared with the worker.
struct TestClock {
  // The value sits behind a shared pointer so that set() reaches the functions already handed to a
  // worker. It is atomic because the test may move it while the worker's loop reads it.
  std::shared_ptr<std::atomic<double>> now = std::make_shared<std::atomic<double>>(kT0);
  std::function<double()> fn() const {
    // Captures the pointer and not this, so the returned function stays valid even if the
    // TestClock it came from is gone first.
    auto n = now;
    return [n] { return n->load(); };
  }
  void set(double t) { now->store(t); }
};

// Worker set-up: the test clock, no random offset on attempts.
std::function<void(LNWorker&)> with_clock(const TestClock& clock,
                                          std::function<void(LNWorker&)> more = {}) {
  auto fn = clock.fn();
  // The extra set-up runs last, so it sees the test clock already in place and may override it or
  // the zero offset. An empty function is skipped.
  return [fn, more](LNWorker& w) {
    w.clock = fn;
    w.set_random_offset([] { return 0.0; });
    if (more) more(w);
  };
}

// The id is a real compressed public key, so it passes any check of the key, but its private key
// is thrown away and no node in the test can answer for it.
Bytes random_node_id() {
  return ECPrivkey::generate_random_key().get_public_key_bytes(true);
}

std::shared_ptr<Peer> peer_of(const LNWorker& w, const Bytes& id) {
  // Works on a local copy of the peer table, so the iterator stays valid whatever the worker does
  // meanwhile. An id that is not in the table gives null.
  auto all = w.peers();
  auto it = all.find(id);
  return it == all.end() ? nullptr : it->second;
}

bool initialised_with(const LNWorker& w, const Bytes& id) {
  // Being in the table is not enough: a peer can be listed while its connection is still being set
  // up, so callers that need a usable peer wait for this.
  auto p = peer_of(w, id);
  return p && p->is_initialized();
}

// ---------------------------------------------------------------------------
// Two nodes of our own over loopback

TEST(LNWorkerLoopback, PeersJoinByConnectionStringAndNegotiateFeatures) {
  LnNodeHarness h;
  LnTestNode& a = h.add_node(LnNodeOptions().listening());
  LnTestNode& b = h.add_node();
  auto bp = b.worker->add_peer(a.connect_string());
  ASSERT_TRUE(bp);
  // add_peer returns before the connection is up, and each side registers the other on its own, so
  // the wait has to cover both workers.
  ASSERT_TRUE(h.wait_until([&] { return a.worker->num_peers() == 1 && b.worker->num_peers() == 1; }));
  // A knows B by the node id from the handshake.
  auto ap = peer_of(*a.worker, b.node_id());
  ASSERT_TRUE(ap);
  // The feature sets are read on the loop, where the peers do their work, and come back by value,
  // so the checks below compare one consistent snapshot.
  const auto [a_neg, a_theirs, b_neg, b_theirs] = h.on_loop([&] {
    return std::make_tuple(ap->features(), ap->their_features(), bp->features(), bp->their_features());
  });
  // Each side's negotiated set is worked out again from its own offer and what it received. The
  // two results must then agree with each other, whichever side dialled.
  EXPECT_EQ(a_neg, ln_compare_features(a.worker->features(), a_theirs));
  EXPECT_EQ(b_neg, ln_compare_features(b.worker->features(), b_theirs));
  EXPECT_EQ(a_neg, b_neg);
  EXPECT_TRUE(a_neg.contains(LnFeatures::OPTION_STATIC_REMOTEKEY_OPT));
  // The same connection string gives the connected peer back.
  EXPECT_EQ(b.worker->add_peer(a.connect_string()), bp);
  // The successful outgoing connection resets B's retry count for A.
  const LNPeerAddr addr("127.0.0.1", a.port(), a.node_id());
  // The record is a pair: the time of the last attempt, then the number of attempts since the last
  // success. It is looked up by host, port and node id together, so the address must match the one
  // dialled.
  EXPECT_EQ(b.worker->retry_record(addr).second, 0u);
}

TEST(LNWorkerLoopback, ReconnectionLeavesOneEntryAndTheNewPeerSurvivesTheOld) {
  LnNodeHarness h;
  // Both B nodes are built from this one root and so have the same node id. To A they are one node
  // that connects twice.
  const BIP32Node b_root = random_gossip_root();
  LnTestNode& a = h.add_node(LnNodeOptions().listening());
  LnTestNode& b1 = h.add_node(LnNodeOptions().with_root(b_root));
  b1.worker->add_peer(a.connect_string());
  ASSERT_TRUE(h.wait_until([&] { return a.worker->num_peers() == 1 && b1.worker->num_peers() == 1; }));
  // Holding this pointer keeps the old peer object alive, so a new peer cannot be allocated at the
  // same address and wrongly compare equal to it.
  auto old_entry = peer_of(*a.worker, b1.node_id());

  // The same node comes again on a second connection while the first is
  // still up: A closes the old peer and keeps the new one.
  LnTestNode& b2 = h.add_node(LnNodeOptions().with_root(b_root));
  ASSERT_EQ(b2.node_id(), b1.node_id());
  b2.worker->add_peer(a.connect_string());
  ASSERT_TRUE(h.wait_until([&] {
    auto p = peer_of(*a.worker, b1.node_id());
    return p && p != old_entry && p->is_initialized() && b2.worker->num_peers() == 1;
  }));
  // The first connection ends on B1's side too; its end removes nothing of A.
  ASSERT_TRUE(h.wait_until([&] { return b1.worker->peers().empty(); }));
  // Both connections were filed under the same node id. If the end of the old one erased by id
  // alone, the entry of the new peer would be gone here.
  EXPECT_EQ(a.worker->peers().size(), 1u);
  auto current = peer_of(*a.worker, b1.node_id());
  ASSERT_TRUE(current);
  EXPECT_NE(current, old_entry);
  EXPECT_TRUE(current->is_initialized());

  // B2 drops its connection and dials again: A again holds it once.
  h.on_loop([&] { peer_of(*b2.worker, a.node_id())->close_and_cleanup(); });
  // A must notice the drop before B2 dials again; otherwise the next wait could be met by the old
  // entry instead of the new connection.
  ASSERT_TRUE(h.wait_until([&] { return a.worker->peers().empty(); }));
  b2.worker->add_peer(a.connect_string());
  ASSERT_TRUE(h.wait_until([&] { return a.worker->num_peers() == 1 && b2.worker->num_peers() == 1; }));
  EXPECT_EQ(a.worker->peers().size(), 1u);
}

TEST(LNWorkerLoopback, ConfiguredPeersAreDialledAtStartAndBadListenSettingsAreLogged) {
  LnNodeHarness h;
  LnTestNode& a = h.add_node(LnNodeOptions().listening());
  json peers = json::array();
  // Entries here are host, port, node id, in that order. The fallback list further down puts the
  // node id first.
  peers.push_back(json::array({"127.0.0.1", a.port(), bh2u(a.node_id())}));
  peers.push_back(json::array({"127.0.0.1", 9735, "not hex"}));  // logged and skipped
  LnNodeOptions with_peers;
  with_peers.config["lightning_peers"] = peers;
  LnTestNode& b = h.add_node(with_peers);
  ASSERT_TRUE(h.wait_until([&] { return initialised_with(*b.worker, a.node_id()); }));
  EXPECT_EQ(b.worker->peers().size(), 1u);

  struct Case {
    std::string value;
    std::string log;
  };
  // The first value has nothing after the colon, so parsing fails before any bind. The second
  // parses well but names the port A already listens on, so the bind itself fails. Neither may
  // throw out of the worker.
  const std::vector<Case> cases = {
      {"no port here:", "failed to parse config key 'lightning_listen'. got:"},
      {"127.0.0.1:" + std::to_string(a.port()), "cannot listen for lightning p2p. error:"},  // taken
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Capturing starts before the node is created, so messages from its own start-up are caught as
    // well as those from the explicit maybe_listen call.
    test_support::LogCapture log(/*debug=*/true);
    LnNodeOptions o;
    o.config["lightning_listen"] = c.value;
    LnTestNode& n = h.add_node(o);
    h.run(n.worker->maybe_listen());
    EXPECT_FALSE(n.worker->listening_port());
    EXPECT_TRUE(log.contains("lightning_listen enabled. will try to bind: " + c.value));
    EXPECT_TRUE(log.contains(c.log));
  }
}

// Node announcement addresses: IPv4 (type 1) and Tor v3 (type 4).
Bytes ipv4_address(std::uint8_t last, std::uint16_t port) {
  // The port goes in big-endian after the four address bytes: 9736 is 0x2608 and becomes 38, 8.
  return Bytes{1, 127, 0, 0, last, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
}
Bytes torv3_address(std::uint16_t port) {
  Bytes b{4};
  // The 35 bytes are filler of the right length, which lets a parser step over them to the address
  // that follows. With type and port the entry takes 38 bytes.
  b.insert(b.end(), 35, 0x42);
  b.push_back(static_cast<std::uint8_t>(port >> 8));
  b.push_back(static_cast<std::uint8_t>(port));
  return b;
}

TEST(LNWorkerLoopback, ANodeIdAloneIsReachedThroughTheStoresIpAddressAndBecomesARecentPeer) {
  LnNodeHarness h;
  LnTestNode& a = h.add_node(LnNodeOptions().listening());
  LnTestNode& b = h.add_node(LnNodeOptions().with_store());
  // The store knows A (with a channel) at an onion name and at its real
  // loopback address.
  const test_support::GossipNode a_gossip{ECPrivkey(a.worker->node_keypair().privkey), test_support::test_key(900)};
  // The channel goes in before the node announcement, because under BOLT 7 an announcement from a
  // node with no known channel is ignored.
  b.channel_db->add_channel_announcement(
      test_support::decoded_gossip(test_support::channel_announcement_raw(
          a_gossip, test_support::gossip_node(3), ShortChannelID::from_components(300, 1, 0))),
      /*trusted=*/true);
  // The onion address is put first on purpose: taking simply the first address would pick it and
  // the connection would fail.
  Bytes addresses = torv3_address(9735);
  const Bytes ip = ipv4_address(1, static_cast<std::uint16_t>(a.port()));
  addresses.insert(addresses.end(), ip.begin(), ip.end());
  b.channel_db->add_node_announcement(test_support::decoded_gossip(
      test_support::node_announcement_raw(a_gossip.node_key, *b.db_now - 10, "a", addresses)));
  ASSERT_EQ(b.channel_db->get_node_addresses(a.node_id()).size(), 2u);

  // A bare node id carries no host, so add_peer has to find one in the channel store.
  b.worker->add_peer(bh2u(a.node_id()));
  ASSERT_TRUE(h.wait_until([&] { return initialised_with(*b.worker, a.node_id()); }));
  const LNPeerAddr reached("127.0.0.1", a.port(), a.node_id());
  // A recent peer is recorded with the address that worked, here the loopback one, and not merely
  // by its node id.
  const auto recent = b.channel_db->get_recent_peers();
  EXPECT_NE(std::find(recent.begin(), recent.end(), reached), recent.end());
}

// A macro and not a helper function, because GTEST_SKIP returns from the function it stands in;
// inside a helper it would leave the test body running.
#define REQUIRE_MICROSOCKS()                                                             \
  if (!test::MicrosocksProcess::available())                                             \
  GTEST_SKIP() << "microsocks is not installed (" << test::MicrosocksProcess::kProgram \
               << "); `make test` installs it"

TEST(LNWorkerLoopback, ThroughMicrosocksTheNameIsNotResolvedLocally) {
  REQUIRE_MICROSOCKS();
  test::MicrosocksProcess socks;
  LnNodeHarness h;
  LnTestNode& a = h.add_node(LnNodeOptions().listening());
  LnTestNode& b = h.add_node();
  // The counter is shared by pointer because the resolver that raises it is stored in the worker,
  // which may call it from the loop while the test reads it.
  auto lookups = std::make_shared<std::atomic<int>>(0);
  LnTestNode& c = h.add_node(LnNodeOptions().with_setup([&](LNWorker& w) {
    w.set_proxy(std::make_shared<MySocksProxy>(SocksVersion::SOCKS5, "127.0.0.1", socks.port()));
    w.set_host_resolver([lookups](const std::string& host) -> std::vector<std::string> {
      ++*lookups;
      throw DnsError("no local lookups here: " + host);
    });
  }));
  // B connects directly and acts as the control: it shows that A can be reached without the proxy,
  // so a failure of C alone points to the proxy path.
  b.worker->add_peer(a.connect_string());
  // The proxy resolves "localhost"; our resolver is never asked.
  c.worker->add_peer(a.connect_string("localhost"));
  ASSERT_TRUE(h.wait_until([&] {
    return a.worker->num_peers() == 2 && initialised_with(*c.worker, a.node_id()) &&
           initialised_with(*b.worker, a.node_id());
  }));
  EXPECT_EQ(lookups->load(), 0);
  EXPECT_TRUE(initialised_with(*a.worker, c.node_id()));
}

TEST(LNWorkerLoopback, ProxyChangeClosesEveryPeerAndForgetsRetryTimes) {
  LnNodeHarness h;
  LnTestNode& a = h.add_node(LnNodeOptions().listening());
  LnTestNode& b = h.add_node();
  LnTestNode& c = h.add_node();
  b.worker->add_peer(a.connect_string());
  c.worker->add_peer(a.connect_string());
  ASSERT_TRUE(h.wait_until([&] { return a.worker->num_peers() == 2; }));
  const LNPeerAddr tried("127.0.0.1", a.port(), a.node_id());
  // The attempt count cannot be used here, since the successful connection has already set it back
  // to zero. The time of the attempt survives a success, which makes it the part that shows the
  // reset.
  ASSERT_GT(b.worker->retry_record(tried).first, 0.0);
  trigger_callback("proxy_set", EventArg(std::monostate{}));
  ASSERT_TRUE(h.wait_until([&] {
    return a.worker->peers().empty() && b.worker->peers().empty() && c.worker->peers().empty();
  }));
  // Zero time and zero count is the state of an address never tried, so it can be dialled through
  // the new proxy without waiting out an old delay.
  EXPECT_EQ(b.worker->retry_record(tried), (std::pair<double, std::uint64_t>{0.0, 0}));
}

TEST(LNWorkerLoopback, IncomingHandshakesInProgressAreCapped) {
  LnNodeHarness h;
  LnTestNode& a = h.add_node(LnNodeOptions().listening());
  // Connections that never start the handshake hold their slots until
  // newer connections need them.
  boost::asio::io_context ioc;
  const boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"),
                                          static_cast<unsigned short>(a.port()));
  std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> idle;
  auto read_status = [](boost::asio::ip::tcp::socket& s, int seconds) {
    // The receive timeout bounds the wait, so a connection that A keeps open ends the call with -1
    // after the given seconds instead of blocking the test for ever.
    timeval tv{seconds, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char byte;
    return ::recv(s.native_handle(), &byte, 1, 0);  // 0: closed by A; -1: still open
  };
  for (std::size_t i = 0; i < MAX_INCOMING_HANDSHAKES_PER_ADDRESS; ++i) {
    idle.push_back(std::make_unique<boost::asio::ip::tcp::socket>(ioc));
    idle.back()->connect(ep);
  }
  // A accepts in its own time. All slots must be taken before the extra connection arrives, or it
  // would fit under the cap and push nobody out.
  ASSERT_TRUE(h.wait_until([&] { return a.worker->incoming_handshakes() == MAX_INCOMING_HANDSHAKES_PER_ADDRESS; }));
  // One over the cap: the oldest goes, the new one waits for its handshake.
  boost::asio::ip::tcp::socket extra(ioc);
  extra.connect(ep);
  EXPECT_EQ(read_status(*idle.front(), 5), 0) << "the oldest pending connection is closed at once";
  EXPECT_EQ(read_status(extra, 1), -1) << "the newest is kept";
  EXPECT_TRUE(h.wait_until([&] { return a.worker->incoming_handshakes() == MAX_INCOMING_HANDSHAKES_PER_ADDRESS; }));
  // A real peer gets in at its first attempt.
  LnTestNode& b = h.add_node();
  // The idle connections still fill every slot, so B gets in only because its arrival pushes out
  // another of them. add_peer is called once, and nothing here retries.
  b.worker->add_peer(a.connect_string());
  ASSERT_TRUE(h.wait_until([&] { return a.worker->num_peers() == 1; }));
}

// ---------------------------------------------------------------------------
// Connecting: errors and choices

TEST(LNWorkerAddPeer, ErrorsOfConnectionStrings) {
  LnNodeHarness h;
  LnTestNode& w = h.add_node(LnNodeOptions().with_store().with_setup([](LNWorker& x) {
    x.set_host_resolver([](const std::string& host) -> std::vector<std::string> {
      throw DnsError("no such host: " + host);
    });
  }));
  const std::string self = bh2u(w.node_id());
  const std::string stranger = bh2u(random_node_id());
  struct Case {
    std::string connect_str;
    std::string error;
    bool adding_peer_error;  // ErrorAddingPeer, else ConnStringFormatError
  };
  // Dialling our own id is refused with its own error type. The other two are faults of the
  // string: no address stored for a bare id, and a name that does not resolve, which reports a
  // fixed text and not the resolver's DnsError message.
  const std::vector<Case> cases = {
      {self + "@127.0.0.1:9735", "cannot connect to self", true},
      {stranger, "Don't know any addresses for node: " + stranger, false},
      {stranger + "@peer.invalid:9735", "Hostname does not resolve (getaddrinfo failed)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connect_str);
    try {
      w.worker->add_peer(c.connect_str);
      ADD_FAILURE() << "no error";
    } catch (const ErrorAddingPeer& e) {
      EXPECT_TRUE(c.adding_peer_error);
      EXPECT_EQ(std::string(e.what()), c.error);
    } catch (const ConnStringFormatError& e) {
      EXPECT_FALSE(c.adding_peer_error);
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  // A refused string must leave no half-made entry behind in the peer table.
  EXPECT_TRUE(w.worker->peers().empty());
}

TEST(LNWorkerAddPeer, WithAProxyTheNameGoesUnresolved) {
  LnNodeHarness h;
  auto lookups = std::make_shared<std::atomic<int>>(0);
  LnTestNode& w = h.add_node(LnNodeOptions().with_setup([&](LNWorker& x) {
    // Nothing listens on this port, so the connection itself cannot succeed. The test needs only
    // the peer that add_peer returns before that becomes known.
    x.set_proxy(std::make_shared<MySocksProxy>(SocksVersion::SOCKS5, "127.0.0.1", test::unused_loopback_port()));
    x.set_host_resolver([lookups](const std::string&) -> std::vector<std::string> {
      ++*lookups;
      throw DnsError("unexpected lookup");
    });
  }));
  auto peer = w.worker->add_peer(bh2u(random_node_id()) + "@peer.invalid:9735");
  ASSERT_TRUE(peer);
  const auto* t = dynamic_cast<const LNTransport*>(peer->transport().get());
  ASSERT_TRUE(t);
  // The transport must carry the name as given, since it is the proxy that has to resolve it.
  EXPECT_EQ(t->peer_addr().host(), "peer.invalid");
  ASSERT_TRUE(t->proxy().has_value());
  EXPECT_EQ(lookups->load(), 0);
}

TEST(LNWorkerAddPeer, PreferredAddressIsTheFirstIpLiteral) {
  using A = std::tuple<std::string, int, std::int64_t>;
  const std::string onion = "vww6ybal4bd7szmgncyruucpgfkqahzddi37ktceo3ah7ngmcopnpyyd.onion";
  struct Case {
    std::vector<A> addrs;
    std::optional<std::string> host;  // none: any of them
  };
  // Names and onion addresses are passed over while an IP literal exists, and IPv6 counts as one:
  // in the second case 2001:db8::1 wins over the IPv4 address after it. Without a literal some
  // entry is still returned, and an empty list gives none.
  const std::vector<Case> cases = {
      {{A{onion, 9735, 1}, A{"203.0.113.5", 9735, 2}}, "203.0.113.5"},
      {{A{"node.example", 9735, 1}, A{"2001:db8::1", 9736, 2}, A{"203.0.113.5", 1, 3}}, "2001:db8::1"},
      {{A{onion, 9735, 1}, A{"node.example", 9735, 2}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto chosen = LNWorker::choose_preferred_address(c.addrs);
    if (c.addrs.empty()) {
      EXPECT_FALSE(chosen);
      continue;
    }
    ASSERT_TRUE(chosen);
    if (c.host) {
      EXPECT_EQ(std::get<0>(*chosen), *c.host);
    } else {
      EXPECT_NE(std::find(c.addrs.begin(), c.addrs.end(), *chosen), c.addrs.end());
    }
  }
}

// ---------------------------------------------------------------------------
// Retry back-off

TEST(LNWorkerRetry, BackOffDoublesFromTheInitialDelayUpToTheMaximum) {
  struct Case {
    bool urgent;
    int attempts;
    double delay;
  };
  // The delay is the initial one doubled per attempt, then capped. Normal: 600 * 2 = 1200, then
  // 2400, then 4800 cut to 3600. Urgent: 4 * 2^6 = 256, then 512 cut to 300. Twelve and forty
  // attempts check that the cap holds when the doubled value grows huge.
  const std::vector<Case> cases = {
      {false, 1, 1200}, {false, 2, 2400}, {false, 3, 3600}, {false, 12, 3600},
      {true, 1, 8},     {true, 5, 128},   {true, 6, 256},   {true, 7, 300},   {true, 40, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.urgent ? "urgent " : "normal ") << c.attempts);
    TestClock clock;
    LNWorker w(random_gossip_root(), LNWorker::default_features());
    w.clock = clock.fn();
    w.set_random_offset([] { return 0.0; });
    const LNPeerAddr addr("203.0.113.9", 9735, random_node_id());
    EXPECT_TRUE(w._can_retry_addr(addr, std::nullopt, c.urgent));
    // The clock stands still, so repeated attempts raise the count while the recorded time stays
    // at kT0.
    for (int i = 0; i < c.attempts; ++i) w._trying_addr_now(addr);
    // The worker's clock stamps the attempt.
    EXPECT_EQ(w.retry_record(addr).first, kT0);
    // The limit itself is still too early; the time passed must be greater than the delay. This
    // exact check works only because the random offset is zero.
    EXPECT_FALSE(w._can_retry_addr(addr, kT0 + c.delay, c.urgent));
    EXPECT_TRUE(w._can_retry_addr(addr, kT0 + c.delay + 0.01, c.urgent));
    // A success starts over at the initial delay.
    w._on_connection_successfully_established(addr);
    // With the count back at zero nothing is doubled, which leaves 4 or 600 seconds. The wait
    // still runs from the last attempt at kT0, so a success does not allow an immediate redial.
    const double init = c.urgent ? 4 : 600;
    EXPECT_FALSE(w._can_retry_addr(addr, kT0 + init, c.urgent));
    EXPECT_TRUE(w._can_retry_addr(addr, kT0 + init + 0.01, c.urgent));
  }
}

TEST(LNWorkerRetry, ConnectivityLoopWaitsOutTheDelayOfAnUnreachablePeer) {
  LnNodeHarness h;
  TestClock clock;
  const LNPeerAddr dead("127.0.0.1", test::unused_loopback_port(), random_node_id());
  // The dead address is the only candidate, so its attempt count shows exactly whether a round
  // dialled or not.
  LnTestNode& w = h.add_node(LnNodeOptions().with_setup(with_clock(clock, [dead](LNWorker& x) {
                                 x.set_fallback_nodes(std::vector<LNPeerAddr>{dead});
                               })));
  auto attempts = [&] { return w.worker->retry_record(dead).second; };
  h.run(w.worker->maintain_connectivity_once());
  EXPECT_EQ(attempts(), 1u);
  // Once the failed peer has left the table, only the retry delay can hold back the next round.
  ASSERT_TRUE(h.wait_until([&] { return w.worker->peers().empty(); }));  // the connection fails
  clock.set(kT0 + 1199);
  h.run(w.worker->maintain_connectivity_once());
  EXPECT_EQ(attempts(), 1u);
  clock.set(kT0 + 1201);
  h.run(w.worker->maintain_connectivity_once());
  EXPECT_EQ(attempts(), 2u);
  ASSERT_TRUE(h.wait_until([&] { return w.worker->peers().empty(); }));
  // The second attempt was made at kT0 + 1201 and doubled the delay to 2400, so 2399 seconds later
  // is one second too early.
  clock.set(kT0 + 1201 + 2399);
  h.run(w.worker->maintain_connectivity_once());
  EXPECT_EQ(attempts(), 2u);
}

// ---------------------------------------------------------------------------
// Candidates

TEST(LNWorkerCandidates, FourPeersAndNoFifthAttempt) {
  LnNodeHarness h;
  std::vector<LnTestNode*> targets;
  std::vector<LNPeerAddr> addrs;
  for (int i = 0; i < 5; ++i) {
    targets.push_back(&h.add_node(LnNodeOptions().listening()));
    addrs.emplace_back("127.0.0.1", targets.back()->port(), targets.back()->node_id());
  }
  TestClock clock;
  LnTestNode& w = h.add_node(LnNodeOptions().with_setup(with_clock(clock, [addrs](LNWorker& x) { x.set_fallback_nodes(addrs); })));
  // Eight rounds are more than the five candidates, so a worker that ignored the target would have
  // had every chance to dial the fifth.
  for (int i = 0; i < 8; ++i) h.run(w.worker->maintain_connectivity_once());
  ASSERT_TRUE(h.wait_until([&] { return w.worker->num_peers() == NUM_PEERS_TARGET; }));
  EXPECT_EQ(w.worker->peers().size(), NUM_PEERS_TARGET);
  // Untried means that both time and count are zero. The count alone would not do, because a
  // successful connection resets it and would make a connected node look untried.
  std::size_t untried = 0;
  for (const auto& a : addrs)
    if (w.worker->retry_record(a).second == 0 && w.worker->retry_record(a).first == 0) ++untried;
  EXPECT_EQ(untried, 1u);
}

// The DNS seed fixture: answers the SRV name of one seed with BOLT 10's
// example names; their hosts resolve to documentation addresses.
struct SeedFixture {
  std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();
  // Must be filled before install(), which copies the list into the resolver; later changes do not
  // reach the worker.
  std::vector<SrvRecord> records;

  static std::vector<SrvRecord> bolt10_records() {
    const std::vector<std::pair<std::string, std::uint16_t>> names = {
        {"ln1qwktpe6jxltmpphyl578eax6fcjc2m807qalr76a5gfmx7k9qqfjwy4mctz.lseed.bitcoinstats.com.", 6331},
        {"ln1qv2w3tledmzczw227nnkqrrltvmydl8gu4w4d70g9td7avke6nmz2tdefqp.lseed.bitcoinstats.com.", 9735},
        {"ln1qtynyymv99pqf0r9cuexvvqtxrlgejuecf8myfsa96vcpflgll5cqmr2xsu.lseed.bitcoinstats.com.", 9735},
        {"ln1qdfvlysfpyh96apy3w3qdwlu8jjkdhnuxa689ka540tnde6gnx86cf7ga2d.lseed.bitcoinstats.com.", 4280},
        {"ln1qwf789tlcpe4n34649xrqllxt97whsvfk5pm07ggqms3vrjwdj3cu6332zs.lseed.bitcoinstats.com.", 4281},
    };
    std::vector<SrvRecord> out;
    for (const auto& [host, port] : names) out.push_back(SrvRecord{host, port, 10, 10});
    return out;
  }

  void install(LNWorker& w) const {
    auto a = asked;
    auto recs = records;
    w.set_dns_seeds({"lseed.bitcoinstats.com"});
    // Answers only the one name the worker should ask for: "r", the network's realm byte, then the
    // seed. With realm byte 0 that would be r0.lseed.bitcoinstats.com. Every query is noted first,
    // including those that fail.
    w.set_srv_resolver([a, recs](const std::string& name) {
      a->push_back(name);
      if (name != "r" + std::to_string(net().LN_REALM_BYTE) + ".lseed.bitcoinstats.com")
        throw DnsError("NXDOMAIN");
      return recs;
    });
    w.set_host_resolver([](const std::string& host) -> std::vector<std::string> {
      if (host.rfind("unresolvable", 0) == 0) throw DnsError("NXDOMAIN");
      // A stable address per name.
      return {"198.51.100." + std::to_string(std::hash<std::string>{}(host) % 250 + 1), "198.51.100.254"};
    });
  }
};

TEST(LNWorkerDnsSeeds, SrvAnswersOfBolt10NamesBecomePeers) {
  LnNodeHarness h;
  SeedFixture seeds;
  seeds.records = SeedFixture::bolt10_records();
  // A target that is no bech32 node id and one that does not resolve.
  seeds.records.push_back(SrvRecord{"notanodeid.lseed.bitcoinstats.com.", 9735, 10, 10});
  seeds.records.push_back(SrvRecord{"unresolvable.lseed.bitcoinstats.com.", 9735, 10, 10});
  LnTestNode& w = h.add_node(LnNodeOptions().with_setup([&](LNWorker& x) { seeds.install(x); }));
  test_support::LogCapture log(/*debug=*/true);
  const auto peers = w.worker->_get_peers_from_dns_seeds();
  ASSERT_EQ(seeds.asked->size(), 1u);
  EXPECT_EQ(seeds.asked->front(), "r" + std::to_string(net().LN_REALM_BYTE) + ".lseed.bitcoinstats.com");
  // Seven records went in; the two bad ones are dropped one by one without losing the five good
  // ones.
  ASSERT_EQ(peers.size(), 5u);
  std::set<Bytes> ids;
  for (const LNPeerAddr& p : peers) {
    // A peer is matched to its record by the node id encoded in the first label of the host name.
    // The good records come first, so the search ends before it would have to decode the two bad
    // names.
    auto it = std::find_if(seeds.records.begin(), seeds.records.end(), [&](const SrvRecord& r) {
      return get_compressed_pubkey_from_bech32(r.host.substr(0, r.host.find('.'))) == p.pubkey();
    });
    ASSERT_NE(it, seeds.records.end());
    EXPECT_EQ(p.port(), it->port);
    // The first address of the target.
    EXPECT_EQ(p.host(), "198.51.100." + std::to_string(std::hash<std::string>{}(it->host) % 250 + 1));
    ids.insert(p.pubkey());
  }
  EXPECT_EQ(ids.size(), 5u);
  EXPECT_TRUE(log.contains("error with parsing peer from dns seed:"));
  EXPECT_TRUE(log.contains("got 5 ln peers from dns seed"));
}

TEST(LNWorkerDnsSeeds, AtMostTwiceTheTargetAndNothingOnErrors) {
  LnNodeHarness h;
  SeedFixture many;
  for (int i = 0; i < 3; ++i)
    for (SrvRecord r : SeedFixture::bolt10_records()) {
      // Shifting the port by 0, 1 and 2 makes 15 distinct records out of five names, well above
      // the limit of twice the target.
      r.port = static_cast<std::uint16_t>(r.port + i);
      many.records.push_back(r);
    }
  LnTestNode& w = h.add_node(LnNodeOptions().with_setup([&](LNWorker& x) { many.install(x); }));
  EXPECT_EQ(w.worker->_get_peers_from_dns_seeds().size(), 2 * NUM_PEERS_TARGET);
  // A seed that fails to answer gives nothing; no seeds ask nothing.
  w.worker->set_dns_seeds({"down.example"});
  EXPECT_TRUE(w.worker->_get_peers_from_dns_seeds().empty());
  w.worker->set_dns_seeds({});
  // Taken after the failed seed, whose query was counted too, so the comparison shows that an
  // empty seed list adds none.
  const std::size_t asked = many.asked->size();
  EXPECT_TRUE(w.worker->_get_peers_from_dns_seeds().empty());
  EXPECT_EQ(many.asked->size(), asked);
}

TEST(LNWorkerCandidates, RecentPeersThenStoredNodesThenFallbackThenDnsSeeds) {
  LnNodeHarness h;
  TestClock clock;
  SeedFixture seeds;
  seeds.records = SeedFixture::bolt10_records();
  const LNPeerAddr recent("127.0.0.2", 9735, random_node_id());
  const LNPeerAddr fallback("127.0.0.3", 9735, random_node_id());
  LnTestNode& w = h.add_node(LnNodeOptions().with_store().with_setup(with_clock(clock, [&](LNWorker& x) {
                                                         x.set_fallback_nodes(std::vector<LNPeerAddr>{fallback});
                                                         seeds.install(x);
                                                       })));
  auto& db = *w.channel_db;
  // A stored node with a channel, announcing an onion address and an IP
  // address; its channel partner announces nothing.
  const auto stored = test_support::gossip_node(7);
  const auto partner = test_support::gossip_node(8);
  db.add_channel_announcement(
      test_support::decoded_gossip(test_support::channel_announcement_raw(stored, partner, ShortChannelID::from_components(100, 1, 0))),
      /*trusted=*/true);
  Bytes addresses = torv3_address(9735);
  const Bytes ip = ipv4_address(4, 9736);
  addresses.insert(addresses.end(), ip.begin(), ip.end());
  db.add_node_announcement(test_support::decoded_gossip(
      test_support::node_announcement_raw(stored.node_key, *w.db_now - 10, "stored", addresses)));
  db.add_recent_peer(recent);
  ASSERT_FALSE(db.get_node_addresses(stored.id()).empty());

  // The search only proposes addresses and does not mark them. The test marks each one as tried
  // itself, which shuts that source for the retry delay and makes the next call fall through to
  // the following one.
  auto next = [&] { return h.run(w.worker->_get_next_peers_to_try()); };
  const auto first = next();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], recent);
  w.worker->_trying_addr_now(recent);

  // The partner has a channel but no address, so it is not proposed, and the search still stops at
  // this source with a single result.
  const auto second = next();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0], LNPeerAddr("127.0.0.4", 9736, stored.id())) << "the IP address, not the onion";
  w.worker->_trying_addr_now(second[0]);

  const auto third = next();
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0], fallback);
  w.worker->_trying_addr_now(fallback);

  const auto fourth = next();
  EXPECT_EQ(fourth.size(), 5u);
  // One query in four searches: the seeds were left alone as long as an earlier source had
  // something to offer.
  EXPECT_EQ(seeds.asked->size(), 1u);

  // Once the retry delays have passed, the recent peer comes first again.
  clock.set(kT0 + 1201);
  EXPECT_EQ(next(), std::vector<LNPeerAddr>{recent});
}

TEST(LNWorkerCandidates, BehindAProxyNoDnsSeedIsAsked) {
  LnNodeHarness h;
  SeedFixture seeds;
  seeds.records = SeedFixture::bolt10_records();
  LnTestNode& w = h.add_node(LnNodeOptions().with_setup([&](LNWorker& x) {
    seeds.install(x);
    // With an empty fallback list and no store, the seeds are the only source left, so the result
    // depends on the proxy alone.
    x.set_fallback_nodes(std::vector<LNPeerAddr>{});
    x.set_proxy(std::make_shared<MySocksProxy>(SocksVersion::SOCKS5, "127.0.0.1", test::unused_loopback_port()));
  }));
  EXPECT_TRUE(h.run(w.worker->_get_next_peers_to_try()).empty());
  EXPECT_TRUE(seeds.asked->empty());
  // Without the proxy the seed is asked.
  w.worker->set_proxy(nullptr);
  // Same worker, same seeds: removing the proxy is the only change, so it was the proxy that held
  // the lookup back.
  EXPECT_EQ(h.run(w.worker->_get_next_peers_to_try()).size(), 5u);
  EXPECT_EQ(seeds.asked->size(), 1u);
}

TEST(LNWorkerCandidates, FallbackListsPerNetwork) {
  {
    // No list at all differs from an empty one: regtest and simnet give no value, while testnet
    // below gives a list with nothing in it.
    test_support::NetScope scope(set_regtest);
    EXPECT_FALSE(fallback_nodes_for_net().has_value());
  }
  {
    test_support::NetScope scope(set_simnet);
    EXPECT_FALSE(fallback_nodes_for_net().has_value());
  }
  {
    test_support::NetScope scope(set_testnet);
    ASSERT_TRUE(fallback_nodes_for_net().has_value());
    EXPECT_TRUE(fallback_nodes_for_net()->empty());
  }
  ASSERT_TRUE(fallback_nodes_for_net().has_value());  // mainnet: the shipped file
  // Entries are [node id hex, host, port]; bad ones are skipped.
  const std::string id = bh2u(random_node_id());
  // One good entry, then a host with a blank and an exclamation mark, an id that is not hex, a
  // port above 65535, and an element that is not even an array. Each is skipped by itself and does
  // not spoil the list.
  const json list = json::parse("[[\"" + id + "\", \"203.0.113.1\", 9735], [\"" + id +
                                "\", \"bad host!\", 9735], [\"zz\", \"203.0.113.1\", 9735], [\"" + id +
                                "\", \"203.0.113.1\", 70000], 5]");
  const auto parsed = parse_fallback_nodes(list);
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0], LNPeerAddr("203.0.113.1", 9735, bfh(id)));
}

TEST(LNWorkerCandidates, OnRegtestTheSearchEndsEmpty) {
  LnNodeHarness h;  // regtest: no fallback list, no DNS seeds
  LnTestNode& w = h.add_node(LnNodeOptions().with_store());
  // The store is empty too, so every source comes up dry. The search must then return an empty
  // list and not fail.
  EXPECT_TRUE(h.run(w.worker->_get_next_peers_to_try()).empty());
}

// ---------------------------------------------------------------------------
// The gossip worker

TEST(LNGossipTest, SyncProgressEstimate) {
  struct Case {
    std::size_t unknown;
    std::array<std::size_t, 3> counts;
    std::int64_t synced, total, percent;
  };
  // Synced is the sum of the last two counts; the total adds the first count and the unknown ids.
  // Third row: 100 + 100 = 200 of 250 is 80 %, shown as 84. With nothing known the result is 0 and
  // not a division by zero, and the last row is held at 100 although 100 / 0.95 is more.
  const std::vector<Case> cases = {
      {0, {0, 150, 0}, 150, 150, 0},          // under 200 synced: 0 %
      {100, {0, 1900, 0}, 1900, 2000, 100},   // 95 % counts as done
      {0, {50, 100, 100}, 200, 250, 84},      // 80 / 0.95 = 84.2
      {1000, {0, 0, 0}, 0, 1000, 0},
      {0, {0, 0, 0}, 0, 0, 0},
      {0, {0, 0, 100000}, 100000, 100000, 100},
  };
  for (const Case& c : cases) {
    const auto [synced, total, percent] = LNGossip::compute_sync_progress(c.unknown, c.counts);
    EXPECT_EQ(synced, c.synced);
    EXPECT_EQ(total, c.total);
    EXPECT_EQ(percent, c.percent) << c.counts[1];
  }
  LnNodeHarness h;
  LnTestNode& g = h.add_node(LnNodeOptions().with_store().as_gossip());
  EXPECT_FALSE(static_cast<LNGossip&>(*g.worker).get_sync_progress_estimate().has_value())
      << "no estimate without initialised peers";
}

TEST(LNGossipTest, UnknownIdsAreQueriedInBatchesOf500) {
  LnNodeHarness h;
  LnTestNode& g = h.add_node(LnNodeOptions().with_store().as_gossip());
  auto& gossip = static_cast<LNGossip&>(*g.worker);
  EXPECT_EQ(gossip.class_name(), "LNGossip");
  EXPECT_EQ(gossip.gossip_worker(), &gossip);
  EXPECT_TRUE(gossip.features().contains(LnFeatures::GOSSIP_QUERIES_REQ));
  // A fresh identity every time.
  LNGossip other;
  EXPECT_NE(other.node_keypair().pubkey, gossip.node_keypair().pubkey);

  const auto a = test_support::gossip_node(1), b = test_support::gossip_node(2);
  const ShortChannelID known = ShortChannelID::from_components(500, 1, 0);
  g.channel_db->add_channel_announcement(
      test_support::decoded_gossip(test_support::channel_announcement_raw(a, b, known)), /*trusted=*/true);
  // List and lock are shared by pointer, since the callback may run on another thread than the
  // test.
  auto counts = std::make_shared<std::vector<std::int64_t>>();
  auto mutex = std::make_shared<std::mutex>();
  CallbackHandle handle = register_callback({"unknown_channels"}, [counts, mutex](const std::string&, const EventArgs& args) {
    std::lock_guard lock(*mutex);
    counts->push_back(event_arg<std::int64_t>(args, 0));
  });
  // 601 ids go in, but the first is already in the channel store and is filtered out, which leaves
  // 600 unknown.
  std::vector<ShortChannelID> ids{known};
  for (int i = 0; i < 600; ++i) ids.push_back(ShortChannelID::from_components(1000 + i, 0, 0));
  gossip.add_new_ids(ids);
  gossip.add_new_ids({ids[5]});  // already unknown: counted once
  EXPECT_EQ(gossip.num_unknown_ids(), 600u);
  const auto batch1 = gossip.get_ids_to_query();
  const auto batch2 = gossip.get_ids_to_query();
  // Each call takes its batch out of the unknown set, so the 600 ids come out as 500, then 100,
  // then none, and no id is handed out twice.
  const auto batch3 = gossip.get_ids_to_query();
  EXPECT_EQ(batch1.size(), 500u);
  EXPECT_EQ(batch2.size(), 100u);
  EXPECT_TRUE(batch3.empty());
  std::set<ShortChannelID> all(batch1.begin(), batch1.end());
  all.insert(batch2.begin(), batch2.end());
  EXPECT_EQ(all.size(), 600u);
  EXPECT_FALSE(all.count(known));
  // The events arrive some time after the calls that cause them. Five are due, one for each of the
  // two additions and the three queries.
  ASSERT_TRUE(LnNodeHarness::wait_until([&] {
    std::lock_guard lock(*mutex);
    return counts->size() == 5;
  }));
  std::lock_guard lock(*mutex);
  // The number left after each call: 600, still 600 after the duplicate, 100 once 500 are taken,
  // then 0 twice. A call that changes nothing still reports.
  EXPECT_EQ(*counts, (std::vector<std::int64_t>{600, 600, 100, 0, 0}));
}

TEST(LNGossipTest, UpkeepPrunesOnlyWhenNoIdsAreUnknown) {
  LnNodeHarness h;
  LnTestNode& g = h.add_node(LnNodeOptions().with_store().as_gossip());
  auto& gossip = static_cast<LNGossip&>(*g.worker);
  const auto a = test_support::gossip_node(1), b = test_support::gossip_node(2);
  // A channel without policies is pruned as orphaned.
  g.channel_db->add_channel_announcement(
      test_support::decoded_gossip(test_support::channel_announcement_raw(a, b, ShortChannelID::from_components(7, 1, 0))),
      /*trusted=*/true);
  // One id waiting to be queried is enough to hold back pruning, so the orphaned channel survives
  // the first upkeep.
  gossip.add_new_ids({ShortChannelID::from_components(9, 1, 0)});
  gossip.maintain_db_once();
  EXPECT_EQ(g.channel_db->get_channel_ids().size(), 1u);
  // Handing the id out for a query is what empties the unknown set; no answer has to arrive before
  // pruning may go on.
  gossip.get_ids_to_query();
  gossip.maintain_db_once();
  EXPECT_TRUE(g.channel_db->get_channel_ids().empty());
}


// ---------------------------------------------------------------------------
// The network's gossip worker

// Restores the process's Lightning services.
class ServicesScope {
 public:
  // The current settings are saved in the initialiser list, before the body replaces them with the
  // Lightning ones.
  ServicesScope()
      : previous_(lightning_services()),
        previous_worker_(lightning_worker_factory()),
        previous_backups_(channel_backups_factory()) {
    register_lightning_services();
  }
  ~ServicesScope() {
    set_lightning_services(previous_);
    set_lightning_worker_factory(previous_worker_);
    set_channel_backups_factory(previous_backups_);
  }

 private:
  std::shared_ptr<LightningServices> previous_;
  LightningWorkerFactory previous_worker_;
  ChannelBackupsFactory previous_backups_;
};

TEST(LNGossipNetwork, StartGossipMakesOneWorkerAndStopGossipDropsIt) {
  // Declared first so that it is destroyed last: the network below is torn down while the
  // Lightning services are still registered.
  ServicesScope services;
  test_support::NetworkEnv env(json{{"auto_connect", false}, {"oneserver", true}});
  env.network = std::make_unique<Network>(*env.config);
  Network& n = *env.network;
  n.init_channel_db();
  ASSERT_TRUE(n.has_channel_db());
  EXPECT_FALSE(lngossip(n));
  n.start_gossip();
  // This pointer keeps the first worker alive after stop_gossip, which drops the network's hold on
  // it, so that its key can still be compared with the second worker's.
  const std::shared_ptr<LNGossip> first = lngossip(n);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->network(), &n);
  EXPECT_EQ(first->channel_db(), channel_db(n));
  n.start_gossip();  // once only
  EXPECT_EQ(lngossip(n), first);
  n.stop_gossip();
  EXPECT_FALSE(lngossip(n));
  // A new start is a new identity.
  n.start_gossip();
  ASSERT_TRUE(lngossip(n));
  EXPECT_NE(lngossip(n)->node_keypair().pubkey, first->node_keypair().pubkey);
  // The second worker is stopped as well, before the network it belongs to goes away.
  n.stop_gossip();
}

}  // namespace
}  // namespace vantorel::ln
