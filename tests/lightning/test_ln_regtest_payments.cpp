// Payments between nodes of this program over real wallets on
// litecoind -regtest (TestLNWallet nodes over loopback, one event loop):
// direct and forwarded payments with real onions over hand-built routes,
// a failure from the final hop travelling back unchanged, and the heart of
// it: the connection dropped, or a node killed and rebuilt from its wallet
// file as it was on disk, right after every message of the add, commit,
// revoke, fulfil, fail and update_fee exchanges.  Afterwards both sides
// agree, nothing force-closes, and every HTLC is resolved exactly once.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/asyncio.h"
#include "core/bytes.h"
#include "core/crypto.h"
#include "lightning/lnchannel.h"
#include "lightning/lnhtlc.h"
#include "lightning/lnonion.h"
#include "lightning/lnpeer.h"
#include "lightning/lnrouter.h"
#include "lightning/lnworker.h"
#include "tests/lightning/ln_channel_fixture.h"
#include "tests/lightning/ln_watch_harness.h"
#include "tests/support/ln_node_harness.h"
#include "tests/support/ln_test_wallet.h"
#include "tests/support/test_util.h"
#include "wallet/invoices.h"

namespace vantorel::ln {
namespace {

using namespace std::chrono_literals;
using test_support::LnNodeHarness;
using test_support::LnNodeOptions;
using test_support::LnTestNode;
using test_support::TestLNWallet;
using Event = TestLNWallet::PaymentEvent;
using Code = OnionFailureCode;

constexpr std::int64_t kMinFinalCltv = NBLOCK_OUR_CLTV_EXPIRY_DELTA;

PeerTimings fast_timings() {
  PeerTimings t;
  t.network_timeout = 10;
  t.gossip_interval = 0.05;
  t.message_yield = 0;
  t.htlc_switch_interval = 0.02;
  t.query_idle = 0.05;
  return t;
}

RouteEdge edge_to(const Bytes& node_id, const ShortChannelID& scid, std::int64_t fee_base = 0,
                  std::int64_t fee_prop = 0, std::int64_t cltv_delta = 0) {
  return RouteEdge{PathEdge{node_id, scid}, fee_base, fee_prop, cltv_delta, LNWorker::default_features()};
}

// Nodes over their own wallet files on one regtest chain.  A node may be
// killed and rebuilt from a copy of its wallet file; its slot then holds
// the new incarnation.
class RegtestLn {
 public:
  struct Slot {
    std::string path;
    LnTestNode* node = nullptr;
    TestLNWallet* w = nullptr;
    json config;
    int port = 0;  // the first incarnation picks one, the later ones keep it
    std::int64_t feerate = 45000;
    std::vector<Event> past_events;  // of the earlier incarnations, until each died
  };

  watch_test::RegtestWatchHarness chain;
  // The peers' timings of the nodes started from here on.
  PeerTimings timings = fast_timings();
  test_support::TempDir files;  // outlives the nodes, which write their files when they stop
  std::unique_ptr<LnNodeHarness> h;
  std::vector<Slot> slots;
  // The test's hook on every message of every node: (slot, peer, name,
  // sent).  Read on the loop thread; set through set_hook.
  std::function<void(int, Peer&, std::string_view, bool)> hook;

  // Clears the hook (on the loop thread) when it goes: declared after what
  // the hook captures, it keeps the nodes, which run until the network
  // itself is destroyed, from calling into a test's locals that are gone.
  class HookGuard {
   public:
    explicit HookGuard(RegtestLn& net) : net_(net) {}
    HookGuard(const HookGuard&) = delete;
    HookGuard& operator=(const HookGuard&) = delete;
    ~HookGuard() {
      net_.h->on_loop([this] { net_.hook = nullptr; });
    }

   private:
    RegtestLn& net_;
  };
  [[nodiscard]] HookGuard set_hook(std::function<void(int, Peer&, std::string_view, bool)> f) {
    h->on_loop([&] { hook = std::move(f); });
    return HookGuard(*this);
  }

  bool ready() const { return chain.ready(); }

  int add(json config = json::object()) {
    if (!h) h = std::make_unique<LnNodeHarness>(get_event_loop());
    const int slot = static_cast<int>(slots.size());
    slots.emplace_back();
    slots.back().path = (files / fmt::format("wallet_{}", slot)).string();
    slots.back().config = std::move(config);
    start(slot);
    return slot;
  }

  TestLNWallet& w(int slot) { return *slots[slot].w; }
  LnTestNode& node(int slot) { return *slots[slot].node; }

  void fund_and_sync(const std::vector<int>& which) {
    for (int s : which) chain.fund(w(s).wallet().get_receiving_address(), "0.05");
    chain.mine(1);
    for (int s : which) {
      ASSERT_TRUE(chain.wait_synced(w(s).wallet()));
      ASSERT_TRUE(chain.wait([&] {
        return h->on_loop([&] { return !w(s).wallet().get_spendable_coins(std::nullopt, true).empty(); });
      })) << "the funding never reached the wallet";
    }
  }

  // Opens a channel funder -> fundee and mines it to OPEN; its id.
  Bytes open(int funder, int fundee, std::int64_t funding_sat) {
    auto [chan, tx] = w(funder).open_channel(node(fundee).connect_string(), funding_sat, 0);
    const Bytes id = chan->channel_id();
    const std::string txid = tx.txid().value();
    EXPECT_TRUE(chain.wait([&] { return chain.in_node_mempool(txid); }));
    EXPECT_TRUE(chain.wait([&] { return h->on_loop([&] { return w(fundee).get_channel_by_id(id) != nullptr; }); }));
    chain.mine(3);
    EXPECT_TRUE(chain.wait([&] {
      return h->on_loop([&] {
        const auto ours = w(funder).get_channel_by_id(id);
        const auto theirs = w(fundee).get_channel_by_id(id);
        return ours && theirs && ours->is_active() && theirs->is_active() && ours->short_channel_id();
      });
    }));
    return id;
  }

  ShortChannelID scid(int slot, const Bytes& chan_id) {
    return h->on_loop([&] { return *w(slot).get_channel_by_id(chan_id)->short_channel_id(); });
  }

  // Kills nothing: the node must have simulated its crash.  Stops it,
  // puts the copy in place of its wallet file and rebuilds it, listening
  // on its old port: the reestablish loops reconnect.
  void restart_from(int slot, const std::string& copy) {
    auto events = w(slot).payment_events();
    slots[slot].past_events.insert(slots[slot].past_events.end(), events.begin(), events.end());
    h->stop_node(node(slot));
    test_support::copy_wallet_file(copy, slots[slot].path);
    start(slot);
  }

  // Every payment event of a slot, over all its incarnations.
  std::vector<Event> events(int slot) {
    std::vector<Event> all = slots[slot].past_events;
    const auto now = h->on_loop([&] { return w(slot).payment_events(); });
    all.insert(all.end(), now.begin(), now.end());
    return all;
  }
  std::size_t count_events(int slot, const Bytes& hash, Event::Kind kind) {
    std::size_t n = 0;
    for (const Event& e : events(slot))
      if (e.payment_hash == hash && e.kind == kind) ++n;
    return n;
  }

  // Empty when both sides of the channel agree and it is at rest: OPEN and
  // GOOD on both, no HTLC in any commitment, nothing pending, the same
  // commitment numbers, balances and fee rates, no HTLC left to decide;
  // else the first difference.
  std::string disagreement(int x, int y, const Bytes& chan_id) {
    return h->on_loop([&]() -> std::string {
      const auto a = w(x).get_channel_by_id(chan_id);
      const auto b = w(y).get_channel_by_id(chan_id);
      if (!a || !b) return "a side has no channel";
      for (const auto& c : {a, b}) {
        if (c->get_state() != ChannelState::OPEN) return "state " + std::string(channel_state_name(c->get_state()));
        if (c->peer_state() != PeerState::GOOD) return "peer state " + std::string(peer_state_name(c->peer_state()));
        for (HTLCOwner o : {LOCAL, REMOTE}) {
          if (!c->hm().get_htlcs_in_oldest_unrevoked_ctx(o).empty() || !c->hm().get_htlcs_in_latest_ctx(o).empty() ||
              !c->hm().get_htlcs_in_next_ctx(o).empty())
            return "HTLCs pending";
          if (c->has_pending_changes(o)) return "changes pending";
          if (c->hm().is_revack_pending(o)) return "revocation pending";
        }
        if (!c->hm().get_unfulfilled_htlcs().empty()) return "HTLC undecided";
      }
      for (HTLCOwner o : {LOCAL, REMOTE}) {
        if (a->get_latest_ctn(o) != b->get_latest_ctn(-o))
          return fmt::format("ctn {} != {}", a->get_latest_ctn(o), b->get_latest_ctn(-o));
        if (a->get_oldest_unrevoked_ctn(o) != b->get_oldest_unrevoked_ctn(-o)) return "oldest unrevoked ctn differs";
        if (a->balance(o) != b->balance(-o)) return fmt::format("balance {} != {}", a->balance(o), b->balance(-o));
        if (a->get_latest_feerate(o) != b->get_latest_feerate(-o)) return "fee rate differs";
      }
      return "";
    });
  }
  bool wait_agreement(int x, int y, const Bytes& chan_id, std::chrono::milliseconds limit = 60s) {
    return LnNodeHarness::wait_until([&] { return disagreement(x, y, chan_id).empty(); }, limit);
  }

  std::int64_t balance(int slot, const Bytes& chan_id) {
    return h->on_loop([&] { return w(slot).get_channel_by_id(chan_id)->balance(LOCAL); });
  }
  std::optional<int> status(int slot, const Bytes& hash) {
    return h->on_loop([&] { return w(slot).get_payment_status(hash); });
  }

  // The payee expects `amount_sat` for the hash of `preimage` (with the
  // preimage unless told otherwise).
  void expect_payment(int payee, const Bytes& preimage, std::optional<std::int64_t> amount_sat,
                      bool with_preimage = true) {
    h->on_loop([&] {
      w(payee).add_payment(sha256(preimage), amount_sat, Direction::RECEIVED, PR_UNPAID);
      if (with_preimage) w(payee).save_preimage(sha256(preimage), preimage);
    });
  }

  // Starts a payment over `route` through the payer's channel `chan_id`;
  // the HTLC's id.  A connection the test cuts inside pay() leaves the HTLC
  // in the log: only a refusal before it raises here.
  std::int64_t start_pay(int payer, const Bytes& chan_id, const std::vector<RouteEdge>& route,
                         std::int64_t amount_msat, const Bytes& hash) {
    return h->on_loop([&]() -> std::int64_t {
      w(payer).add_payment(hash, amount_msat / 1000, Direction::SENT, PR_INFLIGHT);
      const auto chan = w(payer).get_channel_by_id(chan_id);
      const auto peers = w(payer).peers();
      const auto it = peers.find(route.front().node_id);
      if (it == peers.end()) throw std::runtime_error("payer not connected");
      const std::int64_t id = chan->hm().get_next_htlc_id(LOCAL);
      try {
        it->second->pay(route, *chan, amount_msat, hash, kMinFinalCltv);
      } catch (const std::exception&) {
        if (chan->hm().get_next_htlc_id(LOCAL) == id) throw;
      }
      return id;
    });
  }

  // The failure a payer learnt for `hash`, decoded over `route`.
  std::optional<std::pair<OnionRoutingFailureMessage, std::size_t>> failure_of(int payer, const Bytes& chan_id,
                                                                                const std::vector<RouteEdge>& route,
                                                                                const Bytes& hash, std::int64_t id) {
    for (const Event& e : events(payer)) {
      if (e.payment_hash != hash || e.kind != Event::Failed || !e.error_bytes) continue;
      std::vector<Bytes> ids;
      for (const auto& edge : route) ids.push_back(edge.node_id);
      return h->on_loop([&] { return w(payer).get_channel_by_id(chan_id)->decode_onion_error(*e.error_bytes, ids, id); });
    }
    return std::nullopt;
  }

 private:
  void start(int slot) {
    LnNodeOptions o;
    o.with_worker(TestLNWallet::factory(slots[slot].path, chain.network()));
    o.config = slots[slot].config;
    o.config["lightning_listen"] = fmt::format("127.0.0.1:{}", slots[slot].port);
    o.with_setup([this, slot](LNWorker& worker) {
      auto& t = dynamic_cast<TestLNWallet&>(worker);
      t.set_peer_timings(timings);
      t.set_reestablish_interval(0.05, /*without_retry_delay=*/true);
      t.set_feerate(slots[slot].feerate);
      t.message_hook = [this, slot](Peer& peer, std::string_view name, bool sent) {
        if (hook) hook(slot, peer, name, sent);
      };
    });
    LnTestNode& n = h->add_node(std::move(o));
    slots[slot].node = &n;
    slots[slot].w = dynamic_cast<TestLNWallet*>(n.worker.get());
    h->run(n.worker->maybe_listen());
    if (!n.worker->listening_port()) throw std::runtime_error("test node did not start listening");
    slots[slot].port = n.port();
  }
};

// A cut of the connection, or a crash, at the n-th time a node sent or
// handled a message of a name.
struct Cut {
  enum Action { Drop, Crash };
  int slot = 0;
  std::string name;
  int occurrence = 1;
  bool sent = true;
  Action action = Drop;
  std::optional<Bytes> remote;  // only messages to or from this node
  std::string snapshot;         // the wallet file copy of a crash
  int seen = 0;
  bool fired = false;
  std::weak_ptr<Peer> peer;  // the connection cut

  // Fired, and the connection it cut has ended (so that a channel's GOOD
  // is that of a new connection).
  bool done() const {
    if (!fired) return false;
    const auto p = peer.lock();
    return !p || p->is_closed();
  }

  void on_message(RegtestLn& net, int at, Peer& peer, std::string_view msg, bool was_sent) {
    if (fired || at != slot || was_sent != sent || msg != name) return;
    if (remote && peer.pubkey() != *remote) return;
    if (++seen < occurrence) return;
    fired = true;
    this->peer = peer.weak_from_this();
    if (action == Drop) {
      peer.transport()->close();
    } else {
      net.w(at).simulate_crash(snapshot);
    }
  }
};

// ---------------------------------------------------------------------------
// Two nodes, one channel: a cut after every message of each exchange.

TEST(LNRegtestPayments, DropOrCrashAfterEveryMessageOfEachExchange) {
  RegtestLn net;
  if (!net.ready()) GTEST_SKIP() << net.chain.skip_reason();
  const int A = net.add();
  const int B = net.add();
  net.fund_and_sync({A});
  if (::testing::Test::HasFatalFailure()) return;
  const Bytes chan = net.open(A, B, 400'000);
  const std::vector<RouteEdge> route{edge_to(net.node(B).node_id(), net.scid(A, chan))};
  ASSERT_TRUE(net.wait_agreement(A, B, chan)) << net.disagreement(A, B, chan);

  enum Exchange { Pay, Fail, Fee };
  // One message of an exchange: its name, the how-manieth of that name its
  // sender sends in the exchange, and whether the payer (A, the funder)
  // sends it.
  struct Step {
    Exchange exchange;
    const char* name;
    int occurrence;
    bool by_a;
  };
  const std::vector<Step> steps{
      {Pay, "update_add_htlc", 1, true},      {Pay, "commitment_signed", 1, true},
      {Pay, "revoke_and_ack", 1, false},      {Pay, "commitment_signed", 1, false},
      {Pay, "revoke_and_ack", 1, true},       {Pay, "update_fulfill_htlc", 1, false},
      {Pay, "commitment_signed", 2, false},   {Pay, "revoke_and_ack", 2, true},
      {Pay, "commitment_signed", 2, true},    {Pay, "revoke_and_ack", 2, false},
      {Fail, "update_fail_htlc", 1, false},   {Fail, "commitment_signed", 2, false},
      {Fail, "revoke_and_ack", 2, true},      {Fail, "commitment_signed", 2, true},
      {Fail, "revoke_and_ack", 2, false},     {Fee, "update_fee", 1, true},
      {Fee, "commitment_signed", 1, true},    {Fee, "revoke_and_ack", 1, false},
      {Fee, "commitment_signed", 1, false},   {Fee, "revoke_and_ack", 1, true},
  };
  const char* exchange_names[] = {"pay", "fail", "fee"};

  std::optional<Cut> cut;
  const auto hooked = net.set_hook([&](int slot, Peer& peer, std::string_view name, bool sent) {
    if (cut) cut->on_message(net, slot, peer, name, sent);
  });
  std::int64_t a_balance = net.balance(A, chan);
  std::int64_t b_balance = net.balance(B, chan);
  std::uint64_t n = 1000;
  int snapshots = 0;
  for (const Step& step : steps) {
    for (const bool at_sender : {true, false}) {
      for (const Cut::Action action : {Cut::Drop, Cut::Crash}) {
        const int sender = step.by_a ? A : B;
        const int receiver = step.by_a ? B : A;
        Cut c;
        c.slot = at_sender ? sender : receiver;
        c.name = step.name;
        c.occurrence = step.occurrence;
        c.sent = at_sender;
        c.action = action;
        c.snapshot = (net.files / fmt::format("snapshot_{}", ++snapshots)).string();
        const std::string label =
            fmt::format("{}: {} {} #{} by {}, {} at the {}", exchange_names[step.exchange],
                        action == Cut::Drop ? "drop" : "crash", step.name, step.occurrence, step.by_a ? "A" : "B",
                        at_sender ? "after sending" : "after handling", at_sender ? "sender" : "receiver");
        SCOPED_TRACE(label);
        net.h->on_loop([&] { cut = c; });

        const Bytes preimage = testing::preimage_of(++n);
        const Bytes hash = sha256(preimage);
        const std::int64_t amount = 1'000'000;
        std::int64_t htlc_id = -1;
        std::int64_t target_fee = 0;
        std::int64_t old_fee = 0;
        if (step.exchange == Fee) {
          const std::int64_t now_fee =
              net.h->on_loop([&] { return net.w(A).get_channel_by_id(chan)->get_latest_feerate(LOCAL); });
          old_fee = now_fee;
          target_fee = now_fee == 45000 ? 20000 : 45000;
          net.slots[A].feerate = target_fee;
          net.h->on_loop([&] {
            net.w(A).set_feerate(target_fee);
            const auto peers = net.w(A).peers();
            ASSERT_EQ(peers.count(net.node(B).node_id()), 1u);
            try {
              peers.at(net.node(B).node_id())->maybe_update_fee(*net.w(A).get_channel_by_id(chan));
            } catch (const std::exception&) {
              // The cut inside: the update is in the log.
            }
          });
        } else {
          // The failing payment has no record at B: B fails it.
          if (step.exchange == Pay) net.expect_payment(B, preimage, amount / 1000);
          htlc_id = net.start_pay(A, chan, route, amount, hash);
        }

        ASSERT_TRUE(LnNodeHarness::wait_until([&] { return net.h->on_loop([&] { return cut->done(); }); }, 10s))
            << "the cut never came";
        if (action == Cut::Crash) net.restart_from(c.slot, c.snapshot);

        // A crash of the payer right after it sent the add (or the funder
        // after update_fee) leaves a wallet file without the update: it
        // never happened, and the remote dropped it on reestablishing.
        const bool never_started = action == Cut::Crash && c.slot == A &&
                                   (std::string(step.name) == "update_add_htlc" ||
                                    std::string(step.name) == "update_fee");
        const bool settles = step.exchange == Pay && !never_started;
        // Bounded generously: on a loaded machine the reconnection after a
        // crash waits out the reestablish loop's retry delay first.
        ASSERT_TRUE(LnNodeHarness::wait_until(
            [&] {
              if (!net.disagreement(A, B, chan).empty()) return false;
              if (step.exchange == Fee || never_started) return true;
              return net.status(A, hash) == (settles ? PR_PAID : PR_UNPAID);
            },
            60s))
            << net.disagreement(A, B, chan) << "; payer's status " << net.status(A, hash).value_or(-1);

        if (settles) {
          a_balance -= amount;
          b_balance += amount;
          EXPECT_EQ(net.status(B, hash), PR_PAID);
          EXPECT_EQ(net.count_events(A, hash, Event::Sent), 1u) << "the payer learns it once";
          EXPECT_EQ(net.count_events(B, hash, Event::Received), 1u) << "the payee learns it once";
        } else if (step.exchange == Fail && !never_started) {
          EXPECT_EQ(net.count_events(A, hash, Event::Failed), 1u) << "the payer learns the failure once";
          const auto failure = net.failure_of(A, chan, route, hash, htlc_id);
          ASSERT_TRUE(failure);
          EXPECT_EQ(failure->first.code(), Code::INCORRECT_OR_UNKNOWN_PAYMENT_DETAILS) << failure->first.code_name();
          EXPECT_EQ(failure->second, 0u);
        } else if (step.exchange == Fee) {
          EXPECT_EQ(net.h->on_loop([&] { return net.w(B).get_channel_by_id(chan)->get_latest_feerate(LOCAL); }),
                    never_started ? old_fee : target_fee);
        }
        EXPECT_EQ(net.balance(A, chan), a_balance);
        EXPECT_EQ(net.balance(B, chan), b_balance);
        net.h->on_loop([&] { cut.reset(); });
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Three nodes: A pays B, and C through B.

Bytes be(std::uint64_t v, std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[n - 1 - i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

// A, B and C with channels A-B and B-C, B forwarding, and the routes from
// A: straight to B, and to C through B.
struct ThreeNodes {
  int A = 0, B = 0, C = 0;
  Bytes ab, bc, id_b, id_c;
  std::vector<RouteEdge> direct, via_b;
};

// Empty (with a fatal failure recorded) when funding failed.
std::optional<ThreeNodes> open_three_nodes(RegtestLn& net) {
  ThreeNodes t;
  t.A = net.add();
  t.B = net.add(json{{"lightning_forward_payments", true}});
  t.C = net.add();
  net.fund_and_sync({t.A, t.B});
  if (::testing::Test::HasFatalFailure()) return std::nullopt;
  t.ab = net.open(t.A, t.B, 300'000);
  t.bc = net.open(t.B, t.C, 300'000);
  t.id_b = net.node(t.B).node_id();
  t.id_c = net.node(t.C).node_id();
  t.direct = {edge_to(t.id_b, net.scid(t.A, t.ab))};
  t.via_b = {edge_to(t.id_b, net.scid(t.A, t.ab)),
             edge_to(t.id_c, net.scid(t.B, t.bc), OUR_FEE_BASE_MSAT, OUR_FEE_PROPORTIONAL_MILLIONTHS,
                     NBLOCK_OUR_CLTV_EXPIRY_DELTA)};
  return t;
}

// The HTLC switch acts when its work arrives: with a step that no wait here
// reaches, wallet nodes pay each other directly and through a forwarder,
// and a failure of the last hop travels back.
TEST(LNRegtestPayments, PaymentsDoNotWaitForTheSwitchStep) {
  RegtestLn net;
  if (!net.ready()) GTEST_SKIP() << net.chain.skip_reason();
  net.timings.htlc_switch_interval = 3600;
  const std::optional<ThreeNodes> three = open_three_nodes(net);
  if (!three) return;
  const auto& [A, B, C, ab, bc, id_b, id_c, direct, via_b] = *three;
  const std::int64_t amount = 1'000'000;
  const auto all_agree = [&] { return net.disagreement(A, B, ab).empty() && net.disagreement(B, C, bc).empty(); };
  ASSERT_TRUE(LnNodeHarness::wait_until(all_agree)) << net.disagreement(A, B, ab) << net.disagreement(B, C, bc);
  struct Case {
    const char* name;
    const std::vector<RouteEdge>* route;
    int payee;
    std::int64_t expected_sat;  // what the payee's invoice asks
    int status;                 // A's status of the payment at the end
  };
  const std::vector<Case> cases{
      {"direct", &direct, B, amount / 1000, PR_PAID},
      {"forwarded", &via_b, C, amount / 1000, PR_PAID},
      {"forwarded, refused by the last hop", &via_b, C, 2 * amount / 1000, PR_UNPAID},
      {"direct again", &direct, B, amount / 1000, PR_PAID},
  };
  std::uint64_t n = 7000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes preimage = testing::preimage_of(++n);
    const Bytes hash = sha256(preimage);
    net.expect_payment(c.payee, preimage, c.expected_sat);
    const std::int64_t id = net.start_pay(A, ab, *c.route, amount, hash);
    ASSERT_TRUE(LnNodeHarness::wait_until([&] { return net.status(A, hash) == c.status && all_agree(); }, 30s))
        << net.disagreement(A, B, ab) << net.disagreement(B, C, bc);
    EXPECT_EQ(net.status(c.payee, hash), c.status);
    if (c.status == PR_UNPAID) {
      const auto failure = net.failure_of(A, ab, *c.route, hash, id);
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->first.code(), Code::INCORRECT_OR_UNKNOWN_PAYMENT_DETAILS) << failure->first.code_name();
      EXPECT_EQ(failure->second, 1u);
    }
  }
}

TEST(LNRegtestPayments, DirectAndForwardedPaymentsSurviveDropsAndCrashes) {
  RegtestLn net;
  if (!net.ready()) GTEST_SKIP() << net.chain.skip_reason();
  const std::optional<ThreeNodes> three = open_three_nodes(net);
  if (!three) return;
  const auto& [A, B, C, ab, bc, id_b, id_c, direct, via_b] = *three;
  const std::int64_t amount = 1'000'000;
  const std::int64_t fee = fee_for_edge_msat(amount, OUR_FEE_BASE_MSAT, OUR_FEE_PROPORTIONAL_MILLIONTHS).value();

  struct Balances {
    std::int64_t a_ab, b_ab, b_bc, c_bc;
    bool operator==(const Balances&) const = default;
  };
  const auto balances = [&] {
    return Balances{net.balance(A, ab), net.balance(B, ab), net.balance(B, bc), net.balance(C, bc)};
  };
  const auto all_agree = [&] { return net.disagreement(A, B, ab).empty() && net.disagreement(B, C, bc).empty(); };
  ASSERT_TRUE(LnNodeHarness::wait_until(all_agree)) << net.disagreement(A, B, ab) << net.disagreement(B, C, bc);
  Balances expected = balances();
  const auto expect_forwarded = [&] {
    expected.a_ab -= amount + fee;
    expected.b_ab += amount + fee;
    expected.b_bc -= amount;
    expected.c_bc += amount;
  };
  const auto wait_status = [&](const Bytes& hash, int status) {
    return LnNodeHarness::wait_until([&] { return net.status(A, hash) == status && all_agree(); }, 30s);
  };
  std::uint64_t n = 5000;

  // A pays B over a one-hop route.
  {
    SCOPED_TRACE("direct");
    const Bytes preimage = testing::preimage_of(++n);
    const Bytes hash = sha256(preimage);
    net.expect_payment(B, preimage, amount / 1000);
    net.start_pay(A, ab, direct, amount, hash);
    ASSERT_TRUE(wait_status(hash, PR_PAID)) << net.disagreement(A, B, ab);
    EXPECT_EQ(net.status(B, hash), PR_PAID);
    EXPECT_EQ(net.count_events(B, hash, Event::Received), 1u);
    expected.a_ab -= amount;
    expected.b_ab += amount;
    EXPECT_EQ(balances(), expected);
  }
  // A pays C through B: B keeps its fee.
  {
    SCOPED_TRACE("forwarded");
    const Bytes preimage = testing::preimage_of(++n);
    const Bytes hash = sha256(preimage);
    net.expect_payment(C, preimage, amount / 1000);
    net.start_pay(A, ab, via_b, amount, hash);
    ASSERT_TRUE(wait_status(hash, PR_PAID)) << net.disagreement(A, B, ab) << net.disagreement(B, C, bc);
    EXPECT_EQ(net.status(C, hash), PR_PAID);
    EXPECT_EQ(net.count_events(A, hash, Event::Sent), 1u);
    EXPECT_EQ(net.count_events(C, hash, Event::Received), 1u);
    expect_forwarded();
    EXPECT_EQ(balances(), expected);
  }
  // C refuses a payment below what it expects: its failure reaches A as C
  // made it and decodes to C's hop.
  {
    SCOPED_TRACE("final hop fails");
    const Bytes preimage = testing::preimage_of(++n);
    const Bytes hash = sha256(preimage);
    net.expect_payment(C, preimage, 2 * amount / 1000);
    const std::int64_t id = net.start_pay(A, ab, via_b, amount, hash);
    ASSERT_TRUE(wait_status(hash, PR_UNPAID)) << net.disagreement(A, B, ab) << net.disagreement(B, C, bc);
    const auto failure = net.failure_of(A, ab, via_b, hash, id);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->first.code(), Code::INCORRECT_OR_UNKNOWN_PAYMENT_DETAILS) << failure->first.code_name();
    EXPECT_EQ(failure->second, 1u);
    const std::int64_t c_height = net.h->on_loop([&] { return net.w(C).local_height(); });
    EXPECT_EQ(failure->first.data(), [&] {
      Bytes d = be(static_cast<std::uint64_t>(amount), 8);
      const Bytes h = be(static_cast<std::uint64_t>(c_height), 4);
      d.insert(d.end(), h.begin(), h.end());
      return d;
    }());
    EXPECT_EQ(net.count_events(A, hash, Event::Failed), 1u);
    EXPECT_EQ(balances(), expected);
  }

  std::optional<Cut> cut;
  const auto hooked = net.set_hook([&](int slot, Peer& peer, std::string_view name, bool sent) {
    if (!cut || cut->fired) return;
    const bool was_fired = cut->fired;
    cut->on_message(net, slot, peer, name, sent);
    // B's link to C stays down until the test lets it come back.
    if (!was_fired && cut->fired && cut->action == Cut::Drop) net.w(B).pause_reconnecting(true);
  });

  // B's link to C drops right after B sent the outgoing add: A's HTLC is
  // not failed while C is away, and A gets the preimage once C settles.
  {
    SCOPED_TRACE("link to C dropped during the outgoing add");
    const Bytes preimage = testing::preimage_of(++n);
    const Bytes hash = sha256(preimage);
    net.expect_payment(C, preimage, amount / 1000);
    Cut c;
    c.slot = B;
    c.name = "update_add_htlc";
    c.sent = true;
    c.remote = id_c;
    net.h->on_loop([&] { cut = c; });
    net.start_pay(A, ab, via_b, amount, hash);
    ASSERT_TRUE(LnNodeHarness::wait_until([&] {
      return net.h->on_loop([&] { return net.w(B).get_channel_by_id(bc)->peer_state() == PeerState::DISCONNECTED; });
    }));
    // Many switch rounds later A's HTLC is still pending at B, forwarded.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(net.status(A, hash), PR_INFLIGHT);
    EXPECT_EQ(net.count_events(A, hash, Event::Failed), 0u);
    net.h->on_loop([&] {
      const auto table = net.w(B).get_channel_by_id(ab)->hm().get_unfulfilled_htlcs();
      ASSERT_EQ(table.size(), 1u);
      EXPECT_TRUE(table.begin()->second.forwarding_info);
      net.w(B).pause_reconnecting(false);
    });
    ASSERT_TRUE(wait_status(hash, PR_PAID)) << net.disagreement(A, B, ab) << net.disagreement(B, C, bc);
    EXPECT_EQ(net.count_events(A, hash, Event::Sent), 1u);
    EXPECT_EQ(net.count_events(C, hash, Event::Received), 1u);
    expect_forwarded();
    EXPECT_EQ(balances(), expected);
    net.h->on_loop([&] { cut.reset(); });
  }

  // A node killed at any point of a forwarded payment and rebuilt from its
  // wallet file as it was on disk never loses the HTLC: the payment
  // settles once on all three.
  struct Kill {
    const char* what;
    int slot;
    const char* name;
    int occurrence;
    bool sent;
    int remote;
  };
  const std::vector<Kill> kills{
      {"B after A's commitment", B, "commitment_signed", 1, false, A},
      {"B after sending the outgoing add", B, "update_add_htlc", 1, true, C},
      {"B after signing C's commitment", B, "commitment_signed", 1, true, C},
      {"C after revoking with the HTLC", C, "revoke_and_ack", 1, true, B},
      {"C after sending the fulfil", C, "update_fulfill_htlc", 1, true, B},
      {"B after C's fulfil", B, "update_fulfill_htlc", 1, false, C},
      {"B after sending the fulfil to A", B, "update_fulfill_htlc", 1, true, A},
      {"A after B's fulfil", A, "update_fulfill_htlc", 1, false, B},
      {"B after A's last revocation", B, "revoke_and_ack", 2, false, A},
  };
  int snapshots = 0;
  for (const Kill& k : kills) {
    SCOPED_TRACE(k.what);
    const Bytes preimage = testing::preimage_of(++n);
    const Bytes hash = sha256(preimage);
    net.expect_payment(C, preimage, amount / 1000);
    Cut c;
    c.slot = k.slot;
    c.name = k.name;
    c.occurrence = k.occurrence;
    c.sent = k.sent;
    c.action = Cut::Crash;
    c.remote = net.node(k.remote).node_id();
    c.snapshot = (net.files / fmt::format("kill_{}", ++snapshots)).string();
    net.h->on_loop([&] { cut = c; });
    net.start_pay(A, ab, via_b, amount, hash);
    ASSERT_TRUE(LnNodeHarness::wait_until([&] { return net.h->on_loop([&] { return cut->done(); }); }, 10s))
        << "the cut never came";
    net.restart_from(k.slot, c.snapshot);
    ASSERT_TRUE(wait_status(hash, PR_PAID)) << net.disagreement(A, B, ab) << "; " << net.disagreement(B, C, bc);
    EXPECT_EQ(net.status(C, hash), PR_PAID);
    EXPECT_EQ(net.count_events(A, hash, Event::Sent), 1u);
    EXPECT_EQ(net.count_events(C, hash, Event::Received), 1u);
    expect_forwarded();
    EXPECT_EQ(balances(), expected);
    net.h->on_loop([&] { cut.reset(); });
  }
}

}  // namespace
}  // namespace vantorel::ln
