// Channel establishment and reestablishment of a peer: the refusals of both
// roles against a scripted remote (each answered by an error for the
// channel's id, the connection kept), the reestablish cases against a remote
// that holds the mirror channel, and, on litecoind -regtest, two nodes of
// this program over real wallets opening channels in both roles to OPEN and
// coming back after a restart from the wallet file.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/asyncio.h"
#include "core/bip32.h"
#include "core/bitcoin.h"
#include "core/bytes.h"
#include "core/callback_mgr.h"
#include "core/constants.h"
#include "core/crypto.h"
#include "core/ecc.h"
#include "core/psbt.h"
#include "core/simple_config.h"
#include "lightning/lnchannel.h"
#include "lightning/lnhtlc.h"
#include "lightning/lnmsg.h"
#include "lightning/lnpeer.h"
#include "lightning/lnpeer_worker.h"
#include "lightning/lntransport.h"
#include "lightning/lnutil_tx.h"
#include "lightning/lnworker.h"
#include "tests/lightning/ln_channel_fixture.h"
#include "tests/lightning/ln_watch_harness.h"
#include "tests/support/ln_node_harness.h"
#include "tests/support/ln_scripted_peer.h"
#include "tests/support/ln_test_wallet.h"
#include "tests/support/test_util.h"
#include "wallet/wallet.h"
#include "wallet/wallet_db.h"

namespace vantorel::ln {
namespace {

using namespace std::chrono_literals;
using test_support::LnNodeHarness;
using test_support::LnNodeOptions;
using test_support::LnScriptedPeer;
using test_support::LogCapture;
using test_support::TestLNWallet;

// The feature bits that the scripted remote puts in its init message in every session made by
// connect(). Static remotekey is offered here, while the channels of the reestablish tests take
// that setting from their own pair options.
LnFeatures remote_features() {
  return LnFeatures::OPTION_DATA_LOSS_PROTECT_OPT | LnFeatures::OPTION_STATIC_REMOTEKEY_OPT |
         LnFeatures::VAR_ONION_OPT | LnFeatures::PAYMENT_SECRET_OPT;
}

// An in-memory node worker: channels handed in, what the flows ask of it
// recorded.
class FlowWorker : public LNWorker, public LNPeerWorker {
 public:
  explicit FlowWorker(const BIP32Node& root) : LNWorker(root, LNWorker::default_features()) {}

  // Keyed by channel id. The opening tests check that this map is empty after a case, which shows
  // that a refused or unfinished open left no channel behind.
  std::map<Bytes, std::shared_ptr<Channel>> chans;
  // Ids in the order try_force_closing received them. Nothing is closed on a chain, so a test
  // reads the decision to force close from this list alone.
  std::vector<Bytes> force_closed;
  // Calls to set_address_reserved in order, as address and new state. The funder test needs the
  // order: it expects a lone reserve entry while the flow waits, and an unreserve entry last once
  // the flow is over.
  std::vector<std::pair<std::string, bool>> reservations;
  std::set<std::string> change_addresses;
  // Our own fee rate, which the funder test expects to see in open_channel. It is also the base of
  // the ceiling for a remote funder: ten times 2500 is 25000, so an offer of 25001 is refused.
  std::int64_t feerate = 2500;
  int saved = 0;

  // The key is read from a pointer that is still full: std::move is only a cast, and the real move
  // happens inside the assignment, after the subscript has been evaluated. The worker is set
  // first, so a channel in the map has one.
  void add(std::shared_ptr<Channel> chan) {
    chan->set_lnworker(this);
    chans[chan->channel_id()] = std::move(chan);
  }

  // LNWorker
  std::map<Bytes, std::shared_ptr<Channel>> channels_for_peer(ByteSpan node_id) const override {
    // Builds a new map that shares ownership of the matching channels, so a caller may hold or
    // walk the result while chans changes. A channel belongs to the peer when its stored node id
    // equals the given bytes.
    std::map<Bytes, std::shared_ptr<Channel>> out;
    for (const auto& [id, chan] : chans)
      if (chan->node_id() == Bytes(node_id.begin(), node_id.end())) out.emplace(id, chan);
    return out;
  }
  // One object serves both interfaces, so what a peer asks for through LNPeerWorker ends up in the
  // same recorded fields that the tests read.
  LNPeerWorker* peer_worker() override { return this; }
  void save_channel(Channel&) override { ++saved; }

  // LNChannelWorker
  std::string diagnostic_name() const override { return "flow_worker"; }
  // Both interfaces lead to this override. The qualified name forwards to the base class and keeps
  // the call from coming back to this function.
  const SimpleConfig& config() const override { return LNWorker::config(); }
  Bytes node_pubkey() const override { return node_keypair().pubkey; }
  // Returns 64 zero bytes without reading the data, so the result is not a signature over
  // anything.
  Bytes sign_with_node_key(ByteSpan) const override { return Bytes(64, 0); }
  std::optional<Bytes> get_preimage(ByteSpan) const override { return std::nullopt; }
  void save_preimage(ByteSpan, ByteSpan) override {}
  std::optional<int> get_payment_status(ByteSpan) const override { return std::nullopt; }
  void payment_sent(Channel&, ByteSpan) override {}
  void payment_received(Channel&, ByteSpan) override {}
  void payment_failed(Channel&, ByteSpan, const std::optional<Bytes>&,
                      const std::shared_ptr<const OnionRoutingFailureMessage>&) override {}
  void channel_state_changed(AbstractChannel&) override {}
  bool remove_channel(ByteSpan) override { return false; }
  std::shared_ptr<AbstractChannel> channel_by_txo(const std::string&) const override { return nullptr; }
  void on_channel_update(AbstractChannel&) override {}
  void save_db() override {}
  void schedule_force_close(ByteSpan) override {}
  std::shared_ptr<Transaction> get_watched_transaction(const std::string&) const override { return nullptr; }
  std::optional<std::string> wallet_spender_of(const std::string&) const override { return std::nullopt; }
  // Whatever transaction is asked about is reported as local, with height 0 and no conflicts or
  // confirmations, so funding never looks mined to the flows in these tests.
  TxMinedInfo wallet_tx_height(const std::string&) const override { return TxMinedInfo{TX_HEIGHT_LOCAL, 0, {}, {}, {}}; }
  bool is_wallet_address(const std::string&) const override { return false; }
  void set_wallet_label(const std::string&, const std::string&) override {}
  bool add_future_tx(const Transaction&, int) override { return false; }
  void remove_wallet_tx(const std::string&) override {}
  void wallet_updated() override {}

  // LNPeerWorker
  std::int64_t current_feerate_per_kw() const override { return feerate; }
  // This address and the static remotekey below come from fixed seeds, so repeated calls and
  // repeated runs give the same values.
  std::string sweep_address() const override { return watch_test::TestKey::from_seed(90).address; }
  Bytes new_static_remotekey() override { return watch_test::TestKey::from_seed(91).pubkey; }
  // Leaves the transaction unsigned. A segwit input can still go through the flow, because its
  // txid does not depend on the signature; a legacy input cannot, and the "legacy input unsigned"
  // case rests on that.
  void sign_funding_transaction(PartialTransaction&, const std::optional<std::string>&) override {}
  // True for addresses a test has put into change_addresses. The funder test registers its change
  // address there, and that is how the flow can tell the change output from the funding output.
  bool is_change_address(const std::string& address) const override { return change_addresses.count(address) > 0; }
  void set_address_reserved(const std::string& address, bool reserved) override {
    reservations.emplace_back(address, reserved);
  }
  // Keeps the channel and ignores the funding transaction. An open that got as far as this call
  // would show up in chans.
  void add_new_channel(std::shared_ptr<Channel> chan, const PartialTransaction*) override { add(std::move(chan)); }
  std::shared_ptr<Channel> get_channel_by_short_id(const ShortChannelID&) const override { return nullptr; }
  void try_force_closing(ByteSpan channel_id) override { force_closed.emplace_back(channel_id.begin(), channel_id.end()); }
  // Drops the transaction and completes at once, so no case with this worker reaches a network or
  // a wallet.
  Awaitable<void> add_and_broadcast(Transaction) override { co_return; }
  std::optional<PaymentInfo> get_payment_info(ByteSpan) const override { return std::nullopt; }
  Event& enable_htlc_settle() override { return settle_; }
  std::int64_t local_height() const override { return 500; }
  bool is_tip_stale() const override { return false; }

 private:
  Event settle_;
};

// Short intervals, so that a peer's periodic work comes round several times within a case. They
// are handed to the peer before its main loop starts.
PeerTimings fast_timings() {
  PeerTimings t;
  t.network_timeout = 5;
  t.gossip_interval = 0.05;
  t.message_yield = 0;
  t.htlc_switch_interval = 0.02;
  t.query_idle = 0.05;
  return t;
}

// One connection between our peer and the scripted remote. The event done is shared with run_peer,
// which sets it when the peer's main loop has ended, and finish() relies on that to know that the
// peer has stopped.
struct Session {
  std::shared_ptr<LnScriptedPeer> remote;
  std::shared_ptr<Peer> peer;
  std::shared_ptr<Event> done = std::make_shared<Event>();
  Awaitable<void> finish() {
    // Closing the remote is what makes our main loop end, so it has to come before the wait. The
    // wait is limited to 10 seconds so that a loop that does not end cannot hang the test.
    remote->close();
    co_await wait_for(done->wait(), 10s);
  }
};

// Runs detached, so both arguments are shared pointers taken by value: the coroutine frame keeps
// the peer and the event alive by itself. An exception from the main loop is swallowed, as the
// loss of the connection is a usual way for it to end, and done is set on either path.
Awaitable<void> run_peer(std::shared_ptr<Peer> peer, std::shared_ptr<Event> done) {
  try {
    co_await peer->main_loop();
  } catch (...) {
  }
  done->set();
}

// Our peer dials the scripted remote; init goes both ways.
Awaitable<Session> connect(LNWorker& worker, std::shared_ptr<LnScriptedPeer> remote) {
  Session s;
  s.remote = std::move(remote);
  // Listening comes first because the port it returns is needed for the address that our transport
  // dials.
  const std::uint16_t port = co_await s.remote->listen();
  auto transport = std::make_shared<LNTransport>(worker.node_keypair().privkey,
                                                 LNPeerAddr("127.0.0.1", port, s.remote->node_id()));
  s.peer = std::make_shared<Peer>(worker, s.remote->node_id(), transport);
  s.peer->set_timings(fast_timings());
  // The main loop must already be running when the remote accepts, since it is our side that
  // dials. Awaiting accept() before this spawn would wait for a connection that nobody has
  // started.
  spawn_detached(co_await asio::this_coro::executor, run_peer(s.peer, s.done));
  co_await s.remote->accept();
  s.remote->send_init(remote_features());
  co_await s.remote->expect("init");
  // The remote's side of the init exchange is over here, but our peer may not have processed the
  // remote's init yet. Callers start channel flows right after connect(), so the session is
  // returned only once the peer reports itself initialized.
  co_await wait_for(s.peer->wait_initialized(), 5s);
  co_return s;
}

// A node harness with one flow worker.
struct FlowNode {
  // Owns the node and, through it, the worker. The raw pointer below is valid as long as this
  // harness keeps the node.
  LnNodeHarness h;
  FlowWorker* worker = nullptr;
  FlowNode() {
    auto& node = h.add_node(LnNodeOptions().with_worker(
        [](const BIP32Node& root, SimpleConfig&) -> std::unique_ptr<LNWorker> { return std::make_unique<FlowWorker>(root); }));
    // The factory above creates a FlowWorker, so the cast succeeds. It is needed because the
    // harness holds the worker by its base type, which has none of the recorded fields.
    worker = dynamic_cast<FlowWorker*>(node.worker.get());
  }
  // Test bodies are lambda coroutines that capture by reference, and captures live in the closure,
  // not in the coroutine frame. The closure stays alive through this parameter until run()
  // returns, so the body has to be finished by then. The limit is 60 seconds.
  void run(const std::function<Awaitable<void>()>& body) { h.run(body(), std::chrono::seconds(60)); }
};

// The remote's own channel parameters (valid keys).
std::shared_ptr<LocalConfig> remote_params(std::int64_t reserve_sat) {
  LocalConfig::SeedFields f;
  // A fixed seed makes every call give the same keys, so calls differ in the reserve alone. The
  // dust limit of 546 lies below the reserves used here, 10,000 and 5,000, which keeps the
  // unchanged messages acceptable.
  f.channel_seed = sha256(std::string("remote channel"));
  f.to_self_delay = 144;
  f.dust_limit_sat = 546;
  f.max_htlc_value_in_flight_msat = 1'000'000'000;
  f.max_accepted_htlcs = 30;
  f.reserve_sat = reserve_sat;
  f.htlc_minimum_msat = 1;
  return LocalConfig::from_seed(std::move(f));
}

// Builds the fields that open_channel and accept_channel have in common. The caller adds what
// belongs to one of the two, such as the chain hash and amounts or the minimum depth, and then
// applies the change that its case is about.
json key_fields(const LocalConfig& c) {
  json f = json::object();
  f["funding_pubkey"] = json_bytes(keypair_pubkey(c.multisig_key()));
  f["revocation_basepoint"] = json_bytes(keypair_pubkey(c.revocation_basepoint()));
  f["payment_basepoint"] = json_bytes(keypair_pubkey(c.payment_basepoint()));
  f["delayed_payment_basepoint"] = json_bytes(keypair_pubkey(c.delayed_basepoint()));
  f["htlc_basepoint"] = json_bytes(keypair_pubkey(c.htlc_basepoint()));
  // The point of the first commitment. Per-commitment secrets are numbered downwards from
  // START_INDEX, so this index belongs to commitment 0.
  f["first_per_commitment_point"] = json_bytes(privkey_to_pubkey(get_per_commitment_secret_from_seed(
      c.per_commitment_secret_seed(), RevocationStore::START_INDEX)));
  f["dust_limit_satoshis"] = c.dust_limit_sat();
  f["max_htlc_value_in_flight_msat"] = c.max_htlc_value_in_flight_msat();
  f["channel_reserve_satoshis"] = c.reserve_sat();
  f["htlc_minimum_msat"] = c.htlc_minimum_msat();
  f["to_self_delay"] = c.to_self_delay();
  f["max_accepted_htlcs"] = c.max_accepted_htlcs();
  return f;
}

// On the loop: polls without blocking it.
Awaitable<bool> wait_log(const LogCapture& log, std::string text) {
  // 500 rounds of 10 ms give the text about 5 seconds to appear. Running out returns false and
  // does not throw, so the caller's EXPECT_TRUE reports it and the case goes on.
  for (int i = 0; i < 500; ++i) {
    if (log.contains(text)) co_return true;
    co_await sleep(10ms);
  }
  co_return false;
}

// Throws when the field is missing or is not binary. Within expect_error_then_pong that happens
// inside the try block, so a malformed error message is reported as a failure of the case and does
// not end the test body.
Bytes binary(const json& payload, const char* name) {
  const auto& b = payload.at(name).get_binary();
  return Bytes(b.begin(), b.end());
}

std::string text_of(const Bytes& data) { return std::string(data.begin(), data.end()); }

// 33 bytes of the compressed form whose x lies on no point of the curve.
Bytes not_a_point() {
  Bytes b(33, 0);
  b[0] = 0x02;
  // The loop has no end condition of its own. It ends because about half of all x values belong to
  // no point of the curve, so one is found long before the 8-bit counter could wrap.
  for (std::uint8_t x = 1;; ++x) {
    b[32] = x;
    if (!ECPubkey::is_pubkey_bytes(b)) return b;
  }
}

// The remote's error for a failed channel: the id it names and its text.
// Then a ping: its pong shows that the connection still works.  A missing
// error or pong is a failure of the case, and the next case goes on.
Awaitable<std::pair<Bytes, std::string>> expect_error_then_pong(LnScriptedPeer& remote) {
  // Stays a pair of empty values if no error message arrives, so the caller's comparison of the id
  // fails too, in addition to the failure added below.
  std::pair<Bytes, std::string> out;
  try {
    const auto error = co_await remote.expect("error", 5);
    out = {binary(error.payload, "channel_id"), text_of(binary(error.payload, "data"))};
  } catch (const std::exception& e) {
    ADD_FAILURE() << "the remote was not told: " << e.what();
  }
  // Sent after the error has been taken, so the pong proves that the connection outlived the
  // refusal. A pong received earlier would say nothing about that.
  remote.send_ping(4);
  try {
    co_await remote.expect("pong", 5);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "the connection no longer answers: " << e.what();
  }
  co_return out;
}

// ---------------------------------------------------------------------------
// Accepting: every refusal of an open_channel, with its text, answered by an
// error for the temporary channel id on a connection that stays up;
// nothing kept.

TEST(LNPeerOpen, FundeeRefusesBadOpenChannelsWithTheirTexts) {
  struct Case {
    std::string name;
    // Applied to a message that is valid as it stands, so a refusal can be traced to the one thing
    // the case changes.
    std::function<void(json&)> change;
    std::string text;  // empty: accepted; else the start of the refusal's text
    // Refused only after our accept_channel: the funding_created that
    // follows carries a signature that does not verify.
    bool bad_funding_created = false;
  };
  const auto set_point = [](const char* field) {
    // The bad point is built when the change is applied. Capturing the bare pointer is fine
    // because the callers pass string literals, which live as long as the program.
    return [field](json& m) { m[field] = json_bytes(not_a_point()); };
  };
  // Values sit at the edge of a rule where possible. Funding is 1,000,000 sat unless changed, so
  // push_msat may reach 1,000,000,000. Pushing 999,000,000 leaves the funder 1,000 sat, while a
  // plain commitment transaction of weight 724 at 2500 per kw costs 1,810 sat. The default reserve
  // of 10,000 is exactly 1% of the funding, so a dust limit of 10,001 is one too many.
  const std::vector<Case> cases = {
      {"accepted", [](json&) {}, ""},
      {"other chain", [](json& m) { m["chain_hash"] = json_bytes(Bytes(32, 0x11)); }, "wrong chain_hash"},
      {"funding too low", [](json& m) { m["funding_satoshis"] = 199999; }, "funding_sat too low: 199999 < 200000"},
      {"funding 2^24", [](json& m) { m["funding_satoshis"] = 16777216; },
       "MUST set funding_satoshis to less than 2^24 satoshi. 16777216 sat > 16777215"},
      {"push above funding", [](json& m) { m["push_msat"] = 1'000'000'001; },
       "MUST set push_msat to equal or less than 1000 * funding_satoshis: 1000000001 msat > 1000000000 msat"},
      {"fee rate below the floor", [](json& m) { m["feerate_per_kw"] = 252; }, "feerate_per_kw too low: 252 < 253"},
      {"fee rate above ten times ours", [](json& m) { m["feerate_per_kw"] = 25001; },
       "feerate_per_kw too high: 25001 > 25000"},
      {"funder cannot pay the fee", [](json& m) { m["push_msat"] = 999'000'000; },
       "the funder's amount for the initial commitment transaction is not sufficient for full fee payment"},
      {"reserve below the dust limit", [](json& m) { m["channel_reserve_satoshis"] = 545; },
       "RemoteConfig. MUST set channel_reserve_satoshis greater than or equal to dust_limit_satoshis"},
      // A reserve that would leave both sides at or below it is above 1% of
      // the funding, which the parameter check refuses first.
      {"reserve above both amounts", [](json& m) {
         // 500,000,000 msat is half of the funding, so both sides start with 500,000 sat and a
         // reserve of 600,000 is above either balance.
         m["push_msat"] = 500'000'000;
         m["channel_reserve_satoshis"] = 600'000;
       },
       "RemoteConfig. reserve too high: 600000, funding_sat: 1000000"},
      {"unlimited in-flight value is accepted", [](json& m) { m["max_htlc_value_in_flight_msat"] = 0xFFFFFFFFFFFFFFFFull; }, ""},
      {"to_self_delay 10000", [](json& m) { m["to_self_delay"] = 10000; },
       "RemoteConfig. to_self_delay too high: 10000 > 8064"},
      {"max_accepted_htlcs 484", [](json& m) { m["max_accepted_htlcs"] = 484; },
       "RemoteConfig. max_accepted_htlcs too high: 484"},
      {"dust limit above the reserve", [](json& m) { m["dust_limit_satoshis"] = 10'001; },
       "RemoteConfig. MUST set channel_reserve_satoshis greater than or equal to dust_limit_satoshis"},
      {"reserve at both balances", [](json& m) {
         // The same even split with the reserve equal to both balances. It is still far above 1%
         // of the funding, 10,000 sat, so the refusal is again the one about a reserve that is too
         // high.
         m["push_msat"] = 500'000'000;
         m["channel_reserve_satoshis"] = 500'000;
       },
       "RemoteConfig. reserve too high: 500000, funding_sat: 1000000"},
      {"fee rate 1", [](json& m) { m["feerate_per_kw"] = 1; }, "feerate_per_kw too low: 1 < 253"},
      {"fee rate 10,000,000", [](json& m) { m["feerate_per_kw"] = 10'000'000; },
       "feerate_per_kw too high: 10000000 > 25000"},
      {"funding key off the curve", set_point("funding_pubkey"), "RemoteConfig. invalid pubkey in channel config"},
      {"revocation base point off the curve", set_point("revocation_basepoint"),
       "RemoteConfig. invalid pubkey in channel config"},
      {"payment base point off the curve", set_point("payment_basepoint"),
       "RemoteConfig. invalid pubkey in channel config"},
      {"delayed payment base point off the curve", set_point("delayed_payment_basepoint"),
       "RemoteConfig. invalid pubkey in channel config"},
      {"htlc base point off the curve", set_point("htlc_basepoint"), "RemoteConfig. invalid pubkey in channel config"},
      {"first per-commitment point off the curve", set_point("first_per_commitment_point"),
       "RemoteConfig. invalid first_per_commitment_point"},
      {"funding_created with a bad signature", [](json&) {},
       "failed verifying signature of our updated commitment transaction", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlowNode node;  // before the capture: starting a node sets up logging
    LogCapture log(true);
    // A new node and connection for each case, so a refusal cannot influence the case after it,
    // and the captured log holds text from this case alone.
    node.run([&]() -> Awaitable<void> {
      Session s = co_await connect(*node.worker, LnScriptedPeer::create());
      const auto params = remote_params(10'000);
      json m = key_fields(*params);
      m["chain_hash"] = json_bytes(net().rev_genesis_bytes());
      // The id that the refusal has to name. It is compared below with the id in the error that
      // the remote receives.
      m["temporary_channel_id"] = json_bytes(Bytes(32, 0x42));
      m["funding_satoshis"] = 1'000'000;
      m["push_msat"] = 0;
      m["feerate_per_kw"] = 2500;
      m["channel_flags"] = json_bytes(Bytes{0});
      // Runs last, so a case can override a default set above as well as a field from key_fields.
      c.change(m);
      s.remote->send("open_channel", m);
      // The bad funding_created case needs the accept_channel too: its open_channel is in order
      // and the refusal comes one message later. The reserve we ask for is 1% of the funding,
      // 1,000,000 / 100 = 10,000 sat.
      if (c.text.empty() || c.bad_funding_created) {
        const auto accept = co_await s.remote->expect("accept_channel", 5);
        EXPECT_EQ(accept.payload["minimum_depth"].get<int>(), 3);
        EXPECT_EQ(accept.payload["channel_reserve_satoshis"].get<int>(), 10'000);
      }
      if (c.bad_funding_created) {
        json created = json::object();
        created["temporary_channel_id"] = m["temporary_channel_id"];
        created["funding_txid"] = json_bytes(Bytes(32, 0x77));
        created["funding_output_index"] = 0;
        // 64 bytes of 0x01 have the length of a signature, so the message can be encoded, but they
        // do not verify for the commitment transaction. This takes the flow past parsing and into
        // the signature check.
        created["signature"] = json_bytes(Bytes(64, 0x01));
        s.remote->send("funding_created", created);
      }
      if (!c.text.empty()) {
        // The log line carries the name of the handler that refused, which the error sent to the
        // remote does not have to contain. Both are checked, here and below.
        EXPECT_TRUE(co_await wait_log(log, "on_open_channel: " + c.text)) << c.text;
        if (!c.bad_funding_created) {
          EXPECT_EQ(s.remote->count("accept_channel"), 0u);
        }
        // Told, with the temporary id (no funding_signed went out), and the
        // connection goes on.
        const auto [id, data] = co_await expect_error_then_pong(*s.remote);
        EXPECT_EQ(id, Bytes(32, 0x42));
        EXPECT_TRUE(data.starts_with(c.text)) << data;
        EXPECT_FALSE(s.peer->is_closed()) << "a refusal must not end the connection";
        EXPECT_EQ(s.remote->count("funding_signed"), 0u);
      } else {
        EXPECT_EQ(s.remote->count("error"), 0u);
      }
      co_await s.finish();
    });
    // Empty for the accepted cases as well: they stop after accept_channel, and a channel would be
    // added only once funding_created had been handled.
    EXPECT_TRUE(node.worker->chans.empty());
  }
}

// ---------------------------------------------------------------------------
// Opening as funder

// A funding transaction of `funding_sat` to the placeholder address and
// change to `change`, from one made-up input (segwit or not).
PartialTransaction unsigned_funding_tx(std::int64_t funding_sat, const std::string& change, bool segwit_input) {
  // The amounts leave 10,000 sat as fee: with a funding of 500,000 the input is worth 600,000 and
  // the outputs take 500,000 and 90,000.
  const auto key = watch_test::TestKey::from_seed(7);
  auto txin = std::make_shared<PartialTxInput>(TxOutpoint::from_str(std::string(64, 'a') + ":1"));
  txin->num_sig = 1;
  txin->pubkeys = {key.pubkey};
  if (segwit_input) {
    // Signatures of this input type go into the witness, which the txid does not cover. The txid
    // is therefore final before signing, and funding_created can be sent for a transaction that is
    // still unsigned.
    txin->script_type = "p2wpkh";
    txin->set_witness_utxo(TxOutput::from_address_and_value(key.address, funding_sat + 100'000));
  } else {
    // Here the signature is part of the data hashed into the txid, so without it the transaction
    // has no final id. The flow has to stop before funding_created.
    txin->script_type = "p2pkh";
  }
  auto funding = PartialTxOutput::from_address_and_value(ln_dummy_address(), funding_sat);
  auto rest = PartialTxOutput::from_address_and_value(change, 90'000);
  return PartialTransaction::from_io({txin}, {funding, rest}, 0, 2, false);
}

// g++ 12 reports Asio's coroutine-frame allocator (aligned_alloc, freed by
// the frame's own operator delete) as mismatched for the lambda frames.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
TEST(LNPeerOpen, FunderRefusalsAndTheReservedChange) {
  // Which id our error names: none sent, the temporary id (up to and
  // including our funding_created), or the channel id (after it).
  enum class ErrorFor { kNone, kTemporaryId, kChannelId };
  struct Case {
    std::string name;
    std::int64_t funding_sat;
    std::int64_t min_depth;
    bool segwit_input;
    std::string error;          // the flow's error (its start, for the signature failure)
    // Steers the scripted remote as well as stating an expectation: when true, the remote waits
    // for funding_created and answers it with an error or with a bad funding_signed.
    bool sends_funding_created;
    ErrorFor error_for = ErrorFor::kNone;
    // Applied to a valid accept_channel just before it is sent. Left empty, the message goes out
    // as built.
    std::function<void(json&)> change_accept = {};
    // After our funding_created the remote answers with a funding_signed
    // whose signature does not verify, instead of an error.
    bool bad_funding_signed = false;
    // The remote never answers our open_channel, and the caller gives up
    // on the flow after this many seconds (0: it waits for the flow).
    double caller_limit_s = 0;
  };
  const auto set_field = [](const char* field, json value) {
    // The value is captured by copy, because the change runs long after the call that made it.
    return [field, value](json& m) { m[field] = value; };
  };
  // A minimum depth of 30 is the largest that passes, so 31 and 0 fall just outside the range. The
  // remote's reserve is 500,000 / 100 = 5,000 sat, which a dust limit of 5,001 exceeds by one.
  const std::vector<Case> cases = {
      {"minimum depth 0", 500'000, 0, true, "minimum depth too low, 0", false, ErrorFor::kTemporaryId},
      {"minimum depth 31", 500'000, 31, true, "minimum depth too high, 31", false, ErrorFor::kTemporaryId},
      // The remote failed the channel itself: nothing to tell it.
      {"minimum depth 30", 500'000, 30, true, "Remote peer reported error [DO NOT TRUST THIS MESSAGE]: b'no'", true},
      {"legacy input unsigned", 500'000, 3, false, "Funding transaction is not complete", false,
       ErrorFor::kTemporaryId},
      // Refused before open_channel: the remote knows of no channel.
      {"funding 2^24", 16'777'216, 3, true,
       "MUST set funding_satoshis to less than 2^24 satoshi. 16777216 sat > 16777215", false},
      {"to_self_delay 10000", 500'000, 3, true, "RemoteConfig. to_self_delay too high: 10000 > 8064", false,
       ErrorFor::kTemporaryId, set_field("to_self_delay", 10000)},
      {"max_accepted_htlcs 484", 500'000, 3, true, "RemoteConfig. max_accepted_htlcs too high: 484", false,
       ErrorFor::kTemporaryId, set_field("max_accepted_htlcs", 484)},
      {"dust limit above its reserve", 500'000, 3, true,
       "RemoteConfig. MUST set channel_reserve_satoshis greater than or equal to dust_limit_satoshis", false,
       ErrorFor::kTemporaryId, set_field("dust_limit_satoshis", 5001)},
      {"funding key off the curve", 500'000, 3, true, "RemoteConfig. invalid pubkey in channel config", false,
       ErrorFor::kTemporaryId, set_field("funding_pubkey", json_bytes(not_a_point()))},
      {"htlc base point off the curve", 500'000, 3, true, "RemoteConfig. invalid pubkey in channel config", false,
       ErrorFor::kTemporaryId, set_field("htlc_basepoint", json_bytes(not_a_point()))},
      {"first per-commitment point off the curve", 500'000, 3, true,
       "RemoteConfig. invalid first_per_commitment_point", false, ErrorFor::kTemporaryId,
       set_field("first_per_commitment_point", json_bytes(not_a_point()))},
      {"funding_signed with a bad signature", 500'000, 3, true,
       "failed verifying signature of our updated commitment transaction", true, ErrorFor::kChannelId, {}, true},
      {"the caller gives up waiting for accept_channel", 500'000, 3, true, "", false, ErrorFor::kTemporaryId, {},
       false, 0.3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlowNode node;
    const std::string change = watch_test::TestKey::from_seed(8).address;
    // Only an address registered here counts as change for the worker, so the reservations
    // recorded below come from the transaction's own change output.
    node.worker->change_addresses.insert(change);
    node.run([&]() -> Awaitable<void> {
      Session s = co_await connect(*node.worker, LnScriptedPeer::create());
      // Chosen by the test and handed to the flow, so the remote can answer with the same id and
      // the id in our error can be predicted.
      const Bytes temp_id(32, 0x24);
      Bytes channel_id;
      std::string error;
      auto flow_done = std::make_shared<Event>();
      // Has no captures: everything the detached coroutine needs is a parameter and so is copied
      // into its frame. The exception is err, which points at a local of the test body; the body
      // must not leave or read it before done is set.
      auto flow = [](std::shared_ptr<Peer> peer, PartialTransaction tx, std::int64_t funding, Bytes temp,
                     std::string* err, std::shared_ptr<Event> done, double limit_s) -> Awaitable<void> {
        try {
          auto opening = peer->channel_establishment_flow(std::nullopt, std::move(tx), funding, 0, temp);
          // Wraps the flow in a timeout, as a caller that loses patience would. The flow is then
          // cancelled while it waits for accept_channel, and it still has to tell the remote and
          // release the change address.
          if (limit_s > 0) {
            co_await wait_for(std::move(opening), std::chrono::duration<double>(limit_s));
          } else {
            co_await std::move(opening);
          }
          *err = "no error";
        } catch (const std::exception& e) {
          *err = e.what();
        }
        done->set();
      };
      spawn_detached(co_await asio::this_coro::executor,
                     flow(s.peer, unsigned_funding_tx(c.funding_sat, change, c.segwit_input), c.funding_sat, temp_id,
                          &error, flow_done, c.caller_limit_s));
      // Three paths: with a caller limit the remote stays silent after open_channel; with an
      // allowed amount it plays its role; with 16,777,216 sat, one above the maximum, neither
      // branch runs, because no open_channel is to be expected.
      if (c.caller_limit_s > 0) {
        co_await s.remote->expect("open_channel", 5);
      } else if (c.funding_sat <= LN_MAX_FUNDING_SAT) {
        const auto open = co_await s.remote->expect("open_channel", 5);
        EXPECT_EQ(open.payload["funding_satoshis"].get<std::int64_t>(), c.funding_sat);
        EXPECT_EQ(open.payload["feerate_per_kw"].get<std::int64_t>(), 2500);
        // We ask the remote to keep 1% of the funding as its reserve: 5,000 sat for 500,000.
        EXPECT_EQ(open.payload["channel_reserve_satoshis"].get<std::int64_t>(), c.funding_sat / 100);
        // While the flow waits, our change is reserved.
        EXPECT_EQ(node.worker->reservations, (std::vector<std::pair<std::string, bool>>{{change, true}}));
        json accept = key_fields(*remote_params(c.funding_sat / 100));
        accept["temporary_channel_id"] = json_bytes(temp_id);
        accept["minimum_depth"] = c.min_depth;
        if (c.change_accept) c.change_accept(accept);
        s.remote->send("accept_channel", accept);
        if (c.sends_funding_created) {
          const auto created = co_await s.remote->expect("funding_created", 5);
          EXPECT_EQ(created.payload["funding_output_index"].get<int>() >= 0, true);
          if (c.bad_funding_signed) {
            // The channel id: the funding txid as sent, its last two bytes
            // XOR-ed with the output index.
            channel_id = binary(created.payload, "funding_txid");
            const auto index = created.payload["funding_output_index"].get<std::uint16_t>();
            // The high byte of the index goes into byte 30 and the low byte into byte 31. Index 0
            // leaves the txid unchanged; index 1 flips the lowest bit of the last byte.
            channel_id[30] ^= static_cast<std::uint8_t>(index >> 8);
            channel_id[31] ^= static_cast<std::uint8_t>(index & 0xff);
            json signed_msg = json::object();
            signed_msg["channel_id"] = json_bytes(channel_id);
            signed_msg["signature"] = json_bytes(Bytes(64, 0x01));
            s.remote->send("funding_signed", signed_msg);
          } else {
            // The two bytes come back in the flow's own error as b'no', behind the warning that
            // the text is from the remote.
            s.remote->send_error(temp_id, Bytes{'n', 'o'});
          }
        }
      }
      // The flow writes error before it sets this event, so the checks below read a finished
      // result.
      co_await wait_for(flow_done->wait(), 10s);
      if (c.bad_funding_signed) {
        EXPECT_TRUE(error.starts_with(c.error)) << error;
      } else {
        EXPECT_EQ(error, c.error);
      }
      if (c.funding_sat > LN_MAX_FUNDING_SAT) {
        EXPECT_EQ(s.remote->count("open_channel"), 0u);
      }
      if (c.error_for == ErrorFor::kNone) {
        // A pong: whatever we sent before it has arrived.
        s.remote->send_ping(4);
        co_await s.remote->expect("pong", 5);
        EXPECT_EQ(s.remote->count("error"), 0u);
      } else {
        const auto [id, data] = co_await expect_error_then_pong(*s.remote);
        EXPECT_EQ(id, c.error_for == ErrorFor::kTemporaryId ? temp_id : channel_id);
        // Normally the remote is told the same text that the caller of the flow gets. With the
        // caller's time limit the two differ: the caller sees the timeout's exception, while the
        // remote is told that the opening was cancelled.
        EXPECT_EQ(data, c.caller_limit_s > 0 ? "channel opening cancelled" : error);
        // Counted after the pong, so a second error sent for the same failure would have arrived
        // and would be noticed.
        EXPECT_EQ(s.remote->count("error"), 1u);
      }
      EXPECT_FALSE(s.peer->is_closed()) << "a failed open must not end the connection";
      co_await s.finish();
    });
    EXPECT_TRUE(node.worker->chans.empty());
    // Unreserved at the end, whatever the outcome.
    ASSERT_FALSE(node.worker->reservations.empty());
    EXPECT_EQ(node.worker->reservations.back(), std::make_pair(change, false));
  }
}

#pragma GCC diagnostic pop

// ---------------------------------------------------------------------------
// Reestablishing against a remote that holds the mirror channel

Bytes bob_node_privkey(std::uint8_t seed) {
  // Derives the remote's node key from a fixed text and a seed byte. The seed passed by the tests
  // and the one make_pair sets for the channel pair are both 5 and have to be changed together,
  // since the channel must belong to the node we connect to.
  Bytes in{'b', 'o', 'b', ' ', 'n', 'o', 'd', 'e'};
  in.push_back(seed);
  return sha256(in);
}

// What `chan`'s owner sends in channel_reestablish.
json reestablish_of(const Channel& chan) {
  // The first of the other side's commitments that has not been revoked. Everything below it is
  // revoked, which is why the secret for this number minus one can be read further down.
  const std::int64_t oldest_remote = chan.get_oldest_unrevoked_ctn(REMOTE);
  json m = json::object();
  m["channel_id"] = json_bytes(chan.channel_id());
  m["next_commitment_number"] = chan.get_next_ctn(LOCAL);
  m["next_revocation_number"] = oldest_remote;
  // With nothing revoked yet there is no secret to show, and 32 zero bytes are sent. Once the
  // number is 1, for example, the secret of commitment 0 is sent as proof that its revocation was
  // received.
  m["your_last_per_commitment_secret"] =
      json_bytes(oldest_remote == 0 ? Bytes(32, 0) : *chan.get_secret_and_point(REMOTE, oldest_remote - 1).first);
  // With static remotekey the point of commitment 0 is sent whatever the state; without it the
  // point of the latest commitment, which is the one a peer that lost data would need.
  m["my_current_per_commitment_point"] = json_bytes(
      chan.get_secret_and_point(LOCAL, chan.is_static_remotekey_enabled() ? 0 : chan.get_latest_ctn(LOCAL)).second);
  return m;
}

// Held by shared pointer from both the detached flow and the test body. An empty error means that
// the flow returned normally.
struct ReestablishOutcome {
  std::string error;
  Event done;
};

// Turns the flow's exception into text, as a detached coroutine has no caller to throw to. The
// event is set on success and on failure, so the waiting test goes on in both cases.
Awaitable<void> run_reestablish(std::shared_ptr<Peer> peer, std::shared_ptr<Channel> chan,
                                std::shared_ptr<ReestablishOutcome> out) {
  try {
    co_await peer->reestablish_channel(chan);
  } catch (const std::exception& e) {
    out->error = e.what();
  }
  out->done.set();
}

class ReestablishTest : public ::testing::Test {
 protected:
  // Alice's channel is ours, bob's the remote's.
  void make_pair(testing::ChannelPairOptions o = {}) {
    // Overrides whatever seed the caller's options had, so the remote's node id stays the one that
    // connect() is given in these tests.
    o.seed = 5;
    pair_ = testing::make_channel_pair(o);
    alice = std::shared_ptr<Channel>(std::move(pair_.alice));
    bob = std::shared_ptr<Channel>(std::move(pair_.bob));
    // A channel enters reestablishment disconnected. The tests then read the result of the
    // exchange from the peer state, GOOD or BAD.
    alice->set_peer_state(PeerState::DISCONNECTED);
    node.worker->add(alice);
  }

  // Runs the flow for alice; `answer` makes the remote's reply from what we
  // sent; `after` checks while the connection is still up.
  void reestablish(const std::function<std::optional<json>(const json& ours)>& answer,
                   const std::function<Awaitable<void>(Session&)>& after = {}) {
    node.run([&]() -> Awaitable<void> {
      Session s = co_await connect(*node.worker, LnScriptedPeer::create(bob_node_privkey(5)));
      auto out = std::make_shared<ReestablishOutcome>();
      // Spawned and not awaited, because the flow sends its message and then waits for the reply,
      // which this same body has to provide.
      spawn_detached(co_await asio::this_coro::executor, run_reestablish(s.peer, alice, out));
      const auto ours = co_await s.remote->expect("channel_reestablish", 5);
      sent = ours.payload;
      // An empty optional means no reply at all: the remote hangs up while our flow is still
      // waiting.
      if (const auto reply = answer(ours.payload)) s.remote->send("channel_reestablish", *reply);
      else s.remote->close();
      co_await wait_for(out->done.wait(), 10s);
      error = out->error;
      // Skipped when the remote has closed, since there is nothing left to receive from it. The
      // checks have to run before finish(), which ends the connection.
      if (after && !s.remote->closed()) co_await after(s);
      co_await s.finish();
    });
  }

  FlowNode node;
  testing::ChannelPair pair_;
  std::shared_ptr<Channel> alice;
  std::shared_ptr<Channel> bob;
  json sent;
  std::string error;
};

// On a new channel both sides report next commitment 1 and next revocation 0. That tells us that
// no commitment has followed the first, so the peer may have missed funding_locked, and it is sent
// once more.
TEST_F(ReestablishTest, InSyncTheChannelIsGoodAndFundingLockedIsSentAgain) {
  make_pair();
  reestablish([&](const json&) { return reestablish_of(*bob); },
              [&](Session& s) -> Awaitable<void> {
                const auto locked = co_await s.remote->expect("funding_locked", 5);
                EXPECT_EQ(Bytes(locked.payload["channel_id"].get_binary().begin(),
                                locked.payload["channel_id"].get_binary().end()),
                          alice->channel_id());
              });
  EXPECT_EQ(error, "");
  EXPECT_EQ(alice->peer_state(), PeerState::GOOD);
  EXPECT_EQ(sent["next_commitment_number"].get<int>(), 1);
  EXPECT_EQ(sent["next_revocation_number"].get<int>(), 0);
  EXPECT_TRUE(node.worker->force_closed.empty());
}

TEST_F(ReestablishTest, APeerOneRevocationBehindGetsOurRevokeAndAckAgain) {
  make_pair();
  // Bob signed alice's next commitment; alice revoked, but bob never got it.
  testing::send_commitment(*bob, *alice);
  // The returned message is dropped, which plays the part of the lost revocation. Alice has now
  // revoked commitment 0, while bob still reports 0 as the next revocation he expects, exactly one
  // behind her.
  alice->revoke_current_commitment();
  reestablish([&](const json&) { return reestablish_of(*bob); },
              [&](Session& s) -> Awaitable<void> {
                const auto rev = co_await s.remote->expect("revoke_and_ack", 5);
                const auto& secret = rev.payload["per_commitment_secret"].get_binary();
                const auto& point = rev.payload["next_per_commitment_point"].get_binary();
                // The revocation bob missed is one he accepts.
                EXPECT_NO_THROW(bob->receive_revocation(
                    RevokeAndAck{Bytes(secret.begin(), secret.end()), Bytes(point.begin(), point.end())}));
              });
  EXPECT_EQ(error, "");
  EXPECT_EQ(alice->peer_state(), PeerState::GOOD);
  EXPECT_TRUE(node.worker->force_closed.empty());
}

// The peer proves knowledge of a revocation that our state has not made yet, so our data is old.
// Bob holds the revocation secret for the commitment we still think is current, and broadcasting
// it would let him take our balance; hence the expectation that nothing is force closed.
TEST_F(ReestablishTest, APeerAheadOfUsMakesTheChannelBadAndItsPointIsKept) {
  testing::ChannelPairOptions o;
  o.static_remotekey = false;  // the peer's point is checked too
  make_pair(o);
  // We lost the last exchange: bob went on from a copy of our channel.
  auto copy = testing::reopen_from_json(*alice);
  // Advances bob and the copy but leaves alice as she was, which is the state of a node restored
  // from an old backup.
  testing::commit_both_ways(*copy.chan, *bob);
  reestablish([&](const json&) { return reestablish_of(*bob); });
  EXPECT_EQ(error, "");
  EXPECT_EQ(alice->peer_state(), PeerState::BAD);
  const Bytes bob_point = bob->get_secret_and_point(LOCAL, bob->get_latest_ctn(LOCAL)).second;
  // The point is stored under the number of the peer's latest commitment, its next number minus
  // one. It is needed later to claim our output from the commitment that the peer puts on chain.
  EXPECT_EQ(alice->get_data_loss_protect_remote_pcp(bob->get_next_ctn(LOCAL) - 1), bob_point);
  EXPECT_TRUE(node.worker->force_closed.empty()) << "nothing of ours may be broadcast";
}

TEST_F(ReestablishTest, APeerBehindUsMakesUsForceClose) {
  make_pair();
  // Taken before the exchange, so this copy of bob knows nothing of the commitments made on the
  // next line. Alice is the one with the newer state, and her latest commitment has not been
  // revoked, so she can close with it.
  auto old_bob = testing::reopen_from_json(*bob);
  testing::commit_both_ways(*alice, *bob);
  reestablish([&](const json&) { return reestablish_of(*old_bob.chan); });
  EXPECT_EQ(error, "");
  EXPECT_EQ(node.worker->force_closed, std::vector<Bytes>{alice->channel_id()});
  EXPECT_NE(alice->peer_state(), PeerState::GOOD);
}

TEST_F(ReestablishTest, WithoutDataLossProtectFieldsTheReestablishFails) {
  make_pair();
  reestablish([&](const json&) {
    json m = reestablish_of(*bob);
    // Both fields are removed together; the two commitment numbers stay correct. The failure
    // therefore comes from the missing proof and not from a difference in state.
    m.erase("your_last_per_commitment_secret");
    m.erase("my_current_per_commitment_point");
    return std::optional<json>(m);
  });
  EXPECT_EQ(error, "channel_reestablish: data loss protect fields invalid");
  EXPECT_NE(alice->peer_state(), PeerState::GOOD);
}

TEST_F(ReestablishTest, UnackedUpdatesAreReplayedFromThePeersNextCommitmentNumber) {
  // With 4 as the starting commitment the next one is 5. A peer that expects 5 has not seen the
  // update signed for it and needs it again; a peer that expects 6 says that it already has
  // commitment 5, so nothing is sent.
  for (const std::int64_t theirs : {5, 6}) {
    SCOPED_TRACE(theirs);
    // Drops the channel of the previous pass, so that the worker holds only the pair made below.
    node.worker->chans.clear();
    testing::ChannelPairOptions o;
    o.start_ctn = 4;
    make_pair(o);
    // An update we sent before commitment 5 that bob never acknowledged.
    alice->set_peer_state(PeerState::GOOD);
    const UpdateAddHtlc htlc = alice->add_htlc(testing::make_htlc(1'000'000, 1));
    // Back to the state that the reestablish flow starts from. GOOD was set only for the time of
    // adding the HTLC.
    alice->set_peer_state(PeerState::DISCONNECTED);
    json add = json::object();
    add["channel_id"] = json_bytes(alice->channel_id());
    add["id"] = htlc.htlc_id().value_or(0);
    add["amount_msat"] = htlc.amount_msat();
    add["payment_hash"] = json_bytes(htlc.payment_hash());
    add["cltv_expiry"] = htlc.cltv_expiry();
    add["onion_routing_packet"] = json_bytes(Bytes(1366, 0));
    // Stores the encoded message itself, since a replay sends the same bytes again. The onion only
    // needs the right size for encoding, 1366 bytes, and its content plays no part here.
    alice->hm().store_local_update_raw_msg(encode_msg("update_add_htlc", add), false);
    // A precondition of the test: the message is filed under commitment 5, the number that the two
    // passes are built around.
    ASSERT_EQ(alice->hm().get_unacked_local_updates().count(5), 1u);
    LogCapture log(true);
    std::size_t replayed = 0;
    reestablish(
        [&](const json&) {
          json m = reestablish_of(*bob);
          EXPECT_EQ(m["next_commitment_number"].get<std::int64_t>(), 5);
          m["next_commitment_number"] = theirs;
          return std::optional<json>(m);
        },
        [&](Session& s) -> Awaitable<void> {
          // The second pass expects no message, and an absence cannot be awaited. A fixed pause
          // gives a wrongly replayed update time to arrive before the count is taken.
          co_await sleep(100ms);
          replayed = s.remote->count("update_add_htlc");
        });
    EXPECT_EQ(replayed, theirs == 5 ? 1u : 0u);
    EXPECT_TRUE(log.contains(theirs == 5 ? "replayed 1 unacked messages" : "replayed 0 unacked messages"));
  }
}

TEST_F(ReestablishTest, AFalseSecretClaimLeavesNoSecretOfOursInTheLog) {
  testing::ChannelPairOptions o;
  // Gives the channel a history, so that there are revoked secrets, a current one and future ones
  // to look for in the log.
  o.start_ctn = 2;
  make_pair(o);
  LogCapture log(true);
  reestablish([&](const json&) {
    json m = reestablish_of(*bob);
    // Claims to hold the secret of our current, unrevoked commitment.
    m["next_revocation_number"] = alice->get_oldest_unrevoked_ctn(LOCAL) + 1;
    m["your_last_per_commitment_secret"] = json_bytes(Bytes(32, 0x5a));
    return std::optional<json>(m);
  });
  EXPECT_EQ(error, "channel_reestablish: data loss protect fields invalid");
  EXPECT_TRUE(log.contains("(DLP) local PCS mismatch"));
  // From commitment 0 to 4: the revoked ones, the current one and two to come. Whoever holds the
  // secret of an unrevoked commitment could take our balance if we published it, so neither a
  // secret nor its point may be written when the mismatch is logged.
  for (std::int64_t ctn = 0; ctn <= alice->get_latest_ctn(LOCAL) + 2; ++ctn) {
    const auto [secret, point] = alice->get_secret_and_point(LOCAL, ctn);
    for (const std::string& line : log.lines()) {
      EXPECT_EQ(line.find(bh2u(*secret)), std::string::npos) << "our secret of commitment " << ctn << ": " << line;
      EXPECT_EQ(line.find(bh2u(point)), std::string::npos) << "our point of commitment " << ctn << ": " << line;
    }
  }
}

TEST_F(ReestablishTest, OurForceCloseRequestMakesAPeerWithStateForceClose) {
  make_pair();
  // What we send for a channel we lost...
  json request;
  node.run([&]() -> Awaitable<void> {
    Session s = co_await connect(*node.worker, LnScriptedPeer::create(bob_node_privkey(5)));
    // Needs the channel's id and an initialized connection, but no stored channel state: the
    // values checked below are fixed ones and a valid point.
    co_await s.peer->trigger_force_close(alice->channel_id());
    request = (co_await s.remote->expect("channel_reestablish", 5)).payload;
    co_await s.finish();
  });
  // A channel in step with its peer reports at least 1 here. Zero, together with the zero secret,
  // describes a peer that has no state left, and the side that still has the channel answers this
  // by closing it.
  EXPECT_EQ(request["next_commitment_number"].get<int>(), 0);
  EXPECT_EQ(request["next_revocation_number"].get<int>(), 0);
  const auto& secret = request["your_last_per_commitment_secret"].get_binary();
  EXPECT_EQ(Bytes(secret.begin(), secret.end()), Bytes(32, 0));
  const auto& point = request["my_current_per_commitment_point"].get_binary();
  EXPECT_TRUE(ECPubkey::is_pubkey_bytes(Bytes(point.begin(), point.end())));
  // ... makes a node that holds the channel close it on chain.
  reestablish([&](const json&) { return std::optional<json>(request); });
  EXPECT_EQ(error, "");
  EXPECT_EQ(node.worker->force_closed, std::vector<Bytes>{alice->channel_id()});
}

TEST_F(ReestablishTest, TheWaitEndsWithTheConnection) {
  make_pair();
  // The remote closes instead of replying. The flow has to end with an error of its own well
  // within the 10 seconds that the helper allows, and not go on waiting for a message that cannot
  // come.
  reestablish([&](const json&) { return std::optional<json>(); });
  EXPECT_EQ(error, "peer connection closed");
}

// ---------------------------------------------------------------------------
// Two nodes of this program over real wallets on regtest

const std::vector<std::string> kRecordKeys = {
    "node_id",  "channel_id", "short_channel_id", "funding_outpoint", "local_config",
    "remote_config", "constraints", "remote_update", "state", "onion_keys",
    "data_loss_protect_remote_pcp", "log", "revocation_store", "static_remotekey_enabled"};

TEST(LNPeerOpenRegtest, ChannelsOpenInBothRolesAndComeBackAfterARestart) {
  watch_test::RegtestWatchHarness chain;
  // Without a usable litecoind the case is skipped and not failed, so the rest of the suite can
  // run on a machine that lacks one.
  if (!chain.ready()) GTEST_SKIP() << chain.skip_reason();
  test_support::TempDir files;  // outlives the nodes, which write their files when they stop
  LnNodeHarness h(get_event_loop());
  const std::string path_a = (files / "wallet_a").string();
  const std::string path_b = (files / "wallet_b").string();
  auto& a = h.add_node(LnNodeOptions().listening().with_worker(TestLNWallet::factory(path_a, chain.network())));
  auto& b = h.add_node(LnNodeOptions().listening().with_worker(TestLNWallet::factory(path_b, chain.network())));
  auto* wa = dynamic_cast<TestLNWallet*>(a.worker.get());
  auto* wb = dynamic_cast<TestLNWallet*>(b.worker.get());
  ASSERT_TRUE(wa && wb);
  // 0.05 coins are 5,000,000 sat, enough for the channel that each wallet funds, 300,000 and
  // 250,000 sat, together with the fees.
  const watch_test::Funding fund_a = chain.fund(wa->wallet().get_receiving_address(), "0.05");
  const watch_test::Funding fund_b = chain.fund(wb->wallet().get_receiving_address(), "0.05");
  chain.mine(1);
  // The coins themselves, not just the height: the wallet may be up to date
  // at the new height before the server has told it of its new coin.
  ASSERT_TRUE(chain.wait_confirmed(wa->wallet(), fund_a.txid));
  ASSERT_TRUE(chain.wait_confirmed(wb->wallet(), fund_b.txid));

  // Takes one channel from the dial to active on both sides and returns its id. The checks are
  // EXPECT and not ASSERT because googletest's fatal checks need a function that returns void.
  const auto open_and_mine = [&](TestLNWallet& funder, TestLNWallet& fundee, const test_support::LnTestNode& to,
                                 std::int64_t funding_sat, std::int64_t push_sat) {
    auto [chan, tx] = funder.open_channel(to.connect_string(), funding_sat, push_sat);
    EXPECT_EQ(chan->get_state(), ChannelState::OPENING);
    const std::string txid = tx.txid().value();
    EXPECT_TRUE(funder.wallet().db()->get_transaction(txid)) << "the funding transaction is in the wallet";
    // Mining before the node has the transaction would produce blocks without it, and the channel
    // would not reach its depth.
    EXPECT_TRUE(chain.wait([&] { return chain.in_node_mempool(txid); }));
    EXPECT_TRUE(chain.wait([&] { return fundee.get_channel_by_id(chan->channel_id()) != nullptr; }));
    // Three blocks are the minimum depth that this program asks for as fundee, so both sides can
    // now send funding_locked.
    chain.mine(3);
    EXPECT_TRUE(chain.wait([&] {
      const auto theirs = fundee.get_channel_by_id(chan->channel_id());
      return chan->is_active() && theirs && theirs->is_active();
    })) << channel_state_name(chan->get_state());
    return chan->channel_id();
  };
  const Bytes first = open_and_mine(*wa, *wb, b, 300'000, 0);
  const Bytes second = open_and_mine(*wb, *wa, a, 250'000, 20'000);
  // The 20,000 sat pushed by the funder of the second channel belong to A from the start; balances
  // are counted in msat, hence the factor of 1000.
  EXPECT_EQ(wa->get_channel_by_id(second)->balance(LOCAL), 20'000'000);

  // Both records under "channels" with the keys of the table.
  for (TestLNWallet* w : {wa, wb}) {
    // Writes the live channels to the wallet's database first, so the records read on the next
    // line show the current state.
    w->save_db();
    const json channels = w->wallet().db()->get_dict("channels")->to_json();
    ASSERT_EQ(channels.size(), 2u);
    for (const auto& [id, record] : channels.items()) {
      for (const std::string& key : kRecordKeys) EXPECT_TRUE(record.contains(key)) << key;
      EXPECT_FALSE(record["short_channel_id"].is_null());
      EXPECT_EQ(record["state"], "OPEN");
      // Each wallet has one channel of either role. The funder's record carries the funding inputs
      // and the fundee's the time it began, so the two keys are checked as opposites.
      const bool funder = record["constraints"]["is_initiator"].get<bool>();
      EXPECT_EQ(record.contains("funding_inputs"), funder);
      EXPECT_EQ(record.contains("init_timestamp"), !funder);
      EXPECT_EQ(record["constraints"]["funding_txn_minimum_depth"], 3);
    }
  }

  // A crash and restart: node A is rebuilt from its wallet file alone.
  const Bytes a_id = a.node_id();
  h.stop_node(a);
  // B has to notice the loss before A returns. Otherwise B's channels could still count as active
  // from the old connection, and the wait after the restart would prove less.
  EXPECT_TRUE(chain.wait([&] {
    return wb->get_channel_by_id(first)->peer_state() == PeerState::DISCONNECTED &&
           wb->get_channel_by_id(second)->peer_state() == PeerState::DISCONNECTED;
  }));
  auto& a2 = h.add_node(LnNodeOptions().listening().with_worker(TestLNWallet::factory(path_a, chain.network())));
  LogCapture log(true);  // after the start, which sets up logging
  auto* wa2 = dynamic_cast<TestLNWallet*>(a2.worker.get());
  EXPECT_EQ(a2.node_id(), a_id);
  // The channels are there as soon as the node is, so they came from the wallet file and not from
  // anything the peer told it.
  ASSERT_EQ(wa2->channels().size(), 2u);
  EXPECT_TRUE(chain.wait([&] {
    for (const Bytes& id : {first, second}) {
      // Looked up again on every poll, and an absent channel counts as not ready yet, so the
      // condition can be tried safely at any moment during the reconnection.
      const auto ours = wa2->get_channel_by_id(id);
      const auto theirs = wb->get_channel_by_id(id);
      if (!ours || !theirs || !ours->is_active() || !theirs->is_active()) return false;
    }
    return true;
  })) << peer_state_name(wa2->get_channel_by_id(first)->peer_state());
  // Both channels came back through the reestablish exchange.
  std::size_t reestablished = 0;
  // Each node logs one such line for each channel, so two nodes with two channels give 4. The
  // number 1 in the text fits channels that have made no commitment since they were opened.
  for (const std::string& line : log.lines())
    if (line.find("received channel_reestablish with (their_next_local_ctn=1") != std::string::npos) ++reestablished;
  EXPECT_EQ(reestablished, 4u) << "each node, each channel";
}

}  // namespace
}  // namespace vantorel::ln
