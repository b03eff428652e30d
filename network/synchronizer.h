// The history synchroniser and the address notifier: jobs on the main
// server that subscribe to the status of addresses.
//
// A status is the SHA-256 (hex) of "txid:height:" repeated over an
// address's history in the server's order; an empty history has no status.
// When the server announces a status that differs from the stored history's,
// the synchroniser fetches the history, checks it against the announced
// status and hands it and the missing transactions to the wallet.  The
// notifier posts every new status of a watched address to its URLs.
//
// Threads: add(), start_watching_addr() and stop_watching_addr() may be
// called from any thread; everything else runs on the event loop.  The
// wallet must outlive the synchroniser's tasks: it stops the job (and waits
// for that) before it goes away.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/asyncio.h"
#include "core/exceptions.h"
#include "core/network_job.h"
#include "network/interface_base.h"
#include "wallet/wallet_services.h"

namespace vantorel {

class AddressSynchronizer;
class Interface;
class Network;

// The synchroniser's own failure (a server sent another transaction than
// the one asked for).
VANTOREL_DEFINE_ERROR(SynchronizerFailure, VantorelError)

using AddressHistory = std::vector<std::pair<std::string, int>>;

// The longest history of one address taken from a server: a longer one is
// refused and the server dropped.
inline constexpr std::size_t MAX_HISTORY_ITEMS_PER_ADDRESS = 5000;
// How many transactions a server reported may wait for their proofs at
// once: the synchroniser fetches no more until proofs bring the number
// down, and drops a server whose waiting transactions cannot be proved.
inline constexpr std::size_t MAX_UNPROVED_TXS = 1000;

// The status of a history: none for an empty one.
std::optional<std::string> history_status(const AddressHistory& history);

// A "blockchain.scripthash.get_history" reply (validated by the request):
// (txid, height) pairs in the reply's order and the fees of the items that
// carry one.
struct ServerHistory {
  AddressHistory history;
  std::map<std::string, std::int64_t> fees;
};
ServerHistory parse_server_history(const nlohmann::ordered_json& reply);
// Why a fetched history is refused: "server history has non-unique txids"
// or "status mismatch" (its status is not the announced one); none when it
// is taken.
std::optional<std::string> check_server_history(const AddressHistory& history,
                                                const std::optional<std::string>& status);

// Runs `fn` on a worker thread and waits for it.  A cancellation of the
// caller takes effect only once `fn` has returned, so that nothing it uses
// goes away under it.  Exceptions of `fn` come back to the caller.
asio::awaitable<void> run_on_worker_thread(std::function<void()> fn);

class SynchronizerBase : public NetworkJobOnDefaultServer {
 public:
  SynchronizerBase(Network& network, std::string module_and_class, char shortcut = 0);
  ~SynchronizerBase() override;

  // Schedules an address for subscription (any thread).  ValueError
  // "invalid bitcoin address <addr>" for an address of another network; an
  // address that is waiting already is ignored.
  void add(const std::string& address);
  // (sent, answered) in this run.
  std::pair<std::int64_t, std::int64_t> num_requests_sent_and_answered() const;

  Network& net() const { return network_; }

 protected:
  using StatusQueue = NotificationSession::NotificationQueue;

  void _reset() override;
  asio::awaitable<void> _start_tasks() override;
  virtual asio::awaitable<void> main() = 0;
  virtual asio::awaitable<void> _on_address_status(std::string address, std::optional<std::string> status) = 0;

  // Loop thread: queues the address unless it is waiting already.
  void _add_address(const std::string& address);
  // The job's connection as an Interface (null before the first start).
  std::shared_ptr<Interface> main_iface() const;

  // Whether an address, its subscription or a status received for it still
  // waits to be handled: until then nothing can be up to date.
  bool has_waiting_addresses() const;

  void count_request_sent() { requests_sent_.fetch_add(1); }
  void count_request_answered() { requests_answered_.fetch_add(1); }
  void reset_request_counters() {
    requests_sent_.store(0);
    requests_answered_.store(0);
  }

  // Per run (loop thread).
  std::set<std::string> requested_addrs_;
  std::map<std::string, std::string> scripthash_to_address_;
  std::shared_ptr<Queue<std::string>> add_queue_;
  std::shared_ptr<StatusQueue> status_queue_;
  bool processed_some_notifications_ = false;

  // Statuses that wait for their address's history job.  One job runs per
  // address at most; a status that arrives while it runs replaces the one
  // waiting, so a burst of statuses for one address costs one more request,
  // not one per status.  Per run (loop thread).
  struct PendingStatuses {
    std::map<std::string, std::optional<std::string>> newest;
    std::set<std::string> running;
  };
  std::shared_ptr<PendingStatuses> pending_statuses_;

 private:
  asio::awaitable<void> send_subscriptions(std::shared_ptr<NotificationSession> session,
                                           std::shared_ptr<Queue<std::string>> queue);
  asio::awaitable<void> subscribe_to_address(std::shared_ptr<NotificationSession> session, std::string address);
  asio::awaitable<void> handle_status(std::shared_ptr<StatusQueue> queue);
  // Files a status for its address's job, starting the job when none runs.
  void _queue_address_status(const std::string& address, std::optional<std::string> status);
  // The job of one address: handles its newest status until none waits.
  asio::awaitable<void> _run_address_statuses(std::shared_ptr<PendingStatuses> pending, std::string address);
  // Waits until cancelled, then takes the run's queue off the session.
  asio::awaitable<void> unsubscribe_at_end(std::shared_ptr<NotificationSession> session,
                                           std::shared_ptr<StatusQueue> queue);

  Network& network_;
  // Addresses handed over by add() whose turn on the loop has not come yet.
  std::atomic<std::int64_t> posted_adds_{0};
  std::atomic<std::int64_t> requests_sent_{0};
  std::atomic<std::int64_t> requests_answered_{0};
};

// Keeps one wallet's histories and transactions in step with the main
// server.
class Synchronizer : public SynchronizerBase, public HistorySynchronizerBase {
 public:
  Synchronizer(Network& network, AddressSynchronizer& wallet);
  ~Synchronizer() override;

  std::string diagnostic_name() const override;

  void add(const std::string& address) override { SynchronizerBase::add(address); }
  std::pair<std::int64_t, std::int64_t> num_requests_sent_and_answered() const override {
    return SynchronizerBase::num_requests_sent_and_answered();
  }
  asio::awaitable<void> stop() override { return NetworkJobOnDefaultServer::stop(); }

  AddressSynchronizer& wallet() const { return wallet_; }
  // No subscription, history or transaction request outstanding.  Loop
  // thread.
  bool is_up_to_date() const;
  // How often the main loop runs (0.1 s).
  void set_loop_interval(std::chrono::milliseconds interval) { loop_interval_ = interval; }
  // The bound on unproved transactions (MAX_UNPROVED_TXS).
  void set_max_unproved_txs(std::size_t n) { max_unproved_txs_.store(n); }

 protected:
  void _reset() override;
  asio::awaitable<void> main() override;
  asio::awaitable<void> _on_address_status(std::string address, std::optional<std::string> status) override;

 private:
  // The stored server history of an address; none for the legacy marker
  // (a list holding the single text "*").
  std::optional<AddressHistory> stored_history(const std::string& address) const;
  asio::awaitable<void> _request_missing_txs(AddressHistory history, bool allow_server_not_finding_tx);
  // `under_way` is held while the request is under way (it counts it).
  asio::awaitable<void> _get_transaction(std::shared_ptr<Interface> iface, std::string tx_hash,
                                         bool allow_server_not_finding_tx, std::shared_ptr<void> under_way);
  void announce(const std::string& event, std::shared_ptr<const Transaction> tx = nullptr) const;
  // Waits until one more transaction may be fetched without passing the
  // bound on unproved ones; GracefulDisconnect when the ones kept cannot be
  // proved.
  asio::awaitable<void> wait_for_unproved_room();

  AddressSynchronizer& wallet_;
  std::chrono::milliseconds loop_interval_{100};
  std::atomic<std::size_t> max_unproved_txs_{MAX_UNPROVED_TXS};
  // Transaction requests under way in this run (loop thread).
  std::shared_ptr<std::size_t> fetching_ = std::make_shared<std::size_t>(0);
  // Per run (loop thread).
  std::set<std::pair<std::string, std::optional<std::string>>> requested_histories_;
  std::map<std::string, int> requested_tx_;
};

// Posts new statuses of watched addresses to URLs.
class Notifier : public SynchronizerBase {
 public:
  explicit Notifier(Network& network);
  ~Notifier() override;

  // Any thread.  The URL is added to the address's list and the address
  // subscribed.
  void start_watching_addr(const std::string& address, const std::string& url);
  // Any thread.  Forgets the address and its URLs; its subscription stays
  // but its statuses are ignored.
  void stop_watching_addr(const std::string& address);
  // address -> URLs (a copy).
  std::map<std::string, std::vector<std::string>> watched_addresses() const;

 protected:
  asio::awaitable<void> main() override;
  asio::awaitable<void> _on_address_status(std::string address, std::optional<std::string> status) override;

 private:
  mutable std::mutex watched_mutex_;
  std::map<std::string, std::vector<std::string>> watched_addresses_;
  // Kept across runs (loop thread).
  std::shared_ptr<Queue<std::pair<std::string, std::string>>> start_watching_queue_;
};

}  // namespace vantorel
