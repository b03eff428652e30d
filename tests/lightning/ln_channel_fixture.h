// A pair of mirrored channels for tests and benchmarks: "alice" is our
// Channel, "bob" the peer's Channel of the same channel, both built from
// seeds over records made in memory the way the node makes them, opened
// (first commitments signed both ways, the peer's next points known) and
// with their peers connected.  A record may instead live in a real wallet
// database.  Helpers drive the usual exchanges between the two.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lightning/lnchannel.h"
#include "wallet/wallet_db.h"

namespace vantorel::ln::testing {

struct ChannelPairOptions {
  std::uint8_t seed = 1;  // every key of both sides derives from it
  std::int64_t funding_sat = 10'000'000;
  std::int64_t alice_msat = 5'000'000'000;  // the rest of the funding is bob's
  bool alice_is_initiator = true;
  std::int64_t feerate = 2500;  // sat per 1000 weight units
  bool static_remotekey = true;
  // Each side's parameters (the same for both).
  std::int64_t dust_limit_sat = 546;
  std::int64_t reserve_sat = 100'000;
  std::int64_t htlc_minimum_msat = 1;
  std::int64_t max_accepted_htlcs = 483;
  std::int64_t max_htlc_value_in_flight_msat = 10'000'000'000;
  std::int64_t to_self_delay = 144;
  ChannelState state = ChannelState::OPEN;
  // Both sides start at this commitment number (the earlier ones revoked).
  std::int64_t start_ctn = 0;
  // HTLCs of 1000 msat that alice paid bob long ago (settled before
  // commitment 2; start_ctn is raised to 3 at least).
  std::int64_t settled_history = 0;
  // A real funding output (the funding address does not depend on it:
  // make a pair once to learn get_funding_address(), pay it, then make the
  // pair over the outpoint).  Made up from the seed when absent.
  std::optional<std::string> funding_txid;
  std::uint32_t funding_output_index = 0;
  // With static_remotekey: alice's payment base point is this public key
  // (of a wallet address), so that her to_remote output pays her wallet.
  std::optional<Bytes> alice_static_remotekey;
  // The channels' fallback sweep addresses.
  std::string alice_sweep_address;
  std::string bob_sweep_address;
  // The two nodes' ids (alice's channel records bob's as its peer, and the
  // other way round); made up from the seed when absent.  Set them to the
  // node keys of real workers to run the pair between two nodes.
  std::optional<Bytes> alice_node_id;
  std::optional<Bytes> bob_node_id;
  // The channel's short id (100x1x0 when absent).
  std::optional<ShortChannelID> short_channel_id;
};

struct ChannelPair {
  std::shared_ptr<StoredDict> alice_record;
  std::shared_ptr<StoredDict> bob_record;
  std::unique_ptr<Channel> alice;
  std::unique_ptr<Channel> bob;
};

// The records go under "channels" of `alice_db` / `bob_db` when given (the
// Lightning converters are registered first), else they stay unbound.
ChannelPair make_channel_pair(const ChannelPairOptions& options = {}, WalletDB* alice_db = nullptr,
                              WalletDB* bob_db = nullptr);

// The channel built again over a copy of its record: through its JSON form
// (no database), or through the text of its wallet database.  The copy's
// peer is connected, like the original's.
struct ReopenedChannel {
  std::unique_ptr<WalletDB> db;  // null for a JSON copy
  std::unique_ptr<Channel> chan;
};
ReopenedChannel reopen_from_json(const Channel& chan);
ReopenedChannel reopen_from_db(const WalletDB& db, const Channel& chan);

// An HTLC of `amount_msat` for the preimage of `n` (preimage_of), expiring
// at `cltv_expiry`, without id.
Bytes preimage_of(std::uint64_t n);
UpdateAddHtlc make_htlc(std::int64_t amount_msat, std::uint64_t n, std::int64_t cltv_expiry = 500);

// The exchanges.  `from` offers / signs / revokes, `to` receives.
UpdateAddHtlc send_htlc(Channel& from, Channel& to, const UpdateAddHtlc& htlc);
void settle(Channel& payee, Channel& payer, std::int64_t htlc_id, std::uint64_t n);  // payee fulfils payer's HTLC
void fail(Channel& payee, Channel& payer, std::int64_t htlc_id);
void send_commitment(Channel& from, Channel& to);
void send_revocation(Channel& from, Channel& to);
// from signs, to revokes and signs back, from revokes.
void commit_both_ways(Channel& from, Channel& to);

}  // namespace vantorel::ln::testing
