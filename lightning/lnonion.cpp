#include "lightning/lnonion.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include <openssl/crypto.h>
#include <secp256k1.h>
#include <secp256k1_ecdh.h>

#include "core/bytes.h"
#include "core/ecc.h"

namespace vantorel::ln {

namespace {

constexpr std::size_t kPublicKeySize = 33;
constexpr std::size_t kOnionPacketSize = 1 + kPublicKeySize + HOPS_DATA_SIZE + PER_HOP_HMAC_SIZE;  // 1366
constexpr std::size_t kLegacyPayloadSize = 32;
constexpr std::size_t kMaxFailureSize = 256;
// HMAC, 2-byte failure length, failure and padding that together fill 256 bytes, and a 2-byte
// padding length: 32 + 2 + 256 + 2. The padding makes a new error onion the same size whatever the
// failure is.
constexpr std::size_t kErrorPacketSize = PER_HOP_HMAC_SIZE + 2 + kMaxFailureSize + 2;  // 292

using Hash32 = std::array<std::uint8_t, 32>;

const secp256k1_context* ctx() { return ecc_context(); }

std::optional<secp256k1_pubkey> parse_pubkey(ByteSpan bytes) {
  secp256k1_pubkey pk;
  // The length check limits input to the compressed form, since the library would also parse
  // 65-byte uncompressed keys. Bytes of the right length that encode no curve point also give no
  // value.
  if (bytes.size() != kPublicKeySize || secp256k1_ec_pubkey_parse(ctx(), &pk, bytes.data(), bytes.size()) != 1)
    return std::nullopt;
  return pk;
}

Bytes serialize_pubkey(const secp256k1_pubkey& pk) {
  Bytes out(kPublicKeySize);
  // The library reads len as the room available and overwrites it with the bytes written, so it
  // must start at the buffer's size.
  std::size_t len = out.size();
  secp256k1_ec_pubkey_serialize(ctx(), out.data(), &len, &pk, SECP256K1_EC_COMPRESSED);
  return out;
}

// A 32-byte secret within 1..n-1.
Hash32 secret_of(ByteSpan secret, const char* what) {
  if (secret.size() != 32 || secp256k1_ec_seckey_verify(ctx(), secret.data()) != 1)
    throw ValueError(std::string("invalid ") + what);
  Hash32 s;
  std::memcpy(s.data(), secret.data(), 32);
  return s;
}

// SHA-256 of the compressed point secret x point, in constant time in the
// secret.
Bytes ecdh(const secp256k1_pubkey& point, const Hash32& secret) {
  Bytes out(32);
  // The null hash function selects the library's default, which is the SHA-256 form described
  // above. Payer and hop must hash the point the same way, or their secrets and all keys derived
  // from them differ.
  if (secp256k1_ecdh(ctx(), out.data(), &point, secret.data(), nullptr, nullptr) != 1)
    throw ValueError("ECDH failed");
  return out;
}

Bytes hmac_sha256(ByteSpan key, ByteSpan msg) { return hmac_oneshot(key, msg, "sha256"); }

// HMAC over area || associated data.
Bytes area_hmac(ByteSpan mu_key, ByteSpan area, ByteSpan associated_data) {
  // The associated data is not carried in the packet, so the builder and the peeling hop must each
  // supply the same bytes; a difference shows up as an HMAC mismatch.
  Bytes msg;
  msg.reserve(area.size() + associated_data.size());
  msg.insert(msg.end(), area.begin(), area.end());
  msg.insert(msg.end(), associated_data.begin(), associated_data.end());
  return hmac_sha256(mu_key, msg);
}

bool hmac_equal(ByteSpan a, ByteSpan b) {
  // The sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both sides. Its
  // running time does not depend on where the bytes differ, which an ordinary comparison would
  // reveal.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void xor_into(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] ^= src[i];
}

// Factor that turns one hop's ephemeral key into the next hop's: SHA-256 of the public key
// followed by the shared secret. The payer multiplies the private key by it in route_secrets and
// the hop multiplies the public key by it in peel_onion_layer, so both reach the same next key
// without exchanging anything.
Bytes blinding_factor(ByteSpan public_key, ByteSpan secret) {
  Bytes msg(public_key.begin(), public_key.end());
  msg.insert(msg.end(), secret.begin(), secret.end());
  return sha256(msg);
}

struct RouteSecrets {
  std::vector<Bytes> secrets;
  Bytes session_public_key;
};

// Walks the route with a running ephemeral private key e, which starts as the session key. Hop i's
// secret is the ECDH of its node key with the current e, after which e is blinded for hop i + 1.
// An empty path gives no secrets and an empty session public key.
RouteSecrets route_secrets(const std::vector<Bytes>& payment_path_pubkeys, ByteSpan session_key) {
  Hash32 e = secret_of(session_key, "session key");
  RouteSecrets out;
  out.secrets.reserve(payment_path_pubkeys.size());
  for (std::size_t i = 0; i < payment_path_pubkeys.size(); ++i) {
    const auto node_key = parse_pubkey(payment_path_pubkeys[i]);
    if (!node_key) throw ValueError("invalid node public key in payment path: " + bh2u(payment_path_pubkeys[i]));
    // The secret must be taken before e is blinded below: hop i sees the ephemeral public key that
    // belongs to the present value of e.
    Bytes secret = ecdh(*node_key, e);
    const bool last = i + 1 == payment_path_pubkeys.size();
    // The ephemeral public key: for the packet (first hop) and for the
    // blinding of the next hop's key.
    if (i == 0 || !last) {
      // A one-hop route still comes through here for the packet's key but skips the blinding. In a
      // longer route the last hop skips the whole block, because nobody follows it.
      secp256k1_pubkey epk;
      if (secp256k1_ec_pubkey_create(ctx(), &epk, e.data()) != 1) throw ValueError("invalid ephemeral key");
      const Bytes epk_bytes = serialize_pubkey(epk);
      if (i == 0) out.session_public_key = epk_bytes;
      if (!last) {
        const Bytes blinding = blinding_factor(epk_bytes, secret);
        if (secp256k1_ec_seckey_tweak_mul(ctx(), e.data(), blinding.data()) != 1)
          throw ValueError("ephemeral key blinding failed");
      }
    }
    out.secrets.push_back(std::move(secret));
  }
  return out;
}

// Shared secret of our node key with a packet's ephemeral key.
Bytes packet_secret(const OnionPacket& packet, ByteSpan our_onion_private_key) {
  // An OnionPacket can hold a key that does not parse, so this check has to come before its
  // library form is used; without it the ECDH below would run on a point that was never filled in.
  if (!packet.has_valid_public_key())
    throw InvalidOnionPubkey("invalid onion public key: " + bh2u(packet.public_key()));
  secp256k1_pubkey pk;
  std::memcpy(pk.data, packet.library_public_key().data(), sizeof(pk.data));
  return ecdh(pk, secret_of(our_onion_private_key, "node private key"));
}

// Reads at most 8 bytes meaningfully: with more, the leading ones are shifted out of the 64-bit
// value. An empty span gives 0.
std::uint64_t be_number(ByteSpan b) {
  std::uint64_t v = 0;
  for (std::uint8_t c : b) v = (v << 8) | c;
  return v;
}

void put_be(Bytes& out, std::uint64_t v, int width) {
  // Writes the low width bytes of v, highest first, and drops anything above them: v = 0x1234 with
  // width 2 appends 0x12, 0x34. The caller makes sure that the value fits.
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// An unsigned integer field of a record in a payload map.
std::optional<std::uint64_t> uint_field(const json& d, const char* record, const char* field, std::uint64_t max) {
  // A missing record or field gives no value, so the caller decides whether it is required. A
  // value that is present but has the wrong shape or range throws instead of being treated as
  // absent.
  if (!d.is_object()) throw ValueError("hop payload must be a map");
  const auto r = d.find(record);
  if (r == d.end()) return std::nullopt;
  if (!r->is_object()) throw ValueError(std::string("hop payload record ") + record + " must be a map");
  const auto f = r->find(field);
  if (f == r->end()) return std::nullopt;
  // Unsigned values are tested first because the signed test below also accepts them, and reading
  // a value above the signed 64-bit maximum as signed would turn it negative.
  if (f->is_number_unsigned()) {
    const std::uint64_t v = f->get<std::uint64_t>();
    if (v > max) throw OverflowError(std::string(field) + " out of range: " + std::to_string(v));
    return v;
  }
  if (f->is_number_integer()) {
    const std::int64_t v = f->get<std::int64_t>();
    if (v < 0) throw ValueError(std::string(field) + " must not be negative: " + std::to_string(v));
    if (static_cast<std::uint64_t>(v) > max) throw OverflowError(std::string(field) + " out of range: " + std::to_string(v));
    return static_cast<std::uint64_t>(v);
  }
  throw ValueError(std::string(field) + " must be an integer");
}

[[noreturn]] void unexpected_eof() { throw UnexpectedEndOfStream("unexpected EOF"); }

}  // namespace

// ---------------------------------------------------------------------------
// OnionPacket

OnionPacket::OnionPacket(ByteSpan public_key, ByteSpan hops_data, ByteSpan hmac) {
  // Wrong sizes throw, but a key that is no curve point is accepted and merely recorded as
  // invalid. A packet from a peer can therefore still be parsed and written back unchanged, and
  // the bad key surfaces as InvalidOnionPubkey when someone tries to peel it.
  if (public_key.size() != kPublicKeySize)
    throw ValueError("onion public key must be 33 bytes, not " + std::to_string(public_key.size()));
  if (hops_data.size() != HOPS_DATA_SIZE)
    throw ValueError("onion hops data must be 1300 bytes, not " + std::to_string(hops_data.size()));
  if (hmac.size() != PER_HOP_HMAC_SIZE)
    throw ValueError("onion HMAC must be 32 bytes, not " + std::to_string(hmac.size()));
  std::copy(public_key.begin(), public_key.end(), public_key_.begin());
  std::copy(hops_data.begin(), hops_data.end(), hops_data_.begin());
  std::copy(hmac.begin(), hmac.end(), hmac_.begin());
  if (const auto pk = parse_pubkey(public_key)) {
    // Keeps the parsed point in the library's internal form, so that peeling need not decompress
    // the key again. These bytes are meant for the library in this process and are not a wire
    // encoding.
    std::memcpy(library_key_.data(), pk->data, sizeof(pk->data));
    valid_key_ = true;
  }
}

Bytes OnionPacket::to_bytes() const {
  Bytes out;
  out.reserve(kOnionPacketSize);
  out.push_back(version());
  out.insert(out.end(), public_key_.begin(), public_key_.end());
  out.insert(out.end(), hops_data_.begin(), hops_data_.end());
  out.insert(out.end(), hmac_.begin(), hmac_.end());
  return out;
}

OnionPacket OnionPacket::from_bytes(ByteSpan bytes) {
  // The size is checked before the version byte is read, so empty input throws a ValueError
  // instead of reading past the end.
  if (bytes.size() != kOnionPacketSize) throw ValueError("unexpected length " + std::to_string(bytes.size()));
  if (bytes[0] != 0) throw UnsupportedOnionPacketVersion("version " + std::to_string(bytes[0]) + " is not supported");
  return OnionPacket(bytes.subspan(1, kPublicKeySize), bytes.subspan(1 + kPublicKeySize, HOPS_DATA_SIZE),
                     bytes.subspan(1 + kPublicKeySize + HOPS_DATA_SIZE, PER_HOP_HMAC_SIZE));
}

// ---------------------------------------------------------------------------
// Hop payloads

Bytes LegacyHopDataPayload::to_bytes() const {
  Bytes out(short_channel_id.begin(), short_channel_id.end());
  out.reserve(kLegacyPayloadSize);
  put_be(out, amt_to_forward, 8);
  put_be(out, outgoing_cltv_value, 4);
  // The fields take 8 + 8 + 4 = 20 bytes, and resizing adds 12 zero bytes to reach the fixed 32.
  // from_bytes does not look at those 12.
  out.resize(kLegacyPayloadSize, 0);
  return out;
}

LegacyHopDataPayload LegacyHopDataPayload::from_bytes(ByteSpan bytes) {
  if (bytes.size() != kLegacyPayloadSize) throw ValueError("unexpected length " + std::to_string(bytes.size()));
  LegacyHopDataPayload p;
  std::copy(bytes.begin(), bytes.begin() + 8, p.short_channel_id.begin());
  p.amt_to_forward = be_number(bytes.subspan(8, 8));
  p.outgoing_cltv_value = static_cast<std::uint32_t>(be_number(bytes.subspan(16, 4)));
  return p;
}

// Produces the same record and field names as the TLV stream, so code that reads a hop's payload
// need not care which form it arrived in.
json LegacyHopDataPayload::to_tlv_dict() const {
  json d = json::object();
  d["amt_to_forward"] = {{"amt_to_forward", amt_to_forward}};
  d["outgoing_cltv_value"] = {{"outgoing_cltv_value", outgoing_cltv_value}};
  d["short_channel_id"] = {{"short_channel_id", json_bytes(short_channel_id)}};
  return d;
}

// Takes the three records that the legacy form can hold and ignores others, so a payment_data
// record is not carried in a legacy entry. The amount and CLTV are required; a missing
// short_channel_id leaves that member at its default, as happens for the last hop, whose payload
// names no outgoing channel.
LegacyHopDataPayload LegacyHopDataPayload::from_tlv_dict(const json& d) {
  LegacyHopDataPayload p;
  const auto amt = uint_field(d, "amt_to_forward", "amt_to_forward", std::numeric_limits<std::uint64_t>::max());
  if (!amt) throw ValueError("hop payload without amt_to_forward");
  const auto cltv =
      uint_field(d, "outgoing_cltv_value", "outgoing_cltv_value", std::numeric_limits<std::uint32_t>::max());
  if (!cltv) throw ValueError("hop payload without outgoing_cltv_value");
  p.amt_to_forward = *amt;
  p.outgoing_cltv_value = static_cast<std::uint32_t>(*cltv);
  const auto r = d.find("short_channel_id");
  if (r != d.end()) {
    const auto f = r->is_object() ? r->find("short_channel_id") : r->end();
    if (!r->is_object() || f == r->end() || !is_json_bytes(*f) || f->get_binary().size() != 8)
      throw ValueError("short_channel_id must be 8 bytes");
    std::copy(f->get_binary().begin(), f->get_binary().end(), p.short_channel_id.begin());
  }
  return p;
}

// An entry is the payload with its framing, followed by the 32-byte HMAC. The legacy form is 1 +
// 32 + 32 = 65 bytes.
Bytes OnionHopsDataSingle::to_bytes() const {
  Bytes out;
  if (!is_tlv_payload) {
    out.reserve(LEGACY_PER_HOP_FULL_SIZE);
    out.push_back(0x00);
    const Bytes legacy = LegacyHopDataPayload::from_tlv_dict(payload).to_bytes();
    out.insert(out.end(), legacy.begin(), legacy.end());
  } else {
    Bytes stream;
    OnionWireSerializer().write_tlv_stream(stream, "tlv_payload", payload);
    // An empty stream would get the length byte 0x00, which from_fd takes as the mark of a legacy
    // payload. One record needs at least a type and a length byte, so a non-empty stream never
    // produces the length 0 or 1.
    if (stream.empty()) throw ValueError("a TLV hop payload needs at least one record");
    write_bigsize_int(out, stream.size());
    out.insert(out.end(), stream.begin(), stream.end());
  }
  out.insert(out.end(), hmac.begin(), hmac.end());
  return out;
}

// The first byte selects the form: 0x00 is legacy, 0x01 is refused, and anything else begins the
// BigSize length of a TLV stream. On success the reader stands just behind the HMAC, and
// process_onion_packet relies on that position to find the next hop's data.
OnionHopsDataSingle OnionHopsDataSingle::from_fd(LNByteReader& in) {
  OnionHopsDataSingle hop;
  const auto read_hmac = [&] {
    const ByteSpan hmac = in.read_up_to(PER_HOP_HMAC_SIZE);
    if (hmac.size() != PER_HOP_HMAC_SIZE) unexpected_eof();
    std::copy(hmac.begin(), hmac.end(), hop.hmac.begin());
  };
  const ByteSpan first = in.read_up_to(1);
  if (first.empty()) unexpected_eof();
  if (first[0] == 0x00) {
    const ByteSpan legacy = in.read_up_to(kLegacyPayloadSize);
    if (legacy.size() != kLegacyPayloadSize)
      throw UnexpectedEndOfStream("unexpected length " + std::to_string(legacy.size()));
    read_hmac();
    hop.is_tlv_payload = false;
    hop.payload = LegacyHopDataPayload::from_bytes(legacy).to_tlv_dict();
    return hop;
  }
  if (first[0] == 0x01) throw MalformedMsg("unsupported hop payload: length==1");
  // The BigSize length begins with the byte already read.
  std::uint64_t length = first[0];
  if (first[0] >= 0xfd) {
    // The first byte tells how many more belong to the number: 0xfd 2, 0xfe 4, 0xff 8. Smaller
    // first bytes are the length themselves, so 0x20 means a 32-byte stream.
    const std::size_t width = first[0] == 0xfd ? 2 : first[0] == 0xfe ? 4 : 8;
    const ByteSpan rest = in.read_up_to(width);
    if (rest.size() != width) unexpected_eof();
    // The number is put back together and decoded by the common reader, which also rejects
    // non-minimal forms: fd 00 20 throws because 32 fits in one byte. The result always holds a
    // value here, as the input is not empty.
    Bytes encoded{first[0]};
    encoded.insert(encoded.end(), rest.begin(), rest.end());
    LNByteReader length_in(encoded);
    length = *read_bigsize_int(length_in);
  }
  // The whole entry must be there before its stream is parsed: a length
  // that runs past the input is a short entry, whatever the bytes are.
  if (length > in.remaining()) unexpected_eof();
  const ByteSpan payload = in.read(static_cast<std::size_t>(length));
  read_hmac();
  // The stream gets a reader of its own because read_tlv_stream runs until its input ends; on the
  // outer reader it would go on into the HMAC and the bytes behind it.
  LNByteReader payload_in(payload);
  hop.is_tlv_payload = true;
  hop.payload = OnionWireSerializer().read_tlv_stream(payload_in, "tlv_payload");
  return hop;
}

// ---------------------------------------------------------------------------
// Failures

std::optional<std::string_view> onion_failure_code_name(std::uint16_t code) {
  // The code can come from a remote node, so values outside the enumeration are expected and fall
  // through to no name. The switch has no default, which lets a compiler warn when a new
  // enumerator is not handled.
  switch (static_cast<OnionFailureCode>(code)) {
    using enum OnionFailureCode;
    case INVALID_REALM: return "INVALID_REALM";
    case TEMPORARY_NODE_FAILURE: return "TEMPORARY_NODE_FAILURE";
    case PERMANENT_NODE_FAILURE: return "PERMANENT_NODE_FAILURE";
    case REQUIRED_NODE_FEATURE_MISSING: return "REQUIRED_NODE_FEATURE_MISSING";
    case INVALID_ONION_VERSION: return "INVALID_ONION_VERSION";
    case INVALID_ONION_HMAC: return "INVALID_ONION_HMAC";
    case INVALID_ONION_KEY: return "INVALID_ONION_KEY";
    case TEMPORARY_CHANNEL_FAILURE: return "TEMPORARY_CHANNEL_FAILURE";
    case PERMANENT_CHANNEL_FAILURE: return "PERMANENT_CHANNEL_FAILURE";
    case REQUIRED_CHANNEL_FEATURE_MISSING: return "REQUIRED_CHANNEL_FEATURE_MISSING";
    case UNKNOWN_NEXT_PEER: return "UNKNOWN_NEXT_PEER";
    case AMOUNT_BELOW_MINIMUM: return "AMOUNT_BELOW_MINIMUM";
    case FEE_INSUFFICIENT: return "FEE_INSUFFICIENT";
    case INCORRECT_CLTV_EXPIRY: return "INCORRECT_CLTV_EXPIRY";
    case EXPIRY_TOO_SOON: return "EXPIRY_TOO_SOON";
    case INCORRECT_OR_UNKNOWN_PAYMENT_DETAILS: return "INCORRECT_OR_UNKNOWN_PAYMENT_DETAILS";
    case LEGACY_INCORRECT_PAYMENT_AMOUNT: return "_LEGACY_INCORRECT_PAYMENT_AMOUNT";
    case FINAL_EXPIRY_TOO_SOON: return "FINAL_EXPIRY_TOO_SOON";
    case FINAL_INCORRECT_CLTV_EXPIRY: return "FINAL_INCORRECT_CLTV_EXPIRY";
    case FINAL_INCORRECT_HTLC_AMOUNT: return "FINAL_INCORRECT_HTLC_AMOUNT";
    case CHANNEL_DISABLED: return "CHANNEL_DISABLED";
    case EXPIRY_TOO_FAR: return "EXPIRY_TOO_FAR";
    case INVALID_ONION_PAYLOAD: return "INVALID_ONION_PAYLOAD";
  }
  return std::nullopt;
}

Bytes OnionRoutingFailureMessage::to_bytes() const {
  Bytes out;
  out.reserve(2 + data_.size());
  put_be(out, code_value(), 2);
  out.insert(out.end(), data_.begin(), data_.end());
  return out;
}

OnionRoutingFailureMessage OnionRoutingFailureMessage::from_bytes(ByteSpan failure_msg) {
  // The two bytes are the failure code; what follows is kept as raw data without being
  // interpreted, and may be empty.
  if (failure_msg.size() < 2)
    throw ValueError("failure message too short: " + std::to_string(failure_msg.size()) + " bytes");
  return OnionRoutingFailureMessage(static_cast<std::uint16_t>(be_number(failure_msg.first(2))),
                                    Bytes(failure_msg.begin() + 2, failure_msg.end()));
}

std::string OnionRoutingFailureMessage::code_name() const {
  if (const auto name = onion_failure_code_name(code_value())) return std::string(*name);
  return "Unknown error (" + std::to_string(code_value()) + ")";
}

// ---------------------------------------------------------------------------
// Keys and streams

Bytes get_bolt04_onion_key(std::string_view key_type, ByteSpan secret) {
  if (key_type != "rho" && key_type != "mu" && key_type != "um" && key_type != "ammag" && key_type != "pad")
    throw ValueError("invalid key_type " + std::string(key_type));
  if (secret.size() != 32) throw ValueError("onion key secret must be 32 bytes, not " + std::to_string(secret.size()));
  const ByteSpan type_bytes(reinterpret_cast<const std::uint8_t*>(key_type.data()), key_type.size());
  return hmac_sha256(type_bytes, secret);
}

// Encrypting zeros yields the bare ChaCha20 keystream. With the fixed nonce, equal keys give equal
// streams, so applying one twice cancels it, and a shorter stream is a prefix of a longer one.
// Payer and hop can thus use different lengths and still agree.
Bytes generate_cipher_stream(ByteSpan stream_key, std::size_t num_bytes) {
  static constexpr std::uint8_t kZeroNonce[8] = {};
  return chacha20_encrypt(stream_key, kZeroNonce, Bytes(num_bytes, 0));
}

std::vector<Bytes> get_shared_secrets_along_route(const std::vector<Bytes>& payment_path_pubkeys,
                                                  ByteSpan session_key) {
  return route_secrets(payment_path_pubkeys, session_key).secrets;
}

// ---------------------------------------------------------------------------
// Hop entries for a payment

std::tuple<std::vector<OnionHopsDataSingle>, std::int64_t, std::int64_t> calc_hops_data_for_payment(
    const LNPaymentRoute& route, std::int64_t amount_msat, std::int64_t final_cltv,
    const std::optional<Bytes>& payment_secret) {
  if (route.size() > static_cast<std::size_t>(NUM_MAX_EDGES_IN_PAYMENT_PATH))
    throw PaymentFailure("too long route (" + std::to_string(route.size()) + " edges)");
  if (route.empty()) throw ValueError("empty route");
  if (amount_msat < 0) throw ValueError("negative amount: " + std::to_string(amount_msat));
  if (final_cltv < 0) throw ValueError("negative final CLTV value: " + std::to_string(final_cltv));
  if (payment_secret && payment_secret->size() != 32)
    throw ValueError("payment secret must be 32 bytes, not " + std::to_string(payment_secret->size()));

  std::int64_t amt = amount_msat;
  std::int64_t cltv = final_cltv;
  const auto amount_record = [](std::int64_t a) { return json{{"amt_to_forward", static_cast<std::uint64_t>(a)}}; };
  const auto cltv_record = [](std::int64_t c) {
    return json{{"outgoing_cltv_value", static_cast<std::uint64_t>(c)}};
  };

  std::vector<OnionHopsDataSingle> reversed;
  reversed.reserve(route.size());
  {
    OnionHopsDataSingle last;
    // The last edge leads to the node that reads this payload, so its feature flag decides the
    // form.
    last.is_tlv_payload = route.back().has_feature_varonion();
    last.payload["amt_to_forward"] = amount_record(amt);
    last.payload["outgoing_cltv_value"] = cltv_record(cltv);
    if (payment_secret)
      last.payload["payment_data"] = {{"payment_secret", json_bytes(*payment_secret)},
                                      {"total_msat", static_cast<std::uint64_t>(amt)}};
    reversed.push_back(std::move(last));
  }
  // Stops before edge 0: the payer sends over that edge itself, so it needs no payload and its fee
  // and delta are not added.
  for (std::size_t k = route.size() - 1; k >= 1; --k) {
    const RouteEdge& edge = route[k];
    OnionHopsDataSingle hop;
    // This payload is read by the node between edges k - 1 and k. Its feature flag is that of the
    // edge leading to it, while the channel named below is the one it forwards over.
    hop.is_tlv_payload = route[k - 1].has_feature_varonion();
    hop.payload["amt_to_forward"] = amount_record(amt);
    hop.payload["outgoing_cltv_value"] = cltv_record(cltv);
    hop.payload["short_channel_id"] = {{"short_channel_id", json_bytes(edge.short_channel_id.bytes())}};
    reversed.push_back(std::move(hop));
    // The payload above had to be filled first: it states what the hop sends on, whereas amt and
    // cltv after this step are what the hop must receive.
    const std::optional<std::int64_t> fee = edge.fee_for_edge(amt);
    if (!fee || __builtin_add_overflow(amt, *fee, &amt))
      throw PaymentFailure("fees of route edge " + edge.short_channel_id.to_string() + " do not fit 64 bits");
    if (edge.cltv_expiry_delta < 0 || __builtin_add_overflow(cltv, edge.cltv_expiry_delta, &cltv))
      throw PaymentFailure("CLTV delta of route edge " + edge.short_channel_id.to_string() + " out of range");
  }
  // The entries were collected from recipient to first hop, while new_onion_packet wants them in
  // route order, matching the node keys.
  std::vector<OnionHopsDataSingle> hops_data(std::make_move_iterator(reversed.rbegin()),
                                             std::make_move_iterator(reversed.rend()));
  return {std::move(hops_data), amt, cltv};
}

// ---------------------------------------------------------------------------
// Building

OnionPacket detail::new_onion_packet_from_entries(const std::vector<Bytes>& payment_path_pubkeys,
                                                  ByteSpan session_key, const std::vector<Bytes>& entries,
                                                  ByteSpan associated_data) {
  if (entries.empty()) throw ValueError("an onion needs at least one hop");
  if (payment_path_pubkeys.size() != entries.size())
    throw ValueError("onion with " + std::to_string(payment_path_pubkeys.size()) + " node keys and " +
                     std::to_string(entries.size()) + " hop entries");
  std::size_t total = 0;
  for (const Bytes& entry : entries) {
    // The last 32 bytes of an entry are room for an HMAC that the loop below supplies, so whatever
    // the caller put there is ignored.
    if (entry.size() < PER_HOP_HMAC_SIZE) throw ValueError("hop entry shorter than its HMAC");
    total += entry.size();
  }
  // Entries beyond the area would be shifted out of it and lost.
  if (total > HOPS_DATA_SIZE)
    throw ValueError("hop entries take " + std::to_string(total) + " bytes; the onion holds " +
                     std::to_string(HOPS_DATA_SIZE));

  const std::size_t n = entries.size();
  const RouteSecrets rs = route_secrets(payment_path_pubkeys, session_key);

  // Each hop's "rho" stream: the full 2600 bytes for the hops that shape
  // the filler, the area's 1300 for the last one.
  std::vector<Bytes> rho_streams(n);
  for (std::size_t i = 0; i < n; ++i)
    rho_streams[i] = generate_cipher_stream(get_bolt04_onion_key("rho", rs.secrets[i]),
                                            i + 1 < n ? NUM_STREAM_BYTES : HOPS_DATA_SIZE);

  // The filler: what the hops before the last append to the area, as the
  // last hop sees it.
  const std::size_t filler_size = total - entries.back().size();
  Bytes filler(filler_size, 0);
  std::size_t before = 0;  // bytes of the entries before hop i
  for (std::size_t i = 0; i + 1 < n; ++i) {
    // Hop i's stream covers the filler gathered so far plus the bytes it appends itself. With
    // entries of 65, 100 and 65 bytes the filler has 165 bytes: hop 0 uses stream bytes 1300 to
    // 1364 for the first 65, and hop 1 uses 1235 to 1399 for all 165.
    const std::size_t start = HOPS_DATA_SIZE - before;  // total <= 1300 keeps this >= 0
    const std::size_t end = HOPS_DATA_SIZE + entries[i].size();
    xor_into(filler.data(), rho_streams[i].data() + start, end - start);
    before += entries[i].size();
  }

  // The area starts as pseudorandom bytes derived from the session key instead of zeros, so the
  // unused space does not tell the last hop how long the route is.
  Bytes area = generate_cipher_stream(get_bolt04_onion_key("pad", session_key), HOPS_DATA_SIZE);
  // The last hop gets an all-zero HMAC, which is how process_onion_packet recognises that it is
  // the final one.
  Bytes next_hmac(PER_HOP_HMAC_SIZE, 0);
  for (std::size_t i = n; i-- > 0;) {
    const Bytes& entry = entries[i];
    const std::size_t b = entry.size();
    // Makes room at the front and drops the last b bytes. For hops before the last, the dropped
    // bytes are those which the peeling hop recreates from its own stream, as the filler accounts
    // for them.
    std::memmove(area.data() + b, area.data(), HOPS_DATA_SIZE - b);
    std::memcpy(area.data(), entry.data(), b - PER_HOP_HMAC_SIZE);
    std::memcpy(area.data() + b - PER_HOP_HMAC_SIZE, next_hmac.data(), PER_HOP_HMAC_SIZE);
    xor_into(area.data(), rho_streams[i].data(), HOPS_DATA_SIZE);
    // The filler goes in after the XOR, because it already holds the bytes in the form the last
    // hop receives. It must also precede the HMAC below, which would otherwise cover a tail that
    // the last hop never sees.
    if (i + 1 == n && !filler.empty())
      std::memcpy(area.data() + HOPS_DATA_SIZE - filler.size(), filler.data(), filler.size());
    // Computed over the encrypted area, since a hop checks it before decrypting. It is stored in
    // the entry of the hop before, or in the packet itself once i is 0.
    next_hmac = area_hmac(get_bolt04_onion_key("mu", rs.secrets[i]), area, associated_data);
  }
  return OnionPacket(rs.session_public_key, area, next_hmac);
}

OnionPacket new_onion_packet(const std::vector<Bytes>& payment_path_pubkeys, ByteSpan session_key,
                             const std::vector<OnionHopsDataSingle>& hops_data, ByteSpan associated_data) {
  std::vector<Bytes> entries;
  entries.reserve(hops_data.size());
  for (const OnionHopsDataSingle& hop : hops_data) entries.push_back(hop.to_bytes());
  return detail::new_onion_packet_from_entries(payment_path_pubkeys, session_key, entries, associated_data);
}

// ---------------------------------------------------------------------------
// Peeling

detail::PeeledOnionLayer detail::peel_onion_layer(const OnionPacket& onion_packet, ByteSpan associated_data,
                                                  ByteSpan our_onion_private_key) {
  PeeledOnionLayer out;
  out.shared_secret = packet_secret(onion_packet, our_onion_private_key);
  const Bytes calculated = area_hmac(get_bolt04_onion_key("mu", out.shared_secret), onion_packet.hops_data(),
                                     associated_data);
  // Nothing is decrypted or parsed until the HMAC matches. The ephemeral key is not part of the
  // MAC input, but a changed key leads to another secret and so fails here as well.
  if (!hmac_equal(calculated, onion_packet.hmac())) throw InvalidOnionMac("invalid onion HMAC");
  out.stream = generate_cipher_stream(get_bolt04_onion_key("rho", out.shared_secret), NUM_STREAM_BYTES);
  // The first 1300 bytes become the decrypted area, while the remainder stays plain keystream.
  // That is the same as decrypting an area extended with zeros, and it supplies the bytes which
  // the payer's filler anticipated.
  xor_into(out.stream.data(), onion_packet.hops_data().data(), HOPS_DATA_SIZE);
  // The next hop's ephemeral key: ours blinded by SHA-256(key || secret).
  const Bytes blinding = blinding_factor(onion_packet.public_key(), out.shared_secret);
  secp256k1_pubkey next;
  std::memcpy(next.data, onion_packet.library_public_key().data(), sizeof(next.data));
  if (secp256k1_ec_pubkey_tweak_mul(ctx(), &next, blinding.data()) != 1)
    throw InvalidOnionPubkey("cannot blind onion public key");
  out.next_public_key = serialize_pubkey(next);
  return out;
}

ProcessedOnionPacket process_onion_packet(const OnionPacket& onion_packet, ByteSpan associated_data,
                                          ByteSpan our_onion_private_key) {
  const detail::PeeledOnionLayer layer = detail::peel_onion_layer(onion_packet, associated_data, our_onion_private_key);
  // Our entry must lie inside the area: what follows it is the padding the
  // stream put there, not anything the payer wrote.
  LNByteReader in(ByteSpan(layer.stream).first(HOPS_DATA_SIZE));
  OnionHopsDataSingle hop = OnionHopsDataSingle::from_fd(in);
  const std::size_t used = in.position();
  const bool final_hop = std::all_of(hop.hmac.begin(), hop.hmac.end(), [](std::uint8_t b) { return b == 0; });
  // Drops our entry and takes the next 1300 bytes, so the packet keeps its size: after a 65-byte
  // entry it spans bytes 65 to 1364. The start is at most 1300, which keeps the span inside the
  // stream. For the final hop a packet is still formed, but there is nobody to send it to.
  OnionPacket next(layer.next_public_key, ByteSpan(layer.stream).subspan(used, HOPS_DATA_SIZE), hop.hmac);
  return ProcessedOnionPacket{final_hop, std::move(hop), std::move(next)};
}

// ---------------------------------------------------------------------------
// Error onions

Bytes construct_onion_error(const OnionRoutingFailureMessage& reason, const OnionPacket& onion_packet,
                            ByteSpan our_onion_private_key) {
  const Bytes failure = reason.to_bytes();
  if (failure.size() > kMaxFailureSize)
    throw ValueError("failure message too long: " + std::to_string(failure.size()) + " bytes > 256");
  const Bytes secret = packet_secret(onion_packet, our_onion_private_key);
  Bytes body;
  body.reserve(kErrorPacketSize - PER_HOP_HMAC_SIZE);
  put_be(body, failure.size(), 2);
  body.insert(body.end(), failure.begin(), failure.end());
  // The two lengths add up to 256, so a 10-byte failure is followed by a padding length of 246 and
  // as many zeros.
  put_be(body, kMaxFailureSize - failure.size(), 2);
  body.resize(body.size() + kMaxFailureSize - failure.size(), 0);
  // The HMAC is taken over the plain body and encrypted along with it, so a hop passing the error
  // on cannot tell where it began. The payer has to remove the layers first and check afterwards.
  Bytes packet = hmac_sha256(get_bolt04_onion_key("um", secret), body);
  packet.insert(packet.end(), body.begin(), body.end());
  const Bytes stream = generate_cipher_stream(get_bolt04_onion_key("ammag", secret), packet.size());
  xor_into(packet.data(), stream.data(), packet.size());
  return packet;
}

// Adds this hop's layer without checking anything: the HMAC is keyed with a secret shared by the
// payer and the failing hop. The onion packet must be the one this hop received, as its ephemeral
// key leads to the right secret.
Bytes obfuscate_onion_error(ByteSpan error_packet, const OnionPacket& onion_packet, ByteSpan our_onion_private_key) {
  const Bytes secret = packet_secret(onion_packet, our_onion_private_key);
  Bytes packet(error_packet.begin(), error_packet.end());
  const Bytes stream = generate_cipher_stream(get_bolt04_onion_key("ammag", secret), packet.size());
  xor_into(packet.data(), stream.data(), packet.size());
  return packet;
}

std::pair<OnionRoutingFailureMessage, std::size_t> decode_onion_error(ByteSpan error_packet,
                                                                      const std::vector<Bytes>& payment_path_pubkeys,
                                                                      ByteSpan session_key) {
  const std::vector<Bytes> secrets = get_shared_secrets_along_route(payment_path_pubkeys, session_key);
  if (error_packet.size() < PER_HOP_HMAC_SIZE)
    throw FailedToDecodeOnionError("error onion too short: " + std::to_string(error_packet.size()) + " bytes");
  Bytes packet(error_packet.begin(), error_packet.end());
  // A view into packet, so it shows the newly decrypted bytes after each round of the loop; packet
  // must not be resized while it is in use.
  const ByteSpan rest = ByteSpan(packet).subspan(PER_HOP_HMAC_SIZE);
  for (std::size_t i = 0; i < secrets.size(); ++i) {
    const Bytes stream = generate_cipher_stream(get_bolt04_onion_key("ammag", secrets[i]), packet.size());
    // Layers come off in route order, as the first hop added the outermost one, and they
    // accumulate. If hop 2 failed, the HMAC first matches after the streams of hops 0, 1 and 2 are
    // removed, and the returned index is 2.
    xor_into(packet.data(), stream.data(), packet.size());
    const Bytes calculated = hmac_sha256(get_bolt04_onion_key("um", secrets[i]), rest);
    if (!hmac_equal(calculated, ByteSpan(packet).first(PER_HOP_HMAC_SIZE))) continue;
    // Hop i wrote this; the failure length is its choice, so it is
    // checked against what is there.
    if (rest.size() < 2) throw FailedToDecodeOnionError("error onion without failure length");
    const std::size_t failure_len = static_cast<std::size_t>(be_number(rest.first(2)));
    if (failure_len > rest.size() - 2)
      throw FailedToDecodeOnionError("failure length " + std::to_string(failure_len) + " exceeds the " +
                                     std::to_string(rest.size() - 2) + " bytes present");
    // A failure needs its 2-byte code. Checking here reports a shorter one as a decoding failure
    // instead of the ValueError that from_bytes would throw.
    if (failure_len < 2)
      throw FailedToDecodeOnionError("failure message too short: " + std::to_string(failure_len) + " bytes");
    return {OnionRoutingFailureMessage::from_bytes(rest.subspan(2, failure_len)), i};
  }
  // Also reached for an empty route, or when the error was altered on its way back.
  throw FailedToDecodeOnionError("no hop of the route authenticates the error onion");
}

}  // namespace vantorel::ln
