/*
 * Answers the password, seed and key screens by passing text or a wallet view on to the wallet
 * code and turning the result into plain values. The text recognisers turn exceptions into an
 * answer: no seed type, an unknown word list, or false. The completion list is built on first use
 * and then shared. Account discovery keeps state: run() blocks one thread while cancel() may come
 * from another, and a mutex covers the flag and the task they share.
 */
#include "gui/interfaces/seeds.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include "app/account_discovery.h"
#include "app/daemon.h"
#include "core/asyncio.h"
#include "core/exceptions.h"
#include "gui/interfaces/seam_detail.h"
#include "network/network.h"
#include "wallet/keystore.h"
#include "wallet/mnemonic.h"
#include "wallet/plugin_hooks.h"
#include "wallet/storage.h"
#include "wallet/wallet.h"

namespace vantorel::interfaces {

// ---------------------------------------------------------------------------
// Seeds

std::string seed_type_of(const std::string& text) {
  try {
    return vantorel::seed_type(text);
  } catch (const std::exception&) {
    return {};  // not UTF-8: no seed
  }
}

bool is_seed_phrase(const std::string& text) { return !seed_type_of(text).empty(); }

Bip39Checksum bip39_checksum_state(const std::string& text) {
  try {
    const auto [checksum_ok, wordlist_ok] = vantorel::bip39_is_checksum_valid(text);
    // The word list outranks the checksum: with both flags false the answer is unknown_wordlist,
    // not failed.
    if (!wordlist_ok) return Bip39Checksum::unknown_wordlist;
    return checksum_ok ? Bip39Checksum::ok : Bip39Checksum::failed;
  } catch (const std::exception&) {
    return Bip39Checksum::unknown_wordlist;
  }
}

std::shared_ptr<const CompletionWords> seed_completion_words() {
  static std::once_flag once;
  static std::shared_ptr<const CompletionWords> shared;
  // If the build throws, call_once leaves the flag unset and the next call tries again; `shared`
  // is assigned last, so a half-built list is never seen.
  std::call_once(once, [] {
    const auto bip39 = Wordlist::from_file("english.txt");
    std::set<std::string> english(bip39->begin(), bip39->end());
    std::set<std::string> legacy_only;
    if (const auto legacy = legacy_wordlist()) {
      for (const auto& w : *legacy)
        if (!english.count(w)) legacy_only.insert(w);
    }
    auto words = std::make_shared<CompletionWords>();
    std::set<std::string> all = english;
    all.insert(legacy_only.begin(), legacy_only.end());
    words->words.assign(all.begin(), all.end());
    words->legacy_only.reserve(words->words.size());
    // Flag i belongs to word i, so both vectors must keep the same order. English {b, d} with
    // legacy {a, b} gives words a, b, d and flags true, false, false.
    for (const auto& w : words->words) words->legacy_only.push_back(legacy_only.count(w) != 0);
    shared = std::move(words);
  });
  return shared;
}

// ---------------------------------------------------------------------------
// Keys and addresses

namespace {
// Being noexcept, this must catch everything: an exception that escaped would end the process. A
// text that makes the parser throw counts as not recognised.
template <typename F>
bool never_throws(F&& f) noexcept {
  try {
    return f();
  } catch (...) {
    return false;
  }
}
}  // namespace

bool is_master_key_text(const std::string& text) {
  return never_throws([&] { return vantorel::is_master_key(text); });
}
bool is_bip32_key_text(const std::string& text) {
  return never_throws([&] { return vantorel::is_bip32_key(text); });
}
bool is_private_key_list_text(const std::string& text) {
  return never_throws([&] { return vantorel::is_private_key_list(text); });
}
bool is_address_list_text(const std::string& text) {
  return never_throws([&] { return vantorel::is_address_list(text); });
}

// ---------------------------------------------------------------------------
// Passwords

WalletPasswordState password_state(const Wallet& wallet) {
  const auto w = detail::wallet_of(wallet);
  WalletPasswordState state;
  state.has_password = w->has_password();
  state.has_keystore_encryption = w->has_keystore_encryption();
  state.has_storage_encryption = w->has_storage_encryption();
  state.can_have_keystore_encryption = w->can_have_keystore_encryption();
  // Taken from the encryption version available to the wallet, not from has_storage_encryption,
  // which is read separately.
  state.hw_file_encryption =
      w->get_available_storage_encryption_version() == StorageEncryptionVersion::XPUB_PASSWORD;
  return state;
}

void run_password_dialog_hook(QLineEdit& field, QGridLayout& grid, int row) {
  run_hook<hooks::password_dialog>(field, grid, row);
}

// ---------------------------------------------------------------------------
// BIP39 account discovery

namespace {

// mutex_ guards cancelled_ and task_. Daemon is held by reference, so it must outlive this object.
class NetworkAccountDiscovery : public Bip39AccountDiscovery {
 public:
  NetworkAccountDiscovery(Node& node, AccountXpubGetter get_account_xpub)
      : daemon_(detail::daemon_of(node)), rules_(detail::rules_of(node)), get_xpub_(std::move(get_account_xpub)) {}

  std::vector<Bip39Account> run() override {
    rules_->assert_may_block("account discovery");
    const std::shared_ptr<Network> network = daemon_.network();
    if (!network) throw VantorelError("no network");
    {
      // The check and the creation of the task share one lock, so a cancel() cannot fall between
      // them: either the flag is seen here, or cancel() finds the task.
      std::lock_guard lock(mutex_);
      if (cancelled_) throw UserCancelled();
      task_.emplace(network->event_loop(), *network, get_xpub_);
    }
    std::vector<DiscoveredAccount> found;
    try {
      // Waits without the mutex; holding it would block cancel() until the scan had ended.
      found = task_->get();
    } catch (...) {
      std::lock_guard lock(mutex_);
      // After a cancel, whatever error the task ended with is reported as UserCancelled; otherwise
      // the original error passes on.
      if (cancelled_) throw UserCancelled();
      throw;
    }
    {
      // A cancel() that arrives once the scan has finished still wins, and the accounts found are
      // dropped.
      std::lock_guard lock(mutex_);
      if (cancelled_) throw UserCancelled();
    }
    std::vector<Bip39Account> accounts;
    accounts.reserve(found.size());
    for (auto& a : found)
      accounts.push_back({std::move(a.description), std::move(a.derivation_path), std::move(a.script_type)});
    return accounts;
  }

  void cancel() override {
    std::lock_guard lock(mutex_);
    // The flag is never cleared, so a later run() on this object raises UserCancelled before it
    // starts a task.
    cancelled_ = true;
    if (task_) task_->cancel();
  }

  ~NetworkAccountDiscovery() override {
    // Destroying the task cancels it and waits for its end.
    std::lock_guard lock(mutex_);
    task_.reset();
  }

 private:
  Daemon& daemon_;
  std::shared_ptr<const detail::ThreadRules> rules_;
  AccountXpubGetter get_xpub_;
  std::mutex mutex_;
  bool cancelled_ = false;
  std::optional<AccountDiscoveryTask> task_;
};

}  // namespace

std::shared_ptr<Bip39AccountDiscovery> make_bip39_account_discovery(Node& node, AccountXpubGetter get_account_xpub) {
  return std::make_shared<NetworkAccountDiscovery>(node, std::move(get_account_xpub));
}

}  // namespace vantorel::interfaces
