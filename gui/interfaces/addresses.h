// What the Addresses, Coins and Contacts tabs read of a wallet and what
// their menus do to it: plain snapshots of the addresses (with balance,
// usage, freezing and the gap limit), of the coins (with a copy of each
// coin for the spend list) and of the contact book, and the freezing,
// removing and contact calls.
//
// The reads take the wallet's own locks and return copies.  A wallet view
// that was not made by the daemon (a test's stand-in) has no addresses,
// coins or contacts here; its actions raise std::logic_error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QMenu;

namespace vantorel {
class PartialTxInput;
class Transaction;
namespace qt {
class ContactList;
}
namespace interfaces {

class Node;
class Wallet;

// Which addresses a snapshot takes.
enum class AddressRowsKind { ALL, RECEIVING, CHANGE };

struct AddressRow {
  std::string address;
  bool is_change = false;
  // The place of a derived address: (0 receiving / 1 change, number).
  std::optional<std::pair<int, int>> index;
  // The stored public key of an imported address (none for a watch-only one).
  std::optional<std::string> pubkey;
  // "m/0/5"; none for an imported address.
  std::optional<std::string> derivation_path;
  std::string label;
  // Confirmed + unconfirmed + unmatured, base units.
  std::int64_t balance = 0;
  std::size_t num_txs = 0;
  // Seen used by the wallet, and nothing left on it.
  bool used_and_empty = false;
  bool frozen = false;
  bool beyond_gap_limit = false;
  // The fiat value at the current rate, when fiat balances of addresses
  // are on.
  std::optional<std::string> fiat_balance;
};

struct AddressSnapshot {
  std::vector<AddressRow> rows;
  // Fiat balances of addresses are on (rates enabled and the setting
  // `fiat_address`), in this currency.
  bool fiat_on = false;
  std::string fiat_currency;
};

// The receiving addresses in order, then the change addresses in order
// (as `kind` takes them).  `node` gives the fiat values; none leaves them
// out.
AddressSnapshot get_address_snapshot(Node* node, const Wallet& wallet, AddressRowsKind kind);

// Raises InternalAddressCorruption (its text is for the user) when a
// derived address of the wallet is not what its index derives to.
void check_address_for_corruption(const Wallet& wallet, const std::string& address);

bool is_multisig_wallet(const Wallet& wallet);
bool is_frozen_address(const Wallet& wallet, const std::string& address);
bool can_delete_address(const Wallet& wallet);
// Raises the wallet's error (a UserFacingException for the last address
// of an imported wallet).
void delete_address(Wallet& wallet, const std::string& address);
// Whether freezing changed anything the wallet reports.
bool set_frozen_state_of_addresses(Wallet& wallet, const std::vector<std::string>& addresses, bool freeze);
void set_frozen_state_of_coins(Wallet& wallet, const std::vector<std::string>& outpoints, bool freeze);

// ---- coins

struct CoinRow {
  // "<txid hex>:<output index>"
  std::string outpoint;
  std::string txid;
  std::uint32_t out_idx = 0;
  std::string address;
  // The transaction's label, else the address's.
  std::string label;
  std::int64_t amount = 0;
  int height = 0;
  bool frozen_coin = false;
  bool frozen_address = false;
  // Of a transaction never broadcast.
  bool local = false;
  // The coin as the wallet spends it: a copy of the wallet's, for the
  // caller to keep and change.
  std::shared_ptr<PartialTxInput> coin;
};

// Every coin of the wallet, in the wallet's order.
std::vector<CoinRow> get_coin_rows(const Wallet& wallet);
// The coins the wallet would spend (not frozen), of `addresses` when given;
// `nonlocal_only` leaves out coins of transactions never broadcast.
std::vector<CoinRow> get_spendable_coin_rows(const Wallet& wallet,
                                             const std::optional<std::vector<std::string>>& addresses = std::nullopt,
                                             bool nonlocal_only = false);
// Whether a coin belongs to a transaction never broadcast.
bool is_local_coin(const PartialTxInput& coin);
// A copy of the transaction when the wallet holds it, else null.
std::shared_ptr<const Transaction> get_wallet_transaction(const Wallet& wallet, const std::string& txid);

// ---- contacts

struct ContactRow {
  // The address, or the alias of an "openalias" contact.
  std::string key;
  std::string type;
  // The name for "address" contacts.
  std::string name;
};

// The book in order of key.
std::vector<ContactRow> get_contact_rows(const Wallet& wallet);
// Removes the contact (a missing key changes nothing).
void delete_contact(Wallet& wallet, const std::string& key);

// ---- plugin hooks raised by these tabs

void hook_receive_menu(Wallet& wallet, QMenu& menu, const std::vector<std::string>& addresses);
void hook_create_contact_menu(QMenu& menu, const std::vector<std::string>& selected);
void hook_update_contacts_tab(qt::ContactList& list);

}  // namespace interfaces
}  // namespace vantorel
