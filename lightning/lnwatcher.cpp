/*
 * Watches channel funding outputs on chain and reacts once one is spent. Wallet events reach
 * LNWatcher::on_event, which checks each watched channel in turn: inspect_tx_candidate follows the
 * spends, do_breach_remedy claims what can be claimed, update_channel_state reports, and the
 * channel is dropped when nothing is left to wait for. LNWalletWatcher takes its sweeps from the
 * channel's own plan, whereas WatchTower broadcasts ready-made ones kept in SweepStore, an SQLite
 * store with limits on its size. The watch list and the status texts are shared between threads
 * under mutex_, which is released before anything is awaited. start_network() needs the watcher to
 * be owned by a shared_ptr already.
 */
#include "lightning/lnwatcher.h"

#include <sqlite3.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <random>
#include <stdexcept>

#include <fmt/format.h>

#include "core/asyncio.h"
#include "core/bytes.h"
#include "core/psbt.h"
#include "core/simple_config.h"
#include "core/threads.h"
#include "lightning/lnchannel_base.h"
#include "lightning/lnchannel_worker.h"
#include "network/network.h"
#include "wallet/wallet_db.h"

namespace vantorel::ln {

namespace {

// The txid part of "<txid>:<index>".
std::string outpoint_txid(const std::string& outpoint) {
  // Text without a colon comes back whole, so a bare txid is accepted too.
  const auto colon = outpoint.find(':');
  return colon == std::string::npos ? outpoint : outpoint.substr(0, colon);
}

// Signed: a scriptSig or a witness stack with something in it.
bool input_is_signed(const TxInput& txin) {
  const bool has_script_sig = txin.script_sig && !txin.script_sig->empty();
  // A single zero byte is a serialized witness with no items, so it counts as unsigned just like
  // an empty one.
  const bool has_witness = txin.witness && !txin.witness->empty() && *txin.witness != Bytes{0};
  return has_script_sig || has_witness;
}

template <typename T>
Awaitable<T> await_sql(SqlFuture<T> future) {
  // Waiting first lets the coroutine give up the loop; get() then finds the result ready and does
  // not block the loop thread.
  co_await future.wait();
  co_return future.get();
}

// The network form of a built sweep.
Transaction network_form(const PartialTransaction& tx) { return Transaction(tx.serialize_to_network()); }

// Adapts a Network to the interface the watchers use. It keeps a bare pointer, so the Network must
// outlive every watcher built on it.
class NetworkSeam final : public WatcherNetwork {
 public:
  explicit NetworkSeam(Network& network) : network_(&network) {}
  std::shared_ptr<WalletNetwork> wallet_network() override {
    // The deleter does nothing: the shared_ptr only meets the interface and does not own the
    // network, so dropping the last copy must not delete it.
    return std::shared_ptr<WalletNetwork>(network_, [](WalletNetwork*) {});
  }
  EventLoop& event_loop() override { return network_->event_loop(); }
  int get_local_height() const override { return network_->get_local_height(); }
  Awaitable<void> broadcast_transaction(Transaction tx) override {
    return network_->broadcast_transaction(std::move(tx));
  }
  Awaitable<void> try_broadcasting(Transaction tx, std::string name) override {
    return network_->try_broadcasting(std::move(tx), std::move(name));
  }

 private:
  Network* network_;
};

}  // namespace

std::shared_ptr<WatcherNetwork> watcher_network(Network& network) { return std::make_shared<NetworkSeam>(network); }

// ---------------------------------------------------------------------------
// SweepStore

std::string watchtower_db_path(const SimpleConfig& config) {
  return (std::filesystem::path(get_headers_dir(config)) / "watchtower_db").string();
}

// Count and total size in bytes of a set of stored sweeps, for one channel or for the whole store.
struct SweepStore::Usage {
  std::int64_t sweeps = 0;
  std::int64_t bytes = 0;
};

// Running totals of the tables, kept in memory so that limits are checked without scanning the
// rows. Each request that adds or deletes rows must adjust them by the same amount, or the limits
// drift away from what is stored. The pending channels live only here and are gone after a
// restart.
struct SweepStore::Book {
  Usage total;
  std::map<std::string, Usage> per_channel;  // funding outpoint -> its sweeps
  std::int64_t channels = 0;
  // Funding outpoint -> address, for channels asked about but not stored;
  // `pending_order` oldest first.
  std::map<std::string, std::string> pending;
  std::deque<std::string> pending_order;

  void forget_pending(const std::string& outpoint) {
    if (pending.erase(outpoint) == 0) return;
    // `pending` and `pending_order` hold the same outpoints, each once. The find relies on that: a
    // key missing from the deque would make this erase the end iterator.
    pending_order.erase(std::find(pending_order.begin(), pending_order.end(), outpoint));
  }
  // Asking again moves the channel to the newest place and replaces its address. With a bound of 2
  // and A, B held, noting C drops A; had A been asked about again first, B would go instead. A
  // bound of zero or less keeps none.
  void note_pending(const std::string& outpoint, const std::string& address, std::int64_t bound) {
    forget_pending(outpoint);
    if (bound <= 0) return;
    // Makes room before inserting, so the list does not exceed the bound even for a moment.
    while (static_cast<std::int64_t>(pending_order.size()) >= bound) {
      pending.erase(pending_order.front());
      pending_order.pop_front();
    }
    pending.emplace(outpoint, address);
    pending_order.push_back(outpoint);
  }
};

SweepStore::SweepStore(EventLoop& loop, std::string path, SweepStoreLimits limits)
    // A commit after every request: nothing stored waits for a later one.
    : SqlDB(loop, std::move(path), 1, "lnwatcher.SweepStore"), limits_(limits) {
  // Started in the body, once limits_ is set, because requests run by the worker read it.
  start_worker();
}

// Closed here and not left to the base class: queued requests capture `this` and use book_ and
// limits_, which are destroyed before the base destructor runs.
SweepStore::~SweepStore() { close(); }

void SweepStore::create_database(sqlite3* db) {
  sql_exec(db,
           "CREATE TABLE IF NOT EXISTS channel_info (outpoint VARCHAR(34) NOT NULL, address VARCHAR(32), "
           "PRIMARY KEY(outpoint))");
  sql_exec(db,
           "CREATE TABLE IF NOT EXISTS sweep_txs (funding_outpoint VARCHAR(34) NOT NULL, ctn INTEGER NOT NULL, "
           "prevout VARCHAR(34), tx VARCHAR)");
  // Every lookup is by channel first.
  sql_exec(db, "CREATE INDEX IF NOT EXISTS sweep_txs_by_channel ON sweep_txs (funding_outpoint, ctn, prevout)");
}

// Counts the tables on first use and then returns the same object. The result is stored only when
// complete, so a query that throws leaves book_ empty and the next request counts again.
SweepStore::Book& SweepStore::book(sqlite3* db) {
  if (book_) return *book_;
  auto fresh = std::make_unique<Book>();
  // length(tx) of a blob is its size in bytes, the same unit add_sweep_tx adds. The coalesce turns
  // a sum over nothing but NULLs into 0.
  SqlStatement usage(db,
                     "SELECT funding_outpoint, count(*), coalesce(sum(length(tx)), 0) FROM sweep_txs "
                     "GROUP BY funding_outpoint");
  while (usage.step()) {
    const Usage u{usage.column_int(1), usage.column_int(2)};
    fresh->per_channel[usage.column_text(0)] = u;
    fresh->total.sweeps += u.sweeps;
    fresh->total.bytes += u.bytes;
  }
  SqlStatement channels(db, "SELECT count(*) FROM channel_info");
  if (channels.step()) fresh->channels = channels.column_int(0);
  book_ = std::move(fresh);
  return *book_;
}

namespace {

// The parsed network form of a sweep handed to the tower, or ValueError.
Bytes checked_sweep_bytes(const std::string& raw_tx) {
  // Hex only: the bytes of a network transaction or of a PSBT.  Text of
  // more bytes than the weight limit cannot be a transaction within it.
  if (raw_tx.size() > 2 * static_cast<std::size_t>(MAX_SWEEP_TX_WEIGHT))
    throw ValueError(fmt::format("sweep transaction is too large: {} bytes (at most {} weight units)",
                                 raw_tx.size() / 2, MAX_SWEEP_TX_WEIGHT));
  // The size was checked before this, so oversized text is turned away without being decoded.
  if (raw_tx.empty() || !is_hex_str(raw_tx)) throw ValueError("sweep transaction does not parse");
  const Bytes given = bfh(raw_tx);
  std::shared_ptr<Transaction> tx;
  std::optional<Transaction> network;
  try {
    tx = tx_from_any(ByteSpan(given));
    // The result is not used: the call makes inputs that cannot be read throw inside this try and
    // be reported as a parse failure.
    tx->inputs();
    // `network` stays empty for an incomplete transaction, which is what marks it as such below.
    if (tx->is_complete()) network.emplace(tx->serialize_as_bytes());
  } catch (const std::exception&) {
    throw ValueError("sweep transaction does not parse");
  }
  bool complete = network.has_value();
  // A plain transaction must also show a scriptSig or witness on every input. A PSBT is left to
  // its own is_complete(), and only its network form is kept.
  if (complete && !dynamic_cast<const PartialTransaction*>(tx.get())) {
    for (const TxInput& txin : tx->inputs()) complete = complete && input_is_signed(txin);
  }
  if (!complete) throw ValueError("sweep transaction is not complete");
  // The raw bytes as given (a complete PSBT: its network form).
  Bytes raw = network->serialize_as_bytes();
  std::size_t base_size = 0;
  try {
    // The ValueError thrown here is caught a few lines down and replaced, so the caller sees the
    // general parse message.
    if (network->inputs().empty() || network->outputs().empty()) throw ValueError("no inputs or no outputs");
    // Size without witness data, which the weight formula counts four times in all: three here and
    // once more within the full size.
    base_size = network->serialize_to_network_bytes(false, true, /*force_legacy=*/true).size();
  } catch (const std::exception&) {
    throw ValueError("sweep transaction does not parse");
  }
  // For example, 200 bytes without the witness and 310 with it give 3 * 200 + 310 = 910 weight
  // units. A transaction exactly at the limit is accepted.
  const std::int64_t weight = 3 * static_cast<std::int64_t>(base_size) + static_cast<std::int64_t>(raw.size());
  if (weight > MAX_SWEEP_TX_WEIGHT)
    throw ValueError(
        fmt::format("sweep transaction is too large: {} weight units (at most {})", weight, MAX_SWEEP_TX_WEIGHT));
  return raw;
}

}  // namespace

SqlFuture<void> SweepStore::add_sweep_tx(std::string funding_outpoint, std::int64_t ctn, std::string prevout,
                                         std::string raw_tx) {
  // Runs as one store request: check the bytes, find the channel, check the limits, write, and
  // only then update the counters. Everything that can refuse the sweep comes before the first
  // write, so a refusal changes no table.
  return sql<void>([this, funding_outpoint = std::move(funding_outpoint), ctn, prevout = std::move(prevout),
                    raw_tx = std::move(raw_tx)](sqlite3* db) {
    const Bytes raw = checked_sweep_bytes(raw_tx);
    Book& b = book(db);
    // The channel: held already, or asked about with its address.
    bool register_channel = false;
    std::string address;
    {
      SqlStatement known(db, "SELECT 1 FROM channel_info WHERE outpoint = ?");
      known.bind(1, std::string_view(funding_outpoint));
      // A channel without a row must have been announced through get_ctn, since that is where its
      // address comes from. If it was pushed out of the pending list meanwhile, the client has to
      // ask again.
      if (!known.step()) {
        auto it = b.pending.find(funding_outpoint);
        if (it == b.pending.end())
          throw ValueError("unknown channel " + funding_outpoint + ": ask get_ctn first");
        register_channel = true;
        address = it->second;
        // Only a new channel meets this limit; one already stored can go on adding sweeps when the
        // store holds its most channels.
        if (b.channels >= limits_.max_channels)
          throw SweepStoreFull(fmt::format("the watchtower holds the most channels it keeps ({})", limits_.max_channels));
      }
    }
    // One sweep per commitment and output: a client that re-sends
    // commitment 0 (whose number is also the answer for none) or a sweep
    // it sent before leaves the one stored.
    SqlStatement repeated(db, "SELECT 1 FROM sweep_txs WHERE funding_outpoint = ? AND ctn = ? AND prevout = ? LIMIT 1");
    repeated.bind(1, std::string_view(funding_outpoint)).bind(2, ctn).bind(3, std::string_view(prevout));
    // A repeat is no error. It also skips the size limits below, so re-sending a stored sweep
    // works even when the store is full.
    const bool insert = !repeated.step();
    const std::int64_t size = static_cast<std::int64_t>(raw.size());
    if (insert) {
      // operator[] adds a zero entry for a channel seen for the first time, which changes none of
      // the totals even if a limit then throws.
      const Usage& mine = b.per_channel[funding_outpoint];
      // The test is on the state after the insert: with a limit of 3 sweeps, a channel holding 2
      // passes (3 > 3 is false) and one holding 3 is refused. Bytes work the same way, so a limit
      // can be filled exactly.
      if (mine.sweeps + 1 > limits_.max_sweeps_per_channel || mine.bytes + size > limits_.max_bytes_per_channel)
        throw SweepStoreFull(fmt::format("the watchtower holds the most it keeps for channel {} ({} sweeps, {} bytes)",
                                         funding_outpoint, mine.sweeps, mine.bytes));
      if (b.total.sweeps + 1 > limits_.max_sweeps || b.total.bytes + size > limits_.max_bytes)
        throw SweepStoreFull(fmt::format("the watchtower's store is full ({} sweeps, {} bytes)", b.total.sweeps,
                                         b.total.bytes));
    }
    // Known channel and known sweep: there is nothing to write or count.
    if (!register_channel && !insert) return;
    // Both writes or neither.
    sql_exec(db, "SAVEPOINT add_sweep_tx");
    try {
      if (register_channel) {
        SqlStatement(db, "INSERT INTO channel_info (outpoint, address) VALUES (?, ?)")
            .bind(1, std::string_view(funding_outpoint))
            .bind(2, std::string_view(address))
            .run();
      }
      if (insert) {
        SqlStatement(db, "INSERT INTO sweep_txs (funding_outpoint, ctn, prevout, tx) VALUES (?, ?, ?, ?)")
            .bind(1, std::string_view(funding_outpoint))
            .bind(2, ctn)
            .bind(3, std::string_view(prevout))
            .bind(4, ByteSpan(raw))
            .run();
      }
      sql_exec(db, "RELEASE add_sweep_tx");
    } catch (...) {
      try {
        // ROLLBACK TO undoes the writes but leaves the savepoint open, so it still needs its
        // RELEASE. Errors in this clean-up are swallowed to let the first one reach the caller.
        sql_exec(db, "ROLLBACK TO add_sweep_tx");
        sql_exec(db, "RELEASE add_sweep_tx");
      } catch (const std::exception&) {
      }
      throw;
    }
    // Memory is touched only after the savepoint is released, so a failed write leaves the
    // counters and the pending entry as they were and the client can simply try again.
    if (register_channel) {
      ++b.channels;
      b.forget_pending(funding_outpoint);
      // Runs inside the store request and before the sweep is counted below. A callback that
      // throws would leave a stored row out of the totals.
      if (on_channel_added_) on_channel_added_(funding_outpoint, address);
    }
    if (insert) {
      Usage& mine = b.per_channel[funding_outpoint];
      ++mine.sweeps;
      mine.bytes += size;
      ++b.total.sweeps;
      b.total.bytes += size;
    }
  });
}

SqlFuture<std::vector<Transaction>> SweepStore::get_sweep_tx(std::string funding_outpoint, std::string prevout) {
  // Gives the stored sweeps of one output over all commitment numbers, so there may be several.
  // The blobs are the raw network bytes written by add_sweep_tx.
  return sql<std::vector<Transaction>>(
      [funding_outpoint = std::move(funding_outpoint), prevout = std::move(prevout)](sqlite3* db) {
        SqlStatement stmt(db, "SELECT tx FROM sweep_txs WHERE funding_outpoint = ? AND prevout = ?");
        stmt.bind(1, std::string_view(funding_outpoint)).bind(2, std::string_view(prevout));
        std::vector<Transaction> out;
        while (stmt.step()) out.emplace_back(stmt.column_blob(0));
        return out;
      });
}

SqlFuture<std::int64_t> SweepStore::get_ctn(std::string outpoint, std::string address) {
  // Returns the highest commitment number stored for the channel, or 0 if it has none. For an
  // unknown channel it also remembers the address in memory, which add_sweep_tx needs to register
  // it.
  return sql<std::int64_t>([this, outpoint = std::move(outpoint), address = std::move(address)](sqlite3* db) {
    SqlStatement known(db, "SELECT 1 FROM channel_info WHERE outpoint = ?");
    known.bind(1, std::string_view(outpoint));
    if (!known.step()) {
      // Not held: nothing is written.  The address waits for the channel's
      // first sweep.
      book(db).note_pending(outpoint, address, limits_.max_pending_channels);
      return std::int64_t{0};
    }
    SqlStatement stmt(db, "SELECT max(ctn) FROM sweep_txs WHERE funding_outpoint = ?");
    stmt.bind(1, std::string_view(outpoint));
    // max() over no rows still yields one row, holding NULL, so a channel without sweeps is
    // recognised by the null test and not by step().
    if (!stmt.step() || stmt.is_null(0)) return std::int64_t{0};
    return stmt.column_int(0);
  });
}

SqlFuture<std::int64_t> SweepStore::get_num_tx(std::string funding_outpoint) {
  return sql<std::int64_t>([funding_outpoint = std::move(funding_outpoint)](sqlite3* db) {
    SqlStatement stmt(db, "SELECT count(*) FROM sweep_txs WHERE funding_outpoint = ?");
    stmt.bind(1, std::string_view(funding_outpoint));
    return stmt.step() ? stmt.column_int(0) : std::int64_t{0};
  });
}

SqlFuture<std::set<std::string>> SweepStore::list_sweep_tx() {
  return sql<std::set<std::string>>([](sqlite3* db) {
    SqlStatement stmt(db, "SELECT funding_outpoint FROM sweep_txs");
    // There is one row per sweep; the set reduces them to one entry per channel.
    std::set<std::string> out;
    while (stmt.step()) out.insert(stmt.column_text(0));
    return out;
  });
}

SqlFuture<std::vector<std::pair<std::string, std::string>>> SweepStore::list_channels() {
  return sql<std::vector<std::pair<std::string, std::string>>>([](sqlite3* db) {
    SqlStatement stmt(db, "SELECT outpoint, address FROM channel_info");
    std::vector<std::pair<std::string, std::string>> out;
    while (stmt.step()) out.emplace_back(stmt.column_text(0), stmt.column_text(1));
    return out;
  });
}

SqlFuture<std::optional<std::string>> SweepStore::get_address(std::string outpoint) {
  return sql<std::optional<std::string>>([outpoint = std::move(outpoint)](sqlite3* db) {
    SqlStatement stmt(db, "SELECT address FROM channel_info WHERE outpoint = ?");
    stmt.bind(1, std::string_view(outpoint));
    // An unknown channel and a row with a NULL address both come back as no value.
    if (!stmt.step() || stmt.is_null(0)) return std::optional<std::string>();
    return std::optional<std::string>(stmt.column_text(0));
  });
}

SqlFuture<void> SweepStore::remove_sweep_tx(std::string funding_outpoint) {
  return sql<void>([this, funding_outpoint = std::move(funding_outpoint)](sqlite3* db) {
    // Fetched before the delete: a first count made afterwards would already lack these rows, and
    // the subtraction below must refer to totals that include them.
    Book& b = book(db);
    SqlStatement(db, "DELETE FROM sweep_txs WHERE funding_outpoint = ?").bind(1, std::string_view(funding_outpoint)).run();
    // The channel's row stays and only its sweeps go; remove_channel deletes the row itself.
    if (auto it = b.per_channel.find(funding_outpoint); it != b.per_channel.end()) {
      b.total.sweeps -= it->second.sweeps;
      b.total.bytes -= it->second.bytes;
      b.per_channel.erase(it);
    }
  });
}

SqlFuture<void> SweepStore::remove_channel(std::string outpoint) {
  return sql<void>([this, outpoint = std::move(outpoint)](sqlite3* db) {
    Book& b = book(db);
    SqlStatement(db, "DELETE FROM channel_info WHERE outpoint = ?").bind(1, std::string_view(outpoint)).run();
    // Subtracts the rows really deleted, 1 or 0, so removing an unknown channel does not lower the
    // count. It must directly follow the delete, because sqlite3_changes reports on the latest
    // statement.
    b.channels -= sqlite3_changes(db);
    b.forget_pending(outpoint);
  });
}

// ---------------------------------------------------------------------------
// LNWatcher

LNWatcher::LNWatcher(const SimpleConfig& config, std::shared_ptr<WatcherNetwork> network,
                     std::string module_and_class)
    : AddressSynchronizer(std::make_shared<WalletDB>("", /*manual_upgrades=*/false), std::move(module_and_class),
                          'W'),
      config_(&config),
      network_(std::move(network)) {
  // Later code uses the pointer without checking it, so a missing network is refused at
  // construction.
  if (!network_) throw std::invalid_argument("LNWatcher: no network");
}

LNWatcher::~LNWatcher() { event_handle_.reset(); }

// Loads the stored state, then registers for events, then starts the synchronizer, so that an
// event arriving early finds the history loaded.
void LNWatcher::start_network() {
  std::weak_ptr<AddressSynchronizer> weak = weak_from_this();
  // weak_from_this() is empty when no shared_ptr owns the object; the callback would then do
  // nothing without a word, hence the exception.
  if (weak.expired()) throw std::logic_error("LNWatcher: must be owned by a std::shared_ptr");
  load_and_cleanup();
  event_handle_ = register_async_callback(
      {"network_updated", "blockchain_updated", "verified", "wallet_updated", "fee"},
      [weak](std::string event, EventArgs args) -> Awaitable<void> {
        // The callback holds only a weak pointer, so being registered does not keep the watcher
        // alive. Once locked, `self` keeps it alive until the event is handled.
        auto self = std::static_pointer_cast<LNWatcher>(weak.lock());
        if (!self) co_return;
        co_await self->on_event(std::move(event), std::move(args));
      });
  AddressSynchronizer::start_network(network_->wallet_network());
}

void LNWatcher::stop() {
  // Events are cut off before the synchronizer is taken down, so no new check starts on a watcher
  // that is stopping.
  event_handle_.reset();
  AddressSynchronizer::stop();
}

void LNWatcher::add_channel(const std::string& outpoint, const std::string& address) {
  // The address has to be the wallet's own first, because check_onchain_situation ignores
  // addresses that are not. If this throws, nothing has been put on the watch list.
  add_address(address);
  std::lock_guard guard(mutex_);
  // The list is keyed by address, so a second channel with the same address replaces the first.
  callbacks_[address] = outpoint;
}

void LNWatcher::unwatch_channel(const std::string& address, const std::string& outpoint) {
  logger().info("unwatching " + outpoint);
  std::lock_guard guard(mutex_);
  callbacks_.erase(address);
}

bool LNWatcher::is_watching(const std::string& address) const {
  std::lock_guard guard(mutex_);
  return callbacks_.count(address) > 0;
}

std::string LNWatcher::get_channel_status(const std::string& outpoint) const {
  std::lock_guard guard(mutex_);
  auto it = channel_status_.find(outpoint);
  return it == channel_status_.end() ? "unknown" : it->second;
}

// Sorts a transaction by how settled it is. The confirmation count decides first, and the height
// markers matter only when it is not positive. A missing txid counts as FREE.
TxMinedDepth LNWatcher::get_tx_mined_depth(const std::optional<std::string>& txid) const {
  if (!txid) return TxMinedDepth::FREE;
  const TxMinedInfo info = get_tx_height(*txid);
  const int conf = info.conf.value_or(0);
  // Strictly more than the constant: a transaction with exactly that many confirmations is still
  // SHALLOW.
  if (conf > DEEPLY_MINED_CONFIRMATIONS) return TxMinedDepth::DEEP;
  if (conf > 0) return TxMinedDepth::SHALLOW;
  if (info.height == TX_HEIGHT_UNCONFIRMED || info.height == TX_HEIGHT_UNCONF_PARENT) return TxMinedDepth::MEMPOOL;
  // Known only here (also a future transaction, which waits to be sent).
  if (info.height == TX_HEIGHT_LOCAL || info.height == TX_HEIGHT_FUTURE) return TxMinedDepth::FREE;
  // Claimed mined, not yet in our chain.
  return TxMinedDepth::MEMPOOL;
}

bool LNWatcher::is_deeply_mined(const std::optional<std::string>& txid) const {
  return get_tx_mined_depth(txid) == TxMinedDepth::DEEP;
}

Awaitable<void> LNWatcher::on_event(std::string event, EventArgs args) {
  if (event == "verified" || event == "wallet_updated") {
    // These two events carry the synchronizer they concern. Those of another wallet, or without a
    // usable first argument, are ignored; the remaining events concern all watchers.
    const auto* who = args.empty() ? nullptr : std::get_if<std::shared_ptr<AddressSynchronizer>>(&args[0]);
    if (who == nullptr || who->get() != this) co_return;
  }
  if (!synchronizer()) {
    logger().info("synchronizer not set yet");
    co_return;
  }
  std::vector<std::pair<std::string, std::string>> watched;
  {
    std::lock_guard guard(mutex_);
    // Works on a copy, because the lock cannot be held across the co_await below and a check may
    // remove its own channel from the map.
    watched.assign(callbacks_.begin(), callbacks_.end());
  }
  for (const auto& [address, outpoint] : watched) {
    {
      // Another pass may have let it go meanwhile.
      std::lock_guard guard(mutex_);
      auto it = callbacks_.find(address);
      if (it == callbacks_.end() || it->second != outpoint) continue;
    }
    // One channel that cannot be checked must not keep the others from
    // being watched.
    try {
      co_await check_onchain_situation(address, outpoint);
    } catch (...) {
      // Cancellation is passed on, since swallowing it would make the loop carry on after it was
      // told to stop.
      if (is_cancellation(std::current_exception())) throw;
      logger().exception("check of channel " + outpoint + " failed: " + describe_exception(std::current_exception()));
    }
  }
}

// Maps the outpoint to its spender, or to no value if unspent, and follows the spender's outputs
// further down. Starting from the funding output at depth 0, the closing transaction's outputs are
// looked at with depth 1 and those of their spenders with depth 2, where the recursion ends.
SpenderMap LNWatcher::inspect_tx_candidate(const std::string& outpoint, int depth) {
  const TxOutpoint prevout = TxOutpoint::from_str(outpoint);
  const std::optional<std::string> spender = db()->get_spent_outpoint(prevout.txid_hex(), prevout.out_idx);
  SpenderMap result{{outpoint, spender}};
  std::string status;
  if (!spender) {
    status = "open";
  } else if (depth == 0 && !is_deeply_mined(spender)) {
    status = fmt::format("closed ({})", get_tx_height(spender).conf.value_or(0));
  } else {
    status = "closed (deep)";
  }
  {
    std::lock_guard guard(mutex_);
    channel_status_[outpoint] = status;
  }
  if (!spender) return result;
  const std::shared_ptr<Transaction> spender_tx = db()->get_transaction(*spender);
  // The spender can be known by its id before the transaction itself has arrived; its outputs are
  // then followed on a later pass.
  if (!spender_tx) return result;
  const auto outputs = spender_tx->outputs();
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const std::optional<std::string> address = outputs[i].address();
    if (!address) continue;
    // An output whose address is new is only added here, because its history is not known yet.
    // Once it has been fetched, a later pass finds the address is ours and follows the output.
    if (!is_mine(address)) {
      add_address(*address);
    } else if (depth < 2) {
      for (auto& [op, txid] : inspect_tx_candidate(fmt::format("{}:{}", *spender, i), depth + 1))
        result.insert_or_assign(op, txid);
    }
  }
  return result;
}

// One full check of a channel. The spends are inspected, then claimed where possible, then
// reported, and the channel is dropped last, so the final state still reaches
// update_channel_state.
Awaitable<void> LNWatcher::check_onchain_situation(std::string address, std::string funding_outpoint) {
  if (!is_mine(address)) co_return;
  const SpenderMap spenders = inspect_tx_candidate(funding_outpoint, 0);
  // Tested after the inspection, which may just have added addresses. Acting on an incomplete
  // history could take a spent output for an unspent one.
  if (!is_up_to_date()) co_return;
  const std::string funding_txid = outpoint_txid(funding_outpoint);
  const TxMinedInfo funding_height = get_tx_height(funding_txid);
  std::optional<std::string> closing_txid;
  if (auto it = spenders.find(funding_outpoint); it != spenders.end()) closing_txid = it->second;
  const TxMinedInfo closing_height = get_tx_height(closing_txid);
  // Stays true while the funding output is unspent or the closing transaction has not arrived;
  // only do_breach_remedy can end the watch.
  bool keep_watching = true;
  if (closing_txid) {
    std::shared_ptr<const Transaction> closing_tx = db()->get_transaction(*closing_txid);
    if (closing_tx) {
      keep_watching = co_await do_breach_remedy(funding_outpoint, std::move(closing_tx), spenders);
    } else {
      logger().infof("channel {} closed by {}. still waiting for tx itself...", funding_outpoint, *closing_txid);
    }
  }
  co_await update_channel_state(funding_outpoint, funding_txid, funding_height, closing_txid, closing_height,
                                keep_watching);
  if (!keep_watching) unwatch_channel(address, funding_outpoint);
}

// ---------------------------------------------------------------------------
// LNWalletWatcher

LNWalletWatcher::LNWalletWatcher(LNChannelWorker& lnworker, std::shared_ptr<WatcherNetwork> network)
    : LNWatcher(lnworker.config(), std::move(network), "lnwatcher.LNWalletWatcher"), lnworker_(&lnworker) {}

LNWalletWatcher::LNWalletWatcher(LNChannelWorker& lnworker, Network& network)
    : LNWalletWatcher(lnworker, ln::watcher_network(network)) {}

std::string LNWalletWatcher::diagnostic_name() const { return lnworker_->diagnostic_name() + "-LNW"; }

Awaitable<void> LNWalletWatcher::update_channel_state(std::string funding_outpoint, std::string funding_txid,
                                                      TxMinedInfo funding_height,
                                                      std::optional<std::string> closing_txid,
                                                      TxMinedInfo closing_height, bool keep_watching) {
  // Errors are logged and go no further, so that the caller still gets to its decision whether to
  // stop watching. Nothing in this block awaits, so no cancellation is caught by mistake.
  try {
    const std::shared_ptr<AbstractChannel> chan = lnworker_->channel_by_txo(funding_outpoint);
    if (!chan) co_return;
    chan->update_onchain_state(funding_txid, funding_height, closing_txid, closing_height, keep_watching);
    lnworker_->on_channel_update(*chan);
  } catch (...) {
    logger().exception("update_channel_state of " + funding_outpoint + ": " +
                       describe_exception(std::current_exception()));
  }
}

// g++ 12 reports Asio's coroutine-frame allocator (aligned_alloc, freed by
// the frame's own operator delete) as mismatched for this frame; the pair is
// Asio's own and matches.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Awaitable<bool> LNWalletWatcher::do_breach_remedy(std::string funding_outpoint,
                                                  std::shared_ptr<const Transaction> closing_tx,
                                                  SpenderMap spenders) {
  const std::shared_ptr<AbstractChannel> chan = lnworker_->channel_by_txo(funding_outpoint);
  // With no such channel there is nothing to sweep, and false makes the caller drop it from the
  // watch list.
  if (!chan) co_return false;
  const std::optional<std::string> closing_txid = closing_tx->txid();
  const SweepPlan plan = chan->sweep_ctx(*closing_tx);
  // With nothing to sweep, the closing transaction itself has to be deeply mined before the watch
  // ends. With a plan, the answer starts as false and each output that is still unsettled turns it
  // to true.
  bool keep_watching = plan.empty() ? !is_deeply_mined(closing_txid) : false;
  {
    std::string names;
    for (const auto& [prevout, info] : plan) names += (names.empty() ? "" : ", ") + info.name;
    logger().infof("sweep plan of {}: [{}]", closing_txid.value_or("?"), names);
  }
  for (const auto& [prevout, sweep_info] : plan) {
    const std::string name = sweep_info.name + " " + chan->get_id_for_log();
    std::optional<std::string> spender_txid;
    if (auto it = spenders.find(prevout); it != spenders.end()) spender_txid = it->second;
    if (!spender_txid) {
      logger().infof("trying to redeem {}: {}", name, prevout);
      // Called again on each pass while the output has no known spender, so a sweep that failed or
      // was too early gets another chance.
      co_await try_redeem(prevout, sweep_info, name);
      keep_watching = true;
      continue;
    }
    const std::shared_ptr<Transaction> spender_tx = db()->get_transaction(*spender_txid);
    // The spender's id is known but not its content, so neither the HTLC case nor the preimage can
    // be examined yet.
    if (!spender_tx) {
      keep_watching = true;
      continue;
    }
    // Our own sweep of it, waiting in the wallet, can never be mined once
    // another transaction spending the output is: the wallet forgets it
    // (else its amount stays unconfirmed in the balance for good).
    if (get_tx_height(*spender_txid).conf.value_or(0) >= 1) {
      if (const auto ours = lnworker_->wallet_spender_of(prevout); ours && *ours != *spender_txid) {
        const int height = lnworker_->wallet_tx_height(*ours).height;
        // Only a sweep that was never sent out is dropped. One with any other height is left to
        // the wallet's normal handling.
        if (height == TX_HEIGHT_LOCAL || height == TX_HEIGHT_FUTURE) {
          logger().infof("dropping our sweep {} of {}: {} spends it", *ours, prevout, *spender_txid);
          lnworker_->remove_wallet_tx(*ours);
          lnworker_->wallet_updated();
        }
      }
    }
    // When the output was spent by a second-stage HTLC transaction the channel can still claim
    // from, the target moves on to that transaction's output 0. The watch then lasts until the
    // spend of that output is deeply mined.
    if (std::optional<SweepInfo> htlc_entry = chan->maybe_sweep_revoked_htlc(*closing_tx, *spender_tx)) {
      const std::string htlc_out = *spender_txid + ":0";
      std::optional<std::string> spender2;
      if (auto it = spenders.find(htlc_out); it != spenders.end()) spender2 = it->second;
      if (spender2) {
        logger().infof("htlc is already spent {}: {}", name, prevout);
        keep_watching = keep_watching || !is_deeply_mined(spender2);
      } else {
        logger().infof("trying to redeem htlc {}: {}", name, prevout);
        co_await try_redeem(htlc_out, std::move(*htlc_entry), name);
        keep_watching = true;
      }
      continue;
    }
    logger().infof("outpoint already spent {}: {}", name, prevout);
    keep_watching = keep_watching || !is_deeply_mined(spender_txid);
    // Finds the input that spent this output and hands it to the channel, as an HTLC claimed with
    // a preimage reveals it there.
    if (auto idx = spender_tx->get_input_idx_that_spent_prevout(TxOutpoint::from_str(prevout)))
      chan->extract_preimage_from_htlc_txin(spender_tx->inputs()[*idx]);
  }
  co_return keep_watching;
}
#pragma GCC diagnostic pop

// g++ 12 reports Asio's coroutine-frame allocator (aligned_alloc, freed by
// the frame's own operator delete) as mismatched for this frame; the pair is
// Asio's own and matches.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Awaitable<void> LNWalletWatcher::try_redeem(std::string prevout, SweepInfo sweep_info, std::string name) {
  // Stays true only if no time lock is still running. A sweep that must wait is put in the wallet
  // as a future transaction and not broadcast.
  bool broadcast = true;
  std::int64_t remaining = 0;
  const int local_height = watcher_network()->get_local_height();
  if (sweep_info.cltv_expiry) {
    // With an expiry of 800 and a local height of 797, 3 blocks remain and the sweep waits; from
    // height 800 on this lock no longer holds it back.
    const std::int64_t left = sweep_info.cltv_expiry - local_height;
    if (left > 0) {
      broadcast = false;
      remaining = left;
      logger().infof("waiting for {}: CLTV ({} > {}), prevout {}", name, local_height, sweep_info.cltv_expiry,
                     prevout);
    }
  }
  if (sweep_info.csv_delay) {
    // The relative delay counts from the confirmation of the transaction that holds the output,
    // hence the lookup by its txid. With a delay of 144 and 100 confirmations, 44 remain. Negative
    // counts are treated as 0.
    const int conf = std::max(get_tx_height(outpoint_txid(prevout)).conf.value_or(0), 0);
    const std::int64_t left = sweep_info.csv_delay - conf;
    if (left > 0) {
      broadcast = false;
      remaining = left;
      logger().infof("waiting for {}: CSV ({} >= {}), prevout: {}", name, conf, sweep_info.csv_delay, prevout);
    }
  }
  std::optional<PartialTransaction> built;
  // Built even when it has to wait, because the wallet is to hold the transaction meanwhile. No
  // generator and a generator without a result are treated alike.
  if (sweep_info.gen_tx) built = sweep_info.gen_tx();
  if (!built) {
    logger().infof("{} could not claim output: {}, dust", name, prevout);
    co_return;
  }
  Transaction tx = network_form(*built);
  // Labelled before it is sent or stored, so the wallet can show the name as soon as the
  // transaction appears.
  if (const auto txid = tx.txid()) lnworker_->set_wallet_label(*txid, name);
  if (broadcast) {
    co_await watcher_network()->try_broadcasting(std::move(tx), name);
    co_return;
  }
  bool added = false;
  try {
    added = lnworker_->add_future_tx(tx, static_cast<int>(remaining));
    if (!added) logger().infof("could not add future tx: {}. prevout: {} the wallet refused it", name, prevout);
  } catch (const std::exception& e) {
    logger().infof("could not add future tx: {}. prevout: {} {}", name, prevout, e.what());
  }
  // The wallet is notified only if it really took the transaction; a refusal or an exception has
  // been logged and the next pass tries again.
  if (added) {
    logger().infof("added future tx: {}. prevout: {}", name, prevout);
    lnworker_->wallet_updated();
  }
}
#pragma GCC diagnostic pop

// ---------------------------------------------------------------------------
// WatchTower

WatchTower::WatchTower(const SimpleConfig& config, std::shared_ptr<WatcherNetwork> network, std::string db_path)
    : LNWatcher(config, std::move(network), "lnwatcher.WatchTower"),
      sweepstore_(std::make_unique<SweepStore>(watcher_network()->event_loop(), std::move(db_path))) {
  // A channel is watched from its first sweep on, whoever hands it over.
  // The store's worker ends before this watcher does.
  sweepstore_->set_on_channel_added([this](const std::string& outpoint, const std::string& address) {
    // Runs within add_sweep_tx, which has yet to count the sweep it stored, so an error such as an
    // unusable address is logged here and not let out.
    try {
      if (!is_watching(address)) add_channel(outpoint, address);
    } catch (const std::exception& e) {
      logger().errorf("cannot watch channel {}: {}", outpoint, e.what());
    }
  });
}

WatchTower::WatchTower(Network& network)
    : WatchTower(network.config(), ln::watcher_network(network), watchtower_db_path(network.config())) {}

WatchTower::~WatchTower() = default;

std::string WatchTower::diagnostic_name() const { return "local_tower"; }

Awaitable<void> WatchTower::start_watching() {
  // Only channels with a stored row come back after a restart. Those merely asked about were held
  // in memory, and their clients must call get_ctn again.
  auto channels = co_await await_sql(sweepstore_->list_channels());
  std::shuffle(channels.begin(), channels.end(), std::mt19937_64(std::random_device{}()));
  for (const auto& [outpoint, address] : channels) add_channel(outpoint, address);
}

Awaitable<bool> WatchTower::do_breach_remedy(std::string funding_outpoint, std::shared_ptr<const Transaction> closing_tx,
                                             SpenderMap spenders) {
  (void)closing_tx;
  // Outputs already spent hold the watch until their spender is deeply mined, and unspent ones
  // while there are stored sweeps for them. An unspent output without a sweep does not prolong it,
  // since the tower has no means to claim it.
  bool keep_watching = false;
  for (const auto& [prevout, spender] : spenders) {
    if (spender) {
      keep_watching = keep_watching || !is_deeply_mined(spender);
      continue;
    }
    const std::vector<Transaction> sweeps = co_await await_sql(sweepstore_->get_sweep_tx(funding_outpoint, prevout));
    for (const Transaction& tx : sweeps) {
      co_await broadcast_or_log(funding_outpoint, tx);
      keep_watching = true;
    }
  }
  co_return keep_watching;
}

Awaitable<void> WatchTower::update_channel_state(std::string, std::string, TxMinedInfo, std::optional<std::string>,
                                                 TxMinedInfo, bool) {
  // The tower has no channel objects whose state could be updated, so the hook does nothing.
  co_return;
}

Awaitable<void> WatchTower::broadcast_or_log(std::string funding_outpoint, Transaction tx) {
  const std::string txid = tx.txid().value_or("");
  // Only a transaction not yet seen on the network is sent. One in the mempool or in a block has
  // another height, so repeated passes do not broadcast it again.
  if (get_tx_height(txid).height != TX_HEIGHT_LOCAL) co_return;
  // Logged as it is decided: a broadcast that is still under way when the
  // transaction shows up in the mempool was decided before.
  logger().debugf("broadcasting: txid={}, funding_outpoint={}", txid, funding_outpoint);
  std::string failure;
  try {
    co_await watcher_network()->broadcast_transaction(std::move(tx));
  } catch (...) {
    if (is_cancellation(std::current_exception())) throw;
    // The failure is kept as text and logged after the handler. It is not passed on, so the
    // remaining sweeps are still tried and the next pass sends this one again.
    failure = describe_exception(std::current_exception());
  }
  if (!failure.empty()) {
    logger().infof("broadcast failure: txid={}, funding_outpoint={}: {}", txid, funding_outpoint, failure);
  } else {
    logger().infof("broadcast success: txid={}, funding_outpoint={}", txid, funding_outpoint);
  }
}

// Also deletes what is stored for the channel, so that start_watching does not bring it back after
// a restart.
void WatchTower::unwatch_channel(const std::string& address, const std::string& outpoint) {
  LNWatcher::unwatch_channel(address, outpoint);
  // Failures are logged by the unawaited futures.
  sweepstore_->remove_sweep_tx(outpoint);
  // Comes after the sweeps: if only the first request is carried out, the channel is still listed
  // and can be cleaned up later, whereas the other order would leave sweeps that belong to no
  // listed channel.
  sweepstore_->remove_channel(outpoint);
}

// Blocks the calling thread until the store has answered. On the loop thread that would halt
// everything the loop runs, hence the assertion here and in the getters below.
std::int64_t WatchTower::get_ctn(const std::string& outpoint, const std::string& address) {
  assert_not_on_loop_thread(watcher_network()->event_loop(), "WatchTower.get_ctn");
  return sweepstore_->get_ctn(outpoint, address).get();
}

std::int64_t WatchTower::get_num_tx(const std::string& outpoint) {
  assert_not_on_loop_thread(watcher_network()->event_loop(), "WatchTower.get_num_tx");
  return sweepstore_->get_num_tx(outpoint).get();
}

std::set<std::string> WatchTower::list_sweep_tx() {
  assert_not_on_loop_thread(watcher_network()->event_loop(), "WatchTower.list_sweep_tx");
  return sweepstore_->list_sweep_tx().get();
}

std::vector<std::pair<std::string, std::string>> WatchTower::list_channels() {
  assert_not_on_loop_thread(watcher_network()->event_loop(), "WatchTower.list_channels");
  return sweepstore_->list_channels().get();
}

}  // namespace vantorel::ln
