/*
 * Converts Lightning channel data between in-memory records, the JSON maps of the wallet file, an
 * encrypted binary backup and the texts users type or read. For the stored records, from_json
 * builds an object through strict field readers that throw TypeError or ValueError, and all_fields
 * writes the same field names back. Those records guard their fields with record_lock_, which is
 * not recursive, so a helper either takes the lock or relies on its caller holding it.
 * register_lnutil_stored_converters ties the from_json functions to the wallet file's keys and has
 * to run before stored records can be turned into these types. Connect strings go through
 * extract_nodeid, split_host_port, is_valid_peer_host and parse_peer_port, in that order, before
 * an LNPeerAddr is built.
 */
#include "lightning/lnutil.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/bitcoin.h"
#include "core/ecc.h"
#include "core/i18n.h"
#include "core/literal.h"
#include "core/network_util.h"
#include "core/segwit_addr.h"
#include "core/transaction.h"
#include "core/util.h"
#include "lightning/lnhtlc.h"
#include "lightning/submarine_swaps.h"
#include "wallet/wallet_db.h"

namespace vantorel::ln {

namespace {

// ---------------------------------------------------------------------------
// Reading stored maps

const json& field_of(const json& map, const char* name) {
  // Checked first so that a stored list or number is reported as a wrong record, not as a missing
  // field. The reference returned points into the caller's map and is valid only as long as that
  // map is.
  if (!map.is_object()) throw TypeError("a stored Lightning record must be a map");
  auto it = map.find(name);
  if (it == map.end()) throw TypeError(fmt::format("missing field {}", name));
  return *it;
}

// Treats null like a missing field, because hex_or_null and int_or_null write null for an unset
// value. On JSON that is no object, find gives end(), so the answer is simply false and the
// required fields raise the error.
bool has_value(const json& map, const char* name) {
  auto it = map.find(name);
  return it != map.end() && !it->is_null();
}

// Bytes of a value that is raw bytes or hex text.
Bytes bytes_value(const json& v, const char* name) {
  // Both spellings give the same Bytes, so a record can be built from values still in memory as
  // well as from the hex text that all_fields writes.
  if (is_json_bytes(v)) {
    const auto& b = v.get_binary();
    return Bytes(b.begin(), b.end());
  }
  if (v.is_string()) return bfh(v.get_ref<const std::string&>());
  throw TypeError(fmt::format("field {} must be bytes or hex text", name));
}

Bytes bytes_field(const json& map, const char* name) { return bytes_value(field_of(map, name), name); }

// Only absence is optional here: a value that is present but neither bytes nor hex text still
// throws.
std::optional<Bytes> optional_bytes_field(const json& map, const char* name) {
  if (!has_value(map, name)) return std::nullopt;
  return bytes_value(map.at(name), name);
}

std::int64_t int_value(const json& v, const char* name) {
  // A floating-point number is refused even when it is whole: 144 passes, 144.0 does not.
  if (v.is_number_integer()) return v.get<std::int64_t>();
  throw TypeError(fmt::format("field {} must be an integer", name));
}

std::int64_t int_field(const json& map, const char* name) { return int_value(field_of(map, name), name); }

std::optional<std::int64_t> optional_int_field(const json& map, const char* name) {
  if (!has_value(map, name)) return std::nullopt;
  return int_value(map.at(name), name);
}

// An integer, or a decimal text of one (the fields a backup converts).
std::int64_t int_like_field(const json& map, const char* name) {
  const json& v = field_of(map, name);
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    // i is the index of the first digit: 1 after a sign, else 0. For "-12" it is 1, leaving two
    // digits to check; for a lone "-" it equals the size and the text is refused, as an empty one
    // is.
    std::size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    // Eighteen digits is the bound that keeps stoll from overflowing: 999999999999999999 fits a
    // signed 64-bit integer, while some 19-digit numbers do not.
    if (i == s.size() || s.size() - i > 18 ||
        !std::all_of(s.begin() + static_cast<std::ptrdiff_t>(i), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
      throw ValueError(fmt::format("field {} must be an integer, not '{}'", name, s));
    return std::stoll(s);
  }
  return int_value(v, name);
}

bool bool_field(const json& map, const char* name) {
  const json& v = field_of(map, name);
  // The integers 0 and 1 are not taken as booleans, so a damaged flag raises an error and is not
  // read as true or false.
  if (v.is_boolean()) return v.get<bool>();
  throw TypeError(fmt::format("field {} must be a boolean", name));
}

std::string text_field(const json& map, const char* name) {
  const json& v = field_of(map, name);
  if (v.is_string()) return v.get<std::string>();
  throw TypeError(fmt::format("field {} must be a text", name));
}

// Unset values are written as an explicit null, which has_value reads back as unset, so an
// optional field survives a write and a read.
json hex_or_null(const std::optional<Bytes>& b) { return b ? json(bh2u(*b)) : json(nullptr); }
json int_or_null(const std::optional<std::int64_t>& v) { return v ? json(*v) : json(nullptr); }

// Must run before to_bytes narrows a value to 16 bits: the cast alone would turn 65536 into 0 and
// the backup would silently hold another number.
void check_uint16(std::int64_t v, const char* name) {
  if (v < 0 || v > std::numeric_limits<std::uint16_t>::max())
    throw SerializationError(fmt::format("channel backup field {} does not fit an unsigned 16-bit field: {}", name, v));
}

// These fields carry no length in the backup, since from_bytes takes a fixed count of bytes. One
// byte too few or too many would shift the fields after it, so a wrong size is refused here.
void write_fixed(BCDataStream& s, const Bytes& b, std::size_t size, const char* name) {
  if (b.size() != size)
    throw SerializationError(fmt::format("channel backup field {} must be {} bytes, not {}", name, size, b.size()));
  s.write(b);
}

// A text field of a backup being read.  Its bytes must be ASCII: any
// other byte is a backup that does not decode, like one that ends early.
std::string read_ascii_field(BCDataStream& s, const char* name) {
  // A SerializationError passes through unchanged, while any other ValueError from the text
  // decoding is rewrapped with the field name. Callers of from_bytes thus see one kind of error
  // for a text that does not decode.
  try {
    return s.read_string("ascii");
  } catch (const SerializationError&) {
    throw;
  } catch (const ValueError& e) {
    throw SerializationError(fmt::format("channel backup field {}: {}", name, e.what()));
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Small helpers

std::string ln_dummy_address() { return script_to_p2wsh(ByteSpan{}); }

// Returns the channel id first and the funding txid in internal byte order second. The id is that
// txid with the output index XORed into its last two bytes, so index 0 leaves the two equal.
std::pair<Bytes, Bytes> channel_id_from_funding_tx(std::string_view funding_txid, std::int64_t funding_index) {
  // The check also guarantees 32 bytes after decoding, which the writes to bytes 30 and 31 below
  // depend on.
  if (!is_hash256_str(funding_txid)) throw ValueError("funding txid must be 64 hex digits");
  // The funding output index travels in 16 bits (funding_created).
  if (funding_index < 0 || funding_index > std::numeric_limits<std::uint16_t>::max())
    throw ValueError(fmt::format("funding output index out of range: {}", funding_index));
  Bytes txid = bfh(funding_txid);
  // A txid is shown with its bytes reversed compared with the hash itself, and the channel id is
  // built on the hash order.
  std::reverse(txid.begin(), txid.end());
  Bytes channel_id = txid;
  const auto index = static_cast<std::uint16_t>(funding_index);
  // The index goes in big-endian. Index 258 is 0x0102, so byte 31 is XORed with 0x02 and byte 30
  // with 0x01.
  channel_id[31] ^= static_cast<std::uint8_t>(index);
  channel_id[30] ^= static_cast<std::uint8_t>(index >> 8);
  return {channel_id, txid};
}

// Flips the lowest bit of the first byte and hashes the result, e.g. a first byte 0x07 becomes
// 0x06. The secret can be recomputed from the preimage whenever needed, yet differs from the
// payment hash, which is the SHA-256 of the unchanged preimage.
Bytes derive_payment_secret_from_payment_preimage(ByteSpan payment_preimage) {
  if (payment_preimage.size() != 32) throw ValueError("payment preimage must be 32 bytes");
  Bytes modified(payment_preimage.begin(), payment_preimage.end());
  modified[0] ^= 1;
  return sha256(modified);
}

Bytes get_compressed_pubkey_from_bech32(std::string_view text) {
  const auto decoded = segwit_addr::bech32_decode(text);
  // Text that is not bech32 at all is reported like a wrong prefix, with None in place of the
  // prefix.
  if (!decoded) throw ValueError("unexpected hrp: None");
  if (decoded->hrp != "ln") throw ValueError("unexpected hrp: " + decoded->hrp);
  // Regroups 5-bit values into bytes without padding the end. A 33-byte key is 264 bits and so
  // takes 53 groups, 265 bits, with one bit left over.
  auto data = segwit_addr::convertbits(decoded->data, 5, 8, false);
  // Exactly a compressed point: a short answer is no node id, not one to
  // pad with zeros.
  if (!data || data->size() != 33 || !ECPubkey::is_pubkey_bytes(*data))
    throw ValueError("invalid node id in bech32 text");
  return *data;
}

// ---------------------------------------------------------------------------
// Key pairs

const Bytes& keypair_pubkey(const ChannelKeypair& keypair) {
  // The explicit reference return type matters: the result refers to the key inside keypair
  // instead of a copy, so keypair must outlive it.
  return std::visit([](const auto& k) -> const Bytes& { return k.pubkey; }, keypair);
}

// nullopt means that only the public half is known, as for the other side's keys or a static
// payment key.
std::optional<Bytes> keypair_privkey(const ChannelKeypair& keypair) {
  if (const auto* k = std::get_if<Keypair>(&keypair)) return k->privkey;
  return std::nullopt;
}

json keypair_to_json(const ChannelKeypair& keypair) {
  json out = json::object();
  out["pubkey"] = bh2u(keypair_pubkey(keypair));
  // A missing private key is left out of the map instead of being written as null, because
  // keypair_from_json tells the two kinds apart by the number of entries.
  if (const auto* k = std::get_if<Keypair>(&keypair)) out["privkey"] = bh2u(k->privkey);
  return out;
}

ChannelKeypair keypair_from_json(const json& value) {
  if (!value.is_object()) throw TypeError("a key pair must be a map");
  // Two entries mean a full pair, and then both names are required. Otherwise only the public key
  // is read.
  if (value.size() == 2) {
    Keypair k;
    k.pubkey = bytes_field(value, "pubkey");
    k.privkey = bytes_field(value, "privkey");
    return k;
  }
  return OnlyPubkeyKeypair{bytes_field(value, "pubkey")};
}

// Derives the child at family/0/0 below node and returns its compressed public key with its
// secret. The result depends only on node and family, which lets LocalConfig::from_seed rebuild
// the same keys from the same seed.
Keypair generate_keypair(const BIP32Node& node, std::uint32_t family) {
  const BIP32Node child = node.subkey_at_private_derivation(std::vector<std::uint32_t>{family, 0, 0});
  Keypair k;
  k.pubkey = child.eckey().get_public_key_bytes(true);
  k.privkey = child.privkey().get_secret_bytes();
  return k;
}

// ---------------------------------------------------------------------------
// Config

Config::Config(Params p)
    : payment_basepoint_(std::move(p.payment_basepoint)),
      multisig_key_(std::move(p.multisig_key)),
      htlc_basepoint_(std::move(p.htlc_basepoint)),
      delayed_basepoint_(std::move(p.delayed_basepoint)),
      revocation_basepoint_(std::move(p.revocation_basepoint)),
      to_self_delay_(p.to_self_delay),
      dust_limit_sat_(p.dust_limit_sat),
      max_htlc_value_in_flight_msat_(p.max_htlc_value_in_flight_msat),
      max_accepted_htlcs_(p.max_accepted_htlcs),
      initial_msat_(p.initial_msat),
      reserve_sat_(p.reserve_sat),
      htlc_minimum_msat_(p.htlc_minimum_msat) {}

// Copies the shared fields under one hold of the lock, so they belong to one state of the record.
// A caller must not already hold record_lock_, or it would block on itself.
Config::Params Config::params() const {
  std::lock_guard<std::mutex> guard(record_lock_.mutex);
  Params p;
  p.payment_basepoint = payment_basepoint_;
  p.multisig_key = multisig_key_;
  p.htlc_basepoint = htlc_basepoint_;
  p.delayed_basepoint = delayed_basepoint_;
  p.revocation_basepoint = revocation_basepoint_;
  p.to_self_delay = to_self_delay_;
  p.dust_limit_sat = dust_limit_sat_;
  p.max_htlc_value_in_flight_msat = max_htlc_value_in_flight_msat_;
  p.max_accepted_htlcs = max_accepted_htlcs_;
  p.initial_msat = initial_msat_;
  p.reserve_sat = reserve_sat_;
  p.htlc_minimum_msat = htlc_minimum_msat_;
  return p;
}

// Reads the part that LocalConfig and RemoteConfig have in common. The names must match those in
// append_fields, or a stored channel could no longer be loaded.
Config::Params Config::params_from_json(const json& map) {
  Params p;
  p.payment_basepoint = keypair_from_json(field_of(map, "payment_basepoint"));
  p.multisig_key = keypair_from_json(field_of(map, "multisig_key"));
  p.htlc_basepoint = keypair_from_json(field_of(map, "htlc_basepoint"));
  p.delayed_basepoint = keypair_from_json(field_of(map, "delayed_basepoint"));
  p.revocation_basepoint = keypair_from_json(field_of(map, "revocation_basepoint"));
  p.to_self_delay = int_field(map, "to_self_delay");
  p.dust_limit_sat = int_field(map, "dust_limit_sat");
  p.max_htlc_value_in_flight_msat = int_field(map, "max_htlc_value_in_flight_msat");
  p.max_accepted_htlcs = int_field(map, "max_accepted_htlcs");
  p.initial_msat = int_field(map, "initial_msat");
  p.reserve_sat = int_field(map, "reserve_sat");
  p.htlc_minimum_msat = int_field(map, "htlc_minimum_msat");
  return p;
}

// Takes no lock itself: the all_fields functions that call it already hold record_lock_, and
// locking a std::mutex twice from one thread is not allowed.
void Config::append_fields(json& out) const {
  out["payment_basepoint"] = keypair_to_json(payment_basepoint_);
  out["multisig_key"] = keypair_to_json(multisig_key_);
  out["htlc_basepoint"] = keypair_to_json(htlc_basepoint_);
  out["delayed_basepoint"] = keypair_to_json(delayed_basepoint_);
  out["revocation_basepoint"] = keypair_to_json(revocation_basepoint_);
  out["to_self_delay"] = to_self_delay_;
  out["dust_limit_sat"] = dust_limit_sat_;
  out["max_htlc_value_in_flight_msat"] = max_htlc_value_in_flight_msat_;
  out["max_accepted_htlcs"] = max_accepted_htlcs_;
  out["initial_msat"] = initial_msat_;
  out["reserve_sat"] = reserve_sat_;
  out["htlc_minimum_msat"] = htlc_minimum_msat_;
}

// Checks the settings against each other and against the channel size, working on one copy taken
// by params(). The first rule broken ends the check with a VantorelError that starts with the
// config's name.
void Config::validate_params(std::int64_t funding_sat) const {
  const std::string conf = conf_name();
  const Params p = params();
  // Throws on each call, so a check that fails is also the last one to run.
  const auto fail = [&conf](const std::string& reason) { throw VantorelError(conf + ". " + reason); };
  // The size is tested along with the encoding because other lengths can encode a point too: the
  // uncompressed form has 65 bytes and is refused here.
  for (const ChannelKeypair* key : {&p.payment_basepoint, &p.multisig_key, &p.htlc_basepoint, &p.delayed_basepoint,
                                    &p.revocation_basepoint}) {
    const Bytes& pub = keypair_pubkey(*key);
    if (pub.size() != 33 || !ECPubkey::is_pubkey_bytes(pub)) fail("invalid pubkey in channel config");
  }
  // A reserve below the dust limit could leave a side with a balance too small to appear as an
  // output of the commitment transaction, and so with nothing to lose.
  if (p.reserve_sat < p.dust_limit_sat)
    fail("MUST set channel_reserve_satoshis greater than or equal to dust_limit_satoshis");
  if (p.dust_limit_sat < LN_LEGACY_DUST_LIMIT_SAT) fail(fmt::format("dust limit too low: {} sat", p.dust_limit_sat));
  // The reserve may be at most one percent of the channel, rounded down: with 1,000,000 sat,
  // 10,000 passes and 10,001 fails. Together with the two checks above, this means a channel under
  // 100 times LN_LEGACY_DUST_LIMIT_SAT cannot pass at all.
  if (p.reserve_sat > funding_sat / 100)
    fail(fmt::format("reserve too high: {}, funding_sat: {}", p.reserve_sat, funding_sat));
  // At most 1000 msat, which is one satoshi. Zero is accepted here, and LocalConfig narrows that
  // for our own side.
  if (p.htlc_minimum_msat > 1000) fail(fmt::format("htlc_minimum_msat too high: {} msat", p.htlc_minimum_msat));
  if (p.htlc_minimum_msat < 0) fail(fmt::format("htlc_minimum_msat too low: {} msat < 0", p.htlc_minimum_msat));
  if (p.max_accepted_htlcs < 1) fail(fmt::format("max_accepted_htlcs too low: {}", p.max_accepted_htlcs));
  if (p.max_accepted_htlcs > LN_MAX_ACCEPTED_HTLCS)
    fail(fmt::format("max_accepted_htlcs too high: {}", p.max_accepted_htlcs));
  if (p.to_self_delay > MAXIMUM_REMOTE_TO_SELF_DELAY_ACCEPTED)
    fail(fmt::format("to_self_delay too high: {} > {}", p.to_self_delay, MAXIMUM_REMOTE_TO_SELF_DELAY_ACCEPTED));
  // The factor 1000 turns satoshis into millisatoshis. A channel of 50,000 sat must allow its
  // whole 50,000,000 msat in flight; one of 200,000 sat needs only the cap of 100,000,000 msat.
  if (p.max_htlc_value_in_flight_msat < std::min<std::int64_t>(1000 * funding_sat, 100000000))
    fail(fmt::format("max_htlc_value_in_flight_msat is too small: {}", p.max_htlc_value_in_flight_msat));
}

// ---------------------------------------------------------------------------
// LocalConfig

LocalConfig::LocalConfig(Fields f)
    : Config(static_cast<Config::Params>(f)),
      channel_seed_(std::move(f.channel_seed)),
      funding_locked_received_(f.funding_locked_received),
      was_announced_(f.was_announced),
      current_commitment_signature_(std::move(f.current_commitment_signature)),
      current_htlc_signatures_(std::move(f.current_htlc_signatures)),
      per_commitment_secret_seed_(std::move(f.per_commitment_secret_seed)) {}

std::shared_ptr<LocalConfig> LocalConfig::from_json(const json& map) {
  Fields f;
  // Assigns only the Params part of f, so the local fields are still to be filled by the lines
  // that follow.
  static_cast<Config::Params&>(f) = params_from_json(map);
  f.channel_seed = bytes_field(map, "channel_seed");
  f.funding_locked_received = bool_field(map, "funding_locked_received");
  f.was_announced = bool_field(map, "was_announced");
  // The signature may be missing or null, whereas current_htlc_signatures must be present, if only
  // as empty text.
  f.current_commitment_signature = optional_bytes_field(map, "current_commitment_signature");
  f.current_htlc_signatures = bytes_field(map, "current_htlc_signatures");
  f.per_commitment_secret_seed = bytes_field(map, "per_commitment_secret_seed");
  return std::make_shared<LocalConfig>(std::move(f));
}

// Derives the channel's own keys from one 32-byte seed, one key family each, so that the seed
// alone is enough to recreate them. Limits, flags and signatures are taken over from s unchanged.
std::shared_ptr<LocalConfig> LocalConfig::from_seed(SeedFields s) {
  if (s.channel_seed.size() != 32) throw ValueError("channel seed must be 32 bytes");
  const BIP32Node root = BIP32Node::from_rootseed(s.channel_seed, "standard");
  Fields f;
  // Only the private half is kept, since it serves as a seed for further secrets and not as a key
  // pair.
  f.per_commitment_secret_seed = generate_keypair(root, LnKeyFamily::REVOCATION_ROOT).privkey;
  f.multisig_key = generate_keypair(root, LnKeyFamily::MULTISIG);
  f.htlc_basepoint = generate_keypair(root, LnKeyFamily::HTLC_BASE);
  f.delayed_basepoint = generate_keypair(root, LnKeyFamily::DELAY_BASE);
  f.revocation_basepoint = generate_keypair(root, LnKeyFamily::REVOCATION_BASE);
  // With a static remote key the payment basepoint holds just a public key, so this config cannot
  // supply a private key for it. Without one, the key comes from the seed like the others.
  if (s.static_remotekey) {
    f.payment_basepoint = OnlyPubkeyKeypair{*s.static_remotekey};
  } else {
    f.payment_basepoint = generate_keypair(root, LnKeyFamily::PAYMENT_BASE);
  }
  f.to_self_delay = s.to_self_delay;
  f.dust_limit_sat = s.dust_limit_sat;
  f.max_htlc_value_in_flight_msat = s.max_htlc_value_in_flight_msat;
  f.max_accepted_htlcs = s.max_accepted_htlcs;
  f.initial_msat = s.initial_msat;
  f.reserve_sat = s.reserve_sat;
  f.htlc_minimum_msat = s.htlc_minimum_msat;
  // Moved only now, after root has been derived from it; s.channel_seed must not be read below
  // this line.
  f.channel_seed = std::move(s.channel_seed);
  f.funding_locked_received = s.funding_locked_received;
  f.was_announced = s.was_announced;
  f.current_commitment_signature = std::move(s.current_commitment_signature);
  f.current_htlc_signatures = std::move(s.current_htlc_signatures);
  return std::make_shared<LocalConfig>(std::move(f));
}

LocalConfig::Fields LocalConfig::fields() const {
  Fields f;
  // params() locks and unlocks record_lock_ by itself, so it has to run before the guard below.
  // With the two lines swapped, the thread would wait for itself.
  static_cast<Config::Params&>(f) = params();
  std::lock_guard<std::mutex> guard(record_lock_.mutex);
  f.channel_seed = channel_seed_;
  f.funding_locked_received = funding_locked_received_;
  f.was_announced = was_announced_;
  f.current_commitment_signature = current_commitment_signature_;
  f.current_htlc_signatures = current_htlc_signatures_;
  f.per_commitment_secret_seed = per_commitment_secret_seed_;
  return f;
}

// Adds a stricter rule for our own side: a minimum of 0 msat passes the common checks and so is
// valid for a remote config, but here at least 1 is required.
void LocalConfig::validate_params(std::int64_t funding_sat) const {
  Config::validate_params(funding_sat);
  const std::int64_t min = htlc_minimum_msat();
  if (min < 1) throw VantorelError(fmt::format("LocalConfig. htlc_minimum_msat too low: {} msat < 1", min));
}

// Builds the copy from a snapshot of the field values, so later changes to either record do not
// reach the other.
std::shared_ptr<StoredValueBase> LocalConfig::clone() const { return std::make_shared<LocalConfig>(fields()); }

// The lock is held across append_fields as well, so the common and the local fields in the map
// come from the same moment. from_json must know each name written here.
json LocalConfig::all_fields() const {
  std::lock_guard<std::mutex> guard(record_lock_.mutex);
  json out = json::object();
  append_fields(out);
  out["channel_seed"] = bh2u(channel_seed_);
  out["funding_locked_received"] = funding_locked_received_;
  out["was_announced"] = was_announced_;
  out["current_commitment_signature"] = hex_or_null(current_commitment_signature_);
  out["current_htlc_signatures"] = bh2u(current_htlc_signatures_);
  out["per_commitment_secret_seed"] = bh2u(per_commitment_secret_seed_);
  return out;
}

// ---------------------------------------------------------------------------
// RemoteConfig

RemoteConfig::RemoteConfig(Fields f)
    : Config(static_cast<Config::Params>(f)),
      next_per_commitment_point_(std::move(f.next_per_commitment_point)),
      current_per_commitment_point_(std::move(f.current_per_commitment_point)) {}

std::shared_ptr<RemoteConfig> RemoteConfig::from_json(const json& map) {
  Fields f;
  static_cast<Config::Params&>(f) = params_from_json(map);
  f.next_per_commitment_point = bytes_field(map, "next_per_commitment_point");
  // The current point may be unset, while the next one is required.
  f.current_per_commitment_point = optional_bytes_field(map, "current_per_commitment_point");
  return std::make_shared<RemoteConfig>(std::move(f));
}

RemoteConfig::Fields RemoteConfig::fields() const {
  Fields f;
  // Comes before the guard for the same reason as in LocalConfig::fields: params() takes the same
  // lock.
  static_cast<Config::Params&>(f) = params();
  std::lock_guard<std::mutex> guard(record_lock_.mutex);
  f.next_per_commitment_point = next_per_commitment_point_;
  f.current_per_commitment_point = current_per_commitment_point_;
  return f;
}

std::shared_ptr<StoredValueBase> RemoteConfig::clone() const { return std::make_shared<RemoteConfig>(fields()); }

json RemoteConfig::all_fields() const {
  std::lock_guard<std::mutex> guard(record_lock_.mutex);
  json out = json::object();
  append_fields(out);
  out["next_per_commitment_point"] = bh2u(next_per_commitment_point_);
  out["current_per_commitment_point"] = hex_or_null(current_per_commitment_point_);
  return out;
}

// ---------------------------------------------------------------------------
// FeeUpdate, ChannelConstraints, Outpoint

FeeUpdate::FeeUpdate(std::int64_t rate, std::optional<std::int64_t> ctn_local, std::optional<std::int64_t> ctn_remote)
    : rate_(rate), ctn_local_(ctn_local), ctn_remote_(ctn_remote) {}

// A missing or null counter stays unset instead of becoming 0, since 0 is itself a valid
// commitment number.
std::shared_ptr<FeeUpdate> FeeUpdate::from_json(const json& map) {
  return std::make_shared<FeeUpdate>(int_field(map, "rate"), optional_int_field(map, "ctn_local"),
                                     optional_int_field(map, "ctn_remote"));
}

std::shared_ptr<StoredValueBase> FeeUpdate::clone() const {
  return std::make_shared<FeeUpdate>(rate(), ctn_local(), ctn_remote());
}

json FeeUpdate::all_fields() const {
  std::lock_guard<std::mutex> guard(record_lock_.mutex);
  json out = json::object();
  out["rate"] = rate_;
  out["ctn_local"] = int_or_null(ctn_local_);
  out["ctn_remote"] = int_or_null(ctn_remote_);
  return out;
}

ChannelConstraints::ChannelConstraints(std::int64_t capacity, bool is_initiator, std::int64_t funding_txn_minimum_depth)
    : capacity_(capacity), is_initiator_(is_initiator), funding_txn_minimum_depth_(funding_txn_minimum_depth) {}

std::shared_ptr<ChannelConstraints> ChannelConstraints::from_json(const json& map) {
  return std::make_shared<ChannelConstraints>(int_field(map, "capacity"), bool_field(map, "is_initiator"),
                                              int_field(map, "funding_txn_minimum_depth"));
}

std::shared_ptr<StoredValueBase> ChannelConstraints::clone() const {
  return std::make_shared<ChannelConstraints>(capacity(), is_initiator(), funding_txn_minimum_depth());
}

json ChannelConstraints::all_fields() const {
  std::lock_guard<std::mutex> guard(record_lock_.mutex);
  json out = json::object();
  out["capacity"] = capacity_;
  out["is_initiator"] = is_initiator_;
  out["funding_txn_minimum_depth"] = funding_txn_minimum_depth_;
  return out;
}

Outpoint::Outpoint(std::string txid, std::int64_t output_index) : txid_(std::move(txid)), output_index_(output_index) {}

std::shared_ptr<Outpoint> Outpoint::from_json(const json& map) {
  return std::make_shared<Outpoint>(text_field(map, "txid"), int_field(map, "output_index"));
}

std::shared_ptr<StoredValueBase> Outpoint::clone() const { return std::make_shared<Outpoint>(txid(), output_index()); }

// Formats both parts under one lock, so the text never pairs the txid of one state with the index
// of another.
std::string Outpoint::to_str() const {
  std::lock_guard<std::mutex> guard(record_lock_.mutex);
  return txid_ + ":" + std::to_string(output_index_);
}

json Outpoint::all_fields() const {
  std::lock_guard<std::mutex> guard(record_lock_.mutex);
  json out = json::object();
  out["txid"] = txid_;
  out["output_index"] = output_index_;
  return out;
}

// ---------------------------------------------------------------------------
// ChannelBackupStorage

ChannelBackupStorage::ChannelBackupStorage(Fields f)
    : node_id_(std::move(f.node_id)),
      privkey_(std::move(f.privkey)),
      funding_txid_(std::move(f.funding_txid)),
      funding_index_(f.funding_index),
      funding_address_(std::move(f.funding_address)),
      host_(std::move(f.host)),
      port_(f.port),
      is_initiator_(f.is_initiator),
      channel_seed_(std::move(f.channel_seed)),
      local_delay_(f.local_delay),
      remote_delay_(f.remote_delay),
      remote_payment_pubkey_(std::move(f.remote_payment_pubkey)),
      remote_revocation_pubkey_(std::move(f.remote_revocation_pubkey)) {}

// The index, the port and the two delays may be stored as numbers or as decimal text, e.g. "9735".
// all_fields writes them as numbers, so text values turn into numbers the next time the record is
// saved.
std::shared_ptr<ChannelBackupStorage> ChannelBackupStorage::from_json(const json& map) {
  Fields f;
  f.node_id = bytes_field(map, "node_id");
  f.privkey = bytes_field(map, "privkey");
  f.funding_txid = text_field(map, "funding_txid");
  f.funding_index = int_like_field(map, "funding_index");
  f.funding_address = text_field(map, "funding_address");
  f.host = text_field(map, "host");
  f.port = int_like_field(map, "port");
  f.is_initiator = bool_field(map, "is_initiator");
  f.channel_seed = bytes_field(map, "channel_seed");
  f.local_delay = int_like_field(map, "local_delay");
  f.remote_delay = int_like_field(map, "remote_delay");
  f.remote_payment_pubkey = bytes_field(map, "remote_payment_pubkey");
  f.remote_revocation_pubkey = bytes_field(map, "remote_revocation_pubkey");
  return std::make_shared<ChannelBackupStorage>(std::move(f));
}

// Gives to_bytes and channel_id one consistent copy to work on, without the lock being held while
// they check and convert it.
ChannelBackupStorage::Fields ChannelBackupStorage::fields() const {
  std::lock_guard<std::mutex> guard(record_lock_.mutex);
  Fields f;
  f.node_id = node_id_;
  f.privkey = privkey_;
  f.funding_txid = funding_txid_;
  f.funding_index = funding_index_;
  f.funding_address = funding_address_;
  f.host = host_;
  f.port = port_;
  f.is_initiator = is_initiator_;
  f.channel_seed = channel_seed_;
  f.local_delay = local_delay_;
  f.remote_delay = remote_delay_;
  f.remote_payment_pubkey = remote_payment_pubkey_;
  f.remote_revocation_pubkey = remote_revocation_pubkey_;
  return f;
}

std::shared_ptr<StoredValueBase> ChannelBackupStorage::clone() const {
  return std::make_shared<ChannelBackupStorage>(fields());
}

Outpoint ChannelBackupStorage::funding_outpoint() const { return Outpoint(funding_txid(), funding_index()); }

// Fails with ValueError when the stored txid is not 64 hex digits or the index does not fit 16
// bits, as neither is checked when the record is built.
Bytes ChannelBackupStorage::channel_id() const {
  const Fields f = fields();
  return channel_id_from_funding_tx(f.funding_txid, f.funding_index).first;
}

json ChannelBackupStorage::all_fields() const {
  std::lock_guard<std::mutex> guard(record_lock_.mutex);
  json out = json::object();
  out["node_id"] = bh2u(node_id_);
  out["privkey"] = bh2u(privkey_);
  out["funding_txid"] = funding_txid_;
  out["funding_index"] = funding_index_;
  out["funding_address"] = funding_address_;
  out["host"] = host_;
  out["port"] = port_;
  out["is_initiator"] = is_initiator_;
  out["channel_seed"] = bh2u(channel_seed_);
  out["local_delay"] = local_delay_;
  out["remote_delay"] = remote_delay_;
  out["remote_payment_pubkey"] = bh2u(remote_payment_pubkey_);
  out["remote_revocation_pubkey"] = bh2u(remote_revocation_pubkey_);
  return out;
}

// Writes the fields in a fixed order without names, so the order and widths here and in from_bytes
// must be changed together, along with the version. The values are checked first because the
// narrowing casts below would not report one that is out of range.
Bytes ChannelBackupStorage::to_bytes() const {
  const Fields f = fields();
  check_uint16(f.funding_index, "funding_index");
  check_uint16(f.local_delay, "local_delay");
  check_uint16(f.remote_delay, "remote_delay");
  check_uint16(f.port, "port");
  // Checked before bfh so that the txid takes exactly the 32 bytes from_bytes reads back, and so
  // that bad text ends in the same error type as the other fields.
  if (f.funding_txid.size() != 64 || !is_hex_str(f.funding_txid))
    throw SerializationError("channel backup field funding_txid must be 64 hex digits");
  BCDataStream s;
  s.write_int16(static_cast<std::int16_t>(CHANNEL_BACKUP_VERSION));
  s.write_boolean(f.is_initiator);
  write_fixed(s, f.privkey, 32, "privkey");
  write_fixed(s, f.channel_seed, 32, "channel_seed");
  write_fixed(s, f.node_id, 33, "node_id");
  // The txid is stored in the byte order of its hex text, not reversed as in
  // channel_id_from_funding_tx. from_bytes turns it back into hex without reversing either.
  s.write(bfh(f.funding_txid));
  s.write_uint16(static_cast<std::uint16_t>(f.funding_index));
  s.write_string(f.funding_address, "ascii");
  write_fixed(s, f.remote_payment_pubkey, 33, "remote_payment_pubkey");
  write_fixed(s, f.remote_revocation_pubkey, 33, "remote_revocation_pubkey");
  s.write_uint16(static_cast<std::uint16_t>(f.local_delay));
  s.write_uint16(static_cast<std::uint16_t>(f.remote_delay));
  s.write_string(f.host, "ascii");
  s.write_uint16(static_cast<std::uint16_t>(f.port));
  return s.input ? *s.input : Bytes{};
}

std::shared_ptr<ChannelBackupStorage> ChannelBackupStorage::from_bytes(ByteSpan data) {
  BCDataStream s;
  s.write(data);
  // The version comes first because the layout of what follows depends on it. Any other value is
  // refused before a single field is read.
  const int version = s.read_int16();
  if (version != CHANNEL_BACKUP_VERSION)
    throw SerializationError(fmt::format("unknown version for channel backup: {}", version));
  Fields f;
  f.is_initiator = s.read_boolean();
  f.privkey = s.read_bytes(32);
  f.channel_seed = s.read_bytes(32);
  f.node_id = s.read_bytes(33);
  // Gives lower-case hex, so a txid that was written from upper-case digits comes back in lower
  // case.
  f.funding_txid = bh2u(s.read_span(32));
  f.funding_index = s.read_uint16();
  f.funding_address = read_ascii_field(s, "funding_address");
  f.remote_payment_pubkey = s.read_bytes(33);
  f.remote_revocation_pubkey = s.read_bytes(33);
  f.local_delay = s.read_uint16();
  f.remote_delay = s.read_uint16();
  f.host = read_ascii_field(s, "host");
  f.port = s.read_uint16();
  return std::make_shared<ChannelBackupStorage>(std::move(f));
}

std::string encode_channel_backup_text(const ChannelBackupStorage& backup, std::string_view password) {
  const Bytes data = backup.to_bytes();
  // Reads the packed bytes back and packs them again, so a record that would not survive restoring
  // fails now, while the channel data still exists, and not when the backup is needed.
  if (ChannelBackupStorage::from_bytes(data)->to_bytes() != data) throw VantorelError("roundtrip failed");
  const std::string encrypted = pw_encode_with_version_and_mac(data, password);
  // Does the same for the encryption: the text is handed out only if this password opens it and
  // gives the same bytes.
  if (pw_decode_with_version_and_mac(encrypted, password) != data) throw VantorelError("encrypt failed");
  // The prefix stays in plain text, so a backup can be recognised before any password is asked
  // for.
  return std::string(CHANNEL_BACKUP_TEXT_PREFIX) + encrypted;
}

std::shared_ptr<ChannelBackupStorage> decode_channel_backup_text(std::string_view text, std::string_view password) {
  // Tested before decryption, so unrelated text gives this message and not a password error.
  if (!text.starts_with(CHANNEL_BACKUP_TEXT_PREFIX)) throw ValueError("not a channel backup");
  text.remove_prefix(CHANNEL_BACKUP_TEXT_PREFIX.size());
  return ChannelBackupStorage::from_bytes(pw_decode_with_version_and_mac(text, password));
}

// Connects the wallet file's keys with the functions that turn their stored maps into objects.
void register_lnutil_stored_converters() {
  const auto add = [](const char* key, StoredValueConverter converter) {
    // A key that already has a converter keeps it, so calling this function again does not
    // register these keys a second time.
    if (!has_stored_value_converter(key)) register_stored_value_converter(key, std::move(converter));
  };
  add("local_config", [](json v) -> StoredValue { return LocalConfig::from_json(v); });
  add("remote_config", [](json v) -> StoredValue { return RemoteConfig::from_json(v); });
  add("constraints", [](json v) -> StoredValue { return ChannelConstraints::from_json(v); });
  add("funding_outpoint", [](json v) -> StoredValue { return Outpoint::from_json(v); });
  add("fee_updates", [](json v) -> StoredValue { return FeeUpdate::from_json(v); });
  add("channel_backups", [](json v) -> StoredValue { return ChannelBackupStorage::from_json(v); });
  register_htlc_log_converters();
  // The stored swaps (lightning/submarine_swaps.h).
  register_swap_stored_converters();
}

// ---------------------------------------------------------------------------
// Short channel id

ShortChannelID::ShortChannelID(ByteSpan bytes) {
  // The length is checked before the copy, since bytes_ has room for exactly eight.
  if (bytes.size() != 8) throw std::invalid_argument("a short channel id is 8 bytes, not " + std::to_string(bytes.size()));
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

ShortChannelID ShortChannelID::from_components(std::int64_t block_height, std::int64_t txpos,
                                               std::int64_t output_index) {
  // Height and transaction position get 24 bits each and the output index 16, eight bytes in all.
  // A larger value would lose its top bits and name a different channel, so it is refused.
  if (block_height < 0 || block_height >= (1 << 24) || txpos < 0 || txpos >= (1 << 24) || output_index < 0 ||
      output_index >= (1 << 16))
    throw std::invalid_argument("short channel id component out of range");
  std::array<std::uint8_t, 8> b{};
  // Stores the number big-endian: i = 0 puts the lowest byte at index 2. Height 700000 is 0x0AAE60
  // and becomes 0A AE 60, so comparing ids byte by byte orders them by height first.
  for (int i = 0; i < 3; ++i) b[static_cast<std::size_t>(2 - i)] = static_cast<std::uint8_t>(block_height >> (8 * i));
  // Position 1234 is 0x0004D2 and fills bytes 3 to 5 with 00 04 D2.
  for (int i = 0; i < 3; ++i) b[static_cast<std::size_t>(5 - i)] = static_cast<std::uint8_t>(txpos >> (8 * i));
  b[6] = static_cast<std::uint8_t>(output_index >> 8);
  b[7] = static_cast<std::uint8_t>(output_index);
  return ShortChannelID(b);
}

ShortChannelID ShortChannelID::normalize(std::string_view hex) {
  // Sixteen digits are eight bytes. For the example above with output 1 the text is
  // 0aae600004d20001, without the "x" separators that to_string uses.
  if (hex.size() != 16) throw std::invalid_argument("a short channel id is 16 hex digits");
  return ShortChannelID(bfh(hex));
}

ShortChannelID ShortChannelID::normalize(ByteSpan bytes) { return ShortChannelID(bytes); }

std::int64_t ShortChannelID::block_height() const {
  // Undoes from_components: 0A AE 60 gives 655360 + 44544 + 96 = 700000. The bytes are widened
  // before shifting so that the result is built in 64 bits.
  return (std::int64_t{bytes_[0]} << 16) | (std::int64_t{bytes_[1]} << 8) | bytes_[2];
}
std::int64_t ShortChannelID::txpos() const {
  return (std::int64_t{bytes_[3]} << 16) | (std::int64_t{bytes_[4]} << 8) | bytes_[5];
}
std::int64_t ShortChannelID::output_index() const { return (std::int64_t{bytes_[6]} << 8) | bytes_[7]; }

std::string ShortChannelID::hex() const { return bh2u(bytes_); }

std::string ShortChannelID::to_string() const {
  // Gives the usual readable form, e.g. 700000x1234x1.
  return fmt::format("{}x{}x{}", block_height(), txpos(), output_index());
}

std::string format_short_channel_id(const std::optional<ShortChannelID>& id) {
  return id ? id->to_string() : _("Not yet available");
}

std::string format_short_channel_id(ByteSpan bytes) {
  // An empty span stands for a channel without an id yet. Any other length than eight throws in
  // the constructor.
  if (bytes.empty()) return _("Not yet available");
  return ShortChannelID(bytes).to_string();
}

// ---------------------------------------------------------------------------
// Peer addresses

bool is_valid_peer_host(std::string_view host) {
  // Addresses are accepted first because an IPv6 address contains colons, which the label check
  // below refuses.
  if (is_ip_address(host)) return true;
  // One trailing dot marks a fully qualified name and is ignored; a second one leaves an empty
  // label and fails. The dot is removed from the local view only.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  std::string_view last;
  std::size_t start = 0;
  // Walks the labels between dots, each 1 to 63 characters long and without a hyphen at either
  // end. "a..b" fails on the empty label in the middle.
  while (true) {
    const std::size_t dot = host.find('.', start);
    const std::string_view label = host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      // Only ASCII is accepted, so an international name must already be in its "xn--" form. The
      // underscore is allowed although strict host names exclude it.
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_';
      if (!ok) return false;
    }
    last = label;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // A name whose last label is all digits is a malformed IPv4 address.
  return !std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
}

LNPeerAddr::LNPeerAddr(std::string host, std::int64_t port, Bytes pubkey) {
  // The port is compared as a 64-bit value before it is narrowed to int, so a huge number cannot
  // wrap into the valid range.
  if (!is_valid_peer_host(host) || port < 1 || port > 65535)
    throw ValueError(fmt::format("cannot construct LNPeerAddr: invalid host or port (host={}, port={})", host, port));
  // Only the length is tested here; whether the bytes are a point on the curve is not decided by
  // this constructor.
  if (pubkey.size() != 33) throw ValueError("node id must be 33 bytes");
  host_ = std::move(host);
  port_ = static_cast<int>(port);
  pubkey_ = std::move(pubkey);
}

std::string LNPeerAddr::net_addr_str() const {
  // A colon in the host means IPv6, which needs brackets to keep the port apart: host ::1 with
  // port 9735 gives "[::1]:9735", a form split_host_port reads.
  if (host_.find(':') != std::string::npos) return "[" + host_ + "]:" + std::to_string(port_);
  return host_ + ":" + std::to_string(port_);
}

std::string LNPeerAddr::to_string() const { return bh2u(pubkey_) + "@" + net_addr_str(); }

// Mixes host, port and node id one after the other. Each step folds in the hash so far, shifted,
// so the result depends on which field a value came from.
std::size_t LNPeerAddr::hash_value() const {
  std::size_t h = std::hash<std::string>{}(host_);
  h ^= std::hash<int>{}(port_) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  const std::string_view key(reinterpret_cast<const char*>(pubkey_.data()), pubkey_.size());
  h ^= std::hash<std::string_view>{}(key) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

namespace {

// A piece of user input inside an error text: quoted, and cut when long.
std::string quoted_input(std::string_view text) {
  // The limit counts input characters before quoting. The dots follow the closing quote, which
  // shows that they are not part of the input.
  constexpr std::size_t limit = 64;
  if (text.size() <= limit) return to_literal_string(text);
  return to_literal_string(text.substr(0, limit)) + "...";
}

bool is_lower_hex_or_colon(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == ':'; }

// "<host>" or "<host>:<port>" where neither part is empty or holds a colon.
bool split_at_port(std::string_view rest, std::string_view& host, std::optional<std::string_view>& port) {
  // Splits at the first colon and refuses a second one, so a bare IPv6 address is not mistaken for
  // a host and a port. The outputs are written even when the result is false and mean nothing
  // then.
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos) {
    host = rest;
    port.reset();
    return !rest.empty();
  }
  host = rest.substr(0, colon);
  port = rest.substr(colon + 1);
  return !host.empty() && !port->empty() && port->find(':') == std::string_view::npos;
}

}  // namespace

// Two forms, each of the whole text: "[" lower-case hex digits and colons
// "]" with an optional ":<port>", then a host without any colon with an
// optional ":<port>"; a port is one or more characters other than a colon.
// Read in one pass, so that the length of the text costs only time.
std::pair<std::string, std::string> split_host_port(std::string_view text) {
  std::string_view host;
  std::optional<std::string_view> port;
  bool matched = false;
  if (!text.empty() && text.front() == '[') {
    std::size_t end = 1;
    while (end < text.size() && is_lower_hex_or_colon(text[end])) ++end;
    // Needs at least one character between the brackets. In "[::1]:9735" the scan stops at index
    // 4, so host is "::1" and after is ":9735".
    if (end > 1 && end < text.size() && text[end] == ']') {
      const std::string_view after = text.substr(end + 1);
      host = text.substr(1, end - 1);
      if (after.empty()) {
        matched = true;
      } else if (after.front() == ':') {
        port = after.substr(1);
        matched = !port->empty() && port->find(':') == std::string_view::npos;
      }
    }
  }
  // Anything the bracket form did not accept gets a second chance as a plain host, and host and
  // port are overwritten then. Upper-case "[FE80::1]:9735" fails here as well, because its port
  // part would contain colons.
  if (!matched) matched = split_at_port(text, host, port);
  if (!matched) throw ConnStringFormatError(_("Connection strings must be in <node_pubkey>@<host>:<port> format"));
  std::string port_text = port ? std::string(*port) : std::to_string(LN_DEFAULT_PEER_PORT);
  // Only the digits are checked at this point; the range is left to parse_peer_port, so "99999"
  // still passes. A missing port has already been replaced by LN_DEFAULT_PEER_PORT.
  if (!std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    throw ConnStringFormatError(_("Port number must be decimal") + ": " + quoted_input(port_text));
  return {std::string(host), std::move(port_text)};
}

// Turns decimal text into a port from 1 to 65535 and names the offending input in the error
// otherwise.
int parse_peer_port(std::string_view text) {
  const bool decimal =
      !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!decimal) throw ConnStringFormatError(_("Port number must be decimal") + ": " + quoted_input(text));
  // Leading zeros are dropped so that they do not count as length: "009735" becomes "9735". The
  // last digit is kept, so "0" is read as 0 and then fails the range check.
  std::string_view digits = text;
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  int port = 0;
  // Five digits give at most 99999, so the sum cannot overflow an int. Longer numbers skip the
  // arithmetic, and -1 sends them to the range error.
  if (digits.size() <= 5) {
    for (char c : digits) port = port * 10 + (c - '0');
  } else {
    port = -1;  // more digits than any port has
  }
  if (port < 1 || port > 65535)
    throw ConnStringFormatError(_("Port number out of range (1 to 65535)") + ": " + quoted_input(text));
  return port;
}

// Returns the node id alone when the text has no "@", leaving addr unset. Otherwise both parts
// must be valid, or the whole string is refused with ConnStringFormatError.
ConnectString parse_connect_str(std::string_view text) {
  auto [node_id, rest] = extract_nodeid(text);
  ConnectString out{std::move(node_id), std::nullopt};
  if (!rest) return out;
  const auto [host, port_text] = split_host_port(*rest);
  // Checked here before LNPeerAddr does it again, so the user gets a message about the host in
  // particular.
  if (!is_valid_peer_host(host))
    throw ConnStringFormatError(_("Invalid host: not a host name or IP address") + ": " + quoted_input(host));
  // Copies the node id, since out.node_id must keep its own value.
  out.addr.emplace(host, parse_peer_port(port_text), out.node_id);
  return out;
}

namespace {
// A static inside a function is created on first use, so the mutex and the slot below work even
// when called during start-up of other static objects.
std::mutex& decoder_mutex() {
  static std::mutex m;
  return m;
}
// Read or replaced only while decoder_mutex() is held.
std::shared_ptr<const InvoicePayeeDecoder>& decoder_slot() {
  static std::shared_ptr<const InvoicePayeeDecoder> slot;
  return slot;
}
}  // namespace

void set_invoice_payee_decoder(InvoicePayeeDecoder decoder) {
  std::lock_guard<std::mutex> guard(decoder_mutex());
  // An empty function clears the slot. Because the decoder is shared, a call already running in
  // extract_nodeid keeps its old one alive when it is replaced.
  decoder_slot() = decoder ? std::make_shared<const InvoicePayeeDecoder>(std::move(decoder)) : nullptr;
}

// Finds the 33-byte node id in front of "@", or, in text without "@", either through the invoice
// decoder or as plain hex. The second part returned is what follows the first "@", if there is
// one.
std::pair<Bytes, std::optional<std::string>> extract_nodeid(std::string_view text) {
  std::optional<Bytes> node_id;
  std::optional<std::string> rest;
  std::string_view id_text = text;
  const std::size_t at = text.find('@');
  if (at == std::string_view::npos) {
    std::shared_ptr<const InvoicePayeeDecoder> decoder;
    {
      std::lock_guard<std::mutex> guard(decoder_mutex());
      // Copies the pointer under the lock and calls the decoder after releasing it, so a slow
      // decoder, or one that calls set_invoice_payee_decoder, does not block on this mutex.
      decoder = decoder_slot();
    }
    if (decoder) {
      try {
        node_id = (*decoder)(text);
      } catch (const std::exception&) {
        node_id.reset();
      }
    }
  } else {
    id_text = text.substr(0, at);
    rest = std::string(text.substr(at + 1));
    // "<id>@" is an error and not the same as "<id>": the "@" announces an address, so a missing
    // one is reported.
    if (rest->empty()) throw ConnStringFormatError(_("At least a hostname must be supplied after the at symbol."));
  }
  if (!node_id) {
    try {
      // Reached for text with "@" and for text the decoder did not resolve. Bad hex is not
      // reported here but ends in the common message below.
      node_id = bfh(id_text);
    } catch (const ValueError&) {
      node_id.reset();
    }
  }
  // Also covers an id that came from the decoder. In hex the 33 bytes are 66 digits.
  if (!node_id || node_id->size() != 33)
    throw ConnStringFormatError(_("Invalid node ID, must be 33 bytes and hexadecimal"));
  return {std::move(*node_id), std::move(rest)};
}

// ---------------------------------------------------------------------------
// HTLCs

UpdateAddHtlc::UpdateAddHtlc(Fields f) : f_(std::move(f)) {
  // All the ways to build an HTLC in this class come through here, so an existing one was created
  // with a hash of 32 bytes.
  if (f_.payment_hash.size() != 32) throw ValueError("payment hash must be 32 bytes");
}

UpdateAddHtlc UpdateAddHtlc::from_hex(std::int64_t amount_msat, std::string_view payment_hash_hex,
                                      std::int64_t cltv_expiry, std::int64_t timestamp,
                                      std::optional<std::int64_t> htlc_id) {
  return UpdateAddHtlc(Fields{amount_msat, bfh(payment_hash_hex), cltv_expiry, timestamp, htlc_id});
}

// Leaves this HTLC unchanged and returns a copy with the id, which suits an HTLC that is created
// before its id is assigned.
UpdateAddHtlc UpdateAddHtlc::with_htlc_id(std::int64_t htlc_id) const {
  Fields f = f_;
  f.htlc_id = htlc_id;
  return UpdateAddHtlc(std::move(f));
}

// The stored order is amount, hash, expiry, id, timestamp. Fields has the timestamp before the id,
// so the last two swap places between the two forms.
json UpdateAddHtlc::to_tuple() const {
  json out = json::array();
  out.push_back(f_.amount_msat);
  out.push_back(bh2u(f_.payment_hash));
  out.push_back(f_.cltv_expiry);
  out.push_back(int_or_null(f_.htlc_id));
  out.push_back(f_.timestamp);
  return out;
}

UpdateAddHtlc UpdateAddHtlc::from_tuple(const json& list) {
  // The length must be exact because the items are known by position only.
  if (!list.is_array() || list.size() != 5) throw ValueError("an HTLC is stored as a list of five items");
  const auto integer = [](const json& v) {
    if (!v.is_number_integer()) throw ValueError("HTLC fields must be integers");
    return v.get<std::int64_t>();
  };
  std::optional<std::int64_t> htlc_id;
  if (!list[3].is_null()) htlc_id = integer(list[3]);
  // Item 4 is the timestamp and item 3 the id, so they are put back into the order of Fields here.
  // The hash may be raw bytes or hex text.
  return UpdateAddHtlc(Fields{integer(list[0]), bytes_value(list[1], "payment_hash"), integer(list[2]),
                              integer(list[4]), htlc_id});
}

UpdateAddHtlc UpdateAddHtlc::from_tuple(std::int64_t amount_msat, std::string_view payment_hash_hex,
                                        std::int64_t cltv_expiry, std::optional<std::int64_t> htlc_id,
                                        std::int64_t timestamp) {
  // The parameters follow the stored order, whereas from_hex takes the timestamp before the id.
  return from_hex(amount_msat, payment_hash_hex, cltv_expiry, timestamp, htlc_id);
}

namespace {
std::tuple<std::int64_t, const Bytes&, std::int64_t, std::int64_t> htlc_key(const UpdateAddHtlc& h) {
  // The tuple refers to the hash instead of copying it, so it may only be used while h exists.
  return {h.amount_msat(), h.payment_hash(), h.cltv_expiry(), h.timestamp()};
}
}  // namespace

bool operator==(const UpdateAddHtlc& a, const UpdateAddHtlc& b) {
  // The id counts too: an HTLC without an id is not equal to its copy from with_htlc_id.
  return htlc_key(a) == htlc_key(b) && a.htlc_id() == b.htlc_id();
}

bool operator<(const UpdateAddHtlc& a, const UpdateAddHtlc& b) {
  // Orders by amount, then hash, expiry and timestamp, and by id only when those are all equal. An
  // unset id sorts before any set one, so the order agrees with operator==.
  if (htlc_key(a) != htlc_key(b)) return htlc_key(a) < htlc_key(b);
  return a.htlc_id() < b.htlc_id();
}

// Covers the same five fields as operator==, which is what makes equal HTLCs hash alike. A field
// added to one must be added to the other.
std::size_t UpdateAddHtlc::hash_value() const {
  std::size_t h = std::hash<std::int64_t>{}(f_.amount_msat);
  const auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(f_.payment_hash.data()), f_.payment_hash.size())));
  mix(std::hash<std::int64_t>{}(f_.cltv_expiry));
  mix(std::hash<std::int64_t>{}(f_.timestamp));
  // An unset id mixes in a fixed number of its own, so that it does not simply hash like id 0.
  mix(f_.htlc_id ? std::hash<std::int64_t>{}(*f_.htlc_id) : 0x51ed27);
  return h;
}

// ---------------------------------------------------------------------------
// Payment attempt logs

std::tuple<std::string, std::string, std::string> PaymentAttemptLog::formatted_tuple() const {
  // An attempt that ended in an exception has no route or channel to show, so its text takes the
  // place of the message and the rest is skipped.
  if (exception) return {"None", "N/A", *exception};
  const std::size_t edges = route ? route->edge_count() : 0;
  const std::string route_str = route ? std::to_string(edges) : "None";
  std::optional<std::string> channel;
  std::string message;
  // Gives nullopt without a route, for an index past its end, or for an edge without a short
  // channel id. The caller then shows "Unknown".
  const auto scid_of = [&](std::size_t index) -> std::optional<std::string> {
    if (!route || index >= edges) return std::nullopt;
    const auto scid = route->edge_short_channel_id(index);
    return scid ? std::optional<std::string>(scid->to_string()) : std::nullopt;
  };
  if (success) {
    // A successful payment is shown with the last channel of its route; the test keeps edges - 1
    // from wrapping around when there are no edges.
    if (edges > 0) channel = scid_of(edges - 1);
    message = _("Success");
  } else {
    // The lower bound must be tested before the cast below, since a value under -1 would become a
    // huge unsigned index.
    if (failure_details && failure_details->sender_idx && *failure_details->sender_idx >= -1) {
      // The channel shown is the one after the node that reported the failure. On a route of three
      // edges, index -1 gives edge 0 and index 1 gives edge 2, while index 2 is past the last edge
      // and so means the destination.
      const auto next = static_cast<std::size_t>(*failure_details->sender_idx + 1);
      channel = next < edges ? scid_of(next) : std::optional<std::string>(_("Destination node"));
    }
    message = failure_details && failure_details->failure_msg ? failure_details->failure_msg->code_name()
                                                              : _("Unknown");
  }
  return {route_str, channel ? *channel : _("Unknown"), message};
}

}  // namespace vantorel::ln

// Hashes all eight bytes, so ids with the same bytes share a hash. The view only borrows the array
// inside id and is gone when the call returns.
std::size_t std::hash<vantorel::ln::ShortChannelID>::operator()(const vantorel::ln::ShortChannelID& id) const noexcept {
  const auto& b = id.bytes();
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}
