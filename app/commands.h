// The command set of the program: one table of commands that drives the
// command-line parser, the daemon's JSON-RPC methods and the console, the
// runner `Commands` that calls them, and the helpers the commands share.
//
// A command is an asynchronous function of the runner and its resolved
// arguments.  Commands are registered by explicit register_*_commands()
// functions, all called from init_command_table() (never from static
// initialisers, which a static library may drop).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/asyncio_fwd.h"
#include <nlohmann/json.hpp>

#include "core/exceptions.h"
#include "core/json.h"

namespace vantorel {

class SimpleConfig;
class Network;
class Abstract_Wallet;
class Commands;

// Raised by commands that need a fully synchronised wallet.
VANTOREL_DEFINE_FIXED_ERROR(NotSynchronizedException, VantorelError, "Wallet not fully synchronized.")

// What the command layer asks of the daemon whose command server runs it.
class CommandDaemon {
 public:
  virtual ~CommandDaemon();
  // The open wallet for a path (standardised by the daemon), or null.
  virtual std::shared_ptr<Abstract_Wallet> get_wallet(const std::string& path) = 0;
  // setconfig stored a new `rpcuser` or `rpcpassword`: the command server
  // takes it as its live credential.  The default does nothing.
  virtual void on_rpc_credential_changed(const std::string& key, const json& value);

  // The daemon operations of the daemon commands.  The defaults raise
  // VantorelError "this command needs a running daemon".
  // Asks the daemon to stop.
  virtual void stop();
  // The open wallets by standardised path.
  virtual std::map<std::string, std::shared_ptr<Abstract_Wallet>> get_wallets();
  // Opens and starts a wallet; null when it cannot be opened without more
  // (missing file, encrypted without a password, needs an upgrade).
  virtual std::shared_ptr<Abstract_Wallet> load_wallet(const std::string& path,
                                                       const std::optional<std::string>& password,
                                                       bool manual_upgrades = true);
  // Closes an open wallet; whether one was open.
  virtual bool stop_wallet(const std::string& path);
};

// The arguments of one command call, after the wallet resolution.
struct CommandArgs {
  // Positional parameters and options by name.  A name that is absent gets
  // the command's default; a null value is "no value".
  json values = json::object();
  // The resolved wallet (null when the command runs without one).
  std::shared_ptr<Abstract_Wallet> wallet{};
  // The password, from `values["password"]` when that is a text.
  std::optional<std::string> password{};

  // The value of a name; null when absent.
  const json& get(const std::string& name) const;
  // Present and not null.
  bool has(const std::string& name) const;
};

using CommandFunc = std::function<Awaitable<json>(Commands&, CommandArgs&)>;

// One option of a command with its default (null: none).
struct CommandOption {
  std::string name;
  json default_value;
};

// What a register function declares for one command.
struct CommandDeclaration {
  std::string name;
  std::string flags;  // letters "n" (network), "w" (wallet), "p" (password)
  std::vector<std::string> params;
  std::vector<CommandOption> options;
  std::optional<std::string> description;
  CommandFunc func;
  // This command's own help text of an argument (positional or option),
  // where the text shared by that name means something else here.
  std::vector<std::pair<std::string, std::string>> arg_help{};
};

// One record of the command table.
struct Command {
  std::string name;
  bool requires_network = false;
  bool requires_wallet = false;
  bool requires_password = false;
  std::optional<std::string> description;
  std::optional<std::string> help;  // the description up to its first full stop
  std::vector<std::string> params;
  std::vector<std::string> options;
  std::vector<json> defaults;  // the options' defaults, in the same order
  CommandFunc func;
  // The command's own help texts by argument name (see CommandDeclaration).
  std::map<std::string, std::string, std::less<>> arg_help;

  bool has_param(std::string_view name) const;
  bool has_option(std::string_view name) const;
  // The option's default (null when it has none or is no option).
  const json& default_of(std::string_view name) const;
};

// What a run of the command needs, given its arguments: a signtransaction
// with its own private key needs no wallet, an unsigned payto or paytomany no
// password.  The entry point and the runner (the daemon's too) both read it.
struct CommandNeeds {
  bool wallet = false;
  bool password = false;
};
CommandNeeds command_needs(const Command& command, const json& options);

// Builds the record and stores it under its name (replacing an earlier one).
// A declaration that breaks the table's rules is a programming error and throws
// std::logic_error: "p" implies "w"; `wallet_path` and `wallet` are options,
// never parameters, and never both; "w" needs a `wallet` option; flags are
// the letters n, w and p.
void register_command(CommandDeclaration decl);

// One line of a source file's command table, and the registration of a
// whole table.
struct CommandDecl {
  const char* name;
  const char* flags;
  std::vector<std::string> params;
  std::vector<CommandOption> options;
  const char* description;
  CommandFunc func;
  std::vector<std::pair<std::string, std::string>> arg_help{};
};
void register_commands(const std::vector<CommandDecl>& table);

// The table, in name order.  Read-only after start-up apart from the per-run
// flag changes of the entry point.
std::map<std::string, Command>& known_commands();
// The record of a name, or null.
Command* find_command(std::string_view name);

// Fills the table once (further calls do nothing).
void init_command_table();
// `commands`, `help`, `version`.
void register_basic_commands();
// `getconfig`, `setconfig`.
void register_config_commands();
// The daemon, wallet-file, address, key, label, contact and message
// commands.
void register_wallet_commands();
// Balances, coins, server queries, history, watching and requests
// (commands_history.cpp).
void register_history_commands();
// Building, signing, inspecting and broadcasting transactions
// (commands_tx.cpp).
void register_transaction_commands();

// Amount in coins (decimal text or number) to base units: the integer part
// of amount * 100,000,000 in exact decimal arithmetic.  "!" and null pass
// through.  Throws DecimalError for a text that is no number.
json satoshis(const json& amount);

// "false" is false, "true" is true; otherwise the text read as a literal and
// its truth value; a text that is no literal is true when not empty.
bool eval_bool(std::string_view text);

// Truth value of a dynamic value: null, false, zero, empty texts, lists and
// maps are false.
bool json_truth(const json& value);

// Argument readers shared by the commands.
// A text argument as given (other values in their JSON text); none when
// absent.
std::optional<std::string> opt_text(const CommandArgs& args, const std::string& name);
// The same, required: TypeError "<name> must be a string instead of None".
std::string text_arg(const CommandArgs& args, const std::string& name);
// A boolean option, which may come as a text from the command line.
bool bool_option(const CommandArgs& args, const std::string& name, bool default_value = false);
// A JSON list (or map) given as a value or as its text; none for anything
// else.
std::optional<json> as_list(const json& value);
std::optional<json> as_map(const json& value);
// The text without leading and trailing blanks.
std::string strip(std::string_view s);

// The value setconfig stores: the value itself for `rpcuser` and
// `rpcpassword`; otherwise JSON-decoded, and a text left by that read once
// more as a literal (True, False, None, 'quoted text', ...) when it is one.
json setconfig_normalize_value(const std::string& key, const json& value);

class Decimal;

namespace commands {

// Base units to coins in the to-scientific-string form: 1 -> "1E-8",
// 100 -> "0.000001", 150000000 -> "1.5", 0 -> "0".  Every amount in coins
// that a command returns as text uses this form.
std::string format_satoshis(std::int64_t x);
// The same for a dynamic value (integer or exact decimal); null stays null.
json format_satoshis(const json& x);
// The same for an exact number of base units with a fraction (thousandths
// of Lightning balances).
std::string format_satoshis(const Decimal& x);

}  // namespace commands

// The command runner.
class Commands {
 public:
  struct Options {
    SimpleConfig* config = nullptr;   // required
    Network* network = nullptr;       // none when offline
    CommandDaemon* daemon = nullptr;  // none for offline and console calls
    std::function<void()> callback{};  // run after each console call
  };

  // Named arguments only: Commands({.config = &config}).
  explicit Commands(const Options& options);

  SimpleConfig& config() const { return *config_; }
  Network* network() const { return network_; }
  CommandDaemon* daemon() const { return daemon_; }
  // The address watcher of `notify`, made on first use and kept for the
  // runner's life (its type is private to commands_history.cpp).
  std::shared_ptr<void>& notifier_slot() { return notifier_slot_; }

  // Calls a command through the wrapper: options absent from the arguments
  // get their defaults; with a daemon, wallet paths are resolved to open
  // wallets ("wallet not loaded"); a command that needs a wallet and has none
  // fails with "wallet not loaded"; one that needs a password fails with
  // "Password required" when the wallet has one and none was given.  Missing
  // parameters and unknown names are a TypeError.
  Awaitable<json> call(const Command& command, CommandArgs args);
  Awaitable<json> call(const std::string& name, CommandArgs args);

  // Console entry: runs one command by name on the event loop and blocks the
  // calling thread (never the loop's own) until it ends.  `args` are the
  // positional values, `kwargs` the named ones.  When the command needs a
  // password, the wallet has one and none was given, `password_getter` is
  // asked; when it yields nothing, the command is not run and nullopt is
  // returned.  Errors of the command reach the caller.
  using PasswordGetter = std::function<std::optional<std::string>()>;
  std::optional<json> _run(const std::string& method, const json& args, const json& kwargs,
                           const PasswordGetter& password_getter,
                           std::shared_ptr<Abstract_Wallet> wallet,
                           std::optional<std::string> password);

 private:
  SimpleConfig* config_;
  Network* network_;
  CommandDaemon* daemon_;
  std::function<void()> callback_;
  std::shared_ptr<void> notifier_slot_;
};

}  // namespace vantorel
