// Nodes of this program with in-memory FixtureWorkers on one event loop,
// connected over loopback, with channels from the channel-pair fixture
// between them, and payments over hand-built routes with real onions:
//
//   HtlcNet net;
//   auto& a = net.add();
//   auto& b = net.add();
//   Link ab = net.link(a, b, 1, ShortChannelID::from_components(100, 1, 0));
//   net.connect(a, b);
//   auto out = net.pay(a, ab, {edge_to(b.node_id(), ab.scid)}, 1'000'000, hash, 576);
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/bitcoin.h"
#include "core/bytes.h"
#include "core/crypto.h"
#include "core/ecc.h"
#include "lightning/lnchannel.h"
#include "lightning/lnhtlc.h"
#include "lightning/lnonion.h"
#include "lightning/lnpeer.h"
#include "lightning/lnrouter.h"
#include "lightning/lnworker.h"
#include "tests/lightning/ln_channel_fixture.h"
#include "tests/support/ln_fixture_worker.h"
#include "tests/support/ln_node_harness.h"
#include "wallet/invoices.h"

namespace vantorel::ln::testing {

using json = nlohmann::ordered_json;
using test_support::FixtureWorker;
using test_support::LnNodeHarness;
using test_support::LnNodeOptions;
using test_support::LnTestNode;

// A P2WPKH address of the active network made from a tag.
inline std::string address_of(std::string_view tag) {
  return public_key_to_p2wpkh(privkey_to_pubkey(sha256(to_bytes(std::string("sweep ") + std::string(tag)))));
}

inline RouteEdge edge_to(const Bytes& node_id, const ShortChannelID& scid, std::int64_t fee_base = 0,
                  std::int64_t fee_prop = 0, std::int64_t cltv_delta = 0) {
  return RouteEdge{PathEdge{node_id, scid}, fee_base, fee_prop, cltv_delta, LNWorker::default_features()};
}

// One channel between two nodes: x holds the funder's side.
struct Link {
  std::shared_ptr<Channel> x_side;
  std::shared_ptr<Channel> y_side;
  ShortChannelID scid;
};

// Nodes with FixtureWorkers, connected over loopback.
class HtlcNet {
 public:
  LnTestNode& add(json config = json::object()) {
    LnNodeOptions o;
    o.listening().with_worker(FixtureWorker::factory());
    o.config = std::move(config);
    return h.add_node(std::move(o));
  }
  static FixtureWorker& w(LnTestNode& n) { return FixtureWorker::of(n); }

  Link link(LnTestNode& x, LnTestNode& y, std::uint8_t seed, ShortChannelID scid, testing::ChannelPairOptions o = {}) {
    o.seed = seed;
    o.alice_node_id = x.node_id();
    o.bob_node_id = y.node_id();
    o.short_channel_id = scid;
    o.alice_sweep_address = address_of("x" + std::to_string(seed));
    o.bob_sweep_address = address_of("y" + std::to_string(seed));
    auto pair = testing::make_channel_pair(o);
    Link l{std::shared_ptr<Channel>(std::move(pair.alice)), std::shared_ptr<Channel>(std::move(pair.bob)), scid};
    h.on_loop([&] {
      w(x).add_channel(l.x_side);
      w(y).add_channel(l.y_side);
    });
    return l;
  }

  // Both peers initialised and neither closed.
  bool connected(LnTestNode& from, LnTestNode& to) {
    return h.on_loop([&] {
      auto p = w(from).peer(to.node_id());
      auto q = w(to).peer(from.node_id());
      return p && q && p->is_initialized() && q->is_initialized() && !p->is_closed() && !q->is_closed();
    });
  }
  void connect(LnTestNode& from, LnTestNode& to) {
    from.worker->add_peer(to.connect_string());
    ASSERT_TRUE(LnNodeHarness::wait_until([&] { return connected(from, to); }));
  }

  // No HTLC and no change left unsigned or unrevoked on either side.
  bool quiet(const Link& l) {
    return h.on_loop([&] {
      for (const auto& c : {l.x_side, l.y_side})
        for (HTLCOwner s : {LOCAL, REMOTE})
          if (c->get_oldest_unrevoked_ctn(s) != c->get_latest_ctn(s) || c->has_pending_changes(s) ||
              !c->hm().get_htlcs_in_oldest_unrevoked_ctx(s).empty())
            return false;
      return true;
    });
  }

  struct Outcome {
    bool settled = false;
    std::optional<OnionRoutingFailureMessage> failure;
    std::size_t index = 0;
  };

  // Starts a payment over `route` from `payer` through `first` (payer's
  // side is x); returns the HTLC id.
  std::int64_t start_pay(LnTestNode& payer, Link& first, const std::vector<RouteEdge>& route, std::int64_t amount_msat,
                         const Bytes& payment_hash, std::int64_t min_final_cltv,
                         std::optional<Bytes> secret = std::nullopt) {
    return h.on_loop([&] {
      w(payer).add_payment(payment_hash, amount_msat / 1000, Direction::SENT, PR_INFLIGHT);
      auto peer = w(payer).peer(route.front().node_id);
      return *peer->pay(route, *first.x_side, amount_msat, payment_hash, min_final_cltv, secret).htlc_id();
    });
  }

  // Whether the payer learnt an outcome (and which).
  bool outcome_of(LnTestNode& payer, Link& first, const std::vector<RouteEdge>& route, const Bytes& payment_hash,
                  std::int64_t htlc_id, Outcome& out) {
    return h.on_loop([&] {
      for (const auto& hsh : w(payer).sent_payments)
        if (hsh == payment_hash) {
          out.settled = true;
          return true;
        }
      for (const auto& f : w(payer).failed_payments)
        if (f.payment_hash == payment_hash) {
          std::vector<Bytes> ids;
          for (const auto& e : route) ids.push_back(e.node_id);
          if (f.error_bytes) {
            auto [msg, idx] = first.x_side->decode_onion_error(*f.error_bytes, ids, htlc_id);
            out.failure = msg;
            out.index = idx;
          } else if (f.failure_message) {
            out.failure = *f.failure_message;
          }
          return true;
        }
      return false;
    });
  }

  Outcome wait_outcome(LnTestNode& payer, Link& first, const std::vector<RouteEdge>& route, const Bytes& payment_hash,
                       std::int64_t htlc_id) {
    Outcome out;
    EXPECT_TRUE(LnNodeHarness::wait_until([&] { return outcome_of(payer, first, route, payment_hash, htlc_id, out); }))
        << "no outcome for the payment";
    return out;
  }

  Outcome pay(LnTestNode& payer, Link& first, const std::vector<RouteEdge>& route, std::int64_t amount_msat,
              const Bytes& payment_hash, std::int64_t min_final_cltv, std::optional<Bytes> secret = std::nullopt) {
    const std::int64_t id = start_pay(payer, first, route, amount_msat, payment_hash, min_final_cltv, secret);
    return wait_outcome(payer, first, route, payment_hash, id);
  }

  LnNodeHarness h;
};

}  // namespace vantorel::ln::testing
