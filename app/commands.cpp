/*
 * Keeps a process-wide table of commands and runs commands from it. init_command_table() fills the
 * table through register_command(), which checks each declaration before storing it; until then
 * find_command() finds nothing. Commands::call() takes named arguments, fills in defaults, settles
 * the wallet and password, and awaits the command's function. Commands::_run() is the blocking
 * entry: it asks for a password if one is needed, turns positional arguments into named ones and
 * drives call() on the event loop. The helpers between them turn loosely typed JSON values into
 * truth values, text, lists and coin amounts.
 */
#include "app/commands.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/asyncio.h"
#include "core/decimal.h"
#include "core/literal.h"
#include "core/simple_config.h"
#include "core/version.h"
#include "wallet/wallet.h"

namespace vantorel {

CommandDaemon::~CommandDaemon() = default;

// Does nothing here. cmd_setconfig calls it only once a new rpcuser or rpcpassword has been
// stored.
void CommandDaemon::on_rpc_credential_changed(const std::string&, const json&) {}

namespace {
// Being [[noreturn]], it lets the functions below that promise a value consist of this call alone,
// with no return statement.
[[noreturn]] void needs_running_daemon() { throw VantorelError("this command needs a running daemon"); }
}  // namespace

void CommandDaemon::stop() { needs_running_daemon(); }

std::map<std::string, std::shared_ptr<Abstract_Wallet>> CommandDaemon::get_wallets() { needs_running_daemon(); }

std::shared_ptr<Abstract_Wallet> CommandDaemon::load_wallet(const std::string&, const std::optional<std::string>&,
                                                            bool) {
  needs_running_daemon();
}

bool CommandDaemon::stop_wallet(const std::string&) { needs_running_daemon(); }

// ---------------------------------------------------------------------------
// Arguments

namespace {
// A static value, because get() and default_of() return references and need an object that
// outlives the call when nothing is found.
const json& null_json() {
  static const json value = nullptr;
  return value;
}
}  // namespace

// A missing name and an explicit null look the same to the caller, and values that are not an
// object count as empty. The reference points into values or at the shared null, so it must not
// outlive the arguments.
const json& CommandArgs::get(const std::string& name) const {
  if (!values.is_object()) return null_json();
  auto it = values.find(name);
  return it == values.end() ? null_json() : *it;
}

// An argument given as null counts as not given.
bool CommandArgs::has(const std::string& name) const { return !get(name).is_null(); }

// ---------------------------------------------------------------------------
// The table

bool Command::has_param(std::string_view name) const {
  return std::find(params.begin(), params.end(), name) != params.end();
}

bool Command::has_option(std::string_view name) const {
  return std::find(options.begin(), options.end(), name) != options.end();
}

// options and defaults run in parallel: entry i of one belongs to entry i of the other. A name
// that is no option yields null, just like an option whose default is null.
const json& Command::default_of(std::string_view name) const {
  for (std::size_t i = 0; i < options.size() && i < defaults.size(); ++i) {
    if (options[i] == name) return defaults[i];
  }
  return null_json();
}

// Built on first use. The map keeps names sorted, which gives the commands and help commands their
// order, and adding entries does not move existing ones, so pointers from find_command() stay
// valid.
std::map<std::string, Command>& known_commands() {
  static std::map<std::string, Command> table;
  return table;
}

Command* find_command(std::string_view name) {
  auto& table = known_commands();
  auto it = table.find(std::string(name));
  return it == table.end() ? nullptr : &it->second;
}

namespace {

// Cuts before the first dot, wherever it stands: "List of commands." gives "List of commands", but
// a dot inside a number would end the text too. Text without a dot is returned whole.
std::optional<std::string> first_sentence(const std::optional<std::string>& description) {
  if (!description) return std::nullopt;
  auto dot = description->find('.');
  return dot == std::string::npos ? *description : description->substr(0, dot);
}

}  // namespace

// Builds the entry in a local and stores it only at the end, so a declaration that breaks a rule
// throws std::logic_error and leaves the table as it was. Registering a name again replaces its
// earlier entry.
void register_command(CommandDeclaration decl) {
  const std::string& name = decl.name;
  if (name.empty()) throw std::logic_error("command without a name");
  Command command;
  command.name = name;
  for (char c : decl.flags) {
    switch (c) {
      case 'n': command.requires_network = true; break;
      case 'w': command.requires_wallet = true; break;
      case 'p': command.requires_password = true; break;
      default:
        throw std::logic_error(fmt::format("command {}: unknown flag '{}'", name, c));
    }
  }
  // The password belongs to a wallet: call() asks args.wallet whether it has one, so 'p' means
  // nothing without 'w'.
  if (command.requires_password && !command.requires_wallet) {
    throw std::logic_error(fmt::format("command {}: flag 'p' needs flag 'w'", name));
  }
  // call() fills these two from the configuration when they are null, but it refuses a missing
  // parameter before it gets that far. Only an option can therefore be left out and filled in
  // later.
  for (const auto& p : decl.params) {
    if (p == "wallet" || p == "wallet_path") {
      throw std::logic_error(fmt::format("command {}: '{}' must be an option", name, p));
    }
  }
  std::vector<std::string> seen;
  // Parameters and options share one JSON object keyed by name at call time, so an option may
  // repeat neither another option nor a parameter.
  for (const auto& o : decl.options) {
    if (std::find(seen.begin(), seen.end(), o.name) != seen.end() ||
        std::find(decl.params.begin(), decl.params.end(), o.name) != decl.params.end()) {
      throw std::logic_error(fmt::format("command {}: argument '{}' declared twice", name, o.name));
    }
    seen.push_back(o.name);
    command.options.push_back(o.name);
    command.defaults.push_back(o.default_value);
  }
  if (command.has_option("wallet") && command.has_option("wallet_path")) {
    throw std::logic_error(
        fmt::format("command {}: options 'wallet' and 'wallet_path' exclude each other", name));
  }
  // call() stores the default wallet path under "wallet" and looks the wallet up only for commands
  // that have this option.
  if (command.requires_wallet && !command.has_option("wallet")) {
    throw std::logic_error(fmt::format("command {}: flag 'w' needs a 'wallet' option", name));
  }
  if (!decl.func) throw std::logic_error(fmt::format("command {}: no function", name));
  // The fields are moved out only now because the duplicate check above still reads decl.params.
  // The help-text loop below needs command.params in place for has_param().
  command.params = std::move(decl.params);
  command.description = std::move(decl.description);
  command.help = first_sentence(command.description);
  command.func = std::move(decl.func);
  for (auto& [arg, text] : decl.arg_help) {
    if (!command.has_param(arg) && !command.has_option(arg))
      throw std::logic_error(fmt::format("command {}: help text for '{}', which it does not take", name, arg));
    command.arg_help[arg] = std::move(text);
  }
  known_commands()[name] = std::move(command);
}

// Copies each row, since the table is const. A row that fails its checks throws and ends the loop,
// with the rows before it already registered. The description is set even when empty, so the short
// help is then empty text instead of unset.
void register_commands(const std::vector<CommandDecl>& table) {
  for (const auto& d : table) {
    register_command({.name = d.name,
                      .flags = d.flags,
                      .params = d.params,
                      .options = d.options,
                      .description = std::string(d.description),
                      .func = d.func,
                      .arg_help = d.arg_help});
  }
}

// Concurrent callers wait until the first has finished. If a registration throws, the flag stays
// unset and the next call runs the whole list again, which works because registering a name twice
// replaces the entry.
void init_command_table() {
  static std::once_flag once;
  std::call_once(once, [] {
    register_basic_commands();
    register_config_commands();
    register_wallet_commands();
    register_history_commands();
    register_transaction_commands();
  });
}

// ---------------------------------------------------------------------------
// Shared helpers

bool json_truth(const json& value) {
  // A decimal is carried inside an ordinary JSON value, so it must be recognised before the type
  // switch, which would judge the carrier instead of the number.
  if (is_json_decimal(value)) return !json_to_decimal(value).is_zero();
  switch (value.type()) {
    case json::value_t::null: return false;
    case json::value_t::boolean: return value.get<bool>();
    case json::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    case json::value_t::number_float: return value.get<double>() != 0.0;
    // Only emptiness counts here, so the text "false" is true. Text that spells a truth value has
    // to go through eval_bool().
    case json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object: return !value.empty();
    case json::value_t::binary: return !value.get_binary().empty();
    default: return true;
  }
}

// A value that is not a string is given back as its JSON text, so an argument that was parsed as
// the number 12 still arrives as "12".
std::optional<std::string> opt_text(const CommandArgs& args, const std::string& name) {
  const json& v = args.get(name);
  if (v.is_null()) return std::nullopt;
  if (v.is_string()) return v.get<std::string>();
  return json_dumps(v);
}

// Like opt_text(), but for arguments the command cannot do without: null or missing throws
// TypeError.
std::string text_arg(const CommandArgs& args, const std::string& name) {
  const json& v = args.get(name);
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) throw TypeError(fmt::format("{} must be a string instead of None", name));
  return json_dumps(v);
}

namespace {

// Accepts the container itself or a string holding its JSON text: with want_list, "[1, 2]" gives a
// list while "{}" gives nullopt. Decoding errors are swallowed on purpose of the return type, so
// the caller sees one outcome for everything unsuitable.
std::optional<json> decoded_of_kind(const json& value, bool want_list) {
  if (want_list ? value.is_array() : value.is_object()) return value;
  if (value.is_string()) {
    try {
      json decoded = json_decode(value.get<std::string>());
      if (want_list ? decoded.is_array() : decoded.is_object()) return decoded;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<json> as_list(const json& value) { return decoded_of_kind(value, true); }
std::optional<json> as_map(const json& value) { return decoded_of_kind(value, false); }

// Strings go to eval_bool() and not to json_truth(), otherwise "false" would switch the option on.
bool bool_option(const CommandArgs& args, const std::string& name, bool default_value) {
  const json& v = args.get(name);
  if (v.is_null()) return default_value;
  if (v.is_string()) return eval_bool(v.get<std::string>());
  return json_truth(v);
}

std::string strip(std::string_view s) {
  const char* blanks = " \t\r\n\f\v";
  // Blank or empty text must return before the length is computed, since npos is no usable index.
  // Both ends are inclusive, hence the + 1: in "  ab " b is 2 and e is 3, which gives length 2.
  auto b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(blanks);
  return std::string(s.substr(b, e - b + 1));
}

// The lower-case JSON words are matched first, then the text is judged by the literal it spells.
// Text that literal_eval() refuses counts as true unless it is empty.
bool eval_bool(std::string_view text) {
  if (text == "false") return false;
  if (text == "true") return true;
  try {
    return json_truth(literal_eval(text));
  } catch (const std::exception&) {
    return !text.empty();
  }
}

namespace {

Decimal amount_to_decimal(const json& amount) {
  if (amount.is_string()) return Decimal::from_string(amount.get_ref<const std::string&>());
  if (is_json_decimal(amount)) return json_to_decimal(amount);
  // Must come before the is_number_integer() test, which also holds for unsigned values: a number
  // above the signed 64-bit maximum would otherwise be read as a negative one.
  if (amount.is_number_unsigned()) {
    return Decimal::from_int(Decimal::Int(amount.get<std::uint64_t>()));
  }
  if (amount.is_number_integer()) return Decimal(amount.get<std::int64_t>());
  if (amount.is_boolean()) return Decimal(amount.get<bool>() ? 1 : 0);
  // Goes through the shortest text that reads back as the same double, so 0.1 becomes exactly 0.1
  // and does not carry the binary rounding error into the amount.
  if (amount.is_number_float()) return Decimal::from_string(fmt::format("{}", amount.get<double>()));
  throw TypeError("amount must be a number, not " + to_literal(amount));
}

// Checks the range before the cast, both limits included, so a value that does not fit in 64
// signed bits throws ValueError instead of being altered.
json decimal_integer_to_json(const Decimal::Int& value) {
  if (value >= std::numeric_limits<std::int64_t>::min() &&
      value <= std::numeric_limits<std::int64_t>::max()) {
    return static_cast<std::int64_t>(value);
  }
  throw ValueError("amount out of range");
}

}  // namespace

// Multiplies a coin amount by 10^8 in decimal arithmetic, so "1.5" gives 150000000. Null and the
// text "!" pass through unchanged, so callers must be ready for a result that is not a number.
json satoshis(const json& amount) {
  if (amount.is_null()) return amount;
  if (amount.is_string() && amount.get_ref<const std::string&>() == "!") return amount;
  Decimal coins = amount_to_decimal(amount);
  return decimal_integer_to_json((coins * Decimal(100000000)).to_integer());
}

namespace commands {

namespace {

// The exact quotient x / 10^8 with the exponent of x where the digits allow
// it, as decimal division forms an exact quotient.
std::string format_decimal_coins(const Decimal& x) {
  if (!x.is_finite()) return x.to_sci_string();
  Decimal::Int coefficient = x.coefficient();
  std::int64_t exponent = x.exponent() - 8;
  const std::int64_t ideal = x.exponent();
  // Dividing by 10^8 only lowers the exponent by 8; this loop then drops trailing zeros. 150000000
  // starts with exponent -8, loses seven zeros and ends as 15 with exponent -1, which is 1.5.
  // Stopping at the original exponent keeps 1000000000 as 10 with exponent 0, and it also ends the
  // loop for a zero coefficient, which is divisible by 10 forever.
  while (exponent < ideal && coefficient % 10 == 0) {
    coefficient /= 10;
    ++exponent;
  }
  return Decimal::from_parts(x.is_signed(), coefficient, exponent).to_sci_string();
}

}  // namespace

std::string format_satoshis(std::int64_t x) { return format_decimal_coins(Decimal(x)); }

std::string format_satoshis(const Decimal& x) { return format_decimal_coins(x); }

// Null stays null; any other amount comes back as text, not as a JSON number, so no digits are
// lost to floating point.
json format_satoshis(const json& x) {
  if (x.is_null()) return x;
  return format_decimal_coins(amount_to_decimal(x));
}

}  // namespace commands

json setconfig_normalize_value(const std::string& key, const json& value) {
  // Credentials stay exactly as typed: a password made of digits must not turn into a number.
  if (key == "rpcuser" || key == "rpcpassword") return value;
  json decoded = json_decode(value);
  // A value that is still text after JSON decoding gets a second try as a literal, and is kept as
  // plain text if that fails.
  if (decoded.is_string()) {
    try {
      return literal_eval(decoded.get_ref<const std::string&>());
    } catch (const std::exception&) {
      return decoded;
    }
  }
  return decoded;
}

// Starts from the registered flags and relaxes them by the options in use. signtransaction with a
// privkey needs neither wallet nor password; payto and paytomany with unsigned still need the
// wallet but no password. An option counts only when its value is true in the sense of
// json_truth(), so an empty privkey or unsigned=false changes nothing.
CommandNeeds command_needs(const Command& command, const json& options) {
  CommandNeeds needs{command.requires_wallet, command.requires_password};
  auto option_set = [&](const char* name) {
    return options.is_object() && options.contains(name) && json_truth(options[name]);
  };
  if (command.name == "signtransaction" && option_set("privkey")) {
    needs.wallet = false;
    needs.password = false;
  }
  if ((command.name == "payto" || command.name == "paytomany") && option_set("unsigned")) {
    needs.password = false;
  }
  return needs;
}

// ---------------------------------------------------------------------------
// The runner

Commands::Commands(const Options& options)
    : config_(options.config),
      network_(options.network),
      daemon_(options.daemon),
      callback_(options.callback) {
  // call() uses the configuration without a check when it looks up the default wallet path. The
  // daemon and the callback may be absent and are tested before use.
  if (config_ == nullptr) throw std::logic_error("Commands needs a configuration");
}

// The coroutine keeps a reference to name and starts only when awaited, so the string must live
// until the call has finished. An unknown command is likewise reported on awaiting.
boost::asio::awaitable<json> Commands::call(const std::string& name, CommandArgs args) {
  const Command* command = find_command(name);
  if (command == nullptr) throw ValueError("unknown command: " + name);
  co_return co_await call(*command, std::move(args));
}

// The steps build on each other: names are checked, defaults filled, then wallet and password
// settled, and only then does the function run. args is taken by value so that it lives in the
// coroutine frame and the reference handed to the function holds across suspensions.
boost::asio::awaitable<json> Commands::call(const Command& command, CommandArgs args) {
  if (!args.values.is_object()) args.values = json::object();
  for (const auto& [key, value] : args.values.items()) {
    if (!command.has_param(key) && !command.has_option(key)) {
      throw TypeError(fmt::format("{}() got an unexpected keyword argument '{}'", command.name, key));
    }
  }
  // Only presence is checked: a parameter passed as null is accepted here and left to the command
  // to judge.
  for (const auto& p : command.params) {
    if (!args.values.contains(p)) {
      throw TypeError(fmt::format("{}() missing required argument: '{}'", command.name, p));
    }
  }
  // Afterwards the object holds an entry for each option. An option passed explicitly as null
  // keeps null and does not get its default.
  for (std::size_t i = 0; i < command.options.size(); ++i) {
    if (!args.values.contains(command.options[i])) {
      args.values[command.options[i]] = command.defaults[i];
    }
  }

  // Worked out after the defaults are in, so a default value can relax the needs just as a given
  // one does.
  const CommandNeeds needs = command_needs(command, args.values);
  if (daemon_ != nullptr) {
    if (command.has_option("wallet_path") && args.get("wallet_path").is_null()) {
      args.values["wallet_path"] = config_->get_wallet_path();
    }
    // The default path is used only if the caller gave neither a wallet name nor a wallet object.
    if (needs.wallet && args.get("wallet").is_null() && !args.wallet) {
      args.values["wallet"] = config_->get_wallet_path();
    }
    // A wallet named by text is looked up in the daemon and replaces a wallet object passed by the
    // caller. This also resolves the default path set just above.
    if (command.has_option("wallet") && args.get("wallet").is_string()) {
      args.wallet = daemon_->get_wallet(args.get("wallet").get<std::string>());
      if (!args.wallet) throw VantorelError("wallet not loaded");
    }
  }
  // Without a daemon nothing is looked up, so the caller must have supplied the wallet object.
  if (needs.wallet && !args.wallet) throw VantorelError("wallet not loaded");
  // A password set directly on args wins over the "password" argument.
  if (!args.password && args.get("password").is_string()) {
    args.password = args.get("password").get<std::string>();
  }
  // A wallet without a password passes, so commands flagged 'p' can run on it with none given.
  if (needs.password && !args.password && args.wallet && args.wallet->has_password()) {
    throw VantorelError("Password required");
  }
  co_return co_await command.func(*this, args);
}

// Blocks until the command is done. std::nullopt means that a needed password was not supplied and
// nothing ran, whereas a command that returns nothing yields a JSON null. Errors are thrown.
std::optional<json> Commands::_run(const std::string& method, const json& args, const json& kwargs,
                                   const PasswordGetter& password_getter,
                                   std::shared_ptr<Abstract_Wallet> wallet,
                                   std::optional<std::string> password) {
  const Command* command = find_command(method);
  if (command == nullptr) throw ValueError("unknown command: " + method);
  const bool needs_password = command_needs(*command, kwargs).password;
  // The getter is called only when the wallet has a password and the caller passed none, so the
  // user is not asked needlessly.
  if (needs_password && wallet && wallet->has_password() && !password) {
    if (password_getter) password = password_getter();
    if (!password) return std::nullopt;
  }
  CommandArgs call_args;
  // Positional values take the parameter names in declared order: for setconfig, ["k", 1] becomes
  // key "k" and value 1. Too many are refused here; too few are left for call() to report.
  if (args.is_array()) {
    if (args.size() > command->params.size()) {
      throw TypeError(fmt::format("{}() takes {} positional arguments but {} were given", method,
                                  command->params.size(), args.size()));
    }
    for (std::size_t i = 0; i < args.size(); ++i) call_args.values[command->params[i]] = args[i];
  }
  if (kwargs.is_object()) {
    for (const auto& [key, value] : kwargs.items()) {
      // Dropped because call() would refuse it as an unexpected argument.
      if (key == "wallet" && !command->has_option("wallet")) continue;
      call_args.values[key] = value;
    }
  }
  // The password is passed both as a named argument and on call_args. Since call() refuses
  // undeclared names, a command flagged 'p' has to declare a "password" argument to run from here.
  if (needs_password) {
    call_args.values["password"] = password ? json(*password) : json(nullptr);
    call_args.password = password;
  }
  if (wallet && command->has_option("wallet")) call_args.wallet = std::move(wallet);

  std::shared_ptr<EventLoop> loop = get_event_loop();
  if (!loop) throw std::logic_error("Commands._run: no event loop");
  json result = run_sync(*loop, call(*command, std::move(call_args)));
  // Reached only after success: an exception from the command skips the callback.
  if (callback_) callback_();
  return result;
}

// ---------------------------------------------------------------------------
// Basic commands

namespace {

// Joins the names with single spaces in the table's sorted order; cmd_help returns the same names
// as a list.
boost::asio::awaitable<json> cmd_commands(Commands&, CommandArgs&) {
  std::string names;
  for (const auto& [name, command] : known_commands()) {
    if (!names.empty()) names += ' ';
    names += name;
  }
  co_return names;
}

boost::asio::awaitable<json> cmd_help(Commands&, CommandArgs&) {
  json names = json::array();
  for (const auto& [name, command] : known_commands()) names.push_back(name);
  co_return names;
}

boost::asio::awaitable<json> cmd_version(Commands&, CommandArgs&) {
  co_return std::string(VANTOREL_VERSION);
}

// A key that is not text gives null, where cmd_setconfig throws.
boost::asio::awaitable<json> cmd_getconfig(Commands& runner, CommandArgs& args) {
  const json& key = args.get("key");
  if (!key.is_string()) co_return nullptr;
  co_return runner.config().get(key.get<std::string>());
}

boost::asio::awaitable<json> cmd_setconfig(Commands& runner, CommandArgs& args) {
  const json& key_value = args.get("key");
  if (!key_value.is_string()) throw TypeError("key must be a string instead of " + to_literal(key_value));
  const std::string key = key_value.get<std::string>();
  json value = setconfig_normalize_value(key, args.get("value"));
  // A refused key (given on the command line, or a value that cannot be
  // stored) is reported as false.
  bool stored = runner.config().set_key(key, value, true);
  // The daemon is told only after the store succeeded, so it does not take up credentials that the
  // configuration refused.
  if (stored && runner.daemon() != nullptr && (key == "rpcuser" || key == "rpcpassword")) {
    runner.daemon()->on_rpc_credential_changed(key, value);
  }
  co_return stored;
}

}  // namespace

// None of these carries a flag, so call() asks for neither wallet nor password.
void register_basic_commands() {
  register_command({.name = "commands",
                    .flags = "",
                    .params = {},
                    .options = {},
                    .description = "List of commands.",
                    .func = cmd_commands});
  register_command({.name = "help",
                    .flags = "",
                    .params = {},
                    .options = {},
                    .description = "Show the names of all commands as a list.",
                    .func = cmd_help});
  register_command({.name = "version",
                    .flags = "",
                    .params = {},
                    .options = {},
                    .description = "Return the version of Vantorel.",
                    .func = cmd_version});
}

// The text before the first dot of a description becomes the short help, here "Set a configuration
// variable" for setconfig, so that sentence has to make sense alone.
void register_config_commands() {
  register_command({.name = "getconfig",
                    .flags = "",
                    .params = {"key"},
                    .options = {},
                    .description = "Return a configuration variable.",
                    .func = cmd_getconfig});
  register_command({.name = "setconfig",
                    .flags = "",
                    .params = {"key", "value"},
                    .options = {},
                    .description =
                        "Set a configuration variable. 'value' may be a JSON value, a literal "
                        "(True, False, None, 'quoted text') or plain text. Returns whether the "
                        "value was stored: a variable given on the command line cannot be "
                        "changed.",
                    .func = cmd_setconfig,
                    .arg_help = {{"value", "The new value: JSON, a literal or plain text"}}});
}

}  // namespace vantorel
