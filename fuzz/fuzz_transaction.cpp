// libFuzzer target: raw transactions as they come from servers, peers,
// files and QR codes, and the text forms that are recognised as one.
//
// What parses must serialise back to the very input, rebuild from its
// fields into a form that parses to the same fields, and answer its
// identifiers and sizes; refusals must be the documented error classes
// (anything else escapes and is reported).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/exceptions.h"
#include "core/transaction.h"
#include "core/util.h"

using namespace vantorel;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void exercise(const Transaction& tx, const std::string& hex) {
  check(tx.serialize() == hex);
  const std::string rebuilt = tx.serialize_to_network();
  const Transaction again(rebuilt);
  again.deserialize();
  check(again.serialize_to_network() == rebuilt);
  check(again.inputs().size() == tx.inputs().size());
  check(again.outputs().size() == tx.outputs().size());
  check(again.txid() == tx.txid());
  (void)tx.wtxid();
  (void)tx.to_json();
  (void)tx.is_final();
  check(tx.estimated_total_size() == hex.size() / 2);
  check(tx.estimated_witness_size() <= tx.estimated_total_size());
  (void)tx.estimated_size();
  for (const auto& o : tx.outputs()) {
    (void)o.address();
    check(tx.get_output_idxs_from_scriptpubkey(o.scriptpubkey).size() >= 1);
  }
  for (const auto& i : tx.inputs()) {
    check(tx.get_input_idx_that_spent_prevout(i.prevout).has_value());
    try {
      (void)i.witness_elements();
    } catch (const SerializationError&) {
      std::abort();  // parsed witnesses are canonical
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteSpan raw(data, size);
  if (size == 0) return 0;  // no raw data: an empty transaction
  try {
    const Transaction tx(raw);
    tx.deserialize();
    exercise(tx, bh2u(raw));
  } catch (const SerializationError&) {
  } catch (const ValueError&) {  // the segwit marker byte
  }
  // The same bytes as text (hex, base43, base64 PSBT) and as raw bytes.
  try {
    (void)tx_from_any(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const VantorelError&) {
  }
  try {
    (void)tx_from_any(raw);
  } catch (const VantorelError&) {
  }
  try {
    (void)script_GetOp(raw);
  } catch (const MalformedBitcoinScript&) {
  }
  return 0;
}
