/*
 * Turns the words of a command line into one flat JSON object that maps each destination name to
 * its value. Shapes built here describe the GUI, the daemon and every known command, and
 * parse_args first scans the words to find which of them is meant. It then builds a CLI11 parser
 * in which that sub-command alone has its full options, and lets CLI11 split the words. The texts
 * CLI11 hands back are converted by destination name, with defaults filled in afterwards. Bad
 * input leaves as ArgumentError and a request for help as HelpRequested, so a normal return means
 * a complete command.
 */
#include "app/cmdline_parser.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string_view>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "core/decimal.h"
#include "core/literal.h"

namespace vantorel {

namespace {

// Heads the usage lines and error texts and names the CLI11 parser. The help footer in parse_args
// spells the same name out, so a rename has to touch both.
constexpr const char* PROG = "vantorel-ltc";

// One option (or positional) of a parser and the destination it fills.
struct OptionDef {
  // Does three jobs: key in the parsed result, key of the map of bound CLI11 options, and the name
  // by which arg_type picks the conversion. Renaming it can therefore change a value's type.
  std::string dest;
  std::string short_name;  // "-W", or empty
  std::string long_name;   // "--password", or empty
  // A flag takes no value and yields true when given. Other options take one value.
  bool flag = false;
  // Without a default an option that was not given leaves no key at all in the result, so a reader
  // can tell "not given" from false or empty text.
  std::optional<json> default_value;  // nullopt: unset
  std::string help;
  std::string group;
  std::vector<std::string> choices;

  // The name used in error messages, for example "-W/--password", or just the one form that
  // exists.
  std::string display() const {
    if (short_name.empty()) return long_name;
    if (long_name.empty()) return short_name;
    return short_name + "/" + long_name;
  }
  // The comma-separated list that CLI11 expects, for example "-W,--password"; with no short name
  // it is "--password" without a leading comma.
  std::string cli_names() const {
    std::string names = short_name;
    if (!long_name.empty()) names += (names.empty() ? "" : ",") + long_name;
    return names;
  }
};

// A missing positional is an error unless `optional` is set. The destination doubles as the name
// shown in usage and error texts.
struct PositionalArg {
  std::string dest;
  std::string help;
  bool optional = false;
};

// The full shape of one sub-command.
struct SubcommandLayout {
  std::string name;
  std::string help;         // the line in the general help
  std::string description;  // the head of its own help
  std::vector<OptionDef> options;
  std::vector<PositionalArg> positionals;
};

// The group is more than a heading in the help: command_argument_help leaves out every option
// whose group is not empty. An option that belongs to a command itself must therefore keep an
// empty group.
const char* GLOBAL_GROUP = "global options";
const char* WALLET_GROUP = "wallet options";
const char* NETWORK_GROUP = "network options";

// These are offered both before and after the sub-command name, because parse_args puts them in
// the main parser and each layout adds them again. The braces fill OptionDef in field order, so a
// new field there shifts the entries in all these tables.
std::vector<OptionDef> global_options() {
  return {
      {"verbosity", "-v", "", false, json(""), "Set verbosity (log levels)", GLOBAL_GROUP, {}},
      {"verbosity_shortcuts", "-V", "", false, json(""), "Set verbosity (shortcut-filter list)",
       GLOBAL_GROUP, {}},
      {"vantorel_path", "-D", "--dir", false, std::nullopt, "vantorel directory", GLOBAL_GROUP, {}},
      {"portable", "-P", "--portable", true, json(false), "Use local 'vantorel-ltc_data' directory",
       GLOBAL_GROUP, {}},
      {"testnet", "", "--testnet", true, json(false), "Use Testnet", GLOBAL_GROUP, {}},
      {"regtest", "", "--regtest", true, json(false), "Use Regtest", GLOBAL_GROUP, {}},
      {"simnet", "", "--simnet", true, json(false), "Use Simnet", GLOBAL_GROUP, {}},
      {"offline", "-o", "--offline", true, json(false), "Run offline", GLOBAL_GROUP, {}},
  };
}

std::vector<OptionDef> wallet_options() {
  return {
      {"wallet_path", "-w", "--wallet", false, std::nullopt, "wallet path", WALLET_GROUP, {}},
      {"forget_config", "", "--forgetconfig", true, json(false), "Forget config on exit",
       WALLET_GROUP, {}},
  };
}

// None of these has a default, the flags included. Leaving out --oneserver gives no "oneserver"
// key, whereas leaving out --offline gives "offline": false.
std::vector<OptionDef> network_options() {
  return {
      {"serverfingerprint", "-f", "--serverfingerprint", false, std::nullopt,
       "only allow connecting to servers with a matching SSL certificate SHA256 fingerprint. To "
       "calculate this yourself: '$ openssl x509 -noout -fingerprint -sha256 -inform pem -in "
       "mycertfile.crt'. Enter as 64 hex chars.",
       NETWORK_GROUP, {}},
      {"oneserver", "-1", "--oneserver", true, std::nullopt, "connect to one server only",
       NETWORK_GROUP, {}},
      {"server", "-s", "--server", false, std::nullopt,
       "set server host:port:protocol, where protocol is either t (tcp) or s (ssl)", NETWORK_GROUP,
       {}},
      {"proxy", "-p", "--proxy", false, std::nullopt,
       "set proxy [type:]host[:port] (or 'none' to disable proxy), where type is socks4,socks5 or "
       "http",
       NETWORK_GROUP, {}},
      {"noonion", "", "--noonion", true, std::nullopt, "do not try to connect to onion servers",
       NETWORK_GROUP, {}},
      {"skipmerklecheck", "", "--skipmerklecheck", true, std::nullopt,
       "Tolerate invalid merkle proofs from server", NETWORK_GROUP, {}},
  };
}

// Neither pointer may be null, since command_layout assigns both to std::string. An option without
// a short form uses "".
struct OptionInfo {
  const char* short_name;
  const char* help;
};

// Shared by all commands, so a name has the same short form wherever it occurs. CLI11 refuses a
// duplicate name within one parser; a letter chosen here must not clash with the global or wallet
// options, nor with another option of the same command. An option absent from the table still
// works, with its long name only.
const std::map<std::string_view, OptionInfo>& command_option_table() {
  static const std::map<std::string_view, OptionInfo> table = {
      {"password", {"-W", "Password"}},
      {"new_password", {"", "New Password"}},
      {"encrypt_file", {"", "Whether the file on disk should be encrypted with the provided password"}},
      {"receiving", {"", "Show only receiving addresses"}},
      {"change", {"", "Show only change addresses"}},
      {"frozen", {"", "Show only frozen addresses"}},
      {"unused", {"", "Show only unused addresses"}},
      {"funded", {"", "Show only funded addresses"}},
      {"balance", {"-b", "Show the balances of listed addresses"}},
      {"labels", {"-l", "Show the labels of listed addresses"}},
      {"nocheck", {"", "Do not verify aliases"}},
      {"imax", {"", "Maximum number of inputs"}},
      {"fee", {"-f", "Transaction fee (absolute, in LTC)"}},
      {"feerate", {"", "Transaction fee rate (in sat/byte)"}},
      {"from_addr",
       {"-F", "Source address (must be a wallet address; use sweep to spend from non-wallet address)."}},
      {"from_coins",
       {"", "Source coins (must be in wallet; use sweep to spend from non-wallet address)."}},
      {"change_addr",
       {"-c", "Change address. Default is a spare address, or the source address if it's not in the wallet"}},
      {"nbits", {"", "Number of bits of entropy"}},
      {"seed_type", {"", "The type of seed to create, e.g. 'standard' or 'segwit'"}},
      {"language", {"-L", "Default language for wordlist"}},
      {"passphrase", {"", "Seed extension"}},
      {"privkey", {"", "Private key. Set to '?' to get a prompt."}},
      {"unsigned", {"-u", "Do not sign transaction"}},
      {"rbf", {"", "Whether to signal opt-in Replace-By-Fee in the transaction (true/false)"}},
      {"locktime", {"", "Set locktime block number"}},
      {"addtransaction",
       {"", "Whether transaction is to be used for broadcasting afterwards. Adds transaction to the wallet"}},
      {"memo", {"-m", "Description of the request"}},
      {"expiration", {"", "Time in seconds"}},
      {"attempts", {"", "Number of payment attempts"}},
      {"timeout", {"", "Timeout in seconds"}},
      {"force", {"", "Create new address beyond gap limit, if no more addresses are available."}},
      {"pending", {"", "Show only pending requests."}},
      {"push_amount", {"", "Push initial amount (in LTC)"}},
      {"expired", {"", "Show only expired requests."}},
      {"paid", {"", "Show only paid requests."}},
      {"show_addresses", {"", "Show input and output addresses"}},
      {"show_fiat", {"", "Show fiat value of transactions"}},
      {"year", {"", "Show history for a given year"}},
      {"fee_method", {"", "Fee estimation method to use"}},
      {"fee_level", {"", "Float between 0.0 and 1.0, representing fee slider position"}},
      {"iknowwhatimdoing",
       {"", "Acknowledge that I understand the full implications of what I am about to do"}},
      {"gossip", {"", "Apply command to gossip node instead of wallet"}},
  };
  return table;
}

// Help for positional parameters, kept apart from the option table because one name can be either:
// "privkey" stands in both. A command's own argument help takes precedence over these lines.
const std::map<std::string_view, const char*>& param_help_table() {
  static const std::map<std::string_view, const char*> table = {
      {"privkey", "Private key. Type '?' to get a prompt."},
      {"destination", "Litecoin address, contact or alias"},
      {"address", "Litecoin address"},
      {"seed", "Seed phrase"},
      {"txid", "Transaction ID"},
      {"pos", "Position"},
      {"height", "Block height"},
      {"tx", "Serialized transaction (hexadecimal)"},
      {"key", "Variable name"},
      {"pubkey", "Public key"},
      {"message", "Clear text message. Use quotes if it contains spaces."},
      {"encrypted", "Encrypted message"},
      {"amount", "Amount to be sent (in LTC). Type '!' to send the maximum available."},
      {"requested_amount", "Requested amount (in LTC)."},
      {"outputs", "list of [\"address\", amount]"},
      {"redeem_script", "redeem script (hexadecimal)"},
      {"lightning_amount",
       "Amount sent or received in a submarine swap. Set it to 'dryrun' to receive a value"},
      {"onchain_amount",
       "Amount sent or received in a submarine swap. Set it to 'dryrun' to receive a value"},
  };
  return table;
}

// ---------------------------------------------------------------------------
// Argument types

enum class ArgType { Text, Int, Float, Tx, Json, Fee, Amount, Bool };

// The type hangs on the name alone, not on the command, so a parameter called "year" is an integer
// in whichever command uses it. Names not listed stay text, which means that a new numeric
// parameter needs an entry here.
ArgType arg_type(std::string_view name) {
  static const std::map<std::string_view, ArgType> table = {
      {"num", ArgType::Int},         {"nbits", ArgType::Int},
      {"imax", ArgType::Int},        {"year", ArgType::Int},
      {"locktime", ArgType::Int},    {"attempts", ArgType::Int},
      {"timeout", ArgType::Float},   {"tx", ArgType::Tx},
      {"pubkeys", ArgType::Json},    {"jsontx", ArgType::Json},
      {"outputs", ArgType::Json},    {"fee_level", ArgType::Json},
      {"fee", ArgType::Fee},         {"amount", ArgType::Amount},
      {"addtransaction", ArgType::Bool}, {"encrypt_file", ArgType::Bool},
      {"rbf", ArgType::Bool},        {"fee_method", ArgType::Text},
  };
  auto it = table.find(name);
  return it == table.end() ? ArgType::Text : it->second;
}

// A fixed ASCII set, independent of the current locale and usable with negative char values,
// unlike std::isspace.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Returns a view into the caller's text, so that text must outlive the result. Text made only of
// blanks becomes empty, which both number parsers refuse.
std::string_view strip(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// An integer in the notation of integer literals: blanks around it, an
// optional sign, decimal digits with single underscores between them.
std::optional<std::int64_t> parse_int(std::string_view text) {
  text = strip(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Catches a lone sign as well as an underscore at either end. Together with the check for
  // doubled underscores this allows "1_000" and refuses "_1", "1_" and "1__0". It also ensures
  // that at least one digit is collected below.
  if (text.empty() || text.front() == '_' || text.back() == '_') return std::nullopt;
  std::string digits;
  char previous = 0;
  for (char c : text) {
    if (c == '_') {
      if (previous == '_') return std::nullopt;
    } else if (c >= '0' && c <= '9') {
      digits += c;
    } else {
      return std::nullopt;
    }
    previous = c;
  }
  // The magnitude is read unsigned so that the most negative 64-bit value fits before its sign is
  // applied. A number too large even for 64 unsigned bits makes from_chars report an error and is
  // refused, not wrapped.
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  constexpr std::uint64_t max_positive = std::numeric_limits<std::int64_t>::max();
  if (negative) {
    // The negative range reaches one further than the positive one: 9223372036854775808 is
    // accepted with a minus sign and refused without. That one value is returned as a constant,
    // because casting it to the signed type and negating it would overflow.
    if (magnitude > max_positive + 1) return std::nullopt;
    return magnitude == max_positive + 1 ? std::numeric_limits<std::int64_t>::min()
                                         : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > max_positive) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// A floating-point number: blanks around it, an optional sign, decimal
// digits with an optional fraction and exponent, or inf / infinity / nan.
std::optional<double> parse_float(std::string_view text) {
  text = strip(text);
  std::string_view body = text;
  bool negative = false;
  // std::from_chars does not accept a leading plus, so the sign is taken off here and applied to
  // the result at the end.
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  std::string lower;
  for (char c : body) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "inf" || lower == "infinity") {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
  for (char c : lower) {
    // Keeps out the spelled forms from_chars would take by itself, such as "nan(1)"; only the
    // words handled above are allowed. Digits, dots, exponents and signs go on to the real parse.
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == '+' || c == '-')) return std::nullopt;
  }
  double value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value,
                                   std::chars_format::general);
  // The whole text has to be used up, so "1.5.2" fails after "1.5". A value beyond the range of
  // double, such as 1e400, is an error too and does not turn into infinity.
  if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
  return negative ? -value : value;
}

// Exact decimals inside a JSON value become their texts.
json decimals_to_text(const json& value) {
  // Arrays and objects are rebuilt member by member, so a decimal at any depth is found. An exact
  // decimal 0.1 inside [["x", 0.1]] becomes the text "0.1" and never passes through a binary
  // double.
  if (is_json_decimal(value)) return json_to_decimal(value).to_sci_string();
  if (value.is_array()) {
    json out = json::array();
    for (const auto& item : value) out.push_back(decimals_to_text(item));
    return out;
  }
  if (value.is_object()) {
    json out = json::object();
    for (const auto& [k, v] : value.items()) out[k] = decimals_to_text(v);
    return out;
  }
  return value;
}

// Program name and usage stay empty because the conversion does not know which sub-command it
// works for. parse_args catches the error and throws it again with both filled in.
[[noreturn]] void invalid_value(const std::string& display_name, const char* kind,
                                const std::string& text) {
  throw ArgumentError("", "",
                      fmt::format("argument {}: invalid {} value: {}", display_name, kind,
                                  to_literal_string(text)));
}

}  // namespace

// `name` selects the type and `display_name` only appears in the error text. Used for options,
// positionals and the text defaults of commands, so all three follow the same rules.
json convert_argument(const std::string& name, const std::string& text,
                      const std::string& display_name) {
  switch (arg_type(name)) {
    case ArgType::Text:
    case ArgType::Tx:
      return text;
    case ArgType::Int: {
      auto value = parse_int(text);
      if (!value) invalid_value(display_name, "int", text);
      return *value;
    }
    case ArgType::Float: {
      auto value = parse_float(text);
      if (!value) invalid_value(display_name, "float", text);
      return *value;
    }
    case ArgType::Json: {
      json decoded = json_decode(std::string_view(text));
      // json_decode gives back the text itself when it is no JSON; a JSON
      // string never decodes to its own source text.
      if (decoded.is_string() && decoded.get_ref<const std::string&>() == text) {
        invalid_value(display_name, "json", text);
      }
      return decimals_to_text(decoded);
    }
    case ArgType::Amount:
      // The "!" stands for the maximum and is no number, so it passes through unchanged. Any other
      // amount falls through to the decimal check; a fee has no such exception, and "!" is refused
      // there.
      if (text == "!") return text;
      [[fallthrough]];
    case ArgType::Fee: {
      auto value = Decimal::parse(text);
      if (!value) invalid_value(display_name, "decimal", text);
      // The number goes on as text, which keeps its exact decimal value, where a JSON
      // floating-point number could round it.
      return value->to_sci_string();
    }
    case ArgType::Bool:
      return eval_bool(text);
  }
  return text;
}

std::string ArgumentError::full_text() const {
  // The usage line comes first, when there is one. An error thrown straight from convert_argument
  // has no program name, and the general one takes its place.
  std::string out;
  if (!usage_.empty()) out += usage_ + "\n";
  out += (prog_.empty() ? std::string(PROG) : prog_) + ": error: " + what() + "\n";
  return out;
}

namespace {

// ---------------------------------------------------------------------------
// Sub-command shapes

SubcommandLayout gui_layout() {
  SubcommandLayout decl;
  decl.name = "gui";
  decl.help = "Run GUI (default)";
  decl.description = "Run Vantorel's Graphical User Interface.";
  // The only optional positional: without it the result simply has no "url" key.
  decl.positionals.push_back({"url", "litecoin URI (or bip70 file)", true});
  // The listed choices are checked in parse_args, after CLI11 has finished, so a wrong value gets
  // this parser's own message.
  decl.options.push_back({"gui", "-g", "--gui", false, std::nullopt, "select graphical user interface",
                          "", {"qt", "kivy", "text", "stdio"}});
  decl.options.push_back({"hide_gui", "-m", "", true, json(false), "hide GUI on startup", "", {}});
  decl.options.push_back({"language", "-L", "--lang", false, std::nullopt,
                          "default language used in GUI", "", {}});
  decl.options.push_back({"daemon", "", "--daemon", true, json(false),
                          "keep daemon running after GUI is closed", "", {}});
  for (auto& o : wallet_options()) decl.options.push_back(o);
  for (auto& o : network_options()) decl.options.push_back(o);
  for (auto& o : global_options()) decl.options.push_back(o);
  return decl;
}

SubcommandLayout daemon_layout() {
  SubcommandLayout decl;
  decl.name = "daemon";
  decl.help = "Run Daemon";
  decl.description = "Run Daemon";
  decl.options.push_back({"detach", "-d", "--detached", true, json(false),
                          "run daemon in detached mode", "", {}});
  // The wallet options are not part of this shape. The main parser still knows them, so they can
  // stand before the word "daemon".
  for (auto& o : network_options()) decl.options.push_back(o);
  for (auto& o : global_options()) decl.options.push_back(o);
  return decl;
}

// Derives the parser shape from the command's own description. `options` and `defaults` are read
// in parallel by index, so the command must have a default for each option, null where there is
// none.
SubcommandLayout command_layout(const Command& command) {
  SubcommandLayout decl;
  decl.name = command.name;
  decl.help = command.help.value_or("");
  decl.description = command.description.value_or("");
  bool wallet_added = false;
  for (std::size_t i = 0; i < command.options.size(); ++i) {
    const std::string& name = command.options[i];
    const json& def = command.defaults[i];
    if (name == "wallet_path" || name == "wallet") {
      // Either wallet name brings in the whole wallet group. The guard keeps a command that lists
      // both names from adding the group twice, which CLI11 would refuse as duplicate names.
      if (!wallet_added) {
        for (auto& o : wallet_options()) decl.options.push_back(o);
        wallet_added = true;
      }
      continue;
    }
    OptionDef o;
    o.dest = name;
    o.long_name = "--" + name;
    auto info = command_option_table().find(name);
    if (info != command_option_table().end()) {
      o.short_name = info->second.short_name;
      o.help = info->second.help;
    }
    // Comes after the table lookup so that the command's own wording replaces the shared one.
    if (auto own = command.arg_help.find(name); own != command.arg_help.end()) o.help = own->second;
    // Only a default of false makes a flag. An option whose default is true has to take a value,
    // or there would be no way to turn it off.
    if (def.is_boolean() && !def.get<bool>()) {
      o.flag = true;
      o.default_value = json(false);
    } else if (def.is_null()) {
      o.default_value = std::nullopt;
    } else if (def.is_string()) {
      // A text default is converted like a value given on the command line.
      o.default_value = convert_argument(name, def.get<std::string>(), o.display());
    } else {
      o.default_value = def;
    }
    decl.options.push_back(std::move(o));
  }
  for (auto& o : global_options()) decl.options.push_back(o);
  for (const auto& p : command.params) {
    // The wallet is chosen through the wallet options, never by position.
    if (p == "wallet_path" || p == "wallet") continue;
    auto help = param_help_table().find(p);
    std::string text = help == param_help_table().end() ? "" : help->second;
    if (auto own = command.arg_help.find(p); own != command.arg_help.end()) text = own->second;
    decl.positionals.push_back({p, std::move(text), false});
  }
  return decl;
}

// The names of every sub-command with its help line, in parser order.
std::vector<std::pair<std::string, std::string>> subcommand_list() {
  // The order here is the order in the general help and in the list of choices of the "unknown
  // parser" error.
  std::vector<std::pair<std::string, std::string>> list;
  list.emplace_back("gui", "Run GUI (default)");
  list.emplace_back("daemon", "Run Daemon");
  for (const auto& [name, command] : known_commands()) list.emplace_back(name, command.help.value_or(""));
  return list;
}

SubcommandLayout subcommand_layout(const std::string& name) {
  if (name == "gui") return gui_layout();
  if (name == "daemon") return daemon_layout();
  // The name must already have passed is_known_subcommand, since the pointer from find_command is
  // dereferenced without a test. parse_args checks this just before its call.
  return command_layout(*find_command(name));
}

bool is_known_subcommand(std::string_view name) {
  return name == "gui" || name == "daemon" || find_command(name) != nullptr;
}

// A null layout stands for the main parser. Optional positionals are shown in brackets, so the
// GUI's line ends in "[url]".
std::string usage_of(const SubcommandLayout* sub) {
  if (sub == nullptr) return fmt::format("usage: {} [-h] [options] <command> ...", PROG);
  std::string usage = fmt::format("usage: {} {} [-h] [options]", PROG, sub->name);
  for (const auto& p : sub->positionals) usage += p.optional ? " [" + p.dest + "]" : " " + p.dest;
  return usage;
}

std::string prog_of(const SubcommandLayout* sub) {
  return sub == nullptr ? std::string(PROG) : fmt::format("{} {}", PROG, sub->name);
}

// A negative number is a positional argument where no option looks like one.
bool looks_like_negative_number(std::string_view arg) {
  // Accepts "-5" and "-1.5"; refuses "-", "-." (no digit), "-1.2.3" (second dot) and "-1e5". The
  // network option "-1" would match as well, but scan_main works with the main options, and those
  // contain no digit.
  if (arg.size() < 2 || arg[0] != '-') return false;
  std::string_view rest = arg.substr(1);
  bool dot = false, digit = false;
  for (char c : rest) {
    if (c == '.' && !dot) {
      dot = true;
    } else if (c >= '0' && c <= '9') {
      digit = true;
    } else {
      return false;
    }
  }
  return digit;
}

// `subcommand_index` is empty when no positional argument was found. `help_before` is set only by
// a help option that stands before the sub-command; one after it belongs to the sub-command.
struct MainScan {
  std::optional<std::size_t> subcommand_index;
  bool help_before = false;
};

// Walks the arguments as the main parser reads them up to the first
// positional argument, the sub-command's name.
MainScan scan_main(const std::vector<std::string>& args, const std::vector<OptionDef>& main_options) {
  // The scan has to know which options take a value, or that value would be mistaken for the
  // sub-command. In "-w gui history" the word "gui" is a wallet path and the index found is 2.
  MainScan scan;
  auto find_long = [&](std::string_view name) -> const OptionDef* {
    for (const auto& o : main_options) {
      if (o.long_name == name) return &o;
    }
    return nullptr;
  };
  auto find_short = [&](char c) -> const OptionDef* {
    for (const auto& o : main_options) {
      if (o.short_name.size() == 2 && o.short_name[1] == c) return &o;
    }
    return nullptr;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      // After "--" the next word is the sub-command whatever it looks like; a trailing "--" leaves
      // the index empty.
      if (i + 1 < args.size()) scan.subcommand_index = i + 1;
      return scan;
    }
    if (a.size() > 2 && a.compare(0, 2, "--") == 0) {
      std::string name = a.substr(0, a.find('='));
      if (name == "--help") {
        scan.help_before = true;
        continue;
      }
      const OptionDef* o = find_long(name);
      // The value is a separate word only without "=": "--dir x" skips one more word and "--dir=x"
      // does not. An unknown option is taken to have no value.
      if (o != nullptr && !o->flag && a.find('=') == std::string::npos) ++i;
      continue;
    }
    if (a.size() > 1 && a[0] == '-' && !looks_like_negative_number(a)) {
      // Walks a cluster of short options. In "-ov x", "o" is a flag, and "v" ends the word, so "x"
      // is its value and is skipped. In "-vx" the rest of the word is the value, and the break
      // keeps its letters from being read as options, an "h" among them.
      for (std::size_t k = 1; k < a.size(); ++k) {
        if (a[k] == 'h') {
          scan.help_before = true;
          continue;
        }
        const OptionDef* o = find_short(a[k]);
        if (o == nullptr) break;
        if (!o->flag) {
          if (k + 1 == a.size()) ++i;
          break;
        }
      }
      continue;
    }
    scan.subcommand_index = i;
    return scan;
  }
  return scan;
}

void add_cli_option(CLI::App& app, const OptionDef& o, std::map<std::string, CLI::Option*>& bound) {
  CLI::Option* opt = nullptr;
  if (o.flag) {
    opt = app.add_flag(o.cli_names(), o.help);
  } else {
    opt = app.add_option(o.cli_names(), o.help);
    // A repeated option counts with its last value: "-w a -w b" gives "b" instead of an error.
    opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    std::string metavar;
    for (char c : o.dest) metavar += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    opt->type_name(metavar);
  }
  if (!o.group.empty()) opt->group(o.group);
  // The pointer belongs to the CLI11 parser and is valid only while that parser lives. parse_args
  // reads values and counts through it after parsing.
  bound[o.dest] = opt;
}

// The option of a CLI11 error message ("--password: 1 required ...").
std::string error_option_name(const std::string& message) {
  // Text without a colon gives an empty name, which the caller takes as no option at all.
  auto colon = message.find(':');
  return colon == std::string::npos ? std::string() : message.substr(0, colon);
}

}  // namespace

// Positionals come first, then the command's own options. The global and wallet options drop out
// through their group, since they are the same for every command.
std::vector<ArgumentHelp> command_argument_help(const Command& command) {
  const SubcommandLayout layout = command_layout(command);
  std::vector<ArgumentHelp> out;
  for (const PositionalArg& p : layout.positionals) out.push_back({p.dest, true, p.help});
  for (const OptionDef& o : layout.options)
    if (o.group.empty()) out.push_back({o.dest, false, o.help});
  return out;
}

ArgumentParser get_parser() { return ArgumentParser(); }

std::string ArgumentParser::format_help() const {
  try {
    // Asking for help always ends in HelpRequested, so the general help is taken from the
    // exception and not from a return value.
    parse_args({"-h"});
  } catch (const HelpRequested& help) {
    return help.text();
  }
  return "";
}

json ArgumentParser::parse_args(const std::vector<std::string>& input) const {
  std::vector<std::string> args = input;
  const bool has_help =
      std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == "-h" || a == "--help"; });
  const bool names_subcommand =
      std::any_of(args.begin(), args.end(), [](const std::string& a) { return is_known_subcommand(a); });
  // With no sub-command named, the words belong to the GUI: {"-o"} becomes {"gui", "-o"}, and a
  // lone payment URI becomes the GUI's positional. A help option prevents this, so that a bare
  // "-h" shows the general help.
  if (!names_subcommand && !has_help) args.insert(args.begin(), "gui");

  std::vector<OptionDef> main_options = global_options();
  for (auto& o : wallet_options()) main_options.push_back(o);

  MainScan scan = scan_main(args, main_options);
  // "help <command>" wherever "help" stands (the entry point moves only a
  // leading one): the help of that command, as "<command> -h" gives it.
  if (scan.subcommand_index && !scan.help_before && args[*scan.subcommand_index] == "help") {
    const auto at = args.begin() + static_cast<std::ptrdiff_t>(*scan.subcommand_index);
    const std::vector<std::string> rest(at + 1, args.end());
    // Rewrites only when a command follows: {"-o", "help", "daemon"} becomes {"-o", "daemon",
    // "-h"}. Each round removes one "help", so the recursion ends.
    if (scan_main(rest, main_options).subcommand_index) {
      std::vector<std::string> rewritten(args.begin(), at);
      rewritten.insert(rewritten.end(), rest.begin(), rest.end());
      rewritten.push_back("-h");
      return parse_args(rewritten);
    }
  }
  std::optional<SubcommandLayout> selected;
  // Stays empty when help was asked for before the sub-command; the general help is then thrown
  // below without looking at the name.
  if (scan.subcommand_index && !scan.help_before) {
    const std::string& name = args[*scan.subcommand_index];
    if (!is_known_subcommand(name)) {
      std::string choices;
      for (const auto& [sub_name, help] : subcommand_list()) {
        if (!choices.empty()) choices += ", ";
        choices += sub_name;
      }
      throw ArgumentError(PROG, usage_of(nullptr),
                          fmt::format("unknown parser {} (choices: {})", to_literal_string(name), choices));
    }
    selected = subcommand_layout(name);
  }

  CLI::App app("", PROG);
  // CLI11 collects words it cannot place instead of failing, and the end of this method reports
  // them all in one message.
  app.allow_extras(true);
  // The upper limit of one lets a later word that is also a command name pass as an argument of
  // the chosen command.
  app.require_subcommand(0, 1);
  app.footer("Run 'vantorel-ltc help <command>' to see the help for a command");
  std::map<std::string, CLI::Option*> main_bound;
  for (const auto& o : main_options) add_cli_option(app, o, main_bound);

  CLI::App* selected_app = nullptr;
  std::map<std::string, CLI::Option*> sub_bound;
  std::map<std::string, CLI::Option*> positional_bound;
  for (const auto& [name, help] : subcommand_list()) {
    // The selected sub-command gets its options and positionals; the others get a name and a help
    // line, enough for the general help to list them.
    if (selected && selected->name == name) {
      CLI::App* sub = app.add_subcommand(name, selected->description.empty() ? help : selected->description);
      sub->group("<command>");
      sub->allow_extras(true);
      for (const auto& o : selected->options) add_cli_option(*sub, o, sub_bound);
      for (const auto& p : selected->positionals) {
        // A name without dashes makes a positional in CLI11. It is not marked as required, because
        // the missing ones are gathered further down and reported together.
        CLI::Option* opt = sub->add_option(p.dest, p.help);
        opt->type_name("");
        positional_bound[p.dest] = opt;
      }
      selected_app = sub;
    } else {
      app.add_subcommand(name, help)->group("<command>");
    }
  }

  const SubcommandLayout* layout_for_errors = selected ? &*selected : nullptr;
  // CLI11's CallForHelp is itself a ParseError, so its handler has to come first; otherwise a
  // sub-command's "-h" would be reported as an error.
  try {
    if (scan.help_before || !scan.subcommand_index) {
      if (has_help) throw HelpRequested(app.help());
      throw ArgumentError(PROG, usage_of(nullptr), "the following arguments are required: <command>");
    }
    // CLI11 takes a vector of arguments from its back, so the words have to be handed over in
    // reverse order.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // By now CLI11 has entered the sub-command, and help() on the main parser gives the help of
    // that sub-command.
    throw HelpRequested(app.help());
  } catch (const CLI::ParseError& e) {
    std::string message = e.what();
    const std::string option = error_option_name(message);
    const std::vector<OptionDef>* lists[] = {&main_options, selected ? &selected->options : nullptr};
    for (const auto* list : lists) {
      if (list == nullptr) continue;
      for (const auto& o : *list) {
        // When CLI11's message starts with a known option, it is replaced by this parser's own
        // wording with both forms of the name. Other messages pass through as they are.
        if (!option.empty() && (o.short_name == option || o.long_name == option)) {
          message = fmt::format("argument {}: expected one argument", o.display());
        }
      }
    }
    throw ArgumentError(prog_of(layout_for_errors), usage_of(layout_for_errors), message);
  }
  // Beyond this point a sub-command has been parsed, so `selected` holds a layout; the code below
  // dereferences it without asking again.
  if (selected_app == nullptr || !selected_app->parsed()) {
    throw ArgumentError(PROG, usage_of(nullptr), "the following arguments are required: <command>");
  }

  // The value of one destination: given after the sub-command name, else
  // given before it, else the default.
  auto given = [](CLI::Option* opt) { return opt != nullptr && opt->count() > 0; };
  auto value_of = [&](const OptionDef& o, CLI::Option* opt) -> json {
    if (o.flag) {
      // CLI11 records "true" for a plain flag but also accepts "--offline=false". Such a value is
      // an error here, since a flag can only be switched on.
      for (const auto& r : opt->results()) {
        if (r != "true") {
          throw ArgumentError(prog_of(layout_for_errors), usage_of(layout_for_errors),
                              fmt::format("argument {}: ignored explicit argument {}", o.display(),
                                          to_literal_string(r)));
        }
      }
      return true;
    }
    const std::string text = opt->results().empty() ? std::string() : opt->results().back();
    if (!o.choices.empty() && std::find(o.choices.begin(), o.choices.end(), text) == o.choices.end()) {
      std::string choices;
      for (const auto& c : o.choices) choices += (choices.empty() ? "" : ", ") + to_literal_string(c);
      throw ArgumentError(prog_of(layout_for_errors), usage_of(layout_for_errors),
                          fmt::format("argument {}: invalid choice: {} (choose from {})", o.display(),
                                      to_literal_string(text), choices));
    }
    try {
      return convert_argument(o.dest, text, o.display());
    } catch (const ArgumentError& error) {
      // Adds the program name and usage that convert_argument leaves empty.
      throw ArgumentError(prog_of(layout_for_errors), usage_of(layout_for_errors), error.what());
    }
  };

  json options = json::object();
  std::vector<std::string> order;
  std::map<std::string, const OptionDef*> main_defs, sub_defs;
  for (const auto& o : main_options) {
    main_defs[o.dest] = &o;
    // Main destinations go in first and the sub-command adds only those not yet present, so each
    // destination is settled exactly once even when both parsers define it.
    order.push_back(o.dest);
  }
  for (const auto& o : selected->options) {
    sub_defs[o.dest] = &o;
    if (!main_defs.count(o.dest)) order.push_back(o.dest);
  }
  for (const auto& dest : order) {
    auto sub_it = sub_defs.find(dest);
    auto main_it = main_defs.find(dest);
    // For example, "-w a gui -w b" gives wallet_path "b", while "-w a gui" gives "a".
    if (sub_it != sub_defs.end() && given(sub_bound[dest])) {
      options[dest] = value_of(*sub_it->second, sub_bound[dest]);
    } else if (main_it != main_defs.end() && given(main_bound[dest])) {
      options[dest] = value_of(*main_it->second, main_bound[dest]);
    } else {
      // The sub-command's default wins over the main parser's. A destination only the main parser
      // knows is still filled in: "daemon" yields "forget_config": false although its own shape
      // lacks that option.
      const OptionDef& decl = sub_it != sub_defs.end() ? *sub_it->second : *main_it->second;
      if (decl.default_value) options[dest] = *decl.default_value;
    }
  }

  std::vector<std::string> missing;
  // Runs after the options, so a positional with the same destination as an option replaces the
  // option's value.
  for (const auto& p : selected->positionals) {
    CLI::Option* opt = positional_bound[p.dest];
    if (given(opt)) {
      try {
        options[p.dest] = convert_argument(p.dest, opt->results().back(), p.dest);
      } catch (const ArgumentError& error) {
        throw ArgumentError(prog_of(layout_for_errors), usage_of(layout_for_errors), error.what());
      }
    } else if (!p.optional) {
      missing.push_back(p.dest);
    }
  }
  if (!missing.empty()) {
    std::string names;
    for (const auto& m : missing) names += (names.empty() ? "" : ", ") + m;
    throw ArgumentError(prog_of(layout_for_errors), usage_of(layout_for_errors),
                        "the following arguments are required: " + names);
  }

  std::vector<std::string> extras;
  // Each parser keeps its own leftovers, so both are asked. The "--" separator is not an argument
  // and is dropped.
  for (const auto& r : app.remaining()) {
    if (r != "--") extras.push_back(r);
  }
  for (const auto& r : selected_app->remaining()) {
    if (r != "--") extras.push_back(r);
  }
  if (!extras.empty()) {
    std::string text;
    for (const auto& x : extras) text += (text.empty() ? "" : " ") + x;
    throw ArgumentError(PROG, usage_of(nullptr), "unrecognized arguments: " + text);
  }

  // Set last, so "cmd" names the sub-command whatever the options contained.
  options["cmd"] = selected->name;
  return options;
}

}  // namespace vantorel
