// Inputs that carry the whole transaction they spend, as the wallet gives
// them: a segwit input is signed only when its previous transaction tells
// its amount for certain.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "core/bitcoin.h"
#include "core/crypto.h"
#include "core/psbt.h"
#include "core/transaction.h"
#include "core/util.h"

namespace vantorel::bench {

// A transaction with one input (from an outpoint made from `tag`, so that
// distinct tags give distinct transactions) and one output paying `value`
// to `script`.
inline std::shared_ptr<const Transaction> previous_tx_paying(const Bytes& script, std::int64_t value,
                                                             std::string_view tag) {
  Bytes raw = bfh("02000000");
  raw.push_back(1);
  const Bytes spent = sha256(tag);
  raw.insert(raw.end(), spent.begin(), spent.end());
  raw.insert(raw.end(), {0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff});
  append_var_int(raw, 1);
  TxOutput(script, value).serialize_to_network(raw);
  raw.insert(raw.end(), {0, 0, 0, 0});
  return std::make_shared<const Transaction>(raw);
}

// An input spending output 0 of a new previous transaction that pays
// `value` to `script`, with that transaction as its UTXO.
inline std::shared_ptr<PartialTxInput> input_spending_new_output(const Bytes& script, std::int64_t value,
                                                                 std::string_view tag) {
  const auto prev = previous_tx_paying(script, value, tag);
  auto txin = std::make_shared<PartialTxInput>(TxOutpoint(bfh(*prev->txid()), 0));
  txin->set_utxo(prev);
  return txin;
}

}  // namespace vantorel::bench
