// Input scripts and witnesses built from the signing data of partial inputs,
// signature-hash preimages (legacy and BIP143), and size estimation.  The
// signing members of PartialTransaction (sign, sign_txin,
// update_signatures, serialize_preimage, finalize_psbt) are declared in
// core/psbt.h and defined in core/tx_sign.cpp.
//
// Only the standard single-key and multisig templates are built here; other
// scripts (Lightning, swaps) come with their scriptSig or witness already
// set and pass through unchanged.  A plain TxInput is accepted only when its
// scriptSig and witness are known or it is a coinbase input; otherwise
// UnknownTxinType.
//
// Scripts are hex text at the interface; a function named ..._bytes is the
// same on raw bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/psbt.h"
#include "core/transaction.h"

namespace vantorel {

// Placeholder sizes used while estimating: one byte more than the longest
// signature this system makes (70-byte DER + sighash byte).
inline constexpr std::size_t ESTIMATED_SIG_SIZE = 72;
inline constexpr std::size_t ESTIMATED_PUBKEY_SIZE = 33;

// The three BIP143 digests shared by every input of a transaction; computed
// once per signing pass.
struct BIP143SharedTxDigestFields {
  Bytes hashPrevouts;
  Bytes hashSequence;
  Bytes hashOutputs;
};

// OP_m, each key pushed in order, OP_n, OP_CHECKMULTISIG; ValueError unless
// 1 <= m <= n <= 15.
std::string multisig_script(const std::vector<std::string>& pubkeys_hex, int m);
Bytes multisig_script_bytes(const std::vector<Bytes>& pubkeys, int m);

// No address or a bech32 address -> "p2wpkh"; the network's p2pkh type ->
// "p2pkh"; its p2sh type -> "p2wpkh-p2sh"; VantorelError "unrecognized
// address: <address>" otherwise.
std::string guess_txintype_from_address(const std::optional<std::string>& address);

// (public keys, signatures): a coinbase input gives two empty lists; with
// `estimate_size` the placeholders (zero bytes); otherwise the input's keys
// in order with each key's signature or an empty entry.  A complete input
// gives exactly num_sig signatures (one for single-key types) by its listed
// keys, in key order; signatures by other keys are never used.
std::pair<std::vector<Bytes>, std::vector<Bytes>> get_siglist(const PartialTxInput& txin, bool estimate_size = false);

// The scriptSig of an input (known one, else built).
std::string input_script(const TxInput& txin, bool estimate_size = false);
Bytes input_script_bytes(const TxInput& txin, bool estimate_size = false);
// The witness of an input (known one, else built; 00 for non-segwit).
std::string serialize_witness(const TxInput& txin, bool estimate_size = false);
Bytes serialize_witness_bytes(const TxInput& txin, bool estimate_size = false);
// The script the signature commits to.
std::string get_preimage_script(const PartialTxInput& txin);
Bytes get_preimage_script_bytes(const PartialTxInput& txin);
// Outpoint, compact-size script length, script, 4-byte sequence.
std::string serialize_input(const TxInput& txin, std::string_view script_hex);
void serialize_input_bytes(Bytes& out, const TxInput& txin, ByteSpan script);

// Estimation helpers.
std::size_t estimated_input_weight(const TxInput& txin, bool is_segwit_tx);
// 9 + length of the address's output script.
std::size_t estimated_output_size(std::string_view address);
// weight / 4, rounded up.
std::size_t virtual_size_from_weight(std::size_t weight);

}  // namespace vantorel
