/*
 * Checks the state machine, on-chain follow-up, stored data and sweep planning of a Lightning
 * channel base class and of its backup variant. A typical test builds a channel over an in-memory
 * dictionary, drives it through set_state, update_onchain_state or sweep_ctx, then reads back its
 * state, its storage and what the worker recorded. The fake worker serves both ends: tests fill
 * its maps of spenders, heights and preimages, and the channel's calls land in its notification
 * and removal lists. Channels get the worker as a raw pointer, so it is declared before them and
 * has to outlive them. The scripted channel supplies canned sweep plans and counts how often they
 * are asked for, which makes caching visible.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/bytes.h"
#include "core/constants.h"
#include "core/ecc.h"
#include "core/exceptions.h"
#include "core/simple_config.h"
#include "core/transaction.h"
#include "lightning/lnchannel_base.h"
#include "tests/support/test_util.h"
#include "wallet/address_synchronizer.h"

using namespace vantorel;
using namespace vantorel::ln;

namespace {

// Indexed by the numeric value of ChannelState, because the loops below cast 0 to 8 to the enum.
// The order here has to follow the enumerators exactly.
const char* kStateNames[] = {"PREOPENING", "OPENING",       "FUNDED", "OPEN",    "SHUTDOWN",
                             "CLOSING",    "FORCE_CLOSING", "CLOSED", "REDEEMED"};

// Paired with output index 1 in both channel fixtures, which is where the last part of short ids
// such as 500000x7x1 comes from.
const std::string kFundingTxid = "3c1a5f0e77c1d0d45f7f0b5e4a1d8b1f2a3c4d5e6f708192a3b4c5d6e7f80910";
// Shared by the scripted channel and the backup fixture. Key derivation from a seed is repeatable,
// so a test can derive the same keys on its own and compare them.
const std::string kSeedHex = "0101010101010101010101010101010101010101010101010101010101010101";
const std::string kFallback = "ltc1qfallbackaddress";

// A small legacy transaction with a txid, standing in for a closing
// transaction; `version` gives distinct txids.
Transaction closing_tx(int version = 1) {
  // The version fills a single hex digit, so it has to stay between 0 and 9: 2 gives 02000000,
  // while 10 would make the field nine digits long and shift everything after it. The one output
  // carries e803 in little-endian, which is 1000 satoshi.
  return Transaction(fmt::format(
      "0{}000000"
      "01"
      "1111111111111111111111111111111111111111111111111111111111111111"
      "00000000"
      "00"
      "ffffffff"
      "01"
      "e803000000000000"
      "160014"
      "2222222222222222222222222222222222222222"
      "00000000",
      version));
}

// Repeats one byte into a 32-byte secret, so each fill value gives a fixed and distinct key and a
// mixed-up role shows in a comparison. The fill must not be 0 or 0xff, as neither repeats into a
// valid secp256k1 secret.
Bytes pubkey_of(std::uint8_t fill) { return ECPrivkey(Bytes(32, fill)).get_public_key_bytes(); }

// Describes a transaction that is neither in a block nor in the mempool. Passed as the funding or
// closing height, it makes update_onchain_state treat that transaction as not there.
TxMinedInfo local_height() {
  TxMinedInfo info;
  info.height = TX_HEIGHT_LOCAL;
  return info;
}

// Also used for mempool entries, with TX_HEIGHT_UNCONFIRMED and 0 confirmations. Height and
// confirmations are not checked against each other, so a caller has to pass a pair that makes
// sense.
TxMinedInfo mined(int height, int conf, std::optional<int> txpos = std::nullopt,
                  std::optional<std::int64_t> timestamp = std::nullopt) {
  TxMinedInfo info;
  info.height = height;
  info.conf = conf;
  info.txpos = txpos;
  info.timestamp = timestamp;
  return info;
}

// The node worker seen from a channel, reduced to what the base asks.
class FakeWorker : public LNChannelWorker {
 public:
  std::string diagnostic_name() const override { return "fake"; }
  const SimpleConfig& config() const override {
    // Only the fee test sets a configuration. In other tests, code that reaches for one fails with
    // this exception instead of dereferencing null.
    if (!config_) throw VantorelError("no config");
    return *config_;
  }
  Bytes node_pubkey() const override { return pubkey_of(9); }
  Bytes sign_with_node_key(ByteSpan) const override { return Bytes(64, 0); }

  // A plain map lookup that never checks that the preimage hashes to the key, so tests may pair
  // arbitrary 32-byte values.
  std::optional<Bytes> get_preimage(ByteSpan payment_hash) const override {
    const auto it = preimages.find(Bytes(payment_hash.begin(), payment_hash.end()));
    if (it == preimages.end()) return std::nullopt;
    return it->second;
  }
  void save_preimage(ByteSpan payment_hash, ByteSpan preimage) override {
    preimages[Bytes(payment_hash.begin(), payment_hash.end())] = Bytes(preimage.begin(), preimage.end());
  }
  std::optional<int> get_payment_status(ByteSpan) const override { return std::nullopt; }
  void payment_sent(Channel&, ByteSpan) override {}
  void payment_received(Channel&, ByteSpan) override {}
  void payment_failed(Channel&, ByteSpan, const std::optional<Bytes>&,
                      const std::shared_ptr<const OnionRoutingFailureMessage>&) override {}

  // Reads the state back from the channel during the call, so the recorded name also proves that
  // the new state was in place before the worker was told.
  void channel_state_changed(AbstractChannel& chan) override {
    notified.push_back(channel_state_name(chan.get_state()));
  }
  // A refusal returns before anything is recorded, so an empty removed list can mean either that
  // nobody asked or that the request was turned down. The channel's resulting state tells the two
  // apart.
  bool remove_channel(ByteSpan channel_id) override {
    if (!offers_removal) return false;
    removed.emplace_back(channel_id.begin(), channel_id.end());
    return true;
  }
  std::shared_ptr<AbstractChannel> channel_by_txo(const std::string&) const override { return nullptr; }
  void on_channel_update(AbstractChannel&) override {}
  void save_db() override {}
  void schedule_force_close(ByteSpan) override {}

  std::shared_ptr<Transaction> get_watched_transaction(const std::string&) const override { return nullptr; }
  // Keys have the form "txid:index". No entry means the wallet knows of no transaction spending
  // that output.
  std::optional<std::string> wallet_spender_of(const std::string& outpoint) const override {
    const auto it = spenders.find(outpoint);
    if (it == spenders.end()) return std::nullopt;
    return it->second;
  }
  // An unlisted transaction counts as known only locally, so a test has to list a height for any
  // spender that should look confirmed.
  TxMinedInfo wallet_tx_height(const std::string& txid) const override {
    const auto it = heights.find(txid);
    if (it == heights.end()) return local_height();
    return it->second;
  }
  bool is_wallet_address(const std::string& address) const override { return wallet_addresses.count(address) > 0; }
  void set_wallet_label(const std::string&, const std::string&) override {}
  bool add_future_tx(const Transaction&, int) override { return false; }
  void remove_wallet_tx(const std::string&) override {}
  void wallet_updated() override {}

  // Not owned: the configuration has to live at least as long as the worker's use of it.
  const SimpleConfig* config_ = nullptr;
  std::map<Bytes, Bytes> preimages;
  std::map<std::string, std::string> spenders;
  std::map<std::string, TxMinedInfo> heights;
  std::set<std::string> wallet_addresses;
  bool offers_removal = true;
  std::vector<Bytes> removed;
  std::vector<std::string> notified;  // the state at each notification
};

// A channel of the base with scripted sweep plans, standing in for the
// live channel on the paths that only it reaches.
class TestChannel : public AbstractChannel {
 public:
  struct Options {
    bool initiator = true;
    // Separate from the key below: this flag answers is_static_remotekey_enabled(), while
    // static_remotekey_pubkey goes into the local configuration. A test can therefore keep the key
    // and switch only the flag.
    bool static_remotekey = false;
    ChannelState state = ChannelState::OPENING;
    std::optional<Bytes> static_remotekey_pubkey;
  };
  TestChannel(Options o, LNChannelWorker* worker, std::string fallback = kFallback)
      : AbstractChannel("lnchannel.TestChannel", StoredDict::create(), std::move(fallback), worker), o_(o) {
    // Only the configuration fields that these tests reach are filled in; the rest keep the
    // defaults of the field structs.
    LocalConfig::SeedFields local;
    local.channel_seed = bfh(kSeedHex);
    local.static_remotekey = o.static_remotekey_pubkey;
    local.to_self_delay = 144;
    local_config_ = LocalConfig::from_seed(std::move(local));
    RemoteConfig::Fields remote;
    remote.payment_basepoint = OnlyPubkeyKeypair{pubkey_of(3)};
    remote.to_self_delay = 144;
    remote_config_ = std::make_shared<RemoteConfig>(std::move(remote));
    // The channel id and the outpoint below come from the same txid and index, so the two have to
    // be changed together.
    channel_id_ = channel_id_from_funding_tx(kFundingTxid, 1).first;
    funding_outpoint_ = std::make_shared<Outpoint>(kFundingTxid, 1);
    node_id_ = pubkey_of(4);
    // Written straight into the member rather than through set_state, so any starting state is
    // possible without a transition check, a stored "state" key or a notification. Tests rely on
    // this when they assert that nothing was stored or notified.
    state_.store(o.state);
  }

  // ---- Scripted sweep plans
  std::optional<SweepPlan> create_sweeptxs_for_our_ctx(const Transaction&,
                                                       std::set<Bytes>* awaiting) const override {
    // Counts every request, including those answered with nullopt. The method is const, hence the
    // mutable counter; an unchanged count after sweep_ctx means that the cached plan was used.
    ++our_builds;
    // The caller may pass null when it does not care about awaited hashes. Otherwise the payment
    // hashes are added to the set, and whatever it already holds is kept.
    if (awaiting) awaiting->insert(our_awaiting.begin(), our_awaiting.end());
    return our_plan;
  }
  std::optional<SweepPlan> create_sweeptxs_for_their_ctx(const Transaction&,
                                                         std::set<Bytes>* awaiting) const override {
    ++their_builds;
    if (awaiting) awaiting->insert(their_awaiting.begin(), their_awaiting.end());
    return their_plan;
  }
  mutable int our_builds = 0;
  mutable int their_builds = 0;
  // An unset plan means that the transaction is not this side's commitment, which differs from a
  // set but empty plan: only the unset one makes sweep_ctx go on to the other side.
  std::optional<SweepPlan> our_plan;
  std::optional<SweepPlan> their_plan;
  std::set<Bytes> our_awaiting;
  std::set<Bytes> their_awaiting;

  bool is_initiator() const override { return o_.initiator; }
  // An absent confirmation count is taken as 0. The limit of 3 is what the short id test crosses
  // when it goes from 1 to 3 confirmations.
  bool is_funding_tx_mined(const TxMinedInfo& h) const override { return h.conf.value_or(0) >= 3; }
  std::string get_funding_address() const override { return "ltc1qfunding"; }
  std::string get_state_for_GUI() const override { return channel_state_name(get_state()); }
  std::int64_t get_oldest_unrevoked_ctn(HTLCOwner) const override { return 0; }
  std::vector<UpdateAddHtlc> included_htlcs(HTLCOwner, Direction, std::optional<std::int64_t>) const override {
    return {};
  }
  std::int64_t funding_txn_minimum_depth() const override { return 3; }
  std::int64_t balance(HTLCOwner, HTLCOwner, std::optional<std::int64_t>) const override { return 0; }
  std::int64_t balance_minus_outgoing_htlcs(HTLCOwner, HTLCOwner, std::optional<std::int64_t>) const override {
    return 0;
  }
  bool is_frozen_for_sending() const override { return false; }
  bool is_frozen_for_receiving() const override { return false; }
  bool is_static_remotekey_enabled() const override { return o_.static_remotekey; }
  std::int64_t get_feerate(HTLCOwner, std::int64_t) const override { return 253; }
  RevocationStore get_revocation_store() const override { return RevocationStore(); }
  std::optional<Bytes> get_data_loss_protect_remote_pcp(std::int64_t) const override { return std::nullopt; }
  Bytes get_remote_htlc_sig_for_htlc(std::size_t) const override { return {}; }

  // The peer-funded and funder paths read these stored keys.
  void put(const std::string& key, json value) { storage()->set(key, std::move(value)); }

 private:
  Options o_;
};

// Shortcut for the two options that vary most; the static remote key options stay at their
// defaults.
TestChannel::Options opts(ChannelState state = ChannelState::OPENING, bool initiator = true) {
  TestChannel::Options o;
  o.state = state;
  o.initiator = initiator;
  return o;
}

// Every key has its own fill byte and the delays differ, 144 local against 720 remote, so a
// configuration that swaps two fields cannot pass by coincidence.
std::shared_ptr<ChannelBackupStorage> backup_storage(bool initiator = true) {
  ChannelBackupStorage::Fields f;
  f.node_id = pubkey_of(4);
  f.privkey = Bytes(32, 5);
  f.funding_txid = kFundingTxid;
  f.funding_index = 1;
  f.funding_address = "ltc1qfundingaddress";
  f.host = "127.0.0.1";
  f.port = 9735;
  f.is_initiator = initiator;
  f.channel_seed = bfh(kSeedHex);
  f.local_delay = 144;
  f.remote_delay = 720;
  f.remote_payment_pubkey = pubkey_of(6);
  f.remote_revocation_pubkey = pubkey_of(7);
  return std::make_shared<ChannelBackupStorage>(f);
}

// Fills in only the name, which is all the caching tests compare. A test that wants to generate a
// transaction needs a real plan from the builders.
SweepInfo sweep_named(const std::string& name) {
  SweepInfo info;
  info.name = name;
  return info;
}

}  // namespace

// ---------------------------------------------------------------------------
// States

TEST(ChannelStates, NamesRoundTripAndUnknownNamesAreRefused) {
  // Converts each name in both directions, so a missing or reordered entry fails on its own index.
  for (int i = 0; i < 9; ++i) {
    const auto state = static_cast<ChannelState>(i);
    EXPECT_EQ(channel_state_name(state), kStateNames[i]);
    EXPECT_EQ(channel_state_from_name(kStateNames[i]), state);
  }
  // Lower case is refused: the lookup is case-sensitive, which matters because the names are also
  // the stored form of the state.
  EXPECT_THROW(channel_state_from_name("opening"), ValueError);
  EXPECT_THROW(channel_state_from_name(""), ValueError);
  EXPECT_EQ(peer_state_name(PeerState::DISCONNECTED), "DISCONNECTED");
  EXPECT_EQ(peer_state_name(PeerState::REESTABLISHING), "REESTABLISHING");
  EXPECT_EQ(peer_state_name(PeerState::GOOD), "GOOD");
  EXPECT_EQ(peer_state_name(PeerState::BAD), "BAD");
}

// All 81 pairs: the 25 allowed ones change the state, store its name and
// tell the worker once; every other pair is refused with the exact text
// and changes nothing.
TEST(ChannelStates, EveryPairOfStatesFollowsTheTransitionTable) {
  // Only SHUTDOWN, CLOSING and FORCE_CLOSING may be entered again from themselves; OPEN to OPEN,
  // for example, is refused. CLOSED leads only to REDEEMED, and REDEEMED leads nowhere.
  const std::set<std::string> allowed = {
      "PREOPENING>OPENING",       "PREOPENING>REDEEMED",    "OPENING>FUNDED",         "OPENING>SHUTDOWN",
      "OPENING>FORCE_CLOSING",    "OPENING>CLOSED",         "OPENING>REDEEMED",       "FUNDED>OPEN",
      "FUNDED>SHUTDOWN",          "FUNDED>FORCE_CLOSING",   "FUNDED>CLOSED",          "OPEN>SHUTDOWN",
      "OPEN>FORCE_CLOSING",       "OPEN>CLOSED",            "SHUTDOWN>SHUTDOWN",      "SHUTDOWN>CLOSING",
      "SHUTDOWN>FORCE_CLOSING",   "SHUTDOWN>CLOSED",        "CLOSING>CLOSING",        "CLOSING>FORCE_CLOSING",
      "CLOSING>CLOSED",           "FORCE_CLOSING>FORCE_CLOSING", "FORCE_CLOSING>CLOSED", "FORCE_CLOSING>REDEEMED",
      "CLOSED>REDEEMED",
  };
  // A set silently drops duplicates, so an entry typed twice would leave fewer than 25 and stop
  // the test here.
  ASSERT_EQ(allowed.size(), 25u);
  int seen_allowed = 0;
  for (int from = 0; from < 9; ++from) {
    for (int to = 0; to < 9; ++to) {
      const std::string pair = std::string(kStateNames[from]) + ">" + kStateNames[to];
      SCOPED_TRACE(pair);
      // A fresh worker and channel for each pair, so that storage and notifications hold the
      // effects of one transition at most.
      FakeWorker worker;
      TestChannel chan(opts(static_cast<ChannelState>(from)), &worker);
      const bool ok = allowed.count(pair) > 0;
      EXPECT_EQ(is_transition_allowed(static_cast<ChannelState>(from), static_cast<ChannelState>(to)), ok);
      if (ok) {
        ++seen_allowed;
        chan.set_state(static_cast<ChannelState>(to));
        EXPECT_EQ(chan.get_state(), static_cast<ChannelState>(to));
        EXPECT_EQ(chan.storage()->get("state").as_json(), kStateNames[to]);
        // Holds for the self-transitions as well: SHUTDOWN to SHUTDOWN is stored and notified like
        // a real change.
        EXPECT_EQ(worker.notified, std::vector<std::string>{kStateNames[to]});
      } else {
        // Caught by hand instead of with EXPECT_THROW because the message is compared too. It
        // names both states, for example "Transition not allowed: OPEN -> FUNDED".
        try {
          chan.set_state(static_cast<ChannelState>(to));
          ADD_FAILURE() << "not refused";
        } catch (const TransitionNotAllowed& e) {
          EXPECT_EQ(std::string(e.what()),
                    std::string("Transition not allowed: ") + kStateNames[from] + " -> " + kStateNames[to]);
        }
        EXPECT_EQ(chan.get_state(), static_cast<ChannelState>(from));
        EXPECT_FALSE(chan.storage()->contains("state"));
        EXPECT_TRUE(worker.notified.empty());
      }
    }
  }
  // A misspelt entry would still count towards the size of the set but match no pair, so this
  // total would fall short.
  EXPECT_EQ(seen_allowed, 25);
}

TEST(ChannelStates, PredicatesFollowTheOrderOfStates) {
  struct Case {
    ChannelState state;
    bool funded, open, closing, closed, redeemed;
  };
  // The columns overlap on purpose. CLOSING and FORCE_CLOSING are both closing and closed,
  // SHUTDOWN is closing but not yet closed, and CLOSED is no longer closing. Only OPEN itself
  // counts as open, while funded holds for every state from FUNDED onwards.
  const Case cases[] = {
      {ChannelState::PREOPENING, false, false, false, false, false},
      {ChannelState::OPENING, false, false, false, false, false},
      {ChannelState::FUNDED, true, false, false, false, false},
      {ChannelState::OPEN, true, true, false, false, false},
      {ChannelState::SHUTDOWN, true, false, true, false, false},
      {ChannelState::CLOSING, true, false, true, true, false},
      {ChannelState::FORCE_CLOSING, true, false, true, true, false},
      {ChannelState::CLOSED, true, false, false, true, false},
      {ChannelState::REDEEMED, true, false, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(channel_state_name(c.state));
    TestChannel chan(opts(c.state), nullptr);
    EXPECT_EQ(chan.is_funded(), c.funded);
    EXPECT_EQ(chan.is_open(), c.open);
    EXPECT_EQ(chan.is_closing(), c.closing);
    EXPECT_EQ(chan.is_closed(), c.closed);
    EXPECT_EQ(chan.is_redeemed(), c.redeemed);
  }
}

TEST(ChannelStates, HtlcsumAddsTheAmounts) {
  const std::string hash(64, 'a');
  EXPECT_EQ(htlcsum({}), 0);
  // The third amount does not fit in 32 bits, so a sum kept in a narrower type would miss the
  // expected 1000 + 2500 + 4000000000000 = 4000000003500.
  EXPECT_EQ(htlcsum({UpdateAddHtlc::from_hex(1000, hash, 500, 0, 0), UpdateAddHtlc::from_hex(2500, hash, 500, 0, 1),
                     UpdateAddHtlc::from_hex(4000000000000, hash, 500, 0, 2)}),
            4000000003500);
}

// ---------------------------------------------------------------------------
// Stored ids and heights

TEST(ChannelBase, HeightsAreStoredAsTriplesAndDeleted) {
  // No worker is given: saving, reading and deleting heights needs only the channel's storage.
  TestChannel chan(opts(), nullptr);
  EXPECT_FALSE(chan.get_funding_height());
  chan.save_funding_height(kFundingTxid, 100, 1600000000);
  // A height of 0 means the mempool and is a real value, so it has to stay distinct from an absent
  // entry. The missing timestamp is stored as JSON null, which keeps the triple at three elements.
  chan.save_closing_height("ab", TX_HEIGHT_UNCONFIRMED, std::nullopt);
  EXPECT_EQ(chan.storage()->get("funding_height").as_json(), json::parse(R"([")" + kFundingTxid + R"(", 100, 1600000000])"));
  EXPECT_EQ(chan.storage()->get("closing_height").as_json(), json::parse(R"(["ab", 0, null])"));
  const auto funding = chan.get_funding_height();
  ASSERT_TRUE(funding);
  EXPECT_EQ(funding->txid, kFundingTxid);
  EXPECT_EQ(funding->height, 100);
  EXPECT_EQ(funding->timestamp, 1600000000);
  const auto closing = chan.get_closing_height();
  ASSERT_TRUE(closing);
  EXPECT_EQ(closing->height, 0);
  EXPECT_FALSE(closing->timestamp);

  chan.delete_funding_height();
  chan.delete_closing_height();
  chan.delete_closing_height();  // deleting what is gone is no error
  EXPECT_FALSE(chan.get_funding_height());
  EXPECT_FALSE(chan.get_closing_height());
  EXPECT_FALSE(chan.storage()->contains("funding_height"));
}

TEST(ChannelBase, ShortChannelIdIsSetOnceTheFundingIsConfirmed) {
  FakeWorker worker;
  TestChannel chan(opts(), &worker);
  // Until a short id exists, logs identify the channel by its full channel id in hex.
  EXPECT_EQ(chan.get_id_for_log(), bh2u(chan.channel_id()));

  // In the mempool: heights stored, no short id yet.
  chan.update_onchain_state(kFundingTxid, mined(TX_HEIGHT_UNCONFIRMED, 0), std::nullopt, local_height(), true);
  EXPECT_FALSE(chan.short_channel_id());
  EXPECT_FALSE(chan.storage()->contains("short_channel_id"));
  EXPECT_EQ(chan.get_funding_height()->height, 0);

  // With a block height and a position in that block, the short id can be formed. One confirmation
  // is enough for this, independently of the depth needed for FUNDED.
  chan.update_onchain_state(kFundingTxid, mined(500000, 1, 7, 1600000000), std::nullopt, local_height(), true);
  ASSERT_TRUE(chan.short_channel_id());
  EXPECT_EQ(*chan.short_channel_id(), ShortChannelID::from_components(500000, 7, 1));
  // The stored form is hex of fixed width: three bytes of block height (500000 is 0x07a120), three
  // bytes of position (7) and two bytes of output index (1).
  EXPECT_EQ(chan.storage()->get("short_channel_id").as_json(), "07a120000007" "0001");
  EXPECT_EQ(chan.get_id_for_log(), "500000x7x1");
  EXPECT_EQ(chan.short_id_for_GUI(), "500000x7x1");
  // One confirmation is below this channel's depth.
  EXPECT_EQ(chan.get_state(), ChannelState::OPENING);
  chan.update_onchain_state(kFundingTxid, mined(500000, 3, 7, 1600000000), std::nullopt, local_height(), true);
  EXPECT_EQ(chan.get_state(), ChannelState::FUNDED);
  // Three updates but a single notification: storing heights or the short id does not tell the
  // worker, only a state change does.
  EXPECT_EQ(worker.notified, std::vector<std::string>{"FUNDED"});
}

// ---------------------------------------------------------------------------
// On-chain follow-up

TEST(ChannelOnchain, FundingInputSpentElsewhereRedeemsOnlyAfterThirtyConfirmations) {
  const std::string input_txid(64, 'c');
  struct Case {
    const char* what;
    std::string spender;
    int conf;
    ChannelState expected;
  };
  // The limit is strict: 30 confirmations of the conflicting transaction still leave the channel
  // alone and 31 give it up. A spend by the funding transaction itself is the expected one, so
  // even 500 confirmations do not count as a double spend.
  const Case cases[] = {
      {"double spend at 30 confirmations", "dd", 30, ChannelState::OPENING},
      {"double spend at 31 confirmations", "dd", 31, ChannelState::REDEEMED},
      {"spent by the funding transaction itself", kFundingTxid, 500, ChannelState::OPENING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeWorker worker;
    TestChannel chan(opts(ChannelState::OPENING, true), &worker);
    // Only the second input has a spender, so the double spend is found only if the whole list is
    // searched and not just its first entry.
    chan.put("funding_inputs", json::array({json::array({std::string(64, 'b'), 0}), json::array({input_txid, 2})}));
    // Both heights are stored beforehand, since otherwise their absence after the update would
    // prove nothing.
    chan.save_funding_height(kFundingTxid, 0, std::nullopt);
    chan.save_closing_height("ee", 0, std::nullopt);
    worker.spenders[input_txid + ":2"] = c.spender;
    worker.heights[c.spender] = mined(1000, c.conf);
    // Installed before the update so that it catches the lines logged during the call.
    test_support::LogCapture log(/*debug=*/true);
    chan.update_onchain_state(kFundingTxid, local_height(), std::nullopt, local_height(), true);
    EXPECT_EQ(chan.get_state(), c.expected);
    EXPECT_EQ(log.contains("channel is double spent"), c.expected == ChannelState::REDEEMED);
    // An unknown funding transaction leaves no heights behind.
    EXPECT_FALSE(chan.get_funding_height());
    EXPECT_FALSE(chan.get_closing_height());
    // A channel that we funded is marked REDEEMED, but the worker is not asked to remove it.
    EXPECT_TRUE(worker.removed.empty());
  }
}

TEST(ChannelOnchain, FundedByUsWithoutFundingInputsIsRedeemed) {
  FakeWorker worker;
  // Its storage starts empty, so there is no "funding_inputs" key from which a double spend could
  // be looked up.
  TestChannel chan(opts(ChannelState::PREOPENING, true), &worker);
  test_support::LogCapture log(/*debug=*/true);
  chan.update_onchain_state(kFundingTxid, local_height(), std::nullopt, local_height(), true);
  EXPECT_EQ(chan.get_state(), ChannelState::REDEEMED);
  EXPECT_TRUE(log.contains("channel funding inputs are not provided"));
  EXPECT_TRUE(log.contains("Setting channel state: PREOPENING -> REDEEMED"));
  EXPECT_EQ(worker.notified, std::vector<std::string>{"REDEEMED"});

  // Only the opening states and a force close are looked at, and only with
  // a worker.
  TestChannel open(opts(ChannelState::OPEN, true), &worker);
  open.update_onchain_state(kFundingTxid, local_height(), std::nullopt, local_height(), true);
  EXPECT_EQ(open.get_state(), ChannelState::OPEN);
  TestChannel alone(opts(ChannelState::OPENING, true), nullptr);
  alone.update_onchain_state(kFundingTxid, local_height(), std::nullopt, local_height(), true);
  // The same situation as the first channel apart from the OPENING state and the absent worker.
  // OPENING may also move to REDEEMED, so it is the missing worker that keeps it.
  EXPECT_EQ(alone.get_state(), ChannelState::OPENING);
}

TEST(ChannelOnchain, PeerFundedChannelIsForgottenAfterTheOpeningTimeout) {
  constexpr std::int64_t kNow = 1700000000;
  struct Case {
    const char* what;
    std::optional<std::int64_t> init_timestamp;
    bool offers_removal;
    ChannelState expected;
    bool removed;
  };
  // The age is now minus init_timestamp and has to exceed 86400 seconds: exactly 86400 keeps the
  // channel, 86401 drops it. Without a stored time the age is the whole 1700000000 seconds. The
  // last case is old enough too, but the worker declines, and then the state must not move.
  const Case cases[] = {
      {"exactly at the time-out", kNow - 86400, true, ChannelState::OPENING, false},
      {"one second past it", kNow - 86401, true, ChannelState::REDEEMED, true},
      {"no stored time counts from 0", std::nullopt, true, ChannelState::REDEEMED, true},
      {"a worker that keeps its channels", kNow - 86401, false, ChannelState::OPENING, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeWorker worker;
    worker.offers_removal = c.offers_removal;
    // Passing false makes the peer the funder. The time-out applies on this path, while channels
    // funded by us are judged by their funding inputs.
    TestChannel chan(opts(ChannelState::OPENING, false), &worker);
    // A fixed clock replaces the real time, without which the one-second boundary between the
    // first two cases could not be tested reliably.
    chan.set_clock([] { return kNow; });
    if (c.init_timestamp) chan.put("init_timestamp", *c.init_timestamp);
    chan.update_onchain_state(kFundingTxid, local_height(), std::nullopt, local_height(), true);
    EXPECT_EQ(chan.get_state(), c.expected);
    if (c.removed) {
      EXPECT_EQ(worker.removed, std::vector<Bytes>{chan.channel_id()});
      EXPECT_EQ(worker.notified, std::vector<std::string>{"REDEEMED"});
      EXPECT_EQ(chan.storage()->get("state").as_json(), "REDEEMED");
    } else {
      EXPECT_TRUE(worker.removed.empty());
      EXPECT_TRUE(worker.notified.empty());
      // After a refused removal the channel is untouched, so a later update can ask again.
      EXPECT_FALSE(chan.storage()->contains("state"));
    }
  }

  // A backup of a channel the peer funded, under the backup worker, stays.
  FakeWorker keeper;
  keeper.offers_removal = false;
  // The backup gets neither a clock nor an init_timestamp, so it is not protected by being young.
  ChannelBackup backup(backup_storage(/*initiator=*/false), kFallback, &keeper);
  backup.update_onchain_state(kFundingTxid, local_height(), std::nullopt, local_height(), true);
  EXPECT_EQ(backup.get_state(), ChannelState::OPENING);
  EXPECT_TRUE(keeper.notified.empty());
}

TEST(ChannelOnchain, CloseIsFollowedByItsConfirmations) {
  const std::string closing_txid(64, 'f');
  struct Case {
    const char* what;
    TxMinedInfo closing;
    bool keep_watching;
    ChannelState expected;
    std::vector<std::string> notified;
  };
  // A close in the mempool changes no state, whatever keep_watching says. Once it is confirmed,
  // the channel becomes CLOSED, and with nothing left to watch the same update goes on to
  // REDEEMED. Both steps are notified in order, because OPEN may not move to REDEEMED directly.
  const Case cases[] = {
      {"in the mempool", mined(TX_HEIGHT_UNCONFIRMED, 0), true, ChannelState::OPEN, {}},
      {"in the mempool, nothing to watch", mined(TX_HEIGHT_UNCONFIRMED, 0), false, ChannelState::OPEN, {}},
      {"one confirmation", mined(600010, 1, 2, 1600001000), true, ChannelState::CLOSED, {"CLOSED"}},
      {"one confirmation, nothing to watch", mined(600010, 1, 2, 1600001000), false, ChannelState::REDEEMED,
       {"CLOSED", "REDEEMED"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeWorker worker;
    TestChannel chan(opts(ChannelState::OPEN), &worker);
    chan.update_onchain_state(kFundingTxid, mined(600000, 11, 4, 1600000000), closing_txid, c.closing,
                              c.keep_watching);
    EXPECT_EQ(chan.get_state(), c.expected);
    EXPECT_EQ(worker.notified, c.notified);
    // The closing height is recorded in all four cases, including the mempool ones where the state
    // stays OPEN.
    const auto closing = chan.get_closing_height();
    ASSERT_TRUE(closing);
    EXPECT_EQ(closing->txid, closing_txid);
    EXPECT_EQ(closing->height, c.closing.height);
    EXPECT_EQ(closing->timestamp, c.closing.timestamp);
    EXPECT_EQ(chan.get_funding_height()->height, 600000);
    // Set by the same update that handles the close: the funding is confirmed here, and the
    // channel had no short id before.
    EXPECT_EQ(*chan.short_channel_id(), ShortChannelID::from_components(600000, 4, 1));
  }

  // A closing transaction known only locally counts as none: the closing
  // height goes.
  FakeWorker worker;
  TestChannel chan(opts(ChannelState::FORCE_CLOSING), &worker);
  // Stored first so that the update has something to delete.
  chan.save_closing_height(closing_txid, 0, std::nullopt);
  chan.update_onchain_state(kFundingTxid, mined(600000, 11, 4), closing_txid, local_height(), false);
  EXPECT_FALSE(chan.get_closing_height());
  // Although keep_watching is false, the channel is not redeemed: that step needs a closing
  // transaction that has actually confirmed.
  EXPECT_EQ(chan.get_state(), ChannelState::FORCE_CLOSING);
}

TEST(ChannelOnchain, BackupFundingCountsAsMinedFromTwoConfirmations) {
  FakeWorker worker;
  ChannelBackup backup(backup_storage(), kFallback, &worker);
  // The depth of 1 is not itself enough. The confirmations have to exceed it, so the channel is
  // still OPENING at one and becomes FUNDED at two.
  EXPECT_EQ(backup.funding_txn_minimum_depth(), 1);
  backup.update_onchain_state(kFundingTxid, mined(700000, 1, 5), std::nullopt, local_height(), true);
  EXPECT_EQ(backup.get_state(), ChannelState::OPENING);
  // The short id already appears at the first confirmation, one step before the state changes.
  EXPECT_EQ(*backup.short_channel_id(), ShortChannelID::from_components(700000, 5, 1));
  EXPECT_EQ(backup.short_id_for_GUI(), "BACKUP of 700000x5x1");
  backup.update_onchain_state(kFundingTxid, mined(700000, 2, 5), std::nullopt, local_height(), true);
  EXPECT_EQ(backup.get_state(), ChannelState::FUNDED);
  EXPECT_EQ(backup.get_state_for_GUI(), "FUNDED");
  EXPECT_EQ(worker.notified, std::vector<std::string>{"FUNDED"});
}

// ---------------------------------------------------------------------------
// Channel backups

TEST(ChannelBackupTest, ConfigsComeFromTheBackup) {
  const auto cb = backup_storage();
  ChannelBackup backup(cb);
  const ChannelBackupStorage::Fields f = cb->fields();

  // Derives the expected keys independently from the same seed, leaving the other fields at their
  // defaults. Delays and limits are therefore compared with literal values below, not with this
  // object.
  LocalConfig::SeedFields seed;
  seed.channel_seed = f.channel_seed;
  const auto expected = LocalConfig::from_seed(seed);
  const LocalConfig& local = backup.local_config();
  // Compares addresses, not contents: config(LOCAL) has to hand out the very object that
  // local_config() returns, not a copy of it.
  EXPECT_EQ(&backup.config(LOCAL), static_cast<const Config*>(&local));
  EXPECT_EQ(local.multisig_key(), expected->multisig_key());
  EXPECT_EQ(local.revocation_basepoint(), expected->revocation_basepoint());
  EXPECT_EQ(local.delayed_basepoint(), expected->delayed_basepoint());
  EXPECT_EQ(local.htlc_basepoint(), expected->htlc_basepoint());
  // No static remote key: the payment base point is the seed's own pair.
  ASSERT_TRUE(std::holds_alternative<Keypair>(local.payment_basepoint()));
  EXPECT_EQ(local.payment_basepoint(), expected->payment_basepoint());
  EXPECT_EQ(local.per_commitment_secret_seed(), expected->per_commitment_secret_seed());
  EXPECT_EQ(local.to_self_delay(), 144);
  EXPECT_EQ(local.htlc_minimum_msat(), 1);
  // From here on come values that the backup's stored fields do not carry. They read as zero,
  // empty or false, so nothing should take them for the real terms of the channel.
  EXPECT_EQ(local.dust_limit_sat(), 0);
  EXPECT_EQ(local.max_htlc_value_in_flight_msat(), 0);
  EXPECT_EQ(local.max_accepted_htlcs(), 0);
  EXPECT_EQ(local.reserve_sat(), 0);
  EXPECT_EQ(local.initial_msat(), 0);
  EXPECT_TRUE(local.current_htlc_signatures().empty());
  EXPECT_FALSE(local.current_commitment_signature());
  EXPECT_FALSE(local.funding_locked_received());
  EXPECT_FALSE(local.was_announced());

  const RemoteConfig& remote = backup.remote_config();
  EXPECT_EQ(&backup.config(REMOTE), static_cast<const Config*>(&remote));
  EXPECT_EQ(keypair_pubkey(remote.payment_basepoint()), f.remote_payment_pubkey);
  EXPECT_EQ(keypair_pubkey(remote.revocation_basepoint()), f.remote_revocation_pubkey);
  // The peer's delay of 720 has to end up here and our 144 in the local configuration. Swapped,
  // they would give the wrong to_local script when sweeping.
  EXPECT_EQ(remote.to_self_delay(), 720);
  // The backup holds only the peer's payment and revocation keys. The remaining ones are empty
  // byte strings, so code that needs them has no key to work with.
  EXPECT_TRUE(keypair_pubkey(remote.multisig_key()).empty());
  EXPECT_TRUE(keypair_pubkey(remote.htlc_basepoint()).empty());
  EXPECT_TRUE(keypair_pubkey(remote.delayed_basepoint()).empty());
  EXPECT_TRUE(remote.next_per_commitment_point().empty());
  EXPECT_FALSE(remote.current_per_commitment_point());
  EXPECT_EQ(remote.dust_limit_sat(), 0);

  EXPECT_EQ(backup.node_id(), f.node_id);
  EXPECT_EQ(backup.channel_id(), cb->channel_id());
  EXPECT_EQ(backup.funding_outpoint().to_str(), kFundingTxid + ":1");
  EXPECT_FALSE(backup.short_channel_id());
  // Building a backup writes nothing to its dictionary; its state starts at OPENING without being
  // stored.
  EXPECT_TRUE(backup.storage()->empty());
  EXPECT_EQ(backup.get_state(), ChannelState::OPENING);
  EXPECT_EQ(backup.get_state_for_GUI(), "OPENING");
  EXPECT_EQ(backup.short_id_for_GUI(), "BACKUP");
}

TEST(ChannelBackupTest, AnswersOfABackup) {
  ChannelBackup initiator(backup_storage(true));
  ChannelBackup fundee(backup_storage(false));
  EXPECT_TRUE(initiator.is_initiator());
  EXPECT_FALSE(fundee.is_initiator());
  EXPECT_TRUE(initiator.is_backup());
  EXPECT_EQ(initiator.get_funding_address(), "ltc1qfundingaddress");
  // No commitment number is tracked, and -1 lies below every real one, since those start at 0.
  EXPECT_EQ(initiator.get_oldest_unrevoked_ctn(LOCAL), -1);
  EXPECT_EQ(initiator.get_oldest_unrevoked_ctn(REMOTE), -1);
  EXPECT_TRUE(initiator.included_htlcs(LOCAL, RECEIVED, std::nullopt).empty());
  EXPECT_EQ(initiator.balance(LOCAL), 0);
  EXPECT_EQ(initiator.balance_minus_outgoing_htlcs(REMOTE), 0);
  EXPECT_FALSE(initiator.is_frozen_for_sending());
  EXPECT_FALSE(initiator.is_frozen_for_receiving());
  EXPECT_TRUE(initiator.is_static_remotekey_enabled());
  EXPECT_FALSE(initiator.is_funding_tx_mined(mined(100, 1)));
  EXPECT_TRUE(initiator.is_funding_tx_mined(mined(100, 2)));
  const auto theirs = initiator.create_sweeptxs_for_their_ctx(closing_tx());
  // The plan is present but empty, which makes sweep_ctx report a close by the peer instead of an
  // unknown closer.
  ASSERT_TRUE(theirs);
  EXPECT_TRUE(theirs->empty());
  // No worker: no preimages.
  EXPECT_FALSE(initiator.get_preimage(Bytes(32, 1)));

  TestChannel chan(opts(), nullptr);
  EXPECT_FALSE(chan.is_backup());
}

// ---------------------------------------------------------------------------
// Sweeping

TEST(ChannelSweep, SweepAddressChoices) {
  const Bytes wallet_key = pubkey_of(8);
  // The address that a commitment's to_remote output pays for this key. With a static remote key
  // the sweep can go to the same place, provided the wallet owns it.
  const std::string to_remote = make_commitment_output_to_remote_address(wallet_key);
  struct Case {
    const char* what;
    bool static_remotekey;
    bool with_worker;
    bool wallet_owns;
    std::string expected;
  };
  // With a worker, the wallet has to own the to_remote address, or the fallback is used. Without
  // one, ownership cannot be asked and the address is taken as it is. In the last case the wallet
  // does own it, but the disabled flag alone forces the fallback.
  const Case cases[] = {
      {"static remote key, no worker", true, false, false, to_remote},
      {"static remote key, the wallet's address", true, true, true, to_remote},
      {"static remote key, not the wallet's address", true, true, false, kFallback},
      {"no static remote key", false, true, true, kFallback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeWorker worker;
    if (c.wallet_owns) worker.wallet_addresses.insert(to_remote);
    // The key is set in every case, so the outcome depends only on the flag, the worker and the
    // ownership.
    TestChannel::Options o;
    o.static_remotekey = c.static_remotekey;
    o.static_remotekey_pubkey = wallet_key;
    TestChannel chan(o, c.with_worker ? &worker : nullptr);
    EXPECT_EQ(chan.sweep_address(), c.expected);
  }

  // A backup always sweeps to its fallback, even when the wallet were to own
  // the to_remote address of its seed's payment base point.
  FakeWorker worker;
  // Exists to expose the payment base point. The backup built below shares its seed and so has the
  // same key, whose address the worker then claims as its own.
  ChannelBackup probe(backup_storage());
  worker.wallet_addresses.insert(
      make_commitment_output_to_remote_address(keypair_pubkey(probe.local_config().payment_basepoint())));
  ChannelBackup backup(backup_storage(), kFallback, &worker);
  EXPECT_EQ(backup.sweep_address(), kFallback);
  EXPECT_EQ(probe.sweep_address(), "");
}

TEST(ChannelSweep, PlanIsCachedPerClosingTransaction) {
  FakeWorker worker;
  TestChannel chan(opts(), &worker);
  // Both plans are available at first, so the result also shows which side is tried first.
  chan.our_plan = SweepPlan{{"aa:0", sweep_named("our_ctx_to_local")}};
  chan.their_plan = SweepPlan{{"aa:1", sweep_named("their_ctx_htlc_1")}};

  test_support::LogCapture log(/*debug=*/true);
  SweepPlan plan = chan.sweep_ctx(closing_tx(1));
  EXPECT_TRUE(log.contains("we force closed"));
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(plan.at("aa:0").name, "our_ctx_to_local");
  // A newly built transaction object with the same bytes hits the cache, so the key is the txid
  // and not the object.
  chan.sweep_ctx(closing_tx(1));
  EXPECT_EQ(chan.our_builds, 1);
  // Ours is there: theirs is not asked for.
  EXPECT_EQ(chan.their_builds, 0);

  // Another transaction: neither ours; theirs.
  chan.our_plan.reset();
  // With our plan unset, the builder for our side is still asked first and answers nullopt; only
  // then is the peer's asked. The counts are now 2 and 1.
  plan = chan.sweep_ctx(closing_tx(2));
  EXPECT_EQ(plan.at("aa:1").name, "their_ctx_htlc_1");
  EXPECT_EQ(chan.their_builds, 1);
  EXPECT_TRUE(log.contains("they force closed."));

  // Neither side's: an empty plan, cached too.
  chan.their_plan.reset();
  EXPECT_TRUE(chan.sweep_ctx(closing_tx(3)).empty());
  EXPECT_TRUE(log.contains("not sure who closed."));
  EXPECT_TRUE(chan.sweep_ctx(closing_tx(3)).empty());
  // Transaction 3 was asked for twice but added only one build on each side, from 2 to 3 and from
  // 1 to 2. Without caching of empty plans, every call would try both builders again.
  EXPECT_EQ(chan.our_builds, 3);
  EXPECT_EQ(chan.their_builds, 2);

  // Dropping a cached plan builds it again.
  chan.invalidate_sweep_plan(*closing_tx(1).txid());
  // Transaction 1 had a plan with one entry before. Both scripted plans are unset now, so the
  // empty result can only come from a new build.
  EXPECT_TRUE(chan.sweep_ctx(closing_tx(1)).empty());
  EXPECT_EQ(chan.our_builds, 4);
}

TEST(ChannelSweep, PlanIsBuiltAgainWhenAnAwaitedPreimageIsLearnt) {
  const Bytes awaited_hash(32, 0xaa);
  const Bytes other_hash(32, 0xbb);
  FakeWorker worker;
  TestChannel chan(opts(), &worker);
  chan.our_plan = SweepPlan{{"aa:0", sweep_named("our_ctx_to_local")}};
  // The builder reports this hash as one whose preimage it still lacks. The cached plan is valid
  // only until the worker can supply that preimage.
  chan.our_awaiting = {awaited_hash};
  const Transaction ctx = closing_tx(1);

  chan.sweep_ctx(ctx);
  chan.sweep_ctx(ctx);
  EXPECT_EQ(chan.our_builds, 1);
  // A preimage nobody waits for changes nothing.
  worker.preimages[other_hash] = Bytes(32, 1);
  // The cached plan is checked only against its own awaited hashes, so the worker learning
  // something unrelated does not cost a build.
  chan.sweep_ctx(ctx);
  EXPECT_EQ(chan.our_builds, 1);

  // The forwarded payment settled upstream: its HTLC must be claimed now.
  worker.preimages[awaited_hash] = Bytes(32, 2);
  // Stands for what the builder would return once the preimage is known: the earlier sweep plus
  // one for the HTLC. The txid is the same, so only the learnt preimage can explain a new build.
  chan.our_plan = SweepPlan{{"aa:0", sweep_named("our_ctx_to_local")}, {"aa:2", sweep_named("first-stage-htlc")}};
  // The new plan waits for nothing more. The cached awaited hashes have to be replaced along with
  // the plan, or the old hash, whose preimage is now known, would cause a rebuild on every call.
  chan.our_awaiting.clear();
  const SweepPlan plan = chan.sweep_ctx(ctx);
  EXPECT_EQ(chan.our_builds, 2);
  EXPECT_EQ(plan.count("aa:2"), 1u);
  // Nothing awaited any more: the new plan stays.
  chan.sweep_ctx(ctx);
  EXPECT_EQ(chan.our_builds, 2);
}

TEST(ChannelSweep, BackupPlanForAnotherTransactionIsEmpty) {
  ChannelBackup backup(backup_storage(), kFallback);
  // Not our commitment; the peer's always gives an empty plan for a
  // backup (its to_remote pays the wallet's own key).
  test_support::LogCapture log(/*debug=*/true);
  EXPECT_TRUE(backup.sweep_ctx(closing_tx(1)).empty());
  EXPECT_TRUE(log.contains("they force closed."));
  // A backup offers no follow-up sweep for HTLC transactions of a revoked commitment.
  EXPECT_FALSE(backup.maybe_sweep_revoked_htlc(closing_tx(1), closing_tx(2)));
}

TEST(ChannelSweep, FeeComesFromTheWorkersConfigurationElseTheStaticFallback) {
  // Network parameters are global state, so the test selects them itself and does not depend on
  // which test ran before it.
  set_mainnet();
  // Declared before the configuration that points into it, so the directory is destroyed after it.
  test_support::TempDir dir;
  const std::string d = dir.str();
  // With dynamic fees off, the rate is fixed at 20000 satoshi per kilobyte and does not depend on
  // estimates from the network.
  SimpleConfig config(json{{"dynamic_fees", false}, {"fee_per_kb", 20000}}, SimpleConfig::ReadUserConfig{},
                      [d] { return std::optional<std::string>(d); });
  FakeWorker worker;
  worker.config_ = &config;
  TestChannel with_worker(opts(), &worker);
  TestChannel without(opts(), nullptr);
  // The size is in bytes: 121 * 20000 / 1000 = 2420. Without a worker the static rate works out at
  // 100 satoshi per byte, so 121 bytes cost 12100 and 200 bytes cost 20000.
  EXPECT_EQ(with_worker.estimate_sweep_fee(121), 2420);
  EXPECT_EQ(without.estimate_sweep_fee(121), 12100);
  EXPECT_EQ(without.estimate_sweep_fee(200), 20000);
}

// Our own commitment seen on chain, built from the backup's keys: the
// backup's configs must give the sweep builders the delayed key of its
// seed, the peer's revocation base point and the peer's delay, and the
// sweep goes to the fallback address.
TEST(ChannelSweep, BackupSweepsOurToLocalToItsFallbackAddress) {
  // Has to come before the fallback address is made, since address encoding depends on the
  // selected network and the result is compared as text at the end.
  set_mainnet();
  const std::string fallback = make_commitment_output_to_remote_address(pubkey_of(11));
  const auto cb = backup_storage();
  ChannelBackup backup(cb, fallback);
  const LocalConfig& ours = backup.local_config();
  const std::uint64_t ctn = 5;
  // Commitment numbers count up while secrets are taken from START_INDEX downwards, so commitment
  // 5 uses the secret at START_INDEX - 5. The point derived from it enters both keys of the
  // to_local output.
  const Bytes pcp = privkey_to_pubkey(
      get_per_commitment_secret_from_seed(ours.per_commitment_secret_seed(), RevocationStore::START_INDEX - ctn));

  // Describes our own version of the commitment as the two sides would have built it, with us as
  // the funder. The backup is handed only the resulting transaction and has to arrive at the same
  // keys from its stored fields.
  CommitmentParams p;
  p.ctn = ctn;
  p.local_funding_pubkey = keypair_pubkey(ours.multisig_key());
  p.remote_funding_pubkey = pubkey_of(10);
  p.remote_payment_pubkey = cb->remote_payment_pubkey();
  // The Lightning standard masks the commitment number with both payment base points, the funder's
  // first. Swapping these two lines would hide a different number in the transaction, and the keys
  // derived for it would not match.
  p.funder_payment_basepoint = keypair_pubkey(ours.payment_basepoint());
  p.fundee_payment_basepoint = cb->remote_payment_pubkey();
  // Built from the peer's revocation base point and our per-commitment point, whereas the delayed
  // key below uses our own base point. The output script commits to both, so a wrong base point on
  // either side gives another address and the commitment is not recognised as ours.
  p.revocation_pubkey = derive_blinded_pubkey(cb->remote_revocation_pubkey(), pcp);
  p.delayed_pubkey = derive_pubkey(keypair_pubkey(ours.delayed_basepoint()), pcp);
  // The delay on our own output is the one set by the peer, 720 blocks here and not the local 144.
  p.to_self_delay = cb->remote_delay();
  p.funding_txid = kFundingTxid;
  p.funding_pos = 1;
  p.funding_sat = 1000000;
  // In millisatoshi: 600000 plus 400000 satoshi add up to the funding of 1000000. Both shares are
  // far above the dust limit of 546, so neither output is trimmed.
  p.local_amount_msat = 600000000;
  p.remote_amount_msat = 400000000;
  p.dust_limit_sat = 546;
  p.fees_per_participant = calc_fees_for_commitment_tx(0, 253, /*is_local_initiator=*/true);
  const PartialTransaction ctx = make_commitment(p);
  const std::optional<std::string> ctx_txid = ctx.txid();
  ASSERT_TRUE(ctx_txid);

  test_support::LogCapture log(/*debug=*/true);
  const SweepPlan plan = backup.sweep_ctx(ctx);
  EXPECT_TRUE(log.contains("we force closed"));
  // The commitment also pays the peer, but that output is not ours to claim, so only to_local
  // appears in the plan.
  ASSERT_EQ(plan.size(), 1u);
  const auto& [outpoint, info] = *plan.begin();
  // Plan keys are "txid:index". Only the txid is compared, because the index depends on how the
  // commitment's outputs are sorted.
  EXPECT_EQ(outpoint.substr(0, outpoint.find(':')), *ctx_txid);
  EXPECT_EQ(info.name, "our_ctx_to_local");
  // The sweep becomes valid only 720 blocks after the commitment confirms, so the plan has to
  // carry the same delay as the script.
  EXPECT_EQ(info.csv_delay, 720);
  // The plan holds a generator and not a finished transaction. It may yield nothing, hence the
  // check before the outputs are read.
  const std::optional<PartialTransaction> sweep = info.gen_tx();
  ASSERT_TRUE(sweep);
  ASSERT_EQ(sweep->outputs().size(), 1u);
  EXPECT_EQ(sweep->outputs()[0].address(), fallback);
}
