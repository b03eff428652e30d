// BOLT 4 (Sphinx) onion routing: the per-hop payloads (the legacy 32-byte
// form and the TLV form), building an onion packet for a payment route,
// peeling one layer when an HTLC arrives, and the error onions that travel
// back: built at the failing node, obfuscated again by every hop on the way
// back, and decrypted at the payer to learn which node failed and why.
//
// Keys and streams.  For a key type among "rho", "mu", "um", "ammag" and
// "pad", the key is HMAC-SHA-256 keyed with the type's ASCII bytes over a
// 32-byte shared secret.  A cipher stream is ChaCha20 with that key and an
// all-zero 64-bit nonce over zero bytes.  A shared secret is SHA-256 of the
// compressed point k x P (libsecp256k1's ECDH, constant time in k).
//
// Sizes.  The hop data area is 1300 bytes; a hop's entry in it is a BigSize
// length (or the byte 0x00 for a legacy entry), the payload, and the 32-byte
// HMAC of the next hop's packet (all zero for the final hop).  A packet is
// version (0), the 33-byte ephemeral key, the area and its HMAC: 1366 bytes.
//
// Refusals and their errors:
//   - building: more entries' bytes than the area holds, key and entry
//     counts that differ, bad keys: ValueError (nothing is ever cut off);
//   - parsing a packet: ValueError "unexpected length <n>",
//     UnsupportedOnionPacketVersion "version <n> is not supported";
//   - peeling: InvalidOnionPubkey, InvalidOnionMac (the HMAC is compared in
//     constant time), then the hop entry's errors, all MalformedMsg: an
//     entry that does not fit inside the 1300-byte area is a short read
//     (UnexpectedEndOfStream "unexpected EOF"), a length byte 0x01 is
//     "unsupported hop payload: length==1", and a bad TLV record raises the
//     wire codec's errors;
//   - error onions: FailedToDecodeOnionError when no hop of the path
//     authenticates the packet, or when the authenticated packet's failure
//     length points past the bytes present or leaves no room for a code.
// No input bytes make these functions crash or loop: every refusal is one
// of the errors above.
//
// Session keys are parameters: the payment code draws a fresh random one
// per HTLC, tests give the published ones.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/exceptions.h"
#include "core/json.h"
#include "lightning/lnmsg.h"
#include "lightning/lnrouter.h"
#include "lightning/lnutil.h"

namespace vantorel::ln {

// ---------------------------------------------------------------------------
// Sizes

inline constexpr std::size_t HOPS_DATA_SIZE = 1300;
inline constexpr std::size_t NUM_STREAM_BYTES = 2 * HOPS_DATA_SIZE;
inline constexpr std::size_t PER_HOP_HMAC_SIZE = 32;
inline constexpr std::size_t LEGACY_PER_HOP_FULL_SIZE = 65;

// ---------------------------------------------------------------------------
// Errors

VANTOREL_DEFINE_ERROR(UnsupportedOnionPacketVersion, VantorelError)
VANTOREL_DEFINE_ERROR(InvalidOnionMac, VantorelError)
VANTOREL_DEFINE_ERROR(InvalidOnionPubkey, VantorelError)
VANTOREL_DEFINE_ERROR(FailedToDecodeOnionError, VantorelError)

// ---------------------------------------------------------------------------
// Packets

class OnionPacket {
 public:
  using PublicKey = std::array<std::uint8_t, 33>;
  using HopsData = std::array<std::uint8_t, HOPS_DATA_SIZE>;
  using Hmac = std::array<std::uint8_t, PER_HOP_HMAC_SIZE>;

  // ValueError for a key that is not 33 bytes, an area that is not 1300
  // bytes or an HMAC that is not 32 bytes.  The key need not be a valid
  // point: a packet with a bad key is refused when it is peeled, so that
  // the peer can still answer with the packet's hash.
  OnionPacket(ByteSpan public_key, ByteSpan hops_data, ByteSpan hmac);

  std::uint8_t version() const noexcept { return 0; }
  const PublicKey& public_key() const noexcept { return public_key_; }
  const HopsData& hops_data() const noexcept { return hops_data_; }
  const Hmac& hmac() const noexcept { return hmac_; }
  // Whether the key is a point on the curve.
  bool has_valid_public_key() const noexcept { return valid_key_; }

  // The 1366 bytes.
  Bytes to_bytes() const;
  // ValueError "unexpected length <n>" for anything but 1366 bytes;
  // UnsupportedOnionPacketVersion "version <n> is not supported".
  static OnionPacket from_bytes(ByteSpan bytes);

  friend bool operator==(const OnionPacket& a, const OnionPacket& b) {
    return a.public_key_ == b.public_key_ && a.hops_data_ == b.hops_data_ && a.hmac_ == b.hmac_;
  }

  // The parsed key (a secp256k1_pubkey's opaque data); meaningless unless
  // has_valid_public_key().
  const std::array<std::uint8_t, 64>& library_public_key() const noexcept { return library_key_; }

 private:
  PublicKey public_key_{};
  HopsData hops_data_{};
  Hmac hmac_{};
  std::array<std::uint8_t, 64> library_key_{};
  bool valid_key_ = false;
};

// ---------------------------------------------------------------------------
// Hop payloads

// The legacy (realm 0) payload: short channel id (8 bytes), amount to
// forward (8 bytes big-endian, msat), outgoing CLTV value (4 bytes
// big-endian), 12 zero bytes.
struct LegacyHopDataPayload {
  std::array<std::uint8_t, 8> short_channel_id{};
  std::uint64_t amt_to_forward = 0;
  std::uint32_t outgoing_cltv_value = 0;

  Bytes to_bytes() const;
  // ValueError "unexpected length <n>" unless 32 bytes.  The padding is
  // not checked.
  static LegacyHopDataPayload from_bytes(ByteSpan bytes);

  // The payload in the shape of the "tlv_payload" stream: records
  // amt_to_forward, outgoing_cltv_value, short_channel_id.
  json to_tlv_dict() const;
  // From that shape; a missing short channel id becomes 8 zero bytes.
  // ValueError for a missing amount or CLTV value, a negative or
  // non-integer number, or a short channel id that is not 8 bytes;
  // OverflowError for a number beyond its field.
  static LegacyHopDataPayload from_tlv_dict(const json& d);

  friend bool operator==(const LegacyHopDataPayload&, const LegacyHopDataPayload&) = default;
};

// One hop's entry in the area.
struct OnionHopsDataSingle {
  bool is_tlv_payload = false;
  // Record name -> field map, in the shape of the onion-wire stream
  // "tlv_payload" (records amt_to_forward, outgoing_cltv_value,
  // short_channel_id, payment_data).
  json payload = json::object();
  std::array<std::uint8_t, PER_HOP_HMAC_SIZE> hmac{};  // all zero when unset

  // Legacy: 0x00, the 32-byte legacy payload, the HMAC (65 bytes).  TLV:
  // BigSize length of the stream, the stream, the HMAC.  The errors of
  // LegacyHopDataPayload::from_tlv_dict and of the wire codec; ValueError
  // for a TLV payload that writes no record (its length byte 0x00 would
  // read back as a legacy entry).
  Bytes to_bytes() const;
  // Reads one entry.  UnexpectedEndOfStream "unexpected EOF" (or
  // "unexpected length <n>" inside a legacy payload) when the input ends
  // early; MalformedMsg "unsupported hop payload: length==1"; the wire
  // codec's errors for the length and the TLV stream.
  static OnionHopsDataSingle from_fd(LNByteReader& in);
};

struct ProcessedOnionPacket {
  bool are_we_final = false;
  OnionHopsDataSingle hop_data;
  OnionPacket next_packet;
};

// ---------------------------------------------------------------------------
// Failures

// BOLT 4 failure codes (flag bits in OnionFailureCodeMetaFlag).  The
// underlying 16-bit value may also be a code that is not listed here.
enum class OnionFailureCode : std::uint16_t {
  INVALID_REALM = 0x4001,
  TEMPORARY_NODE_FAILURE = 0x2002,
  PERMANENT_NODE_FAILURE = 0x6002,
  REQUIRED_NODE_FEATURE_MISSING = 0x6003,
  INVALID_ONION_VERSION = 0xC004,
  INVALID_ONION_HMAC = 0xC005,
  INVALID_ONION_KEY = 0xC006,
  TEMPORARY_CHANNEL_FAILURE = 0x1007,
  PERMANENT_CHANNEL_FAILURE = 0x4008,
  REQUIRED_CHANNEL_FEATURE_MISSING = 0x4009,
  UNKNOWN_NEXT_PEER = 0x400A,
  AMOUNT_BELOW_MINIMUM = 0x100B,
  FEE_INSUFFICIENT = 0x100C,
  INCORRECT_CLTV_EXPIRY = 0x100D,
  EXPIRY_TOO_SOON = 0x100E,
  INCORRECT_OR_UNKNOWN_PAYMENT_DETAILS = 0x400F,
  // Named "_LEGACY_INCORRECT_PAYMENT_AMOUNT" (an identifier with a leading
  // underscore and a capital is reserved in C++).
  LEGACY_INCORRECT_PAYMENT_AMOUNT = 0x4010,
  FINAL_EXPIRY_TOO_SOON = 0x0011,
  FINAL_INCORRECT_CLTV_EXPIRY = 0x0012,
  FINAL_INCORRECT_HTLC_AMOUNT = 0x0013,
  CHANNEL_DISABLED = 0x1014,
  EXPIRY_TOO_FAR = 0x0015,
  INVALID_ONION_PAYLOAD = 0x4016,
};

// The name of a listed code ("TEMPORARY_NODE_FAILURE"), no value for
// another number.
std::optional<std::string_view> onion_failure_code_name(std::uint16_t code);

class OnionRoutingFailureMessage : public OnionFailureView {
 public:
  OnionRoutingFailureMessage(OnionFailureCode code, Bytes data) : code_(code), data_(std::move(data)) {}
  OnionRoutingFailureMessage(std::uint16_t code, Bytes data)
      : OnionRoutingFailureMessage(static_cast<OnionFailureCode>(code), std::move(data)) {}

  OnionFailureCode code() const noexcept { return code_; }
  std::uint16_t code_value() const noexcept { return static_cast<std::uint16_t>(code_); }
  const Bytes& data() const noexcept { return data_; }
  // Whether the code is one of the listed ones.
  bool is_known_code() const { return onion_failure_code_name(code_value()).has_value(); }

  // The 2-byte big-endian code followed by the data.
  Bytes to_bytes() const;
  // ValueError for fewer than 2 bytes.
  static OnionRoutingFailureMessage from_bytes(ByteSpan failure_msg);

  // The code's name, or "Unknown error (<decimal code>)".
  std::string code_name() const override;

  friend bool operator==(const OnionRoutingFailureMessage& a, const OnionRoutingFailureMessage& b) {
    return a.code_ == b.code_ && a.data_ == b.data_;
  }

 private:
  OnionFailureCode code_;
  Bytes data_;
};

// ---------------------------------------------------------------------------
// Keys and streams

// HMAC-SHA-256(key type, secret).  ValueError "invalid key_type <type>" for
// a type other than rho, mu, um, ammag, pad; ValueError for a secret that is
// not 32 bytes.
Bytes get_bolt04_onion_key(std::string_view key_type, ByteSpan secret);
// `num_bytes` bytes of ChaCha20 under the 32-byte key with a zero nonce.
Bytes generate_cipher_stream(ByteSpan stream_key, std::size_t num_bytes);
// The payer's shared secret with each node of the path, in order: the
// ephemeral key starts as the session key and is blinded after each hop by
// SHA-256(its public key || the hop's secret).  ValueError for a session
// key that is not a valid secret and for a node key that is not a point.
std::vector<Bytes> get_shared_secrets_along_route(const std::vector<Bytes>& payment_path_pubkeys,
                                                  ByteSpan session_key);

// ---------------------------------------------------------------------------
// Building and peeling

// The hop entries for paying `amount_msat` over `route` with the final
// CLTV value `final_cltv`, the amount our own first HTLC carries and its
// expiry.  Entry i is for the node that route edge i ends at; a node that
// announces var-onion gets a TLV entry, others a legacy one.  The final
// entry carries payment_data (the secret, total = amount) when a payment
// secret is given.  PaymentFailure "too long route (<n> edges)" for more
// than 20 edges, and when the amounts or the expiry leave 64 bits (an edge
// whose fee does not fit 64 bits cannot be paid through); ValueError for
// an empty route, a negative amount or CLTV value, or a payment secret
// that is not 32 bytes.
std::tuple<std::vector<OnionHopsDataSingle>, std::int64_t, std::int64_t> calc_hops_data_for_payment(
    const LNPaymentRoute& route, std::int64_t amount_msat, std::int64_t final_cltv,
    const std::optional<Bytes>& payment_secret = std::nullopt);

// The onion for the path's node keys and the hop entries (one per key, in
// path order); the associated data is the payment hash.  The entries'
// HMACs are ignored: the packet's chain of HMACs replaces them.
// ValueError when there is no hop, when the counts differ, when the
// entries take more than the 1300-byte area, or for bad keys.
OnionPacket new_onion_packet(const std::vector<Bytes>& payment_path_pubkeys, ByteSpan session_key,
                             const std::vector<OnionHopsDataSingle>& hops_data, ByteSpan associated_data);

// Peels our layer: our entry and the packet for the next hop (we are the
// final hop when our entry's HMAC is all zero).
ProcessedOnionPacket process_onion_packet(const OnionPacket& onion_packet, ByteSpan associated_data,
                                          ByteSpan our_onion_private_key);

// ---------------------------------------------------------------------------
// Error onions

// The 292-byte error onion of the failing node: HMAC ("um") || failure
// length || failure || pad length || zero pad to 256, all XORed with the
// "ammag" stream of the secret shared with the incoming packet's key.
// ValueError for a failure (code and data) longer than 256 bytes;
// InvalidOnionPubkey when the packet's key is not a point.
Bytes construct_onion_error(const OnionRoutingFailureMessage& reason, const OnionPacket& onion_packet,
                            ByteSpan our_onion_private_key);
// What a hop does to an error onion coming back from downstream before it
// passes it on: XOR with its own "ammag" stream (of the packet's length)
// for the incoming packet's key.  InvalidOnionPubkey as above.
Bytes obfuscate_onion_error(ByteSpan error_packet, const OnionPacket& onion_packet, ByteSpan our_onion_private_key);
// At the payer: (failure message, index in the path of the node that sent
// it).  Strips one "ammag" layer per hop and stops at the first hop whose
// "um" HMAC authenticates the rest (compared in constant time).  An
// unknown code stays a plain number.  FailedToDecodeOnionError as listed at
// the top; the errors of get_shared_secrets_along_route.
std::pair<OnionRoutingFailureMessage, std::size_t> decode_onion_error(ByteSpan error_packet,
                                                                      const std::vector<Bytes>& payment_path_pubkeys,
                                                                      ByteSpan session_key);

namespace detail {

// new_onion_packet over entries already serialised, each ending in a
// 32-byte HMAC slot that is overwritten.  For payload forms that the entry
// type cannot express (the raw payloads of the BOLT 4 vectors).  The
// refusals of new_onion_packet, and ValueError for an entry shorter than
// its HMAC slot.
OnionPacket new_onion_packet_from_entries(const std::vector<Bytes>& payment_path_pubkeys, ByteSpan session_key,
                                          const std::vector<Bytes>& entries, ByteSpan associated_data);

// The first half of peeling: key, HMAC and decryption checked and done,
// nothing parsed.  `stream` is (area || 1300 zero bytes) XOR the 2600-byte
// "rho" stream; our entry starts it.
struct PeeledOnionLayer {
  Bytes shared_secret;
  Bytes stream;
  Bytes next_public_key;
};
PeeledOnionLayer peel_onion_layer(const OnionPacket& onion_packet, ByteSpan associated_data,
                                  ByteSpan our_onion_private_key);

}  // namespace detail

}  // namespace vantorel::ln
