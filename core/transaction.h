// The transaction model: outputs, outpoints, inputs and the transaction
// itself, the raw network format (legacy and segwit forms), the little-endian
// byte stream used for parsing, script decoding and output-script templates,
// identifiers (txid, wtxid) and the textual forms accepted from users (hex,
// base43, base64 PSBT).
//
// Representation of inputs and outputs.  A Transaction holds its inputs as
// std::vector<std::shared_ptr<TxInput>> and its outputs as
// std::vector<std::shared_ptr<TxOutput>>.  A PartialTransaction (core/psbt.h)
// keeps PartialTxInput / PartialTxOutput objects in the same lists and offers
// typed accessors: its inputs() and outputs() return views whose elements are
// PartialTxInput& / PartialTxOutput&.  The views are light (a pointer to the
// list); iterating yields references, ptr(i) gives the shared pointer.
// Copying a transaction (copy constructor, clone()) copies every input and
// output; building one from lists (PartialTransaction::from_io) shares the
// given objects.
//
// Lazy parsing and threads.  A transaction built from raw data keeps the raw
// data (lower-case hex) and parses it the first time a field is needed.  Many
// threads may read the same transaction at once: the parse runs once under an
// internal lock, and the raw, txid and lookup caches are guarded by the same
// lock.  Mutation is single-threaded by contract: no other thread may read a
// transaction while it is being changed.  Code that changes an input or an
// output in place must call invalidate_ser_cache() itself (the operations of
// PartialTransaction do); that clears the raw cache, the txid and both lookup
// tables.
#pragma once

#include <array>
#include <atomic>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/bitcoin.h"
#include "core/exceptions.h"
#include "core/json.h"

namespace vantorel {

class PsbtWalletInfo;  // core/psbt.h

// ---------------------------------------------------------------------------
// Errors

// Bytes that cannot be parsed or serialised.
VANTOREL_DEFINE_ERROR(SerializationError, VantorelError)
// Data that is not a PSBT.
VANTOREL_DEFINE_ERROR(BadHeaderMagic, SerializationError)
// A PSBT map ended early.  Inside the global map the error has no text.
class UnexpectedEndOfStream : public SerializationError {
 public:
  UnexpectedEndOfStream() : SerializationError("") {}
  explicit UnexpectedEndOfStream(const std::string& message) : SerializationError(message) {}
  const char* kind() const noexcept override { return "UnexpectedEndOfStream"; }
};
// PSBT input data contradicts itself.
VANTOREL_DEFINE_ERROR(PSBTInputConsistencyFailure, SerializationError)
// No scriptSig or witness can be built for an input's script type.
VANTOREL_DEFINE_ERROR(UnknownTxinType, VantorelError)
// A script's pushes cannot be decoded.
VANTOREL_DEFINE_ERROR(MalformedBitcoinScript, VantorelError)
// An input's value is unknown where a fee is needed.
class MissingTxInputAmount : public VantorelError {
 public:
  MissingTxInputAmount() : VantorelError("") {}
  explicit MissingTxInputAmount(const std::string& message) : VantorelError(message) {}
  const char* kind() const noexcept override { return "MissingTxInputAmount"; }
};

// The only signature-hash type the system signs with.
inline constexpr std::uint32_t SIGHASH_ALL = 1;

// Largest valid output value, in base units.
inline constexpr std::int64_t MAX_OUTPUT_VALUE = TOTAL_COIN_SUPPLY_LIMIT_IN_BTC * COIN;

// ---------------------------------------------------------------------------
// Byte stream

// One growing input buffer and a read cursor.  Integers are little-endian.
class BCDataStream {
 public:
  std::optional<Bytes> input;  // no value until something is written
  std::size_t read_cursor = 0;

  void clear();
  void write(ByteSpan bytes);
  // ValueError unless the bytes have that length.
  void write_bytes(ByteSpan bytes, std::size_t length);
  void write_boolean(bool value);
  void write_int16(std::int16_t v);
  void write_uint16(std::uint16_t v);
  void write_int32(std::int32_t v);
  void write_uint32(std::uint32_t v);
  void write_int64(std::int64_t v);
  void write_uint64(std::uint64_t v);
  // Compact size.  SerializationError "attempt to write size < 0" for a
  // negative value, "size <n> too large for compact_size" from 2^64 on.
  template <std::integral T>
  void write_compact_size(T n) {
    if constexpr (std::is_signed_v<T>) {
      if (n < 0) throw SerializationError("attempt to write size < 0");
    }
    write_compact_size_u64(static_cast<std::uint64_t>(n));
  }
  void write_compact_size(const BigInt& n);
  // Compact-size length, then the encoded text (encodings of core/util.h).
  void write_string(std::string_view text, std::string_view encoding = "ascii");

  // SerializationError "call write(bytes) before trying to deserialize"
  // before anything was written, "attempt to read past end of buffer" when
  // the data runs out.
  Bytes read_bytes(std::size_t n);
  // The same without a copy; valid while the buffer is not written to.
  ByteSpan read_span(std::size_t n);
  bool read_boolean();  // any non-zero byte is true
  std::int16_t read_int16();
  std::uint16_t read_uint16();
  std::int32_t read_int32();
  std::uint32_t read_uint32();
  std::int64_t read_int64();
  std::uint64_t read_uint64();
  std::uint64_t read_compact_size();
  std::string read_string(std::string_view encoding = "ascii");
  bool can_read_more() const;
  // Bytes left to read (0 before anything was written).
  std::size_t remaining() const;

 private:
  void write_compact_size_u64(std::uint64_t n);
  template <typename T>
  T read_le();
};

// ---------------------------------------------------------------------------
// Scripts

// One element of a script: the opcode, the pushed data for opcodes 0 to 78
// (OP_0 pushes empty data) and the position just after the element.
struct ScriptOp {
  std::uint8_t opcode = 0;
  std::optional<Bytes> data;
  std::size_t pos = 0;
  friend bool operator==(const ScriptOp&, const ScriptOp&) = default;
};

// Every element of the script, in order.  A push whose length field or data
// runs past the end raises MalformedBitcoinScript.
std::vector<ScriptOp> script_GetOp(ByteSpan script);

// A push item of a script template.  It tests the push's opcode byte: for a
// direct push (1 to 75) that is the data length; OP_PUSHDATA1/2/4 count as
// 76, 77 and 78, so such a push never matches a template asking for a given
// length.  Without a rule it accepts any opcode from 0 to 78.
struct OPPushDataGeneric {
  std::function<bool(int)> pushlen_rule;  // empty: any push
  static bool is_instance(std::uint8_t opcode) { return opcode <= opcode_byte(opcodes::OP_PUSHDATA4); }
  bool check_data_len(std::uint8_t opcode) const;
};
// A push of 33 or 65 bytes (a public key).
OPPushDataGeneric OPPushDataPubkey();
// A push of exactly n bytes.
OPPushDataGeneric OPPushDataLength(int n);

// Any opcode that satisfies the rule (e.g. OP_1..OP_16 as a witness version).
struct OPGeneric {
  std::function<bool(std::uint8_t)> matcher;
  bool match(std::uint8_t opcode) const { return !matcher || matcher(opcode); }
};

using ScriptTemplateItem = std::variant<opcodes, OPGeneric, OPPushDataGeneric>;
using ScriptTemplate = std::vector<ScriptTemplateItem>;

const ScriptTemplate& SCRIPTPUBKEY_TEMPLATE_P2PKH();
const ScriptTemplate& SCRIPTPUBKEY_TEMPLATE_P2SH();
const ScriptTemplate& SCRIPTPUBKEY_TEMPLATE_WITNESS_V0();      // OP_0, push of 20 or 32
const ScriptTemplate& SCRIPTPUBKEY_TEMPLATE_ANYSEGWIT();       // OP_1..OP_16, push of 2 to 40

// Exactly as many elements as the template, each equal to the template's
// opcode or satisfying its push item.  A script that cannot be decoded, or
// no script, does not match.
bool match_script_against_template(std::optional<ByteSpan> script, const ScriptTemplate& tmpl);
bool match_script_against_template(const std::vector<ScriptOp>& decoded, const ScriptTemplate& tmpl);
// Whether the script matches the witness-version-0 template or one of
// versions 1 to 16.
bool is_witness_program_script(ByteSpan script);

// (get_address_from_output_script and script_to_address are in core/bitcoin.h.)

// ---------------------------------------------------------------------------
// Outputs

// The value of an output: base units, or "!" (everything the chosen coins
// hold, less the fee) while a payment is being composed.  The transaction
// builder replaces "!" before anything is serialised; serialising it, or
// asking its amount, is a programming error (ValueError).
class TxOutputValue {
 public:
  constexpr TxOutputValue(std::int64_t sats = 0) : sats_(sats) {}  // NOLINT: implicit by design
  static constexpr TxOutputValue spend_max() { return TxOutputValue(Max{}); }
  // "!" becomes spend_max(); a decimal integer text its value; anything else
  // is a ValueError.
  static TxOutputValue from_string(std::string_view text);

  bool is_max() const { return max_; }
  std::int64_t sats() const;
  // "!" or the decimal number.
  std::string to_string() const;
  friend bool operator==(const TxOutputValue& a, const TxOutputValue& b) {
    return a.max_ == b.max_ && (a.max_ || a.sats_ == b.sats_);
  }

 private:
  struct Max {};
  constexpr explicit TxOutputValue(Max) : sats_(0), max_(true) {}
  std::int64_t sats_ = 0;
  bool max_ = false;
};

class TxOutput {
 public:
  Bytes scriptpubkey;
  TxOutputValue value;

  TxOutput(Bytes scriptpubkey, TxOutputValue value);
  virtual ~TxOutput() = default;
  TxOutput(const TxOutput&) = default;
  TxOutput& operator=(const TxOutput&) = default;
  TxOutput(TxOutput&&) = default;
  TxOutput& operator=(TxOutput&&) = default;

  // BitcoinException for an invalid address.
  static TxOutput from_address_and_value(std::string_view address, TxOutputValue value);
  // Exactly one serialised output; SerializationError "extra junk at the end
  // of TxOutput bytes" if bytes remain.
  static TxOutput from_network_bytes(ByteSpan raw);
  // (TYPE_ADDRESS, address, value) or (TYPE_SCRIPT, script hex, value), and
  // back; another kind is a ValueError "unexptected legacy address type: <k>".
  std::tuple<int, std::string, TxOutputValue> to_legacy_tuple() const;
  static TxOutput from_legacy_tuple(int kind, std::string_view address_or_script, TxOutputValue value);

  // 8-byte value, compact-size script length, script.
  Bytes serialize_to_network() const;
  void serialize_to_network(Bytes& out) const;
  // The address the script pays to by the templates, or no value (never
  // throws, also for a malformed script).
  std::optional<std::string> address() const;
  // The address, or "SCRIPT " and the script hex.
  std::string get_ui_address_str() const;
  // {"scriptpubkey", "address", "value_sats"}.
  virtual json to_json() const;
  virtual std::shared_ptr<TxOutput> clone() const;

  // Same script and same value.
  friend bool operator==(const TxOutput& a, const TxOutput& b) {
    return a.scriptpubkey == b.scriptpubkey && a.value == b.value;
  }
};

// ---------------------------------------------------------------------------
// Outpoints and inputs

struct TxOutpoint {
  std::array<std::uint8_t, 32> txid{};  // display order
  std::uint32_t out_idx = 0;

  TxOutpoint() = default;
  // ValueError unless the txid is 32 bytes.
  TxOutpoint(ByteSpan txid, std::uint32_t out_idx);
  // "<txid hex>:<index>"; ValueError for anything else (two colons, bad
  // hex, a txid that is not 32 bytes, an index that is no 32-bit number).
  static TxOutpoint from_str(std::string_view text);
  std::string to_str() const;
  std::string txid_hex() const;
  // [txid hex, index].
  json to_json() const;
  // The txid reversed, then the index as 4 bytes.
  Bytes serialize_to_network() const;
  void serialize_to_network(Bytes& out) const;
  // 32 zero bytes.
  bool is_coinbase() const;

  auto operator<=>(const TxOutpoint&) const = default;
  bool operator==(const TxOutpoint&) const = default;
};

inline constexpr std::uint32_t TXIN_DEFAULT_NSEQUENCE = 0xFFFFFFFEu;

class TxInput {
 public:
  TxOutpoint prevout;
  // No value: not yet known.  Empty bytes: known to be empty.
  std::optional<Bytes> script_sig;
  std::uint32_t nsequence = TXIN_DEFAULT_NSEQUENCE;
  // The whole serialised witness stack; the single byte 00 is an empty stack.
  std::optional<Bytes> witness;

  explicit TxInput(TxOutpoint prevout, std::optional<Bytes> script_sig = std::nullopt,
                   std::uint32_t nsequence = TXIN_DEFAULT_NSEQUENCE, std::optional<Bytes> witness = std::nullopt,
                   bool is_coinbase_output = false);
  virtual ~TxInput() = default;
  TxInput(const TxInput&) = default;
  TxInput& operator=(const TxInput&) = default;
  TxInput(TxInput&&) = default;
  TxInput& operator=(TxInput&&) = default;

  // The input of a coinbase transaction (its outpoint is the coinbase one).
  bool is_coinbase_input() const { return prevout.is_coinbase(); }
  // Whether the coin it spends was created by a coinbase transaction.
  bool is_coinbase_output() const { return is_coinbase_output_; }
  void set_is_coinbase_output(bool v) { is_coinbase_output_ = v; }

  // A plain input knows no value, address or output script.
  virtual std::optional<std::int64_t> value_sats() const { return std::nullopt; }
  virtual std::optional<std::string> address() const { return std::nullopt; }
  virtual std::optional<Bytes> scriptpubkey() const { return std::nullopt; }
  // A plain input is segwit when its witness is present and is neither empty
  // nor the single byte 00.
  virtual bool is_segwit(bool guess_for_address = false) const;
  // The items of the witness blob (empty when there is none);
  // SerializationError for a malformed blob.
  std::vector<Bytes> witness_elements() const;
  // {"prevout_hash", "prevout_n", "coinbase", "nsequence"} and "scriptSig",
  // "witness" when present.
  virtual json to_json() const;
  virtual std::shared_ptr<TxInput> clone() const;

 protected:
  bool is_coinbase_output_ = false;
};

// ---------------------------------------------------------------------------
// Typed views over the input and output lists

template <typename T, typename Stored>
class SharedPtrListView {
 public:
  using List = std::vector<std::shared_ptr<Stored>>;

  class iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = std::remove_const_t<T>;
    using difference_type = std::ptrdiff_t;
    using pointer = T*;
    using reference = T&;
    iterator() = default;
    explicit iterator(typename List::const_iterator it) : it_(it) {}
    T& operator*() const { return static_cast<T&>(**it_); }
    T* operator->() const { return &static_cast<T&>(**it_); }
    T& operator[](difference_type n) const { return static_cast<T&>(*it_[n]); }
    iterator& operator++() { ++it_; return *this; }
    iterator operator++(int) { auto old = *this; ++it_; return old; }
    iterator& operator--() { --it_; return *this; }
    iterator operator--(int) { auto old = *this; --it_; return old; }
    iterator& operator+=(difference_type n) { it_ += n; return *this; }
    iterator& operator-=(difference_type n) { it_ -= n; return *this; }
    friend iterator operator+(iterator a, difference_type n) { return a += n; }
    friend iterator operator+(difference_type n, iterator a) { return a += n; }
    friend iterator operator-(iterator a, difference_type n) { return a -= n; }
    friend difference_type operator-(const iterator& a, const iterator& b) { return a.it_ - b.it_; }
    friend bool operator==(const iterator& a, const iterator& b) { return a.it_ == b.it_; }
    friend auto operator<=>(const iterator& a, const iterator& b) { return a.it_ <=> b.it_; }

   private:
    typename List::const_iterator it_{};
  };

  explicit SharedPtrListView(const List& list) : list_(&list) {}
  std::size_t size() const { return list_->size(); }
  bool empty() const { return list_->empty(); }
  T& operator[](std::size_t i) const { return static_cast<T&>(*(*list_)[i]); }
  // std::out_of_range for a bad index.
  T& at(std::size_t i) const { return static_cast<T&>(*list_->at(i)); }
  T& front() const { return (*this)[0]; }
  T& back() const { return (*this)[size() - 1]; }
  std::shared_ptr<T> ptr(std::size_t i) const { return std::static_pointer_cast<T>(list_->at(i)); }
  std::vector<std::shared_ptr<T>> to_vector() const {
    std::vector<std::shared_ptr<T>> out;
    out.reserve(list_->size());
    for (const auto& p : *list_) out.push_back(std::static_pointer_cast<T>(p));
    return out;
  }
  iterator begin() const { return iterator(list_->cbegin()); }
  iterator end() const { return iterator(list_->cend()); }

 private:
  const List* list_;
};

// ---------------------------------------------------------------------------
// Transactions

class Transaction {
 public:
  using InputList = std::vector<std::shared_ptr<TxInput>>;
  using OutputList = std::vector<std::shared_ptr<TxOutput>>;

  // An empty transaction (no raw data): no inputs, no outputs.
  Transaction();
  // Hex text: surrounding whitespace is removed and the text must be hex
  // (SerializationError "cannot initialize transaction from <text>"); an
  // empty text means no raw data.  Stored as lower-case hex, parsed lazily.
  explicit Transaction(std::string_view raw_hex);
  explicit Transaction(const char* raw_hex) : Transaction(std::string_view(raw_hex)) {}
  explicit Transaction(const std::string& raw_hex) : Transaction(std::string_view(raw_hex)) {}
  // Raw bytes (stored as hex).
  explicit Transaction(ByteSpan raw);
  explicit Transaction(const Bytes& raw) : Transaction(ByteSpan(raw)) {}

  // Deep copies (every input and output is copied).
  Transaction(const Transaction& other);
  Transaction& operator=(const Transaction& other);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&& other) noexcept;
  virtual ~Transaction();
  // A deep copy of the same dynamic type.
  virtual std::shared_ptr<Transaction> clone() const;

  // Fields; the first access parses the raw data (which may throw).
  SharedPtrListView<TxInput, TxInput> inputs();
  SharedPtrListView<const TxInput, TxInput> inputs() const;
  SharedPtrListView<TxOutput, TxOutput> outputs();
  SharedPtrListView<const TxOutput, TxOutput> outputs() const;
  std::uint32_t locktime() const;
  std::int32_t version() const;
  // Clear the raw cache and the txid.
  void set_locktime(std::uint32_t locktime);
  void set_version(std::int32_t version);

  // Parses the raw data once; nothing without raw data or when parsed.  A
  // failed parse leaves the transaction unparsed and raises:
  // SerializationError with "tx needs to have at least 1 input", "tx needs
  // to have at least 1 output", "invalid output amount (too large)",
  // "invalid output amount (negative)", "extra junk at the end", "attempt to
  // read past end of buffer"; ValueError "invalid txn marker byte: b'..'".
  void deserialize() const;
  bool is_parsed() const { return parsed_.load(std::memory_order_acquire); }

  // The raw cache if present, else serialize_to_network() (then cached).
  virtual std::string serialize() const;
  // Bytes of serialize().  `force_psbt` matters for partial transactions
  // only (core/psbt.h).
  virtual Bytes serialize_as_bytes(bool force_psbt = false) const;
  // The network form built from the fields.  The segwit form (marker, flag,
  // witnesses) is used when `include_sigs` is set, `force_legacy` is not and
  // the transaction is segwit (with `estimate_size`: segwit as guessed from
  // the inputs' addresses); `include_sigs` false gives the legacy form
  // without scriptSigs.  Missing scriptSigs and witnesses are built from the
  // signing data (core/tx_sign.h); with `estimate_size`, placeholders stand
  // in for missing signatures and keys.
  std::string serialize_to_network(bool estimate_size = false, bool include_sigs = true,
                                   bool force_legacy = false) const;
  Bytes serialize_to_network_bytes(bool estimate_size = false, bool include_sigs = true,
                                   bool force_legacy = false) const;

  // Reversed-hex identifiers.  txid: double SHA-256 of the legacy form,
  // cached; no value when not every input is segwit and the transaction is
  // incomplete, or when an input's script cannot be built.  wtxid: of the
  // full form, no value for an incomplete transaction; not cached.
  std::optional<std::string> txid() const;
  std::optional<std::string> wtxid() const;

  // Any input is segwit.
  bool is_segwit(bool guess_for_address = false) const;
  // Always true for a plain transaction.
  virtual bool is_complete() const { return true; }
  // Nothing for a plain transaction.
  virtual void add_info_from_wallet(PsbtWalletInfo& wallet, bool include_xpubs = false);
  // No input has a sequence below 0xFFFFFFFE (else it signals RBF).
  bool is_final() const;
  // {"version", "locktime", "inputs", "outputs"}.
  virtual json to_json() const;

  // Lookups through tables built on first use and rebuilt after any change
  // (invalidate_ser_cache).
  std::set<std::size_t> get_output_idxs_from_scriptpubkey(std::string_view script_hex) const;
  std::set<std::size_t> get_output_idxs_from_scriptpubkey(ByteSpan script) const;
  std::set<std::size_t> get_output_idxs_from_address(std::string_view address) const;
  // Value of the first output paying the address; VantorelError "output not
  // found: <address>" when none does.
  std::int64_t output_value_for_address(std::string_view address) const;
  std::optional<std::size_t> get_input_idx_that_spent_prevout(const TxOutpoint& prevout) const;

  // base43 of the raw transaction (of the PSBT for an incomplete partial
  // transaction), made from a copy.
  virtual std::string to_qr_data() const;

  // Clears the raw cache, the txid and both lookup tables (parsing first, so
  // the fields survive).
  void invalidate_ser_cache();

  // Size estimation (bytes; weight per BIP141).  Implemented with the input
  // scripts, core/tx_sign.cpp.
  std::size_t estimated_total_size() const;
  std::size_t estimated_witness_size() const;
  std::size_t estimated_base_size() const;
  std::size_t estimated_weight() const;
  std::size_t estimated_size() const;

 protected:
  struct ParsedTag {};
  // An empty, parsed transaction (for derived classes with their own lists).
  explicit Transaction(ParsedTag);
  // The lists, parsing first.
  InputList& input_list() const;
  OutputList& output_list() const;
  // Raw cache (lower-case hex), for estimation.
  std::optional<std::string> raw_cache() const;

 private:
  void take_fields_from(Transaction& other) noexcept;
  void ensure_parsed() const;
  void copy_from(const Transaction& other);
  void build_lookup_tables_locked() const;

  mutable std::mutex mu_;
  mutable std::atomic<bool> parsed_{false};
  mutable std::optional<std::string> raw_;
  mutable InputList inputs_;
  mutable OutputList outputs_;
  mutable std::int32_t version_ = 2;
  mutable std::uint32_t locktime_ = 0;
  mutable std::optional<std::string> cached_txid_;
  mutable bool tables_built_ = false;
  mutable std::map<Bytes, std::set<std::size_t>> script_to_idxs_;
  mutable std::map<TxOutpoint, std::size_t> prevout_to_idx_;
};

// ---------------------------------------------------------------------------
// Elements of the raw format (one each, from a stream)

std::shared_ptr<TxInput> parse_input(BCDataStream& vds);
// Reads one witness stack and stores its canonical blob in the input.
void parse_witness(BCDataStream& vds, TxInput& txin);
TxOutput parse_output(BCDataStream& vds);

// ---------------------------------------------------------------------------
// Text forms

// Hex of a raw transaction or PSBT given as hex, base43 or base64 PSBT text
// (or raw bytes).  ValueError "empty string", "failed to recognize
// transaction encoding for txt: <first 30 characters>...".
std::string convert_raw_tx_to_hex(std::string_view text);
std::string convert_raw_tx_to_hex(ByteSpan raw);

// A PartialTransaction if the data is a PSBT, else a Transaction (parsed
// unless `deserialize` is false).  SerializationError "Partial transactions
// generated with old Vantorel versions (< 4.0) are no longer supported. ...",
// "Failed to recognise tx encoding, or to parse transaction. raw: <first 30
// hex characters>..."; PSBT errors propagate.
std::shared_ptr<Transaction> tx_from_any(std::string_view text, bool deserialize = true);
std::shared_ptr<Transaction> tx_from_any(ByteSpan raw, bool deserialize = true);

}  // namespace vantorel
