// A scriptable in-memory network for wallet tests.
//
// FakeNetwork implements WalletNetwork without any server: the test sets
// the height, connection state, stale-tip flag and relay fee, fills a map
// txid -> raw transaction hex (answers of get_transaction) and a map script
// hash -> listunspent answer, and may inject an error that every server
// call then raises.  The server calls are coroutines that run on the
// EventLoop handed to the constructor; the test starts that loop itself,
// for example:
//
//   auto started = create_and_start_event_loop();
//   auto network = std::make_shared<FakeNetwork>(started.loop);
//   network->add_transaction(funding_tx);                  // by its txid
//   network->add_unspent(script_hash, funding_txid, 0, 100, 50000);
//   auto result = run_sync(*started.loop, sweep_preparations(keys, network));
//   ...
//   started.loop->stop(); started.loop->join();
//
// All setters and getters may be called from any thread (one mutex guards
// the state).  An unknown txid makes get_transaction raise
// FakeNetworkError "unknown transaction: <txid>"; an unknown script hash
// answers an empty list.  Events passed to notify() are recorded.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/asyncio.h"
#include "core/exceptions.h"
#include "core/json.h"
#include "wallet/wallet_services.h"

namespace vantorel {

class Transaction;

VANTOREL_DEFINE_ERROR(FakeNetworkError, VantorelError)

class FakeNetwork : public WalletNetwork {
 public:
  // The loop must outlive the network's calls; it is kept alive here.
  explicit FakeNetwork(std::shared_ptr<EventLoop> loop);

  // ---- WalletNetwork
  EventLoop& event_loop() override { return *loop_; }
  int get_local_height() const override;
  bool is_connected() const override;
  bool is_tip_stale() const override;
  std::optional<std::int64_t> relay_fee() const override;
  void notify(const std::string& event) override;
  asio::awaitable<std::string> get_transaction(std::string txid, double timeout) override;
  asio::awaitable<json> listunspent_for_scripthash(std::string scripthash) override;

  // ---- Scripting (any thread)
  void set_height(int height);
  void set_connected(bool connected);
  void set_tip_stale(bool stale);
  void set_relay_fee(std::optional<std::int64_t> fee_per_kb);

  // get_transaction answers: raw hex by txid.
  void add_transaction(const std::string& txid, const std::string& raw_hex);
  // The same keyed by the transaction's own txid (it must be complete).
  void add_transaction(const Transaction& tx);
  void remove_transaction(const std::string& txid);

  // listunspent answers: the whole answer of a script hash (a JSON list).
  void set_listunspent(const std::string& scripthash, json answer);
  // Appends one unspent output {"tx_hash", "tx_pos", "height", "value"}.
  void add_unspent(const std::string& scripthash, const std::string& tx_hash, int tx_pos, int height,
                   std::int64_t value);

  // Every later server call (get_transaction, listunspent_for_scripthash)
  // raises this error until cleared with a null pointer.
  void set_error(std::exception_ptr error);
  template <typename E>
  void fail_with(E error) {
    set_error(std::make_exception_ptr(std::move(error)));
  }
  void clear_error() { set_error(nullptr); }

  // ---- Observations (any thread)
  std::vector<std::string> notified_events() const;
  // Server calls made so far (including failed ones).
  int get_transaction_calls() const;
  int listunspent_calls() const;
  // Script hashes asked for, in order.
  std::vector<std::string> requested_scripthashes() const;

 private:
  std::shared_ptr<EventLoop> loop_;
  mutable std::mutex mutex_;
  int height_ = 0;
  bool connected_ = true;
  bool stale_ = false;
  std::optional<std::int64_t> relay_fee_;
  std::map<std::string, std::string> transactions_;
  std::map<std::string, json> unspent_;
  std::exception_ptr error_;
  std::vector<std::string> events_;
  int get_transaction_calls_ = 0;
  int listunspent_calls_ = 0;
  std::vector<std::string> requested_scripthashes_;
};

}  // namespace vantorel
