// The wallet database on arbitrary file text: parsing (JSON or the earliest
// files' literal notation), version checks, the upgrade chain, the typed
// values and the after-upgrade tasks.  A document that loads must write
// its text, and that text must load and write the same text again.  The
// tables and the stored transactions are read as the wallet would.
// Refusals are errors of the program's own kinds; anything else crashes.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "core/exceptions.h"
#include "core/transaction.h"
#include "wallet/wallet_db.h"

using namespace vantorel;

namespace {

void read_tables(WalletDB& db) {
  for (const auto& txid : db.list_transactions()) {
    auto tx = db.get_transaction(txid);
    if (!tx) __builtin_trap();
    try {
      (void)tx->txid();
      (void)tx->serialize();
    } catch (const VantorelError&) {
      // A stored transaction that does not parse.
    }
    (void)db.get_txi_addresses(txid);
    (void)db.get_txo_addresses(txid);
    (void)db.get_tx_fee(txid, true);
    (void)db.get_num_ismine_inputs_of_tx(txid);
  }
  for (const auto& address : db.get_history()) (void)db.get_addr_history(address);
  for (const auto& txid : db.list_verified_tx()) (void)db.get_verified_tx(txid);
  for (const auto& [prevout_hash, n] : db.list_spent_outpoints()) (void)db.get_spent_outpoint(prevout_hash, n);
  db.load_addresses("standard");
  (void)db.get_receiving_addresses(-5);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    WalletDB db(text, false);
    const std::string once = db.dump();
    WalletDB again(once, false);
    if (again.dump() != once) __builtin_trap();
    read_tables(again);
  } catch (const VantorelError&) {
    // A refusal with its text.
  }
  return 0;
}
