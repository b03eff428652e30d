// The daemon: the long-lived object of a GUI or daemon process.  It keeps
// the open wallets by standardised path and the running flag; the command
// server, the network and the front end attach to it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/commands.h"
#include "core/logging.h"

namespace vantorel {

class SimpleConfig;
class Abstract_Wallet;
class CommandsServer;

class Daemon : public Logger, public CommandDaemon {
 public:
  explicit Daemon(SimpleConfig& config);
  ~Daemon() override;
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  SimpleConfig& config() const noexcept { return *config_; }

  // Opens and starts a wallet, or returns the one already open under the
  // path (without checking the password again).  None for a missing file,
  // an encrypted file without a password, a file that needs splitting, an
  // upgrade (with manual upgrades) or a pending wizard step.  A wrong
  // password raises the storage's error.
  std::shared_ptr<Abstract_Wallet> load_wallet(const std::string& path, const std::optional<std::string>& password,
                                               bool manual_upgrades = true) override;
  // Records a wallet somebody else opened, under its standardised path.
  void add_wallet(std::shared_ptr<Abstract_Wallet> wallet);
  std::shared_ptr<Abstract_Wallet> get_wallet(const std::string& path) override;
  std::map<std::string, std::shared_ptr<Abstract_Wallet>> get_wallets() override;
  // Removes the wallet from the map and stops it; whether one was open.
  bool stop_wallet(const std::string& path) override;
  // stop_wallet, then deletes the file; whether a file was deleted.
  bool delete_wallet(const std::string& path);
  // Stops every open wallet (each saves itself).
  void stop_all_wallets();

  // The command server whose live credentials setconfig changes.
  void set_commands_server(std::shared_ptr<CommandsServer> server);
  std::shared_ptr<CommandsServer> commands_server() const;
  void on_rpc_credential_changed(const std::string& key, const json& value) override;

  void set_running(bool running);
  bool is_running() const;
  // Clears the running flag (the stop command).
  void stop() override;

 private:
  SimpleConfig* config_;
  mutable std::mutex running_lock_;
  bool running_ = false;
  mutable std::mutex wallets_lock_;
  std::map<std::string, std::shared_ptr<Abstract_Wallet>> wallets_;
  mutable std::mutex server_lock_;
  std::shared_ptr<CommandsServer> commands_server_;
};

}  // namespace vantorel
