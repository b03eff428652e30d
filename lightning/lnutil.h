// The shared vocabulary of the Lightning node: protocol constants, the
// channel records kept in the wallet file (`Config`, `LocalConfig`,
// `RemoteConfig`, `FeeUpdate`, `ChannelConstraints`, `Outpoint`,
// `ChannelBackupStorage`), the static channel backup in its binary and text
// forms, payment-attempt logs, the Lightning errors, peer addresses and
// connection strings, short channel ids, the HTLC record, channel key
// families and the onion failure flags.  Feature bits are in lnfeatures.h.
//
// Stored records are `StoredObject`s: their fields are read through getters
// and assigned through setters, and a setter of a record bound to a wallet
// database marks the database modified.  Their JSON form is a map of the
// field names in order; byte strings are lower-case hex texts and absent
// values null.  Building a record from JSON accepts hex text or raw bytes
// for every byte field.  Each record guards its fields with its own lock,
// so the wallet file may be written while another thread reads it.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "core/bip32.h"
#include "core/crypto.h"
#include "core/exceptions.h"
#include "core/json.h"
#include "lightning/lnfeatures.h"
#include "wallet/json_db.h"

namespace vantorel::ln {

// ---------------------------------------------------------------------------
// Protocol constants ("sat" base units, "msat" thousandths, blocks)

inline constexpr std::int64_t LN_MAX_FUNDING_SAT = 16777215;          // 2^24 - 1
inline constexpr std::int64_t LN_MAX_HTLC_VALUE_MSAT = 4294967295;    // 2^32 - 1
inline constexpr std::int64_t MIN_FUNDING_SAT = 200000;
inline constexpr int CHANNEL_BACKUP_VERSION = 0;
inline constexpr int REDEEM_AFTER_DOUBLE_SPENT_DELAY = 30;
inline constexpr std::int64_t CHANNEL_OPENING_TIMEOUT = 86400;  // seconds
inline constexpr int MIN_FINAL_CLTV_EXPIRY_ACCEPTED = 576;
inline constexpr int MIN_FINAL_CLTV_EXPIRY_FOR_INVOICE = MIN_FINAL_CLTV_EXPIRY_ACCEPTED + 3;
inline constexpr int NBLOCK_DEADLINE_AFTER_EXPIRY_FOR_OFFERED_HTLCS = 1;
inline constexpr int NBLOCK_DEADLINE_BEFORE_EXPIRY_FOR_RECEIVED_HTLCS = 288;
inline constexpr int NBLOCK_OUR_CLTV_EXPIRY_DELTA = 576;
inline constexpr std::int64_t OUR_FEE_BASE_MSAT = 1000;
inline constexpr std::int64_t OUR_FEE_PROPORTIONAL_MILLIONTHS = 1;
inline constexpr int NBLOCK_CLTV_EXPIRY_TOO_FAR_INTO_FUTURE = 16128;
inline constexpr int MAXIMUM_REMOTE_TO_SELF_DELAY_ACCEPTED = 8064;
inline constexpr int NUM_MAX_HOPS_IN_PAYMENT_PATH = 20;
inline constexpr int NUM_MAX_EDGES_IN_PAYMENT_PATH = 20;
inline constexpr int LN_DEFAULT_PEER_PORT = 9735;
// Parameter limits checked by Config::validate_params.
inline constexpr std::int64_t LN_LEGACY_DUST_LIMIT_SAT = 546;
inline constexpr std::int64_t LN_MAX_ACCEPTED_HTLCS = 483;

// ---------------------------------------------------------------------------
// Errors

VANTOREL_DEFINE_ERROR(LightningError, VantorelError)
VANTOREL_DEFINE_ERROR(LightningPeerConnectionClosed, LightningError)
VANTOREL_DEFINE_ERROR(UnableToDeriveSecret, LightningError)
VANTOREL_DEFINE_ERROR(HandshakeFailed, LightningError)
// A connection string the user typed is malformed; the text is for the user.
VANTOREL_DEFINE_ERROR(ConnStringFormatError, LightningError)
VANTOREL_DEFINE_ERROR(RemoteMisbehaving, LightningError)
VANTOREL_DEFINE_ERROR(NotFoundChanAnnouncementForUpdate, VantorelError)
// A payment failed; shown to the user by its text.
VANTOREL_DEFINE_ERROR(PaymentFailure, UserFacingException)

// ---------------------------------------------------------------------------
// Sides, directions, key families, onion failure flags

enum class HTLCOwner : int { LOCAL = 1, REMOTE = -1 };
constexpr HTLCOwner operator-(HTLCOwner o) { return o == HTLCOwner::LOCAL ? HTLCOwner::REMOTE : HTLCOwner::LOCAL; }
constexpr HTLCOwner inverted(HTLCOwner o) { return -o; }
inline constexpr HTLCOwner LOCAL = HTLCOwner::LOCAL;
inline constexpr HTLCOwner REMOTE = HTLCOwner::REMOTE;

enum class Direction : int { SENT = -1, RECEIVED = 1 };
inline constexpr Direction SENT = Direction::SENT;
inline constexpr Direction RECEIVED = Direction::RECEIVED;

// BIP32 child indexes of the channel keys; all but NODE_KEY are hardened.
namespace LnKeyFamily {
inline constexpr std::uint32_t MULTISIG = 0 | BIP32_PRIME;
inline constexpr std::uint32_t REVOCATION_BASE = 1 | BIP32_PRIME;
inline constexpr std::uint32_t HTLC_BASE = 2 | BIP32_PRIME;
inline constexpr std::uint32_t PAYMENT_BASE = 3 | BIP32_PRIME;
inline constexpr std::uint32_t DELAY_BASE = 4 | BIP32_PRIME;
inline constexpr std::uint32_t REVOCATION_ROOT = 5 | BIP32_PRIME;
inline constexpr std::uint32_t NODE_KEY = 6;
}  // namespace LnKeyFamily

// Bits of a 16-bit onion failure code.
namespace OnionFailureCodeMetaFlag {
inline constexpr std::uint16_t BADONION = 0x8000;
inline constexpr std::uint16_t PERM = 0x4000;
inline constexpr std::uint16_t NODE = 0x2000;
inline constexpr std::uint16_t UPDATE = 0x1000;
}  // namespace OnionFailureCodeMetaFlag

// ---------------------------------------------------------------------------
// Small helpers

// The P2WSH address of the empty script, for the active network: a
// placeholder output while a funding or swap transaction is composed.
std::string ln_dummy_address();

// (channel id, funding txid bytes in internal order).  The channel id is
// the internal-order txid read as a big-endian number with the output
// index XORed into it.  ValueError for a txid that is not 64 hex digits or
// an index that is negative or above 65535 (the index travels in 16 bits).
std::pair<Bytes, Bytes> channel_id_from_funding_tx(std::string_view funding_txid, std::int64_t funding_index);

// SHA-256 of the preimage with the lowest bit of its first byte flipped.
Bytes derive_payment_secret_from_payment_preimage(ByteSpan payment_preimage);

// The 33-byte node id of a bech32 text with the human-readable part "ln"
// (the names in DNS seed answers).  ValueError "unexpected hrp: <hrp>"
// ("None" when the text is no bech32 at all), or for data that is not
// exactly 33 whole bytes forming a compressed curve point.
Bytes get_compressed_pubkey_from_bech32(std::string_view text);

// ---------------------------------------------------------------------------
// Key pairs

struct OnlyPubkeyKeypair {
  Bytes pubkey;  // 33-byte compressed key
  friend bool operator==(const OnlyPubkeyKeypair&, const OnlyPubkeyKeypair&) = default;
};

struct Keypair : OnlyPubkeyKeypair {
  Bytes privkey;  // 32 bytes
  friend bool operator==(const Keypair&, const Keypair&) = default;
};

// A key pair field of a channel config: ours carry private keys, the
// peer's only public keys.
using ChannelKeypair = std::variant<OnlyPubkeyKeypair, Keypair>;

const Bytes& keypair_pubkey(const ChannelKeypair& keypair);
// No value for a public key alone.
std::optional<Bytes> keypair_privkey(const ChannelKeypair& keypair);
// {"pubkey": hex} or {"pubkey": hex, "privkey": hex}.
json keypair_to_json(const ChannelKeypair& keypair);
// An object of exactly two entries becomes a Keypair, any other an
// OnlyPubkeyKeypair.  TypeError for a value that is no object.
ChannelKeypair keypair_from_json(const json& value);

// The private child [family, 0, 0] of `node` (family hardened or not as
// its constant says).
Keypair generate_keypair(const BIP32Node& node, std::uint32_t family);

// ---------------------------------------------------------------------------
// Stored records

namespace detail {
// A lock that copies as a fresh lock, so that records stay copyable.
struct RecordLock {
  RecordLock() = default;
  RecordLock(const RecordLock&) {}
  RecordLock& operator=(const RecordLock&) { return *this; }
  mutable std::mutex mutex;
};
}  // namespace detail

// A field with a getter returning a copy and a setter that marks a bound
// database modified.
#define VANTOREL_LN_RECORD_FIELD(Type, name)                 \
 public:                                                     \
  Type name() const {                                        \
    std::lock_guard<std::mutex> guard_(record_lock_.mutex);  \
    return name##_;                                          \
  }                                                          \
  void set_##name(Type value) {                              \
    {                                                        \
      std::lock_guard<std::mutex> guard_(record_lock_.mutex); \
      name##_ = std::move(value);                            \
    }                                                        \
    touch();                                                 \
  }                                                          \
                                                             \
 protected:                                                  \
  Type name##_{};

// One side's channel parameters.  LocalConfig and RemoteConfig add their
// own fields.
class Config : public StoredObject {
 public:
  struct Params {
    ChannelKeypair payment_basepoint;
    ChannelKeypair multisig_key;
    ChannelKeypair htlc_basepoint;
    ChannelKeypair delayed_basepoint;
    ChannelKeypair revocation_basepoint;
    std::int64_t to_self_delay = 0;
    std::int64_t dust_limit_sat = 0;
    std::int64_t max_htlc_value_in_flight_msat = 0;
    std::int64_t max_accepted_htlcs = 0;
    std::int64_t initial_msat = 0;
    std::int64_t reserve_sat = 0;
    std::int64_t htlc_minimum_msat = 0;
  };

  // "LocalConfig" or "RemoteConfig", the prefix of the parameter errors.
  virtual std::string conf_name() const = 0;
  Params params() const;

  // The checks of one side's parameters against the channel's funding, in
  // order; a failure raises VantorelError "<conf>. <reason>".
  virtual void validate_params(std::int64_t funding_sat) const;

  VANTOREL_LN_RECORD_FIELD(ChannelKeypair, payment_basepoint)
  VANTOREL_LN_RECORD_FIELD(ChannelKeypair, multisig_key)
  VANTOREL_LN_RECORD_FIELD(ChannelKeypair, htlc_basepoint)
  VANTOREL_LN_RECORD_FIELD(ChannelKeypair, delayed_basepoint)
  VANTOREL_LN_RECORD_FIELD(ChannelKeypair, revocation_basepoint)
  VANTOREL_LN_RECORD_FIELD(std::int64_t, to_self_delay)
  VANTOREL_LN_RECORD_FIELD(std::int64_t, dust_limit_sat)
  VANTOREL_LN_RECORD_FIELD(std::int64_t, max_htlc_value_in_flight_msat)
  VANTOREL_LN_RECORD_FIELD(std::int64_t, max_accepted_htlcs)
  VANTOREL_LN_RECORD_FIELD(std::int64_t, initial_msat)
  VANTOREL_LN_RECORD_FIELD(std::int64_t, reserve_sat)
  VANTOREL_LN_RECORD_FIELD(std::int64_t, htlc_minimum_msat)

 protected:
  Config() = default;
  explicit Config(Params p);
  // Reads the Config fields of a stored map (TypeError / ValueError for a
  // missing or ill-typed field).
  static Params params_from_json(const json& map);
  // The Config fields in order (under the record lock).
  void append_fields(json& out) const;
  mutable detail::RecordLock record_lock_;
};

class LocalConfig : public Config {
 public:
  struct Fields : Config::Params {
    Bytes channel_seed;
    bool funding_locked_received = false;
    bool was_announced = false;
    std::optional<Bytes> current_commitment_signature;
    Bytes current_htlc_signatures;  // concatenated 64-byte signatures
    Bytes per_commitment_secret_seed;
  };
  explicit LocalConfig(Fields f);
  static std::shared_ptr<LocalConfig> from_json(const json& map);

  // What the caller gives from_seed: every field but the five key pairs
  // and per_commitment_secret_seed, which come from the channel seed.
  struct SeedFields {
    Bytes channel_seed;  // 32 bytes
    std::optional<Bytes> static_remotekey;  // 33-byte public key of a wallet address
    std::int64_t to_self_delay = 0;
    std::int64_t dust_limit_sat = 0;
    std::int64_t max_htlc_value_in_flight_msat = 0;
    std::int64_t max_accepted_htlcs = 0;
    std::int64_t initial_msat = 0;
    std::int64_t reserve_sat = 0;
    std::int64_t htlc_minimum_msat = 0;
    bool funding_locked_received = false;
    bool was_announced = false;
    std::optional<Bytes> current_commitment_signature;
    Bytes current_htlc_signatures;
  };
  // Our config of a new channel; ValueError for a seed that is not 32 bytes.
  static std::shared_ptr<LocalConfig> from_seed(SeedFields f);

  std::string conf_name() const override { return "LocalConfig"; }
  Fields fields() const;
  // The Config checks, then htlc_minimum_msat of at least 1.
  void validate_params(std::int64_t funding_sat) const override;
  std::shared_ptr<StoredValueBase> clone() const override;

  VANTOREL_LN_RECORD_FIELD(Bytes, channel_seed)
  VANTOREL_LN_RECORD_FIELD(bool, funding_locked_received)
  VANTOREL_LN_RECORD_FIELD(bool, was_announced)
  VANTOREL_LN_RECORD_FIELD(std::optional<Bytes>, current_commitment_signature)
  VANTOREL_LN_RECORD_FIELD(Bytes, current_htlc_signatures)
  VANTOREL_LN_RECORD_FIELD(Bytes, per_commitment_secret_seed)

 protected:
  json all_fields() const override;
};

class RemoteConfig : public Config {
 public:
  struct Fields : Config::Params {
    Bytes next_per_commitment_point;
    std::optional<Bytes> current_per_commitment_point;
  };
  explicit RemoteConfig(Fields f);
  static std::shared_ptr<RemoteConfig> from_json(const json& map);

  std::string conf_name() const override { return "RemoteConfig"; }
  Fields fields() const;
  std::shared_ptr<StoredValueBase> clone() const override;

  VANTOREL_LN_RECORD_FIELD(Bytes, next_per_commitment_point)
  VANTOREL_LN_RECORD_FIELD(std::optional<Bytes>, current_per_commitment_point)

 protected:
  json all_fields() const override;
};

// A commitment fee rate (sat per 1000 weight units) and the commitment
// numbers at which it took effect on each side.
class FeeUpdate : public StoredObject {
 public:
  explicit FeeUpdate(std::int64_t rate, std::optional<std::int64_t> ctn_local = std::nullopt,
                     std::optional<std::int64_t> ctn_remote = std::nullopt);
  static std::shared_ptr<FeeUpdate> from_json(const json& map);
  std::shared_ptr<StoredValueBase> clone() const override;

  VANTOREL_LN_RECORD_FIELD(std::int64_t, rate)
  VANTOREL_LN_RECORD_FIELD(std::optional<std::int64_t>, ctn_local)
  VANTOREL_LN_RECORD_FIELD(std::optional<std::int64_t>, ctn_remote)

 protected:
  json all_fields() const override;
  mutable detail::RecordLock record_lock_;
};

class ChannelConstraints : public StoredObject {
 public:
  ChannelConstraints(std::int64_t capacity, bool is_initiator, std::int64_t funding_txn_minimum_depth);
  static std::shared_ptr<ChannelConstraints> from_json(const json& map);
  std::shared_ptr<StoredValueBase> clone() const override;

  VANTOREL_LN_RECORD_FIELD(std::int64_t, capacity)
  VANTOREL_LN_RECORD_FIELD(bool, is_initiator)
  VANTOREL_LN_RECORD_FIELD(std::int64_t, funding_txn_minimum_depth)

 protected:
  json all_fields() const override;
  mutable detail::RecordLock record_lock_;
};

class Outpoint : public StoredObject {
 public:
  Outpoint(std::string txid, std::int64_t output_index);
  static std::shared_ptr<Outpoint> from_json(const json& map);
  std::shared_ptr<StoredValueBase> clone() const override;
  // "<txid>:<output index>", the channel point.
  std::string to_str() const;

  VANTOREL_LN_RECORD_FIELD(std::string, txid)  // display order hex
  VANTOREL_LN_RECORD_FIELD(std::int64_t, output_index)

 protected:
  json all_fields() const override;
  mutable detail::RecordLock record_lock_;
};

// The static channel backup.  Kept in the wallet under "channel_backups",
// keyed by the channel id in hex.
class ChannelBackupStorage : public StoredObject {
 public:
  struct Fields {
    Bytes node_id;  // 33 bytes, the peer
    Bytes privkey;  // 32 bytes, our node key
    std::string funding_txid;
    std::int64_t funding_index = 0;
    std::string funding_address;
    std::string host;
    std::int64_t port = 0;
    bool is_initiator = false;
    Bytes channel_seed;  // 32 bytes
    std::int64_t local_delay = 0;
    std::int64_t remote_delay = 0;
    Bytes remote_payment_pubkey;     // 33 bytes
    Bytes remote_revocation_pubkey;  // 33 bytes, the peer's revocation basepoint
  };
  explicit ChannelBackupStorage(Fields f);
  // Integer fields may be given as decimal texts.
  static std::shared_ptr<ChannelBackupStorage> from_json(const json& map);
  std::shared_ptr<StoredValueBase> clone() const override;
  Fields fields() const;

  Outpoint funding_outpoint() const;
  Bytes channel_id() const;

  // Version 0, little-endian integers, texts as compact-size length and
  // ASCII bytes; the port, funding index and delays are unsigned 16-bit.
  // SerializationError for a field that does not fit its width (a port,
  // index or delay outside 0..65535, a key or txid of the wrong size);
  // ValueError for a text that is not ASCII.
  Bytes to_bytes() const;
  // SerializationError "unknown version for channel backup: <v>", or for
  // data that ends early or has a text byte that is not ASCII: every
  // refusal is a SerializationError.  Bytes after the last field are
  // ignored.
  static std::shared_ptr<ChannelBackupStorage> from_bytes(ByteSpan data);

  VANTOREL_LN_RECORD_FIELD(Bytes, node_id)
  VANTOREL_LN_RECORD_FIELD(Bytes, privkey)
  VANTOREL_LN_RECORD_FIELD(std::string, funding_txid)
  VANTOREL_LN_RECORD_FIELD(std::int64_t, funding_index)
  VANTOREL_LN_RECORD_FIELD(std::string, funding_address)
  VANTOREL_LN_RECORD_FIELD(std::string, host)
  VANTOREL_LN_RECORD_FIELD(std::int64_t, port)
  VANTOREL_LN_RECORD_FIELD(bool, is_initiator)
  VANTOREL_LN_RECORD_FIELD(Bytes, channel_seed)
  VANTOREL_LN_RECORD_FIELD(std::int64_t, local_delay)
  VANTOREL_LN_RECORD_FIELD(std::int64_t, remote_delay)
  VANTOREL_LN_RECORD_FIELD(Bytes, remote_payment_pubkey)
  VANTOREL_LN_RECORD_FIELD(Bytes, remote_revocation_pubkey)

 protected:
  json all_fields() const override;
  mutable detail::RecordLock record_lock_;
};

#undef VANTOREL_LN_RECORD_FIELD

// The prefix of a backup's text form.
inline constexpr std::string_view CHANNEL_BACKUP_TEXT_PREFIX = "channel_backup:";

// "channel_backup:" and the backup bytes encrypted under `password` (the
// wallet's fingerprint text) with the versioned, authenticated password
// encoding.  Checks that the bytes decode to the same bytes again
// (VantorelError "roundtrip failed") and decrypt to themselves ("encrypt
// failed"); the encoding errors of to_bytes propagate.
std::string encode_channel_backup_text(const ChannelBackupStorage& backup, std::string_view password);
// The backup of such a text: ValueError "not a channel backup" without the
// prefix; InvalidPassword for a wrong password; the errors of from_bytes.
// (Refusing a channel that is already open is the importer's part.)
std::shared_ptr<ChannelBackupStorage> decode_channel_backup_text(std::string_view text, std::string_view password);

// Registers the converters of "local_config", "remote_config",
// "constraints", "funding_outpoint", "fee_updates" and "channel_backups"
// with the wallet database, and those of the HTLC logs ("adds", through
// register_htlc_log_converters) (idempotent; call before wallets load).
void register_lnutil_stored_converters();

// ---------------------------------------------------------------------------
// Short channel id

class ShortChannelID {
 public:
  // Exactly 8 bytes: height (3, big-endian), position in the block (3),
  // output index (2).  std::invalid_argument for another length.
  explicit ShortChannelID(ByteSpan bytes);
  // std::invalid_argument for a component outside its width.
  static ShortChannelID from_components(std::int64_t block_height, std::int64_t txpos, std::int64_t output_index);
  // A 16-digit hex text or 8 bytes; any other length is std::invalid_argument.
  static ShortChannelID normalize(std::string_view hex);
  static ShortChannelID normalize(ByteSpan bytes);
  static ShortChannelID normalize(const ShortChannelID& id) { return id; }
  static std::optional<ShortChannelID> normalize(const std::optional<ShortChannelID>& id) { return id; }

  std::int64_t block_height() const;
  std::int64_t txpos() const;
  std::int64_t output_index() const;
  const std::array<std::uint8_t, 8>& bytes() const noexcept { return bytes_; }
  Bytes to_bytes() const { return Bytes(bytes_.begin(), bytes_.end()); }
  std::string hex() const;
  // "<height>x<txpos>x<output index>".
  std::string to_string() const;

  friend auto operator<=>(const ShortChannelID&, const ShortChannelID&) = default;
  friend bool operator==(const ShortChannelID&, const ShortChannelID&) = default;

 private:
  std::array<std::uint8_t, 8> bytes_{};
};

// The text form, or the translated "Not yet available" for no id.
std::string format_short_channel_id(const std::optional<ShortChannelID>& id);
// Empty bytes give "Not yet available"; other bytes must be 8.
std::string format_short_channel_id(ByteSpan bytes);

// ---------------------------------------------------------------------------
// Peer addresses and connection strings

// Whether `host` is an IP literal (IPv6 without brackets) or a valid host
// name (dot-separated labels of letters, digits and inner hyphens, at most
// 63 characters each and 253 in all, one final dot allowed; onion names
// are host names).
bool is_valid_peer_host(std::string_view host);

class LNPeerAddr {
 public:
  // ValueError "cannot construct LNPeerAddr: invalid host or port
  // (host=<host>, port=<port>)" unless host is valid and port within
  // 1..65535; ValueError for a node id that is not 33 bytes.
  LNPeerAddr(std::string host, std::int64_t port, Bytes pubkey);

  const std::string& host() const noexcept { return host_; }
  int port() const noexcept { return port_; }
  const Bytes& pubkey() const noexcept { return pubkey_; }
  // "host:port", an IPv6 host in brackets.
  std::string net_addr_str() const;
  // "<pubkey hex>@<net address>".
  std::string to_string() const;

  friend bool operator==(const LNPeerAddr&, const LNPeerAddr&) = default;
  // Orders addresses (host, port, node id) for ordered containers.
  friend auto operator<=>(const LNPeerAddr&, const LNPeerAddr&) = default;
  std::size_t hash_value() const;

 private:
  std::string host_;
  int port_;
  Bytes pubkey_;
};

// (host, port text) of "host[:port]" or "[ipv6][:port]" (IPv6 in lower-case
// hex and colons; a host without a colon); the port defaults to "9735".
// Texts of any length are read in one pass.  ConnStringFormatError
// "Connection strings must be in <node_pubkey>@<host>:<port> format" when
// the text matches neither form, "Port number must be decimal: '<port>'"
// for a port that is not decimal.
std::pair<std::string, std::string> split_host_port(std::string_view text);

// (node id, text after the first "@" or no value).  Without "@" the text
// is first tried as an invoice (its payee key), else taken as the node id.
// ConnStringFormatError "At least a hostname must be supplied after the at
// symbol." or "Invalid node ID, must be 33 bytes and hexadecimal".
std::pair<Bytes, std::optional<std::string>> extract_nodeid(std::string_view text);

// A TCP port to connect to, from its decimal text: 1 to 65535.
// ConnStringFormatError naming the text otherwise.
int parse_peer_port(std::string_view text);

// A connection string checked whole before anything connects: the node id
// and, when the text names a host, the peer address.  Every error of
// extract_nodeid and split_host_port, and ConnStringFormatError naming the
// host or port that no peer can have (not a host name or IP address, a
// port out of range).
struct ConnectString {
  Bytes node_id;
  std::optional<LNPeerAddr> addr;
};
ConnectString parse_connect_str(std::string_view text);

// How extract_nodeid reads an invoice: the payee's node id, or no value
// when the text is not an invoice.  Installed by the invoice decoder; none
// by default (then no text is an invoice).
using InvoicePayeeDecoder = std::function<std::optional<Bytes>(std::string_view text)>;
void set_invoice_payee_decoder(InvoicePayeeDecoder decoder);

// ---------------------------------------------------------------------------
// HTLCs

// One HTLC.  Immutable; compared and hashed by value so that it can key
// maps.
class UpdateAddHtlc {
 public:
  struct Fields {
    std::int64_t amount_msat = 0;
    Bytes payment_hash;  // 32 bytes
    std::int64_t cltv_expiry = 0;  // absolute block height
    std::int64_t timestamp = 0;    // seconds
    std::optional<std::int64_t> htlc_id;
  };
  // ValueError for a payment hash that is not 32 bytes.
  explicit UpdateAddHtlc(Fields f);
  // The payment hash in hex.
  static UpdateAddHtlc from_hex(std::int64_t amount_msat, std::string_view payment_hash_hex, std::int64_t cltv_expiry,
                                std::int64_t timestamp, std::optional<std::int64_t> htlc_id);

  std::int64_t amount_msat() const noexcept { return f_.amount_msat; }
  const Bytes& payment_hash() const noexcept { return f_.payment_hash; }
  std::int64_t cltv_expiry() const noexcept { return f_.cltv_expiry; }
  std::int64_t timestamp() const noexcept { return f_.timestamp; }
  std::optional<std::int64_t> htlc_id() const noexcept { return f_.htlc_id; }
  // A copy with the id assigned.
  UpdateAddHtlc with_htlc_id(std::int64_t htlc_id) const;

  // [amount_msat, payment_hash hex, cltv_expiry, htlc_id, timestamp].
  json to_tuple() const;
  // The stored five-element list (payment hash as hex or bytes).
  // ValueError for anything else.
  static UpdateAddHtlc from_tuple(const json& list);
  static UpdateAddHtlc from_tuple(std::int64_t amount_msat, std::string_view payment_hash_hex,
                                  std::int64_t cltv_expiry, std::optional<std::int64_t> htlc_id,
                                  std::int64_t timestamp);

  friend bool operator==(const UpdateAddHtlc& a, const UpdateAddHtlc& b);
  friend bool operator<(const UpdateAddHtlc& a, const UpdateAddHtlc& b);
  std::size_t hash_value() const;

 private:
  Fields f_;
};

// A redeem script and its HTLC.
struct ScriptHtlc {
  Bytes redeem_script;
  UpdateAddHtlc htlc;
};

// ---------------------------------------------------------------------------
// Payment attempt logs

// What the logs need from a route and from an onion failure; the path
// finder's routes and the onion failure messages implement these.
class PaymentRouteView {
 public:
  virtual ~PaymentRouteView() = default;
  virtual std::size_t edge_count() const = 0;
  // The short channel id of edge `index` (< edge_count()), if known.
  virtual std::optional<ShortChannelID> edge_short_channel_id(std::size_t index) const = 0;
};

class OnionFailureView {
 public:
  virtual ~OnionFailureView() = default;
  // The failure code's name ("TEMPORARY_CHANNEL_FAILURE", ...).
  virtual std::string code_name() const = 0;
};

struct PaymentAttemptFailureDetails {
  std::optional<std::int64_t> sender_idx;
  std::shared_ptr<const OnionFailureView> failure_msg;
  bool is_blacklisted = false;
};

struct PaymentAttemptLog {
  bool success = false;
  std::shared_ptr<const PaymentRouteView> route;  // null: no route
  std::optional<Bytes> preimage;
  std::optional<PaymentAttemptFailureDetails> failure_details;
  std::optional<std::string> exception;  // the text of the exception that ended it

  // (route length, channel, message) for the payment log views.
  std::tuple<std::string, std::string, std::string> formatted_tuple() const;
};

// The result of one HTLC before the caller knows the route.
struct BarePaymentAttemptLog {
  bool success = false;
  std::optional<Bytes> preimage;
  std::optional<Bytes> error_bytes;  // the raw error onion
  std::shared_ptr<const OnionFailureView> failure_message;
};

}  // namespace vantorel::ln

template <>
struct std::hash<vantorel::ln::ShortChannelID> {
  std::size_t operator()(const vantorel::ln::ShortChannelID& id) const noexcept;
};
template <>
struct std::hash<vantorel::ln::LNPeerAddr> {
  std::size_t operator()(const vantorel::ln::LNPeerAddr& a) const noexcept { return a.hash_value(); }
};
template <>
struct std::hash<vantorel::ln::UpdateAddHtlc> {
  std::size_t operator()(const vantorel::ln::UpdateAddHtlc& h) const noexcept { return h.hash_value(); }
};
