// Address history bookkeeping: for a set of addresses, which outputs belong
// to which address, which outpoints are spent by whom, the histories the
// server reported, which transactions are verified, and the fees.  Answers
// history, coin and balance queries and decides what a conflicting
// transaction does to the stored ones.  The history synchroniser and the SPV
// verifier drive it; every wallet derives from it.
//
// Locks: `lock` guards the unverified map, the future map, the up-to-date
// flag and the verified table; `transaction_lock` guards the transaction
// tables and the local history.  Where both are taken, `lock` comes first;
// the database's own lock is always innermost.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/callback_mgr.h"
#include "core/logging.h"
#include "core/psbt.h"
#include "core/transaction.h"
#include "core/util.h"
#include "wallet/wallet_db.h"
#include "wallet/wallet_services.h"

namespace vantorel {

// Height markers.
inline constexpr int TX_HEIGHT_FUTURE = -3;
inline constexpr int TX_HEIGHT_LOCAL = -2;
inline constexpr int TX_HEIGHT_UNCONF_PARENT = -1;
inline constexpr int TX_HEIGHT_UNCONFIRMED = 0;

using Coin = std::shared_ptr<PartialTxInput>;
// An address domain: none means every address.
using AddressDomain = std::optional<std::vector<std::string>>;

struct HistoryItem {
  std::string txid;
  TxMinedInfo tx_mined_status;
  std::int64_t delta = 0;
  std::optional<std::int64_t> fee;
  std::int64_t balance = 0;
};

struct TxWalletDelta {
  bool is_relevant = false;
  bool is_any_input_ismine = false;
  bool is_all_input_ismine = false;
  std::int64_t delta = 0;
  std::optional<std::int64_t> fee;
};

// (confirmed, unconfirmed, unmatured).
struct Balance {
  std::int64_t confirmed = 0;
  std::int64_t unconfirmed = 0;
  std::int64_t unmatured = 0;
  std::int64_t total() const { return confirmed + unconfirmed + unmatured; }
  friend bool operator==(const Balance&, const Balance&) = default;
};

// What get_addr_io gives for one address.
struct AddrIO {
  // outpoint text -> (height, value, is_coinbase)
  std::map<std::string, std::tuple<int, std::int64_t, bool>> received;
  // spent outpoint text -> height of the spending transaction
  std::map<std::string, int> sent;
};

// (height, position) ordering key of get_txpos.
using TxPos = std::pair<std::int64_t, std::int64_t>;

// The transactions a server reported that are stored but not proved.
struct UnprovedTxs {
  std::size_t kept = 0;      // stored and unverified (mempool ones included)
  std::size_t provable = 0;  // of those, claimed at a height the local chain has
};

class AddressSynchronizer : public Logger {
 public:
  // Binds the database.  Construction does not load: call
  // load_and_cleanup() once the object is complete (a wallet's constructor
  // does, so that its overrides take part).
  explicit AddressSynchronizer(std::shared_ptr<WalletDB> db, std::string module_and_class = "address_synchronizer",
                               char shortcut = 0);
  ~AddressSynchronizer() override;
  AddressSynchronizer(const AddressSynchronizer&) = delete;
  AddressSynchronizer& operator=(const AddressSynchronizer&) = delete;

  mutable std::recursive_mutex lock;
  mutable std::recursive_mutex transaction_lock;

  const std::shared_ptr<WalletDB>& db() const noexcept { return db_; }

  // ---- Lifecycle
  virtual void load_and_cleanup();
  virtual void start_network(std::shared_ptr<WalletNetwork> network);
  virtual void stop();
  std::shared_ptr<WalletNetwork> network() const;
  std::shared_ptr<HistorySynchronizerBase> synchronizer() const;
  std::shared_ptr<SPVVerifierBase> verifier() const;

  // ---- Called by the history synchroniser
  virtual std::vector<std::string> get_addresses() const;
  void receive_history_callback(const std::string& address, const std::vector<std::pair<std::string, int>>& history,
                                const std::map<std::string, std::int64_t>& fees);
  virtual void receive_tx_callback(const std::string& txid, const Transaction& tx, int height);
  virtual void set_up_to_date(bool up_to_date);
  bool is_up_to_date() const;
  // Nothing here; a deterministic wallet creates addresses.
  virtual void synchronize() {}
  void add_address(const std::string& address);

  // ---- Called by the SPV verifier
  std::map<std::string, int> get_unverified_txs() const;
  void remove_unverified_tx(const std::string& txid, int height);
  virtual void add_verified_tx(const std::string& txid, const TxMinedInfo& info);
  std::set<std::string> undo_verifications(const HeaderChainView& chain, int above_height);
  void add_unverified_tx(const std::string& txid, int height);
  // The proof of a claim failed (or nobody could give one): a transaction
  // that spends none of the wallet's coins goes, with the transactions
  // that spend it; an unverified entry without a stored transaction goes
  // too.  The wallet's own transactions, and those they spend, stay (still
  // unverified).  Nothing changes when the claim is no longer at `height`.
  // True when something was dropped.
  bool drop_unproved_tx(const std::string& txid, int height);
  UnprovedTxs count_unproved_txs(int local_height) const;

  // ---- Transactions
  // The stored transaction is a copy; a partial transaction stays partial.
  virtual bool add_transaction(const Transaction& tx, bool allow_unrelated = false);
  virtual void remove_transaction(const std::string& txid);
  bool add_future_tx(const Transaction& tx, int num_blocks);
  std::set<std::string> get_conflicting_transactions(const std::string& txid, const Transaction& tx,
                                                     bool include_self = false) const;
  std::set<std::string> get_depending_transactions(const std::string& txid) const;
  virtual void clear_history();

  // ---- Queries
  // Whether a height a server claims counts before its Merkle proof has
  // been checked (a wallet with "skipmerklecheck").  Without that, a
  // transaction claimed mined counts as unconfirmed (balance, coins) until
  // it is verified; its history entry still carries the claimed height.
  virtual bool trusts_unproved_heights() const { return false; }
  virtual bool is_mine(const std::optional<std::string>& address) const;
  std::vector<std::pair<std::string, int>> get_address_history(const std::string& address) const;
  std::size_t get_address_history_len(const std::string& address) const;
  std::optional<std::string> get_txin_address(const TxInput& txin) const;
  std::optional<std::int64_t> get_txin_value(const TxInput& txin,
                                             std::optional<std::string> address = std::nullopt) const;
  std::optional<std::string> get_txout_address(const TxOutput& txo) const;
  TxMinedInfo get_tx_height(const std::optional<std::string>& txid) const;
  TxPos get_txpos(const std::string& txid) const;
  std::vector<HistoryItem> get_history(const AddressDomain& domain = std::nullopt) const;
  std::int64_t get_tx_delta(const std::string& txid, const std::string& address) const;
  TxWalletDelta get_wallet_delta(const Transaction& tx) const;
  std::optional<std::int64_t> get_tx_fee(const std::string& txid) const;
  AddrIO get_addr_io(const std::string& address) const;
  // outpoint text -> coin
  std::map<std::string, Coin> get_addr_outputs(const std::string& address) const;
  std::map<std::string, Coin> get_addr_utxo(const std::string& address) const;
  std::int64_t get_addr_received(const std::string& address) const;
  Balance get_addr_balance(const std::string& address, const std::set<std::string>* excluded_coins = nullptr) const;
  std::vector<Coin> get_utxos(const AddressDomain& domain = std::nullopt,
                              const std::set<std::string>* excluded_addresses = nullptr, bool mature_only = false,
                              bool confirmed_only = false, bool nonlocal_only = false) const;
  Balance get_balance(const AddressDomain& domain = std::nullopt,
                      const std::set<std::string>* excluded_addresses = nullptr,
                      const std::set<std::string>* excluded_coins = nullptr) const;
  bool is_used(const std::string& address) const;
  bool is_empty(const std::string& address) const;
  int get_local_height() const;
  std::pair<std::int64_t, std::int64_t> get_history_sync_state_details() const;

  // Fixes the local height for the current thread while alive (an enclosing
  // fixed value stays in force).
  class LocalHeightScope {
   public:
    explicit LocalHeightScope(const AddressSynchronizer& adb);
    ~LocalHeightScope();
    LocalHeightScope(const LocalHeightScope&) = delete;
    LocalHeightScope& operator=(const LocalHeightScope&) = delete;

   private:
    const AddressSynchronizer& adb_;
    bool owner_ = false;
  };

 protected:
  // Event handlers of the wallet jobs (drops the balance cache on
  // "blockchain_updated").
  void on_blockchain_updated();
  void invalidate_balance_cache(const std::string& address) const;
  // Drops the cached balances of every address the transaction touches.
  void invalidate_balance_cache_of_tx(const std::string& txid) const;
  void clear_balance_cache() const;

  std::shared_ptr<WalletDB> db_;

 private:
  // Removes the server-claimed transactions among `txids` that no server
  // history lists any more (the wallet's own, and those they spend, stay as
  // local ones).
  void drop_unlisted_txs(const std::vector<std::string>& txids);
  // Spends the wallet's coins, or is spent (at any depth) by a transaction
  // that does: such a transaction stays when servers stop vouching for it.
  bool is_or_feeds_own_tx(const std::string& txid) const;
  // Removes a transaction and every transaction that spends it.
  void remove_with_dependents(const std::string& txid);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantorel
