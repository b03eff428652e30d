// Fakes of the seam for the Qt tests: a node whose network state, fiat
// rates and wallets the test sets, and wallets whose state the test keeps
// (shared with the window that owns the wallet object).
#pragma once

#include <cmath>
#include <filesystem>
#include <functional>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/exceptions.h"
#include "core/simple_config.h"
#include "gui/interfaces/node.h"
#include "gui/interfaces/wallet.h"

namespace vantorel::qt::test {

// In-memory doubles for the node and wallet interfaces, driven entirely by plain fields that a
// test sets and later reads back. A test registers a wallet with add_wallet and keeps the returned
// state; the node then hands out thin wallet objects that share that state, so a change made on
// either side shows at once on the other. Counters and path lists record what the code under test
// called. Events travel separately: handle_events stores a registration, fire runs the matching
// active callbacks synchronously, and destroying the returned handler ends delivery.
struct FakeWalletState {
  std::string key;
  std::string basename = "wallet_1";
  std::optional<std::string> wallet_type = "standard";
  bool watching_only = false;
  bool seed = true;
  bool lightning = false;
  bool encrypted_keystore = false;
  // The plugins' load hook fails (the window cannot be built).
  bool fail_window = false;
  std::string password = "good";
  bool up_to_date = true;
  std::pair<std::int64_t, std::int64_t> requests{0, 0};
  interfaces::WalletBalance balance;
  std::int64_t lightning_balance = 0;
  std::map<std::string, interfaces::WalletDelta> deltas;
  std::map<std::string, std::string> labels;
  std::set<std::string> invoices;
  std::set<std::string> requests_known;
  std::map<std::string, json> db;
  // This and the counters below only ever go up, so a test can tell a repeated call from a single
  // one.
  int hook_load = 0;
  int hook_close = 0;
  int channels_triggered = 0;
  std::optional<interfaces::AliasInfo> alias;
  int alias_lookups = 0;
};

// Holds no data of its own. Several objects may exist for one key and all see the same state,
// which outlives them for as long as the test or the node still holds it.
class FakeWallet : public interfaces::Wallet {
 public:
  explicit FakeWallet(std::shared_ptr<FakeWalletState> s) : s_(std::move(s)) {}
  std::string key() const override { return s_->key; }
  std::string storage_path() const override { return s_->key; }
  std::string basename() const override { return s_->basename; }
  std::optional<std::string> stored_wallet_type() const override { return s_->wallet_type; }
  bool is_watching_only() const override { return s_->watching_only; }
  bool has_seed() const override { return s_->seed; }
  bool may_have_password() const override { return true; }
  // Follows the same flag as has_keystore_encryption, so the two answers can't differ.
  // check_password ignores that flag and compares the password even when this returns false.
  bool has_password() const override { return s_->encrypted_keystore; }
  bool has_keystore_encryption() const override { return s_->encrypted_keystore; }
  bool can_import_privkey() const override { return false; }
  bool can_import_address() const override { return false; }
  bool can_export() const override { return true; }
  bool has_lightning() const override { return s_->lightning; }
  std::optional<interfaces::AliasInfo> resolve_openalias(const std::string&) const override {
    // Allowed in a const method because only the pointer is const, not the state it points to. The
    // name asked for is ignored: every lookup gets the same alias.
    ++s_->alias_lookups;
    return s_->alias;
  }
  void check_password(const std::optional<std::string>& password) const override {
    // A missing password is rejected just like a wrong one; with the default state only "good"
    // passes.
    if (!password || *password != s_->password) throw InvalidPassword();
  }
  bool is_up_to_date() const override { return s_->up_to_date; }
  std::pair<std::int64_t, std::int64_t> num_requests_sent_and_answered() const override { return s_->requests; }
  interfaces::WalletBalance get_balance() const override { return s_->balance; }
  std::int64_t lightning_balance_sat() const override { return s_->lightning_balance; }
  interfaces::WalletDelta get_wallet_delta(const std::string& txid) const override {
    auto it = s_->deltas.find(txid);
    // An unknown txid yields a default-constructed delta rather than an error, so a test needs
    // entries only for the transactions it cares about.
    return it == s_->deltas.end() ? interfaces::WalletDelta{} : it->second;
  }
  std::vector<std::string> get_receiving_addresses() const override { return {}; }
  std::vector<std::string> get_change_addresses() const override { return {}; }
  std::string get_label(const std::string& key) const override {
    auto it = s_->labels.find(key);
    return it == s_->labels.end() ? "" : it->second;
  }
  bool set_label(const std::string& key, const std::optional<std::string>& text) override {
    // Clearing a label with nullopt keeps the key with an empty text, which get_label reports the
    // same way as a key that was never set.
    s_->labels[key] = text.value_or("");
    return true;
  }
  bool has_invoice(const std::string& key) const override { return s_->invoices.count(key) > 0; }
  bool has_request(const std::string& key) const override { return s_->requests_known.count(key) > 0; }
  std::optional<int> get_request_status(const std::string&) const override { return std::nullopt; }
  void import_labels(const std::string&) override {}
  void export_labels(const std::string&) const override {}
  json db_get(const std::string& key) const override {
    auto it = s_->db.find(key);
    return it == s_->db.end() ? json() : it->second;
  }
  void db_put(const std::string& key, const json& value) override { s_->db[key] = value; }
  void save_db() override {}
  void try_detecting_internal_addresses_corruption() const override {}
  void hook_load_wallet(qt::VantorelWindow*) override {
    // Counted before the possible throw, so a failed load still shows up in hook_load.
    ++s_->hook_load;
    if (s_->fail_window) throw std::runtime_error("plugin failed");
  }
  void hook_close_wallet() override { ++s_->hook_close; }
  void trigger_channels_updated() override { ++s_->channels_triggered; }

 private:
  std::shared_ptr<FakeWalletState> s_;
};

class FakeNode : public interfaces::Node {
 public:
  explicit FakeNode(SimpleConfig& config) : config_(config) {}

  // ---- what the test sets
  interfaces::NetworkStatus status{true, true, 100, 100, 1, false, true, "localhost:50002:s"};
  interfaces::NetworkParameters parameters;
  bool testnet = false;
  bool fx = false;
  // NaN compares unequal even to itself, so this default has to be detected with std::isnan, not
  // with ==.
  double rate = std::nan("");
  std::string fx_status;
  bool gossip = false;
  std::optional<int> gossip_percent;
  std::map<std::string, std::shared_ptr<FakeWalletState>> wallets;
  // Raised by load_wallet when set; called at the start of load_wallet.
  std::optional<std::string> load_error;
  std::function<void()> on_load;
  int loads = 0;
  std::vector<std::string> load_paths;
  std::vector<std::string> stopped;
  // Views of real wallets by key, served before the fake ones (for the
  // dialogs that build transactions with the wallet's own code).
  std::map<std::string, std::function<std::unique_ptr<interfaces::Wallet>()>> real_wallets;

  // The basename is the last path component: "/tmp/w/alice" gives "alice". Adding a key again
  // replaces the map entry with fresh state, while wallet objects handed out earlier keep the old
  // one.
  std::shared_ptr<FakeWalletState> add_wallet(const std::string& key) {
    auto s = std::make_shared<FakeWalletState>();
    s->key = key;
    s->basename = std::filesystem::path(key).filename().string();
    wallets[key] = s;
    return s;
  }

  // Calls every registered callback on the calling thread (the tests' loop
  // thread).
  void fire(const interfaces::Event& event) {
    // Works on a copy of the list so that lock_ is free while callbacks run; a callback may then
    // call handle_events without deadlock, and what it registers first hears the next event.
    std::vector<std::shared_ptr<Registration>> regs;
    {
      std::lock_guard guard(lock_);
      regs = registrations_;
    }
    for (auto& r : regs) {
      // Held for the whole callback, so a disconnect on another thread waits until the callback
      // has returned. The mutex is not recursive: a callback must not destroy or disconnect its
      // own handler, nor fire an event that leads back to itself.
      std::lock_guard guard(r->lock);
      if (r->active && std::find(r->events.begin(), r->events.end(), event.name) != r->events.end()) r->callback(event);
    }
  }
  std::size_t registrations() {
    std::lock_guard guard(lock_);
    std::size_t n = 0;
    // Disconnected entries stay in the list, so its size is not the answer: with two handlers made
    // and one destroyed, this returns 1.
    for (auto& r : registrations_) n += r->active ? 1 : 0;
    return n;
  }

  // ---- interfaces::Node
  SimpleConfig& config() override { return config_; }
  Plugins* plugins() override { return nullptr; }
  std::unique_ptr<interfaces::Wallet> load_wallet(const std::string& path,
                                                  const std::optional<std::string>&) override {
    // Count and path are recorded first, so attempts that throw or find no wallet are included.
    ++loads;
    load_paths.push_back(path);
    // Runs before the checks below, so the hook can still set load_error or add the wallet for
    // this very call.
    if (on_load) on_load();
    if (load_error) throw VantorelError(*load_error);
    if (auto real = real_wallets.find(path); real != real_wallets.end()) return real->second();
    auto it = wallets.find(path);
    if (it == wallets.end()) return nullptr;
    return std::make_unique<FakeWallet>(it->second);
  }
  // Same lookup order as load_wallet, but without the counting, the hook or load_error, and it
  // needs no earlier load. An unknown path gives null.
  std::unique_ptr<interfaces::Wallet> get_wallet(const std::string& path) override {
    if (auto real = real_wallets.find(path); real != real_wallets.end()) return real->second();
    auto it = wallets.find(path);
    if (it == wallets.end()) return nullptr;
    return std::make_unique<FakeWallet>(it->second);
  }
  // Lists the fake wallets only, in sorted key order because the map is ordered; keys in
  // real_wallets do not appear.
  std::vector<std::string> wallet_keys() override {
    std::vector<std::string> keys;
    for (auto& [k, v] : wallets) keys.push_back(k);
    return keys;
  }
  bool stop_wallet(const std::string& path) override {
    // Only records the request: the wallet stays in the map and can still be fetched, and unknown
    // paths also report success.
    stopped.push_back(path);
    return true;
  }
  interfaces::NetworkStatus network_status() override { return status; }
  interfaces::NetworkParameters get_network_parameters() override { return parameters; }
  void set_network_parameters(const interfaces::NetworkParameters& p) override { parameters = p; }
  bool has_gossip() override { return gossip; }
  bool has_local_watchtower() override { return false; }
  std::optional<int> gossip_sync_percent() override { return gossip_percent; }
  std::string banner() override { return "banner"; }
  bool is_testnet() override { return testnet; }
  bool fx_enabled() override { return fx; }
  double fx_spot_rate() override { return rate; }
  std::string fx_currency() override { return "EUR"; }
  std::string fx_amount_text(double amount) override {
    char buf[64];
    // Two decimals with no thousands separator or currency: 1234.5 becomes "1234.50" in the C
    // locale. snprintf cuts longer text to fit the buffer.
    std::snprintf(buf, sizeof buf, "%.2f", amount);
    return buf;
  }
  std::string fx_status_text(std::int64_t) override { return fx_status; }
  std::string fx_format_amount_and_units(std::int64_t) override { return ""; }
  bool fx_history_used_spot() override { return false; }
  std::unique_ptr<interfaces::Handler> handle_events(std::vector<std::string> events,
                                                     interfaces::EventCallback callback) override {
    // Filled in completely before it is published under lock_, so fire never sees a registration
    // without its events or callback.
    auto r = std::make_shared<Registration>();
    r->events = std::move(events);
    r->callback = std::move(callback);
    {
      std::lock_guard guard(lock_);
      registrations_.push_back(r);
    }
    return std::make_unique<FakeHandler>(r);
  }
  void hook_init_qt(qt::VantorelGui&) override {}
  void hook_on_close_window(qt::VantorelWindow&) override {}
  void hook_create_status_bar(QStatusBar&) override {}
  void set_gui_thread(std::thread::id) override {}
  void assert_may_block(const char*) override {}

 private:
  // Owned jointly by the node's list and the handler, so either may be destroyed first.
  struct Registration {
    std::mutex lock;
    bool active = true;
    std::vector<std::string> events;
    interfaces::EventCallback callback;
  };
  class FakeHandler : public interfaces::Handler {
   public:
    explicit FakeHandler(std::shared_ptr<Registration> r) : r_(std::move(r)) {}
    ~FakeHandler() override { disconnect(); }
    // Once this returns, the callback is not running and will not be run again. Repeated calls are
    // harmless, which matters because the destructor calls it too.
    void disconnect() override {
      std::lock_guard guard(r_->lock);
      r_->active = false;
    }

   private:
    std::shared_ptr<Registration> r_;
  };

  // Held by reference, so the config must outlive the node.
  SimpleConfig& config_;
  // Guards the list itself; each entry's delivery is guarded by that entry's own lock.
  std::mutex lock_;
  std::vector<std::shared_ptr<Registration>> registrations_;
};

}  // namespace vantorel::qt::test
