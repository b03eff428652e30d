// Chain watchers.  A watcher is a private address-history bookkeeper (its
// own empty in-memory wallet database, synchronised by the network like a
// wallet) that follows the funding address of each watched channel and,
// level by level, the outputs of the transactions that spend it.  On every
// chain or network event it re-examines each watched channel, one after
// the other, on the event loop.
//
// - LNWalletWatcher (one per Lightning wallet worker): tells each channel
//   its on-chain state and sweeps our outputs with the channel's sweep plan,
//   broadcasting what is ready and handing the rest to the wallet as future
//   transactions.
// - WatchTower (the network's local watchtower): keeps pre-signed
//   punishment transactions in the SQLite store "watchtower_db"
//   (SweepStore) and broadcasts them when a watched channel is closed with
//   a revoked commitment.
//
// Outpoints are the text "<txid>:<output index>".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/asyncio_fwd.h"
#include "core/callback_mgr.h"
#include "core/transaction.h"
#include "core/util.h"
#include "lightning/lnsweep.h"
#include "lightning/sqldb.h"
#include "wallet/address_synchronizer.h"

namespace vantorel {
class EventLoop;
class Network;
class SimpleConfig;
class WalletNetwork;
}  // namespace vantorel

namespace vantorel::ln {

class LNChannelWorker;

// How deep a transaction is.
enum class TxMinedDepth : int { DEEP = 1, SHALLOW = 2, MEMPOOL = 3, FREE = 4 };

// Confirmations above which a transaction counts as deeply mined.
inline constexpr int DEEPLY_MINED_CONFIRMATIONS = 100;

// ---------------------------------------------------------------------------
// What the watchers ask of the network

class WatcherNetwork {
 public:
  virtual ~WatcherNetwork() = default;
  // The network as the bookkeeping sees it (it makes the history
  // synchroniser and the SPV verifier).
  virtual std::shared_ptr<WalletNetwork> wallet_network() = 0;
  virtual EventLoop& event_loop() = 0;
  virtual int get_local_height() const = 0;
  // Raises the broadcast errors of the network.
  virtual Awaitable<void> broadcast_transaction(Transaction tx) = 0;
  // Broadcasts and only logs the outcome.
  virtual Awaitable<void> try_broadcasting(Transaction tx, std::string name) = 0;
};

// The seam over the real network (not owning: the network outlives its
// watchers).
std::shared_ptr<WatcherNetwork> watcher_network(Network& network);

// ---------------------------------------------------------------------------
// The watchtower's store

// "watchtower_db" in the active network's data directory.
std::string watchtower_db_path(const SimpleConfig& config);

// The standard relay limit of a transaction's weight; a sweep is far
// smaller (a few hundred bytes).
inline constexpr std::int64_t MAX_SWEEP_TX_WEIGHT = 400'000;

// How much the watchtower keeps.  A channel has one sweep for each output
// of each of its revoked commitments.
inline constexpr std::int64_t WATCHTOWER_MAX_SWEEPS_PER_CHANNEL = 100'000;
inline constexpr std::int64_t WATCHTOWER_MAX_BYTES_PER_CHANNEL = 32LL << 20;
inline constexpr std::int64_t WATCHTOWER_MAX_SWEEPS = 1'000'000;
inline constexpr std::int64_t WATCHTOWER_MAX_BYTES = 256LL << 20;
inline constexpr std::int64_t WATCHTOWER_MAX_CHANNELS = 10'000;
// Funding addresses heard from get_ctn for channels without sweeps yet,
// waiting for their first sweep (kept in memory, oldest dropped first).
inline constexpr std::int64_t WATCHTOWER_MAX_PENDING_CHANNELS = 1'000;

struct SweepStoreLimits {
  std::int64_t max_sweeps_per_channel = WATCHTOWER_MAX_SWEEPS_PER_CHANNEL;
  std::int64_t max_bytes_per_channel = WATCHTOWER_MAX_BYTES_PER_CHANNEL;
  std::int64_t max_sweeps = WATCHTOWER_MAX_SWEEPS;
  std::int64_t max_bytes = WATCHTOWER_MAX_BYTES;
  std::int64_t max_channels = WATCHTOWER_MAX_CHANNELS;
  std::int64_t max_pending_channels = WATCHTOWER_MAX_PENDING_CHANNELS;
};

// A sweep refused because the store holds as much as it keeps (for the
// channel, or in total).
VANTOREL_DEFINE_ERROR(SweepStoreFull, VantorelError)

// Every write commits at once.  Every request is answered through a future.
//
// A channel enters the store with its first sweep: get_ctn of a channel
// the store does not hold answers 0 and writes nothing, remembering only
// (in memory, bounded) the funding address it was asked with, which the
// first add_sweep_tx of that channel then registers.
class SweepStore : public SqlDB {
 public:
  SweepStore(EventLoop& loop, std::string path, SweepStoreLimits limits = {});
  ~SweepStore() override;

  const SweepStoreLimits& limits() const noexcept { return limits_; }
  // Called on the store's worker thread when add_sweep_tx enters a channel
  // (outpoint, address).  Set before the first request.
  void set_on_channel_added(std::function<void(const std::string&, const std::string&)> fn) {
    on_channel_added_ = std::move(fn);
  }

  // `raw_tx`: the transaction in hex (network form, or a PSBT); other text
  // is refused.  Refused with ValueError, storing nothing: text that does
  // not parse ("sweep transaction does not parse"), a transaction above
  // MAX_SWEEP_TX_WEIGHT ("sweep transaction is too large: ..."), one that
  // is not complete (a PSBT missing signatures, or an input with neither
  // scriptSig nor witness: "sweep transaction is not complete"), and a
  // channel whose funding address the store never heard ("unknown channel
  // <outpoint>: ask get_ctn first").  One sweep is kept per (channel, ctn,
  // prevout): handing one over again succeeds and keeps the first.  Beyond
  // the limits: SweepStoreFull.  The stored bytes are the network form.
  SqlFuture<void> add_sweep_tx(std::string funding_outpoint, std::int64_t ctn, std::string prevout,
                               std::string raw_tx);
  // The transactions stored for that pair.
  SqlFuture<std::vector<Transaction>> get_sweep_tx(std::string funding_outpoint, std::string prevout);
  // The highest stored ctn of the channel's transactions; 0 when there are
  // none or the channel is not in the store (which stays unchanged).
  SqlFuture<std::int64_t> get_ctn(std::string outpoint, std::string address);
  SqlFuture<std::int64_t> get_num_tx(std::string funding_outpoint);
  // Funding outpoints that have transactions.
  SqlFuture<std::set<std::string>> list_sweep_tx();
  // (outpoint, address) of every registered channel.
  SqlFuture<std::vector<std::pair<std::string, std::string>>> list_channels();
  SqlFuture<std::optional<std::string>> get_address(std::string outpoint);
  SqlFuture<void> remove_sweep_tx(std::string funding_outpoint);
  SqlFuture<void> remove_channel(std::string outpoint);

 protected:
  void create_database(sqlite3* db) override;

 private:
  struct Usage;
  // Worker-thread state: what the store holds, counted once and kept up to
  // date, and the pending funding addresses.
  struct Book;
  Book& book(sqlite3* db);

  SweepStoreLimits limits_;
  std::function<void(const std::string&, const std::string&)> on_channel_added_;
  std::unique_ptr<Book> book_;
};

// ---------------------------------------------------------------------------
// The watcher

// outpoint -> txid of the transaction that spends it (no value: unspent).
using SpenderMap = std::map<std::string, std::optional<std::string>>;

class LNWatcher : public AddressSynchronizer, public std::enable_shared_from_this<AddressSynchronizer> {
 public:
  LNWatcher(const SimpleConfig& config, std::shared_ptr<WatcherNetwork> network,
            std::string module_and_class = "lnwatcher.LNWatcher");
  ~LNWatcher() override;

  const SimpleConfig& config() const noexcept { return *config_; }
  const std::shared_ptr<WatcherNetwork>& watcher_network() const noexcept { return network_; }

  // Starts the bookkeeping on the network (its synchroniser and verifier)
  // and listens to "network_updated", "blockchain_updated", "verified",
  // "wallet_updated" and "fee".  The watcher must be owned by a
  // std::shared_ptr.
  using AddressSynchronizer::start_network;
  void start_network();
  // Stops the bookkeeping and unregisters from the event bus.
  void stop() override;

  // Watches the address and runs the channel's check on every event.
  void add_channel(const std::string& outpoint, const std::string& address);
  // Logs "unwatching <outpoint>" and drops the check (the address stays
  // watched).
  virtual void unwatch_channel(const std::string& address, const std::string& outpoint);
  bool is_watching(const std::string& address) const;
  // "open", "closed (<confirmations>)", "closed (deep)" or "unknown".
  std::string get_channel_status(const std::string& outpoint) const;

  TxMinedDepth get_tx_mined_depth(const std::optional<std::string>& txid) const;
  bool is_deeply_mined(const std::optional<std::string>& txid) const;

  // The handler of the events: every watched channel's check, one after
  // the other ("synchronizer not set yet" and nothing before the
  // bookkeeping runs).  "verified" and "wallet_updated" count only with
  // this watcher as their first argument.
  Awaitable<void> on_event(std::string event, EventArgs args);
  // Examines an outpoint and, up to two levels down, the outputs of the
  // transaction that spends it (watching their addresses as they appear).
  SpenderMap inspect_tx_candidate(const std::string& outpoint, int depth);
  Awaitable<void> check_onchain_situation(std::string address, std::string funding_outpoint);

 protected:
  // Whether to keep watching the channel.
  virtual Awaitable<bool> do_breach_remedy(std::string funding_outpoint, std::shared_ptr<const Transaction> closing_tx,
                                           SpenderMap spenders) = 0;
  virtual Awaitable<void> update_channel_state(std::string funding_outpoint, std::string funding_txid,
                                               TxMinedInfo funding_height, std::optional<std::string> closing_txid,
                                               TxMinedInfo closing_height, bool keep_watching) = 0;

 private:
  const SimpleConfig* config_;
  std::shared_ptr<WatcherNetwork> network_;
  mutable std::mutex mutex_;  // callbacks_ and channel_status_
  std::map<std::string, std::string> callbacks_;  // address -> funding outpoint
  std::map<std::string, std::string> channel_status_;
  CallbackHandle event_handle_;
};

// ---------------------------------------------------------------------------
// The watcher of a Lightning wallet worker

class LNWalletWatcher : public LNWatcher {
 public:
  LNWalletWatcher(LNChannelWorker& lnworker, std::shared_ptr<WatcherNetwork> network);
  LNWalletWatcher(LNChannelWorker& lnworker, Network& network);

  // "<worker's diagnostic name>-LNW".
  std::string diagnostic_name() const override;
  LNChannelWorker& lnworker() const noexcept { return *lnworker_; }

  // Sweeps one output with its plan entry: broadcast when its locks have
  // passed, else handed to the wallet as a future transaction.
  Awaitable<void> try_redeem(std::string prevout, SweepInfo sweep_info, std::string name);

 protected:
  Awaitable<bool> do_breach_remedy(std::string funding_outpoint, std::shared_ptr<const Transaction> closing_tx,
                                   SpenderMap spenders) override;
  Awaitable<void> update_channel_state(std::string funding_outpoint, std::string funding_txid,
                                       TxMinedInfo funding_height, std::optional<std::string> closing_txid,
                                       TxMinedInfo closing_height, bool keep_watching) override;

 private:
  LNChannelWorker* lnworker_;
};

// ---------------------------------------------------------------------------
// The local watchtower

class WatchTower : public LNWatcher {
 public:
  // The store is the file at `db_path`.
  WatchTower(const SimpleConfig& config, std::shared_ptr<WatcherNetwork> network, std::string db_path);
  // The store is "watchtower_db" of the network's configuration.
  explicit WatchTower(Network& network);
  ~WatchTower() override;

  // "local_tower".
  std::string diagnostic_name() const override;
  SweepStore& sweepstore() const noexcept { return *sweepstore_; }

  // Watches every channel of the store, in random order.
  Awaitable<void> start_watching();
  // Sends a stored transaction unless the bookkeeping knows it from the
  // chain or the mempool already.
  Awaitable<void> broadcast_or_log(std::string funding_outpoint, Transaction tx);
  // Also deletes the channel's transactions and its row.
  void unwatch_channel(const std::string& address, const std::string& outpoint) override;

  // The store's requests for callers outside the event loop (the daemon's
  // server, front ends): they wait for the answer, so they refuse to run on
  // the event-loop thread (std::logic_error).  Store failures propagate.
  // None of them starts watching a channel: a channel is watched from its
  // first stored sweep on.
  std::int64_t get_ctn(const std::string& outpoint, const std::string& address);
  std::int64_t get_num_tx(const std::string& outpoint);
  std::set<std::string> list_sweep_tx();
  std::vector<std::pair<std::string, std::string>> list_channels();

 protected:
  Awaitable<bool> do_breach_remedy(std::string funding_outpoint, std::shared_ptr<const Transaction> closing_tx,
                                   SpenderMap spenders) override;
  // The watchtower keeps no channel state.
  Awaitable<void> update_channel_state(std::string funding_outpoint, std::string funding_txid,
                                       TxMinedInfo funding_height, std::optional<std::string> closing_txid,
                                       TxMinedInfo closing_height, bool keep_watching) override;

 private:
  std::unique_ptr<SweepStore> sweepstore_;
};

}  // namespace vantorel::ln
