/*
 * Keeps address histories in step with the main server and reports changes, to a wallet or to
 * watching URLs. An added address passes through one queue to be subscribed, its statuses come
 * back through a second queue, and a single task per address hands the newest one to the derived
 * job. The wallet's job then fetches the history, checks it against the status, and fetches the
 * transactions it lacks; the other job posts the status to URLs. Sets of outstanding work, filled
 * before a request and emptied after it, tell whether the wallet is up to date. This state belongs
 * to the event loop and is renewed by _reset() for each connection; other threads come in through
 * posted calls.
 */
#include "network/synchronizer.h"

#include <algorithm>
#include <exception>
#include <unordered_set>

#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/bitcoin.h"
#include "core/crypto.h"
#include "core/psbt.h"
#include "core/transaction.h"
#include "core/util.h"
#include "network/interface.h"
#include "network/network.h"
#include "network/spv.h"
#include "wallet/address_synchronizer.h"
#include "wallet/wallet.h"

namespace vantorel {

namespace {

// The wallet's shared pointer, as events carry it (null when the object is
// not owned by a shared pointer).
std::shared_ptr<AddressSynchronizer> shared_wallet(AddressSynchronizer& adb) {
  // The static type offers no shared pointer, so the two bases that may provide one are tried at
  // run time. weak_from_this().lock() gives null for an object without a shared owner, where
  // shared_from_this() would throw.
  if (auto* wallet = dynamic_cast<Abstract_Wallet*>(&adb)) {
    if (auto sp = wallet->weak_from_this().lock()) return sp;
  }
  if (auto* other = dynamic_cast<std::enable_shared_from_this<AddressSynchronizer>*>(&adb)) {
    if (auto sp = other->weak_from_this().lock()) return sp;
  }
  return nullptr;
}

// Worker threads for blocking wallet work.  Started on first use (never
// from static initialisation) and never destroyed, so that a task still
// queued at exit does not meet a pool being torn down.
asio::thread_pool& worker_pool() {
  // Initialisation of a local static is thread-safe, so first calls from two threads still make
  // one pool. Its two threads are shared by all callers, and further work queues behind them.
  static asio::thread_pool* pool = new asio::thread_pool(2);
  return *pool;
}

bool is_history_too_large(const RPCError& e) { return e.message().find("history too large") != std::string::npos; }

// A request cut off by the end of its connection ends as cancelled: the
// job ends with that connection anyway, and only the connection's end is
// worth reporting, not each request it cut off.
template <typename T>
asio::awaitable<T> ended_with_connection(asio::awaitable<T> request) {
  try {
    co_return co_await std::move(request);
  } catch (const SessionClosed&) {
    std::rethrow_exception(make_cancellation());
  }
}

// Waits until cancelled.
asio::awaitable<void> wait_forever() {
  // Local to this frame, so nothing else can set it and the wait ends only by an exception.
  Event never;
  co_await never.wait();
}

}  // namespace

// The items are joined in the order given: (aa, 100) and (bb, 0) make "aa:100:bb:0:", which is
// then hashed. Any other order gives another status. An empty history has no status at all, not
// the hash of an empty text.
std::optional<std::string> history_status(const AddressHistory& history) {
  if (history.empty()) return std::nullopt;
  std::string text;
  for (const auto& [txid, height] : history) {
    text += txid;
    text += ':';
    text += std::to_string(height);
    text += ':';
  }
  return bh2u(sha256(std::string_view(text)));
}

ServerHistory parse_server_history(const json& reply) {
  ServerHistory out;
  // The server's order is kept because the status depends on it. A missing tx_hash or height
  // throws, while a fee that is absent or not an integer is just left out.
  for (const json& item : reply) {
    const std::string tx_hash = item.at("tx_hash").get<std::string>();
    out.history.emplace_back(tx_hash, item.at("height").get<int>());
    if (item.contains("fee") && item["fee"].is_number_integer()) out.fees[tx_hash] = item["fee"].get<std::int64_t>();
  }
  return out;
}

std::optional<std::string> check_server_history(const AddressHistory& history,
                                                const std::optional<std::string>& status) {
  std::unordered_set<std::string> ids;
  for (const auto& item : history) ids.insert(item.first);
  // A set drops repeats, so three items with two distinct ids give 2 against 3. An empty history
  // passes only together with an absent status.
  if (ids.size() != history.size()) return "server history has non-unique txids";
  if (history_status(history) != status) return "status mismatch";
  return std::nullopt;
}

asio::awaitable<void> run_on_worker_thread(std::function<void()> fn) {
  struct State {
    // The timer serves as a signal: it is set to the end of time, and cancelling it wakes the
    // waiter.
    explicit State(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    bool done = false;  // loop thread only
    std::exception_ptr error;
  };
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<State>(ex);
  asio::post(worker_pool(), [state, ex, fn = std::move(fn)] {
    std::exception_ptr error;
    try {
      fn();
    } catch (...) {
      error = std::current_exception();
    }
    // The result is carried back to the loop before it is stored. With `done` written and the
    // timer cancelled on the loop thread, neither can fall between the test of `done` and the
    // start of the wait, which would leave the waiter asleep.
    asio::post(ex, [state, error] {
      state->error = error;
      state->done = true;
      state->timer.cancel();
    });
  });
  // The wait is shielded from cancellation: `fn` may use what the caller
  // owns until it returns.  A cancellation that arrived meanwhile takes
  // effect at the caller's next wait.
  while (!state->done) {
    boost::system::error_code ec;
    co_await state->timer.async_wait(
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::redirect_error(asio::use_awaitable, ec)));
  }
  if (state->error) std::rethrow_exception(state->error);
}

// ---------------------------------------------------------------------------
// SynchronizerBase

SynchronizerBase::SynchronizerBase(Network& network, std::string module_and_class, char shortcut)
    : NetworkJobOnDefaultServer(network, std::move(module_and_class), shortcut), network_(network) {}

SynchronizerBase::~SynchronizerBase() = default;

void SynchronizerBase::add(const std::string& address) {
  // Checked in the caller's thread as well, so that the error reaches the caller; on the loop
  // there would be nobody to catch it.
  if (!is_address(address)) throw ValueError("invalid bitcoin address " + address);
  std::weak_ptr<NetworkJobOnDefaultServer> weak = weak_from_this();
  // Counted before it is posted: a round of the main loop that runs before
  // the address reaches the loop must not report the wallet up to date.
  posted_adds_.fetch_add(1);
  try {
    call_soon_threadsafe(network_.event_loop(), [weak, address] {
      auto self = std::static_pointer_cast<SynchronizerBase>(weak.lock());
      if (!self) return;
      // Taken off the count only after _add_address() has put the address in requested_addrs_, and
      // also when that throws. The address is thus covered by one of the two throughout.
      struct Arrived {
        std::atomic<std::int64_t>& count;
        ~Arrived() { count.fetch_sub(1); }
      } arrived{self->posted_adds_};
      self->_add_address(address);
    });
  } catch (...) {
    // The call was not posted, so nothing else would lower the count, and the wallet would stay
    // out of date for good.
    posted_adds_.fetch_sub(1);
    throw;
  }
}

bool SynchronizerBase::has_waiting_addresses() const {
  if (posted_adds_.load() > 0 || !requested_addrs_.empty()) return true;
  // A status the subscription delivered waits in the queue, or its job has
  // not yet asked for the history.
  if (status_queue_ && !status_queue_->empty()) return true;
  return pending_statuses_ && !pending_statuses_->running.empty();
}

void SynchronizerBase::_add_address(const std::string& address) {
  if (!is_address(address)) throw ValueError("invalid bitcoin address " + address);
  // An address stays in the set until its subscription is answered; adding it again in that time
  // has no effect.
  if (requested_addrs_.count(address)) return;
  requested_addrs_.insert(address);
  add_queue_->put_nowait(address);
}

std::pair<std::int64_t, std::int64_t> SynchronizerBase::num_requests_sent_and_answered() const {
  return {requests_sent_.load(), requests_answered_.load()};
}

std::shared_ptr<Interface> SynchronizerBase::main_iface() const {
  return std::dynamic_pointer_cast<Interface>(interface());
}

void SynchronizerBase::_reset() {
  NetworkJobOnDefaultServer::_reset();
  requested_addrs_.clear();
  scripthash_to_address_.clear();
  // New objects rather than emptied ones: tasks of the previous run hold the old queues by shared
  // pointer, so they cannot take items meant for this run.
  add_queue_ = std::make_shared<Queue<std::string>>();
  status_queue_ = std::make_shared<StatusQueue>();
  pending_statuses_ = std::make_shared<PendingStatuses>();
  reset_request_counters();
  processed_some_notifications_ = false;
}

asio::awaitable<void> SynchronizerBase::_start_tasks() {
  std::shared_ptr<NotificationSession> sess = session();
  auto self = std::static_pointer_cast<SynchronizerBase>(shared_from_this());
  auto run = [](std::shared_ptr<SynchronizerBase> job) -> asio::awaitable<void> { co_await job->main(); };
  taskgroup().spawn(unsubscribe_at_end(sess, status_queue_));
  taskgroup().spawn(send_subscriptions(sess, add_queue_));
  taskgroup().spawn(handle_status(status_queue_));
  taskgroup().spawn(run(self));
  co_return;
}

asio::awaitable<void> SynchronizerBase::unsubscribe_at_end(std::shared_ptr<NotificationSession> session,
                                                           std::shared_ptr<StatusQueue> queue) {
  auto self = shared_from_this();
  try {
    co_await wait_forever();
  } catch (...) {
    // Reached when the task group is cancelled at the end of the run. The exception goes on
    // afterwards, so the task still ends as cancelled.
    session->unsubscribe(queue);
    throw;
  }
}

asio::awaitable<void> SynchronizerBase::send_subscriptions(std::shared_ptr<NotificationSession> session,
                                                           std::shared_ptr<Queue<std::string>> queue) {
  auto self = shared_from_this();
  while (true) {
    std::string address = co_await queue->get();
    // One task per address, so a slow reply does not hold up the subscriptions behind it.
    taskgroup().spawn(subscribe_to_address(session, std::move(address)));
  }
}

asio::awaitable<void> SynchronizerBase::subscribe_to_address(std::shared_ptr<NotificationSession> session,
                                                             std::string address) {
  auto self = shared_from_this();
  const std::string sh = address_to_scripthash(address);
  // Entered before the request goes out: handle_status() ignores script hashes it does not know,
  // so a status that arrived ahead of this entry would be lost.
  scripthash_to_address_[sh] = address;
  count_request_sent();
  try {
    std::string method = "blockchain.scripthash.subscribe";
    json params = json::array({sh});
    co_await ended_with_connection(session->subscribe(std::move(method), std::move(params), status_queue_));
  } catch (const RPCError& e) {
    if (!is_history_too_large(e)) throw;
    // The server will not serve this address: leave it for another one.
    logger().error(fmt::format("history too large for {}; disconnecting", address));
    throw GracefulDisconnect(e.message(), LogLevel::ERROR);
  }
  count_request_answered();
  // Reached only on success. After a failure the address still counts as waiting, so the job does
  // not pass for up to date.
  requested_addrs_.erase(address);
}

asio::awaitable<void> SynchronizerBase::handle_status(std::shared_ptr<StatusQueue> queue) {
  auto self = shared_from_this();
  while (true) {
    json item = co_await queue->get();
    if (!item.is_array() || item.size() < 2 || !item[0].is_string()) continue;
    auto it = scripthash_to_address_.find(item[0].get<std::string>());
    if (it == scripthash_to_address_.end()) continue;
    std::optional<std::string> status;
    // Anything but a string, such as null, leaves the status absent, which stands for an address
    // without history.
    if (item[1].is_string()) status = item[1].get<std::string>();
    _queue_address_status(it->second, std::move(status));
    // Lets the wallet's main loop announce an update even if the wallet was up to date before and
    // after.
    processed_some_notifications_ = true;
  }
}

void SynchronizerBase::_queue_address_status(const std::string& address, std::optional<std::string> status) {
  // Only the newest status is kept. If B and then C arrive while A is being handled, C replaces B
  // and the running task goes from A straight to C.
  pending_statuses_->newest.insert_or_assign(address, std::move(status));
  if (pending_statuses_->running.insert(address).second)
    taskgroup().spawn(_run_address_statuses(pending_statuses_, address));
}

asio::awaitable<void> SynchronizerBase::_run_address_statuses(std::shared_ptr<PendingStatuses> pending,
                                                              std::string address) {
  auto self = shared_from_this();
  // Ends the task's claim on the address on every way out, exceptions included; a leftover entry
  // would keep later statuses from ever starting a task.
  struct Done {
    PendingStatuses& pending;
    const std::string& address;
    ~Done() { pending.running.erase(address); }
  } done{*pending, address};
  for (;;) {
    auto it = pending->newest.find(address);
    // There is no wait between this test and the removal from `running`, so no status can arrive
    // in between and be left without a task.
    if (it == pending->newest.end()) co_return;
    std::optional<std::string> status = std::move(it->second);
    // Removed before the handling starts, so an entry found on the next turn is one that arrived
    // meanwhile.
    pending->newest.erase(it);
    co_await _on_address_status(address, std::move(status));
  }
}

// ---------------------------------------------------------------------------
// Synchronizer

Synchronizer::Synchronizer(Network& network, AddressSynchronizer& wallet)
    : SynchronizerBase(network, "synchronizer.Synchronizer"), wallet_(wallet) {}

Synchronizer::~Synchronizer() = default;

std::string Synchronizer::diagnostic_name() const { return wallet_.diagnostic_name(); }

void Synchronizer::_reset() {
  SynchronizerBase::_reset();
  requested_histories_.clear();
  requested_tx_.clear();
  // A new counter, not a zeroed one: requests of the old run still hold the old counter and lower
  // that when they end.
  fetching_ = std::make_shared<std::size_t>(0);
}

bool Synchronizer::is_up_to_date() const {
  return !has_waiting_addresses() && requested_histories_.empty() && requested_tx_.empty();
}

std::optional<AddressHistory> Synchronizer::stored_history(const std::string& address) const {
  const StoredValue raw = wallet_.db()->get_dict("addr_history")->get(address);
  // The marker means that the history is unknown, which differs from an empty one: main() skips
  // such an address, and a status for it leads to a fetch.
  if (raw.is_json() && raw.as_json() == json::array({"*"})) return std::nullopt;
  return wallet_.db()->get_addr_history(address);
}

void Synchronizer::announce(const std::string& event, std::shared_ptr<const Transaction> tx) const {
  auto self = shared_wallet(wallet_);
  if (!self) return;
  if (tx) trigger_callback(event, std::move(self), std::move(tx));
  else trigger_callback(event, std::move(self));
}

asio::awaitable<void> Synchronizer::main() {
  auto self = shared_from_this();
  wallet_.set_up_to_date(false);
  // Fetch what is missing of the stored histories (the server may have
  // lost some of it: tolerate that).
  for (const std::string& address : random_shuffled_copy(wallet_.db()->get_history())) {
    std::optional<AddressHistory> history = stored_history(address);
    if (!history) continue;  // legacy marker
    co_await _request_missing_txs(std::move(*history), /*allow_server_not_finding_tx=*/true);
  }
  for (const std::string& address : random_shuffled_copy(wallet_.get_addresses())) _add_address(address);

  while (true) {
    AddressSynchronizer* wallet = &wallet_;
    // May block, hence the worker thread. Any address it passes to add() is counted at once in
    // posted_adds_, so the test below sees it even before the loop has handled it.
    co_await run_on_worker_thread([wallet] { wallet->synchronize(); });
    // A chain without enough work is not the wallet's chain yet: the
    // wallet stays synchronising until the headers have it.
    const bool up_to_date = is_up_to_date() && !net().is_syncing_headers();
    // Two cases call for an announcement: the state changed, or it is still up to date but
    // statuses were handled since the last one.
    if (up_to_date != wallet_.is_up_to_date() || (up_to_date && processed_some_notifications_)) {
      processed_some_notifications_ = false;
      if (up_to_date) reset_request_counters();
      wallet_.set_up_to_date(up_to_date);
      announce("wallet_updated");
    }
    co_await sleep(loop_interval_);
  }
}

asio::awaitable<void> Synchronizer::_on_address_status(std::string address, std::optional<std::string> status) {
  auto self = shared_from_this();
  const std::optional<AddressHistory> stored = stored_history(address);
  // An equal status means the stored history is the server's, so nothing is fetched. Without a
  // stored history the fetch goes ahead even for an absent status.
  if (stored && history_status(*stored) == status) co_return;
  const auto key = std::make_pair(address, status);
  if (requested_histories_.count(key)) co_return;
  requested_histories_.insert(key);
  // The mark lasts until this coroutine ends, including the fetch of missing transactions, so
  // is_up_to_date() stays false meanwhile. The destructor also clears it when a request throws.
  struct Unmark {
    Synchronizer* job;
    std::pair<std::string, std::optional<std::string>> key;
    ~Unmark() { job->requested_histories_.erase(key); }
  } unmark{this, key};

  std::shared_ptr<Interface> iface = main_iface();
  if (!iface) co_return;
  const std::string sh = address_to_scripthash(address);
  count_request_sent();
  json result;
  try {
    result = co_await ended_with_connection(iface->get_history_for_scripthash(sh));
  } catch (const RPCError& e) {
    if (!is_history_too_large(e)) throw;
    logger().error(fmt::format("history too large for {}; disconnecting", address));
    throw GracefulDisconnect(e.message(), LogLevel::ERROR);
  }
  count_request_answered();
  logger().info(fmt::format("receiving history {} {}", address, result.size()));
  if (result.size() > MAX_HISTORY_ITEMS_PER_ADDRESS) {
    logger().error(fmt::format("history of {} has {} items, more than {}; disconnecting", address, result.size(),
                               MAX_HISTORY_ITEMS_PER_ADDRESS));
    throw GracefulDisconnect("history too long", LogLevel::ERROR);
  }

  ServerHistory parsed = parse_server_history(result);
  // The history may have changed between the status and this reply. A mismatch leaves the wallet
  // untouched and the connection open; a later status starts a new fetch.
  if (auto error = check_server_history(parsed.history, status)) {
    logger().info(fmt::format("error: {}: {}", *error, address));
    co_return;
  }
  wallet_.receive_history_callback(address, parsed.history, parsed.fees);
  // The server has just listed these transactions, so failing to deliver one is an error here,
  // unlike for the stored histories in main().
  co_await _request_missing_txs(std::move(parsed.history), /*allow_server_not_finding_tx=*/false);
}

asio::awaitable<void> Synchronizer::_request_missing_txs(AddressHistory history, bool allow_server_not_finding_tx) {
  auto self = shared_from_this();
  std::vector<std::string> todo;
  for (const auto& [tx_hash, height] : history) {
    // One transaction can appear in the histories of several addresses. The first to list it
    // fetches it, and the others go on without waiting for it.
    if (requested_tx_.count(tx_hash)) continue;
    std::shared_ptr<Transaction> stored = wallet_.db()->get_transaction(tx_hash);
    // A stored partial transaction counts as missing, so the complete one is fetched to take its
    // place.
    if (stored && !dynamic_cast<PartialTransaction*>(stored.get())) continue;
    // Marked before the first wait below, so that another address's task running meanwhile skips
    // it. The height is kept for _get_transaction() to pass on.
    requested_tx_[tx_hash] = height;
    todo.push_back(tx_hash);
  }
  if (todo.empty()) co_return;
  std::shared_ptr<Interface> iface = main_iface();
  if (!iface) co_return;
  TaskGroup group(co_await asio::this_coro::executor);
  for (const auto& tx_hash : todo) {
    co_await wait_for_unproved_room();
    // Counted from now until the request's frame goes, run or not.
    std::shared_ptr<std::size_t> count = fetching_;
    ++*count;
    // Holds no object, only a deleter, which runs when the last copy goes. The request keeps its
    // copy in its frame, so the count drops however the request ends, even if it is cancelled
    // before it starts.
    std::shared_ptr<void> under_way(nullptr, [count](void*) { --*count; });
    try {
      group.spawn(_get_transaction(iface, tx_hash, allow_server_not_finding_tx, std::move(under_way)));
    } catch (const TaskGroupTerminated&) {
      break;  // a request failed: join reports it
    }
  }
  co_await group.join();
}

asio::awaitable<void> Synchronizer::wait_for_unproved_room() {
  auto self = shared_from_this();
  bool waiting = false;
  while (true) {
    const UnprovedTxs unproved = wallet_.count_unproved_txs(wallet_.get_local_height());
    const std::size_t fetching = *fetching_;
    // Requests under way count as if already kept. With a limit of 10, 7 kept and 2 fetching make
    // 9, so one more may go; that one brings the sum to 10 and the next has to wait.
    if (unproved.kept + fetching < max_unproved_txs_.load()) co_return;
    // Nothing under way could change the count but proofs.
    if (unproved.provable == 0 && fetching == 0) {
      logger().error(fmt::format("{} unproved transactions from this server, none of them provable; disconnecting",
                                 unproved.kept));
      throw GracefulDisconnect("too many unproved transactions", LogLevel::ERROR);
    }
    if (!waiting) {
      logger().info(fmt::format("{} unproved transactions kept; waiting for proofs", unproved.kept));
      waiting = true;
    }
    co_await sleep(loop_interval_);
  }
}

asio::awaitable<void> Synchronizer::_get_transaction(std::shared_ptr<Interface> iface, std::string tx_hash,
                                                     bool allow_server_not_finding_tx,
                                                     std::shared_ptr<void> under_way) {
  auto self = shared_from_this();
  (void)under_way;
  count_request_sent();
  std::string raw;
  try {
    raw = co_await ended_with_connection(iface->get_transaction(tx_hash));
  } catch (const RPCError&) {
    count_request_answered();
    if (!allow_server_not_finding_tx) throw;
    // Taken off the list, since an entry that stays would keep the wallet from being up to date
    // and block a later request for the same transaction.
    requested_tx_.erase(tx_hash);
    co_return;
  }
  count_request_answered();
  auto tx = std::make_shared<Transaction>(raw);
  tx->deserialize();
  const std::string got = tx->txid().value_or("");
  // The id is computed from the bytes received, so the server cannot pass off another transaction.
  // A transaction without an id gives an empty text, which matches no requested hash.
  if (got != tx_hash)
    throw SynchronizerFailure(fmt::format("received tx does not match expected txid ({} != {})", tx_hash, got));
  int height = 0;
  // The entry is removed right before the wallet gets the transaction, with no wait in between, so
  // no other task on the loop sees it as neither requested nor received. Without an entry the
  // height passed on is 0.
  if (auto it = requested_tx_.find(tx_hash); it != requested_tx_.end()) {
    height = it->second;
    requested_tx_.erase(it);
  }
  wallet_.receive_tx_callback(tx_hash, *tx, height);
  // The raw text is hex, two characters a byte: 450 characters are 225 bytes.
  logger().info(fmt::format("received tx {} height: {} bytes: {}", tx_hash, height, raw.size() / 2));
  announce("new_transaction", std::shared_ptr<const Transaction>(tx));
}

// ---------------------------------------------------------------------------
// Notifier

Notifier::Notifier(Network& network)
    : SynchronizerBase(network, "synchronizer.Notifier"),
      start_watching_queue_(std::make_shared<Queue<std::pair<std::string, std::string>>>()) {}

Notifier::~Notifier() = default;

void Notifier::start_watching_addr(const std::string& address, const std::string& url) {
  std::weak_ptr<NetworkJobOnDefaultServer> weak = weak_from_this();
  auto queue = start_watching_queue_;
  call_soon_threadsafe(net().event_loop(), [weak, queue, address, url] {
    if (weak.expired()) return;
    queue->put_nowait({address, url});
  });
}

void Notifier::stop_watching_addr(const std::string& address) {
  std::lock_guard lock(watched_mutex_);
  // The subscription itself stays. Later statuses still arrive, and _on_address_status() drops
  // them because the address is no longer listed.
  watched_addresses_.erase(address);
}

std::map<std::string, std::vector<std::string>> Notifier::watched_addresses() const {
  std::lock_guard lock(watched_mutex_);
  return watched_addresses_;
}

asio::awaitable<void> Notifier::main() {
  auto self = shared_from_this();
  // _reset() cleared the subscriptions but not the watched addresses, so each run subscribes to
  // them again on its new connection.
  for (const auto& [address, urls] : watched_addresses()) _add_address(address);
  while (true) {
    auto [address, url] = co_await start_watching_queue_->get();
    {
      std::lock_guard lock(watched_mutex_);
      // URLs are appended without a check for repeats; one given twice is notified twice.
      watched_addresses_[address].push_back(url);
    }
    _add_address(address);
  }
}

asio::awaitable<void> Notifier::_on_address_status(std::string address, std::optional<std::string> status) {
  auto self = shared_from_this();
  std::vector<std::string> urls;
  {
    std::lock_guard lock(watched_mutex_);
    auto it = watched_addresses_.find(address);
    if (it == watched_addresses_.end()) co_return;
    // Copied so that the lock is not held across the requests below, which may take long and would
    // block start and stop calls from other threads.
    urls = it->second;
  }
  logger().info("new status for addr " + address);
  json body = json::object();
  body["address"] = address;
  // An absent status is sent as JSON null, so the receiver can tell an address without history
  // from one with a status.
  body["status"] = status ? json(*status) : json(nullptr);
  for (const std::string& url : urls) {
    Network::HttpRequest request;
    request.method = "post";
    request.url = url;
    request.json_body = body;
    request.headers = {{"content-type", "application/json"}};
    try {
      co_await Network::_send_http_on_proxy(std::move(request));
      logger().info("Got Response for " + address);
    } catch (...) {
      std::exception_ptr error = std::current_exception();
      // Cancellation must get out, or the job could not be stopped while it works through the
      // list. Other failures are logged, and the next URL still gets its turn.
      if (is_cancellation(error)) throw;
      logger().error(fmt::format("could not notify {}: {}", url, describe_exception(error)));
    }
  }
}

// ---------------------------------------------------------------------------
// The network's wallet jobs

std::shared_ptr<HistorySynchronizerBase> Network::make_synchronizer(AddressSynchronizer& adb) {
  auto job = std::make_shared<Synchronizer>(*this, adb);
  // Started only once the shared pointer exists: the job's tasks call shared_from_this(), which
  // does not work inside a constructor.
  job->start();
  return job;
}

std::shared_ptr<SPVVerifierBase> Network::make_verifier(AddressSynchronizer& adb) {
  auto job = std::make_shared<SPV>(*this, adb);
  // Started after construction for the same reason; the caller gets a job that is already running.
  job->start();
  return job;
}

}  // namespace vantorel
