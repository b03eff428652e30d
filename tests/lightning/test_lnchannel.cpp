// The live channel: the published commitment vectors through the channel,
// a model of two mirrored channels driven by random valid exchanges, the
// refusals of peer input, the limits and the closing decisions.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/constants.h"
#include "core/crypto.h"
#include "core/ecc.h"
#include "core/json.h"
#include "lightning/lnchannel.h"
#include "lightning/lnhtlc.h"
#include "lightning/lnmsg.h"
#include "lightning/lnonion.h"
#include "lightning/lnutil.h"
#include "lightning/lnutil_tx.h"
#include "tests/lightning/bolt3_vectors.h"
#include "tests/lightning/ln_channel_fixture.h"
#include "wallet/invoices.h"
#include "wallet/wallet_db.h"

namespace vantorel::ln {
namespace {

using testing::ChannelPair;
using testing::ChannelPairOptions;
using testing::make_channel_pair;
using testing::make_htlc;
using testing::preimage_of;

// ---------------------------------------------------------------------------
// The published channel (the vectors of the commitment helpers' tests)

using namespace bolt3;

// Public keys that appear in the record built below as the local delayed and the remote revocation
// basepoint. The delayed key and the revocation key of our own commitment are derived from them,
// so a wrong digit here would change the to_local script and with it every expected txid.
constexpr const char* kLocalDelayedBasepoint = "023c72addb4fdf09af94f0c94d7fe92a386a7e70cf8a1d85916386bb2535c7b1b1";
constexpr const char* kRemoteRevocationBasepoint = "02466d7fcae563e5cb09a0d1870bb580344804617879a14949cf22285f1bae3f27";
// The secret and the point belong together: the tests pass the point to make_commitment, while
// vector_channel plants the secret, from which the channel must reach the same point for
// get_next_commitment to give the same txid.
constexpr const char* kLocalPerCommitmentSecret = "1f165574c90426eab7f9e0b08e478fbab5d31cd5695187a22647cb6846d9590f";
constexpr const char* kLocalPerCommitmentPoint = "025f7117a78150fe2ef97db7cfc83bd57b2e2c0d0dd25eaf467a4a1c2a45ce1486";

struct VectorHtlc {
  // Decides the side of the log: a received HTLC was offered by the peer and goes under "-1", one
  // we offered under "1".
  bool received;  // by the local side
  std::int64_t amount_msat;
};
// HTLCs 0 to 4, expiring at 500 + index, preimage 32 bytes of the index.
constexpr VectorHtlc kVectorHtlcs[] = {{true, 1000000}, {true, 2000000}, {false, 2000000}, {false, 3000000}, {true, 4000000}};

// A keypair without a private part, enough for the keys with which the vector channel need not
// sign. Only the local funding key gets a privkey, because force_close_tx has to add our own
// signature.
json keypair(const char* pub) { return json{{"pubkey", pub}}; }

// Builds the stored form of the published channel by hand, so that Channel loads it as it would
// load a saved one. The switch chooses between a channel without HTLCs and one where all five are
// already locked in.
json vector_record(bool with_htlcs) {
  json local = json::object();
  local["payment_basepoint"] = keypair(kLocalPaymentBasepoint);
  local["multisig_key"] = json{{"pubkey", kLocalFundingPub}, {"privkey", kLocalFundingPriv}};
  local["htlc_basepoint"] = keypair(kLocalPaymentBasepoint);
  local["delayed_basepoint"] = keypair(kLocalDelayedBasepoint);
  local["revocation_basepoint"] = keypair(kLocalPaymentBasepoint);
  local["to_self_delay"] = 6;
  local["dust_limit_sat"] = 546;
  local["max_htlc_value_in_flight_msat"] = 10000000000;
  local["max_accepted_htlcs"] = 483;
  // These are balances before any HTLC is taken off. With HTLCs we start at 6,993,000,000 msat and
  // offer 2,000,000 + 3,000,000, which leaves 6,988,000,000. The peer starts 7,000,000 msat higher
  // than without HTLCs and offers exactly that: 1,000,000 + 2,000,000 + 4,000,000.
  local["initial_msat"] = with_htlcs ? 6993000000 : 7000000000;
  local["reserve_sat"] = 0;
  local["htlc_minimum_msat"] = 1;
  local["channel_seed"] = std::string(64, '0');
  local["funding_locked_received"] = true;
  local["was_announced"] = false;
  // No signature has been received yet. receive_new_commitment fills this field and the one below,
  // which holds the HTLC signatures joined end to end.
  local["current_commitment_signature"] = nullptr;
  local["current_htlc_signatures"] = "";
  local["per_commitment_secret_seed"] = std::string(64, '1');
  json remote = json::object();
  remote["payment_basepoint"] = keypair(kRemotePaymentBasepoint);
  remote["multisig_key"] = keypair(kRemoteFundingPub);
  remote["htlc_basepoint"] = keypair(kRemotePaymentBasepoint);
  remote["delayed_basepoint"] = keypair(kRemotePaymentBasepoint);
  remote["revocation_basepoint"] = keypair(kRemoteRevocationBasepoint);
  remote["to_self_delay"] = 144;
  remote["dust_limit_sat"] = 546;
  remote["max_htlc_value_in_flight_msat"] = 10000000000;
  remote["max_accepted_htlcs"] = 483;
  // The peer gets what is left of the capacity, so the two initial balances add up to the funding
  // amount whichever case is built.
  remote["initial_msat"] = kFundingSat * 1000 - local["initial_msat"].get<std::int64_t>();
  remote["reserve_sat"] = 0;
  remote["htlc_minimum_msat"] = 1;
  remote["next_per_commitment_point"] = kLocalPerCommitmentPoint;  // any point: our commitments use ours
  remote["current_per_commitment_point"] = kLocalPerCommitmentPoint;

  // Every HTLC is in both commitments from number 0 on.
  json log = json::object();
  // One sub-log for each proposer, "1" for us and "-1" for the peer. All the maps must be there
  // even when empty, as the record is loaded rather than made by the channel's own opening code.
  for (const char* side : {"1", "-1"}) {
    json sub = json::object();
    sub["adds"] = json::object();
    sub["locked_in"] = json::object();
    sub["settles"] = json::object();
    sub["fails"] = json::object();
    sub["fee_updates"] = json::object();
    sub["revack_pending"] = false;
    sub["next_htlc_id"] = 0;
    sub["ctn"] = 0;
    log[side] = sub;
  }
  log["unacked_local_updates2"] = json::object();
  if (with_htlcs) {
    for (int i = 0; i < 5; ++i) {
      // Ids count separately for each proposer, so they differ from the table index. The peer's
      // HTLCs 0, 1 and 4 get ids 0, 1 and 2 under "-1", and ours, 2 and 3, get ids 0 and 1 under
      // "1".
      json& sub = log[kVectorHtlcs[i].received ? "-1" : "1"];
      const std::int64_t id = sub["next_htlc_id"].get<std::int64_t>();
      const std::string key = std::to_string(id);
      // The log stores the payment hash and not the preimage. The byte of the preimage and the
      // offset of the expiry both use the table index and not the id, as the published scripts are
      // numbered across both sides.
      sub["adds"][key] = json::array({kVectorHtlcs[i].amount_msat, bh2u(sha256(Bytes(32, static_cast<std::uint8_t>(i)))),
                                      500 + i, id, 0});
      sub["locked_in"][key] = json{{"1", 0}, {"-1", 0}};
      // Keeps next_htlc_id one above the highest id in use. It also serves as the counter of this
      // loop, so the step must come after the entry is written under the old value.
      sub["next_htlc_id"] = id + 1;
    }
  }

  json r = json::object();
  r["node_id"] = bh2u(privkey_to_pubkey(sha256(std::string("peer"))));
  r["channel_id"] = bh2u(channel_id_from_funding_tx(kFundingTxid, 0).first);
  r["short_channel_id"] = nullptr;
  r["funding_outpoint"] = json{{"txid", kFundingTxid}, {"output_index", 0}};
  r["local_config"] = local;
  r["remote_config"] = remote;
  r["constraints"] = json{{"capacity", kFundingSat}, {"is_initiator", true}, {"funding_txn_minimum_depth", 3}};
  r["remote_update"] = nullptr;
  r["state"] = "OPEN";
  r["onion_keys"] = json::object();
  r["data_loss_protect_remote_pcp"] = json::object();
  r["log"] = log;
  r["revocation_store"] = json::object();
  r["static_remotekey_enabled"] = false;
  return r;
}

// The published channel at commitment 42 (next local number) at a fee rate.
std::unique_ptr<Channel> vector_channel(const CommitmentCase& c) {
  // A case that leaves us the full 7,000,000,000 msat carries no HTLCs. Any smaller to_local
  // amount means that the five HTLCs are present, so the record must be built with them.
  const bool with_htlcs = c.to_local_msat != 7000000000;
  auto chan = std::make_unique<Channel>(StoredDict::create(vector_record(with_htlcs)), "", std::string("vector"),
                                        nullptr, c.feerate);
  // Sets the numbering so that kCtn is the next local commitment and kCtn - 1 the latest one. The
  // commitment number is hidden in the locktime and sequence of the transaction, so the published
  // txid comes out only at the right number.
  chan->set_ctn_for_test(kCtn);
  // Replaces the secret that the seed in the record would give for this number. Without it the
  // keys in the commitment would be derived from another point and no txid would match.
  chan->set_local_per_commitment_secret_for_test(kCtn, bfh(kLocalPerCommitmentSecret));
  chan->set_peer_state(PeerState::GOOD);
  return chan;
}

// The vectors print signatures in DER, while the channel takes the 64 byte form used in the peer
// messages.
Bytes sig64(const char* der_hex) { return sig_string_from_der_sig(bfh(der_hex)); }

// The published remote HTLC signatures of a fee rate, in output order.
std::vector<Bytes> vector_htlc_sigs(std::int64_t feerate) {
  // Pointers into the constant table are enough, as the table lives for the whole run. A case
  // without HTLC transactions gives an empty list, which is what the channel expects for a
  // commitment without HTLC outputs.
  std::vector<const HtlcTxCase*> cases;
  for (const auto& c : kHtlcTxCases)
    if (c.feerate == feerate) cases.push_back(&c);
  // The signatures travel without ids, matched to the HTLCs by position alone. They must therefore
  // follow the order of the outputs in the commitment; the swapped case below shows that two
  // exchanged ones are refused.
  std::sort(cases.begin(), cases.end(),
            [](const HtlcTxCase* a, const HtlcTxCase* b) { return a->output_index < b->output_index; });
  std::vector<Bytes> sigs;
  for (const HtlcTxCase* c : cases) sigs.push_back(sig64(c->remote_sig));
  return sigs;
}

// Decoded messages may carry a field as binary or as a hex string; both become the same bytes, so
// the comparisons need not know which.
Bytes bytes_of_json(const json& v) {
  if (v.is_binary()) return Bytes(v.get_binary().begin(), v.get_binary().end());
  return bfh(v.get<std::string>());
}

// The whole stored state as text. Comparing it before and after a refused call shows that nothing
// was written, in whichever field that might have happened.
std::string record_text(const Channel& chan) { return chan.storage()->to_json().dump(); }

// Takes each published case the whole way: build the unsigned commitment, compare its txid,
// receive the peer's signatures, close with them, and read the HTLC signatures back from the
// record.
TEST(LnChannelVectors, CommitmentsAndSignaturesOfThePublishedChannel) {
  for (const auto& c : kCommitmentCases) {
    SCOPED_TRACE(c.name);
    auto chan = vector_channel(c);
    ASSERT_EQ(chan->get_next_ctn(LOCAL), kCtn);
    const Transaction published(c.tx);
    const PartialTransaction unsigned_tx = chan->make_commitment(LOCAL, bfh(kLocalPerCommitmentPoint), kCtn);
    // The inputs are segwit, so a txid does not cover the signatures. That is why the unsigned
    // transaction can already be compared with the signed published one.
    EXPECT_EQ(unsigned_tx.txid(), published.txid());
    EXPECT_EQ(chan->get_next_commitment(LOCAL).txid(), published.txid());

    // The published remote signatures are accepted, and our commitment
    // signed with them is the published transaction.
    chan->receive_new_commitment(sig64(c.remote_sig), vector_htlc_sigs(c.feerate));
    // Accepting the signatures moves the latest local number from kCtn - 1 to kCtn. The older
    // commitment is not revoked by this; that takes a separate revoke_current_commitment.
    EXPECT_EQ(chan->get_latest_ctn(LOCAL), kCtn);
    EXPECT_TRUE(chan->signature_fits(unsigned_tx));
    // Our own signature is made afresh (the key class makes low-R
    // signatures, the published ones are not all low-R): the published
    // transaction is our commitment with both published signatures.
    const PartialTransaction ours = chan->force_close_tx();
    EXPECT_TRUE(ours.is_complete());
    EXPECT_EQ(ours.txid(), published.txid());
    PartialTransaction with_published = unsigned_tx;
    // The published signatures lack the sighash byte, and 01 (SIGHASH_ALL) is appended as the
    // witness needs it. With both in place even the serialized bytes must match, which is stronger
    // than the txid check above.
    with_published.add_signature_to_txin(0, kLocalFundingPub, std::string(c.local_sig) + "01");
    with_published.add_signature_to_txin(0, kRemoteFundingPub, std::string(c.remote_sig) + "01");
    ASSERT_TRUE(with_published.is_complete());
    EXPECT_EQ(with_published.serialize(), c.tx);
    const Bytes stored = chan->local_config().current_htlc_signatures();
    const auto expected_sigs = vector_htlc_sigs(c.feerate);
    // The signatures are stored back to back at 64 bytes each, so five HTLCs make 320 bytes. The
    // length has to be exact for the lookup by index to cut out the right slice.
    ASSERT_EQ(stored.size(), 64 * expected_sigs.size());
    for (std::size_t i = 0; i < expected_sigs.size(); ++i) {
      // The lookup returns the form that a witness needs, DER plus the sighash byte, and not the
      // 64 stored bytes. The expected value is built the same way from the published signature.
      Bytes der = der_sig_from_sig_string(expected_sigs[i]);
      der.push_back(0x01);
      EXPECT_EQ(chan->get_remote_htlc_sig_for_htlc(i), der);
    }
  }
}

// Each bad set must raise RemoteMisbehaving, leave the record as it was and leave the channel able
// to take the good set. A partly applied commitment would show up either in the record or in that
// last step.
TEST(LnChannelVectors, BadSignaturesAreRefusedAndChangeNothing) {
  const CommitmentCase& c = kCommitmentCases[1];  // all five HTLCs untrimmed
  ASSERT_EQ(c.feerate, 0);
  const Bytes good_sig = sig64(c.remote_sig);
  const std::vector<Bytes> good_htlc_sigs = vector_htlc_sigs(c.feerate);
  ASSERT_EQ(good_htlc_sigs.size(), 5u);

  Bytes flipped = good_sig;
  // One changed bit keeps the length right, so the refusal comes from the signature check and not
  // from a check of the format.
  flipped[10] ^= 0x01;
  std::vector<Bytes> too_few(good_htlc_sigs.begin(), good_htlc_sigs.end() - 1);
  std::vector<Bytes> swapped = good_htlc_sigs;
  // Both signatures are genuine, but each now stands at the place of another HTLC transaction. The
  // count is still five, so this case passes the count check and fails at the verification.
  std::swap(swapped[1], swapped[2]);
  const struct {
    const char* name;
    Bytes sig;
    std::vector<Bytes> htlc_sigs;
    // Only the beginning of the message is compared, as what follows (the sighash preimage or the
    // HTLC's details) is long.
    std::string text_start;
  } cases[] = {
      {"flipped bit", flipped, good_htlc_sigs,
       "failed verifying signature of our updated commitment transaction: " + bh2u(flipped) + " preimage is "},
      {"one HTLC signature too few", good_sig, too_few, "htlc sigs failure. recv 4 sigs, expected 5"},
      {"two HTLC signatures swapped", good_sig, swapped, "failed verifying HTLC signatures: UpdateAddHtlc("},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto chan = vector_channel(c);
    const std::string before = record_text(*chan);
    try {
      chan->receive_new_commitment(k.sig, k.htlc_sigs);
      ADD_FAILURE() << "accepted";
    } catch (const RemoteMisbehaving& e) {
      // A result of 0 from rfind with start position 0 means that the message begins with the
      // expected text.
      EXPECT_EQ(std::string(e.what()).rfind(k.text_start, 0), 0u) << e.what();
    }
    EXPECT_EQ(record_text(*chan), before);
    // The number must not move on a refusal. If it did, the channel would hold a latest commitment
    // for which it has no valid signature, and it could not close with it.
    EXPECT_EQ(chan->get_latest_ctn(LOCAL), kCtn - 1);
    // The good signatures still go through afterwards.
    chan->receive_new_commitment(good_sig, good_htlc_sigs);
    EXPECT_EQ(chan->force_close_tx().txid(), Transaction(c.tx).txid());
  }
}

// ---------------------------------------------------------------------------
// A model: two mirrored channels exchanging random valid messages, with
// messages in flight both ways.

struct Msg {
  // The kind says which fields count: ADD uses htlc, SETTLE uses id and preimage_n, FAIL uses id,
  // FEE uses rate, SIG uses sigs and REV uses rev. The other fields keep their defaults and are
  // not read on delivery.
  enum Kind { ADD, SETTLE, FAIL, FEE, SIG, REV } kind = ADD;
  UpdateAddHtlc htlc = make_htlc(1, 0);
  std::int64_t id = 0;
  std::uint64_t preimage_n = 0;
  std::int64_t rate = 0;
  std::pair<Bytes, std::vector<Bytes>> sigs;
  RevokeAndAck rev;
};

// Keys are sorted because a record that was written and loaded again may hold its entries in
// another order. Only the contents are to be compared.
std::string sorted_text(const StoredDict& d) {
  JsonWriteOptions o;
  o.sort_keys = true;
  return json_dumps(d.to_json(), o);
}

Msg msg(Msg::Kind kind) {
  Msg m;
  m.kind = kind;
  return m;
}

// Two real channels joined by two queues. A random step either lets one side act, which changes
// its channel at once and queues a message, or delivers the oldest message of a queue to the other
// side. The halves of an exchange can thus lie many steps apart, and check compares the two views
// in between.
class Model {
 public:
  // The seed fixes the whole run and varies the setup. Alice is the initiator for odd seeds, and
  // the fee rate is 1000 + 500 * (seed % 5), so seeds 1 to 4 start at 1500, 2000, 2500 and 3000.
  Model(std::uint32_t seed, bool use_db) : rng_(seed), use_db_(use_db) {
    ChannelPairOptions o;
    o.seed = static_cast<std::uint8_t>(seed);
    // In msat this is 4,000,000,000, below the limit of 4,294,967,295 for one HTLC. With a larger
    // channel, available_to_spend could exceed that limit and the boundary checks in check would
    // meet a different refusal.
    o.funding_sat = 4'000'000;  // every amount stays below the protocol maximum of one HTLC
    o.alice_msat = 2'600'000'000;
    o.alice_is_initiator = seed % 2 == 1;
    o.feerate = 1000 + 500 * (seed % 5);
    o.reserve_sat = 40'000;
    if (use_db) db_ = std::make_unique<WalletDB>("", false);
    ChannelPair pair = make_channel_pair(o, db_.get());
    side_[0] = std::move(pair.alice);
    side_[1] = std::move(pair.bob);
  }

  Channel& chan(int i) { return *side_[i]; }

  // Collects whatever is valid now and runs one entry picked at random. An action listed twice is
  // twice as likely, which keeps deliveries and signatures ahead of new changes so that exchanges
  // get finished.
  void step() {
    const int x = pick(2);
    // Looks at both directions, as a change still travelling from either side means that the two
    // channels do not yet know the same updates.
    const bool quiet = queue_[0].empty() && queue_[1].empty();
    std::vector<std::function<void()>> actions;
    // Deliveries, in order.
    for (int q = 0; q < 2; ++q) {
      // Only the front of a queue can be delivered. Messages of one side must arrive in the order
      // sent, since a signature covers the updates queued before it.
      if (!queue_[q].empty()) {
        actions.push_back([this, q] { deliver(q); });
        actions.push_back([this, q] { deliver(q); });
      }
    }
    Channel& me = chan(x);
    // New HTLCs and fee updates only while nothing is in flight (a race
    // there may be refused by the peer, as it should).
    if (quiet) {
      const std::int64_t avail = me.available_to_spend(LOCAL);
      if (avail >= 1) {
        // pick gives 0 to n - 1, so adding 1 gives an amount from 1 msat up to the smaller of the
        // cap and what is available. The narrower range in the next entry makes small HTLCs
        // frequent, among them ones too small for an output.
        actions.push_back([this, x, avail] { add(x, 1 + static_cast<std::int64_t>(pick(static_cast<int>(std::min<std::int64_t>(avail, 300'000'000))))); });
        actions.push_back([this, x, avail] { add(x, 1 + static_cast<std::int64_t>(pick(static_cast<int>(std::min<std::int64_t>(avail, 600'000))))); });
        // Spends exactly what the channel says is available, so the limit itself is tried against
        // the peer's own check when the message arrives.
        actions.push_back([this, x, avail] { add(x, avail); });
      }
      if (me.is_initiator()) actions.push_back([this, x] { fee(x); });
    }
    // Settle or fail an HTLC that is in both our current commitments.
    const auto removable = removable_htlcs(me);
    if (!removable.empty()) {
      // The id is picked now and not when the action runs. That is sound because one action at
      // most runs in a step, so the HTLC is still removable at that point.
      const std::int64_t id = removable[static_cast<std::size_t>(pick(static_cast<int>(removable.size())))];
      actions.push_back([this, x, id] { remove(x, id, true); });
      actions.push_back([this, x, id] { remove(x, id, false); });
    }
    // A side may have one signed commitment of the peer's outstanding, so it waits for the
    // revocation before it signs again. Without pending changes it still signs in about one of ten
    // chances, which covers commitments that differ from the last only in their number.
    if (!me.hm().is_revack_pending(REMOTE) && (me.has_pending_changes(REMOTE) || pick(10) == 0)) {
      actions.push_back([this, x] { sign(x); });
      actions.push_back([this, x] { sign(x); });
    }
    // True from the moment a new commitment was received until the old one is revoked. Leaving
    // this to chance lets other messages fall between the signature and the revocation.
    if (me.hm().is_revack_pending(LOCAL)) actions.push_back([this, x] { revoke(x); });
    if (actions.empty()) {
      ++idle;
      return;
    }
    actions[static_cast<std::size_t>(pick(static_cast<int>(actions.size())))]();
  }

  // Both sides' views of every commitment that both can build, and the
  // limits of each side.
  void check() {
    // Both roles are tried, so each side's own commitments are compared with the other side's idea
    // of them.
    for (int x = 0; x < 2; ++x) {
      Channel& a = chan(x);
      Channel& b = chan(1 - x);
      // While messages travel, one side is ahead. If the peer has signed commitment 5 and the
      // signature is still queued, its latest number is 5 and the owner's is 4, so hi is 4.
      // Likewise, if the owner revoked 3 and the message is queued, its oldest is 4 and lo is 4.
      const std::int64_t lo = std::max(a.get_oldest_unrevoked_ctn(LOCAL), b.get_oldest_unrevoked_ctn(REMOTE));
      const std::int64_t hi = std::min(a.get_latest_ctn(LOCAL), b.get_latest_ctn(REMOTE));
      ASSERT_LE(lo, hi);
      for (std::int64_t ctn = lo; ctn <= hi; ++ctn) {
        SCOPED_TRACE("ctn " + std::to_string(ctn));
        ASSERT_EQ(a.get_commitment(LOCAL, ctn).txid(), b.get_commitment(REMOTE, ctn).txid());
        EXPECT_EQ(a.hm().htlcs(LOCAL, ctn), b.hm().htlcs(REMOTE, ctn));
        for (const HTLCOwner whose : {LOCAL, REMOTE}) {
          // The owner changes sign between the two views: what is LOCAL to one channel is REMOTE
          // to the other. The commitment compared is the same one, so its side changes as well.
          EXPECT_EQ(a.balance(whose, LOCAL, ctn), b.balance(-whose, REMOTE, ctn));
          EXPECT_EQ(a.balance_minus_outgoing_htlcs(whose, LOCAL, ctn), b.balance_minus_outgoing_htlcs(-whose, REMOTE, ctn));
        }
        EXPECT_EQ(a.get_feerate(LOCAL, ctn), b.get_feerate(REMOTE, ctn));
      }
      for (const HTLCOwner subject : {LOCAL, REMOTE}) {
        const std::int64_t avail = a.available_to_spend(subject);
        ASSERT_GE(avail, 0);
        // The limit has to be exact, so the amount itself must pass and one msat more must fail.
        // The last argument permits a zero amount, which is needed because the available amount
        // can be 0.
        EXPECT_NO_THROW(a._assert_can_add_htlc(subject, avail, true)) << "side " << x << " subject " << int(subject);
        EXPECT_THROW(a._assert_can_add_htlc(subject, avail + 1, true), PaymentFailure);
      }
      // With nothing in flight, what we may send the peer accepts.
      if (queue_[0].empty() && queue_[1].empty()) {
        // Holds only with both queues empty. With a message on its way the receiver may still
        // count a balance or a fee rate that the sender has already changed.
        EXPECT_LE(a.available_to_spend(LOCAL), b.available_to_spend(REMOTE));
      }
    }
  }

  // Both channels built again from their records (alice through the wallet
  // database when she has one) answer the same, and go on in their place.
  void reload() {
    // The copies are compared with the running channels and then take their place, so the
    // following steps also show that a loaded channel can go on, even in the middle of an
    // exchange.
    for (int x = 0; x < 2; ++x) {
      Channel& old = chan(x);
      testing::ReopenedChannel copy =
          (x == 0 && db_) ? testing::reopen_from_db(*db_, old) : testing::reopen_from_json(old);
      Channel& c = *copy.chan;
      for (const HTLCOwner s : {LOCAL, REMOTE}) {
        EXPECT_EQ(c.get_oldest_unrevoked_ctn(s), old.get_oldest_unrevoked_ctn(s));
        EXPECT_EQ(c.get_latest_ctn(s), old.get_latest_ctn(s));
        EXPECT_EQ(c.get_latest_commitment(s).txid(), old.get_latest_commitment(s).txid());
        if (s == LOCAL || !old.hm().is_revack_pending(REMOTE)) {  // else the peer's next point is not known yet
          EXPECT_EQ(c.get_next_commitment(s).txid(), old.get_next_commitment(s).txid());
        }
        EXPECT_EQ(c.available_to_spend(s), old.available_to_spend(s));
        EXPECT_EQ(c.balance(s), old.balance(s));
        EXPECT_EQ(c.hm().get_htlcs_in_next_ctx(s), old.hm().get_htlcs_in_next_ctx(s));
        EXPECT_EQ(c.has_pending_changes(s), old.has_pending_changes(s));
      }
      EXPECT_EQ(c.get_payments().size(), old.get_payments().size());
      EXPECT_EQ(sorted_text(*c.storage()), sorted_text(*old.storage()));
      // This destroys the old channel, so the reference to it above must not be used from here on.
      side_[x] = std::move(copy.chan);
      // The database is replaced only after the channel that used the old one is gone. In the
      // other order the old channel would for a moment outlive the database its record belongs to.
      if (copy.db) db_ = std::move(copy.db);
    }
  }

  // Counts signatures that came with at least one HTLC signature, and not the steps as such. The
  // test uses it to make sure that HTLC outputs really took part in the run.
  int steps_with_htlcs = 0;
  int idle = 0;
  int adds = 0;
  int removals = 0;
  int fees = 0;
  int signatures = 0;

 private:
  // Draws from 0 to n - 1, and gives 0 without drawing when there is at most one choice. The
  // remainder is taken directly because the output of mt19937 is fixed by the standard, while that
  // of the library's distributions is not, so a failing seed can be repeated elsewhere.
  int pick(int n) { return n <= 1 ? 0 : static_cast<int>(rng_() % static_cast<std::uint32_t>(n)); }

  void add(int x, std::int64_t amount) {
    // add_htlc returns the HTLC with its id filled in, and that one is queued, as the peer checks
    // the id against the next one it expects. Expiries run from 500 to 599.
    const UpdateAddHtlc h = chan(x).add_htlc(make_htlc(amount, next_n_, 500 + pick(100)));
    // Remembers which preimage number belongs to the hash, so that remove can find it later. The
    // number goes up with each HTLC, which keeps all the hashes of a run distinct.
    preimages_[bh2u(h.payment_hash())] = next_n_++;
    ++adds;
    Msg m = msg(Msg::ADD);
    m.htlc = h;
    queue_[x].push_back(m);
  }
  void fee(int x) {
    // Rates run from 253 to 7752. The high ones can be more than the initiator can afford.
    const std::int64_t rate = 253 + pick(3 * 2500);
    try {
      chan(x).update_fee(rate, true);
    } catch (const LightningError& e) {
      // The refusal for lack of funds is the one outcome allowed here besides success; in the
      // text, 1 stands for the local side. Nothing is queued then, so the peer does not hear of
      // the attempt.
      EXPECT_EQ(std::string(e.what()).rfind("Cannot update_fee. 1 tried", 0), 0u) << e.what();
      return;
    }
    ++fees;
    Msg m = msg(Msg::FEE);
    m.rate = rate;
    queue_[x].push_back(m);
  }
  std::vector<std::int64_t> removable_htlcs(Channel& me) {
    std::vector<std::int64_t> out;
    // An HTLC may be removed once it is in the oldest unrevoked commitment of both sides, as from
    // then on neither side holds a valid commitment without it. Looking at the latest commitments
    // would allow the removal too early.
    const std::int64_t l = me.get_oldest_unrevoked_ctn(LOCAL), r = me.get_oldest_unrevoked_ctn(REMOTE);
    for (const auto& [id, h] : me.hm().htlcs_by_direction(LOCAL, RECEIVED, l)) {
      // Leaves out HTLCs that were already settled or failed. They remain in the commitments until
      // the removal has been signed and revoked, so being active does not mean that a removal is
      // still due.
      if (me.hm().was_htlc_preimage_released(id, REMOTE) || me.hm().was_htlc_failed(id, REMOTE)) continue;
      if (me.hm().is_htlc_active_at_ctn(REMOTE, r, REMOTE, id)) out.push_back(id);
    }
    return out;
  }
  void remove(int x, std::int64_t id, bool settle) {
    ++removals;
    Msg m = msg(settle ? Msg::SETTLE : Msg::FAIL);
    m.id = id;
    if (settle) {
      // The HTLC was proposed by the peer, so its id is looked up on the REMOTE side. An id alone
      // is ambiguous, as both sides count from 0.
      m.preimage_n = preimages_.at(bh2u(chan(x).hm().get_htlc_by_id(REMOTE, id).payment_hash()));
      chan(x).settle_htlc(preimage_of(m.preimage_n), id);
    } else {
      chan(x).fail_htlc(id);
    }
    queue_[x].push_back(m);
  }
  void sign(int x) {
    Msg m = msg(Msg::SIG);
    // Signs the peer's next commitment, with one further signature for each HTLC that has an
    // output in it. An empty second part means that there is no such output.
    m.sigs = chan(x).sign_next_commitment();
    if (!m.sigs.second.empty()) ++steps_with_htlcs;
    ++signatures;
    queue_[x].push_back(m);
  }
  void revoke(int x) {
    Msg m = msg(Msg::REV);
    m.rev = chan(x).revoke_current_commitment();
    queue_[x].push_back(m);
  }
  void deliver(int from) {
    // The message is copied and taken off the queue before it is handled, so the queue is already
    // right even if the receiving channel throws.
    Msg m = queue_[from].front();
    queue_[from].pop_front();
    Channel& to = chan(1 - from);
    // Each kind calls the receiving half of what the sender did when it queued the message. Any
    // exception from here reaches the test and fails it, as the model only produces messages that
    // the peer must accept.
    switch (m.kind) {
      case Msg::ADD: to.receive_htlc(m.htlc); break;
      case Msg::SETTLE: to.receive_htlc_settle(preimage_of(m.preimage_n), m.id); break;
      case Msg::FAIL: to.receive_fail_htlc(m.id, Bytes{0xee}); break;
      case Msg::FEE: to.update_fee(m.rate, false); break;
      case Msg::SIG: to.receive_new_commitment(m.sigs.first, m.sigs.second); break;
      case Msg::REV: to.receive_revocation(m.rev); break;
    }
  }

  std::mt19937 rng_;
  bool use_db_;
  // Declared before the channels, so it is destroyed after them; a channel's record may live in
  // this database. Only Alice's record is kept there, Bob's stays outside.
  std::unique_ptr<WalletDB> db_;
  std::unique_ptr<Channel> side_[2];
  // Indexed by the sender: queue_[0] holds what Alice sent and Bob has not yet received.
  std::deque<Msg> queue_[2];
  std::map<std::string, std::uint64_t> preimages_;
  std::uint64_t next_n_ = 1;
};

// Runs four seeds of 300 steps and checks both views after each step. Even seeds keep Alice's
// record in a wallet database. The steps are traced, so a failure names the seed and the step at
// which the views parted.
TEST(LnChannelModel, MirroredChannelsAgreeThroughRandomExchanges) {
  for (const std::uint32_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Model model(seed, seed % 2 == 0);
    for (int i = 0; i < 300; ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      ASSERT_NO_THROW(model.step());
      ASSERT_NO_THROW(model.check());
      // Both channels are rebuilt after steps 24, 49 and so on up to 299, which is twelve times in
      // a run and at whatever point the exchange has then reached.
      if (i % 25 == 24) {
        ASSERT_NO_THROW(model.reload());
      }
      // An ASSERT inside check or reload returns only from that method, so the loop has to stop by
      // itself. Going on with channels that disagree would bury the first failure under later
      // ones.
      if (::testing::Test::HasFailure()) return;
    }
    // The run covered every kind of exchange.
    EXPECT_GT(model.signatures, 20);
    // Guards against a run that passes because little happened, for instance if most steps found
    // nothing to do.
    EXPECT_GT(model.steps_with_htlcs, 10);
    EXPECT_GT(model.adds, 10);
    EXPECT_GT(model.removals, 5);
    EXPECT_GT(model.fees, 2);
  }
}

// ---------------------------------------------------------------------------
// A node worker that records what the channel tells it

class FakeWorker : public LNChannelWorker {
 public:
  // The node key is derived from a fixed string, so signatures and the order of the two node ids
  // are the same in each run.
  FakeWorker() : key_(ECPrivkey(sha256(std::string("our node key")))) {}
  std::string diagnostic_name() const override { return "fake"; }
  // The tests do not expect the channel to ask for the configuration. If it does, the exception
  // makes that visible instead of handing out made-up settings.
  const SimpleConfig& config() const override { throw std::logic_error("no configuration here"); }
  Bytes node_pubkey() const override { return key_.get_public_key_bytes(true); }
  Bytes sign_with_node_key(ByteSpan msg_hash) const override {
    return key_.sign(msg_hash);
  }
  std::optional<Bytes> get_preimage(ByteSpan hash) const override {
    const auto it = preimages.find(to_bytes(hash));
    if (it == preimages.end()) return std::nullopt;
    return it->second;
  }
  void save_preimage(ByteSpan hash, ByteSpan preimage) override { preimages[to_bytes(hash)] = to_bytes(preimage); }
  // No entry means that the payment is not ours, for instance a forwarded HTLC. A test puts in
  // PR_INFLIGHT to make an HTLC count as our own payment, which decides whether an outcome is
  // reported to the worker.
  std::optional<int> get_payment_status(ByteSpan hash) const override {
    const auto it = statuses.find(to_bytes(hash));
    if (it == statuses.end()) return std::nullopt;
    return it->second;
  }
  void payment_sent(Channel&, ByteSpan hash) override { sent.push_back(to_bytes(hash)); }
  void payment_received(Channel&, ByteSpan hash) override { received.push_back(to_bytes(hash)); }
  void payment_failed(Channel&, ByteSpan hash, const std::optional<Bytes>& error_bytes,
                      const std::shared_ptr<const OnionRoutingFailureMessage>& message) override {
    failed.push_back({to_bytes(hash), error_bytes, message});
  }
  void channel_state_changed(AbstractChannel&) override { ++state_changes; }
  bool remove_channel(ByteSpan) override { return false; }
  std::shared_ptr<AbstractChannel> channel_by_txo(const std::string&) const override { return nullptr; }
  void on_channel_update(AbstractChannel&) override {}
  void save_db() override {}
  void schedule_force_close(ByteSpan) override {}
  // Stands for the watcher's store of transactions seen on chain. A test decides what is known by
  // filling the map, and an unknown txid gives null.
  std::shared_ptr<Transaction> get_watched_transaction(const std::string& txid) const override {
    const auto it = watched.find(txid);
    return it == watched.end() ? nullptr : it->second;
  }
  std::optional<std::string> wallet_spender_of(const std::string&) const override { return std::nullopt; }
  TxMinedInfo wallet_tx_height(const std::string&) const override { return {}; }
  bool is_wallet_address(const std::string&) const override { return true; }
  void set_wallet_label(const std::string&, const std::string&) override {}
  bool add_future_tx(const Transaction&, int) override { return false; }
  void remove_wallet_tx(const std::string&) override {}
  void wallet_updated() override {}

  struct Failed {
    Bytes hash;
    std::optional<Bytes> error_bytes;
    std::shared_ptr<const OnionRoutingFailureMessage> message;
  };
  ECPrivkey key_;
  std::map<Bytes, Bytes> preimages;
  std::map<Bytes, int> statuses;
  std::map<std::string, std::shared_ptr<Transaction>> watched;
  std::vector<Bytes> sent, received;
  std::vector<Failed> failed;
  int state_changes = 0;
};

// Returns the message of whatever standard exception the call raises, or a fixed text if it raises
// none. A comparison with the expected message thus also fails when nothing was thrown.
std::string text_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(nothing raised)";
}

// alice offers bob an HTLC, committed both ways.
ChannelPair pair_with_committed_htlc(std::int64_t amount_msat = 10'000'000, const ChannelPairOptions& o = {}) {
  ChannelPair p = make_channel_pair(o);
  // The HTLC uses preimage number 7 and, as the first one Alice offers, gets id 0. The tests that
  // use this pair rely on both numbers.
  testing::send_htlc(*p.alice, *p.bob, make_htlc(amount_msat, 7));
  testing::commit_both_ways(*p.alice, *p.bob);
  return p;
}

// ---------------------------------------------------------------------------
// Removals from the peer

TEST(LnChannelPeerInput, RemovalsFromThePeerAreCheckedAndChangeNothing) {
  // Each row prepares a fresh pair and then lets Alice receive one bad removal of the HTLC that
  // she offered. Prepare runs before the record is saved, so only the bad message itself must
  // leave no trace.
  const struct {
    const char* name;
    std::function<void(ChannelPair&)> prepare;
    std::function<void(Channel&)> act;  // on alice
    std::string text;
  } cases[] = {
      {"fulfil with a wrong preimage", [](ChannelPair&) {},
       [](Channel& a) { a.receive_htlc_settle(preimage_of(8), 0); }, "peer fulfilled htlc 0 with a wrong preimage"},
      {"fulfil of an unknown htlc", [](ChannelPair&) {}, [](Channel& a) { a.receive_htlc_settle(preimage_of(7), 5); },
       "peer fulfilled htlc 5 that we never offered"},
      {"fulfil of a negative id", [](ChannelPair&) {}, [](Channel& a) { a.receive_htlc_settle(preimage_of(7), -1); },
       "peer fulfilled htlc -1 that we never offered"},
      {"second fulfil", [](ChannelPair& p) { testing::settle(*p.bob, *p.alice, 0, 7); },
       [](Channel& a) { a.receive_htlc_settle(preimage_of(7), 0); }, "peer fulfilled htlc 0 that was already removed"},
      {"fail of an unknown htlc", [](ChannelPair&) {}, [](Channel& a) { a.receive_fail_htlc(3, Bytes{1}); },
       "peer failed htlc 3 that we never offered"},
      {"fail after fulfil", [](ChannelPair& p) { testing::settle(*p.bob, *p.alice, 0, 7); },
       [](Channel& a) { a.receive_fail_htlc(0, Bytes{1}); }, "peer failed htlc 0 that was already removed"},
      {"fail after fail, both committed",
       [](ChannelPair& p) {
         // The failure is committed on both sides first, so the HTLC is gone from the current
         // commitments. The log still has to know the id, as otherwise this would be reported as
         // an HTLC that we never offered.
         testing::fail(*p.bob, *p.alice, 0);
         testing::commit_both_ways(*p.bob, *p.alice);
       },
       [](Channel& a) { a.receive_fail_htlc(0, Bytes{1}); }, "peer failed htlc 0 that was already removed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelPair p = pair_with_committed_htlc();
    c.prepare(p);
    const std::string before = record_text(*p.alice);
    // The same call is made twice, first for the exception type and then for the text. That works
    // only because a refused message changes nothing, so the second attempt meets the same state.
    EXPECT_THROW(c.act(*p.alice), RemoteMisbehaving);
    EXPECT_EQ(text_of([&] { c.act(*p.alice); }), c.text);
    EXPECT_EQ(record_text(*p.alice), before);
  }
}

// The same mistakes made by our own side raise logic_error instead of RemoteMisbehaving, so a
// caller does not blame the peer for them. Bob is the one acting, as the receiver of an HTLC is
// the one who removes it.
TEST(LnChannelPeerInput, OurOwnBadRemovalsAreInternalErrorsThatChangeNothing) {
  ChannelPair p = pair_with_committed_htlc();
  const std::string before = record_text(*p.bob);
  EXPECT_THROW(p.bob->settle_htlc(preimage_of(8), 0), std::logic_error);
  EXPECT_THROW(p.bob->settle_htlc(preimage_of(7), 4), std::logic_error);
  EXPECT_THROW(p.bob->fail_htlc(4), std::logic_error);
  EXPECT_EQ(record_text(*p.bob), before);
  // The right preimage works after the refused attempts. From then on a second settlement or a
  // failure is refused, even though nothing has been signed since.
  p.bob->settle_htlc(preimage_of(7), 0);
  const std::string settled = record_text(*p.bob);
  EXPECT_THROW(p.bob->settle_htlc(preimage_of(7), 0), std::logic_error);
  EXPECT_THROW(p.bob->fail_htlc(0), std::logic_error);
  EXPECT_EQ(record_text(*p.bob), settled);
}

TEST(LnChannelPeerInput, RefusedHtlcFromThePeerIsMisbehaviour) {
  ChannelPair p = make_channel_pair();
  EXPECT_EQ(text_of([&] { p.alice->receive_htlc(make_htlc(0, 1)); }), "HTLC value must be positive");
  EXPECT_THROW(p.alice->receive_htlc(make_htlc(0, 1)), RemoteMisbehaving);
  // The first HTLC from a peer must have id 0. Ids may not skip, so 3 is refused although it has
  // not been used.
  const UpdateAddHtlc wrong_id = make_htlc(1000, 1).with_htlc_id(3);
  EXPECT_EQ(text_of([&] { p.alice->receive_htlc(wrong_id); }), "unexpected remote htlc_id. next should be 0 but got 3");
  EXPECT_TRUE(p.alice->hm().htlcs_by_direction(LOCAL, RECEIVED, p.alice->get_next_ctn(LOCAL)).empty());
}

TEST(LnChannelPeerInput, BadRevocationsAreRefusedAndChangeNothing) {
  ChannelPair p = pair_with_committed_htlc();
  // Nothing has changed since the last commitment, but signing a new one gives Bob an old
  // commitment to revoke. The call below then yields a genuine message from which the bad ones are
  // made.
  testing::send_commitment(*p.alice, *p.bob);
  const RevokeAndAck good = p.bob->revoke_current_commitment();
  RevokeAndAck wrong_secret = good;
  wrong_secret.per_commitment_secret[0] ^= 0x01;
  RevokeAndAck short_secret = good;
  short_secret.per_commitment_secret.resize(31);
  RevokeAndAck bad_point = good;
  // A compressed public key begins with 02 or 03, so 33 bytes of 05 have the right length and yet
  // are no point. The secret in this message is the good one, so the refusal concerns the point
  // alone.
  bad_point.next_per_commitment_point = Bytes(33, 0x05);
  const std::string before = record_text(*p.alice);
  EXPECT_EQ(text_of([&] { p.alice->receive_revocation(wrong_secret); }), "revoked secret not for current point");
  EXPECT_EQ(text_of([&] { p.alice->receive_revocation(short_secret); }), "revoked secret not for current point");
  EXPECT_EQ(text_of([&] { p.alice->receive_revocation(bad_point); }), "invalid next per-commitment point");
  EXPECT_THROW(p.alice->receive_revocation(wrong_secret), RemoteMisbehaving);
  // Compared after all the bad messages together. The good message must still be accepted below,
  // which it could not be if one of them had moved the numbering or stored a secret.
  EXPECT_EQ(record_text(*p.alice), before);
  p.alice->receive_revocation(good);
  EXPECT_EQ(p.alice->get_oldest_unrevoked_ctn(REMOTE), p.bob->get_oldest_unrevoked_ctn(LOCAL));
}

TEST(LnChannelPeerInput, OneHtlcSignatureTooFewIsRefused) {
  ChannelPair p = make_channel_pair();
  testing::send_htlc(*p.alice, *p.bob, make_htlc(10'000'000, 1));
  const auto [sig, htlc_sigs] = p.alice->sign_next_commitment();
  ASSERT_EQ(htlc_sigs.size(), 1u);
  const std::string before = record_text(*p.bob);
  // The commitment signature is the good one, so it is the count that is refused. The last line
  // then takes the same signature with its HTLC signature, which shows that the refusal used
  // nothing up.
  EXPECT_EQ(text_of([&] { p.bob->receive_new_commitment(sig, {}); }), "htlc sigs failure. recv 0 sigs, expected 1");
  EXPECT_EQ(record_text(*p.bob), before);
  p.bob->receive_new_commitment(sig, htlc_sigs);
}

TEST(LnChannelPeerInput, RemoteCtnTooFarInFuture) {
  ChannelPair p = make_channel_pair();
  const std::int64_t oldest = p.alice->get_oldest_unrevoked_ctn(REMOTE);
  // The peer reveals a secret only when it revokes, so for its current and next commitment we have
  // the point but no secret. Two ahead not even the point is known, which is the offset of 2 in
  // the error below.
  EXPECT_FALSE(p.alice->get_secret_and_point(REMOTE, oldest).first);
  EXPECT_FALSE(p.alice->get_secret_and_point(REMOTE, oldest + 1).first);
  EXPECT_EQ(p.alice->get_secret_and_point(REMOTE, oldest + 1).second, p.bob->get_secret_and_point(LOCAL, oldest + 1).second);
  EXPECT_THROW(p.alice->get_secret_and_point(REMOTE, oldest + 2), RemoteCtnTooFarInFuture);
  EXPECT_EQ(text_of([&] { p.alice->get_secret_and_point(REMOTE, oldest + 2); }), "offset: 2");
  // A revoked commitment's secret is the one the peer revealed.
  testing::commit_both_ways(*p.alice, *p.bob);
  // The exchange above made Bob revoke the commitment that was the oldest before. Alice now
  // returns its secret, and it must equal the one that Bob derives for himself.
  EXPECT_EQ(p.alice->get_secret_and_point(REMOTE, oldest).first, p.bob->get_secret_and_point(LOCAL, oldest).first);
}

// Revoking needs the peer's valid signature of the commitment that replaces
// the revoked one.  The signature checked on receipt is not checked again;
// one the channel did not check itself (changed in the record since, or
// loaded from it) still is.
TEST(LnChannelPeerInput, RevokingChecksASignatureNotCheckedOnReceipt) {
  ChannelPair p = make_channel_pair();
  testing::send_htlc(*p.bob, *p.alice, make_htlc(20'000'000, 9));
  testing::send_commitment(*p.bob, *p.alice);
  const Bytes good = p.alice->local_config().current_commitment_signature().value();
  // Writes the signature straight into the record, past the channel, so the stored value is no
  // longer the one that was checked on receipt.
  const auto set_sig = [&](const Bytes& sig) {
    p.alice->storage()->get_as<LocalConfig>("local_config")->set_current_commitment_signature(sig);
  };
  Bytes bad = good;
  bad[40] ^= 0x01;
  set_sig(bad);
  const std::string before = record_text(*p.alice);
  EXPECT_EQ(text_of([&] { p.alice->revoke_current_commitment(); }), "refusing to revoke as remote sig does not fit");
  // The refusal has to come before anything is written. Had the old commitment been given up
  // first, we would be left with a replacement that cannot be broadcast.
  EXPECT_EQ(record_text(*p.alice), before);
  // The same bad signature in a channel loaded from the record.
  auto copy = testing::reopen_from_json(*p.alice);
  EXPECT_EQ(text_of([&] { copy.chan->revoke_current_commitment(); }), "refusing to revoke as remote sig does not fit");
  // The right one, loaded from the record, is checked and taken.
  set_sig(good);
  auto good_copy = testing::reopen_from_json(*p.alice);
  // Bob takes the message, which shows that the loaded copy revoked with the right secret and next
  // point and did not merely pass its own check.
  p.bob->receive_revocation(good_copy.chan->revoke_current_commitment());
  EXPECT_EQ(good_copy.chan->get_oldest_unrevoked_ctn(LOCAL), p.bob->get_oldest_unrevoked_ctn(REMOTE));
}

// ---------------------------------------------------------------------------
// Failure reasons

TEST(LnChannelFailReasons, ReasonsSurviveARestartBeforeTheRevocation) {
  // The same failure ends in one of two places. For our own payment the worker is told through
  // payment_failed; for a forwarded HTLC the reason waits until it is taken with
  // pop_fail_htlc_reason.
  for (const bool with_payment_record : {false, true}) {
    SCOPED_TRACE(with_payment_record ? "our payment" : "a forwarded HTLC");
    FakeWorker worker;
    ChannelPair p = pair_with_committed_htlc();
    const Bytes hash = sha256(preimage_of(7));
    if (with_payment_record) worker.statuses[hash] = PR_INFLIGHT;
    const auto message = std::make_shared<const OnionRoutingFailureMessage>(std::uint16_t{0x400f}, Bytes{1, 2, 3});
    p.bob->fail_htlc(0);
    p.alice->receive_fail_htlc(0, Bytes{0xaa, 0xbb}, message);
    // The failure has been received but could still be missing from a valid commitment. An
    // upstream HTLC must not be failed on the strength of it, so no reason is given out yet.
    EXPECT_FALSE(p.alice->pop_fail_htlc_reason(0).has_value());  // no outcome yet

    // The wallet is closed and opened again before the peer revokes.
    testing::ReopenedChannel copy = testing::reopen_from_json(*p.alice);
    copy.chan->set_lnworker(&worker);
    // Four messages make the removal final: Bob signs for Alice, she revokes, she signs for Bob
    // and he revokes. The outcome is due only after the last, when no unrevoked commitment holds
    // the HTLC.
    testing::send_commitment(*p.bob, *copy.chan);
    testing::send_revocation(*copy.chan, *p.bob);
    testing::send_commitment(*copy.chan, *p.bob);
    testing::send_revocation(*p.bob, *copy.chan);
    // The reason was stored only to survive a restart, so it leaves the record once the outcome
    // has been handed on.
    EXPECT_FALSE(copy.chan->storage()->get_dict("receive_fail_reasons")->contains(0));

    if (with_payment_record) {
      ASSERT_EQ(worker.failed.size(), 1u);
      EXPECT_EQ(worker.failed[0].hash, hash);
      EXPECT_EQ(worker.failed[0].error_bytes, (Bytes{0xaa, 0xbb}));
      ASSERT_TRUE(worker.failed[0].message);
      EXPECT_EQ(*worker.failed[0].message, *message);
      // The worker has been told already, so nothing may be left to take here. Otherwise the same
      // failure would be handled twice.
      EXPECT_FALSE(copy.chan->pop_fail_htlc_reason(0).has_value());
    } else {
      EXPECT_TRUE(worker.failed.empty());
      const auto reason = copy.chan->pop_fail_htlc_reason(0);
      ASSERT_TRUE(reason.has_value());
      EXPECT_EQ(reason->error_bytes, (Bytes{0xaa, 0xbb}));
      ASSERT_TRUE(reason->failure_message);
      EXPECT_EQ(*reason->failure_message, *message);
      EXPECT_FALSE(copy.chan->pop_fail_htlc_reason(0).has_value());  // taken
    }
  }
}

TEST(LnChannelFailReasons, FailedWithoutReasonIsNotNoOutcome) {
  ChannelPair p = pair_with_committed_htlc();
  EXPECT_FALSE(p.alice->pop_fail_htlc_reason(0).has_value());
  p.bob->fail_htlc(0);
  // The peer's failure carries neither error bytes nor a decoded message. The HTLC has failed all
  // the same, and the caller must be able to see that.
  p.alice->receive_fail_htlc(0, std::nullopt, nullptr);
  testing::commit_both_ways(*p.bob, *p.alice);
  const auto reason = p.alice->pop_fail_htlc_reason(0);
  // An outcome with two empty fields differs from no outcome at all, which was the answer at the
  // start. Whoever waits for the HTLC acts on the first and goes on waiting on the second.
  ASSERT_TRUE(reason.has_value());
  EXPECT_FALSE(reason->error_bytes.has_value());
  EXPECT_FALSE(reason->failure_message);
}

// ---------------------------------------------------------------------------
// Our channel_update

TEST(LnChannelGossip, OurUpdateIsSignedAndMadeAnewWhenADayOldOrChanged) {
  FakeWorker worker;
  ChannelPair p = make_channel_pair();
  std::int64_t now = 1'700'000'000;
  // The clock reads the variable by reference, so the test moves time simply by changing it.
  p.alice->set_clock([&] { return now; });
  EXPECT_EQ(text_of([&] { p.alice->get_outgoing_gossip_channel_update(); }), "lnworker not set for channel!");
  EXPECT_EQ(text_of([&] { p.alice->get_local_pubkey(); }), "lnworker not set for channel!");
  p.alice->set_lnworker(&worker);

  const auto decode = [](const Bytes& raw) { return decode_msg(raw).second; };
  const Bytes first = p.alice->get_outgoing_gossip_channel_update();
  const json f = decode(first);
  EXPECT_EQ(f["timestamp"].get<std::int64_t>(), now);
  EXPECT_EQ(bytes_of_json(f["chain_hash"]), net().rev_genesis_bytes());
  EXPECT_EQ(f["cltv_expiry_delta"].get<int>(), 576);
  EXPECT_EQ(f["fee_base_msat"].get<int>(), 1000);
  EXPECT_EQ(f["fee_proportional_millionths"].get<int>(), 1);
  EXPECT_EQ(f["htlc_maximum_msat"].get<std::int64_t>(), std::min<std::int64_t>(10'000'000'000, 10'000'000'000));
  // The lowest bit of the flags tells which end of the channel sent the update: 0 for the node
  // whose id sorts first, otherwise 1. The expected value is worked out because the ids are
  // derived from hashed strings.
  const std::uint8_t expected_flags = worker.node_pubkey() < p.alice->node_id() ? 0 : 1;
  EXPECT_EQ(bytes_of_json(f["channel_flags"]), Bytes{expected_flags});
  // The signature covers all that follows it. The message starts with a 2 byte type and the 64
  // byte signature, hence the offset of 66.
  EXPECT_TRUE(verify_signature(worker.node_pubkey(), bytes_of_json(f["signature"]),
                               sha256d(ByteSpan(first).subspan(66))));

  // One second short of a day, the stored update is returned byte for byte. The next second makes
  // it 86400 seconds old, and a new one with the current time is signed.
  now += 86399;
  EXPECT_EQ(p.alice->get_outgoing_gossip_channel_update(), first);
  now += 1;
  const Bytes second = p.alice->get_outgoing_gossip_channel_update();
  EXPECT_NE(second, first);
  EXPECT_EQ(decode(second)["timestamp"].get<std::int64_t>(), now);
  EXPECT_EQ(p.alice->get_outgoing_gossip_channel_update(), second);

  // A changed policy gives a new update at once, newer than the last.
  p.alice_record->get_as<RemoteConfig>("remote_config")->set_htlc_minimum_msat(5000);
  const Bytes third = p.alice->get_outgoing_gossip_channel_update();
  const json t = decode(third);
  EXPECT_EQ(t["htlc_minimum_msat"].get<std::int64_t>(), 5000);
  // The clock has not moved since the second update, yet the timestamp must grow, as nodes ignore
  // an update that is not newer than the one they have. Using the current time alone would give
  // two equal timestamps.
  EXPECT_GT(t["timestamp"].get<std::int64_t>(), decode(second)["timestamp"].get<std::int64_t>());
}

// ---------------------------------------------------------------------------
// Limits

TEST(LnChannelLimits, FundedChannelRefusesHtlcs) {
  ChannelPairOptions o;
  o.state = ChannelState::FUNDED;
  ChannelPair p = make_channel_pair(o);
  EXPECT_EQ(text_of([&] { p.alice->add_htlc(make_htlc(1000, 1)); }), "Channel not open");
  EXPECT_EQ(text_of([&] { p.alice->receive_htlc(make_htlc(1000, 1)); }), "Channel not open");
  EXPECT_THROW(p.alice->receive_htlc(make_htlc(1000, 1)), RemoteMisbehaving);
  // The query answers false where the two calls above raise, so a route search can ask without
  // catching anything.
  EXPECT_FALSE(p.alice->can_pay(1000));
}

// Chooses each amount so that a particular rule is the first to object. The messages then show the
// order of the checks as well as their wording.
TEST(LnChannelLimits, AddChecksInOrder) {
  ChannelPairOptions o;
  o.max_accepted_htlcs = 5;
  o.htlc_minimum_msat = 1000;
  o.max_htlc_value_in_flight_msat = 1'500'500;
  ChannelPair p = make_channel_pair(o);
  Channel& a = *p.alice;
  EXPECT_EQ(text_of([&] { a._assert_can_add_htlc(LOCAL, 0); }), "HTLC value must be positive");
  EXPECT_EQ(text_of([&] { a._assert_can_add_htlc(LOCAL, 999); }), "HTLC value too small: 999 msat");
  // 4294967296 is one msat over the maximum for one HTLC. It also exceeds the in-flight limit of
  // 1,500,500 msat, so this message shows that the protocol maximum is checked before that sum.
  EXPECT_EQ(text_of([&] { a._assert_can_add_htlc(LOCAL, 4294967296); }),
            "HTLC value over protocol maximum: 4294967296 > 4294967295 msat");
  EXPECT_EQ(text_of([&] { a._assert_can_add_htlc(LOCAL, 1'600'000); }),
            "HTLC value sum (sum of pending htlcs: 0.0 sat plus new htlc: 1600.0 sat) would exceed max allowed: 1500.5 sat");
  EXPECT_NO_THROW(a._assert_can_add_htlc(LOCAL, 0, true));
  // Five HTLCs of 1000 msat reach the limit on their number, while their sum of 5000 msat stays
  // far below the in-flight limit. The sixth is thus refused for the count alone, by the sender
  // and by the receiver.
  for (int i = 0; i < 5; ++i) testing::send_htlc(a, *p.bob, make_htlc(1000, static_cast<std::uint64_t>(i)));
  EXPECT_EQ(text_of([&] { a._assert_can_add_htlc(LOCAL, 1000); }), "Too many HTLCs already in channel");
  EXPECT_EQ(text_of([&] { p.bob->receive_htlc(make_htlc(1000, 9)); }), "Too many HTLCs already in channel");
  // The channel still holds its five HTLCs, but now the connection is what the error names. The
  // state of the channel is therefore checked before the number of HTLCs.
  p.alice->set_peer_state(PeerState::DISCONNECTED);
  EXPECT_EQ(text_of([&] { a._assert_can_add_htlc(LOCAL, 1000); }), "Channel cannot send ctx updates");
  ChannelPairOptions small;
  // A smaller channel is needed for the balance check. Alice has at most 2,000,000,000 msat here,
  // so one msat more than she can send is still below the protocol maximum, which would otherwise
  // object first.
  small.funding_sat = 4'000'000;
  small.alice_msat = 2'000'000'000;
  ChannelPair q = make_channel_pair(small);
  const std::int64_t big = q.bob->available_to_spend(REMOTE) + 1;
  EXPECT_EQ(text_of([&] { q.bob->_assert_can_add_htlc(REMOTE, big); }),
            "Not enough balance. can send: " + std::to_string(big - 1) + ", tried: " + std::to_string(big));
}

TEST(LnChannelLimits, InitiatorKeepsAFeeSpikeBuffer) {
  ChannelPair p = make_channel_pair();
  Channel& a = *p.alice;
  const std::int64_t f = a.get_next_feerate(REMOTE);
  // The buffer is the fee of a commitment with two HTLCs at twice the current rate. It keeps the
  // initiator able to pay for the commitment when the rate rises or another HTLC arrives, since
  // otherwise the channel could get stuck.
  const std::int64_t spike = calc_fees_for_commitment_tx(2, 2 * f, true, false).at(LOCAL);
  // Of her 5,000,000,000 msat Alice sets aside the reserve of 100,000,000, the buffer, and the fee
  // for the output of the HTLC she is about to add.
  const std::int64_t expected = 5'000'000'000 - 100'000'000 - spike - fee_for_htlc_output(f);
  EXPECT_EQ(a.available_to_spend(LOCAL), expected);
  EXPECT_LT(a.available_to_spend(LOCAL),
            5'000'000'000 - 100'000'000 - calc_fees_for_commitment_tx(0, f, true, false).at(LOCAL));
  // The fundee pays no fee.
  EXPECT_EQ(p.bob->available_to_spend(LOCAL), 5'000'000'000 - 100'000'000);

  ChannelPairOptions poor;
  poor.alice_msat = 50'000'000;  // below the 100000 sat reserve
  ChannelPair q = make_channel_pair(poor);
  // A balance below the reserve gives 0 and not a negative amount, and Bob's view of Alice agrees.
  EXPECT_EQ(q.alice->available_to_spend(LOCAL), 0);
  EXPECT_EQ(q.bob->available_to_spend(REMOTE), 0);
}

TEST(LnChannelLimits, HtlcBelowTheTrimThresholdGetsNoOutput) {
  ChannelPair p = make_channel_pair();
  const std::int64_t f = p.alice->get_next_feerate(REMOTE);
  const std::int64_t threshold_sat = received_htlc_trim_threshold_sat(546, f);  // in bob's commitment
  // This is (threshold - 1) sat and 999 msat, one msat short of the threshold, and it gets no
  // output. The next one lies exactly on the threshold and is kept, so the comparison is on whole
  // satoshis and includes the bound.
  testing::send_htlc(*p.alice, *p.bob, make_htlc((threshold_sat - 1) * 1000 + 999, 1));
  testing::send_htlc(*p.alice, *p.bob, make_htlc(threshold_sat * 1000, 2));
  const std::int64_t ctn = p.bob->get_next_ctn(LOCAL);
  const auto included = p.bob->included_htlcs(LOCAL, RECEIVED, ctn);
  ASSERT_EQ(included.size(), 1u);
  EXPECT_EQ(included[0].amount_msat(), threshold_sat * 1000);
  testing::commit_both_ways(*p.alice, *p.bob);
  const PartialTransaction ctx = p.bob->get_latest_commitment(LOCAL);
  EXPECT_EQ(ctx.outputs().size(), 3u);  // to_local, to_remote, one HTLC
  // Only one HTLC counts for the fee, as the trimmed one adds no weight to the transaction. The
  // initiator is the remote side from Bob's point of view.
  const std::int64_t fee = calc_fees_for_commitment_tx(1, f, false).at(REMOTE);
  std::int64_t alice_out = 0;
  for (const auto& o : ctx.outputs())
    if (o.scriptpubkey.size() == 22) alice_out = o.value.sats();
  // Both HTLCs are taken off Alice's balance, also the one without an output. The sum is made in
  // msat and rounded down to whole satoshis once at the end.
  EXPECT_EQ(alice_out, (5'000'000'000 - fee - (threshold_sat - 1) * 1000 - 999 - threshold_sat * 1000) / 1000);
  // Under the dust assumption the bound is the threshold less one msat.
  EXPECT_EQ(p.alice->get_next_fee(REMOTE) + ctx.output_value(), 10'000'000);
}

TEST(LnChannelLimits, UpdateFeeChecks) {
  ChannelPair p = make_channel_pair();
  // Only the initiator pays the fee and may change it. The flag says who sends the update, so it
  // is wrong for Bob to send one and equally wrong for Alice to accept one.
  EXPECT_EQ(text_of([&] { p.bob->update_fee(3000, true); }), "Cannot update_fee: wrong initiator. us: True");
  EXPECT_EQ(text_of([&] { p.alice->update_fee(3000, false); }), "Cannot update_fee: wrong initiator. us: False");
  // The amount at the end depends on the fee calculation, so the comparison stops after the minus
  // sign, which shows that the balance would go below the reserve.
  EXPECT_EQ(text_of([&] { p.alice->update_fee(100'000'000, true); })
                .rfind("Cannot update_fee. 1 tried to update fee but they cannot afford it. Their balance would go below reserve: -", 0),
            0u);
  // The two calls are the two ends of one message. The new rate is only pending at first and
  // reaches the oldest unrevoked commitments once both sides have signed and revoked.
  p.alice->update_fee(3000, true);
  p.bob->update_fee(3000, false);
  EXPECT_TRUE(p.alice->has_pending_changes(REMOTE));
  testing::commit_both_ways(*p.alice, *p.bob);
  EXPECT_EQ(p.alice->get_oldest_unrevoked_feerate(LOCAL), 3000);
  EXPECT_EQ(p.bob->get_oldest_unrevoked_feerate(REMOTE), 3000);
  EXPECT_FALSE(p.alice->has_pending_changes(REMOTE));
}

// ---------------------------------------------------------------------------
// Closing decisions

TEST(LnChannelClosing, ExpiringReceivedHtlcsWithReleasedPreimages) {
  // One HTLC of 300,000,000 msat is too little to justify closing the channel, while two with
  // 600,000,000 msat together are enough. The count is what decides the result at the same height.
  for (const int count : {1, 2}) {
    SCOPED_TRACE(count);
    ChannelPair p = make_channel_pair();
    for (int i = 0; i < count; ++i)
      testing::send_htlc(*p.bob, *p.alice, make_htlc(300'000'000, static_cast<std::uint64_t>(i), 1000));
    testing::commit_both_ways(*p.bob, *p.alice);
    // Only Alice's channel settles, and Bob does not get the message. She has released the
    // preimages while his commitment still holds the HTLCs, so she must claim them on chain before
    // they expire.
    for (int i = 0; i < count; ++i) p.alice->settle_htlc(preimage_of(static_cast<std::uint64_t>(i)), i);
    EXPECT_FALSE(p.alice->should_be_closed_due_to_expiring_htlcs(1000 - 289));
    // The HTLCs expire at height 1000 and the margin is 288 blocks. At height 711 there is still
    // time; at 712 the channel has to be closed if enough is at stake.
    EXPECT_EQ(p.alice->should_be_closed_due_to_expiring_htlcs(1000 - 288), count == 2);
  }
}

TEST(LnChannelClosing, ExpiredOfferedHtlcs) {
  ChannelPair p = make_channel_pair();
  testing::send_htlc(*p.alice, *p.bob, make_htlc(600'000'000, 1, 1000));
  testing::commit_both_ways(*p.alice, *p.bob);
  // An HTLC that we offered is judged by the expiry itself, without the margin used for received
  // ones. At height 1000 the peer still has a chance to remove it; one block later we have to take
  // it back on chain.
  EXPECT_FALSE(p.alice->should_be_closed_due_to_expiring_htlcs(1000));
  EXPECT_TRUE(p.alice->should_be_closed_due_to_expiring_htlcs(1001));
}

TEST(LnChannelClosing, ClosingTransactionAndForceClose) {
  ChannelPair p = make_channel_pair();
  const Bytes ours = p2wpkh_output_script(privkey_to_pubkey(sha256(std::string("a"))));
  const Bytes theirs = p2wpkh_output_script(privkey_to_pubkey(sha256(std::string("b"))));
  const auto [sig, tx] = p.alice->make_closing_tx(ours, theirs, 1000);
  EXPECT_EQ(tx.outputs().size(), 2u);
  // The signature is checked against our funding key and the sighash of the only input, just as
  // the peer would check it.
  EXPECT_TRUE(verify_signature(keypair_pubkey(p.alice->local_config().multisig_key()), sig, sha256d(tx.serialize_preimage_bytes(0))));
  EXPECT_EQ(tx.output_value(), 10'000'000 - 1000);
  // Both sides build the same closing transaction.
  const auto [bob_sig, bob_tx] = p.bob->make_closing_tx(theirs, ours, 1000);
  EXPECT_EQ(bob_tx.txid(), tx.txid());
  // The last argument leaves out the peer's output. Its amount is not added to ours: we still get
  // 5,000,000 - 1000 sat, as the initiator who pays the fee.
  const auto [sig2, dropped] = p.alice->make_closing_tx(ours, theirs, 1000, true);
  ASSERT_EQ(dropped.outputs().size(), 1u);
  EXPECT_EQ(dropped.outputs()[0].scriptpubkey, ours);
  EXPECT_EQ(dropped.outputs()[0].value.sats(), 5'000'000 - 1000);

  const PartialTransaction fc = p.alice->force_close_tx();
  EXPECT_TRUE(fc.is_complete());
  EXPECT_EQ(fc.txid(), p.alice->get_latest_commitment(LOCAL).txid());
  // Bob must recognise the transaction that Alice would broadcast, as he can find his outputs in
  // it only if he can rebuild the same commitment.
  EXPECT_EQ(fc.txid(), p.bob->get_latest_commitment(REMOTE).txid());
}

TEST(LnChannelClosing, FundingTransactionChecks) {
  FakeWorker worker;
  ChannelPair p = make_channel_pair();
  p.alice->set_lnworker(&worker);
  TxMinedInfo deep;
  deep.height = 100;
  // Three confirmations are enough for this channel and two are not. Depth alone does not suffice,
  // however: the transaction must also be known and pay the right amount to the funding address.
  deep.conf = 3;
  TxMinedInfo shallow = deep;
  shallow.conf = 2;
  EXPECT_FALSE(p.alice->is_funding_tx_mined(shallow));
  EXPECT_FALSE(p.alice->is_funding_tx_mined(deep));  // not in the watcher's store
  const std::string txid = p.alice->funding_outpoint().txid();
  const auto make_tx = [&](std::int64_t value) {
    PartialTransaction tx;
    tx.add_outputs({PartialTxOutput::from_address_and_value(p.alice->get_funding_address(), value)});
    return std::make_shared<Transaction>(tx);
  };
  // One satoshi short of the 10,000,000 agreed. The commitments are built on the full amount, and
  // signatures of segwit inputs cover it, so they would not be valid for this output.
  worker.watched[txid] = make_tx(9'999'999);
  EXPECT_FALSE(p.alice->is_funding_tx_mined(deep));
  worker.watched[txid] = make_tx(10'000'000);
  EXPECT_TRUE(p.alice->is_funding_tx_mined(deep));
}

TEST(LnChannelClosing, PreimageFoundOnChainIsSavedAndReported) {
  FakeWorker worker;
  ChannelPair p = pair_with_committed_htlc();
  p.alice->set_lnworker(&worker);
  const Bytes hash = sha256(preimage_of(7));
  worker.statuses[hash] = PR_INFLIGHT;
  TxInput txin(TxOutpoint(Bytes(32, 1), 0));
  // The witness has the shape of an HTLC success transaction: an empty element for CHECKMULTISIG,
  // two signatures, the preimage and the script. The signatures and the script are mere filler, so
  // the preimage is recognised without verifying them.
  txin.witness = construct_witness_bytes({Bytes{}, Bytes(71, 1), Bytes(71, 2), preimage_of(7), Bytes(100, 3)});
  p.alice->extract_preimage_from_htlc_txin(txin);
  EXPECT_EQ(worker.preimages.at(hash), preimage_of(7));
  // The payment was in flight, so finding its preimage on chain also proves that it arrived, and
  // the worker is told so once.
  ASSERT_EQ(worker.sent.size(), 1u);
  EXPECT_EQ(worker.sent[0], hash);
  // An unrelated witness is ignored.
  TxInput other(TxOutpoint(Bytes(32, 1), 1));
  // This is the shorter form with which the preimage is used to spend an output directly. Number
  // 99 belongs to no HTLC of this channel, so nothing more may be saved.
  other.witness = construct_witness_bytes({Bytes(71, 1), preimage_of(99), Bytes(10, 3)});
  p.alice->extract_preimage_from_htlc_txin(other);
  EXPECT_EQ(worker.preimages.size(), 1u);
}

TEST(LnChannelClosing, RevokedPeerCommitmentIsPunishable) {
  ChannelPair p = pair_with_committed_htlc(50'000'000);
  // A second round replaces the commitments that hold the HTLC, and the first ones are revoked in
  // the course of it. Without it Bob's commitment with the HTLC would still be the valid one.
  testing::commit_both_ways(*p.alice, *p.bob);
  // Bob's commitment 1 (with the HTLC) is revoked now: alice holds its secret.
  const std::int64_t revoked = p.alice->get_oldest_unrevoked_ctn(REMOTE) - 1;
  ASSERT_GE(revoked, 1);
  const auto [secret, ctx] = p.alice->get_secret_and_commitment(REMOTE, revoked);
  ASSERT_TRUE(secret.has_value());
  EXPECT_EQ(ctx.txid(), p.bob->get_commitment(LOCAL, revoked).txid());
  const auto txs = p.alice->create_sweeptxs(revoked);
  EXPECT_FALSE(txs.empty());
  int spending_ctx = 0;
  for (const auto& tx : txs) {
    EXPECT_TRUE(tx.is_complete());
    // Counted apart because some of the transactions have other inputs. At least one must take an
    // output of the revoked commitment itself.
    if (tx.inputs()[0].prevout.txid_hex() == *ctx.txid()) ++spending_ctx;  // the rest spend its HTLC transactions
  }
  EXPECT_GE(spending_ctx, 1);
  // Alice recognises it on chain and plans its sweeps.
  EXPECT_FALSE(p.alice->sweep_ctx(ctx).empty());
}

// Moves a channel from OPEN to `state` along allowed transitions.
void move_to(Channel& chan, ChannelState state) {
  using CS = ChannelState;
  // The state machine refuses jumps, so the intermediate states are passed in turn. CLOSED and
  // REDEEMED are reached by way of a force close.
  std::vector<CS> path;
  switch (state) {
    case CS::SHUTDOWN: path = {CS::SHUTDOWN}; break;
    case CS::CLOSING: path = {CS::SHUTDOWN, CS::CLOSING}; break;
    case CS::FORCE_CLOSING: path = {CS::FORCE_CLOSING}; break;
    case CS::CLOSED: path = {CS::FORCE_CLOSING, CS::CLOSED}; break;
    case CS::REDEEMED: path = {CS::FORCE_CLOSING, CS::CLOSED, CS::REDEEMED}; break;
    default: break;
  }
  for (const CS s : path) chan.set_state(s);
  ASSERT_EQ(chan.get_state(), state);
}

// Once a closing transaction may be on chain (from CLOSING on, above all
// once our own commitment is broadcast) no update, signature or revocation
// of ours changes the channel: a new commitment would come with the
// revocation of the one out there.  SHUTDOWN still settles and fails.
TEST(LnChannelClosing, NothingChangesTheCommitmentsOnceAClosingTransactionMayBeOut) {
  struct Flow {
    const char* name;
    // Run while OPEN; what the flow then needs.
    std::function<void(ChannelPair&)> prepare;
    bool on_bob;  // the receiver of alice's committed HTLC 0 acts, else alice
    std::function<void(ChannelPair&)> act;
    bool in_shutdown;  // allowed in SHUTDOWN
  };
  // Handed from the prepare step of one flow to its act step. It is declared before the flows, as
  // their functions refer to it, and is filled again for each fresh pair.
  std::optional<std::pair<Bytes, std::vector<Bytes>>> signed_for_bob;
  const std::vector<Flow> flows = {
      {"add an htlc", [](ChannelPair&) {}, false, [](ChannelPair& p) { p.alice->add_htlc(make_htlc(1'000'000, 30)); },
       false},
      {"fulfil", [](ChannelPair&) {}, true, [](ChannelPair& p) { p.bob->settle_htlc(preimage_of(7), 0); }, true},
      {"fail", [](ChannelPair&) {}, true, [](ChannelPair& p) { p.bob->fail_htlc(0); }, true},
      {"update the fee", [](ChannelPair&) {}, false, [](ChannelPair& p) { p.alice->update_fee(3000, true); }, true},
      {"sign the peer's next commitment", [](ChannelPair& p) { p.alice->update_fee(3000, true); }, false,
       [](ChannelPair& p) { (void)p.alice->sign_next_commitment(); }, true},
      {"accept a new commitment",
       [&](ChannelPair& p) {
         // Alice needs a change to sign for, which the settlement provides. Her signature is made
         // while all is still open, so only its acceptance falls into the state under test.
         testing::settle(*p.bob, *p.alice, 0, 7);
         signed_for_bob = p.alice->sign_next_commitment();
       },
       true, [&](ChannelPair& p) { p.bob->receive_new_commitment(signed_for_bob->first, signed_for_bob->second); },
       true},
      {"revoke the current commitment",
       [](ChannelPair& p) {
         testing::settle(*p.bob, *p.alice, 0, 7);
         testing::send_commitment(*p.alice, *p.bob);
       },
       true, [](ChannelPair& p) { (void)p.bob->revoke_current_commitment(); }, true},
  };
  using CS = ChannelState;
  for (const CS state : {CS::SHUTDOWN, CS::CLOSING, CS::FORCE_CLOSING, CS::CLOSED, CS::REDEEMED}) {
    for (const Flow& f : flows) {
      SCOPED_TRACE(channel_state_name(state) + ": " + f.name);
      ChannelPair p = pair_with_committed_htlc();
      f.prepare(p);
      // Only the side that acts is moved to the new state. The other stays open, so any refusal
      // comes from the actor's own state.
      Channel& actor = f.on_bob ? *p.bob : *p.alice;
      move_to(actor, state);
      EXPECT_EQ(actor.can_change_commitments(), state == CS::SHUTDOWN);
      EXPECT_EQ(actor.can_send_ctx_updates(), state == CS::SHUTDOWN);
      const std::string before = record_text(actor);
      const std::string error = text_of([&] { f.act(p); });
      if (state == CS::SHUTDOWN && f.in_shutdown) {
        EXPECT_EQ(error, "(nothing raised)");
        // The record must really change, as a call that did nothing would also raise nothing.
        EXPECT_NE(record_text(actor), before);
        continue;
      }
      EXPECT_NE(error, "(nothing raised)");
      EXPECT_EQ(record_text(actor), before);
    }
  }
}

// The switch fails an incoming HTLC back once its outgoing HTLC cannot be
// paid any more: at once when no commitment ever held it and the channel
// will sign no more; when it was committed, only once the mined closing
// commitment lacks it (or trimmed it) at the required depth.
TEST(LnChannelClosing, OfferedHtlcMissingOnChainIsDecidedOnlyWhenCertain) {
  using R = Channel::OfferedHtlcOnChain;
  // With these values the block at height 500 counts as the first confirmation: height 504 gives
  // five confirmations and 505 gives the required six.
  constexpr int kMinConf = 6;
  constexpr int kMined = 500;
  struct Case {
    const char* name;
    std::int64_t amount_msat;
    // Builds the situation (alice offered HTLC 0); the closing commitment
    // (none: not closed on chain yet).
    std::function<std::optional<PartialTransaction>(ChannelPair&)> make;
    R before_deep;  // at kMinConf - 1 confirmations
    R once_deep;
  };
  const std::vector<Case> cases = {
      {"never signed", 10'000'000,
       [](ChannelPair& p) -> std::optional<PartialTransaction> {
         // The HTLC is added on both sides but Alice signs no commitment with it. Bob can
         // therefore not publish one that holds it, and the answer does not depend on any mined
         // transaction.
         testing::send_htlc(*p.alice, *p.bob, make_htlc(10'000'000, 7));
         return std::nullopt;
       },
       R::NeverCommitted, R::NeverCommitted},
      {"signed, the peer's older commitment mined", 10'000'000,
       [](ChannelPair& p) -> std::optional<PartialTransaction> {
         // Taken before the HTLC is added, so it lacks it. Alice then signs a newer commitment
         // that has it, and until the older one is deep enough Bob's newer one could still be
         // mined in its place.
         const PartialTransaction older = p.bob->get_latest_commitment(LOCAL);
         testing::send_htlc(*p.alice, *p.bob, make_htlc(10'000'000, 7));
         testing::send_commitment(*p.alice, *p.bob);
         return older;
       },
       R::Undecided, R::NotInClosingCommitment},
      {"the peer's commitment with it mined", 10'000'000,
       [](ChannelPair& p) -> std::optional<PartialTransaction> {
         testing::send_htlc(*p.alice, *p.bob, make_htlc(10'000'000, 7));
         testing::commit_both_ways(*p.alice, *p.bob);
         return p.bob->get_latest_commitment(LOCAL);
       },
       R::Undecided, R::Undecided},
      {"our commitment with it mined", 10'000'000,
       [](ChannelPair& p) -> std::optional<PartialTransaction> {
         testing::send_htlc(*p.alice, *p.bob, make_htlc(10'000'000, 7));
         testing::commit_both_ways(*p.alice, *p.bob);
         return p.alice->get_latest_commitment(LOCAL);
       },
       R::Undecided, R::Undecided},
      {"trimmed in our mined commitment", 1'000'000,
       [](ChannelPair& p) -> std::optional<PartialTransaction> {
         // 1000 sat lies below the trim threshold, so the HTLC belongs to the commitment but has
         // no output there. Nothing can be claimed for it on chain, so once the commitment is deep
         // it counts as missing.
         testing::send_htlc(*p.alice, *p.bob, make_htlc(1'000'000, 7));
         testing::commit_both_ways(*p.alice, *p.bob);
         return p.alice->get_latest_commitment(LOCAL);
       },
       R::Undecided, R::NotInClosingCommitment},
      {"a cooperative close", 10'000'000,
       [](ChannelPair& p) -> std::optional<PartialTransaction> {
         testing::send_htlc(*p.alice, *p.bob, make_htlc(10'000'000, 7));
         testing::commit_both_ways(*p.alice, *p.bob);
         const Bytes script = p2wpkh_output_script(privkey_to_pubkey(sha256(std::string("a"))));
         // A cooperative closing transaction has outputs for the balances only. An HTLC that was
         // still open is thus missing from it, and the answer becomes certain with depth.
         return p.alice->make_closing_tx(script, script, 1000).second;
       },
       R::Undecided, R::NotInClosingCommitment},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWorker worker;
    ChannelPair p = make_channel_pair();
    p.alice->set_lnworker(&worker);
    const std::optional<PartialTransaction> closing = c.make(p);
    // Nothing is decided while the channel may still sign.
    EXPECT_EQ(p.alice->offered_htlc_on_chain(0, kMined + 100, kMinConf), R::Undecided);
    p.alice->set_state(ChannelState::FORCE_CLOSING);
    if (closing) {
      EXPECT_EQ(p.alice->offered_htlc_on_chain(0, kMined + 100, kMinConf), R::Undecided) << "not mined yet";
      const Transaction tx(closing->serialize_to_network());
      // The worker must know the transaction before the height is recorded, as the decision looks
      // at what was mined and not only at the height.
      worker.watched[tx.txid().value()] = std::make_shared<Transaction>(tx);
      p.alice->save_closing_height(tx.txid().value(), kMined, std::nullopt);
      p.alice->set_state(ChannelState::CLOSED);
    }
    // One block apart, at five and at six confirmations. The first must still hold back where a
    // reorganisation could bring another commitment into the chain.
    EXPECT_EQ(p.alice->offered_htlc_on_chain(0, kMined + kMinConf - 2, kMinConf), c.before_deep);
    EXPECT_EQ(p.alice->offered_htlc_on_chain(0, kMined + kMinConf - 1, kMinConf), c.once_deep);
    // An id we never offered has no outcome.
    EXPECT_EQ(p.alice->offered_htlc_on_chain(5, kMined + 100, kMinConf), R::Undecided);
  }
}

TEST(LnChannelFlags, FreezeFlagsPersistAndTellTheWorker) {
  FakeWorker worker;
  ChannelPair p = make_channel_pair();
  p.alice->set_lnworker(&worker);
  EXPECT_TRUE(p.alice->can_pay(1000, true));
  p.alice->set_frozen_for_sending(true);
  EXPECT_TRUE(p.alice->is_frozen_for_sending());
  // With the second argument set the freeze counts, and without it only the channel's ability to
  // pay is judged. The next line shows that the same amount still passes then.
  EXPECT_FALSE(p.alice->can_pay(1000, true));
  EXPECT_TRUE(p.alice->can_pay(1000, false));
  p.alice->set_frozen_for_receiving(true);
  EXPECT_FALSE(p.alice->can_receive(1000, true));
  // One notice for each flag that was set, so an interface that follows the worker learns of both.
  EXPECT_EQ(worker.state_changes, 2);
  EXPECT_TRUE(testing::reopen_from_json(*p.alice).chan->is_frozen_for_receiving());
}

// ---------------------------------------------------------------------------
// Locks

// The record's lock and the lock of every map below it are one lock,
// whether the record is in a wallet database or not yet, so the record
// lock -> log lock order the channel keeps holds for both.
TEST(LnChannelLocks, RecordAndItsMapsShareOneLockStoredOrNot) {
  for (const bool stored : {false, true}) {
    SCOPED_TRACE(stored ? "in a wallet database" : "outside a database");
    // Declared before the pair, so the databases are still there when the channels that keep their
    // records in them are destroyed.
    WalletDB alice_db("", false), bob_db("", false);
    ChannelPair p = stored ? make_channel_pair({}, &alice_db, &bob_db) : make_channel_pair();
    // A stored record uses the lock of its database, any other one its own. In both cases the
    // channel must report this very mutex, so addresses are compared.
    std::recursive_mutex* const expected = stored ? &alice_db.lock() : &p.alice_record->lock();
    EXPECT_EQ(&p.alice->db_lock(), expected);
    const std::vector<std::vector<std::string>> paths = {
        {"log"}, {"log", "1"}, {"log", "-1"}, {"log", "1", "adds"}, {"log", "-1", "fee_updates"}};
    for (const auto& path : paths) {
      SCOPED_TRACE(path.back());
      std::shared_ptr<StoredDict> dict = p.alice_record;
      // Goes down one key at a time and compares the lock of the map it ends at. With a mutex of
      // its own in some map, a thread could hold that one while waiting for the record's, and the
      // lock order would be lost.
      for (const auto& key : path) {
        dict = dict->get_dict(key);
        ASSERT_TRUE(dict);
      }
      EXPECT_EQ(&dict->lock(), expected);
    }
  }
}

// Queries from another thread (the GUI's, a command's) while the loop
// changes the channel: each sees a consistent channel.  Under
// ThreadSanitizer this also checks that both sides keep one lock order.
TEST(LnChannelLocks, QueriesFromAnotherThreadDuringExchanges) {
  ChannelPair p = make_channel_pair();
  // Read before the other thread starts. Settling moves value from one side to the other, so this
  // sum must be the same at the end.
  const std::int64_t total = p.alice->balance(LOCAL) + p.alice->balance(REMOTE);
  std::atomic<bool> stop{false};
  std::atomic<int> inconsistent{0};
  std::thread reader([&] {
    while (!stop.load()) {
      const std::int64_t a = p.alice->available_to_spend(LOCAL);
      // Counted rather than asserted on the spot, and judged in the main thread after the join.
      if (a < 0) ++inconsistent;
      (void)p.alice->get_payments();
    }
  });
  // Each round adds an HTLC, commits it, settles it and commits again, so the reader can meet any
  // stage between. Five rounds move 5 * 1,000,000 msat from Alice to Bob.
  for (std::uint64_t n = 1; n <= 5; ++n) {
    const UpdateAddHtlc sent = testing::send_htlc(*p.alice, *p.bob, make_htlc(1'000'000, n));
    testing::commit_both_ways(*p.alice, *p.bob);
    testing::settle(*p.bob, *p.alice, *sent.htlc_id(), n);
    testing::commit_both_ways(*p.bob, *p.alice);
  }
  // The reader loops until it sees this flag, so it has to be set before the join, which would
  // otherwise wait for ever.
  stop.store(true);
  reader.join();
  EXPECT_EQ(inconsistent.load(), 0);
  EXPECT_EQ(p.alice->balance(LOCAL) + p.alice->balance(REMOTE), total);
  EXPECT_EQ(p.alice->balance(REMOTE), p.bob->balance(LOCAL));
}

TEST(LnChannelPayments, ListingsFollowTheLog) {
  ChannelPair p = pair_with_committed_htlc();
  testing::send_htlc(*p.bob, *p.alice, make_htlc(20'000'000, 8));
  testing::commit_both_ways(*p.bob, *p.alice);
  // Both open HTLCs have id 0, one for each proposer; this settles the one that Bob offered. Bob
  // is not told, yet the listing already says settled, as a released preimage cannot be taken
  // back.
  p.alice->settle_htlc(preimage_of(8), 0);  // settled as soon as we release it
  const auto payments = p.alice->get_payments();
  ASSERT_EQ(payments.size(), 2u);
  EXPECT_EQ(payments[0].direction, SENT);
  EXPECT_EQ(payments[0].status, "inflight");
  EXPECT_EQ(payments[1].direction, RECEIVED);
  EXPECT_EQ(payments[1].status, "settled");
  EXPECT_EQ(p.alice->get_settled_payments().size(), 1u);
  testing::fail(*p.bob, *p.alice, 0);
  // The failure is in the log but in no new commitment yet, and the listing shows it all the same.
  // The entry keeps its place at the front.
  EXPECT_EQ(p.alice->get_payments()[0].status, "failed");
}

}  // namespace
}  // namespace vantorel::ln
