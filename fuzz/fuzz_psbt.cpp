// libFuzzer target: partially signed transactions (BIP174) as they come
// from other wallets, signing devices, files and QR codes.
//
// What reads must write back to bytes that read to the same bytes again,
// answer completeness, values and sizes, combine with itself and keep its
// unsigned transaction; refusals must be the documented error classes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/constants.h"
#include "core/exceptions.h"
#include "core/psbt.h"
#include "core/tx_sign.h"
#include "core/util.h"

using namespace vantorel;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void exercise(PartialTransaction& tx) {
  const Bytes written = tx.serialize_as_bytes(/*force_psbt=*/true);
  const PartialTransaction again = PartialTransaction::from_raw_psbt(ByteSpan(written));
  check(again.serialize_as_bytes(true) == written);
  check(again.serialize_to_network(false, false) == tx.serialize_to_network(false, false));
  (void)tx.to_json();
  (void)tx.signature_count();
  (void)tx.get_fee();
  try {
    (void)tx.serialize();
    (void)tx.txid();
    (void)tx.estimated_size();
    (void)tx.to_qr_data();
    for (const auto& txin : tx.inputs()) (void)estimated_input_weight(txin, true);
  } catch (const VantorelError&) {
    // unrecognised addresses, scripts that cannot be built, multisig
    // counts that are no multisig, ...
  }
  PartialTransaction copy = tx;
  copy.combine_with_other_psbt(again);
  copy.remove_signatures();
  copy.prepare_for_export_for_coinjoin();
  (void)copy.serialize_as_bytes(true);
}

// Wallet hints as a wallet would set them (types picked by the input's
// byte), then estimation, finalising and writing.
void exercise_with_hints(PartialTransaction tx, std::uint8_t pick) {
  static const char* const kTypes[] = {"p2pkh", "p2wpkh", "p2wpkh-p2sh", "p2sh",
                                       "p2wsh", "p2wsh-p2sh", "p2pk", "address"};
  std::size_t k = pick;
  for (auto& txin : tx.inputs()) {
    txin.script_type = kTypes[k++ % 8];
    for (const auto& [pk, sig] : txin.part_sigs) txin.pubkeys.push_back(pk);
    for (const auto& [pk, origin] : txin.bip32_paths) txin.pubkeys.push_back(pk);
    txin.num_sig = static_cast<int>(k % 4);
  }
  try {
    (void)tx.estimated_size();
  } catch (const VantorelError&) {
  }
  try {
    const bool complete = tx.is_complete();
    tx.finalize_psbt();
    check(tx.is_complete() == complete);
    const Bytes written = tx.serialize_as_bytes(true);
    const PartialTransaction back = PartialTransaction::from_raw_psbt(ByteSpan(written));
    check(back.serialize_as_bytes(true) == written);
    if (complete) {
      (void)tx.serialize();
      check(back.is_complete());
    }
  } catch (const VantorelError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Half of the inputs read on the test network (the BIP174 vectors' one).
  if (size > 0 && (data[0] & 1)) {
    set_testnet();
  } else {
    set_mainnet();
  }
  // Always start with the magic so that the fuzzer reaches the maps.
  Bytes raw = {'p', 's', 'b', 't', 0xff};
  if (size > 1) raw.insert(raw.end(), data + 1, data + size);
  try {
    PartialTransaction tx = PartialTransaction::from_raw_psbt(ByteSpan(raw));
    exercise(tx);
    exercise_with_hints(tx, size > 1 ? data[1] : 0);
  } catch (const SerializationError&) {
  }
  try {
    (void)PartialTransaction::from_raw_psbt(ByteSpan(data, size));
  } catch (const SerializationError&) {
  }
  set_mainnet();
  return 0;
}
