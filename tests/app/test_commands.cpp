/*
 * Tests the command table and the wrapper that runs a command, in-process and without a network.
 * Most of it works through echo_func, a command body that returns the arguments it received, so a
 * test reads from the JSON result which wallet, password and defaults the wrapper settled on.
 * FakeWallet and FakeDaemon stand in for an open wallet and the process that holds it, and run_now
 * drives each coroutine to its result or exception. The CommandTable fixture fills the global
 * table before each test and takes the test's own commands out again afterwards. The remaining
 * tests check the value helpers, the config commands and the blocking console entry point.
 */
#include <gtest/gtest.h>

#include "tests/support/test_util.h"

#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "core/asyncio.h"
#include "core/decimal.h"
#include "core/simple_config.h"
#include "core/version.h"
#include "wallet/wallet.h"

using namespace vantorel;
namespace fs = std::filesystem;

namespace {

using vantorel::test_support::TempDir;

// What a FakeWallet owns before its wallet bases are built: a data directory
// and a configuration of its own (a virtual base, so that it comes first).
struct FakeWalletEnv {
  TempDir dir;
  // Declared after dir because its initializer reads dir.path(); members are built in declaration
  // order and destroyed in reverse, so the directory outlives the config.
  SimpleConfig config{json{{"vantorel_path", dir.path().string()}}};
};

// Without a password the database carries just the wallet type: no keystore entry and no
// encryption flag, which is how the tests get a wallet that needs no password.
std::shared_ptr<WalletDB> fake_wallet_db(bool password) {
  auto db = std::make_shared<WalletDB>("", /*manual_upgrades=*/false);
  db->put("wallet_type", "imported");
  if (password) {
    // A keystore that holds keys, with keystore encryption on.
    db->put("keystore", json{{"type", "imported"}, {"keypairs", json::object()}});
    db->put("use_encryption", true);
  }
  return db;
}

// An in-memory imported wallet at a given path; with `password`, its
// keystore counts as encrypted.
class FakeWallet : private virtual FakeWalletEnv, public Imported_Wallet {
 public:
  // Virtual bases are built before Imported_Wallet, FakeWalletEnv first. So the config exists when
  // Abstract_Wallet receives it, and db() can be read for Imported_Wallet because Abstract_Wallet
  // already has the database.
  FakeWallet(std::string path, bool password)
      : Abstract_Wallet(fake_wallet_db(password), nullptr, FakeWalletEnv::config),
        Imported_Wallet(db(), nullptr, FakeWalletEnv::config),
        path_(std::move(path)) {
    // Called from the body, when all bases and path_ are complete and virtual calls resolve to
    // this class.
    load_keystore();
  }
  // The path is a label given by the test; echo_func reports it as "__wallet", which is how a test
  // tells which wallet was chosen.
  std::string storage_path() const override { return path_; }

 private:
  std::string path_;
};

// Answers wallet lookups from a map and records credential notifications instead of acting on
// them.
class FakeDaemon : public CommandDaemon {
 public:
  // Keyed by path. Putting an entry here is what makes a wallet count as open.
  std::map<std::string, std::shared_ptr<Abstract_Wallet>> wallets;
  std::vector<std::pair<std::string, json>> credential_changes;
  // Gives null for a path that is not in the map; the wrapper is expected to turn that into
  // "wallet not loaded".
  std::shared_ptr<Abstract_Wallet> get_wallet(const std::string& path) override {
    auto it = wallets.find(path);
    return it == wallets.end() ? nullptr : it->second;
  }
  void on_rpc_credential_changed(const std::string& key, const json& value) override {
    credential_changes.emplace_back(key, value);
  }
};

// Returns a copy of the values plus two extra keys for what the wrapper resolved. The leading
// underscores keep them apart from parameters named "wallet" or "password", and null stands for
// "none was passed".
boost::asio::awaitable<json> echo_func(Commands&, CommandArgs& args) {
  json out = args.values;
  out["__wallet"] = args.wallet ? json(args.wallet->storage_path()) : json(nullptr);
  out["__password"] = args.password ? json(*args.password) : json(nullptr);
  co_return out;
}

// Test commands live beside the real ones for the length of one test.
class CommandTable : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, so the real commands are present even when one test runs
  // alone.
  void SetUp() override { init_command_table(); }
  // The table is global to the process, so a name left behind would reach later tests, for example
  // the "help" listing. Erasing a name that never got registered does nothing.
  void TearDown() override {
    for (const auto& name : added_) known_commands().erase(name);
  }
  // The name is saved before the declaration is moved away; after the move, decl.name could no
  // longer be relied on.
  void add(CommandDeclaration decl) {
    added_.push_back(decl.name);
    register_command(std::move(decl));
  }
  std::vector<std::string> added_;
};

// Runs a coroutine to its end on a private io_context.
json run_now(boost::asio::awaitable<json> task) {
  // co_spawn only queues the coroutine; io.run() executes it on this thread and returns when no
  // work is left. future.get() then gives the result or rethrows what the coroutine threw, which
  // is what lets EXPECT_THROW see command errors.
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return future.get();
}

}  // namespace

TEST_F(CommandTable, RegistrationRules) {
  struct Case {
    const char* what;
    CommandDeclaration decl;
  };
  // Each declaration lists name, flags, positional parameters, options with defaults, description
  // and function, and breaks one rule. Note that "w" asks for the "wallet" option itself:
  // "wallet_path" alone does not satisfy it.
  std::vector<Case> bad = {
      {"p without w", {"zz_bad1", "p", {}, {{"wallet", nullptr}}, "x", echo_func}},
      {"wallet positional", {"zz_bad2", "", {"wallet"}, {}, "x", echo_func}},
      {"wallet_path positional", {"zz_bad3", "", {"wallet_path"}, {}, "x", echo_func}},
      {"both wallet options", {"zz_bad4", "", {}, {{"wallet", nullptr}, {"wallet_path", nullptr}}, "x", echo_func}},
      {"w without wallet option", {"zz_bad5", "w", {}, {}, "x", echo_func}},
      {"w with only wallet_path", {"zz_bad6", "w", {}, {{"wallet_path", nullptr}}, "x", echo_func}},
      {"unknown flag", {"zz_bad7", "x", {}, {}, "x", echo_func}},
      {"no function", {"zz_bad8", "", {}, {}, "x", nullptr}},
      {"duplicate name", {"zz_bad9", "", {"a"}, {{"a", nullptr}}, "x", echo_func}},
  };
  for (auto& c : bad) {
    // The declaration is passed without being moved, so its name is still there for the lookup
    // below. A refused command must leave no trace in the table.
    EXPECT_THROW(register_command(c.decl), std::logic_error) << c.what;
    EXPECT_EQ(find_command(c.decl.name), nullptr) << c.what;
  }
  // The flags are given as "wpn" to show that their order does not matter. The help is the first
  // sentence without its full stop, and the options keep their declared order, "wallet" before
  // "fee".
  add({"zz_good", "wpn", {"a", "b"}, {{"wallet", nullptr}, {"fee", 5}}, "First part. Second part.", echo_func});
  const Command* cmd = find_command("zz_good");
  ASSERT_NE(cmd, nullptr);
  EXPECT_TRUE(cmd->requires_network);
  EXPECT_TRUE(cmd->requires_wallet);
  EXPECT_TRUE(cmd->requires_password);
  EXPECT_EQ(cmd->help, "First part");
  EXPECT_EQ(cmd->params, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(cmd->options, (std::vector<std::string>{"wallet", "fee"}));
  EXPECT_EQ(cmd->default_of("fee"), 5);
  EXPECT_TRUE(cmd->default_of("wallet").is_null());

  // A missing description leaves help without a value, which is distinct from an empty text.
  add({"zz_nodesc", "", {}, {}, std::nullopt, echo_func});
  EXPECT_FALSE(find_command("zz_nodesc")->help.has_value());
}

// These five must run with no wallet, network or password, and each must carry a help text.
TEST_F(CommandTable, TableHoldsTheFirstCommandsWithTheirFlags) {
  for (const char* name : {"commands", "help", "version", "getconfig", "setconfig"}) {
    const Command* cmd = find_command(name);
    ASSERT_NE(cmd, nullptr) << name;
    EXPECT_FALSE(cmd->requires_network || cmd->requires_wallet || cmd->requires_password) << name;
    ASSERT_TRUE(cmd->help.has_value()) << name;
  }
  EXPECT_EQ(find_command("getconfig")->params, std::vector<std::string>{"key"});
  EXPECT_EQ(find_command("setconfig")->params, (std::vector<std::string>{"key", "value"}));
}

TEST(CommandHelpers, Satoshis) {
  // One coin is 100000000 base units and the fraction below one unit is cut toward zero:
  // 0.000000019 gives 1.9 and so 1, and the negative gives -1, not -2.
  EXPECT_EQ(satoshis("0.000000019"), 1);
  EXPECT_EQ(satoshis("-0.000000019"), -1);
  EXPECT_EQ(satoshis("1.5"), 150000000);
  // A JSON integer counts coins, not base units.
  EXPECT_EQ(satoshis(2), 200000000);
  EXPECT_EQ(satoshis(json_decode("0.1")), 10000000);
  EXPECT_EQ(satoshis("21000000"), 2100000000000000LL);
  // The text "!" and null are passed through unchanged, so a caller has to expect a result that is
  // not an integer.
  EXPECT_EQ(satoshis("!"), "!");
  EXPECT_TRUE(satoshis(nullptr).is_null());
  EXPECT_THROW(satoshis("abc"), DecimalError);
  EXPECT_ANY_THROW(satoshis("NaN"));
}

TEST(CommandHelpers, FormatSatoshis) {
  // Trailing zeros are dropped, and small amounts switch to exponent form: 100 units are still
  // written "0.000001", but 10 units become "1E-7".
  const std::vector<std::pair<std::int64_t, const char*>> cases = {
      {1, "1E-8"},           {10, "1E-7"},        {100, "0.000001"},
      {150000000, "1.5"},    {0, "0"},            {100000000, "1"},
      {1000000000, "10"},    {-5, "-5E-8"},       {123456789012345678, "1234567890.12345678"},
      {2100000000000000, "21000000"},
  };
  for (const auto& [x, text] : cases) {
    // The plain integer and the JSON overload have to agree on each value.
    EXPECT_EQ(commands::format_satoshis(x), text) << x;
    EXPECT_EQ(commands::format_satoshis(json(x)), text) << x;
  }
  EXPECT_TRUE(commands::format_satoshis(json(nullptr)).is_null());
}

TEST(CommandHelpers, EvalBool) {
  // The text is read as a literal and its truth value taken, so "[]", "0.0" and "None" are false
  // while "[0]" is true. Text that is no literal counts as a non-empty string: "no" and "FALSE"
  // are true. Lowercase "false" is nevertheless false.
  const std::vector<std::pair<const char*, bool>> cases = {
      {"false", false}, {"true", true},   {"0", false},     {"1", true},     {"yes", true},
      {"no", true},     {"", false},      {"False", false}, {"True", true},  {"None", false},
      {"[]", false},    {"[0]", true},    {"''", false},    {"'a'", true},   {"0.0", false},
      {"{}", false},    {"FALSE", true},  {" 0 ", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(eval_bool(text), expected) << text;
}

TEST(CommandHelpers, SetconfigNormalisesValues) {
  struct Case {
    const char* key;
    json value;
    json expected;
  };
  // Values are read as literals, and text that does not parse stays text ("abc"). The RPC user and
  // password are exempt: "123" and "True" must remain strings there, or a login would be compared
  // with a number or a boolean. A tuple becomes a JSON array.
  const std::vector<Case> cases = {
      {"rpcport", "7777", 7777},
      {"rpcpassword", "123", "123"},
      {"rpcuser", "True", "True"},
      {"x", "True", true},
      {"x", "False", false},
      {"x", "true", true},
      {"x", "'abc'", "abc"},
      {"x", "abc", "abc"},
      {"x", "None", nullptr},
      {"x", "[1, 2]", json::array({1, 2})},
      {"x", "(1, 'a')", json::array({1, "a"})},
      {"x", "\"quoted\"", "quoted"},
      {"x", 5, 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(setconfig_normalize_value(c.key, c.value), c.expected) << c.key << " " << c.value.dump();
  }
  // Compared by its text because the trailing zero has to survive; a binary float would lose it
  // and print 1.1.
  json decimal = setconfig_normalize_value("fee", "1.10");
  ASSERT_TRUE(is_json_decimal(decimal));
  EXPECT_EQ(json_to_decimal(decimal).to_sci_string(), "1.10");
}

TEST_F(CommandTable, WrapperResolvesWalletThroughTheDaemon) {
  TempDir dir;
  SimpleConfig config(json{{"vantorel_path", dir.path().string()}});
  FakeDaemon daemon;
  const std::string default_path = config.get_wallet_path();
  daemon.wallets["/w/open"] = std::make_shared<FakeWallet>("/w/open", false);
  Commands runner({.config = &config, .daemon = &daemon});

  // Three ways to name a wallet: required by the flag, optional, and as a bare path that the
  // command itself handles.
  add({"zz_wallet", "w", {}, {{"wallet", nullptr}}, "Needs a wallet.", echo_func});
  add({"zz_optional_wallet", "", {"txid"}, {{"wallet", nullptr}}, "Wallet optional.", echo_func});
  add({"zz_path", "", {}, {{"wallet_path", nullptr}}, "Takes a path.", echo_func});

  // A named path that is not open.
  try {
    run_now(runner.call("zz_wallet", {.values = {{"wallet", "/w/closed"}}}));
    FAIL();
  } catch (const VantorelError& e) {
    EXPECT_STREQ(e.what(), "wallet not loaded");
  }
  // Without a path the configured one is used: not open either.
  try {
    run_now(runner.call("zz_wallet", {}));
    FAIL();
  } catch (const VantorelError& e) {
    EXPECT_STREQ(e.what(), "wallet not loaded");
  }
  // The same call that failed above now succeeds, which shows that the earlier error came from the
  // missing wallet and not from the path.
  daemon.wallets[default_path] = std::make_shared<FakeWallet>(default_path, false);
  EXPECT_EQ(run_now(runner.call("zz_wallet", {}))["__wallet"], default_path);
  EXPECT_EQ(run_now(runner.call("zz_wallet", {.values = {{"wallet", "/w/open"}}}))["__wallet"], "/w/open");

  // A wallet option without the "w" flag: runs without a wallet when none is named.
  json r = run_now(runner.call("zz_optional_wallet", {.values = {{"txid", "ab"}}}));
  EXPECT_TRUE(r["__wallet"].is_null());
  // A wallet that is named but not open is an error even where the option is optional; it must not
  // quietly run without one.
  EXPECT_THROW(run_now(runner.call("zz_optional_wallet", {.values = {{"txid", "ab"}, {"wallet", "/w/x"}}})),
               VantorelError);

  // wallet_path gets the configured path.
  EXPECT_EQ(run_now(runner.call("zz_path", {}))["wallet_path"], default_path);
}

TEST_F(CommandTable, WrapperChecksThePassword) {
  TempDir dir;
  SimpleConfig config(json{{"vantorel_path", dir.path().string()}});
  add({"zz_secret", "wp", {}, {{"wallet", nullptr}, {"password", nullptr}}, "Needs a password.", echo_func});
  Commands runner({.config = &config});

  CommandArgs args;
  // The wallet object goes straight into the arguments, so no daemon is needed to find it.
  args.wallet = std::make_shared<FakeWallet>("/w/a", true);
  try {
    run_now(runner.call("zz_secret", args));
    FAIL();
  } catch (const VantorelError& e) {
    EXPECT_STREQ(e.what(), "Password required");
  }
  // The earlier call received a copy of args, so the same object can be used again. The wrapper
  // takes the password out of the values and hands it over as args.password.
  args.values["password"] = "pw";
  EXPECT_EQ(run_now(runner.call("zz_secret", args))["__password"], "pw");

  CommandArgs no_password;
  // The command declares "p", but a wallet without keystore encryption runs without a password,
  // and the command sees null.
  no_password.wallet = std::make_shared<FakeWallet>("/w/b", false);
  EXPECT_TRUE(run_now(runner.call("zz_secret", no_password))["__password"].is_null());

  // Without a daemon and without a wallet object: not loaded.
  try {
    run_now(runner.call("zz_secret", {.values = {{"wallet", "/w/a"}}}));
    FAIL();
  } catch (const VantorelError& e) {
    EXPECT_STREQ(e.what(), "wallet not loaded");
  }
}

TEST_F(CommandTable, WrapperFillsDefaultsAndRefusesBadArguments) {
  TempDir dir;
  SimpleConfig config(json{{"vantorel_path", dir.path().string()}});
  // The defaults cover a number, false and null; the last two must still appear in the result and
  // not be taken for "no default".
  add({"zz_args", "", {"a"}, {{"opt", 30}, {"flag", false}, {"none", nullptr}}, "Arguments.", echo_func});
  Commands runner({.config = &config});

  json r = run_now(runner.call("zz_args", {.values = {{"a", 1}}}));
  EXPECT_EQ(r["opt"], 30);
  EXPECT_EQ(r["flag"], false);
  EXPECT_TRUE(r.contains("none") && r["none"].is_null());
  // An explicit null is kept, not replaced by the default.
  EXPECT_TRUE(run_now(runner.call("zz_args", {.values = {{"a", 1}, {"opt", nullptr}}}))["opt"].is_null());

  // A missing positional and an unknown argument are both TypeError; an unknown command is
  // ValueError.
  EXPECT_THROW(run_now(runner.call("zz_args", {})), TypeError);
  EXPECT_THROW(run_now(runner.call("zz_args", {.values = {{"a", 1}, {"bogus", 2}}})), TypeError);
  EXPECT_THROW(run_now(runner.call("zz_unknown_command", {})), ValueError);
}

TEST_F(CommandTable, BasicAndConfigCommands) {
  TempDir dir;
  SimpleConfig config(json{{"vantorel_path", dir.path().string()}, {"offline", true}});
  FakeDaemon daemon;
  // Both runners share one config, so a key set through one is visible through the other; they
  // differ only in the daemon.
  Commands offline({.config = &config});
  Commands served({.config = &config, .daemon = &daemon});

  EXPECT_EQ(run_now(offline.call("version", {})), VANTOREL_VERSION);
  json names = run_now(offline.call("help", {}));
  ASSERT_TRUE(names.is_array());
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  std::string joined;
  // "commands" must give the same names as "help", in the same sorted order, joined by single
  // spaces.
  for (const auto& n : names) joined += (joined.empty() ? "" : " ") + n.get<std::string>();
  EXPECT_EQ(run_now(offline.call("commands", {})), joined);

  // The text "7777" is stored as the number 7777, both in the live config and in the user's file.
  EXPECT_EQ(run_now(offline.call("setconfig", {.values = {{"key", "rpcport"}, {"value", "7777"}}})), true);
  EXPECT_EQ(run_now(offline.call("getconfig", {.values = {{"key", "rpcport"}}})), 7777);
  EXPECT_EQ(read_user_config(dir.path().string())["rpcport"], 7777);
  EXPECT_TRUE(run_now(offline.call("getconfig", {.values = {{"key", "missing"}}})).is_null());

  // A key given on the command line is refused, and the refusal is reported.
  EXPECT_EQ(run_now(offline.call("setconfig", {.values = {{"key", "offline"}, {"value", "false"}}})), false);
  EXPECT_EQ(config.get("offline"), true);

  // Through a daemon, new credentials reach the command server.
  EXPECT_EQ(run_now(served.call("setconfig", {.values = {{"key", "rpcpassword"}, {"value", "s3cret"}}})), true);
  // Asserted, not just expected, because the next lines index the first entry.
  ASSERT_EQ(daemon.credential_changes.size(), 1u);
  EXPECT_EQ(daemon.credential_changes[0].first, "rpcpassword");
  EXPECT_EQ(daemon.credential_changes[0].second, "s3cret");
  // An ordinary key must not count as a credential change, so the list stays at one entry.
  EXPECT_EQ(run_now(served.call("setconfig", {.values = {{"key", "fee_level"}, {"value", "3"}}})), true);
  EXPECT_EQ(daemon.credential_changes.size(), 1u);

  // None removes the key from the file.
  EXPECT_EQ(run_now(offline.call("setconfig", {.values = {{"key", "rpcport"}, {"value", "None"}}})), true);
  EXPECT_FALSE(read_user_config(dir.path().string()).contains("rpcport"));
}

TEST_F(CommandTable, ConsoleRun) {
  TempDir dir;
  SimpleConfig config(json{{"vantorel_path", dir.path().string()}});
  // _run is called from this thread and returns a finished result, so a loop that is already
  // started is installed as the current one; the previous loop is put back at the end.
  auto loop = std::make_shared<EventLoop>();
  loop->start();
  auto previous = get_event_loop();
  set_event_loop(loop);
  int callbacks = 0;
  Commands console({.config = &config, .callback = [&] { ++callbacks; }});
  add({"zz_console", "wp", {"a"}, {{"wallet", nullptr}, {"password", nullptr}}, "Console.", echo_func});
  add({"zz_plain", "", {"a"}, {}, "Plain.", echo_func});

  auto protected_wallet = std::make_shared<FakeWallet>("/w/p", true);
  auto open_wallet = std::make_shared<FakeWallet>("/w/o", false);
  int asked = 0;
  auto getter = [&]() -> std::optional<std::string> {
    ++asked;
    return "typed";
  };
  auto cancel = [&]() -> std::optional<std::string> {
    ++asked;
    return std::nullopt;
  };

  // The positional array is matched to the parameter names, so [1] arrives as "a". No password is
  // supplied, so the getter is asked once, and the callback fires once for the finished run.
  auto r = console._run("zz_console", json::array({1}), json::object(), getter, protected_wallet, std::nullopt);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["__password"], "typed");
  EXPECT_EQ((*r)["a"], 1);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(callbacks, 1);

  // Cancelled prompt: the command does not run.
  EXPECT_FALSE(console._run("zz_console", json::array({1}), json::object(), cancel, protected_wallet,
                            std::nullopt)
                   .has_value());
  // Still 1 from the first run: a cancelled prompt does not fire the callback.
  EXPECT_EQ(callbacks, 1);

  // A wallet without password runs without asking.
  asked = 0;
  r = console._run("zz_console", json::array({2}), json::object(), getter, open_wallet, std::nullopt);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(asked, 0);
  EXPECT_TRUE((*r)["__password"].is_null());

  // A wallet passed to a command without a wallet parameter is dropped.
  r = console._run("zz_plain", json::array({3}), json::object({{"wallet", "/w/o"}}), getter, open_wallet,
                   std::nullopt);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->contains("wallet"));
  EXPECT_TRUE((*r)["__wallet"].is_null());

  // Errors reach the caller.
  EXPECT_THROW(console._run("zz_plain", json::array({1, 2}), json::object(), getter, nullptr, std::nullopt),
               TypeError);
  // Supplying a password does not make up for a missing wallet.
  EXPECT_THROW(console._run("zz_console", json::array({1}), json::object(), getter, nullptr, "pw"),
               VantorelError);

  // The old loop is put back first, so the current loop is never one that has been stopped; join
  // then waits for its thread to end.
  set_event_loop(previous);
  loop->stop();
  loop->join();
}
