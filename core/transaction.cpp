/*
 * Converts transactions between text, network bytes and an in-memory list of inputs and outputs.
 * Text or bytes are first brought to hex and tried as a partial transaction, then as a plain one
 * that keeps its hex in raw_. The fields are parsed from raw_ at the first access that needs them,
 * through ensure_parsed, with BCDataStream as the cursor over the bytes. The way back writes the
 * fields out again and keeps the result in raw_. The mutex mu_ guards raw_, the cached txid and
 * the lookup tables, and code that changes a parsed field has to call invalidate_ser_cache, or the
 * old serialisation is still returned.
 */
#include "core/transaction.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/literal.h"
#include "core/psbt.h"
#include "core/tx_sign.h"
#include "core/util.h"

namespace vantorel {

namespace {

// Smallest serialised sizes, used to bound what a count may reserve.
constexpr std::size_t kMinInputSize = 32 + 4 + 1 + 4;
// The value takes 8 bytes and the script length at least 1. The input size above adds up the same
// way: 32 for the txid, 4 for the index, 1 for the script length and 4 for the sequence number, so
// 41.
constexpr std::size_t kMinOutputSize = 8 + 1;

// Appends an integer with its lowest byte first, whatever the byte order of the machine.
template <typename T>
void append_le(Bytes& out, T v) {
  using U = std::make_unsigned_t<T>;
  // Shifting the unsigned form keeps the bit pattern of negative numbers: an int16 of -2 becomes
  // 0xFFFE and is written as FE FF.
  U u = static_cast<U>(v);
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view strip_ascii(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// Returns the digit's value, or -1 for any other character; is_strict_hex relies on the negative
// result.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Even length and hex digits only.
bool is_strict_hex(std::string_view s) {
  // An empty text passes both tests, so callers that must refuse empty input check for it first.
  if (s.size() % 2 != 0) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return hex_digit(c) >= 0; });
}

// Changes only A to F, which is enough because its callers pass text that is_strict_hex has
// already accepted.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The first `n` code points of a text (bytes of invalid UTF-8 count one each).
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t count = 0; count < n && pos < text.size(); ++count) {
    // The decoder works on a copy of the position, so after a failed decode pos still moves by
    // exactly one byte.
    std::size_t p = pos;
    if (utf8_decode(text, p)) {
      pos = p;
    } else {
      ++pos;
    }
  }
  return std::string(text.substr(0, pos));
}

std::string join_hex(std::string_view a) { return std::string(a); }

}  // namespace

// ---------------------------------------------------------------------------
// BCDataStream

void BCDataStream::clear() {
  // Without a buffer, reads throw until the next write creates one.
  input.reset();
  read_cursor = 0;
}

// Appends at the end and leaves read_cursor alone, so a stream can be filled first and then read
// from its start.
void BCDataStream::write(ByteSpan bytes) {
  if (!input) input.emplace();
  input->insert(input->end(), bytes.begin(), bytes.end());
}

void BCDataStream::write_bytes(ByteSpan bytes, std::size_t length) {
  if (bytes.size() != length)
    throw ValueError("write_bytes: expected " + std::to_string(length) + " bytes, got " + std::to_string(bytes.size()));
  write(bytes);
}

void BCDataStream::write_boolean(bool value) {
  const std::uint8_t b = value ? 1 : 0;
  write(ByteSpan(&b, 1));
}

// Each use defines one method that appends a fixed-width integer, low byte first; the matching
// read methods go through read_le.
#define VANTOREL_STREAM_WRITE(name, T)   \
  void BCDataStream::name(T v) {         \
    Bytes tmp;                           \
    append_le(tmp, v);                   \
    write(tmp);                          \
  }
VANTOREL_STREAM_WRITE(write_int16, std::int16_t)
VANTOREL_STREAM_WRITE(write_uint16, std::uint16_t)
VANTOREL_STREAM_WRITE(write_int32, std::int32_t)
VANTOREL_STREAM_WRITE(write_uint32, std::uint32_t)
VANTOREL_STREAM_WRITE(write_int64, std::int64_t)
VANTOREL_STREAM_WRITE(write_uint64, std::uint64_t)
#undef VANTOREL_STREAM_WRITE

void BCDataStream::write_compact_size_u64(std::uint64_t n) { write(var_int_bytes(n)); }

void BCDataStream::write_compact_size(const BigInt& n) {
  // Both range checks come before the cast, which could not represent a negative number or one
  // above the 64-bit maximum.
  if (n < 0) throw SerializationError("attempt to write size < 0");
  if (n > BigInt(std::numeric_limits<std::uint64_t>::max()))
    throw SerializationError("size " + n.str() + " too large for compact_size");
  write_compact_size_u64(static_cast<std::uint64_t>(n));
}

// The length written in front counts encoded bytes and not characters, which is what read_string
// expects.
void BCDataStream::write_string(std::string_view text, std::string_view encoding) {
  const Bytes b = to_bytes(text, encoding);
  write_compact_size(b.size());
  write(b);
}

// The base of every read. It returns a view into input without copying, so the view must not be
// used after a write or clear, which can move or free the buffer. A failed read leaves the cursor
// where it was.
ByteSpan BCDataStream::read_span(std::size_t n) {
  if (!input) throw SerializationError("call write(bytes) before trying to deserialize");
  const std::size_t size = input->size();
  // Comparing n with the bytes left, rather than read_cursor + n with the size, keeps a huge n
  // from wrapping around and passing.
  if (read_cursor > size || n > size - read_cursor) throw SerializationError("attempt to read past end of buffer");
  ByteSpan out(input->data() + read_cursor, n);
  read_cursor += n;
  return out;
}

// Copies the bytes out, so unlike the view from read_span the result stays valid when the stream
// changes.
Bytes BCDataStream::read_bytes(std::size_t n) {
  const ByteSpan s = read_span(n);
  return Bytes(s.begin(), s.end());
}

template <typename T>
T BCDataStream::read_le() {
  const ByteSpan s = read_span(sizeof(T));
  using U = std::make_unsigned_t<T>;
  // The value is assembled unsigned and converted at the end, so FE FF read as an int16 gives
  // 0xFFFE and then -2.
  U u = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) u |= static_cast<U>(static_cast<U>(s[i]) << (8 * i));
  return static_cast<T>(u);
}

bool BCDataStream::read_boolean() { return read_span(1)[0] != 0; }
std::int16_t BCDataStream::read_int16() { return read_le<std::int16_t>(); }
std::uint16_t BCDataStream::read_uint16() { return read_le<std::uint16_t>(); }
std::int32_t BCDataStream::read_int32() { return read_le<std::int32_t>(); }
std::uint32_t BCDataStream::read_uint32() { return read_le<std::uint32_t>(); }
std::int64_t BCDataStream::read_int64() { return read_le<std::int64_t>(); }
std::uint64_t BCDataStream::read_uint64() { return read_le<std::uint64_t>(); }

// Values up to 252 are the byte itself; 253, 254 and 255 announce a 2, 4 or 8 byte number. For
// example FD 2C 01 gives 0x012C, which is 300.
std::uint64_t BCDataStream::read_compact_size() {
  const std::uint8_t size = read_span(1)[0];
  if (size == 253) return read_uint16();
  if (size == 254) return read_uint32();
  if (size == 255) return read_uint64();
  return size;
}

std::string BCDataStream::read_string(std::string_view encoding) {
  if (!input) throw SerializationError("call write(bytes) before trying to deserialize");
  const std::uint64_t length = read_compact_size();
  // The length is compared as a 64-bit number before it is narrowed to size_t, so the cast below
  // cannot cut it to a smaller value that would fit.
  if (length > remaining()) throw SerializationError("attempt to read past end of buffer");
  const ByteSpan s = read_span(static_cast<std::size_t>(length));
  return to_string(s, encoding);
}

bool BCDataStream::can_read_more() const { return input && read_cursor < input->size(); }

// Parsers compare an announced length with this before they copy, so a false length fails before
// any memory is reserved for it.
std::size_t BCDataStream::remaining() const {
  if (!input || read_cursor >= input->size()) return 0;
  return input->size() - read_cursor;
}

// ---------------------------------------------------------------------------
// Scripts

std::vector<ScriptOp> script_GetOp(ByteSpan script) {
  std::vector<ScriptOp> out;
  std::size_t i = 0;
  while (i < script.size()) {
    ScriptOp op;
    op.opcode = script[i++];
    // Opcodes up to OP_PUSHDATA4 carry data. Below OP_PUSHDATA1 the opcode is itself the length,
    // so 02 AA BB is one operation with the data AA BB. OP_0 also comes this way and gets empty
    // data.
    if (op.opcode <= opcode_byte(opcodes::OP_PUSHDATA4)) {
      std::size_t len = op.opcode;
      if (op.opcode >= opcode_byte(opcodes::OP_PUSHDATA1)) {
        const std::size_t width = op.opcode == opcode_byte(opcodes::OP_PUSHDATA1)   ? 1
                                  : op.opcode == opcode_byte(opcodes::OP_PUSHDATA2) ? 2
                                                                                     : 4;
        // i never exceeds the script size, so this subtraction cannot wrap, while a sum of i and
        // an announced length might.
        if (script.size() - i < width) throw MalformedBitcoinScript("script push length runs past the end");
        len = 0;
        // The length is stored low byte first: after OP_PUSHDATA2 the bytes 03 01 mean 0x0103,
        // which is 259 bytes of data.
        for (std::size_t k = 0; k < width; ++k) len |= static_cast<std::size_t>(script[i + k]) << (8 * k);
        i += width;
      }
      if (script.size() - i < len) throw MalformedBitcoinScript("script push data runs past the end");
      op.data = Bytes(script.begin() + static_cast<std::ptrdiff_t>(i),
                      script.begin() + static_cast<std::ptrdiff_t>(i + len));
      i += len;
    }
    // pos is the offset just after the operation with its data, not the offset of its opcode; for
    // 02 AA BB at the start of a script it is 3.
    op.pos = i;
    out.push_back(std::move(op));
  }
  return out;
}

// The rule receives the opcode, which for a direct push equals the data length. A 20-byte push
// written with OP_PUSHDATA1 has opcode 76 and so fails a rule that asks for 20.
bool OPPushDataGeneric::check_data_len(std::uint8_t opcode) const {
  return is_instance(opcode) && (!pushlen_rule || pushlen_rule(opcode));
}

OPPushDataGeneric OPPushDataPubkey() {
  // 33 bytes is the length of a compressed public key and 65 that of an uncompressed one.
  return OPPushDataGeneric{[](int n) { return n == 33 || n == 65; }};
}

OPPushDataGeneric OPPushDataLength(int n) {
  return OPPushDataGeneric{[n](int x) { return x == n; }};
}

const ScriptTemplate& SCRIPTPUBKEY_TEMPLATE_P2PKH() {
  // The template is built at the first call, and the language makes that initialisation safe
  // across threads. The other template functions work the same way.
  static const ScriptTemplate t = {opcodes::OP_DUP, opcodes::OP_HASH160, OPPushDataLength(20),
                                   opcodes::OP_EQUALVERIFY, opcodes::OP_CHECKSIG};
  return t;
}

const ScriptTemplate& SCRIPTPUBKEY_TEMPLATE_P2SH() {
  static const ScriptTemplate t = {opcodes::OP_HASH160, OPPushDataLength(20), opcodes::OP_EQUAL};
  return t;
}

const ScriptTemplate& SCRIPTPUBKEY_TEMPLATE_WITNESS_V0() {
  // Version 0 has just two program lengths: 20 bytes for a key hash and 32 for a script hash.
  static const ScriptTemplate t = {opcodes::OP_0, OPPushDataGeneric{[](int n) { return n == 20 || n == 32; }}};
  return t;
}

// Accepts versions 1 to 16 with a program of 2 to 40 bytes; version 0 has its own template with
// stricter lengths.
const ScriptTemplate& SCRIPTPUBKEY_TEMPLATE_ANYSEGWIT() {
  static const ScriptTemplate t = {
      OPGeneric{[](std::uint8_t op) { return op >= opcode_byte(opcodes::OP_1) && op <= opcode_byte(opcodes::OP_16); }},
      OPPushDataGeneric{[](int n) { return n >= 2 && n <= 40; }}};
  return t;
}

// Compares one operation with one template element, so the counts must agree. Only opcodes are
// looked at, never the pushed data.
bool match_script_against_template(const std::vector<ScriptOp>& decoded, const ScriptTemplate& tmpl) {
  if (decoded.size() != tmpl.size()) return false;
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    const std::uint8_t op = decoded[i].opcode;
    if (const auto* push = std::get_if<OPPushDataGeneric>(&tmpl[i])) {
      if (!push->check_data_len(op)) return false;
    } else if (const auto* generic = std::get_if<OPGeneric>(&tmpl[i])) {
      if (!generic->match(op)) return false;
    } else if (opcode_byte(std::get<opcodes>(tmpl[i])) != op) {
      return false;
    }
  }
  return true;
}

// A script that is absent or cannot be split into operations counts as no match, so callers need
// not handle MalformedBitcoinScript.
bool match_script_against_template(std::optional<ByteSpan> script, const ScriptTemplate& tmpl) {
  if (!script) return false;
  std::vector<ScriptOp> ops;
  try {
    ops = script_GetOp(*script);
  } catch (const MalformedBitcoinScript&) {
    return false;
  }
  return match_script_against_template(ops, tmpl);
}

bool is_witness_program_script(ByteSpan script) {
  // The script is split once here and the result is tested against both templates.
  std::vector<ScriptOp> ops;
  try {
    ops = script_GetOp(script);
  } catch (const MalformedBitcoinScript&) {
    return false;
  }
  return match_script_against_template(ops, SCRIPTPUBKEY_TEMPLATE_WITNESS_V0()) ||
         match_script_against_template(ops, SCRIPTPUBKEY_TEMPLATE_ANYSEGWIT());
}

// ---------------------------------------------------------------------------
// Outputs

TxOutputValue TxOutputValue::from_string(std::string_view text) {
  if (text == "!") return spend_max();
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // At most 18 digits are allowed, because the largest such number, 999999999999999999, still fits
  // in 64 signed bits and the loop below cannot overflow. The sign is not counted.
  if (digits.empty() || digits.size() > 18 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    throw ValueError("invalid output value: " + std::string(text));
  std::int64_t v = 0;
  for (char c : digits) v = v * 10 + (c - '0');
  return TxOutputValue(negative ? -v : v);
}

std::int64_t TxOutputValue::sats() const {
  // Code that needs a number fails here instead of using a placeholder amount; callers that can
  // meet \"!\" test is_max first, as TxOutput::to_json does.
  if (max_) throw ValueError("output value is '!' (spend max): it has no amount yet");
  return sats_;
}

std::string TxOutputValue::to_string() const { return max_ ? "!" : std::to_string(sats_); }

TxOutput::TxOutput(Bytes scriptpubkey_, TxOutputValue value_) : scriptpubkey(std::move(scriptpubkey_)), value(value_) {}

TxOutput TxOutput::from_address_and_value(std::string_view address, TxOutputValue value) {
  return TxOutput(address_to_script_bytes(address), value);
}

// Reads exactly one output; bytes left over are an error, because the caller passed the whole
// encoding.
TxOutput TxOutput::from_network_bytes(ByteSpan raw) {
  BCDataStream vds;
  vds.write(raw);
  TxOutput out = parse_output(vds);
  if (vds.can_read_more()) throw SerializationError("extra junk at the end of TxOutput bytes");
  return out;
}

// An output whose script has no address is given as script hex with TYPE_SCRIPT, which
// from_legacy_tuple turns back into the same script.
std::tuple<int, std::string, TxOutputValue> TxOutput::to_legacy_tuple() const {
  if (auto addr = address()) return {TYPE_ADDRESS, *addr, value};
  return {TYPE_SCRIPT, bh2u(scriptpubkey), value};
}

TxOutput TxOutput::from_legacy_tuple(int kind, std::string_view address_or_script, TxOutputValue value) {
  if (kind == TYPE_ADDRESS) return from_address_and_value(address_or_script, value);
  if (kind == TYPE_SCRIPT) return TxOutput(bfh(address_or_script), value);
  throw ValueError("unexptected legacy address type: " + std::to_string(kind));
}

void TxOutput::serialize_to_network(Bytes& out) const {
  // For a spend-max output sats() throws before anything is appended, so out is left as it was.
  append_le(out, value.sats());
  append_var_int(out, scriptpubkey.size());
  out.insert(out.end(), scriptpubkey.begin(), scriptpubkey.end());
}

Bytes TxOutput::serialize_to_network() const {
  Bytes out;
  // 8 bytes for the value and 1 for the script length, which is exact for scripts of up to 252
  // bytes; a 25-byte script gives 34.
  out.reserve(9 + scriptpubkey.size());
  serialize_to_network(out);
  return out;
}

std::optional<std::string> TxOutput::address() const {
  try {
    return get_address_from_output_script(scriptpubkey);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string TxOutput::get_ui_address_str() const {
  if (auto addr = address()) return *addr;
  return "SCRIPT " + bh2u(scriptpubkey);
}

json TxOutput::to_json() const {
  json d = json::object();
  d["scriptpubkey"] = bh2u(scriptpubkey);
  auto addr = address();
  d["address"] = addr ? json(*addr) : json(nullptr);
  if (value.is_max()) {
    d["value_sats"] = "!";
  } else {
    d["value_sats"] = value.sats();
  }
  return d;
}

std::shared_ptr<TxOutput> TxOutput::clone() const { return std::make_shared<TxOutput>(*this); }

// ---------------------------------------------------------------------------
// Outpoints and inputs

TxOutpoint::TxOutpoint(ByteSpan txid_, std::uint32_t out_idx_) : out_idx(out_idx_) {
  // The copy below writes into a fixed array of 32 bytes, so the length must be checked first.
  if (txid_.size() != 32) throw ValueError("txid must be 32 bytes, not " + std::to_string(txid_.size()));
  std::copy(txid_.begin(), txid_.end(), txid.begin());
}

TxOutpoint TxOutpoint::from_str(std::string_view text) {
  const auto invalid = [&] { return ValueError("invalid outpoint: " + std::string(text)); };
  const auto colon = text.find(':');
  // Exactly one colon is allowed, so a text such as a:1:2 is refused.
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) throw invalid();
  const std::string_view hash = text.substr(0, colon);
  const std::string_view idx = text.substr(colon + 1);
  if (hash.size() != 64 || !is_strict_hex(hash)) throw invalid();
  // The largest index, 4294967295, has 10 digits. Ten digits always fit in the 64-bit n, so the
  // exact limit can be tested after the loop.
  if (idx.empty() || idx.size() > 10 || !std::all_of(idx.begin(), idx.end(), [](char c) { return c >= '0' && c <= '9'; }))
    throw invalid();
  std::uint64_t n = 0;
  for (char c : idx) n = n * 10 + static_cast<std::uint64_t>(c - '0');
  if (n > 0xFFFFFFFFull) throw invalid();
  return TxOutpoint(bfh(hash), static_cast<std::uint32_t>(n));
}

std::string TxOutpoint::txid_hex() const { return bh2u(txid); }

std::string TxOutpoint::to_str() const { return txid_hex() + ":" + std::to_string(out_idx); }

json TxOutpoint::to_json() const { return json::array({txid_hex(), out_idx}); }

void TxOutpoint::serialize_to_network(Bytes& out) const {
  // txid is held in the order in which it is displayed, while the network format has the bytes
  // reversed; parse_input does the opposite reversal.
  out.insert(out.end(), txid.rbegin(), txid.rend());
  append_le(out, out_idx);
}

Bytes TxOutpoint::serialize_to_network() const {
  Bytes out;
  out.reserve(36);
  serialize_to_network(out);
  return out;
}

bool TxOutpoint::is_coinbase() const {
  return std::all_of(txid.begin(), txid.end(), [](std::uint8_t b) { return b == 0; });
}

TxInput::TxInput(TxOutpoint prevout_, std::optional<Bytes> script_sig_, std::uint32_t nsequence_,
                 std::optional<Bytes> witness_, bool is_coinbase_output)
    : prevout(prevout_),
      script_sig(std::move(script_sig_)),
      nsequence(nsequence_),
      witness(std::move(witness_)),
      is_coinbase_output_(is_coinbase_output) {}

bool TxInput::is_segwit(bool /*guess_for_address*/) const {
  // The witness blob starts with its item count, so a single zero byte means no items. An input
  // without signatures in its witness gets that byte in a segwit transaction and must not count as
  // segwit.
  return witness && !witness->empty() && !(witness->size() == 1 && (*witness)[0] == 0);
}

// Splits the blob that parse_witness stores back into its items; a missing or empty witness gives
// an empty list.
std::vector<Bytes> TxInput::witness_elements() const {
  std::vector<Bytes> out;
  if (!witness || witness->empty()) return out;
  BCDataStream vds;
  vds.write(*witness);
  const std::uint64_t n = vds.read_compact_size();
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t len = vds.read_compact_size();
    if (len > vds.remaining()) throw SerializationError("attempt to read past end of buffer");
    out.push_back(vds.read_bytes(static_cast<std::size_t>(len)));
  }
  return out;
}

json TxInput::to_json() const {
  json d = json::object();
  d["prevout_hash"] = prevout.txid_hex();
  d["prevout_n"] = prevout.out_idx;
  d["coinbase"] = is_coinbase_output();
  d["nsequence"] = nsequence;
  // The key is left out when the script is not set, whereas a script that is set but empty appears
  // as an empty text. The witness follows the same rule.
  if (script_sig) d["scriptSig"] = bh2u(*script_sig);
  if (witness) d["witness"] = bh2u(*witness);
  return d;
}

std::shared_ptr<TxInput> TxInput::clone() const { return std::make_shared<TxInput>(*this); }

// ---------------------------------------------------------------------------
// Raw format elements

std::shared_ptr<TxInput> parse_input(BCDataStream& vds) {
  const ByteSpan h = vds.read_span(32);
  std::array<std::uint8_t, 32> txid{};
  // The hash arrives in network order and is turned round into display order.
  std::reverse_copy(h.begin(), h.end(), txid.begin());
  TxOutpoint prevout;
  prevout.txid = txid;
  prevout.out_idx = vds.read_uint32();
  const std::uint64_t len = vds.read_compact_size();
  if (len > vds.remaining()) throw SerializationError("attempt to read past end of buffer");
  Bytes script_sig = vds.read_bytes(static_cast<std::size_t>(len));
  const std::uint32_t nsequence = vds.read_uint32();
  return std::make_shared<TxInput>(prevout, std::move(script_sig), nsequence);
}

// Rebuilds the witness with its item count and the length in front of each item, so serialisation
// can append the blob unchanged. Two items of 72 and 33 bytes give 1 + 1 + 72 + 1 + 33 = 108
// bytes.
void parse_witness(BCDataStream& vds, TxInput& txin) {
  const std::uint64_t n = vds.read_compact_size();
  Bytes blob;
  append_var_int(blob, n);
  // No space is reserved from the announced count. Each item takes at least its length byte, so a
  // false count ends with a read error at the end of the buffer.
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t len = vds.read_compact_size();
    if (len > vds.remaining()) throw SerializationError("attempt to read past end of buffer");
    const ByteSpan item = vds.read_span(static_cast<std::size_t>(len));
    append_var_int(blob, item.size());
    blob.insert(blob.end(), item.begin(), item.end());
  }
  txin.witness = std::move(blob);
}

TxOutput parse_output(BCDataStream& vds) {
  const std::int64_t value = vds.read_int64();
  // The amount is read as signed, so both ends of the range are checked before it becomes an
  // output value.
  if (value > MAX_OUTPUT_VALUE) throw SerializationError("invalid output amount (too large)");
  if (value < 0) throw SerializationError("invalid output amount (negative)");
  const std::uint64_t len = vds.read_compact_size();
  if (len > vds.remaining()) throw SerializationError("attempt to read past end of buffer");
  return TxOutput(vds.read_bytes(static_cast<std::size_t>(len)), value);
}

// ---------------------------------------------------------------------------
// Transaction

Transaction::Transaction() { parsed_.store(true, std::memory_order_relaxed); }

// There is no raw text to parse, so the object is marked parsed at once. Relaxed order is enough
// while no other thread can see the object.
Transaction::Transaction(ParsedTag) { parsed_.store(true, std::memory_order_relaxed); }

// Checks only that the text is hex and stores it. Hex that is not a valid transaction is accepted
// here and fails at the first access that parses it.
Transaction::Transaction(std::string_view raw_hex) {
  const std::string_view s = strip_ascii(raw_hex);
  if (s.empty()) {
    parsed_.store(true, std::memory_order_relaxed);
    return;
  }
  if (is_strict_hex(s)) {
    // One spelling is kept, so the same bytes given in upper or lower case compare equal through
    // raw_.
    raw_ = lower_ascii(s);
  } else if (is_hex_str(s)) {
    // Blanks between the bytes are dropped.
    raw_ = bh2u(bfh(s));
  } else {
    throw SerializationError("cannot initialize transaction from " + std::string(raw_hex));
  }
}

Transaction::Transaction(ByteSpan raw) {
  if (raw.empty()) {
    parsed_.store(true, std::memory_order_relaxed);
    return;
  }
  raw_ = bh2u(raw);
}

// The inputs and outputs are cloned, so changing the copy does not affect the source. A source
// that is not parsed yet hands over its raw text and the copy parses it by itself. Only the source
// is locked, because the constructor that calls this owns a new object.
void Transaction::copy_from(const Transaction& other) {
  std::lock_guard lock(other.mu_);
  raw_ = other.raw_;
  version_ = other.version_;
  locktime_ = other.locktime_;
  cached_txid_ = other.cached_txid_;
  inputs_.clear();
  outputs_.clear();
  inputs_.reserve(other.inputs_.size());
  outputs_.reserve(other.outputs_.size());
  for (const auto& i : other.inputs_) inputs_.push_back(i->clone());
  for (const auto& o : other.outputs_) outputs_.push_back(o->clone());
  // The tables are not copied; the first lookup rebuilds them from the cloned lists.
  tables_built_ = false;
  script_to_idxs_.clear();
  prevout_to_idx_.clear();
  parsed_.store(other.parsed_.load(std::memory_order_acquire), std::memory_order_release);
}

Transaction::Transaction(const Transaction& other) { copy_from(other); }

Transaction& Transaction::operator=(const Transaction& other) {
  // The copy is finished before this object is touched, so an exception while cloning leaves it
  // unchanged.
  if (this != &other) {
    Transaction tmp(other);
    *this = std::move(tmp);
  }
  return *this;
}

// Moves every field of `other` here and leaves it an empty, parsed
// transaction.  Both locks are held by the caller.
void Transaction::take_fields_from(Transaction& other) noexcept {
  raw_ = std::move(other.raw_);
  inputs_ = std::move(other.inputs_);
  outputs_ = std::move(other.outputs_);
  version_ = other.version_;
  locktime_ = other.locktime_;
  cached_txid_ = std::move(other.cached_txid_);
  tables_built_ = false;
  script_to_idxs_.clear();
  prevout_to_idx_.clear();
  parsed_.store(other.parsed_.load(std::memory_order_acquire), std::memory_order_release);
  // Moving from an optional leaves it engaged with a moved-from value, so it has to be reset, or
  // the source would appear to have cached text.
  other.raw_.reset();
  other.inputs_.clear();
  other.outputs_.clear();
  other.cached_txid_.reset();
  other.tables_built_ = false;
  other.script_to_idxs_.clear();
  other.prevout_to_idx_.clear();
  other.parsed_.store(true, std::memory_order_release);
}

Transaction::Transaction(Transaction&& other) noexcept {
  // Only the source needs its lock, since the object being constructed is not yet visible to other
  // threads.
  std::lock_guard lock(other.mu_);
  take_fields_from(other);
}

Transaction& Transaction::operator=(Transaction&& other) noexcept {
  if (this == &other) return *this;
  // scoped_lock takes both mutexes without a deadlock, even when two threads move between the same
  // two objects in opposite directions.
  std::scoped_lock lock(mu_, other.mu_);
  take_fields_from(other);
  return *this;
}

Transaction::~Transaction() = default;

std::shared_ptr<Transaction> Transaction::clone() const { return std::make_shared<Transaction>(*this); }

void Transaction::ensure_parsed() const {
  // Once parsed, calls return here without the lock. The acquire load pairs with the release store
  // at the end, so a thread that sees true also sees the finished fields.
  if (parsed_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(mu_);
  // Another thread may have parsed while this one waited for the lock. The mutex already gives the
  // ordering, so relaxed is enough.
  if (parsed_.load(std::memory_order_relaxed)) return;
  if (!raw_) {
    parsed_.store(true, std::memory_order_release);
    return;
  }
  BCDataStream vds;
  vds.input = bfh(*raw_);
  const std::int32_t version = vds.read_int32();
  std::uint64_t n_vin = vds.read_compact_size();
  // A zero where the input count belongs is the segwit marker. The byte after it must be 1, and
  // then the real input count follows.
  const bool segwit = n_vin == 0;
  if (segwit) {
    const Bytes marker = vds.read_bytes(1);
    if (marker[0] != 0x01)
      throw ValueError("invalid txn marker byte: " +
                       to_literal_bytes(std::string_view(reinterpret_cast<const char*>(marker.data()), 1)));
    n_vin = vds.read_compact_size();
  }
  if (n_vin < 1) throw SerializationError("tx needs to have at least 1 input");
  InputList inputs;
  // The count comes from the data, so the reservation is capped by what the remaining bytes could
  // hold: with 82 bytes left at most 2 inputs are reserved, whatever the count claims.
  inputs.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n_vin, vds.remaining() / kMinInputSize)));
  for (std::uint64_t i = 0; i < n_vin; ++i) inputs.push_back(parse_input(vds));
  const std::uint64_t n_vout = vds.read_compact_size();
  if (n_vout < 1) throw SerializationError("tx needs to have at least 1 output");
  OutputList outputs;
  outputs.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n_vout, vds.remaining() / kMinOutputSize)));
  for (std::uint64_t i = 0; i < n_vout; ++i) outputs.push_back(std::make_shared<TxOutput>(parse_output(vds)));
  // The witnesses come after all outputs, one for each input in input order, so they can be read
  // only now.
  if (segwit)
    for (auto& txin : inputs) parse_witness(vds, *txin);
  const std::uint32_t locktime = vds.read_uint32();
  if (vds.can_read_more()) throw SerializationError("extra junk at the end");
  // The results were built in local variables and are stored only when everything has been read.
  // After an exception the fields are unchanged and parsed_ is still false, so the next access
  // tries again.
  inputs_ = std::move(inputs);
  outputs_ = std::move(outputs);
  version_ = version;
  locktime_ = locktime;
  parsed_.store(true, std::memory_order_release);
}

void Transaction::deserialize() const { ensure_parsed(); }

// Returns the live list even from const methods. Changes made through it do not clear raw_, the
// cached txid or the lookup tables; invalidate_ser_cache does that.
Transaction::InputList& Transaction::input_list() const {
  ensure_parsed();
  return inputs_;
}

Transaction::OutputList& Transaction::output_list() const {
  ensure_parsed();
  return outputs_;
}

SharedPtrListView<TxInput, TxInput> Transaction::inputs() { return SharedPtrListView<TxInput, TxInput>(input_list()); }
SharedPtrListView<const TxInput, TxInput> Transaction::inputs() const {
  return SharedPtrListView<const TxInput, TxInput>(input_list());
}
SharedPtrListView<TxOutput, TxOutput> Transaction::outputs() {
  return SharedPtrListView<TxOutput, TxOutput>(output_list());
}
SharedPtrListView<const TxOutput, TxOutput> Transaction::outputs() const {
  return SharedPtrListView<const TxOutput, TxOutput>(output_list());
}

std::uint32_t Transaction::locktime() const {
  ensure_parsed();
  return locktime_;
}

std::int32_t Transaction::version() const {
  ensure_parsed();
  return version_;
}

void Transaction::set_locktime(std::uint32_t locktime) {
  // Parsing must come first, since a later parse of raw_ would overwrite the new value.
  // set_version has the same order.
  ensure_parsed();
  locktime_ = locktime;
  invalidate_ser_cache();
}

void Transaction::set_version(std::int32_t version) {
  ensure_parsed();
  version_ = version;
  invalidate_ser_cache();
}

void Transaction::invalidate_ser_cache() {
  // Until it is parsed, the transaction exists only as raw_. Dropping that text first would make
  // the next access see an empty transaction. The call also comes before the lock because it may
  // take mu_ itself.
  ensure_parsed();
  std::lock_guard lock(mu_);
  raw_.reset();
  cached_txid_.reset();
  tables_built_ = false;
  script_to_idxs_.clear();
  prevout_to_idx_.clear();
}

std::optional<std::string> Transaction::raw_cache() const {
  std::lock_guard lock(mu_);
  return raw_;
}

std::string Transaction::serialize() const {
  {
    std::lock_guard lock(mu_);
    if (raw_) return *raw_;
  }
  // Runs without the lock, because the serialiser takes mu_ itself for its size estimate.
  std::string hex = serialize_to_network();
  std::lock_guard lock(mu_);
  // If another thread has filled the cache in the meantime, its text is kept.
  if (!raw_) raw_ = hex;
  return hex;
}

Bytes Transaction::serialize_as_bytes(bool /*force_psbt*/) const { return bfh(serialize()); }

bool Transaction::is_segwit(bool guess_for_address) const {
  const auto& ins = input_list();
  return std::any_of(ins.begin(), ins.end(), [&](const auto& t) { return t->is_segwit(guess_for_address); });
}

// With include_sigs off, every input script is written empty. force_legacy leaves out the marker
// and all witnesses, which is the form txid hashes. estimate_size is passed on to the helpers that
// supply scripts and witnesses not yet stored.
Bytes Transaction::serialize_to_network_bytes(bool estimate_size, bool include_sigs, bool force_legacy) const {
  const auto& ins = input_list();
  const auto& outs = output_list();
  // One segwit input is enough to put the whole transaction into the segwit format.
  const bool use_segwit_ser = include_sigs && !force_legacy && is_segwit(/*guess_for_address=*/estimate_size);
  Bytes out;
  // Only a hint for reserve: 41 bytes for an input with an empty script and 34 for an output with
  // a 25-byte script. Cached hex gives a closer figure, with two digits for each byte.
  std::size_t guess = 10 + ins.size() * 41 + outs.size() * 34;
  {
    std::lock_guard lock(mu_);
    if (raw_) guess = raw_->size() / 2;
  }
  out.reserve(guess);
  append_le(out, version_);
  if (use_segwit_ser) {
    // The zero stands where a reader expects the input count, and the 1 after it confirms the
    // segwit format; ensure_parsed checks both.
    out.push_back(0x00);
    out.push_back(0x01);
  }
  append_var_int(out, ins.size());
  static const Bytes kEmpty;
  for (const auto& txin : ins) {
    if (!include_sigs) {
      serialize_input_bytes(out, *txin, kEmpty);
    } else if (txin->script_sig) {
      serialize_input_bytes(out, *txin, *txin->script_sig);
    } else {
      serialize_input_bytes(out, *txin, input_script_bytes(*txin, estimate_size));
    }
  }
  append_var_int(out, outs.size());
  for (const auto& o : outs) o->serialize_to_network(out);
  if (use_segwit_ser) {
    // Every input needs a witness entry here, including those that are not segwit, because the
    // reader expects one for each. A stored witness already holds its item count.
    for (const auto& txin : ins) {
      if (txin->witness) {
        out.insert(out.end(), txin->witness->begin(), txin->witness->end());
      } else {
        const Bytes w = serialize_witness_bytes(*txin, estimate_size);
        out.insert(out.end(), w.begin(), w.end());
      }
    }
  }
  append_le(out, locktime_);
  return out;
}

std::string Transaction::serialize_to_network(bool estimate_size, bool include_sigs, bool force_legacy) const {
  return bh2u(serialize_to_network_bytes(estimate_size, include_sigs, force_legacy));
}

// Returns nothing while the id could still change. The result is cached until invalidate_ser_cache
// clears it.
std::optional<std::string> Transaction::txid() const {
  {
    std::lock_guard lock(mu_);
    if (cached_txid_) return cached_txid_;
  }
  const auto& ins = input_list();
  const bool all_segwit = std::all_of(ins.begin(), ins.end(), [](const auto& t) { return t->is_segwit(); });
  // Witness data is not part of the hashed form, so a transaction with only segwit inputs has its
  // final id before it is complete. Any other input has its signatures in the hashed script and
  // must be complete.
  if (!all_segwit && !is_complete()) return std::nullopt;
  Bytes ser;
  try {
    ser = serialize_to_network_bytes(false, true, /*force_legacy=*/true);
  } catch (const UnknownTxinType&) {
    return std::nullopt;
  }
  std::string id = hash_encode(sha256d(ser));
  std::lock_guard lock(mu_);
  cached_txid_ = id;
  return id;
}

// Hashes the full form with witnesses, so it needs a complete transaction. Without a segwit input
// both serialisations are the same and the result equals txid.
std::optional<std::string> Transaction::wtxid() const {
  ensure_parsed();
  if (!is_complete()) return std::nullopt;
  Bytes ser;
  try {
    ser = serialize_to_network_bytes();
  } catch (const UnknownTxinType&) {
    return std::nullopt;
  }
  return hash_encode(sha256d(ser));
}

void Transaction::add_info_from_wallet(PsbtWalletInfo& /*wallet*/, bool /*include_xpubs*/) {}

bool Transaction::is_final() const {
  const auto& ins = input_list();
  // An input with a sequence number below 0xFFFFFFFE signals that the transaction may be replaced.
  // 0xFFFFFFFE itself does not, so it counts as final here.
  return std::none_of(ins.begin(), ins.end(), [](const auto& t) { return t->nsequence < 0xFFFFFFFEu; });
}

json Transaction::to_json() const {
  json d = json::object();
  d["version"] = version();
  d["locktime"] = locktime();
  json ins = json::array();
  for (const auto& t : input_list()) ins.push_back(t->to_json());
  json outs = json::array();
  for (const auto& o : output_list()) outs.push_back(o->to_json());
  d["inputs"] = std::move(ins);
  d["outputs"] = std::move(outs);
  return d;
}

// The caller must hold mu_ and have parsed the transaction, since this reads both lists and fills
// the shared tables.
void Transaction::build_lookup_tables_locked() const {
  if (tables_built_) return;
  script_to_idxs_.clear();
  prevout_to_idx_.clear();
  // Several outputs may pay to the same script, so each script maps to a set of indexes. An
  // outpoint maps to one index, and if it occurred twice the later input would win.
  for (std::size_t i = 0; i < outputs_.size(); ++i) script_to_idxs_[outputs_[i]->scriptpubkey].insert(i);
  for (std::size_t i = 0; i < inputs_.size(); ++i) prevout_to_idx_[inputs_[i]->prevout] = i;
  tables_built_ = true;
}

std::set<std::size_t> Transaction::get_output_idxs_from_scriptpubkey(ByteSpan script) const {
  // ensure_parsed may lock mu_ itself, so it has to run before the lock is taken here.
  ensure_parsed();
  std::lock_guard lock(mu_);
  build_lookup_tables_locked();
  auto it = script_to_idxs_.find(Bytes(script.begin(), script.end()));
  if (it == script_to_idxs_.end()) return {};
  return it->second;
}

std::set<std::size_t> Transaction::get_output_idxs_from_scriptpubkey(std::string_view script_hex) const {
  // The view refers to a temporary buffer, which lives until the call has returned; the result is
  // a separate set, so nothing points into the buffer afterwards.
  return get_output_idxs_from_scriptpubkey(ByteSpan(bfh(script_hex)));
}

std::set<std::size_t> Transaction::get_output_idxs_from_address(std::string_view address) const {
  return get_output_idxs_from_scriptpubkey(ByteSpan(address_to_script_bytes(address)));
}

std::int64_t Transaction::output_value_for_address(std::string_view address) const {
  const auto idxs = get_output_idxs_from_address(address);
  if (idxs.empty()) throw VantorelError("output not found: " + std::string(address));
  // The set is ordered, so when several outputs pay to the address this is the amount of the first
  // one and not their sum.
  return output_list()[*idxs.begin()]->value.sats();
}

std::optional<std::size_t> Transaction::get_input_idx_that_spent_prevout(const TxOutpoint& prevout) const {
  ensure_parsed();
  std::lock_guard lock(mu_);
  build_lookup_tables_locked();
  auto it = prevout_to_idx_.find(prevout);
  if (it == prevout_to_idx_.end()) return std::nullopt;
  return it->second;
}

// Uses base 43, which convert_raw_tx_to_hex_impl also tries, so the scanned text can be given to
// tx_from_any.
std::string Transaction::to_qr_data() const { return base_encode(serialize_as_bytes(), 43); }

// ---------------------------------------------------------------------------
// Text forms

namespace {

// Tries the readings in a fixed order and the first that succeeds wins: hex, base 43, base64 and
// finally the raw bytes. raw_bytes is null when the caller has only text, and then unrecognised
// input is an error.
std::string convert_raw_tx_to_hex_impl(std::string_view unstripped, const ByteSpan* raw_bytes) {
  if (unstripped.empty()) throw ValueError("empty string");
  const std::string_view raw = strip_ascii(unstripped);
  if (raw.empty()) throw ValueError("empty string");
  if (is_strict_hex(raw)) return lower_ascii(raw);
  try {
    return bh2u(base_decode(raw, 43));
  } catch (const std::exception&) {
  }
  // Base64 is tried only for text with this prefix; a failed decode falls through to the cases
  // below.
  if (raw.substr(0, 6) == "cHNidP") {
    try {
      return bh2u(base64_decode(raw));
    } catch (const std::exception&) {
    }
  }
  // The original bytes are used and not the stripped view, because in binary data a first or last
  // byte that looks like a blank belongs to the content.
  if (raw_bytes) return bh2u(*raw_bytes);
  throw ValueError("failed to recognize transaction encoding for txt: " + first_chars(raw, 30) + "...");
}

std::shared_ptr<Transaction> tx_from_hex(const std::string& hex, bool deserialize) {
  try {
    // The partial format is tried first. Only a wrong header leads on to the plain format; other
    // errors from a partial transaction reach the caller.
    return std::make_shared<PartialTransaction>(PartialTransaction::from_raw_psbt(std::string_view(hex)));
  } catch (const BadHeaderMagic&) {
    if (hex.substr(0, 10) == "56505446ff")
      throw SerializationError(
          "Partial transactions generated with old Vantorel versions (< 4.0) are no longer supported. Please "
          "upgrade Vantorel on the other machine where this transaction was created.");
  }
  auto tx = std::make_shared<Transaction>(std::string_view(hex));
  // With deserialize off, a text that is hex but no transaction is returned without an error, and
  // the failure appears at the first access to its fields.
  if (deserialize) {
    try {
      tx->deserialize();
    } catch (const std::exception&) {
      throw SerializationError("Failed to recognise tx encoding, or to parse transaction. raw: " +
                               join_hex(std::string_view(hex).substr(0, 30)) + "...");
    }
  }
  return tx;
}

}  // namespace

std::string convert_raw_tx_to_hex(std::string_view text) { return convert_raw_tx_to_hex_impl(text, nullptr); }

std::string convert_raw_tx_to_hex(ByteSpan raw) {
  // Views the bytes as characters without copying, so that a file holding hex, base 43 or base64
  // text is recognised as well as a binary one.
  const std::string_view as_text(reinterpret_cast<const char*>(raw.data()), raw.size());
  return convert_raw_tx_to_hex_impl(as_text, &raw);
}

std::shared_ptr<Transaction> tx_from_any(std::string_view text, bool deserialize) {
  return tx_from_hex(convert_raw_tx_to_hex(text), deserialize);
}

std::shared_ptr<Transaction> tx_from_any(ByteSpan raw, bool deserialize) {
  return tx_from_hex(convert_raw_tx_to_hex(raw), deserialize);
}

}  // namespace vantorel
