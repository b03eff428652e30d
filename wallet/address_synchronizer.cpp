// Address history bookkeeping.
//
// The persistent tables live in the wallet database; this object keeps the
// in-memory indexes beside them (local history, unverified and future maps,
// balance cache) and applies the rules that keep them consistent.
//
// Lock order: `lock`, then `transaction_lock`, then the database's lock
// (taken inside every WalletDB call).  The balance cache and the network
// pointers have small mutexes of their own that are always innermost and
// never held across a call out of this file.
#include "wallet/address_synchronizer.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/asyncio.h"
#include "core/bitcoin.h"
#include "core/exceptions.h"
#include "wallet/wallet.h"

namespace vantorel {

namespace {

// Builds the "txid:index" text that keys the "txi" entries, the coin maps and the excluded-coins
// sets. Impl::scan writes the same form by hand into a reused buffer, so both places must change
// together or spent outputs would no longer be matched to their spenders.
std::string outpoint_text(const std::string& txid, std::uint32_t index) {
  std::string s;
  // Room for the colon and the ten digits of the largest 32-bit index, 4294967295, so the appends
  // below do not reallocate.
  s.reserve(txid.size() + 11);
  s += txid;
  s += ':';
  s += std::to_string(index);
  return s;
}

// The local height fixed for the current thread, per object.
thread_local std::unordered_map<const AddressSynchronizer*, int> t_local_height;

// Coroutine that keeps the job alive until its stop() has finished.
asio::awaitable<void> stop_job(std::shared_ptr<WalletNetworkJob> job) { co_await job->stop(); }

// The shared pointer that events carry for this object: a wallet's own, or
// that of any other owner that derives from
// std::enable_shared_from_this<AddressSynchronizer> (a chain watcher).
std::shared_ptr<AddressSynchronizer> event_self(AddressSynchronizer* self) {
  // weak_from_this().lock() gives null when no shared_ptr owns the object, for instance while it
  // is being constructed or when it lives on the stack. The search then goes on to the next kind
  // of owner and may end with nullptr, which add_verified_tx takes as "do not announce".
  if (auto* wallet = dynamic_cast<Abstract_Wallet*>(self)) {
    if (auto sp = wallet->weak_from_this().lock()) return sp;
  }
  if (auto* other = dynamic_cast<std::enable_shared_from_this<AddressSynchronizer>*>(self)) {
    if (auto sp = other->weak_from_this().lock()) return sp;
  }
  return nullptr;
}

// The default is a monotonic clock, so a change of the system time during a load cannot distort
// the logged duration.
template <typename Clock = std::chrono::steady_clock>
double seconds_since(typename Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

namespace {
// Text-keyed maps that can be searched with a string_view.
struct TextHash {
  using is_transparent = void;
  // The standard guarantees that a string and a string_view of the same text hash alike. Together
  // with std::equal_to<> and is_transparent this lets find() take a string_view without building a
  // temporary string.
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <typename T>
using TextMap = std::unordered_map<std::string, T, TextHash, std::equal_to<>>;
}  // namespace

// The methods here take no lock of their own: the caller holds the ones named beside each group.
// Public methods call one another while holding `lock` and `transaction_lock`, so the code relies
// on both being re-entrant.
struct AddressSynchronizer::Impl {
  // What one transaction does to one address: the address's "txo" and
  // "txi" entries of the transaction, mirrored from the database so that
  // queries need no database lookups.
  struct OutEntry {
    std::uint32_t n;
    std::int64_t value;
    bool is_coinbase;
  };
  struct InEntry {
    std::string outpoint;
    std::int64_t value;
  };
  struct AddrTx {
    std::vector<OutEntry> outs;
    std::vector<InEntry> ins;
    // Net effect on the address in satoshis: an output of 30000 together with a spent coin of
    // 100000 gives -70000.
    std::int64_t delta() const {
      std::int64_t d = 0;
      for (const auto& o : outs) d += o.value;
      for (const auto& i : ins) d -= i.value;
      return d;
    }
  };

  // Guarded by transaction_lock: the local history (address -> txid ->
  // entries) and the number of "txi" entries per txid.
  std::unordered_map<std::string, std::unordered_map<std::string, AddrTx>> history_local;
  // Kept beside history_local because an entry there covers one address only, while tx_fee and
  // spends_own_coins need the number of own inputs over all addresses. add_txi raises it once per
  // new outpoint; remove_transaction drops the whole count.
  std::unordered_map<std::string, std::int64_t> txi_count;

  // Guarded by lock: the verified table's records (mirrored) and the
  // in-memory maps.
  TextMap<TxMinedInfo> verified;
  // Txid to the height a server claims. A txid moves between this map and `verified` and is not
  // left in both: add_verified_tx and undo_verifications take it out of one as they put it into
  // the other.
  TextMap<int> unverified_tx;
  // Txid to a number of blocks. An entry may stay after the transaction is claimed or verified; it
  // is then hidden, because the height look-ups search the other two maps first.
  TextMap<int> future_tx;
  bool up_to_date = false;
  // The unverified transactions that are stored (what a server's claims
  // keep in the wallet file until they are proved).
  std::unordered_set<std::string> unproved_kept;
  // The claimed heights of those of them that have one, counted per
  // height, and how many of those heights are above 0: a count of the
  // provable ones that needs no look-up per transaction.  Every change to
  // either map for a txid goes between unindex_kept(txid) and
  // index_kept(txid).
  std::map<int, std::size_t> kept_heights;
  std::size_t kept_positive = 0;
  // Does nothing unless the txid is both stored and claimed, so callers may use it without
  // checking either.
  void index_kept(const std::string& txid) {
    if (!unproved_kept.count(txid)) return;
    auto it = unverified_tx.find(txid);
    if (it == unverified_tx.end()) return;
    ++kept_heights[it->second];
    if (it->second > 0) ++kept_positive;
  }
  // Must run while the old height is still in unverified_tx, as that height selects the counter to
  // lower. For a claim going from 0 to 800, this lowers the count at 0, and index_kept afterwards
  // raises the one at 800 and kept_positive. If the height changed first, the look-up below would
  // search for a counter that was not raised.
  void unindex_kept(const std::string& txid) {
    if (!unproved_kept.count(txid)) return;
    auto it = unverified_tx.find(txid);
    if (it == unverified_tx.end()) return;
    auto h = kept_heights.find(it->second);
    if (--h->second == 0) kept_heights.erase(h);
    if (it->second > 0) --kept_positive;
  }
  // The kept transactions with a claimed height in 1..local_height.
  std::size_t provable_kept(int local_height) const {
    std::size_t above = 0;
    // The floor of 0 keeps mempool claims out of `above`. With a negative local height they would
    // be counted there but not in kept_positive, and the unsigned subtraction could wrap.
    for (auto it = kept_heights.upper_bound(std::max(local_height, 0)); it != kept_heights.end(); ++it)
      above += it->second;
    return kept_positive - above;
  }
  // The three are cleared together; a counter left over would no longer match any txid and could
  // not be lowered again.
  void clear_kept() {
    unproved_kept.clear();
    kept_heights.clear();
    kept_positive = 0;
  }

  // The balance cache; its own mutex.  The generation counts invalidations,
  // so a result computed while the cache was dropped is not stored.
  mutable std::mutex cache_mu;
  mutable std::unordered_map<std::string, Balance> balance_cache;
  // Goes up on each invalidation, even of an address that is not cached, because a balance for it
  // may be in the middle of being computed.
  mutable std::uint64_t cache_generation = 0;

  // Network attachment; its own mutex.
  mutable std::mutex net_mu;
  std::shared_ptr<WalletNetwork> network;
  std::shared_ptr<HistorySynchronizerBase> synchronizer;
  std::shared_ptr<SPVVerifierBase> verifier;
  CallbackHandle blockchain_handle;

  // May be repeated for the same output: an entry with this index is overwritten rather than
  // doubled, so adding a stored transaction again does not count its value twice.
  void add_txo(const std::string& txid, const std::string& address, std::uint32_t n, std::int64_t value,
               bool is_coinbase) {
    AddrTx& e = history_local[address][txid];
    for (auto& o : e.outs) {
      if (o.n == n) {
        o.value = value;
        o.is_coinbase = is_coinbase;
        return;
      }
    }
    e.outs.push_back({n, value, is_coinbase});
  }
  // Repeatable like add_txo. Only a new outpoint raises txi_count, which keeps the count equal to
  // the number of distinct own inputs and comparable with the transaction's full input count.
  void add_txi(const std::string& txid, const std::string& address, const std::string& outpoint, std::int64_t value) {
    AddrTx& e = history_local[address][txid];
    for (auto& i : e.ins) {
      if (i.outpoint == outpoint) {
        i.value = value;
        return;
      }
    }
    e.ins.push_back({outpoint, value});
    ++txi_count[txid];
  }
  // An address left without transactions is dropped, so that a missing address and an empty
  // history mean the same to the queries. txi_count is not touched here: remove_transaction calls
  // this once per address and erases the count afterwards.
  void remove_tx(const std::string& address, const std::string& txid) {
    auto it = history_local.find(address);
    if (it == history_local.end()) return;
    it->second.erase(txid);
    if (it->second.empty()) history_local.erase(it);
  }
  // get_tx_height and get_txpos at once; under lock.
  TxMinedInfo mined(std::string_view txid, int local_height, TxPos& pos) const {
    TxMinedInfo out;
    out.conf = 0;
    if (auto it = verified.find(txid); it != verified.end()) {
      out = it->second;
      out.conf = std::max(local_height - out.height + 1, 0);
      pos = {out.height, out.txpos.value_or(-1)};
      return out;
    }
    pos = {1000000001, -1};
    if (auto it = unverified_tx.find(txid); it != unverified_tx.end()) {
      out.height = it->second;
      pos = {out.height > 0 ? out.height : 1000000000 - std::int64_t{out.height}, -1};
      return out;
    }
    if (auto it = future_tx.find(txid); it != future_tx.end()) {
      out.height = TX_HEIGHT_FUTURE;
      out.conf = -it->second;
      return out;
    }
    out.height = TX_HEIGHT_LOCAL;
    return out;
  }
  // Keeps unproved_kept in step for one transaction; under lock.
  void note_kept(const std::string& txid, WalletDB& db) {
    unindex_kept(txid);
    if (unverified_tx.count(txid) && is_stored(txid, db)) {
      unproved_kept.insert(txid);
    } else {
      unproved_kept.erase(txid);
    }
    index_kept(txid);
  }
  // How a query counts heights: a claimed height only once proved, unless
  // claims are trusted up to the local height.
  struct Counting {
    bool trust_claims = false;
    int local_height = 0;
  };
  // Looks only for the key in the "transactions" table; the transaction itself is not fetched.
  static bool is_stored(const std::string& txid, WalletDB& db) {
    const auto stored = db.get_dict("transactions");
    return stored && stored->contains(txid);
  }
  // Spends coins of the wallet: a transaction the wallet (or a cosigner)
  // signed, which stays when servers forget it; under transaction_lock.
  bool spends_own_coins(const std::string& txid) const {
    // "txi" entries are made only for outputs of the wallet's addresses, so one of them is enough
    // to show that an own coin is spent.
    auto it = txi_count.find(txid);
    return it != txi_count.end() && it->second > 0;
  }
  // Read once per query, so that all coins of the query are judged by the same local height and
  // the same trust setting.
  static Counting counting_of(const AddressSynchronizer& self) {
    return {self.trusts_unproved_heights(), self.get_local_height()};
  }
  // The height a transaction counts at for balances and coins; under lock.
  int counted_height(std::string_view txid, const Counting& counting) const {
    if (auto it = verified.find(txid); it != verified.end()) return it->second.height;
    if (auto it = unverified_tx.find(txid); it != unverified_tx.end()) {
      const int h = it->second;
      if (h > 0 && !(counting.trust_claims && h <= counting.local_height)) return TX_HEIGHT_UNCONFIRMED;
      return h;
    }
    if (future_tx.find(txid) != future_tx.end()) return TX_HEIGHT_FUTURE;
    return TX_HEIGHT_LOCAL;
  }
  // The height marker of a transaction (no confirmation count); under lock.
  int height_of(std::string_view txid) const {
    if (auto it = verified.find(txid); it != verified.end()) return it->second.height;
    if (auto it = unverified_tx.find(txid); it != unverified_tx.end()) return it->second;
    if (future_tx.find(txid) != future_tx.end()) return TX_HEIGHT_FUTURE;
    return TX_HEIGHT_LOCAL;
  }
  // One output of an address with its state; the pointers stay valid
  // while transaction_lock is held.
  struct Received {
    const std::string* txid;
    std::uint32_t n;
    int height;
    std::int64_t value;
    bool is_coinbase;
    std::optional<int> spent_height;
  };
  // Every output the address received, with the height of its spender,
  // both as counted; under both locks.
  void scan(const std::string& address, const Counting& counting, std::vector<Received>& out) const {
    out.clear();
    auto it = history_local.find(address);
    if (it == history_local.end()) return;
    std::unordered_map<std::string_view, int> spent;
    std::vector<int> heights;
    // Heights are stored by position. This works because both loops walk the same unmodified map
    // and therefore meet the transactions in the same order.
    heights.reserve(it->second.size());
    for (const auto& [txid, e] : it->second) {
      const int h = counted_height(txid, counting);
      heights.push_back(h);
      // The keys are views into the outpoint strings of the history, which stays unchanged while
      // the caller holds transaction_lock.
      for (const auto& i : e.ins) spent[i.outpoint] = h;
    }
    std::string key;
    std::size_t k = 0;
    for (const auto& [txid, e] : it->second) {
      const int h = heights[k++];
      for (const auto& o : e.outs) {
        Received r{&txid, o.n, h, o.value, o.is_coinbase, std::nullopt};
        // An address that has spent nothing skips building a key for each output.
        if (!spent.empty()) {
          key.assign(txid);
          key += ':';
          key += std::to_string(o.n);
          if (auto sp = spent.find(key); sp != spent.end()) r.spent_height = sp->second;
        }
        out.push_back(r);
      }
    }
  }
  // The fee rules of get_tx_fee; `fees`: the "tx_fees" table, to read each
  // record with one look-up.
  std::optional<std::int64_t> tx_fee(const AddressSynchronizer& self, const std::string& txid, bool confirmed,
                                     const StoredDict* fees = nullptr) const;
  // Returns null when the address or the transaction is unknown. The pointer refers into
  // history_local and ends with the entry, so it is used only under transaction_lock.
  const AddrTx* entry(const std::string& address, const std::string& txid) const {
    auto it = history_local.find(address);
    if (it == history_local.end()) return nullptr;
    auto jt = it->second.find(txid);
    return jt == it->second.end() ? nullptr : &jt->second;
  }
};

// Sets up empty indexes only; load_and_cleanup fills them from the database.
AddressSynchronizer::AddressSynchronizer(std::shared_ptr<WalletDB> db, std::string module_and_class, char shortcut)
    : Logger(std::move(module_and_class), shortcut), db_(std::move(db)), impl_(std::make_unique<Impl>()) {
  if (!db_) throw std::invalid_argument("AddressSynchronizer: no database");
}

AddressSynchronizer::~AddressSynchronizer() {
  // No callback may reach a half-destroyed object.
  impl_->blockchain_handle.reset();
}

// ---------------------------------------------------------------------------
// Lifecycle

void AddressSynchronizer::load_and_cleanup() {
  std::lock_guard g1(lock);
  std::lock_guard g2(transaction_lock);
  auto start = std::chrono::steady_clock::now();
  impl_->history_local.clear();
  impl_->txi_count.clear();
  // Every txid with a "txi" or a "txo" entry, once each, in text order.
  std::vector<std::string> txids;
  for (auto& txid : db_->list_txi()) {
    for (const auto& addr : db_->get_txi_addresses(txid))
      for (const auto& [outpoint, value] : db_->get_txi_addr(txid, addr)) impl_->add_txi(txid, addr, outpoint, value);
    txids.push_back(std::move(txid));
  }
  for (auto& txid : db_->list_txo()) {
    for (const auto& addr : db_->get_txo_addresses(txid))
      for (const auto& [n, entry] : db_->get_txo_addr(txid, addr))
        impl_->add_txo(txid, addr, n, entry.first, entry.second);
    txids.push_back(std::move(txid));
  }
  // A transaction with both own inputs and own outputs was collected twice, and the clean-up below
  // should visit it once.
  std::sort(txids.begin(), txids.end());
  txids.erase(std::unique(txids.begin(), txids.end()), txids.end());
  // Has to be filled before the claims are loaded: add_unverified_tx looks here to leave proved
  // transactions alone, and with an empty map it would list them all as unverified.
  impl_->verified.clear();
  for (const auto& txid : db_->list_verified_tx())
    if (auto info = db_->get_verified_tx(txid)) impl_->verified.emplace(txid, *info);
  logger().debugf("load_local_history: took {:.4f} seconds", seconds_since(start));

  start = std::chrono::steady_clock::now();
  // Done before the claims are read, so that an address dropped here adds nothing to the
  // unverified map.
  for (const auto& addr : db_->get_history()) {
    if (!is_mine(addr)) {
      logger().info("removing address from history: " + addr);
      db_->remove_addr_history(addr);
    }
  }
  logger().debugf("check_history: took {:.4f} seconds", seconds_since(start));

  for (const auto& addr : db_->get_history())
    for (const auto& [txid, height] : db_->get_addr_history(addr)) add_unverified_tx(txid, height);

  // Drops entries whose transaction is neither stored nor claimed by a server. It needs the claims
  // loaded above: before that, a transaction that is listed but not yet fetched would look local
  // and lose its records.
  for (const auto& txid : txids) {
    if (get_tx_height(txid).height == TX_HEIGHT_LOCAL && !db_->get_transaction(txid)) remove_transaction(txid);
  }
  clear_balance_cache();
}

void AddressSynchronizer::start_network(std::shared_ptr<WalletNetwork> network) {
  // The jobs are made and recorded under one lock: a job that starts at once
  // and creates addresses (synchronize) must already find itself here, or
  // the new addresses would never be subscribed.
  std::lock_guard g(impl_->net_mu);
  // A null network means working offline: no jobs are made, and get_local_height falls back to the
  // stored height.
  impl_->network = network;
  if (!network) return;
  impl_->synchronizer = network->make_synchronizer(*this);
  impl_->verifier = network->make_verifier(*this);
  // The callback holds a plain `this`, so the handle must be released before the object ends;
  // stop() and the destructor both do so.
  impl_->blockchain_handle = register_callback(
      {"blockchain_updated"}, [this](const std::string&, const EventArgs&) { on_blockchain_updated(); });
}

// Takes the jobs out under net_mu but stops them after releasing it, since a job that is finishing
// may call network() or synchronizer() and would otherwise block. The network pointer stays set,
// so the height saved at the end still comes from it.
void AddressSynchronizer::stop() {
  std::shared_ptr<WalletNetwork> network;
  std::shared_ptr<HistorySynchronizerBase> sync;
  std::shared_ptr<SPVVerifierBase> verifier;
  CallbackHandle handle;
  {
    std::lock_guard g(impl_->net_mu);
    network = impl_->network;
    // Offline there is nothing to stop, and the stored height is left as it was.
    if (!network) return;
    sync = std::move(impl_->synchronizer);
    verifier = std::move(impl_->verifier);
    handle = std::move(impl_->blockchain_handle);
    impl_->synchronizer.reset();
    impl_->verifier.reset();
  }
  EventLoop& loop = network->event_loop();
  // The jobs refer to this object: off the loop, wait until their tasks
  // have ended, so that the caller may destroy it afterwards.
  if (!loop.is_loop_thread() && loop.is_running()) {
    // The parameters are taken by value, so the coroutine's frame owns both jobs until their
    // stop() has returned.
    auto stop_both = [](std::shared_ptr<HistorySynchronizerBase> s,
                        std::shared_ptr<SPVVerifierBase> v) -> asio::awaitable<void> {
      if (s) co_await s->stop();
      if (v) co_await v->stop();
    };
    try {
      // Blocks until both have stopped. On the loop's own thread this would wait for work that
      // only the same thread can do, which is why that case takes the other branch.
      run_sync(loop, stop_both(sync, verifier));
    } catch (const std::exception& e) {
      // A failure is only logged, so that the callback is still released and the height still
      // saved.
      logger().warning(std::string("stopping the wallet jobs failed: ") + e.what());
    }
  } else {
    // Nobody waits here: the jobs finish later on the loop, each kept alive by the pointer that
    // stop_job holds.
    if (sync) spawn_detached(loop, stop_job(sync));
    if (verifier) spawn_detached(loop, stop_job(verifier));
  }
  handle.reset();
  // get_local_height reads this value when no network is attached.
  db_->put("stored_height", get_local_height());
}

// Returns a copy of the pointer, so the caller uses the object after net_mu has been released and
// keeps it alive meanwhile. synchronizer() and verifier() follow the same pattern; all three may
// return null.
std::shared_ptr<WalletNetwork> AddressSynchronizer::network() const {
  std::lock_guard g(impl_->net_mu);
  return impl_->network;
}

std::shared_ptr<HistorySynchronizerBase> AddressSynchronizer::synchronizer() const {
  std::lock_guard g(impl_->net_mu);
  return impl_->synchronizer;
}

std::shared_ptr<SPVVerifierBase> AddressSynchronizer::verifier() const {
  std::lock_guard g(impl_->net_mu);
  return impl_->verifier;
}

// ---------------------------------------------------------------------------
// The history synchroniser's side

std::vector<std::string> AddressSynchronizer::get_addresses() const { return db_->get_history(); }

// Replaces the server history of one address. Local (txid, height) pairs that the server no longer
// reports lose their claim and proof, the new claims are entered, stored transactions are linked
// again, and transactions missing from the new list are dropped if nothing else keeps them.
void AddressSynchronizer::receive_history_callback(const std::string& address,
                                                   const std::vector<std::pair<std::string, int>>& history,
                                                   const std::map<std::string, std::int64_t>& fees) {
  std::vector<std::string> forget;
  // Listed by the server's previous history of the address, not by this one.
  std::vector<std::string> unlisted;
  {
    std::lock_guard g(lock);
    const std::set<std::pair<std::string, int>> reported(history.begin(), history.end());
    for (const auto& item : get_address_history(address)) {
      // Height and txid must both match. A transaction proved at 800 and now reported at 801 is
      // cleared here and entered below as unverified at 801; add_unverified_tx alone would have
      // kept the old proof, because it ignores a new positive height for a verified txid.
      if (reported.count(item)) continue;
      impl_->unindex_kept(item.first);
      impl_->unverified_tx.erase(item.first);
      impl_->unproved_kept.erase(item.first);
      impl_->verified.erase(item.first);
      db_->remove_verified_tx(item.first);
      invalidate_balance_cache_of_tx(item.first);
      forget.push_back(item.first);
    }
    std::unordered_set<std::string_view> reported_ids;
    for (const auto& item : history) reported_ids.insert(item.first);
    // Compares txids only, so a mere change of height does not make a transaction unlisted. The
    // previous history has to be read before the next statement overwrites it.
    for (auto& item : db_->get_addr_history(address))
      if (!reported_ids.count(item.first)) unlisted.push_back(std::move(item.first));
    db_->set_addr_history(address, history);
  }
  // Called after `lock` is released. The verifier has to forget these proofs too, because the
  // wallet's records of them are gone.
  if (auto v = verifier())
    for (const auto& txid : forget) v->remove_spv_proof_for_tx(txid);

  for (const auto& [txid, height] : history) {
    // The claim goes in before the transaction, since add_transaction settles conflicts by the
    // height it finds.
    add_unverified_tx(txid, height);
    // A transaction may have been stored before this address belonged to the wallet. Adding it
    // again creates the missing entries for the address, and existing entries are not doubled.
    if (auto tx = db_->get_transaction(txid)) add_transaction(*tx, /*allow_unrelated=*/true);
  }
  for (const auto& [txid, fee] : fees) db_->add_tx_fee_from_server(txid, fee);
  // Comes last, when the new history is in the database and counts among the lists that are
  // checked.
  if (!unlisted.empty()) drop_unlisted_txs(unlisted);
}

// Removes transactions that one address's server history has lost, unless another address still
// lists them or the wallet's own spending depends on them.
void AddressSynchronizer::drop_unlisted_txs(const std::vector<std::string>& txids) {
  std::vector<std::string> forget;
  {
    std::lock_guard g1(lock);
    std::lock_guard g2(transaction_lock);
    // Every txid that some server history still lists.
    std::unordered_set<std::string> listed;
    // All addresses are read, because a payment between two of them can be missing from one
    // history and still stand in the other.
    for (const auto& addr : db_->get_history())
      for (auto& item : db_->get_addr_history(addr)) listed.insert(std::move(item.first));
    for (const auto& txid : txids) {
      if (listed.count(txid)) continue;
      // A txid already removed in this loop as a dependent of an earlier one also comes through
      // here; it has no claim left, so nothing more happens to it.
      if (!Impl::is_stored(txid, *db_)) {
        // Never fetched: only its claim goes.
        impl_->unindex_kept(txid);
        if (impl_->unverified_tx.erase(txid)) forget.push_back(txid);
        impl_->index_kept(txid);
        continue;
      }
      // The wallet's own transactions stay, as local ones.
      if (is_or_feeds_own_tx(txid)) continue;
      logger().info("no server lists tx any more: " + txid);
      remove_with_dependents(txid);
      forget.push_back(txid);
    }
  }
  if (auto v = verifier())
    for (const auto& txid : forget) v->remove_spv_proof_for_tx(txid);
}

// Looks at all descendants as well: removing a transaction takes them along, so an unrelated
// parent has to stay when an own payment is built on it.
bool AddressSynchronizer::is_or_feeds_own_tx(const std::string& txid) const {
  std::lock_guard g(transaction_lock);
  if (impl_->spends_own_coins(txid)) return true;
  for (const auto& child : get_depending_transactions(txid))
    if (impl_->spends_own_coins(child)) return true;
  return false;
}

// get_depending_transactions already returns descendants of any depth, so one loop is enough.
// Callers first check is_or_feeds_own_tx; this function does not.
void AddressSynchronizer::remove_with_dependents(const std::string& txid) {
  std::lock_guard g1(lock);
  std::lock_guard g2(transaction_lock);
  // Those that spend it (none of them the wallet's own) cannot stand
  // without it.
  for (const auto& child : get_depending_transactions(txid)) remove_transaction(child);
  remove_transaction(txid);
}

// The claim is recorded first. Without it the transaction would count as local in add_transaction
// and lose to any conflicting one in the mempool.
void AddressSynchronizer::receive_tx_callback(const std::string& txid, const Transaction& tx, int height) {
  add_unverified_tx(txid, height);
  add_transaction(tx, /*allow_unrelated=*/true);
}

// The notification goes out on each call, after `lock` is released; only the log line depends on a
// real change.
void AddressSynchronizer::set_up_to_date(bool up_to_date) {
  bool changed = false;
  {
    std::lock_guard g(lock);
    changed = impl_->up_to_date != up_to_date;
    impl_->up_to_date = up_to_date;
  }
  if (auto net = network()) net->notify("status");
  if (changed) logger().info(std::string("set_up_to_date: ") + (up_to_date ? "True" : "False"));
}

bool AddressSynchronizer::is_up_to_date() const {
  std::lock_guard g(lock);
  return impl_->up_to_date;
}

// Storing the empty history is what makes the address count as the wallet's, since is_mine tests
// for its presence there. An address that already has a history keeps it and is only handed to the
// synchroniser again.
void AddressSynchronizer::add_address(const std::string& address) {
  const bool fresh = db_->get_addr_history(address).empty();
  if (fresh) db_->set_addr_history(address, {});
  // Handed to the synchroniser first: from then on it counts the address as
  // waiting, so no round of it can set the flag back before the history is
  // in.
  if (auto sync = synchronizer()) sync->add(address);
  if (fresh) set_up_to_date(false);
}

// ---------------------------------------------------------------------------
// The SPV verifier's side

std::map<std::string, int> AddressSynchronizer::get_unverified_txs() const {
  std::lock_guard g(lock);
  return {impl_->unverified_tx.begin(), impl_->unverified_tx.end()};
}

void AddressSynchronizer::remove_unverified_tx(const std::string& txid, int height) {
  {
    std::lock_guard g(lock);
    auto it = impl_->unverified_tx.find(txid);
    // The claim may have changed since the caller read it. If it now names another height, the
    // caller's finding was about the old one and the new claim stays.
    if (it == impl_->unverified_tx.end() || it->second != height) return;
    impl_->unindex_kept(txid);
    impl_->unverified_tx.erase(it);
    impl_->unproved_kept.erase(txid);
  }
  invalidate_balance_cache_of_tx(txid);
}

// Returns true when the claim has been removed, together with the transaction if that was stored.
// It returns false when the claim is gone or names another height, and when the transaction
// belongs to the wallet's own spending; in those cases nothing changes.
bool AddressSynchronizer::drop_unproved_tx(const std::string& txid, int height) {
  {
    std::lock_guard g1(lock);
    std::lock_guard g2(transaction_lock);
    auto it = impl_->unverified_tx.find(txid);
    if (it == impl_->unverified_tx.end() || it->second != height) return false;
    if (!Impl::is_stored(txid, *db_)) {
      impl_->unindex_kept(txid);
      impl_->unverified_tx.erase(it);
      impl_->unproved_kept.erase(txid);
      return true;
    }
    // Checked before anything is altered, so an own transaction keeps both its entry and its
    // claim.
    if (is_or_feeds_own_tx(txid)) return false;
    logger().info(fmt::format("dropping unproved tx {} claimed at height {}", txid, height));
    remove_with_dependents(txid);
  }
  return true;
}

// Both numbers are read under one lock and so describe the same moment. `kept` includes mempool
// claims, while `provable` covers heights from 1 to local_height.
UnprovedTxs AddressSynchronizer::count_unproved_txs(int local_height) const {
  std::lock_guard g(lock);
  UnprovedTxs out;
  out.kept = impl_->unproved_kept.size();
  out.provable = impl_->provable_kept(local_height);
  return out;
}

// Moves a transaction from claimed to proved, in the database and in the mirror. The claim need
// not exist: unindexing and erasing an absent txid do nothing.
void AddressSynchronizer::add_verified_tx(const std::string& txid, const TxMinedInfo& info) {
  TxMinedInfo now;
  {
    std::lock_guard g(lock);
    impl_->unindex_kept(txid);
    impl_->unverified_tx.erase(txid);
    impl_->unproved_kept.erase(txid);
    db_->add_verified_tx(txid, info);
    impl_->verified[txid] = info;
    // Read under the same lock, so the announced record carries the confirmation count that
    // belongs to this proof.
    now = get_tx_height(txid);
  }
  // Proved: it counts as confirmed from now on.
  invalidate_balance_cache_of_tx(txid);
  // Nothing to deliver without listeners (and no event loop is needed then).
  if (callback_mgr().callback_count("verified") == 0) return;
  auto self = event_self(this);
  if (!self) {
    logger().debug("not announcing verified tx: object is not shared");
    return;
  }
  // The event holds a shared pointer to this object and its own copy of the record, so both
  // outlive this call if a listener runs later.
  trigger_callback("verified", std::move(self), txid, std::make_shared<const TxMinedInfo>(now));
}

// After a change of chain, turns proofs above above_height back into claims where the block at
// that height is no longer the one they were made for. With above_height 799, a proof at 800 stays
// if the header hash still matches and otherwise becomes a claim of 800. The undone txids are
// returned.
std::set<std::string> AddressSynchronizer::undo_verifications(const HeaderChainView& chain, int above_height) {
  std::set<std::string> undone;
  std::lock_guard g(lock);
  for (auto it = impl_->verified.begin(); it != impl_->verified.end();) {
    const std::string& txid = it->first;
    const TxMinedInfo& info = it->second;
    if (info.height <= above_height) {
      ++it;
      continue;
    }
    auto header_hash = chain.header_hash_at(info.height);
    // If either hash is missing the proof cannot be confirmed, and it is undone like one that
    // differs.
    if (header_hash && info.header_hash && *header_hash == *info.header_hash) {
      ++it;
      continue;
    }
    db_->remove_verified_tx(txid);
    impl_->unindex_kept(txid);
    impl_->unverified_tx[txid] = info.height;
    impl_->index_kept(txid);
    // `txid` and `info` refer into the element that the next statement erases, so all uses of them
    // have to come before it.
    undone.insert(txid);
    it = impl_->verified.erase(it);
  }
  // A proved transaction was not counted as kept, so note_kept decides now whether it is stored
  // and has to be. This runs after the loop, when `verified` has its final content.
  for (const auto& txid : undone) {
    impl_->note_kept(txid, *db_);
    invalidate_balance_cache_of_tx(txid);
  }
  return undone;
}

// Enters or updates a server's claim. For a proved transaction a positive height is ignored, so a
// repeated report does not throw the proof away; only a mempool height takes it back. Undoing
// proofs after a chain change is left to undo_verifications.
void AddressSynchronizer::add_unverified_tx(const std::string& txid, int height) {
  bool forget = false;
  bool changed = false;
  {
    std::lock_guard g(lock);
    if (impl_->verified.count(txid)) {
      if (height == TX_HEIGHT_UNCONFIRMED || height == TX_HEIGHT_UNCONF_PARENT) {
        // Back in the mempool: unverified again at the reported height.
        impl_->verified.erase(txid);
        db_->remove_verified_tx(txid);
        impl_->unindex_kept(txid);
        impl_->unverified_tx[txid] = height;
        impl_->index_kept(txid);
        forget = true;
        changed = true;
      }
    } else {
      impl_->unindex_kept(txid);
      // try_emplace leaves an existing height in place, which allows the comparison on the next
      // line before the new one is written.
      auto [it, added] = impl_->unverified_tx.try_emplace(txid, height);
      changed = added || it->second != height;
      it->second = height;
      impl_->index_kept(txid);
    }
    // Skipped for a repeated claim, which saves the database look-up and, below, keeps the cached
    // balances.
    if (changed) impl_->note_kept(txid, *db_);
  }
  if (changed) invalidate_balance_cache_of_tx(txid);
  if (forget)
    if (auto v = verifier()) v->remove_spv_proof_for_tx(txid);
}

// ---------------------------------------------------------------------------
// Transactions

bool AddressSynchronizer::add_transaction(const Transaction& tx, bool allow_unrelated) {
  const std::optional<std::string> txid_opt = tx.txid();
  if (!txid_opt) throw VantorelError("cannot add tx without txid to wallet history");
  const std::string& txid = *txid_opt;

  std::lock_guard g1(lock);
  std::lock_guard g2(transaction_lock);
  // Taken before the conflicts are examined: it ranks this transaction against the others as
  // mined, in the mempool or local.
  const int tx_height = get_tx_height(txid).height;
  const auto inputs = tx.inputs();
  const auto outputs = tx.outputs();
  const bool is_coinbase = inputs.size() > 0 && inputs[0].is_coinbase_input();

  // This check throws before anything is written, so an unrelated transaction leaves no trace.
  if (!allow_unrelated) {
    bool related = false;
    for (const TxInput& txin : inputs) {
      if (is_mine(get_txin_address(txin))) {
        related = true;
        break;
      }
    }
    if (!related) {
      for (const TxOutput& txo : outputs) {
        if (is_mine(get_txout_address(txo))) {
          related = true;
          break;
        }
      }
    }
    if (!related) throw UnrelatedTransactionException();
  }

  // Transactions that spend one of the same coins; the transaction itself, if already stored, is
  // not among them.
  const std::set<std::string> conflicts = get_conflicting_transactions(txid, tx);
  if (!conflicts.empty()) {
    // All conflicts are examined before the first removal, so a refusal leaves the wallet
    // untouched. When none of these rules applies the newcomer wins: a mempool transaction
    // replaces another mempool one, and a mined one replaces whatever conflicts with it.
    for (const auto& other : conflicts) {
      const int other_height = get_tx_height(other).height;
      if (other_height > 0 && tx_height <= 0) return false;  // a confirmed one stays
      if ((other_height == TX_HEIGHT_UNCONFIRMED || other_height == TX_HEIGHT_UNCONF_PARENT) &&
          tx_height == TX_HEIGHT_LOCAL)
        return false;  // a mempool one beats a local one
    }
    // Descendants spend outputs that disappear with the conflicting transaction, so they go as
    // well. A set is used because two conflicts may share a descendant.
    std::set<std::string> to_remove;
    for (const auto& other : conflicts) {
      to_remove.insert(other);
      for (auto& child : get_depending_transactions(other)) to_remove.insert(std::move(child));
    }
    for (const auto& other : to_remove) remove_transaction(other);
  }

  // Inputs: what this transaction spends.
  for (const TxInput& txin : inputs) {
    if (txin.is_coinbase_input()) continue;
    const std::string prev = txin.prevout.txid_hex();
    const std::uint32_t n = txin.prevout.out_idx;
    // Recorded for foreign coins too. This is how later conflicts are found, and how a parent that
    // arrives after its child learns who spends it.
    db_->set_spent_outpoint(prev, n, txid);
    const auto addr = get_txin_address(txin);
    if (!addr || !is_mine(addr)) continue;
    const Impl::AddrTx* prev_entry = impl_->entry(*addr, prev);
    // The parent is not known yet, so the value of the coin is unknown. The "txi" entry is made
    // when the parent is added, in the loop over the outputs.
    if (!prev_entry) continue;
    const auto it = std::find_if(prev_entry->outs.begin(), prev_entry->outs.end(),
                                 [n](const Impl::OutEntry& o) { return o.n == n; });
    if (it == prev_entry->outs.end()) continue;
    const std::int64_t value = it->value;
    const std::string outpoint = outpoint_text(prev, n);
    db_->add_txi_addr(txid, *addr, outpoint, value);
    impl_->add_txi(txid, *addr, outpoint, value);
    invalidate_balance_cache(*addr);
  }

  // Outputs: what it creates.
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const TxOutput& txo = outputs[i];
    const auto n = static_cast<std::uint32_t>(i);
    const std::int64_t value = txo.value.sats();
    const std::string sh = script_to_scripthash(ByteSpan(txo.scriptpubkey));
    TxOutpoint prevout = TxOutpoint::from_str(outpoint_text(txid, n));
    // Recorded for all outputs, own or not; remove_transaction deletes the same set.
    db_->add_prevout_by_scripthash(sh, prevout, value);
    const auto addr = get_txout_address(txo);
    if (!addr || !is_mine(addr)) continue;
    db_->add_txo_addr(txid, *addr, n, value, is_coinbase);
    impl_->add_txo(txid, *addr, n, value, is_coinbase);
    invalidate_balance_cache(*addr);
    // A child that arrived before this transaction.
    if (auto child = db_->get_spent_outpoint(txid, n)) {
      const std::string outpoint = outpoint_text(txid, n);
      db_->add_txi_addr(*child, *addr, outpoint, value);
      impl_->add_txi(*child, *addr, outpoint, value);
    }
  }

  db_->add_transaction(txid, tx);
  // tx_fee compares this number with the own inputs to see whether the fee can be worked out from
  // the wallet's data.
  db_->add_num_inputs_to_tx(txid, static_cast<std::int64_t>(inputs.size()));
  // Only now does the transaction exist in the database, and note_kept counts nothing that is not
  // stored.
  impl_->note_kept(txid, *db_);
  return true;
}

// Undoes add_transaction for one txid in the database and the mirrors. Descendants are not
// touched, so callers that want them gone collect them separately. The records of who spends this
// transaction's outputs remain, and link a surviving child again if the transaction comes back.
void AddressSynchronizer::remove_transaction(const std::string& txid) {
  std::lock_guard g1(lock);
  std::lock_guard g2(transaction_lock);
  logger().info("removing tx from history " + txid);
  const std::shared_ptr<Transaction> tx = db_->remove_transaction(txid);
  if (tx) {
    for (const TxInput& txin : tx->inputs()) {
      if (txin.is_coinbase_input()) continue;
      const std::string prev = txin.prevout.txid_hex();
      const auto spender = db_->get_spent_outpoint(prev, txin.prevout.out_idx);
      // Only links that still name this transaction are removed; the coin may have been recorded
      // for another spender.
      if (spender && *spender == txid) db_->remove_spent_outpoint(prev, txin.prevout.out_idx);
    }
  } else {
    // Without the transaction its inputs are unknown, so the whole table of spent coins is
    // searched for links to it.
    for (const auto& [prev, index] : db_->list_spent_outpoints()) {
      const auto spender = db_->get_spent_outpoint(prev, index);
      if (spender && *spender == txid) db_->remove_spent_outpoint(prev, index);
    }
  }
  // The address lists come from the "txi" and "txo" tables, so this has to happen before those are
  // deleted below.
  for (const auto& addr : db_->get_txi_addresses(txid)) {
    impl_->remove_tx(addr, txid);
    invalidate_balance_cache(addr);
  }
  for (const auto& addr : db_->get_txo_addresses(txid)) {
    impl_->remove_tx(addr, txid);
    invalidate_balance_cache(addr);
  }
  impl_->txi_count.erase(txid);
  db_->remove_txi(txid);
  db_->remove_txo(txid);
  db_->remove_tx_fee(txid);
  db_->remove_verified_tx(txid);
  impl_->verified.erase(txid);
  // Before the erasures, as the counters are found through the old height.
  impl_->unindex_kept(txid);
  impl_->unverified_tx.erase(txid);
  impl_->unproved_kept.erase(txid);
  impl_->future_tx.erase(txid);
  // Without the stored transaction the scripts of its outputs are unknown, and this step is
  // skipped.
  if (tx) {
    const auto outputs = tx->outputs();
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      const TxOutput& txo = outputs[i];
      const std::string sh = script_to_scripthash(ByteSpan(txo.scriptpubkey));
      db_->remove_prevout_by_scripthash(sh, TxOutpoint::from_str(outpoint_text(txid, static_cast<std::uint32_t>(i))),
                                        txo.value.sats());
    }
  }
}

// `lock` is held over both steps, so no reader that takes it sees the transaction as plain local
// in between. The count is reported as negative confirmations: 3 blocks appear as conf -3, and
// only while no claim or proof exists for the txid.
bool AddressSynchronizer::add_future_tx(const Transaction& tx, int num_blocks) {
  if (num_blocks <= 0) throw std::invalid_argument("add_future_tx: num_blocks must be positive");
  std::lock_guard g(lock);
  const bool added = add_transaction(tx);
  // The txid is present here, because add_transaction throws without one.
  if (added) impl_->future_tx[*tx.txid()] = num_blocks;
  return added;
}

// Finds the recorded spenders of this transaction's inputs. include_self decides whether the
// transaction itself, when it is already stored, is part of the result.
std::set<std::string> AddressSynchronizer::get_conflicting_transactions(const std::string& txid, const Transaction& tx,
                                                                        bool include_self) const {
  std::lock_guard g(transaction_lock);
  std::set<std::string> conflicts;
  for (const TxInput& txin : tx.inputs()) {
    if (txin.is_coinbase_input()) continue;
    auto spender = db_->get_spent_outpoint(txin.prevout.txid_hex(), txin.prevout.out_idx);
    if (!spender) continue;
    // Links are written only by add_transaction, which stores the spender under the same lock, so
    // a link without a stored transaction means inconsistent tables.
    if (!db_->get_transaction(*spender)) throw std::logic_error("spending tx not in wallet db");
    conflicts.insert(std::move(*spender));
  }
  if (conflicts.count(txid)) {
    // If the transaction is already stored it holds its own inputs, so a second spender would mean
    // that two conflicting transactions got in.
    if (conflicts.size() > 1) throw AddTransactionException("Found conflicting transactions already in wallet history.");
    if (!include_self) conflicts.erase(txid);
  }
  return conflicts;
}

// Follows the spent-coin links down through all generations and returns the descendants without
// txid itself. Foreign outputs are followed too, since their spenders are also recorded.
std::set<std::string> AddressSynchronizer::get_depending_transactions(const std::string& txid) const {
  std::lock_guard g(transaction_lock);
  std::set<std::string> children;
  std::vector<std::string> todo{txid};
  while (!todo.empty()) {
    const std::string parent = std::move(todo.back());
    todo.pop_back();
    for (const auto& index : db_->get_spent_outpoints(parent)) {
      auto child = db_->get_spent_outpoint(parent, index);
      // insert() reports whether the child is new, so a descendant reached by two paths is
      // expanded once and the loop ends.
      if (child && *child != txid && children.insert(*child).second) todo.push_back(*child);
    }
  }
  return children;
}

// Tables, mirrors and cached balances go together under both locks; a mirror left behind would
// report transactions the database no longer has.
void AddressSynchronizer::clear_history() {
  std::lock_guard g1(lock);
  std::lock_guard g2(transaction_lock);
  db_->clear_history();
  impl_->history_local.clear();
  impl_->txi_count.clear();
  impl_->verified.clear();
  impl_->unverified_tx.clear();
  impl_->clear_kept();
  impl_->future_tx.clear();
  clear_balance_cache();
}

// ---------------------------------------------------------------------------
// Queries

bool AddressSynchronizer::is_mine(const std::optional<std::string>& address) const {
  // An absent address is not the wallet's, so callers can pass the result of an address look-up
  // straight in. Otherwise ownership means having an entry in the history table, even an empty
  // one.
  return address && db_->is_addr_in_history(*address);
}

// Built from the local entries, not from the server's list, so it includes local transactions. The
// heights are claims as reported, and the order is unspecified.
std::vector<std::pair<std::string, int>> AddressSynchronizer::get_address_history(const std::string& address) const {
  std::lock_guard g1(lock);
  std::lock_guard g2(transaction_lock);
  std::vector<std::pair<std::string, int>> out;
  auto it = impl_->history_local.find(address);
  if (it == impl_->history_local.end()) return out;
  out.reserve(it->second.size());
  for (const auto& [txid, entry] : it->second) out.emplace_back(txid, impl_->height_of(txid));
  return out;
}

std::size_t AddressSynchronizer::get_address_history_len(const std::string& address) const {
  std::lock_guard g(transaction_lock);
  auto it = impl_->history_local.find(address);
  return it == impl_->history_local.end() ? 0 : it->second.size();
}

// Tries the input's own data first, then the recorded own outputs, then the full previous
// transaction. The last step can find foreign addresses; without a stored parent the result is
// empty.
std::optional<std::string> AddressSynchronizer::get_txin_address(const TxInput& txin) const {
  if (auto own = txin.address()) return own;
  if (txin.is_coinbase_input()) return std::nullopt;
  const std::string prev = txin.prevout.txid_hex();
  const std::uint32_t n = txin.prevout.out_idx;
  {
    std::lock_guard g(transaction_lock);
    for (const auto& addr : db_->get_txo_addresses(prev)) {
      const Impl::AddrTx* e = impl_->entry(addr, prev);
      if (e && std::any_of(e->outs.begin(), e->outs.end(), [n](const Impl::OutEntry& o) { return o.n == n; }))
        return addr;
    }
  }
  if (auto prev_tx = db_->get_transaction(prev)) {
    const auto outputs = prev_tx->outputs();
    // The index comes from the spending transaction and may lie beyond the parent's outputs.
    if (n < outputs.size()) return outputs[n].address();
  }
  return std::nullopt;
}

// Follows the same sequence as get_txin_address. A caller that already knows the address passes it
// in and saves the look-up.
std::optional<std::int64_t> AddressSynchronizer::get_txin_value(const TxInput& txin,
                                                                std::optional<std::string> address) const {
  if (auto own = txin.value_sats()) return own;
  if (txin.is_coinbase_input()) return std::nullopt;
  const std::string prev = txin.prevout.txid_hex();
  const std::uint32_t n = txin.prevout.out_idx;
  if (!address) address = get_txin_address(txin);
  if (address) {
    std::lock_guard g(transaction_lock);
    if (const Impl::AddrTx* e = impl_->entry(*address, prev)) {
      for (const auto& o : e->outs)
        if (o.n == n) return o.value;
    }
  }
  if (auto prev_tx = db_->get_transaction(prev)) {
    const auto outputs = prev_tx->outputs();
    if (n < outputs.size()) return outputs[n].value.sats();
  }
  return std::nullopt;
}

std::optional<std::string> AddressSynchronizer::get_txout_address(const TxOutput& txo) const { return txo.address(); }

// Only a proof gives confirmations: one at height 100 has 6 at a local height of 105, and 0 if the
// local chain has not reached 100. A claimed height is returned with conf 0, however large it is.
// No txid at all counts as local.
TxMinedInfo AddressSynchronizer::get_tx_height(const std::optional<std::string>& txid) const {
  TxMinedInfo out;
  if (!txid) {
    out.height = TX_HEIGHT_LOCAL;
    out.conf = 0;
    return out;
  }
  std::lock_guard g(lock);
  if (auto it = impl_->verified.find(*txid); it != impl_->verified.end()) {
    out = it->second;
    out.conf = std::max(get_local_height() - out.height + 1, 0);
    return out;
  }
  if (auto it = impl_->unverified_tx.find(*txid); it != impl_->unverified_tx.end()) {
    out.height = it->second;
    out.conf = 0;
    return out;
  }
  if (auto it = impl_->future_tx.find(*txid); it != impl_->future_tx.end()) {
    out.height = TX_HEIGHT_FUTURE;
    out.conf = -it->second;
    return out;
  }
  out.height = TX_HEIGHT_LOCAL;
  out.conf = 0;
  return out;
}

// Sort key for the history: mined first by height and position, then claims of 0 or below, then
// local and future ones. A claim of 0 gives 1000000000 and one of -1 gives 1000000001, far above
// real block heights. A missing position is -1 and sorts before known ones in the same block.
TxPos AddressSynchronizer::get_txpos(const std::string& txid) const {
  std::lock_guard g(lock);
  if (auto it = impl_->verified.find(txid); it != impl_->verified.end())
    return {it->second.height, it->second.txpos.value_or(-1)};
  if (auto it = impl_->unverified_tx.find(txid); it != impl_->unverified_tx.end()) {
    const std::int64_t h = it->second;
    if (h > 0) return {h, -1};
    return {1000000000 - h, -1};
  }
  return {1000000001, -1};
}

// Sums the deltas per transaction over the chosen addresses, sorts the transactions, and works the
// running balance back from the present total. Both locks are held all the way, so the total and
// the deltas describe the same state.
std::vector<HistoryItem> AddressSynchronizer::get_history(const AddressDomain& domain) const {
  std::lock_guard g1(lock);
  std::lock_guard g2(transaction_lock);
  // Fixes the height for this thread, so that the confirmations and the balance computed further
  // down agree even if a block arrives meanwhile.
  LocalHeightScope height_scope(*this);
  const std::vector<std::string> addresses = domain ? *domain : get_addresses();

  // Keys point into the local history, which cannot change under the lock.
  std::vector<const std::unordered_map<std::string, Impl::AddrTx>*> histories;
  histories.reserve(addresses.size());
  std::size_t entries = 0;
  for (const auto& addr : addresses) {
    auto it = impl_->history_local.find(addr);
    if (it == impl_->history_local.end()) continue;
    histories.push_back(&it->second);
    entries += it->second.size();
  }
  // The domain's delta of each transaction, summed in an open-addressing
  // table: no allocation per transaction.  Keys point into the local
  // history, which cannot change under the lock.
  struct DeltaSlot {
    std::string_view txid;  // empty: a free slot
    std::int64_t delta = 0;
  };
  // A power of two allows masking instead of division, and at least twice the entries guarantees a
  // free slot, without which the probing below would not end. Twenty entries need 40 and get 64
  // slots.
  std::size_t capacity = 16;
  while (capacity < entries * 2) capacity <<= 1;
  std::vector<DeltaSlot> deltas(capacity);
  std::size_t distinct = 0;
  const std::hash<std::string_view> hash_of;
  for (const auto* history : histories) {
    for (const auto& [txid, entry] : *history) {
      // Linear probing: start at the hash and step on, wrapping at the end, until the txid or a
      // free slot turns up.
      std::size_t at = hash_of(txid) & (capacity - 1);
      while (!deltas[at].txid.empty() && deltas[at].txid != txid) at = (at + 1) & (capacity - 1);
      if (deltas[at].txid.empty()) {
        deltas[at].txid = txid;
        ++distinct;
      }
      // A transaction that takes 100000 from one address and returns 30000 to another ends up with
      // -70000. An address listed twice is added twice, as it is in get_balance, so the balance
      // check still holds.
      deltas[at].delta += entry.delta();
    }
  }

  struct Row {
    TxPos pos;
    std::string_view txid;
    std::int64_t delta;
    TxMinedInfo info;
  };
  const int local_height = get_local_height();
  std::vector<Row> rows;
  rows.reserve(distinct);
  for (const auto& slot : deltas) {
    if (slot.txid.empty()) continue;
    Row row{{}, slot.txid, slot.delta, {}};
    row.info = impl_->mined(slot.txid, local_height, row.pos);
    rows.push_back(std::move(row));
  }
  // Sorting indexes avoids moving the larger rows about.
  std::vector<std::uint32_t> order(rows.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&rows](std::uint32_t a, std::uint32_t b) {
    if (rows[a].pos != rows[b].pos) return rows[a].pos < rows[b].pos;
    return rows[a].txid < rows[b].txid;  // a fixed order for equal keys
  });

  // The newest row gets the present total, and each step back takes off that row's delta. With
  // deltas +1000 and -300 and a total of 700, the balances are 700 for the second and 1000 for the
  // first, and 0 is left.
  std::int64_t balance = get_balance(AddressDomain(addresses)).total();
  std::vector<std::int64_t> balances(rows.size());
  for (std::size_t i = order.size(); i-- > 0;) {
    balances[i] = balance;
    balance -= rows[order[i]].delta;
  }
  // A remainder means that the deltas and the balances disagree, so no history is returned at all.
  if (balance != 0) throw VantorelError("wallet.get_history() failed balance sanity-check");

  std::vector<HistoryItem> out(rows.size());
  // Opened once for the whole list, so that tx_fee can read each record with a single look-up.
  const std::shared_ptr<StoredDict> fees = rows.empty() ? nullptr : db_->get_dict("tx_fees");
  for (std::size_t i = 0; i < order.size(); ++i) {
    Row& row = rows[order[i]];
    HistoryItem& item = out[i];
    item.txid = std::string(row.txid);
    item.tx_mined_status = std::move(row.info);
    item.delta = row.delta;
    item.fee = impl_->tx_fee(*this, item.txid, item.tx_mined_status.conf.value_or(0) > 0, fees.get());
    item.balance = balances[i];
  }
  return out;
}

std::int64_t AddressSynchronizer::get_tx_delta(const std::string& txid, const std::string& address) const {
  std::lock_guard g(transaction_lock);
  const Impl::AddrTx* e = impl_->entry(address, txid);
  return e ? e->delta() : 0;
}

// Works for transactions that are not in the wallet too. With an own input of 100000, a payment of
// 69000 and change of 30000, delta is -70000 and fee is 1000.
TxWalletDelta AddressSynchronizer::get_wallet_delta(const Transaction& tx) const {
  std::lock_guard g1(lock);
  std::lock_guard g2(transaction_lock);
  TxWalletDelta out;
  const auto inputs = tx.inputs();
  std::size_t num_input_ismine = 0;
  std::int64_t v_in = 0, v_in_mine = 0, v_out = 0, v_out_mine = 0;
  bool v_in_known = true;
  for (const TxInput& txin : inputs) {
    const auto addr = get_txin_address(txin);
    const auto value = get_txin_value(txin, addr);
    if (is_mine(addr)) {
      ++num_input_ismine;
      out.is_relevant = true;
      // Without this value the delta would be wrong, so the call fails rather than return a guess.
      if (!value) throw std::logic_error("get_wallet_delta: value of own input unknown");
      v_in_mine += *value;
    }
    if (!value) {
      // One unknown value makes the sum of the inputs useless for the fee; the loop goes on
      // because the delta still needs the own inputs.
      v_in_known = false;
    } else if (v_in_known) {
      v_in += *value;
    }
  }
  for (const TxOutput& txo : tx.outputs()) {
    const std::int64_t value = txo.value.sats();
    v_out += value;
    if (is_mine(get_txout_address(txo))) {
      v_out_mine += value;
      out.is_relevant = true;
    }
  }
  out.delta = v_out_mine - v_in_mine;
  if (v_in_known) {
    out.fee = v_in - v_out;
  } else if (const auto* ptx = dynamic_cast<const PartialTransaction*>(&tx)) {
    // A partial transaction may be able to state its fee itself; for other kinds the fee stays
    // empty.
    out.fee = ptx->get_fee();
  }
  out.is_any_input_ismine = num_input_ismine > 0;
  // For a transaction without inputs both counts are 0, so this is true while is_any_input_ismine
  // is false.
  out.is_all_input_ismine = num_input_ismine == inputs.size();
  return out;
}

// Under both locks; `confirmed`: the transaction has confirmations.
std::optional<std::int64_t> AddressSynchronizer::Impl::tx_fee(const AddressSynchronizer& self, const std::string& txid,
                                                              bool confirmed, const StoredDict* fees) const {
  WalletDB& db = *self.db_;
  std::optional<std::int64_t> server_fee;
  std::optional<std::int64_t> num_inputs;
  if (fees) {
    // The whole record in one look-up.
    if (auto record = fees->get_as<StoredTxFees>(txid)) {
      const TxFeesValue& v = record->value();
      if (v.is_calculated_by_us && v.fee) return v.fee;
      server_fee = v.fee;
      num_inputs = v.num_inputs;
    }
  } else {
    if (auto ours = db.get_tx_fee(txid, /*trust_server=*/false)) return ours;
    // Not ours, so any fee stored is the server's.
    server_fee = db.get_tx_fee(txid, /*trust_server=*/true);
    num_inputs = db.get_num_all_inputs_of_tx(txid);
  }
  // The server's fee is trusted only while unconfirmed.
  if (confirmed && server_fee) {
    // The figure is also cleared in the database, so it does not come back on later calls.
    db.add_tx_fee_from_server(txid, std::nullopt);
    server_fee.reset();
  }
  if (auto num_all = num_inputs) {
    std::int64_t num_ismine = 0;
    if (auto it = txi_count.find(txid); it != txi_count.end()) num_ismine = it->second;
    // With 2 own inputs out of 3 the third value is probably unknown, so the transaction is not
    // fetched just to try.
    if (num_ismine < *num_all) return server_fee;  // none when confirmed
  }
  const auto tx = db.get_transaction(txid);
  if (!tx) return std::nullopt;
  const auto fee = self.get_wallet_delta(*tx).fee;
  if (fee) {
    // Stored as calculated by the wallet, so the next call returns at the first check.
    db.add_tx_fee_we_calculated(txid, fee);
    db.add_num_inputs_to_tx(txid, static_cast<std::int64_t>(tx->inputs().size()));
  }
  return fee;
}

std::optional<std::int64_t> AddressSynchronizer::get_tx_fee(const std::string& txid) const {
  std::lock_guard g1(lock);
  std::lock_guard g2(transaction_lock);
  // Only a proved transaction has conf above 0, so a merely claimed height still lets the server's
  // fee through.
  return impl_->tx_fee(*this, txid, get_tx_height(txid).conf.value_or(0) > 0);
}

// Heights are as counted for balances, not as claimed. Spent outputs stay in `received`, and the
// height of their spender is found under the same outpoint in `sent`.
AddrIO AddressSynchronizer::get_addr_io(const std::string& address) const {
  LocalHeightScope height_scope(*this);
  const Impl::Counting counting = Impl::counting_of(*this);
  std::lock_guard g1(lock);
  std::lock_guard g2(transaction_lock);
  AddrIO io;
  auto it = impl_->history_local.find(address);
  if (it == impl_->history_local.end()) return io;
  for (const auto& [txid, entry] : it->second) {
    const int height = impl_->counted_height(txid, counting);
    for (const auto& o : entry.outs)
      io.received.emplace(outpoint_text(txid, o.n), std::make_tuple(height, o.value, o.is_coinbase));
    for (const auto& i : entry.ins) io.sent.emplace(i.outpoint, height);
  }
  return io;
}

namespace {

// Address and value come from the wallet's records. `height` is the counted one, so an unproved
// claim may show up as unconfirmed in the coin. An empty spent_height marks the coin as unspent.
Coin make_coin(const std::string& address, const std::string& txid, std::uint32_t n, int height, std::int64_t value,
               bool is_coinbase, std::optional<int> spent_height) {
  auto coin = std::make_shared<PartialTxInput>(TxOutpoint(bfh(txid), n), std::nullopt, TXIN_DEFAULT_NSEQUENCE,
                                               std::nullopt, is_coinbase);
  coin->trusted_address = address;
  coin->trusted_value_sats = value;
  coin->block_height = height;
  coin->spent_height = spent_height;
  return coin;
}

}  // namespace

// Includes spent outputs, marked by their spent_height; get_addr_utxo leaves them out.
std::map<std::string, Coin> AddressSynchronizer::get_addr_outputs(const std::string& address) const {
  LocalHeightScope height_scope(*this);
  const Impl::Counting counting = Impl::counting_of(*this);
  std::lock_guard g1(lock);
  std::lock_guard g2(transaction_lock);
  std::vector<Impl::Received> received;
  impl_->scan(address, counting, received);
  std::map<std::string, Coin> out;
  for (const auto& r : received)
    out.emplace(outpoint_text(*r.txid, r.n),
                make_coin(address, *r.txid, r.n, r.height, r.value, r.is_coinbase, r.spent_height));
  return out;
}

std::map<std::string, Coin> AddressSynchronizer::get_addr_utxo(const std::string& address) const {
  LocalHeightScope height_scope(*this);
  const Impl::Counting counting = Impl::counting_of(*this);
  std::lock_guard g1(lock);
  std::lock_guard g2(transaction_lock);
  std::vector<Impl::Received> received;
  impl_->scan(address, counting, received);
  std::map<std::string, Coin> out;
  for (const auto& r : received) {
    // A spender at any height counts, even a local one, so a coin committed to an unsent
    // transaction is not offered again.
    if (r.spent_height) continue;
    out.emplace(outpoint_text(*r.txid, r.n), make_coin(address, *r.txid, r.n, r.height, r.value, r.is_coinbase, {}));
  }
  return out;
}

// Gross receipts: outputs that have since been spent are included.
std::int64_t AddressSynchronizer::get_addr_received(const std::string& address) const {
  std::int64_t total = 0;
  for (const auto& [outpoint, entry] : get_addr_io(address).received) total += std::get<1>(entry);
  return total;
}

// Computes the balance without holding cache_mu, which has to stay the innermost lock, and stores
// it only if nothing was invalidated meanwhile. Results with excluded coins bypass the cache,
// because it is keyed by address alone.
Balance AddressSynchronizer::get_addr_balance(const std::string& address,
                                              const std::set<std::string>* excluded_coins) const {
  const bool use_cache = excluded_coins == nullptr || excluded_coins->empty();
  std::uint64_t generation = 0;
  {
    std::lock_guard g(impl_->cache_mu);
    if (use_cache) {
      auto it = impl_->balance_cache.find(address);
      if (it != impl_->balance_cache.end()) return it->second;
    }
    generation = impl_->cache_generation;
  }
  LocalHeightScope height_scope(*this);
  const int mempool_height = get_local_height() + 1;
  const Impl::Counting counting = Impl::counting_of(*this);
  Balance b;
  {
    std::lock_guard g1(lock);
    std::lock_guard g2(transaction_lock);
    std::vector<Impl::Received> received;
    impl_->scan(address, counting, received);
    for (const auto& r : received) {
      if (!use_cache && excluded_coins->count(outpoint_text(*r.txid, r.n))) continue;
      // Maturity is judged for the next block. With a maturity of 100 and a local height of 900, a
      // coinbase from 801 is spendable (901 is not above 901) and one from 802 is not.
      if (r.is_coinbase && r.height + COINBASE_MATURITY > mempool_height) {
        b.unmatured += r.value;
      } else if (r.height > 0) {
        b.confirmed += r.value;
      } else {
        b.unconfirmed += r.value;
      }
      if (r.spent_height) {
        // The spender's height picks the part to reduce, not that of the coin. A confirmed coin of
        // 5000 spent in the mempool leaves confirmed at 5000 and puts unconfirmed at -5000, so the
        // unconfirmed part can be negative while the total is right.
        if (*r.spent_height > 0) {
          b.confirmed -= r.value;
        } else {
          b.unconfirmed -= r.value;
        }
      }
    }
  }
  if (use_cache) {
    std::lock_guard g(impl_->cache_mu);
    // Another generation means that some address changed after the start. The result is still
    // returned, but caching it could keep an outdated balance.
    if (impl_->cache_generation == generation) impl_->balance_cache[address] = b;
  }
  return b;
}

// Lists unspent coins that pass the chosen filters. Without a domain all addresses are searched.
std::vector<Coin> AddressSynchronizer::get_utxos(const AddressDomain& domain,
                                                 const std::set<std::string>* excluded_addresses, bool mature_only,
                                                 bool confirmed_only, bool nonlocal_only) const {
  LocalHeightScope height_scope(*this);
  const int mempool_height = get_local_height() + 1;
  const Impl::Counting counting = Impl::counting_of(*this);
  std::vector<Coin> coins;
  const std::vector<std::string> all = domain ? std::vector<std::string>{} : get_addresses();
  const std::vector<std::string>& addresses = domain ? *domain : all;
  std::lock_guard g1(lock);
  std::lock_guard g2(transaction_lock);
  std::vector<Impl::Received> received;
  for (const auto& addr : addresses) {
    if (excluded_addresses && excluded_addresses->count(addr)) continue;
    impl_->scan(addr, counting, received);
    for (const auto& r : received) {
      if (r.spent_height) continue;
      // Heights are as counted, so a coin whose block is only claimed fails this test unless
      // claims are trusted.
      if (confirmed_only && r.height <= 0) continue;
      // Both markers stand for transactions that no server has reported, so other nodes may not
      // know the coin.
      if (nonlocal_only && (r.height == TX_HEIGHT_LOCAL || r.height == TX_HEIGHT_FUTURE)) continue;
      if (mature_only && r.is_coinbase && r.height + COINBASE_MATURITY > mempool_height) continue;
      coins.push_back(make_coin(addr, *r.txid, r.n, r.height, r.value, r.is_coinbase, std::nullopt));
    }
  }
  return coins;
}

// Takes neither lock across the addresses, so a change may fall between two of them unless the
// caller holds both, as get_history does. The height scope at least gives all of them the same
// local height.
Balance AddressSynchronizer::get_balance(const AddressDomain& domain, const std::set<std::string>* excluded_addresses,
                                         const std::set<std::string>* excluded_coins) const {
  LocalHeightScope height_scope(*this);
  const std::vector<std::string> all = domain ? std::vector<std::string>{} : get_addresses();
  const std::vector<std::string>& addresses = domain ? *domain : all;
  Balance total;
  for (const auto& addr : addresses) {
    if (excluded_addresses && excluded_addresses->count(addr)) continue;
    const Balance b = get_addr_balance(addr, excluded_coins);
    total.confirmed += b.confirmed;
    total.unconfirmed += b.unconfirmed;
    total.unmatured += b.unmatured;
  }
  return total;
}

// Local transactions count as use, and so do those whose coins have been spent.
bool AddressSynchronizer::is_used(const std::string& address) const { return get_address_history_len(address) != 0; }

// Also true for an address that has received nothing; is_used tells the two apart.
bool AddressSynchronizer::is_empty(const std::string& address) const { return get_addr_balance(address).total() == 0; }

// A height fixed by a LocalHeightScope comes first, then the network's, then the one saved by
// stop(). A missing or non-integer stored value gives 0.
int AddressSynchronizer::get_local_height() const {
  if (auto it = t_local_height.find(this); it != t_local_height.end()) return it->second;
  if (auto net = network()) return net->get_local_height();
  const StoredValue stored = db_->get("stored_height", 0);
  if (stored.is_json() && stored.as_json().is_number_integer()) return stored.as_json().get<int>();
  return 0;
}

std::pair<std::int64_t, std::int64_t> AddressSynchronizer::get_history_sync_state_details() const {
  if (auto sync = synchronizer()) return sync->num_requests_sent_and_answered();
  return {0, 0};
}

// Lets nested queries share one height: get_history opens the scope, and get_balance and
// get_addr_balance below it find the value already set. The map is keyed by object, so queries on
// two wallets in one thread do not mix.
AddressSynchronizer::LocalHeightScope::LocalHeightScope(const AddressSynchronizer& adb) : adb_(adb) {
  auto it = t_local_height.find(&adb_);
  if (it != t_local_height.end()) return;  // an enclosing value stays in force
  const int height = adb_.get_local_height();
  t_local_height[&adb_] = height;
  // Only the outermost scope removes the value; an inner one that did so would let the height
  // change in the middle of the outer query.
  owner_ = true;
}

AddressSynchronizer::LocalHeightScope::~LocalHeightScope() {
  // The map belongs to the thread, so a scope must end on the thread that opened it.
  if (owner_) t_local_height.erase(&adb_);
}

// ---------------------------------------------------------------------------
// Balance cache

void AddressSynchronizer::on_blockchain_updated() { clear_balance_cache(); }

void AddressSynchronizer::invalidate_balance_cache(const std::string& address) const {
  std::lock_guard g(impl_->cache_mu);
  impl_->balance_cache.erase(address);
  ++impl_->cache_generation;
}

// Finds the addresses through the "txi" and "txo" tables, so it has to be called while those
// entries exist. remove_transaction, which deletes them, invalidates address by address instead.
void AddressSynchronizer::invalidate_balance_cache_of_tx(const std::string& txid) const {
  for (const auto& addr : db_->get_txi_addresses(txid)) invalidate_balance_cache(addr);
  for (const auto& addr : db_->get_txo_addresses(txid)) invalidate_balance_cache(addr);
}

void AddressSynchronizer::clear_balance_cache() const {
  std::lock_guard g(impl_->cache_mu);
  impl_->balance_cache.clear();
  ++impl_->cache_generation;
}

}  // namespace vantorel
