/*
 * Builds two ends of one channel, alice and bob, that already agree on funding, keys and
 * commitments, and drives them without a network. make_channel_pair derives both configs from a
 * seed, writes each end's record as JSON with the other's public half, and constructs a Channel on
 * each stored record. Points and commitment numbers must be in place before the first signatures
 * are made. The later helpers reopen a channel from its saved record or carry out a protocol step
 * by handing one end's output straight to the other.
 */
#include "tests/lightning/ln_channel_fixture.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "core/crypto.h"
#include "core/json.h"
#include "lightning/lnhtlc.h"
#include "lightning/lnutil.h"
#include "lightning/lnutil_tx.h"

namespace vantorel::ln::testing {

namespace {

// Hashing the purpose text followed by the seed byte gives 32 repeatable bytes. Different
// purposes, such as "alice node" and "bob node", keep the keys of one seed apart.
Bytes seed_bytes(std::uint8_t seed, std::string_view purpose) {
  Bytes in(purpose.begin(), purpose.end());
  in.push_back(seed);
  return sha256(in);
}

// Drops the private half, so a record never holds the peer's secret keys.
OnlyPubkeyKeypair public_part(const ChannelKeypair& kp) { return OnlyPubkeyKeypair{keypair_pubkey(kp)}; }

// Secrets are indexed downwards: commitment 0 uses START_INDEX, commitment 1 uses START_INDEX - 1.
// ctn must not be negative, or the index would pass START_INDEX.
Bytes secret_of(const LocalConfig& conf, std::int64_t ctn) {
  return get_per_commitment_secret_from_seed(conf.per_commitment_secret_seed(),
                                             RevocationStore::START_INDEX - static_cast<std::uint64_t>(ctn));
}

Bytes point_of(const LocalConfig& conf, std::int64_t ctn) { return privkey_to_pubkey(secret_of(conf, ctn)); }

// A log in its stored form whose `proposer` sub-log holds `n` HTLCs of 1000
// msat added at commitment 0 and settled at 1 on both sides.
json log_with_history(const char* proposer, std::int64_t n) {
  json log = json::object();
  for (const char* side : {"1", "-1"}) {
    json sub = json::object();
    json adds = json::object(), locked_in = json::object(), settles = json::object();
    if (std::string(side) == proposer) {
      // Appended without the key search of ordered_json's operator[].
      const auto append = [](json& object, const std::string& key, json value) {
        // The index operator would scan the earlier keys on each insert, which makes a long
        // history quadratic. Appending to the underlying vector is correct only because the ids 0
        // to n - 1 never repeat.
        auto& items = static_cast<std::vector<std::pair<const std::string, json>>&>(object.get_ref<json::object_t&>());
        items.emplace_back(key, std::move(value));
      };
      for (std::int64_t id = 0; id < n; ++id) {
        const std::string key = std::to_string(id);
        // Preimage numbers start at 1000000000 so that these old payment hashes stay apart from
        // those a test makes with small numbers.
        append(adds, key,
               json::array({1000, bh2u(sha256(preimage_of(1'000'000'000 + static_cast<std::uint64_t>(id)))), 500, id, 0}));
        append(locked_in, key, json{{"1", 0}, {"-1", 0}});
        append(settles, key, json{{"1", 1}, {"-1", 1}});
      }
    }
    sub["adds"] = std::move(adds);
    sub["locked_in"] = std::move(locked_in);
    sub["settles"] = std::move(settles);
    sub["fails"] = json::object();
    sub["fee_updates"] = json::object();
    sub["revack_pending"] = false;
    // Follows the ids 0 to n - 1 already used, so a new HTLC cannot take one of them. The side
    // that proposed nothing starts at 0.
    sub["next_htlc_id"] = std::string(side) == proposer ? n : 0;
    sub["ctn"] = 0;
    log[side] = std::move(sub);
  }
  log["unacked_local_updates2"] = json::object();
  return log;
}

// The peer's secrets of the commitments before `ctn`, as we would hold them.
json revealed_secrets(const LocalConfig& peer, std::int64_t ctn) {
  RevocationStore store;
  // Added from commitment 0 upwards, the order in which a peer reveals them. With ctn 3 the store
  // holds secrets 0, 1 and 2; with ctn 0 it stays empty.
  for (std::int64_t c = 0; c < ctn; ++c) store.add_next_entry(secret_of(peer, c));
  return store.to_json();
}

// Side 0 is alice and any other value is bob. Both share the limits in the options and differ in
// channel seed and starting balance.
std::shared_ptr<LocalConfig> make_local(const ChannelPairOptions& o, std::uint8_t side, std::int64_t initial_msat) {
  LocalConfig::SeedFields f;
  f.channel_seed = seed_bytes(o.seed, side == 0 ? "alice channel" : "bob channel");
  // Only alice can be given a preset key, and only with the option on; bob's field keeps its
  // default.
  if (side == 0 && o.static_remotekey) f.static_remotekey = o.alice_static_remotekey;
  f.to_self_delay = o.to_self_delay;
  f.dust_limit_sat = o.dust_limit_sat;
  f.max_htlc_value_in_flight_msat = o.max_htlc_value_in_flight_msat;
  f.max_accepted_htlcs = o.max_accepted_htlcs;
  f.initial_msat = initial_msat;
  f.reserve_sat = o.reserve_sat;
  f.htlc_minimum_msat = o.htlc_minimum_msat;
  return LocalConfig::from_seed(std::move(f));
}

// Describes a peer as the other end sees it, with public keys and limits only. Copying from the
// peer's own config keeps the two records in agreement. The point of commitment 0 set here is
// replaced later by make_channel_pair.
RemoteConfig remote_from(const LocalConfig& peer) {
  RemoteConfig::Fields f;
  f.payment_basepoint = public_part(peer.payment_basepoint());
  f.multisig_key = public_part(peer.multisig_key());
  f.htlc_basepoint = public_part(peer.htlc_basepoint());
  f.delayed_basepoint = public_part(peer.delayed_basepoint());
  f.revocation_basepoint = public_part(peer.revocation_basepoint());
  f.to_self_delay = peer.to_self_delay();
  f.dust_limit_sat = peer.dust_limit_sat();
  f.max_htlc_value_in_flight_msat = peer.max_htlc_value_in_flight_msat();
  f.max_accepted_htlcs = peer.max_accepted_htlcs();
  f.initial_msat = peer.initial_msat();
  f.reserve_sat = peer.reserve_sat();
  f.htlc_minimum_msat = peer.htlc_minimum_msat();
  f.next_per_commitment_point = point_of(peer, 0);
  return RemoteConfig(std::move(f));
}

// Called once per end with ours and theirs swapped and the initiator flag inverted, while funding,
// capacity and channel id must be the same in both calls.
json make_record(const ChannelPairOptions& o, const LocalConfig& ours, const LocalConfig& theirs, bool initiator,
                 const Bytes& peer_node_id, const std::string& funding_txid, const Bytes& channel_id) {
  json r = json::object();
  r["node_id"] = bh2u(peer_node_id);
  r["channel_id"] = bh2u(channel_id);
  r["short_channel_id"] = o.short_channel_id.value_or(ShortChannelID::from_components(100, 1, 0)).hex();
  r["funding_outpoint"] = json{{"txid", funding_txid}, {"output_index", o.funding_output_index}};
  r["local_config"] = ours.to_json();
  r["remote_config"] = remote_from(theirs).to_json();
  r["constraints"] = json{{"capacity", o.funding_sat}, {"is_initiator", initiator}, {"funding_txn_minimum_depth", 3}};
  r["remote_update"] = nullptr;
  r["state"] = channel_state_name(o.state);
  r["onion_keys"] = json::object();
  r["data_loss_protect_remote_pcp"] = json::object();
  r["log"] = json::object();
  r["revocation_store"] = json::object();
  r["static_remotekey_enabled"] = o.static_remotekey;
  return r;
}

// Without a database the record stands alone. Otherwise it is stored under "channels" and fetched
// again, so that the Channel works on the database's entry and not on a separate copy.
std::shared_ptr<StoredDict> place(json record, const std::string& key, WalletDB* db) {
  if (!db) return StoredDict::create(std::move(record));
  const auto channels = db->get_dict("channels");
  channels->set(key, std::move(record));
  auto stored = channels->get_dict(key);
  if (!stored) throw std::logic_error("the channel record was not stored as a map");
  return stored;
}

// The remote's signature of `chan`'s latest commitment, made by the peer.
void give_first_signature(Channel& chan, const Channel& peer) {
  // REMOTE is meant from the peer's point of view: the peer's remote commitment is the one that
  // chan itself holds, so the peer's signature of it belongs in chan's local config.
  const PartialTransaction ctx = peer.get_latest_commitment(REMOTE);
  const Bytes sig = sign_and_get_sig_string(ctx, peer.local_config(), peer.remote_config());
  chan.storage()->get_as<LocalConfig>("local_config")->set_current_commitment_signature(sig);
}

}  // namespace

ChannelPair make_channel_pair(const ChannelPairOptions& o, WalletDB* alice_db, WalletDB* bob_db) {
  // Done before place() writes to a database; records kept outside one skip this step.
  if (alice_db || bob_db) {
    register_lnutil_stored_converters();
    register_htlc_log_converters();
  }
  // Bob gets what alice does not: funding of 1000000 sat with 400000000 msat for alice leaves him
  // 600000000. alice_msat must not exceed the funding, or his balance turns negative.
  const std::int64_t bob_msat = o.funding_sat * 1000 - o.alice_msat;
  const auto alice_conf = make_local(o, 0, o.alice_msat);
  const auto bob_conf = make_local(o, 1, bob_msat);
  const Bytes alice_node = o.alice_node_id.value_or(privkey_to_pubkey(seed_bytes(o.seed, "alice node")));
  const Bytes bob_node = o.bob_node_id.value_or(privkey_to_pubkey(seed_bytes(o.seed, "bob node")));
  const std::string txid = o.funding_txid.value_or(bh2u(seed_bytes(o.seed, "funding")));
  const Bytes channel_id = channel_id_from_funding_tx(txid, o.funding_output_index).first;

  // The old HTLCs settle at commitment 1, so a channel with history has to start beyond it: a
  // start_ctn of 0 becomes 3, while 7 stays 7.
  const std::int64_t start_ctn = o.settled_history > 0 ? std::max<std::int64_t>(o.start_ctn, 3) : o.start_ctn;
  json alice_json = make_record(o, *alice_conf, *bob_conf, o.alice_is_initiator, bob_node, txid, channel_id);
  json bob_json = make_record(o, *bob_conf, *alice_conf, !o.alice_is_initiator, alice_node, txid, channel_id);
  if (o.settled_history > 0) {
    // The same HTLCs, offered by alice, lie under "1" in her own record and under "-1" in bob's,
    // where she is the peer.
    alice_json["log"] = log_with_history("1", o.settled_history);
    bob_json["log"] = log_with_history("-1", o.settled_history);
  }
  if (start_ctn > 0) {
    // Crossed on purpose: each end stores the secrets that the other has revealed.
    alice_json["revocation_store"] = revealed_secrets(*bob_conf, start_ctn);
    bob_json["revocation_store"] = revealed_secrets(*alice_conf, start_ctn);
  }
  ChannelPair pair;
  pair.alice_record = place(std::move(alice_json), bh2u(channel_id), alice_db);
  pair.bob_record = place(std::move(bob_json), bh2u(channel_id), bob_db);
  pair.alice = std::make_unique<Channel>(pair.alice_record, o.alice_sweep_address, std::string("alice"), nullptr,
                                         o.feerate);
  pair.bob = std::make_unique<Channel>(pair.bob_record, o.bob_sweep_address, std::string("bob"), nullptr, o.feerate);

  // The first commitments: each side learns the other's first two points
  // and holds the other's signature of its commitment 0.
  pair.alice->open_with_first_pcp(point_of(*bob_conf, 0), Bytes(64, 0));
  pair.bob->open_with_first_pcp(point_of(*alice_conf, 0), Bytes(64, 0));
  if (start_ctn > 0) {
    pair.alice->set_ctn_for_test(start_ctn + 1);
    pair.bob->set_ctn_for_test(start_ctn + 1);
    // With start_ctn 3, secrets 0 to 2 are revealed, point 3 is current and point 4, set below, is
    // next.
    pair.alice_record->get_as<RemoteConfig>("remote_config")->set_current_per_commitment_point(point_of(*bob_conf, start_ctn));
    pair.bob_record->get_as<RemoteConfig>("remote_config")->set_current_per_commitment_point(point_of(*alice_conf, start_ctn));
  }
  // Needed without history too: for start_ctn 0 it moves the next point from that of commitment 0,
  // set by remote_from, to that of commitment 1.
  pair.alice_record->get_as<RemoteConfig>("remote_config")->set_next_per_commitment_point(point_of(*bob_conf, start_ctn + 1));
  pair.bob_record->get_as<RemoteConfig>("remote_config")->set_next_per_commitment_point(point_of(*alice_conf, start_ctn + 1));
  // Comes last, since the signed transactions depend on the points and commitment numbers set
  // above.
  give_first_signature(*pair.alice, *pair.bob);
  give_first_signature(*pair.bob, *pair.alice);
  return pair;
}

namespace {
// Returns the database together with the channel, because the channel's record comes from it; db
// is null for a record rebuilt from JSON. The peer state is not a constructor argument and is
// copied afterwards.
ReopenedChannel reopen(std::unique_ptr<WalletDB> db, std::shared_ptr<StoredDict> record, const Channel& chan) {
  ReopenedChannel out;
  out.db = std::move(db);
  out.chan = std::make_unique<Channel>(std::move(record), std::string(), chan.diagnostic_name(),
                                       chan.lnworker());
  out.chan->set_peer_state(chan.peer_state());
  return out;
}
}  // namespace

ReopenedChannel reopen_from_json(const Channel& chan) {
  return reopen(nullptr, StoredDict::create(chan.storage()->to_json()), chan);
}

ReopenedChannel reopen_from_db(const WalletDB& db, const Channel& chan) {
  // Dumping and loading the whole database shows whether the channel's changes really reached it.
  // The lookup uses the hex channel id, the same key under which place() stored the record.
  auto copy = std::make_unique<WalletDB>(db.dump(), false);
  auto record = copy->get_dict("channels")->get_dict(bh2u(chan.channel_id()));
  if (!record) throw std::logic_error("the channel is not in the wallet database");
  return reopen(std::move(copy), std::move(record), chan);
}

// The number alone fixes the preimage, so make_htlc and settle can each derive it without passing
// it around.
Bytes preimage_of(std::uint64_t n) {
  const std::string text = "preimage " + std::to_string(n);
  return sha256(text);
}

UpdateAddHtlc make_htlc(std::int64_t amount_msat, std::uint64_t n, std::int64_t cltv_expiry) {
  return UpdateAddHtlc(UpdateAddHtlc::Fields{amount_msat, sha256(preimage_of(n)), cltv_expiry, 0, std::nullopt});
}

UpdateAddHtlc send_htlc(Channel& from, Channel& to, const UpdateAddHtlc& htlc) {
  // The peer receives what add_htlc returns, not the argument, so both ends record the same HTLC.
  // Callers should take the id from the result.
  const UpdateAddHtlc added = from.add_htlc(htlc);
  to.receive_htlc(added);
  return added;
}

// n must be the number given to make_htlc, since the preimage has to hash to the payment hash of
// that HTLC.
void settle(Channel& payee, Channel& payer, std::int64_t htlc_id, std::uint64_t n) {
  const Bytes preimage = preimage_of(n);
  payee.settle_htlc(preimage, htlc_id);
  payer.receive_htlc_settle(preimage, htlc_id);
}

void fail(Channel& payee, Channel& payer, std::int64_t htlc_id) {
  payee.fail_htlc(htlc_id);
  payer.receive_fail_htlc(htlc_id, Bytes{0x01, 0x02});
}

void send_commitment(Channel& from, Channel& to) {
  const auto [sig, htlc_sigs] = from.sign_next_commitment();
  to.receive_new_commitment(sig, htlc_sigs);
}

// The end that revokes must first have received a new commitment through send_commitment, or it
// would have none to replace the old one.
void send_revocation(Channel& from, Channel& to) { to.receive_revocation(from.revoke_current_commitment()); }

// The order matters: `to` accepts a new commitment and revokes its old one before it signs for
// `from`, which then revokes in turn. Updates that `from` proposed beforehand are then in both
// commitments; those proposed by `to` need a further signature from `from`.
void commit_both_ways(Channel& from, Channel& to) {
  send_commitment(from, to);
  send_revocation(to, from);
  send_commitment(to, from);
  send_revocation(from, to);
}

}  // namespace vantorel::ln::testing
