/*
 * Turns wallet state into plain rows for the address, coin and contact views, and passes the
 * user's changes back. Functions given a Wallet view first resolve it to the daemon's
 * Abstract_Wallet through daemon_wallet. When that yields null, queries answer with an empty
 * result, false or null, while changes go through require_wallet and throw std::logic_error. Rows
 * are filled at the time of the call, so a caller has to ask again after a change to see it. Fiat
 * values appear only in the address snapshot, and the plugin hooks forward the GUI's own objects.
 */
#include "gui/interfaces/addresses.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "app/daemon.h"
#include "core/psbt.h"
#include "gui/interfaces/seam_detail.h"
#include "network/exchange_rate.h"
#include "wallet/contacts.h"
#include "wallet/plugin_hooks.h"
#include "wallet/wallet.h"
#include "wallet/wallet_db.h"

namespace vantorel::interfaces {
namespace {

using detail::daemon_wallet;

// The fiat job, when the node is the daemon's and rates are on.
std::shared_ptr<FxThread> address_fx(Node* node) {
  if (node == nullptr) return nullptr;
  std::shared_ptr<FxThread> fx;
  try {
    // A std::logic_error here is taken as "no fiat display"; other exceptions go on to the caller.
    fx = detail::daemon_of(*node).fx();
  } catch (const std::logic_error&) {
    return nullptr;
  }
  // A job that exists and is enabled is still not enough: the separate setting for fiat on
  // addresses must be on too.
  if (!fx || !fx->is_enabled() || !fx->get_fiat_address_config()) return nullptr;
  return fx;
}

// `coin` is the wallet's answer to this query alone (its coins are made
// afresh for each), so the row keeps it rather than a copy.  Spendable
// coins are known to be neither frozen nor at a frozen address.
CoinRow coin_row(const Abstract_Wallet& w, Coin coin, bool known_spendable) {
  CoinRow row;
  row.outpoint = coin->prevout.to_str();
  // Cuts at the last colon, so an outpoint "ab12:3" gives the txid "ab12".
  row.txid = row.outpoint.substr(0, row.outpoint.rfind(':'));
  row.out_idx = coin->prevout.out_idx;
  row.address = coin->address().value_or("");
  row.label = w.get_label(row.txid);
  // The transaction's label wins; the address's label is only a fallback, and a coin without an
  // address keeps an empty one.
  if (row.label.empty() && !row.address.empty()) row.label = w.get_label(row.address);
  row.amount = coin->value_sats().value_or(0);
  row.height = coin->block_height.value_or(0);
  row.local = row.height == TX_HEIGHT_LOCAL;
  // For known spendable coins the two lookups are skipped and both flags keep the defaults of
  // CoinRow.
  if (!known_spendable) {
    row.frozen_coin = w.is_frozen_coin(row.outpoint);
    row.frozen_address = !row.address.empty() && w.is_frozen_address(row.address);
  }
  // Has to come last, since the lines above still read through coin and the move empties it.
  row.coin = std::move(coin);
  return row;
}

// For operations that must not be dropped silently. The result is never null, and `what` names the
// operation in the error text.
std::shared_ptr<Abstract_Wallet> require_wallet(const Wallet& wallet, const char* what) {
  auto w = daemon_wallet(wallet);
  if (!w) throw std::logic_error(std::string(what) + ": not a wallet view of the daemon");
  return w;
}

}  // namespace

AddressSnapshot get_address_snapshot(Node* node, const Wallet& wallet, AddressRowsKind kind) {
  AddressSnapshot snapshot;
  const auto w = daemon_wallet(wallet);
  if (!w) return snapshot;
  const std::shared_ptr<FxThread> fx = address_fx(node);
  // Read once, so that all rows of a snapshot are converted at the same rate. It stays empty when
  // fx is null.
  std::optional<Decimal> rate;
  if (fx) {
    snapshot.fiat_on = true;
    snapshot.fiat_currency = fx->get_currency();
    rate = fx->exchange_rate();
  }
  std::vector<std::string> receiving, change;
  // Each test excludes the opposite kind, so a kind that is neither RECEIVING nor CHANGE fetches
  // both lists.
  if (kind != AddressRowsKind::CHANGE) receiving = w->get_receiving_addresses();
  if (kind != AddressRowsKind::RECEIVING) change = w->get_change_addresses();
  // Collected once into a set, so each row needs a lookup rather than a scan of the list.
  std::set<std::string> beyond;
  {
    const std::vector<std::string> list = w->get_all_known_addresses_beyond_gap_limit();
    beyond.insert(list.begin(), list.end());
  }
  // Null for other wallet types. Rows of an imported wallet carry a public key; the others carry a
  // derivation index instead.
  const auto* imported = dynamic_cast<const Imported_Wallet*>(w.get());
  snapshot.rows.reserve(receiving.size() + change.size());
  auto add = [&](const std::string& address, bool is_change) {
    AddressRow row;
    row.address = address;
    row.is_change = is_change;
    if (imported != nullptr)
      row.pubkey = imported->get_address_pubkey(address);
    else
      row.index = w->get_address_index(address);
    row.derivation_path = w->get_address_path_str(address);
    row.label = w->get_label(address);
    row.balance = w->get_addr_balance(address).total();
    row.num_txs = w->get_address_history_len(address);
    // Separates an address that was used and emptied from a fresh one, whose balance is 0 as well.
    row.used_and_empty = row.balance == 0 && w->is_used(address);
    row.frozen = w->is_frozen_address(address);
    row.beyond_gap_limit = beyond.contains(address);
    // A rate is present only if fx is non-null, so this test guards the call through fx too.
    // Without a rate the fiat balance is left unset although fiat_on is true.
    if (rate) row.fiat_balance = fx->value_str(row.balance, *rate);
    snapshot.rows.push_back(std::move(row));
  };
  for (const std::string& a : receiving) add(a, false);
  // An imported wallet has no change addresses; its receiving list is
  // every address, and none of them is change.
  for (const std::string& a : change) add(a, true);
  return snapshot;
}

// Does nothing when the view is not backed by a daemon wallet, so a plain return does not prove
// that the check ran.
void check_address_for_corruption(const Wallet& wallet, const std::string& address) {
  if (auto w = daemon_wallet(wallet)) w->check_address_for_corruption(address);
}

// False can also mean that the view has no daemon wallet; the two predicates below share this.
bool is_multisig_wallet(const Wallet& wallet) {
  const auto w = daemon_wallet(wallet);
  return w && w->is_multisig();
}

bool is_frozen_address(const Wallet& wallet, const std::string& address) {
  const auto w = daemon_wallet(wallet);
  return w && w->is_frozen_address(address);
}

bool can_delete_address(const Wallet& wallet) {
  const auto w = daemon_wallet(wallet);
  return w && w->can_delete_address();
}

void delete_address(Wallet& wallet, const std::string& address) {
  require_wallet(wallet, "delete_address")->delete_address(address);
}

// Hands on the wallet's own result; a view without a daemon wallet throws instead of returning
// false.
bool set_frozen_state_of_addresses(Wallet& wallet, const std::vector<std::string>& addresses, bool freeze) {
  return require_wallet(wallet, "set_frozen_state_of_addresses")->set_frozen_state_of_addresses(addresses, freeze);
}

void set_frozen_state_of_coins(Wallet& wallet, const std::vector<std::string>& outpoints, bool freeze) {
  require_wallet(wallet, "set_frozen_state_of_coins")->set_frozen_state_of_coins(outpoints, freeze);
}

// ---------------------------------------------------------------------------
// Coins

std::vector<CoinRow> get_coin_rows(const Wallet& wallet) {
  std::vector<CoinRow> rows;
  const auto w = daemon_wallet(wallet);
  if (!w) return rows;
  std::vector<Coin> coins = w->get_utxos();
  rows.reserve(coins.size());
  // Frozen coins may be among these, so the flags are looked up for each. Every Coin is moved into
  // its row, which leaves the local vector holding empty pointers.
  for (Coin& c : coins) rows.push_back(coin_row(*w, std::move(c), /*known_spendable=*/false));
  return rows;
}

// Both filters go to the wallet unchanged; an absent address list is passed on as absent, not as
// an empty list.
std::vector<CoinRow> get_spendable_coin_rows(const Wallet& wallet,
                                             const std::optional<std::vector<std::string>>& addresses,
                                             bool nonlocal_only) {
  std::vector<CoinRow> rows;
  const auto w = daemon_wallet(wallet);
  if (!w) return rows;
  std::vector<Coin> coins = w->get_spendable_coins(addresses, nonlocal_only);
  rows.reserve(coins.size());
  for (Coin& c : coins) rows.push_back(coin_row(*w, std::move(c), /*known_spendable=*/true));
  return rows;
}

// A coin without a known height is not local, because an empty optional never equals a value.
bool is_local_coin(const PartialTxInput& coin) { return coin.block_height == TX_HEIGHT_LOCAL; }

std::shared_ptr<const Transaction> get_wallet_transaction(const Wallet& wallet, const std::string& txid) {
  const auto w = daemon_wallet(wallet);
  if (!w) return nullptr;
  const std::shared_ptr<Transaction> tx = w->db()->get_transaction(txid);
  if (!tx) return nullptr;
  // Returns a new Transaction object, so the caller does not hold the one the database handed out.
  // Null means no daemon wallet or no such transaction.
  return std::make_shared<const Transaction>(*tx);
}

// ---------------------------------------------------------------------------
// Contacts

std::vector<ContactRow> get_contact_rows(const Wallet& wallet) {
  std::vector<ContactRow> rows;
  const auto w = daemon_wallet(wallet);
  if (!w) return rows;
  for (auto& [key, entry] : w->contacts().items()) rows.push_back(ContactRow{key, entry.type, entry.value});
  // Sorted by key with plain <, so the order of the rows does not depend on how the contact store
  // iterates.
  std::sort(rows.begin(), rows.end(), [](const ContactRow& a, const ContactRow& b) { return a.key < b.key; });
  return rows;
}

void delete_contact(Wallet& wallet, const std::string& key) {
  require_wallet(wallet, "delete_contact")->contacts().pop(key);
}

// ---------------------------------------------------------------------------
// Hooks

void hook_receive_menu(Wallet& wallet, QMenu& menu, const std::vector<std::string>& addresses) {
  // Plugins receive the daemon's wallet object, not the view; without one the hook is not run at
  // all.
  if (auto w = daemon_wallet(wallet)) run_hook<hooks::receive_menu>(menu, addresses, *w);
}

// Needs no wallet, so unlike the receive menu hook it runs unconditionally.
void hook_create_contact_menu(QMenu& menu, const std::vector<std::string>& selected) {
  run_hook<hooks::create_contact_menu>(menu, selected);
}

void hook_update_contacts_tab(qt::ContactList& list) { run_hook<hooks::update_contacts_tab>(list); }

}  // namespace vantorel::interfaces
