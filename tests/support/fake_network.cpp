/*
 * Keeps the answers, flags and call records that a test scripts, all behind one mutex, and serves
 * wallet calls from them. The plain getters and setters hold the lock just long enough to copy a
 * member out or write it. The two server coroutines do their lookup under the lock, release it,
 * and then suspend once before returning. What they return is therefore the state when they
 * looked, even if the test changes it before they resume.
 */
#include "tests/support/fake_network.h"

#include <utility>

#include "core/transaction.h"

namespace vantorel {

FakeNetwork::FakeNetwork(std::shared_ptr<EventLoop> loop) : loop_(std::move(loop)) {
  // The member is tested because the parameter has already been moved from and would be null here.
  if (!loop_) throw std::invalid_argument("FakeNetwork needs an event loop");
}

int FakeNetwork::get_local_height() const {
  std::lock_guard guard(mutex_);
  return height_;
}

bool FakeNetwork::is_connected() const {
  std::lock_guard guard(mutex_);
  return connected_;
}

bool FakeNetwork::is_tip_stale() const {
  std::lock_guard guard(mutex_);
  return stale_;
}

std::optional<std::int64_t> FakeNetwork::relay_fee() const {
  std::lock_guard guard(mutex_);
  return relay_fee_;
}

void FakeNetwork::notify(const std::string& event) {
  std::lock_guard guard(mutex_);
  events_.push_back(event);
}

asio::awaitable<std::string> FakeNetwork::get_transaction(std::string txid, double timeout) {
  (void)timeout;
  // Copied out of the map so that the answer survives a remove_transaction() while the coroutine
  // is suspended, and so that the mutex is not held across the suspension.
  std::string raw;
  {
    std::lock_guard guard(mutex_);
    // Counting comes before both throws; otherwise failed calls would be missing from the count.
    ++get_transaction_calls_;
    // An injected error wins even when the txid is known, and it is raised before the coroutine
    // suspends.
    if (error_) std::rethrow_exception(error_);
    auto it = transactions_.find(txid);
    if (it == transactions_.end()) throw FakeNetworkError("unknown transaction: " + txid);
    raw = it->second;
  }
  // Answer asynchronously, as a real server would.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return raw;
}

asio::awaitable<json> FakeNetwork::listunspent_for_scripthash(std::string scripthash) {
  json answer = json::array();
  {
    std::lock_guard guard(mutex_);
    ++listunspent_calls_;
    // Recorded before the error check and without removing duplicates, so asking twice for one
    // hash leaves two entries.
    requested_scripthashes_.push_back(scripthash);
    if (error_) std::rethrow_exception(error_);
    auto it = unspent_.find(scripthash);
    if (it != unspent_.end()) answer = it->second;
  }
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return answer;
}

void FakeNetwork::set_height(int height) {
  std::lock_guard guard(mutex_);
  height_ = height;
}

void FakeNetwork::set_connected(bool connected) {
  std::lock_guard guard(mutex_);
  connected_ = connected;
}

void FakeNetwork::set_tip_stale(bool stale) {
  std::lock_guard guard(mutex_);
  stale_ = stale;
}

void FakeNetwork::set_relay_fee(std::optional<std::int64_t> fee_per_kb) {
  std::lock_guard guard(mutex_);
  relay_fee_ = fee_per_kb;
}

void FakeNetwork::add_transaction(const std::string& txid, const std::string& raw_hex) {
  std::lock_guard guard(mutex_);
  transactions_[txid] = raw_hex;
}

void FakeNetwork::add_transaction(const Transaction& tx) {
  auto txid = tx.txid();
  // The lock is not taken here: the overload called below takes it, and a std::mutex must not be
  // locked twice by one thread.
  if (!txid) throw std::invalid_argument("FakeNetwork::add_transaction: transaction has no txid");
  add_transaction(*txid, tx.serialize_to_network());
}

void FakeNetwork::remove_transaction(const std::string& txid) {
  std::lock_guard guard(mutex_);
  transactions_.erase(txid);
}

void FakeNetwork::set_listunspent(const std::string& scripthash, json answer) {
  std::lock_guard guard(mutex_);
  // Replaces the whole list, including outputs appended earlier by add_unspent().
  unspent_[scripthash] = std::move(answer);
}

void FakeNetwork::add_unspent(const std::string& scripthash, const std::string& tx_hash, int tx_pos, int height,
                              std::int64_t value) {
  std::lock_guard guard(mutex_);
  json& list = unspent_[scripthash];
  // A hash seen for the first time has a null value, which must become a list before the append; a
  // scripted answer that is not a list is dropped.
  if (!list.is_array()) list = json::array();
  json item = json::object();
  item["tx_hash"] = tx_hash;
  item["tx_pos"] = tx_pos;
  item["height"] = height;
  item["value"] = value;
  list.push_back(std::move(item));
}

void FakeNetwork::set_error(std::exception_ptr error) {
  std::lock_guard guard(mutex_);
  error_ = std::move(error);
}

std::vector<std::string> FakeNetwork::notified_events() const {
  std::lock_guard guard(mutex_);
  return events_;
}

int FakeNetwork::get_transaction_calls() const {
  std::lock_guard guard(mutex_);
  return get_transaction_calls_;
}

int FakeNetwork::listunspent_calls() const {
  std::lock_guard guard(mutex_);
  return listunspent_calls_;
}

std::vector<std::string> FakeNetwork::requested_scripthashes() const {
  std::lock_guard guard(mutex_);
  return requested_scripthashes_;
}

}  // namespace vantorel
