// Coin constants, opcodes and the script-building kit, relay fee and dust,
// addresses and output scripts, base58/base43, private-key text forms (WIF
// and minikeys) and the address check of signed messages.
//
// Conventions:
//   - Scripts, hashes and pushes are hex text at the interface; a function
//     named ..._bytes is the same operation on raw bytes.
//   - Every function that depends on the network takes an optional
//     `const AbstractNet* net`; null means the active set, net().
//   - Address and key refusals are BitcoinException with the user text;
//     base58/base43 refusals are BaseDecodeError (InvalidChecksum for a bad
//     checksum); programming errors (unsupported base, bad script item) are
//     ValueError.  The is_... tests never throw.
//   - No error text or log line ever holds a private key.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/multiprecision/cpp_int.hpp>

#include "core/constants.h"
#include "core/exceptions.h"

namespace vantorel {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;
using BigInt = boost::multiprecision::cpp_int;

// ---------------------------------------------------------------------------
// Coin constants

inline constexpr std::int64_t COIN = 100'000'000;
inline constexpr int COINBASE_MATURITY = 100;
inline constexpr std::int64_t TOTAL_COIN_SUPPLY_LIMIT_IN_BTC = 84'000'000;
inline constexpr std::int64_t NLOCKTIME_MIN = 0;
inline constexpr std::int64_t NLOCKTIME_BLOCKHEIGHT_MAX = 499'999'999;
inline constexpr std::int64_t NLOCKTIME_MAX = 4'294'967'295;
// Kinds of the legacy output triple.
inline constexpr int TYPE_ADDRESS = 0;
inline constexpr int TYPE_PUBKEY = 1;
inline constexpr int TYPE_SCRIPT = 2;
inline constexpr std::int64_t DUST_LIMIT_DEFAULT_SAT_LEGACY = 546;

// ---------------------------------------------------------------------------
// Errors

VANTOREL_DEFINE_ERROR(BaseDecodeError, BitcoinException)
VANTOREL_DEFINE_ERROR(InvalidChecksum, BaseDecodeError)

// ---------------------------------------------------------------------------
// Opcodes

enum class opcodes : std::uint8_t {
  OP_0 = 0x00,
  OP_FALSE = OP_0,
  OP_PUSHDATA1 = 0x4c,
  OP_PUSHDATA2 = 0x4d,
  OP_PUSHDATA4 = 0x4e,
  OP_1NEGATE = 0x4f,
  OP_RESERVED = 0x50,
  OP_1 = 0x51,
  OP_TRUE = OP_1,
  OP_2 = 0x52,
  OP_3 = 0x53,
  OP_4 = 0x54,
  OP_5 = 0x55,
  OP_6 = 0x56,
  OP_7 = 0x57,
  OP_8 = 0x58,
  OP_9 = 0x59,
  OP_10 = 0x5a,
  OP_11 = 0x5b,
  OP_12 = 0x5c,
  OP_13 = 0x5d,
  OP_14 = 0x5e,
  OP_15 = 0x5f,
  OP_16 = 0x60,

  // control
  OP_NOP = 0x61,
  OP_VER = 0x62,
  OP_IF = 0x63,
  OP_NOTIF = 0x64,
  OP_VERIF = 0x65,
  OP_VERNOTIF = 0x66,
  OP_ELSE = 0x67,
  OP_ENDIF = 0x68,
  OP_VERIFY = 0x69,
  OP_RETURN = 0x6a,

  // stack
  OP_TOALTSTACK = 0x6b,
  OP_FROMALTSTACK = 0x6c,
  OP_2DROP = 0x6d,
  OP_2DUP = 0x6e,
  OP_3DUP = 0x6f,
  OP_2OVER = 0x70,
  OP_2ROT = 0x71,
  OP_2SWAP = 0x72,
  OP_IFDUP = 0x73,
  OP_DEPTH = 0x74,
  OP_DROP = 0x75,
  OP_DUP = 0x76,
  OP_NIP = 0x77,
  OP_OVER = 0x78,
  OP_PICK = 0x79,
  OP_ROLL = 0x7a,
  OP_ROT = 0x7b,
  OP_SWAP = 0x7c,
  OP_TUCK = 0x7d,

  // splice
  OP_CAT = 0x7e,
  OP_SUBSTR = 0x7f,
  OP_LEFT = 0x80,
  OP_RIGHT = 0x81,
  OP_SIZE = 0x82,

  // bit logic
  OP_INVERT = 0x83,
  OP_AND = 0x84,
  OP_OR = 0x85,
  OP_XOR = 0x86,
  OP_EQUAL = 0x87,
  OP_EQUALVERIFY = 0x88,
  OP_RESERVED1 = 0x89,
  OP_RESERVED2 = 0x8a,

  // numeric
  OP_1ADD = 0x8b,
  OP_1SUB = 0x8c,
  OP_2MUL = 0x8d,
  OP_2DIV = 0x8e,
  OP_NEGATE = 0x8f,
  OP_ABS = 0x90,
  OP_NOT = 0x91,
  OP_0NOTEQUAL = 0x92,
  OP_ADD = 0x93,
  OP_SUB = 0x94,
  OP_MUL = 0x95,
  OP_DIV = 0x96,
  OP_MOD = 0x97,
  OP_LSHIFT = 0x98,
  OP_RSHIFT = 0x99,
  OP_BOOLAND = 0x9a,
  OP_BOOLOR = 0x9b,
  OP_NUMEQUAL = 0x9c,
  OP_NUMEQUALVERIFY = 0x9d,
  OP_NUMNOTEQUAL = 0x9e,
  OP_LESSTHAN = 0x9f,
  OP_GREATERTHAN = 0xa0,
  OP_LESSTHANOREQUAL = 0xa1,
  OP_GREATERTHANOREQUAL = 0xa2,
  OP_MIN = 0xa3,
  OP_MAX = 0xa4,
  OP_WITHIN = 0xa5,

  // crypto
  OP_RIPEMD160 = 0xa6,
  OP_SHA1 = 0xa7,
  OP_SHA256 = 0xa8,
  OP_HASH160 = 0xa9,
  OP_HASH256 = 0xaa,
  OP_CODESEPARATOR = 0xab,
  OP_CHECKSIG = 0xac,
  OP_CHECKSIGVERIFY = 0xad,
  OP_CHECKMULTISIG = 0xae,
  OP_CHECKMULTISIGVERIFY = 0xaf,

  // expansion
  OP_NOP1 = 0xb0,
  OP_CHECKLOCKTIMEVERIFY = 0xb1,
  OP_NOP2 = OP_CHECKLOCKTIMEVERIFY,
  OP_CHECKSEQUENCEVERIFY = 0xb2,
  OP_NOP3 = OP_CHECKSEQUENCEVERIFY,
  OP_NOP4 = 0xb3,
  OP_NOP5 = 0xb4,
  OP_NOP6 = 0xb5,
  OP_NOP7 = 0xb6,
  OP_NOP8 = 0xb7,
  OP_NOP9 = 0xb8,
  OP_NOP10 = 0xb9,

  OP_INVALIDOPCODE = 0xff,
};

constexpr std::uint8_t opcode_byte(opcodes op) { return static_cast<std::uint8_t>(op); }
// The opcode as two hex digits ("76" for OP_DUP).
std::string opcode_hex(opcodes op);
// "OP_DUP", ...; the first name of an aliased value ("OP_0", "OP_1",
// "OP_CHECKLOCKTIMEVERIFY"); no value for bytes that are no opcode
// (direct pushes 0x01..0x4b, 0xba..0xfe).
std::optional<std::string_view> opcode_name(std::uint8_t op);
// OP_1..OP_16 for 1..16, OP_0 for 0; ValueError otherwise.
opcodes opcode_for_small_int(int n);

// ---------------------------------------------------------------------------
// Hex and numbers

// Hex text with its bytes in reverse order.
std::string rev_hex(std::string_view hex);

// Little-endian hex of `length` bytes.  Negative values down to
// -(256^length)/2 are written in two's complement; anything outside
// [-(256^length)/2, 256^length) is an OverflowError "cannot convert int <i>
// to hex (<length> bytes)".
std::string int_to_hex(const BigInt& i, int length = 1);
template <std::integral T>
std::string int_to_hex(T i, int length = 1) {
  return int_to_hex(BigInt(i), length);
}

// Minimal script-number encoding: 0 is empty; otherwise the magnitude
// little-endian with the sign in the top bit of the last byte (an extra
// 0x00 or 0x80 byte when the top bit is already taken).
std::string script_num_to_hex(const BigInt& i);
Bytes script_num_to_bytes(const BigInt& i);
template <std::integral T>
std::string script_num_to_hex(T i) {
  return script_num_to_hex(BigInt(i));
}
template <std::integral T>
Bytes script_num_to_bytes(T i) {
  return script_num_to_bytes(BigInt(i));
}

// Compact size: one byte below 253, then fd + 2, fe + 4, ff + 8 bytes.
std::string var_int(std::uint64_t i);
Bytes var_int_bytes(std::uint64_t i);
void append_var_int(Bytes& out, std::uint64_t i);

// Compact-size length of the item, then the item.
std::string witness_push(std::string_view item_hex);
Bytes witness_push_bytes(ByteSpan item);

// The minimal push of the data: OP_0 for empty data or a single 0x00,
// OP_1..OP_16 for a single byte 1..16, OP_1NEGATE for a single 0x81, else a
// direct length byte (below 76), OP_PUSHDATA1/2/4 and the data.
std::string push_script(std::string_view data_hex);
Bytes push_script_bytes(ByteSpan data);
void append_push(Bytes& out, ByteSpan data);

// push_script of the script number: OP_0, OP_1..OP_16, OP_1NEGATE or a push.
Bytes add_number_to_script(const BigInt& i);
template <std::integral T>
Bytes add_number_to_script(T i) {
  return add_number_to_script(BigInt(i));
}

// One item of a script or witness: an opcode, an integer (script number),
// raw bytes or hex text.
using ScriptItem = std::variant<opcodes, std::int64_t, BigInt, Bytes, std::string>;

// Each item in order: an opcode as its byte, an integer as
// add_number_to_script, bytes or hex text as push_script.  Text that is not
// hex is a ValueError "unexpected item for script: <item>".
std::string construct_script(const std::vector<ScriptItem>& items);
Bytes construct_script_bytes(const std::vector<ScriptItem>& items);

// Compact-size item count, then each item as witness_push; integers become
// their script-number bytes, bytes stay, text must be hex.  An opcode or
// non-hex text is a ValueError "unexpected item for witness: <item>".
std::string construct_witness(const std::vector<ScriptItem>& items);
Bytes construct_witness_bytes(const std::vector<ScriptItem>& items);

// Transaction and block hashes are shown byte-reversed.
std::string hash_encode(ByteSpan hash);
Bytes hash_decode(std::string_view hex);

// ---------------------------------------------------------------------------
// Relay fee and dust

// The server-reported relay fee (callers pass network->relay_fee; nullopt
// when there is no network or no known fee), FEERATE_DEFAULT_RELAY when
// absent, clamped to [FEERATE_DEFAULT_RELAY, FEERATE_MAX_RELAY]; base units
// per 1000 bytes.
std::int64_t relayfee(std::optional<std::int64_t> relay_fee = std::nullopt);
// 546 x relayfee / 1000, rounded up: 546 at the default relay fee.
std::int64_t dust_threshold(std::optional<std::int64_t> relay_fee = std::nullopt);

// ---------------------------------------------------------------------------
// Script types and addresses

// "p2wpkh", "p2wpkh-p2sh", "p2wsh", "p2wsh-p2sh".
bool is_segwit_script_type(std::string_view txin_type);

// Opaque kinds of output script (no redeem or witness script known).
enum class OnchainOutputType { P2PKH, P2SH, WITVER0_P2WPKH, WITVER0_P2WSH };

// Base58check of the type byte and the 20-byte hash.
std::string hash160_to_b58_address(ByteSpan h160, int addrtype);
// (type byte, hash); BitcoinException "expected 21 payload bytes in base58
// address. got: <n>", BaseDecodeError/InvalidChecksum for bad base58.
std::pair<int, Bytes> b58_address_to_hash160(std::string_view addr);

std::string hash160_to_p2pkh(ByteSpan h160, const AbstractNet* net = nullptr);
std::string hash160_to_p2sh(ByteSpan h160, const AbstractNet* net = nullptr);
// hash160 of the key bytes in the form given (compressed or not).
std::string public_key_to_p2pkh(ByteSpan pubkey, const AbstractNet* net = nullptr);
// Bech32/bech32m address with the network's prefix; ValueError for a
// version/program pair that is no valid address.
std::string hash_to_segwit_addr(ByteSpan h, int witver, const AbstractNet* net = nullptr);
std::string public_key_to_p2wpkh(ByteSpan pubkey, const AbstractNet* net = nullptr);
// v0 address of SHA-256 of the witness script.
std::string script_to_p2wsh(std::string_view script_hex, const AbstractNet* net = nullptr);
std::string script_to_p2wsh(ByteSpan script, const AbstractNet* net = nullptr);

// Redeem scripts of the nested segwit types: OP_0 push(hash160(pubkey)) and
// OP_0 push(sha256(witness script)).
std::string p2wpkh_nested_script(std::string_view pubkey_hex);
std::string p2wsh_nested_script(std::string_view witness_script_hex);

// "p2pkh", "p2wpkh", "p2wpkh-p2sh"; NotImplementedError(<type>) otherwise.
std::string pubkey_to_address(std::string_view txin_type, std::string_view pubkey_hex,
                              const AbstractNet* net = nullptr);
// "p2sh", "p2wsh", "p2wsh-p2sh"; NotImplementedError(<type>) otherwise.
std::string redeem_script_to_address(std::string_view txin_type, std::string_view script_hex,
                                     const AbstractNet* net = nullptr);

// The output script of an address: OP_0/OP_1..OP_16 push(program) for
// bech32, the p2pkh or p2sh template for base58.  BitcoinException "invalid
// bitcoin address: <addr>", "impossible witness version: <v>", "unknown
// address type: <type>".
std::string address_to_script(std::string_view addr, const AbstractNet* net = nullptr);
Bytes address_to_script_bytes(std::string_view addr, const AbstractNet* net = nullptr);

// The address an output script pays to, by the templates p2pkh, p2sh,
// witness v0 (20 or 32 bytes) and witness v1..v16 (2 to 40 bytes), in that
// order; no value for anything else, a malformed script included.  A push
// must use the direct length opcode to match a template.
std::optional<std::string> get_address_from_output_script(ByteSpan script, const AbstractNet* net = nullptr);
std::optional<std::string> script_to_address(std::string_view script_hex, const AbstractNet* net = nullptr);

// (kind, hash or witness program).  Besides the address_to_script errors:
// "not implemented handling for witver=<v>" and "unexpected length for
// segwit witver=0 witprog: len=<n>".
std::pair<OnchainOutputType, Bytes> address_to_hash(std::string_view addr, const AbstractNet* net = nullptr);

// SHA-256 of the output script, byte-reversed, hex: how wallet servers
// index histories.
std::string address_to_scripthash(std::string_view addr, const AbstractNet* net = nullptr);
std::string script_to_scripthash(std::string_view script_hex);
std::string script_to_scripthash(ByteSpan script);

// push(pubkey) OP_CHECKSIG; OP_DUP OP_HASH160 push(hash) OP_EQUALVERIFY
// OP_CHECKSIG.
std::string public_key_to_p2pk_script(std::string_view pubkey_hex);
std::string pubkeyhash_to_p2pkh_script(std::string_view pubkey_hash160_hex);

bool is_segwit_address(std::string_view addr, const AbstractNet* net = nullptr);
// Decodes, and its type byte is the network's p2pkh or p2sh byte.
bool is_b58_address(std::string_view addr, const AbstractNet* net = nullptr);
bool is_address(std::string_view addr, const AbstractNet* net = nullptr);

// ---------------------------------------------------------------------------
// Base58 and base43

inline constexpr std::string_view BASE58_ALPHABET = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
inline constexpr std::string_view BASE43_ALPHABET = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ$*+-./:";

// The bytes as one big-endian number in the alphabet of `base` (58 or 43),
// one first-alphabet character per leading zero byte.  ValueError "not
// supported base: <base>" for any other base.
std::string base_encode(ByteSpan v, int base);
// The reverse; BaseDecodeError "Forbidden character <code> for base <base>".
Bytes base_decode(std::string_view v, int base);
// With a length: no value when the result has another length.
std::optional<Bytes> base_decode(std::string_view v, int base, std::size_t length);

// base58 of payload | first 4 bytes of sha256d(payload).
std::string EncodeBase58Check(ByteSpan payload);
// InvalidChecksum "calculated <hex>, found <hex>" on a mismatch.
Bytes DecodeBase58Check(std::string_view text);

// ---------------------------------------------------------------------------
// Private keys

// Script type -> number added to the network's WIF_PREFIX, in this order.
inline constexpr std::array<std::pair<std::string_view, int>, 6> WIF_SCRIPT_TYPES = {{
    {"p2pkh", 48},
    {"p2wpkh", 1},
    {"p2wpkh-p2sh", 2},
    {"p2sh", 50},
    {"p2wsh", 6},
    {"p2wsh-p2sh", 7},
}};
// Lookups in WIF_SCRIPT_TYPES and its inverse.
std::optional<int> wif_script_type_number(std::string_view txin_type);
std::optional<std::string> wif_script_type_from_number(int number);

// The secret is reduced modulo the curve order first (zero refused).
// Internal form: base58check((type number + WIF_PREFIX) mod 256 | secret |
// 01 if compressed).  External form: "<type>:" and the same with the p2pkh
// byte.  BitcoinException "unknown script type: <type>".
std::string serialize_privkey(ByteSpan secret, bool compressed, std::string_view txin_type,
                              bool internal_use = false, const AbstractNet* net = nullptr);

struct DeserializedPrivkey {
  std::string txin_type;
  Bytes secret_bytes;  // 32 bytes, reduced modulo the curve order
  bool compressed = false;
};
// Minikeys, internal and external WIF.  Errors carry at most the first
// three and the last two characters of the key.
DeserializedPrivkey deserialize_privkey(std::string_view key, const AbstractNet* net = nullptr);

// At least 20 characters, starting with "S", all base58, and
// sha256(text + "?")[0] == 0.
bool is_minikey(std::string_view text);
// SHA-256 of the text.
Bytes minikey_to_private_key(std::string_view text);

// Never throws unless `raise_on_error`, which re-raises the decoding error.
bool is_private_key(std::string_view key, bool raise_on_error = false, const AbstractNet* net = nullptr);
bool is_compressed_privkey(std::string_view sec, const AbstractNet* net = nullptr);
std::string address_from_private_key(std::string_view sec, const AbstractNet* net = nullptr);

// ---------------------------------------------------------------------------
// Signed messages

// Recovers the key from the 65-byte signature over the message, accepts the
// address when it is that key's p2pkh, p2wpkh or p2wpkh-p2sh address on the
// network, and verifies the signature.  Any failure is logged at info level
// ("Verification error: ...") and yields false.
bool verify_message_with_address(std::string_view address, ByteSpan sig65, ByteSpan message,
                                 const AbstractNet* net = nullptr);
bool verify_message_with_address(std::string_view address, ByteSpan sig65, std::string_view message,
                                 const AbstractNet* net = nullptr);

}  // namespace vantorel
