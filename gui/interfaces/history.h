// What the History tab and the address window read of a wallet: the full
// history (on-chain transactions and Lightning payments together, with fiat
// values) as plain entries, transaction status texts, labels and user fiat
// values, the detailed on-chain history that the export writes and the
// summary shows, and the few transaction facts the history's menu asks.
//
// Fiat values come from the daemon's fiat-rate job; a node that is not the
// daemon's (a test's stand-in) has none.  A wallet view that the daemon did
// not make has no history here, and its actions raise std::logic_error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/decimal.h"
#include "core/json.h"
#include "core/util.h"

namespace vantorel {
class Transaction;
namespace interfaces {

class Node;
class Wallet;

// One item of the full history.  Amounts in base units, fiat amounts in
// the fiat currency (NaN where the rate is unknown).
struct HistoryEntry {
  // The txid when there is one, else the payment hash.
  std::string key;
  std::optional<std::string> txid;
  std::optional<std::string> payment_hash;
  std::optional<std::string> preimage;
  // A Lightning payment (not an on-chain transaction).
  bool lightning = false;
  // "payment" for Lightning payments; the kind of a channel or swap item.
  std::optional<std::string> type;
  int height = 0;
  std::optional<int> confirmations;
  std::optional<std::int64_t> timestamp;
  std::optional<int> txpos_in_block;
  // None where the item carries no label at all.
  std::optional<std::string> label;
  std::optional<std::int64_t> bc_value;
  std::optional<std::int64_t> ln_value;
  std::int64_t value = 0;
  std::int64_t balance = 0;
  std::optional<std::int64_t> fee_sat;
  std::optional<Decimal> fiat_value;
  std::optional<bool> fiat_default;
  std::optional<Decimal> acquisition_price;
  std::optional<Decimal> capital_gain;
  std::optional<std::string> group_id;
  std::optional<std::string> group_label;
  std::optional<std::string> channel_id;

  // Field by field; two NaN fiat amounts are the same.
  friend bool operator==(const HistoryEntry& a, const HistoryEntry& b);
};

// What the fiat-rate job says about fiat history.
struct HistoryFiat {
  // Rates are on, the history option is on and the provider has history
  // for the currency.
  bool show_history = false;
  // The capital-gains setting.
  bool capital_gains = false;
  std::string currency;
};

HistoryFiat get_history_fiat(Node* node);

// The wallet's full history in the wallet's order, with the fiat values of
// the node's fiat-rate job (none without one); `domain` limits the on-chain
// part to those addresses (none: the whole wallet).
std::vector<HistoryEntry> get_full_history(Node* node, const Wallet& wallet,
                                           const std::optional<std::vector<std::string>>& domain,
                                           bool include_lightning);

// Clears the fiat-rate job's record that a history rate came from the
// current quote.
void clear_fx_history_used_spot(Node* node);

// A fiat amount as the fiat-rate job writes it ("No data" for NaN, else the
// currency's precision with thousands separators); empty without a job.
std::string format_fiat(Node* node, const Decimal& value);

// (status code, status text) of an on-chain transaction, as the wallet
// computes them; one call for many transactions.
using TxStatus = std::pair<int, std::string>;
TxStatus get_tx_status(const Wallet& wallet, const std::string& txid, const TxMinedInfo& mined);
std::vector<TxStatus> get_tx_statuses(const Wallet& wallet,
                                      const std::vector<std::pair<std::string, TxMinedInfo>>& items);

// The label a history item shows for its key (a txid's own label, else the
// labels of the addresses it pays).
std::string get_label_for_txid(const Wallet& wallet, const std::string& key);

// The fiat fields of one on-chain item; none without a fiat-rate job.
struct TxItemFiat {
  std::optional<Decimal> fiat_value;
  bool fiat_default = true;
  std::optional<Decimal> fiat_fee;
  std::optional<Decimal> acquisition_price;
  std::optional<Decimal> capital_gain;
};
std::optional<TxItemFiat> get_tx_item_fiat(Node* node, const Wallet& wallet, const std::string& txid,
                                           std::int64_t value, std::optional<std::int64_t> fee);

// Stores the user's fiat value of `key` in the job's currency (the wallet's
// rules: the default value or an empty text resets it).  None without a
// fiat-rate job or when the wallet does not store the transaction.
std::optional<bool> set_fiat_value(Node* node, Wallet& wallet, const std::string& key, const std::string& text,
                                   std::optional<std::int64_t> value);

// The wallet's detailed on-chain history over its whole time, with the
// fiat values of the node's job, as plain JSON values:
// {"transactions": [...], "summary": {...}}.
json get_detailed_history(Node* node, const Wallet& wallet);

// The summary of the detailed history.  Fiat texts have two decimals or
// read "No Data".
struct HistorySummary {
  bool empty = true;
  std::optional<std::string> start_date;
  std::optional<std::string> end_date;
  std::int64_t start_balance = 0;
  std::int64_t end_balance = 0;
  std::int64_t incoming = 0;
  std::int64_t outgoing = 0;
  // Fiat history was on.
  bool has_fiat = false;
  std::string fiat_start_value;
  std::string fiat_start_balance;
  std::string fiat_end_value;
  std::string fiat_end_balance;
  std::string fiat_incoming;
  std::string fiat_outgoing;
  std::string fiat_capital_gains;
  std::string fiat_unrealized_gains;
};
HistorySummary get_history_summary(Node* node, const Wallet& wallet);

// ---- transactions of history rows

// The transaction of a history row: from the wallet, or for a Lightning
// item from the Lightning worker's chain watcher; null when neither holds it.
std::shared_ptr<const Transaction> get_history_transaction(const Wallet& wallet, const std::string& txid,
                                                           bool lightning);
// The wallet's transactions that spend `txid`'s outputs, directly or not.
std::vector<std::string> get_depending_transactions(const Wallet& wallet, const std::string& txid);
// Removes the transaction from the history.
void remove_transaction(Wallet& wallet, const std::string& txid);
// The child that would pay for `tx` (unsigned), none when the wallet cannot
// make one.
std::shared_ptr<Transaction> make_cpfp(const Wallet& wallet, const Transaction& tx, std::int64_t fee);
// The ids of the wallet's on-chain invoices that `tx` pays.
std::vector<std::string> get_relevant_invoice_ids(const Wallet& wallet, const Transaction& tx);

// ---- one address

struct AddressDetails {
  // None when the wallet cannot give them.
  std::optional<std::vector<std::string>> pubkeys;
  std::optional<std::string> redeem_script;
  std::optional<std::string> witness_script;
  std::optional<std::string> derivation_path;
};
AddressDetails get_address_details(const Wallet& wallet, const std::string& address);

}  // namespace interfaces
}  // namespace vantorel
