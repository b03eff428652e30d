#include "app/daemon.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "app/daemon_rpc.h"
#include "core/simple_config.h"
#include "wallet/storage.h"
#include "wallet/wallet.h"
#include "wallet/wallet_db.h"

namespace vantorel {

Daemon::Daemon(SimpleConfig& config) : Logger("daemon.Daemon"), config_(&config) {}

Daemon::~Daemon() = default;

std::shared_ptr<Abstract_Wallet> Daemon::load_wallet(const std::string& path, const std::optional<std::string>& password,
                                                     bool manual_upgrades) {
  const std::string key = standardize_path(path);
  if (auto open = get_wallet(key)) return open;
  auto storage = std::make_shared<WalletStorage>(key);
  if (!storage->file_exists()) return nullptr;
  if (storage->is_encrypted()) {
    if (!password) return nullptr;
    storage->decrypt(*password);
  }
  auto db = std::make_shared<WalletDB>(storage->take_text(), manual_upgrades);
  if (db->requires_split()) return nullptr;
  if (db->requires_upgrade()) return nullptr;
  if (db->get_action()) return nullptr;
  auto wallet = Wallet(db, storage, config());
  wallet->start_network(nullptr);
  std::lock_guard guard(wallets_lock_);
  // Another caller may have opened it meanwhile: keep the first.
  auto [it, inserted] = wallets_.emplace(key, wallet);
  if (!inserted) {
    wallet->stop();
    return it->second;
  }
  return wallet;
}

void Daemon::add_wallet(std::shared_ptr<Abstract_Wallet> wallet) {
  if (!wallet) return;
  const std::string key = standardize_path(wallet->storage_path());
  std::lock_guard guard(wallets_lock_);
  wallets_[key] = std::move(wallet);
}

std::shared_ptr<Abstract_Wallet> Daemon::get_wallet(const std::string& path) {
  const std::string key = standardize_path(path);
  std::lock_guard guard(wallets_lock_);
  auto it = wallets_.find(key);
  return it == wallets_.end() ? nullptr : it->second;
}

std::map<std::string, std::shared_ptr<Abstract_Wallet>> Daemon::get_wallets() {
  std::lock_guard guard(wallets_lock_);
  return wallets_;
}

bool Daemon::stop_wallet(const std::string& path) {
  const std::string key = standardize_path(path);
  std::shared_ptr<Abstract_Wallet> wallet;
  {
    std::lock_guard guard(wallets_lock_);
    auto it = wallets_.find(key);
    if (it == wallets_.end()) return false;
    wallet = std::move(it->second);
    wallets_.erase(it);
  }
  wallet->stop();
  return true;
}

bool Daemon::delete_wallet(const std::string& path) {
  stop_wallet(path);
  const std::string key = standardize_path(path);
  std::error_code ec;
  if (!std::filesystem::exists(key, ec)) return false;
  return std::filesystem::remove(key, ec);
}

void Daemon::stop_all_wallets() {
  std::map<std::string, std::shared_ptr<Abstract_Wallet>> wallets;
  {
    std::lock_guard guard(wallets_lock_);
    wallets.swap(wallets_);
  }
  for (auto& [key, wallet] : wallets) wallet->stop();
}

void Daemon::set_commands_server(std::shared_ptr<CommandsServer> server) {
  std::lock_guard guard(server_lock_);
  commands_server_ = std::move(server);
}

std::shared_ptr<CommandsServer> Daemon::commands_server() const {
  std::lock_guard guard(server_lock_);
  return commands_server_;
}

void Daemon::on_rpc_credential_changed(const std::string& key, const json& value) {
  auto server = commands_server();
  if (!server) return;
  const auto text = rpc_credential_text(value).value_or("");
  auto [user, password] = server->credentials();
  if (key == "rpcuser")
    user = text;
  else if (key == "rpcpassword")
    password = text;
  else
    return;
  server->set_credentials(std::move(user), std::move(password));
}

void Daemon::set_running(bool running) {
  std::lock_guard guard(running_lock_);
  running_ = running;
}

bool Daemon::is_running() const {
  std::lock_guard guard(running_lock_);
  return running_;
}

void Daemon::stop() { set_running(false); }

}  // namespace vantorel
