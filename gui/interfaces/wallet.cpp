// The front ends' view of one open wallet, over the wallet object.
#include "gui/interfaces/wallet.h"

#include <stdexcept>
#include <utility>

#include "core/callback_mgr.h"
#include "gui/interfaces/seam_detail.h"
#include "wallet/contacts.h"
#include "wallet/plugin_hooks.h"
#include "wallet/wallet.h"
#include "wallet/wallet_db.h"

namespace vantorel::interfaces {
namespace {

// Each method forwards to the shared wallet object and hands back plain values: database entries
// become json, and balances, deltas and alias results become the view's own structs. Front ends
// hold it only as a Wallet; the functions in detail below get back to the wallet object by a
// dynamic cast to this class.
class WalletImpl final : public Wallet {
 public:
  // The wallet must not be null, since the methods dereference it unchecked; make_wallet() turns a
  // null away before it gets here.
  WalletImpl(std::shared_ptr<Abstract_Wallet> wallet, std::shared_ptr<const detail::ThreadRules> rules)
      : wallet_(std::move(wallet)), rules_(std::move(rules)) {}

  // ---- identity
  std::string key() const override { return detail::wallet_key(*wallet_); }
  std::string storage_path() const override { return wallet_->storage_path(); }
  std::string basename() const override { return wallet_->basename(); }
  std::optional<std::string> stored_wallet_type() const override {
    const json value = wallet_->db()->get("wallet_type").to_json();
    // Tested before the conversion, so a stored value of another type gives none, just as an
    // absent one does.
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
  }

  // ---- kind and capabilities
  bool is_watching_only() const override { return wallet_->is_watching_only(); }
  bool has_seed() const override { return wallet_->has_seed(); }
  bool may_have_password() const override { return wallet_->may_have_password(); }
  bool has_password() const override { return wallet_->has_password(); }
  bool has_keystore_encryption() const override { return wallet_->has_keystore_encryption(); }
  bool can_import_privkey() const override { return wallet_->can_import_privkey(); }
  bool can_import_address() const override { return wallet_->can_import_address(); }
  bool can_export() const override { return wallet_->can_export(); }
  bool has_lightning() const override { return wallet_->has_lightning(); }
  std::optional<AliasInfo> resolve_openalias(const std::string& alias) const override {
    // Comes before the lookup, so a call from a thread that must not wait fails at once and starts
    // no network work.
    rules_->assert_may_block("resolve_openalias");
    const std::optional<OpenAliasResult> found = wallet_->contacts().resolve_openalias(alias);
    if (!found) return std::nullopt;
    return AliasInfo{found->address, found->name, found->validated};
  }
  void check_password(const std::optional<std::string>& password) const override {
    wallet_->check_password(password);
  }

  // ---- state
  bool is_up_to_date() const override { return wallet_->is_up_to_date(); }
  std::pair<std::int64_t, std::int64_t> num_requests_sent_and_answered() const override {
    return wallet_->get_history_sync_state_details();
  }
  WalletBalance get_balance() const override {
    const Balance balance = wallet_->get_balance();
    // Filled by position. The three fields of WalletBalance share one type, so reordering them
    // there would still compile and would swap the amounts.
    return {balance.confirmed, balance.unconfirmed, balance.unmatured};
  }
  std::int64_t lightning_balance_sat() const override {
    const auto worker = wallet_->lnworker();
    // The division drops the remainder: a balance of 1999 msat is reported as 1. The worker is
    // fetched once, so the null test and the call use the same pointer.
    return worker ? worker->balance_msat() / 1000 : 0;
  }
  WalletDelta get_wallet_delta(const std::string& txid) const override {
    const auto tx = wallet_->db()->get_transaction(txid);
    // An unknown txid gives the default {false, 0}. Callers must look at is_relevant, because a
    // delta of 0 alone does not tell an unknown transaction from one that moved nothing.
    if (!tx) return {};
    const TxWalletDelta delta = wallet_->get_wallet_delta(*tx);
    return {delta.is_relevant, delta.delta};
  }
  std::vector<std::string> get_receiving_addresses() const override { return wallet_->get_receiving_addresses(); }
  std::vector<std::string> get_change_addresses() const override { return wallet_->get_change_addresses(); }

  // ---- labels, invoices and requests
  std::string get_label(const std::string& key) const override { return wallet_->get_label(key); }
  bool set_label(const std::string& key, const std::optional<std::string>& text) override {
    return wallet_->set_label(key, text);
  }
  bool has_invoice(const std::string& key) const override { return wallet_->get_invoice(key) != nullptr; }
  bool has_request(const std::string& key) const override { return wallet_->get_request(key) != nullptr; }
  std::optional<int> get_request_status(const std::string& key) const override {
    // The status is asked for only once the request is known to exist, so an unknown key comes
    // back as none and not as some status code.
    if (!wallet_->get_request(key)) return std::nullopt;
    return wallet_->get_request_status(key);
  }
  void import_labels(const std::string& path) override { wallet_->import_labels(path); }
  void export_labels(const std::string& path) const override { wallet_->export_labels(path); }

  // ---- stored values of the front end
  json db_get(const std::string& key) const override { return wallet_->db()->get(key).to_json(); }
  // Wraps the json in the database's own value type, the reverse of the to_json() in db_get().
  void db_put(const std::string& key, const json& value) override { wallet_->db()->put(key, StoredValue(value)); }
  void save_db() override { wallet_->save_db(); }

  // ---- checks and hooks
  void try_detecting_internal_addresses_corruption() const override {
    wallet_->try_detecting_internal_addresses_corruption();
  }
  void hook_load_wallet(qt::VantorelWindow* window) override {
    run_hook<hooks::load_wallet>(*wallet_, window);
  }
  void hook_close_wallet() override { run_hook<hooks::close_wallet>(*wallet_); }
  void trigger_channels_updated() override {
    // The event carries the wallet as a pointer to its AddressSynchronizer base, which shares
    // ownership with this view.
    trigger_callback("channels_updated", std::static_pointer_cast<AddressSynchronizer>(wallet_));
  }

  // Not in the Wallet interface. The class is local to this source file, so other code can reach
  // these two only through wallet_of() and rules_of().
  const std::shared_ptr<Abstract_Wallet>& underlying() const { return wallet_; }
  const std::shared_ptr<const detail::ThreadRules>& rules() const { return rules_; }

 private:
  // Shared ownership: the wallet object lives at least as long as the view of it.
  std::shared_ptr<Abstract_Wallet> wallet_;
  // For the blocking calls of the view (the node's rules, shared).
  std::shared_ptr<const detail::ThreadRules> rules_;
};

}  // namespace

namespace detail {

// The cast is done on a pointer so that a foreign Wallet gives null, not std::bad_cast.
// daemon_wallet() depends on the std::logic_error thrown here.
static const WalletImpl& impl_of(const Wallet& wallet) {
  const auto* impl = dynamic_cast<const WalletImpl*>(&wallet);
  if (impl == nullptr) throw std::logic_error("not a wallet view of the daemon");
  return *impl;
}
std::shared_ptr<Abstract_Wallet> wallet_of(const Wallet& wallet) { return impl_of(wallet).underlying(); }
std::shared_ptr<const ThreadRules> rules_of(const Wallet& wallet) { return impl_of(wallet).rules(); }

// The same lookup as wallet_of() for callers that accept other kinds of view: those give null,
// which the caller has to test for.
std::shared_ptr<Abstract_Wallet> daemon_wallet(const Wallet& wallet) {
  try {
    return wallet_of(wallet);
  } catch (const std::logic_error&) {
    return nullptr;
  }
}

std::unique_ptr<Wallet> make_wallet(std::shared_ptr<Abstract_Wallet> wallet, std::shared_ptr<const ThreadRules> rules) {
  // Null in, null out, so a lookup that found no wallet can be passed straight through.
  if (!wallet) return nullptr;
  return std::make_unique<WalletImpl>(std::move(wallet), std::move(rules));
}

}  // namespace detail
}  // namespace vantorel::interfaces
