/*
 * Argument lists go in as vectors of strings and come out as one JSON object of options, or as an
 * ArgumentError or HelpRequested exception, and the tests check all three outcomes. The fixture
 * fills the process-wide command table and adds commands of its own; they have to be registered
 * before a parse can see them and are erased again afterwards. Two tests outside the fixture take
 * single stages alone: turning one argument's text into JSON, and rewriting a raw argument list
 * with stdin and the prompts replaced by lambdas.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/cmdline_parser.h"
#include "app/commands.h"
#include "app/run_vantorel.h"
#include "core/asyncio.h"

using namespace vantorel;

namespace {

// Stands in as the handler of the added commands. The tests only parse, so the coroutine is there
// to fill the declaration and its null result is not looked at.
boost::asio::awaitable<json> nothing(Commands&, CommandArgs&) { co_return nullptr; }

// Commands with every kind of argument, beside the real ones for one test.
class Parser : public ::testing::Test {
 protected:
  // The real table comes first, so that the added commands sit beside real ones such as getconfig
  // and setconfig, which the tests use too.
  void SetUp() override {
    init_command_table();
    // The default decides what an absent option yields: with nullptr the key is left out of the
    // result, with any other value the key is present and holds that value. So rbf is missing when
    // not given, while nocheck is false.
    add({"zz_pay", "wp", {"destination", "amount"},
         {{"fee", nullptr}, {"feerate", nullptr}, {"from_addr", nullptr}, {"change_addr", nullptr},
          {"nocheck", false}, {"unsigned", false}, {"rbf", nullptr}, {"password", nullptr},
          {"locktime", nullptr}, {"addtransaction", true}, {"wallet", nullptr}},
         "Create a transaction. More words.", nothing});
    // The default does not set the type of a given value: timeout defaults to the integer 30, yet
    // "--timeout 2.5" gives the double 2.5.
    add({"zz_types", "", {"num", "outputs"},
         {{"nbits", nullptr}, {"timeout", 30}, {"encrypt_file", true}, {"receiving", false},
          {"fee_level", nullptr}, {"fee_method", "static"}, {"memo", ""}, {"wallet_path", nullptr}},
         "Typed arguments.", nothing});
  }
  // The table outlives the fixture, so names left in it would show up in the command lists that
  // later tests compare.
  void TearDown() override {
    for (const auto& name : added_) known_commands().erase(name);
  }
  void add(CommandDeclaration decl) {
    // The name is copied before decl is moved from, and before registration, so it is on the list
    // even when register_command throws, as it does for zz_slip.
    added_.push_back(decl.name);
    register_command(std::move(decl));
  }
  // The parser is fetched for each call and not kept in a member, because a test may add commands
  // after SetUp.
  json parse(std::vector<std::string> args) { return get_parser().parse_args(args); }
  // Only ArgumentError is caught. A HelpRequested or any other exception escapes and fails the
  // test instead of passing for a message.
  std::string error_of(std::vector<std::string> args) {
    try {
      parse(args);
    } catch (const ArgumentError& e) {
      return e.what();
    }
    // A text of its own for success makes a parse that should have failed show up as a readable
    // mismatch.
    return "(no error)";
  }

  std::vector<std::string> added_;
};

}  // namespace

TEST_F(Parser, NoArgumentsRunTheGuiWithDefaults) {
  json o = parse({});
  EXPECT_EQ(o["cmd"], "gui");
  EXPECT_EQ(o["verbosity"], "");
  EXPECT_EQ(o["verbosity_shortcuts"], "");
  // These flags have a default of false, so their keys exist even when nobody gave them.
  for (const char* flag : {"portable", "testnet", "regtest", "simnet", "offline", "forget_config",
                           "hide_gui", "daemon"}) {
    EXPECT_EQ(o[flag], false) << flag;
  }
  // Options without a default are left out, so that the file supplies them.
  for (const char* unset : {"vantorel_path", "wallet_path", "url", "gui", "language", "server",
                            "proxy", "oneserver", "noonion", "skipmerklecheck", "serverfingerprint"}) {
    // contains() is used because operator[] on a mutable json would insert a null and thereby
    // create the very key that should be missing.
    EXPECT_FALSE(o.contains(unset)) << unset;
  }
  // A wallet path alone still runs the GUI.
  json w = parse({"-w", "/tmp/w1"});
  EXPECT_EQ(w["cmd"], "gui");
  EXPECT_EQ(w["wallet_path"], "/tmp/w1");
}

TEST_F(Parser, OptionsOnEitherSideOfTheSubcommand) {
  struct Case {
    std::vector<std::string> args;
    const char* key;
    json expected;
  };
  // Where both sides set the same key the later one wins: "-w /a ... --wallet /b" gives "/b". The
  // value of -v is attached to it, so "-v*" gives "*" and "-vnetwork=debug" gives "network=debug".
  const std::vector<Case> cases = {
      {{"-o", "version"}, "offline", true},
      {{"version", "-o"}, "offline", true},
      {{"version", "--offline"}, "offline", true},
      {{"-D", "/d1", "version"}, "vantorel_path", "/d1"},
      {{"version", "--dir", "/d2"}, "vantorel_path", "/d2"},
      {{"version", "--dir=/d3"}, "vantorel_path", "/d3"},
      {{"-v*", "version"}, "verbosity", "*"},
      {{"version", "-vnetwork=debug"}, "verbosity", "network=debug"},
      {{"--testnet", "getconfig", "k"}, "testnet", true},
      {{"getconfig", "k", "--regtest"}, "regtest", true},
      {{"-w", "/a", "zz_pay", "x", "1"}, "wallet_path", "/a"},
      {{"zz_pay", "x", "1", "-w", "/b"}, "wallet_path", "/b"},
      {{"-w", "/a", "zz_pay", "x", "1", "--wallet", "/b"}, "wallet_path", "/b"},
      {{"-D", "/a", "version", "-D", "/b"}, "vantorel_path", "/b"},
      {{"--forgetconfig", "zz_pay", "x", "1"}, "forget_config", true},
  };
  for (const auto& c : cases) {
    json o = parse(c.args);
    EXPECT_EQ(o[c.key], c.expected) << ::testing::PrintToString(c.args);
  }
  // The sub-command's default never replaces a value given before its name.
  json o = parse({"-o", "-P", "version"});
  EXPECT_EQ(o["offline"], true);
  EXPECT_EQ(o["portable"], true);
  EXPECT_EQ(o["cmd"], "version");
}

TEST_F(Parser, GuiAndDaemonSubcommands) {
  // Several keys differ from the spelling on the command line: -m sets hide_gui and -f sets
  // serverfingerprint. Here "-1" is an option, oneserver, although a negative number can be a
  // plain value for setconfig.
  json gui = parse({"gui", "litecoin:abc", "-g", "text", "-m", "-L", "de_DE", "--daemon", "-1", "-s",
                    "host:1:s", "-p", "none", "--noonion", "--skipmerklecheck", "-f", "ab"});
  EXPECT_EQ(gui["url"], "litecoin:abc");
  EXPECT_EQ(gui["gui"], "text");
  EXPECT_EQ(gui["hide_gui"], true);
  EXPECT_EQ(gui["language"], "de_DE");
  EXPECT_EQ(gui["daemon"], true);
  EXPECT_EQ(gui["oneserver"], true);
  EXPECT_EQ(gui["server"], "host:1:s");
  EXPECT_EQ(gui["proxy"], "none");
  EXPECT_EQ(gui["noonion"], true);
  EXPECT_EQ(gui["skipmerklecheck"], true);
  EXPECT_EQ(gui["serverfingerprint"], "ab");

  json d = parse({"daemon", "-d"});
  EXPECT_EQ(d["cmd"], "daemon");
  EXPECT_EQ(d["detach"], true);
  EXPECT_EQ(parse({"daemon"})["detach"], false);
  // The main parser's wallet option before the name is kept; the daemon
  // itself takes none.
  EXPECT_EQ(parse({"-w", "/x", "daemon"})["wallet_path"], "/x");
  // The value is reported together with the option: an option the sub-command does not know claims
  // no argument, so "/x" is left over as well.
  EXPECT_EQ(error_of({"daemon", "-w", "/x"}), "unrecognized arguments: -w /x");
  // Network options exist only on gui and daemon.
  EXPECT_EQ(error_of({"version", "-s", "h:1:s"}), "unrecognized arguments: -s h:1:s");
  // No sub-command is named, yet -g is recognised and its choice checked, since the GUI's options
  // also work without the word gui.
  EXPECT_EQ(error_of({"-g", "foo"}),
            "argument -g/--gui: invalid choice: 'foo' (choose from 'qt', 'kivy', 'text', 'stdio')");
}

TEST_F(Parser, CommandOptionsAndConversions) {
  // Amounts become decimal strings rather than doubles, so "0.10" keeps its zero and "1e-3" turns
  // into "0.001". The locktime becomes an integer, and --rbf and --addtransaction take a value
  // where --nocheck and -u are bare flags.
  json o = parse({"zz_pay", "LTCaddr", "0.10", "--fee", "1e-3", "-F", "from", "-c", "chg", "--nocheck",
                  "-u", "--rbf", "false", "-W", "pw", "--locktime", "500", "--addtransaction", "0"});
  EXPECT_EQ(o["destination"], "LTCaddr");
  EXPECT_EQ(o["amount"], "0.10");
  EXPECT_EQ(o["fee"], "0.001");
  EXPECT_EQ(o["from_addr"], "from");
  EXPECT_EQ(o["change_addr"], "chg");
  EXPECT_EQ(o["nocheck"], true);
  EXPECT_EQ(o["unsigned"], true);
  EXPECT_EQ(o["rbf"], false);
  EXPECT_EQ(o["password"], "pw");
  EXPECT_EQ(o["locktime"], 500);
  EXPECT_EQ(o["addtransaction"], false);
  EXPECT_FALSE(o.contains("feerate"));
  EXPECT_FALSE(o.contains("wallet_path"));

  // "!" is no number, but amount accepts it and passes it on unchanged.
  json defaults = parse({"zz_pay", "a", "!"});
  EXPECT_EQ(defaults["amount"], "!");
  EXPECT_EQ(defaults["nocheck"], false);
  EXPECT_EQ(defaults["unsigned"], false);
  EXPECT_EQ(defaults["addtransaction"], true);
  EXPECT_FALSE(defaults.contains("rbf"));
  EXPECT_FALSE(defaults.contains("fee"));

  // "0" means false, while "yes" and "True", neither of them valid JSON, both mean true.
  EXPECT_EQ(parse({"zz_pay", "a", "1", "--rbf", "0"})["rbf"], false);
  EXPECT_EQ(parse({"zz_pay", "a", "1", "--rbf", "yes"})["rbf"], true);
  EXPECT_EQ(parse({"zz_pay", "a", "1", "--rbf", "True"})["rbf"], true);

  // Inside JSON arguments a number with a fraction becomes a string and an integer stays one: 0.1
  // turns into "0.1" and 2 remains 2.
  json t = parse({"zz_types", "2", "[[\"addr\", 0.1], [\"b\", 2]]", "--nbits", "128", "--timeout", "2.5",
                  "--encrypt_file", "false", "--receiving", "--fee_level", "0.5"});
  EXPECT_EQ(t["num"], 2);
  EXPECT_EQ(t["outputs"], json::parse(R"([["addr", "0.1"], ["b", 2]])"));
  EXPECT_EQ(t["nbits"], 128);
  EXPECT_DOUBLE_EQ(t["timeout"].get<double>(), 2.5);
  EXPECT_EQ(t["encrypt_file"], false);
  EXPECT_EQ(t["receiving"], true);
  EXPECT_EQ(t["fee_level"], "0.5");

  json td = parse({"zz_types", "1", "[]"});
  EXPECT_EQ(td["timeout"], 30);
  EXPECT_EQ(td["encrypt_file"], true);
  EXPECT_EQ(td["receiving"], false);
  EXPECT_EQ(td["fee_method"], "static");
  EXPECT_EQ(td["memo"], "");
  EXPECT_FALSE(td.contains("nbits"));
}

TEST_F(Parser, ArgumentErrors) {
  // A message names an option by all its spellings, as in "-f/--fee", and a positional by its
  // name. Missing positionals are reported together: zz_types alone lists "num, outputs". A second
  // command name, as in "getconfig a version", is just one value too many.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"zz_types", "x", "[]"}, "argument num: invalid int value: 'x'"},
      {{"zz_types", "1", "[1,"}, "argument outputs: invalid json value: '[1,'"},
      {{"zz_types", "1", "[]", "--nbits", "1.5"}, "argument --nbits: invalid int value: '1.5'"},
      {{"zz_types", "1", "[]", "--timeout", "soon"}, "argument --timeout: invalid float value: 'soon'"},
      {{"zz_pay", "a", "lots"}, "argument amount: invalid decimal value: 'lots'"},
      {{"zz_pay", "a", "1", "-f", "x"}, "argument -f/--fee: invalid decimal value: 'x'"},
      {{"zz_pay", "a"}, "the following arguments are required: amount"},
      {{"zz_types"}, "the following arguments are required: num, outputs"},
      {{"getconfig", "a", "b"}, "unrecognized arguments: b"},
      {{"getconfig", "a", "--bogus"}, "unrecognized arguments: --bogus"},
      {{"getconfig", "a", "version"}, "unrecognized arguments: version"},
      {{"zz_pay", "a", "1", "-W"}, "argument -W/--password: expected one argument"},
      {{"version", "--offline=false"}, "argument -o/--offline: ignored explicit argument 'false'"},
  };
  for (const auto& [args, message] : cases) {
    EXPECT_EQ(error_of(args), message) << ::testing::PrintToString(args);
  }

  try {
    parse({"nosuch", "version"});
    FAIL();
  } catch (const ArgumentError& e) {
    std::string expected = "unknown parser 'nosuch' (choices: gui, daemon";
    // The list is built from the live table in its own order, so it includes the zz_ commands and
    // stays right when real commands are added.
    for (const auto& [name, command] : known_commands()) expected += ", " + name;
    expected += ")";
    EXPECT_EQ(e.what(), expected);
    // what() holds the bare message, while full_text() adds the usage and the program name in
    // front of the error.
    EXPECT_NE(e.full_text().find("usage: vantorel-ltc"), std::string::npos);
    EXPECT_NE(e.full_text().find("vantorel-ltc: error: unknown parser"), std::string::npos);
  }
}

TEST_F(Parser, PositionalValuesThatLookLikeOtherThings) {
  // A sub-command name and a negative number are ordinary values.
  json o = parse({"setconfig", "version", "-5"});
  EXPECT_EQ(o["key"], "version");
  EXPECT_EQ(o["value"], "-5");
  // "--" ends the options and is itself dropped, so "--weird" becomes the value instead of an
  // unknown option.
  json dashes = parse({"setconfig", "--", "k", "--weird"});
  EXPECT_EQ(dashes["key"], "k");
  EXPECT_EQ(dashes["value"], "--weird");
  // Line breaks, the last one included, survive parsing untouched.
  json stdin_text = parse({"--offline", "setconfig", "k", "multi\nline text\n"});
  EXPECT_EQ(stdin_text["value"], "multi\nline text\n");
}

TEST_F(Parser, Help) {
  try {
    // Help arrives as an exception that carries its text, so FAIL() is reached only if the parse
    // returns normally.
    parse({"-h"});
    FAIL();
  } catch (const HelpRequested& h) {
    EXPECT_NE(h.text().find("Run 'vantorel-ltc help <command>' to see the help for a command"), std::string::npos);
    EXPECT_NE(h.text().find("Run GUI (default)"), std::string::npos);
    EXPECT_NE(h.text().find("Create a transaction"), std::string::npos);
    // The general help shows just the first sentence of a description, so "More words" must be
    // absent here and present in the command's own help.
    EXPECT_EQ(h.text().find("More words"), std::string::npos);
  }
  try {
    parse({"zz_pay", "-h"});
    FAIL();
  } catch (const HelpRequested& h) {
    EXPECT_NE(h.text().find("Create a transaction. More words."), std::string::npos);
    EXPECT_NE(h.text().find("Litecoin address, contact or alias"), std::string::npos);
    EXPECT_NE(h.text().find("Transaction fee (absolute, in LTC)"), std::string::npos);
    EXPECT_NE(h.text().find("--forgetconfig"), std::string::npos);
  }
  // -h before the name shows the general help.
  try {
    // The -h is acted on before the command name is read, so getconfig has no influence on the
    // text.
    parse({"-h", "getconfig"});
    FAIL();
  } catch (const HelpRequested& h) {
    EXPECT_NE(h.text().find("<command>"), std::string::npos);
  }
  EXPECT_NE(get_parser().format_help().find("global options"), std::string::npos);
}

// An argument name shared by commands of different meanings gets the
// command's own text; the other arguments keep the shared ones.
TEST_F(Parser, ACommandsOwnArgumentTextsReplaceTheSharedOnes) {
  // The last member maps argument names to texts for this command alone; memo is left out of it on
  // purpose, to show that the shared text then applies.
  add({"zz_own", "", {"amount", "zz_thing"}, {{"force", false}, {"memo", ""}}, "Own texts.", nothing,
       {{"amount", "Own amount text"}, {"force", "Own force text"}, {"zz_thing", "A thing"}}});
  const Command* own = find_command("zz_own");
  ASSERT_NE(own, nullptr);
  std::vector<std::tuple<std::string, bool, std::string>> seen;
  // Copied into tuples so that one comparison covers names, kinds, texts and order: positionals
  // first, then options as declared.
  for (const ArgumentHelp& a : command_argument_help(*own)) seen.emplace_back(a.name, a.positional, a.help);
  const std::vector<std::tuple<std::string, bool, std::string>> expected = {
      {"amount", true, "Own amount text"},
      {"zz_thing", true, "A thing"},
      {"force", false, "Own force text"},
      {"memo", false, "Description of the request"},
  };
  EXPECT_EQ(seen, expected);
  try {
    parse({"zz_own", "-h"});
    FAIL();
  } catch (const HelpRequested& h) {
    EXPECT_NE(h.text().find("Own force text"), std::string::npos) << h.text();
    EXPECT_EQ(h.text().find("gap limit"), std::string::npos) << h.text();
  }
  // Another command taking the same names keeps the shared texts.
  for (const ArgumentHelp& a : command_argument_help(*find_command("zz_pay"))) {
    if (a.name == "amount") {
      EXPECT_EQ(a.help, "Amount to be sent (in LTC). Type '!' to send the maximum available.");
    }
  }
  // A text for an argument the command does not take is a slip in its table.
  EXPECT_THROW(add({"zz_slip", "", {}, {}, "Slip.", nothing, {{"forse", "typo"}}}), std::logic_error);
}

TEST(ConvertArgument, Table) {
  struct Case {
    const char* name;
    const char* text;
    json expected;
  };
  // The argument's name picks the conversion: "1.5" is a decimal for fee but plain text for label,
  // and tx keeps the leading zero of "0200". Integers may have outer spaces, a sign and single
  // underscores, so "2_020" is 2020. Very small decimals come out with an exponent: 0.000000019
  // becomes "1.9E-8".
  const std::vector<Case> cases = {
      {"num", " 12 ", 12},
      {"num", "-3", -3},
      {"num", "+7", 7},
      {"year", "2_020", 2020},
      {"imax", "9223372036854775807", 9223372036854775807LL},
      {"attempts", "0", 0},
      {"fee", "0.10", "0.10"},
      {"fee", "1e-3", "0.001"},
      {"fee", "1E+2", "1E+2"},
      {"fee", " 1.5 ", "1.5"},
      {"amount", "!", "!"},
      {"amount", "0.000000019", "1.9E-8"},
      {"encrypt_file", "false", false},
      {"rbf", "", false},
      {"rbf", "[1]", true},
      {"pubkeys", "[\"02ab\", \"03cd\"]", json::array({"02ab", "03cd"})},
      {"jsontx", "{\"a\": 1.50, \"b\": [1e2]}", json::parse(R"({"a": "1.50", "b": ["1E+2"]})")},
      {"fee_method", "eta", "eta"},
      {"tx", "0200", "0200"},
      {"label", "1.5", "1.5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(convert_argument(c.name, c.text, c.name), c.expected) << c.name << " " << c.text;
  }
  EXPECT_TRUE(std::isinf(convert_argument("timeout", "inf", "--timeout").get<double>()));
  EXPECT_DOUBLE_EQ(convert_argument("timeout", "1e1", "--timeout").get<double>(), 10.0);
  // 9223372036854775808 is one more than a signed 64-bit integer can hold. Outer spaces are
  // accepted elsewhere, but "1 2" has one inside, and "1__0" doubles an underscore that is allowed
  // singly.
  for (const char* bad : {"", "1.", "0x10", "1__0", "_1", "9223372036854775808", "1 2"}) {
    EXPECT_THROW(convert_argument("num", bad, "num"), ArgumentError) << bad;
  }
  // "0x1p3" is a hexadecimal float that C's strtod would read as 8, so the conversion has to be
  // stricter than that function.
  for (const char* bad : {"0x1p3", "1,5", "", "e"}) {
    EXPECT_THROW(convert_argument("timeout", bad, "--timeout"), ArgumentError) << bad;
  }
  EXPECT_THROW(convert_argument("outputs", "not json", "outputs"), ArgumentError);
  // A JSON text is valid JSON.
  EXPECT_EQ(convert_argument("outputs", "\"abc\"", "outputs"), "abc");
}

TEST(RewriteArguments, Rules) {
  int stdin_reads = 0;
  ArgumentInput input;
  // With stdin not a terminal, a "-" argument may be replaced by what stdin holds.
  input.stdin_is_terminal = [] { return false; };
  input.read_stdin = [&] {
    ++stdin_reads;
    return std::string("from stdin\n");
  };
  // The prompt is checked inside the callback, so a swap between the visible and the hidden prompt
  // fails the test.
  input.read_line = [](std::string_view prompt) -> std::optional<std::string> {
    EXPECT_EQ(prompt, "Enter argument:");
    return "typed";
  };
  input.read_password = [](std::string_view prompt) -> std::optional<std::string> {
    EXPECT_EQ(prompt, "Enter argument (will not echo):");
    return "secret";
  };
  using V = std::vector<std::string>;
  // Arguments that start with "-psn" are dropped wherever they stand.
  EXPECT_EQ(rewrite_arguments({"-psn_0_123", "version", "-psnx"}, input), (V{"version"}));
  // "help" is rewritten only as the first argument: "help payto" becomes "payto -h", while
  // "version help" is left alone.
  EXPECT_EQ(rewrite_arguments({"help", "payto"}, input), (V{"payto", "-h"}));
  EXPECT_EQ(rewrite_arguments({"help"}, input), (V{"-h"}));
  EXPECT_EQ(rewrite_arguments({"version", "help"}, input), (V{"version", "help"}));
  // The bare -v at the front becomes "-v*", but the one after daemon stays as it is, and "-vinfo"
  // already has its value.
  EXPECT_EQ(rewrite_arguments({"-v", "daemon", "-v"}, input), (V{"-v*", "daemon", "-v"}));
  EXPECT_EQ(rewrite_arguments({"-vinfo"}, input), (V{"-vinfo"}));
  EXPECT_EQ(rewrite_arguments({"setconfig", "?", ":"}, input), (V{"setconfig", "typed", "secret"}));
  // The walk stops at the first "-".
  EXPECT_EQ(rewrite_arguments({"x", "-", "-", "?"}, input), (V{"x", "from stdin\n", "-", "?"}));
  // Stdin can be read to its end once, so the second "-" must stay literal and cause no further
  // read.
  EXPECT_EQ(stdin_reads, 1);

  // A password prompt that yields nothing gives an empty argument; the argument is not removed.
  input.read_password = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  EXPECT_EQ(rewrite_arguments({":"}, input), (V{""}));

  // On a terminal there is no piped text to take, so "-" is an error.
  input.stdin_is_terminal = [] { return true; };
  try {
    rewrite_arguments({"getconfig", "-"}, input);
    FAIL();
  } catch (const VantorelError& e) {
    EXPECT_STREQ(e.what(), "Cannot get argument from stdin");
  }
}
