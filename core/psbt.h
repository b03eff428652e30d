// Partially signed transactions: partial inputs and outputs carrying the
// data needed to sign them, the PSBT format (BIP174 version 0) with its
// validation, combining (BIP174 Combiner) and joining PSBTs, export
// clean-ups, and the interface through which a wallet fills in what it
// knows.  Scripts, signature hashes, signing and estimation of these inputs
// are in core/tx_sign.h (the signing members of PartialTransaction are
// declared here and defined in core/tx_sign.cpp).
//
// A PartialTransaction keeps PartialTxInput / PartialTxOutput objects in the
// lists of Transaction; its inputs() and outputs() give them typed.  Partial
// transactions are never parsed lazily and are meant for one thread at a
// time.  Every operation below that changes what the raw transaction would
// contain clears the raw cache and the txid; code that changes an input or
// output in place calls invalidate_ser_cache() itself.
//
// Writing never changes the transaction: serialize() and
// serialize_as_bytes() write a complete input in its finalised form
// (FINAL_SCRIPTSIG / FINAL_SCRIPTWITNESS, no signing data) without
// finalising it in memory; call finalize_psbt() for that.  Empty final
// fields are left out as BIP174 finalisers do: an empty witness stack (the
// single byte 00, what a finalised non-segwit input carries) is not written
// as FINAL_SCRIPTWITNESS, and an empty scriptSig next to a witness is not
// written as FINAL_SCRIPTSIG; reading a FINAL_SCRIPTWITNESS without a
// FINAL_SCRIPTSIG gives the input an empty scriptSig.
//
// Partial signatures are checked against their input's signature hash and
// key (check_partial_signature): those that fail are dropped, with a log
// line, when a PSBT is read, combined, filled in by a wallet or signed; a
// transaction counts as complete, and is written finalised, only with
// signatures that check valid; finalize_psbt() refuses the others.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bip32.h"
#include "core/transaction.h"

namespace vantorel {

class PartialTxInput;
class PartialTxOutput;
class PartialTransaction;
struct BIP143SharedTxDigestFields;  // core/tx_sign.h

// (root fingerprint, 4 bytes; full derivation path)
using KeyOrigin = std::pair<Bytes, std::vector<std::uint32_t>>;

// The verdict on one partial signature (PartialTransaction::
// check_partial_signature).
struct PartialSigCheck {
  enum class Result { VALID, INVALID, UNCHECKED };
  Result result = Result::UNCHECKED;
  std::string reason;  // why it is invalid or could not be checked
  bool valid() const { return result == Result::VALID; }
};

// ---------------------------------------------------------------------------
// Key types

enum class PSBTGlobalType : std::uint64_t { UNSIGNED_TX = 0, XPUB = 1, VERSION = 0xFB };
enum class PSBTInputType : std::uint64_t {
  NON_WITNESS_UTXO = 0,
  WITNESS_UTXO = 1,
  PARTIAL_SIG = 2,
  SIGHASH_TYPE = 3,
  REDEEM_SCRIPT = 4,
  WITNESS_SCRIPT = 5,
  BIP32_DERIVATION = 6,
  FINAL_SCRIPTSIG = 7,
  FINAL_SCRIPTWITNESS = 8,
};
enum class PSBTOutputType : std::uint64_t { REDEEM_SCRIPT = 0, WITNESS_SCRIPT = 1, BIP32_DERIVATION = 2 };

// Display forms used in error texts: "<PSBTInputType.PARTIAL_SIG: 2>"; an
// unknown number shows as the number.
std::string psbt_key_type_repr(PSBTGlobalType kt);
std::string psbt_key_type_repr(PSBTInputType kt);
std::string psbt_key_type_repr(PSBTOutputType kt);

// fingerprint (4 bytes) | each index as 4 bytes little-endian.  ValueError
// "unexpected xfp length. xfp=<hex>".
Bytes pack_bip32_root_fingerprint_and_int_path(ByteSpan fingerprint, const std::vector<std::uint32_t>& path);
// SerializationError "unexpected packed path length. path=<hex>" when the
// length is not a non-zero multiple of 4.
KeyOrigin unpack_bip32_root_fingerprint_and_int_path(ByteSpan packed);

// ---------------------------------------------------------------------------
// PSBT maps

// Reading and writing of one key-value map.
class PSBTSection {
 public:
  struct Entry {
    std::uint64_t key_type = 0;
    Bytes key;       // key data, after the key type
    Bytes value;
    Bytes full_key;  // key type and key data as written
  };
  virtual ~PSBTSection() = default;

  // The next entry, or no value at the map's 0x00 separator.  Data that ends
  // early is UnexpectedEndOfStream (without a text).
  static std::optional<Entry> get_next_kv_from_stream(BCDataStream& vds);
  // key length, key type, key data, value length, value.
  static void write_kv(Bytes& out, std::uint64_t key_type, ByteSpan value, ByteSpan key = {});

  // Reads this map's entries up to its separator.
  void parse_psbt_section(BCDataStream& vds);
  // Writes this map's entries and the separator.
  void serialize_psbt_section(Bytes& out) const;

 protected:
  virtual void parse_psbt_section_kv(const Entry& entry) = 0;
  virtual void serialize_psbt_section_kvs(Bytes& out) const = 0;
};

// ---------------------------------------------------------------------------
// Partial inputs

class PartialTxInput : public TxInput, public PSBTSection {
 public:
  // Signing data (written to the PSBT).
  std::map<Bytes, Bytes> part_sigs;            // public key -> DER signature + sighash byte
  std::optional<std::uint32_t> sighash;
  std::map<Bytes, KeyOrigin> bip32_paths;      // public key -> origin
  std::optional<Bytes> redeem_script;
  std::optional<Bytes> witness_script;
  std::map<Bytes, Bytes> unknown;              // full key -> value

  // Wallet hints (never written to the PSBT).
  std::string script_type = "unknown";         // a script type, "p2pk", "address" or "unknown"
  int num_sig = 0;
  std::vector<Bytes> pubkeys;                  // ordered
  std::optional<std::int64_t> trusted_value_sats;
  std::optional<std::string> trusted_address;
  std::optional<int> block_height;
  std::optional<int> spent_height;

  explicit PartialTxInput(TxOutpoint prevout, std::optional<Bytes> script_sig = std::nullopt,
                          std::uint32_t nsequence = TXIN_DEFAULT_NSEQUENCE,
                          std::optional<Bytes> witness = std::nullopt, bool is_coinbase_output = false);
  PartialTxInput(const PartialTxInput&) = default;
  PartialTxInput& operator=(const PartialTxInput&) = default;
  PartialTxInput(PartialTxInput&&) = default;
  PartialTxInput& operator=(PartialTxInput&&) = default;
  // Outpoint, sequence and coinbase flag; scriptSig and witness only when
  // not stripped.
  static std::shared_ptr<PartialTxInput> from_txin(const TxInput& txin, bool strip_witness = true);

  // The previous transaction and the spent output.  Setting either runs
  // validate_data() and then keeps only the previous transaction when both
  // are present; a value that validate_data() refuses is not kept (the
  // input stays as it was).
  const std::shared_ptr<const Transaction>& utxo() const { return utxo_; }
  void set_utxo(std::shared_ptr<const Transaction> tx);
  const std::optional<TxOutput>& witness_utxo() const { return witness_utxo_; }
  void set_witness_utxo(std::optional<TxOutput> out);
  // Drops the witness UTXO when the previous transaction is present.
  void ensure_there_is_only_one_utxo();
  // Keeps only the spent output of the previous transaction (no validation).
  void convert_utxo_to_witness_utxo();
  // The spent output, from the previous transaction or the witness UTXO.
  std::optional<TxOutput> spent_output() const;

  // Trusted value / address first, then the previous transaction, then the
  // witness UTXO.
  std::optional<std::int64_t> value_sats() const override;
  std::optional<std::string> address() const override;
  std::optional<Bytes> scriptpubkey() const override;

  // Segwit detection (cached once known): native, p2sh-wrapped, then by the
  // witness script; an input with a scriptSig and no witness by that
  // scriptSig (segwit only when it pushes a witness program); last by the
  // script type.
  bool is_segwit(bool guess_for_address = false) const override;
  std::optional<bool> is_native_segwit() const;
  std::optional<bool> is_p2sh_segwit() const;

  // PSBTInputConsistencyFailure when the data contradicts itself.  With
  // `for_signing` also when the input is not segwit and its previous
  // transaction is missing: a legacy signature does not commit to the
  // amount, so only the previous transaction can vouch for it (BIP174).
  void validate_data(bool for_signing = false) const;
  // PSBTInputConsistencyFailure unless the amount this input spends is
  // certain, as it must be before a PSBT's input is signed: its previous
  // transaction is present (validate_data checks that it is the outpoint's),
  // or, for a segwit input, its value is a trusted one (set by the wallet or
  // the caller, never read from a PSBT).  A segwit signature commits to the
  // amount of its own input only: two PSBTs of one transaction that each
  // understate a different input's amount show a small fee each, and their
  // signatures combine into a transaction that pays far more.  The same
  // text as validate_data(true) gives a legacy input.
  void validate_spent_amount() const;

  // Complete by its shape: scriptSig and witness known; a coinbase input; a
  // known scriptSig on a non-segwit input; or enough signatures by the
  // listed public keys for the script type.  Whether those signatures are
  // valid only the transaction can tell (PartialTransaction::is_complete).
  bool is_complete() const;
  // Partial signatures by the listed public keys, in key order.
  std::vector<Bytes> signatures_by_listed_keys() const;
  // (public key, signature) of the signatures finalising uses: those by the
  // listed keys in key order, as many as the script needs (num_sig for
  // multisig, else 1).
  std::vector<std::pair<Bytes, Bytes>> signatures_for_finalizing() const;
  bool already_has_some_signatures() const;
  // Builds scriptSig and witness of a complete input and forgets the signing
  // data (hints stay).
  void finalize();
  // Forgets partial signatures, scriptSig and witness.
  void remove_signatures();
  // BIP174 Combiner for one input; ValueError for different outpoints.  A
  // refused combine (inconsistent previous outputs) changes nothing.  The
  // result is finalised when it is complete by its shape: its signatures
  // are not checked here (PartialTransaction::combine_with_other_psbt
  // checks them before it finalises).
  void combine_with_other_txin(const TxInput& other);

  json to_json() const override;
  std::shared_ptr<TxInput> clone() const override;

  // Writes the entries of this input's map.  An input that is not final
  // yet is written with its signing data; the PSBT writer of the
  // transaction writes one that is complete with valid signatures in its
  // final form instead.
  void serialize_psbt_section_kvs(Bytes& out) const override;

 protected:
  void parse_psbt_section_kv(const Entry& entry) override;

 private:
  friend class PartialTransaction;
  // The entries of the map; with `as_final` a complete input is written as
  // it will be finalised (FINAL_SCRIPTSIG / FINAL_SCRIPTWITNESS, no
  // signing data).
  void write_psbt_kvs(Bytes& out, bool as_final) const;
  // The other input's data merged into this one (combine_with_other_txin
  // without finalising).
  void merge_with_other_txin(const TxInput& other);

  std::shared_ptr<const Transaction> utxo_;
  std::optional<TxOutput> witness_utxo_;
  mutable std::optional<bool> is_native_segwit_;
  mutable std::optional<bool> is_p2sh_segwit_;
  // Signatures checked already, with the signature hash they were checked
  // against (a changed transaction has another hash and is checked again).
  struct CheckedSig {
    Bytes pubkey;
    Bytes sig;
    Bytes sighash_digest;
    bool valid = false;
  };
  mutable std::vector<CheckedSig> checked_sigs_;
};

// ---------------------------------------------------------------------------
// Partial outputs

class PartialTxOutput : public TxOutput, public PSBTSection {
 public:
  std::optional<Bytes> redeem_script;
  std::optional<Bytes> witness_script;
  std::map<Bytes, KeyOrigin> bip32_paths;
  std::map<Bytes, Bytes> unknown;

  // Wallet hints.
  std::string script_type = "unknown";
  int num_sig = 0;
  std::vector<Bytes> pubkeys;
  bool is_mine = false;
  bool is_change = false;

  PartialTxOutput(Bytes scriptpubkey, TxOutputValue value);
  static std::shared_ptr<PartialTxOutput> from_txout(const TxOutput& txout);
  static std::shared_ptr<PartialTxOutput> from_address_and_value(std::string_view address, TxOutputValue value);

  // Same script required (ValueError); the other's scripts replace ours,
  // paths and unknown entries are merged in.
  void combine_with_other_txout(const TxOutput& other);

  json to_json() const override;
  std::shared_ptr<TxOutput> clone() const override;
  void serialize_psbt_section_kvs(Bytes& out) const override;

 protected:
  void parse_psbt_section_kv(const Entry& entry) override;
};

// ---------------------------------------------------------------------------
// The wallet interface

// What add_info_from_wallet asks of a wallet (implemented by the wallet
// library).
class PsbtWalletInfo {
 public:
  virtual ~PsbtWalletInfo() = default;
  // Fill in hints, scripts, public keys, key origins, previous transactions
  // or outputs, trusted values and addresses; mark own outputs.
  virtual void add_input_info(PartialTxInput& txin, bool only_der_suffix) = 0;
  virtual void add_output_info(PartialTxOutput& txout, bool only_der_suffix) = 0;
  virtual bool is_multisig() const { return false; }
  // For each keystore that holds an extended public key: the key for
  // partial transactions and its (root fingerprint, full path).
  virtual std::vector<std::pair<BIP32Node, KeyOrigin>> xpubs_for_psbt() const { return {}; }
};

// ---------------------------------------------------------------------------
// Partial transactions

// Public key hex -> (32-byte secret, compressed flag).
using KeyPairs = std::map<std::string, std::pair<Bytes, bool>>;

class PartialTransaction : public Transaction {
 public:
  std::map<BIP32Node, KeyOrigin> xpubs;
  std::map<Bytes, Bytes> unknown;  // global unknown entries: full key -> value

  PartialTransaction();
  PartialTransaction(const PartialTransaction& other);
  PartialTransaction& operator=(const PartialTransaction& other);
  PartialTransaction(PartialTransaction&& other) noexcept;
  PartialTransaction& operator=(PartialTransaction&& other) noexcept;
  ~PartialTransaction() override;
  std::shared_ptr<Transaction> clone() const override;

  // Typed lists.
  SharedPtrListView<PartialTxInput, TxInput> inputs() { return SharedPtrListView<PartialTxInput, TxInput>(input_list()); }
  SharedPtrListView<const PartialTxInput, TxInput> inputs() const {
    return SharedPtrListView<const PartialTxInput, TxInput>(input_list());
  }
  SharedPtrListView<PartialTxOutput, TxOutput> outputs() {
    return SharedPtrListView<PartialTxOutput, TxOutput>(output_list());
  }
  SharedPtrListView<const PartialTxOutput, TxOutput> outputs() const {
    return SharedPtrListView<const PartialTxOutput, TxOutput>(output_list());
  }

  // Reading.  PSBT bytes, hex text beginning "70736274ff" (any case) or
  // base64 text beginning "cHNidP"; anything else is BadHeaderMagic "bad
  // magic".  Every refusal is a SerializationError or one of its subclasses.
  static PartialTransaction from_raw_psbt(ByteSpan raw);
  static PartialTransaction from_raw_psbt(std::string_view text);

  // Building.  from_tx copies inputs and outputs without scriptSigs and
  // witnesses; from_io shares the given objects and sorts by BIP69.
  static PartialTransaction from_tx(const Transaction& tx);
  static PartialTransaction from_io(std::vector<std::shared_ptr<PartialTxInput>> inputs,
                                    std::vector<std::shared_ptr<PartialTxOutput>> outputs,
                                    std::optional<std::uint32_t> locktime = std::nullopt,
                                    std::optional<std::int32_t> version = std::nullopt, bool bip69_sort = true);

  void add_inputs(const std::vector<std::shared_ptr<PartialTxInput>>& inputs);  // re-sorts the inputs
  void add_outputs(const std::vector<std::shared_ptr<PartialTxOutput>>& outputs);  // re-sorts the outputs
  // Every sequence becomes 0xFFFFFFFD (true) or 0xFFFFFFFE (false).
  void set_rbf(bool rbf);
  // Inputs by (previous txid in display order, index), outputs by (value,
  // script bytes); "!" values sort last.  Stable.
  void BIP69_sort(bool inputs = true, bool outputs = true);

  // Values.  input_value raises MissingTxInputAmount for an unknown value.
  std::int64_t input_value() const;
  std::int64_t output_value() const;
  std::optional<std::int64_t> get_fee() const;
  // (signatures present, signatures required) over non-coinbase inputs.
  std::pair<int, int> signature_count() const;

  // Merging.  combine: VantorelError "A Combiner must not combine two
  // different PSBTs." join: "Can only join partial transactions.",
  // "Duplicate inputs! Transactions that spend the same prevout cannot be
  // joined."  Both refuse before changing anything; join copies the other's
  // inputs and outputs.  A combine that fails while merging (an input whose
  // previous outputs contradict each other) leaves this PSBT as it was.
  void combine_with_other_psbt(const Transaction& other);
  void join_with_other_psbt(const Transaction& other);

  // Clean-ups before export (PSBT data only; the raw cache stays).
  void remove_xpubs_and_bip32_paths();
  void prepare_for_export_for_coinjoin();
  void convert_all_utxos_to_witness_utxos();
  // Signatures, scriptSigs and witnesses of every input.
  void remove_signatures();

  // Drops what remove_invalid_partial_signatures() drops once the wallet's
  // data is in.
  void add_info_from_wallet(PsbtWalletInfo& wallet, bool include_xpubs = false) override;

  // Every input is complete, and every input that is complete by its
  // partial signatures has the ones finalising uses checked valid
  // (check_partial_signature): a missing, invalid or uncheckable signature
  // leaves the transaction incomplete.
  bool is_complete() const override;
  bool is_input_complete(std::size_t txin_index) const;
  // Raw hex when complete, else base64 of the PSBT.
  std::string serialize() const override;
  // PSBT bytes when forced or incomplete, else the raw transaction.
  Bytes serialize_as_bytes(bool force_psbt = false) const override;
  // PSBT bytes (always).
  Bytes serialize_psbt() const;
  // base43 of serialize_as_bytes() of a copy in which every segwit input
  // carries only its spent output (non-segwit inputs keep their previous
  // transaction: the legacy signature hash does not commit to amounts).
  std::string to_qr_data() const override;
  json to_json() const override;

  // Signing (core/tx_sign.cpp).

  // Checks a partial signature of input `txin_index` by `pubkey`: its
  // sighash byte must be the type the input asks for (SIGHASH_ALL when it
  // names none), its DER form canonical with a low s, and it must verify
  // against the signature hash computed from what the input holds: the
  // spent output's script with the redeem and witness scripts it needs and
  // the amount, or the wallet's hints where the spent output is unknown.
  // UNCHECKED when that is not enough to compute the hash, or when the
  // input asks for a sighash type other than SIGHASH_ALL (the only one this
  // system computes).
  PartialSigCheck check_partial_signature(std::size_t txin_index, ByteSpan pubkey, ByteSpan sig) const;
  // Drops every partial signature found INVALID, each with a log line; the
  // number dropped.  Run when a PSBT is read, combined and filled in by a
  // wallet.
  std::size_t remove_invalid_partial_signatures();
  // Finalises every input that is complete.  An input that is complete by
  // its partial signatures but whose signatures do not all check valid is
  // refused: VantorelError "Cannot finalise input <index>: the signature
  // by <public key> <reason>", before any input is changed.
  void finalize_psbt();
  BIP143SharedTxDigestFields get_bip143_shared_txdigest_fields() const;
  // Preimage hex of one input.
  std::string serialize_preimage(std::size_t txin_index,
                                 const BIP143SharedTxDigestFields* shared = nullptr) const;
  Bytes serialize_preimage_bytes(std::size_t txin_index, const BIP143SharedTxDigestFields* shared = nullptr) const;
  // Signs every input it can with the given keys, after dropping the
  // partial signatures that do not verify.  Every input it would sign is
  // validated for signing first (validate_data(true) and
  // validate_spent_amount()); a refusal leaves the transaction as it was.
  void sign(const KeyPairs& keypairs);
  // DER signature + 01, hex.  Checks validate_data(true) only: the caller
  // knows the amount it signs for (Lightning's own transactions, a
  // device's signing path, which update_signatures checks).
  std::string sign_txin(std::size_t txin_index, ByteSpan privkey,
                        const BIP143SharedTxDigestFields* shared = nullptr) const;
  void add_signature_to_txin(std::size_t txin_index, std::string_view signing_pubkey_hex, std::string_view sig_hex);
  // One signature hex per input (empty: none for that input), attached to
  // the key it recovers to, in its low-s DER form.  Every signature must
  // end with the SIGHASH_ALL byte and be a DER signature, and an input that
  // gets one must pass validate_data(true) and validate_spent_amount():
  // otherwise VantorelError (or PSBTInputConsistencyFailure) before
  // anything is attached.
  void update_signatures(const std::vector<std::string>& signatures);

 private:
  void sort_inputs();
  void sort_outputs();
  // (signature hash, or no bytes and why there is none) of one input, as
  // check_partial_signature_of works it out once for all its signatures.
  using SighashForCheck = std::optional<std::pair<Bytes, std::string>>;
  // check_partial_signature, is_input_complete and the dropping of invalid
  // signatures for `txin` standing in place of input `txin_index` (a
  // combined copy of it); `shared` and `sighash` are filled on first need.
  PartialSigCheck check_partial_signature_of(const PartialTxInput& txin, std::size_t txin_index, ByteSpan pubkey,
                                             ByteSpan sig, std::optional<BIP143SharedTxDigestFields>& shared,
                                             SighashForCheck& sighash) const;
  bool input_complete_with(const PartialTxInput& txin, std::size_t txin_index,
                           std::optional<BIP143SharedTxDigestFields>& shared) const;
  std::size_t remove_invalid_signatures_of(PartialTxInput& txin, std::size_t txin_index,
                                           std::optional<BIP143SharedTxDigestFields>& shared) const;
};

}  // namespace vantorel
