// The daemon, wallet-file, address, key, label, contact and message
// commands, run offline over in-memory and temporary-file wallets.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "core/bip32.h"
#include "core/bitcoin.h"
#include "core/constants.h"
#include "core/crypto.h"
#include "core/ecc.h"
#include "core/simple_config.h"
#include "core/util.h"
#include "core/version.h"
#include "tests/support/bip70_merchant.h"
#include "tests/support/litecoind_node.h"
#include "tests/support/test_util.h"
#include "tests/support/wallet_test_util.h"
#include "wallet/bip70.h"
#include "wallet/contacts.h"
#include "wallet/invoices.h"
#include "wallet/storage.h"
#include "wallet/wallet.h"
#include "wallet/wallet_db.h"

using namespace vantorel;
using namespace vantorel::test_support;
namespace fs = std::filesystem;

namespace {

// Runs wallet commands by name through a Commands runner and compares the JSON they return, or the
// text of the error they raise, with expected values. Each call is a coroutine that is driven to
// its end on an io_context of its own: nothing runs until io.run(), and future.get() then hands
// back the result or rethrows the command's exception. The fixture supplies a test configuration
// and a runner without a daemon, while tests that need pinned settings or a daemon build their own
// runner. Wallets are made from fixed bytes, so equal bytes give equal keys and expected values
// can be computed from the wallet itself.
json run_now(boost::asio::awaitable<json> task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return future.get();
}

// GoogleTest builds a new fixture object for each test, so keys set on env_ in one test are not
// carried in the object to the next.
class WalletCommands : public ::testing::Test {
 protected:
  // Runs before each test, so init_command_table is called many times in one process and has to
  // tolerate being repeated.
  void SetUp() override { init_command_table(); }

  // Arguments are passed by name in one JSON object, positional parameters and options alike. A
  // name left out takes the command's default, and a wallet left out means the command runs with
  // none.
  json call(const std::string& name, json values = json::object(), std::shared_ptr<Abstract_Wallet> wallet = {}) {
    return run_now(runner_.call(name, CommandArgs{.values = std::move(values), .wallet = std::move(wallet)}));
  }
  // The error text of a call ("<no exception>" when it succeeds).
  std::string error_of(const std::string& name, json values = json::object(),
                       std::shared_ptr<Abstract_Wallet> wallet = {}) {
    // The lambda moves values and wallet out of this call's parameters, so it is good for one run
    // only.
    return error_text([&] { call(name, std::move(values), std::move(wallet)); });
  }
  // Each call uses the same 32 bytes of value 7, so two wallets of one type hold the same keys.
  // Tests rely on this when they compare a locked wallet with an open one. No password is set.
  std::shared_ptr<Standard_Wallet> seed_wallet(std::string_view type = "p2wpkh") {
    return make_standard_wallet(Bytes(32, 7), type, env_.config());
  }

  // Must stay declared before runner_, which takes the address of its config. Members are built in
  // declaration order and destroyed in reverse, so the pointer stays valid for the runner's whole
  // life.
  WalletTestConfig env_;
  Commands runner_{{.config = &env_.config()}};
};

// A daemon that opens no files: it answers from the wallets map and writes down the calls that act
// on it. The plain lookups, get_wallet and get_wallets, are not written down, so a comparison with
// calls sees only stop, load and close.
class FakeDaemon : public CommandDaemon {
 public:
  // Open wallets keyed by path. The map is ordered, so iteration runs from the smallest path
  // upwards.
  std::map<std::string, std::shared_ptr<Abstract_Wallet>> wallets;
  std::vector<std::string> calls;
  // What the next load_wallet hands out. Null makes every load fail.
  std::shared_ptr<Abstract_Wallet> loadable;
  // An unknown path gives null, which callers see as the error "wallet not loaded".
  std::shared_ptr<Abstract_Wallet> get_wallet(const std::string& path) override {
    auto it = wallets.find(path);
    return it == wallets.end() ? nullptr : it->second;
  }
  void stop() override { calls.push_back("stop"); }
  std::map<std::string, std::shared_ptr<Abstract_Wallet>> get_wallets() override { return wallets; }
  std::shared_ptr<Abstract_Wallet> load_wallet(const std::string& path, const std::optional<std::string>& password,
                                               bool manual_upgrades) override {
    // Recorded before the outcome is known, so a failed load leaves an entry too. A missing
    // password shows as "-": path /w/a with password pw gives "load /w/a pw false", and without
    // one "load /w/a - false".
    calls.push_back(fmt::format("load {} {} {}", path, password.value_or("-"), manual_upgrades));
    if (!loadable) return nullptr;
    // The same wallet object may end up under several paths, and loading a path again replaces its
    // entry.
    wallets[path] = loadable;
    return loadable;
  }
  bool stop_wallet(const std::string& path) override {
    calls.push_back("close " + path);
    // erase returns how many entries went, 1 or 0, so closing the same path a second time reports
    // false.
    return wallets.erase(path) > 0;
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// The table

TEST_F(WalletCommands, TableDeclaresEveryCommandWithItsFlags) {
  // One expected table entry. The letters in flags stand for network (n), wallet (w) and password
  // (p); an empty string means the command needs none of them.
  struct Row {
    const char* name;
    const char* flags;
    std::vector<std::string> params;
  };
  // The params column holds positional parameters only. Options are not listed here, so create
  // shows an empty list although it takes five of them; the options of a few commands are checked
  // after the loop.
  const std::vector<Row> rows = {
      {"getinfo", "n", {}},
      {"stop", "n", {}},
      {"list_wallets", "n", {}},
      {"load_wallet", "n", {}},
      {"close_wallet", "n", {}},
      {"create", "", {}},
      {"restore", "", {"text"}},
      {"password", "wp", {}},
      {"get", "w", {"key"}},
      {"get_ssl_domain", "", {}},
      {"make_seed", "", {}},
      {"listaddresses", "w", {}},
      {"createnewaddress", "w", {}},
      {"getunusedaddress", "w", {}},
      {"changegaplimit", "w", {"new_limit"}},
      {"getminacceptablegap", "wn", {}},
      {"ismine", "w", {"address"}},
      {"validateaddress", "", {"address"}},
      {"getpubkeys", "w", {"address"}},
      {"getmpk", "w", {}},
      {"getmasterprivate", "wp", {}},
      {"getseed", "wp", {}},
      {"getprivatekeys", "wp", {"address"}},
      {"getprivatekeyforpath", "wp", {"path"}},
      {"dumpprivkeys", "", {}},
      {"importprivkey", "wp", {"privkey"}},
      {"convert_xkey", "", {"xkey", "xtype"}},
      {"freeze", "w", {"address"}},
      {"unfreeze", "w", {"address"}},
      {"setlabel", "w", {"key", "label"}},
      {"listcontacts", "w", {}},
      {"getalias", "w", {"key"}},
      {"searchcontacts", "w", {"query"}},
      {"signmessage", "wp", {"address", "message"}},
      {"verifymessage", "", {"address", "signature", "message"}},
      {"encrypt", "", {"pubkey", "message"}},
      {"decrypt", "wp", {"pubkey", "encrypted"}},
      {"createmultisig", "", {"num", "pubkeys"}},
  };
  for (const auto& row : rows) {
    // The assertion has to stop the test on a missing command, because the lines below dereference
    // the pointer.
    const Command* cmd = find_command(row.name);
    ASSERT_NE(cmd, nullptr) << row.name;
    std::string flags = row.flags;
    // Flags are looked up letter by letter, so their order in the row does not matter: "wp"
    // expects network false, wallet true and password true, and "wn" means the same as "nw".
    EXPECT_EQ(cmd->requires_network, flags.find('n') != std::string::npos) << row.name;
    EXPECT_EQ(cmd->requires_wallet, flags.find('w') != std::string::npos) << row.name;
    EXPECT_EQ(cmd->requires_password, flags.find('p') != std::string::npos) << row.name;
    EXPECT_EQ(cmd->params, row.params) << row.name;
    ASSERT_TRUE(cmd->help.has_value()) << row.name;
    EXPECT_FALSE(cmd->help->empty()) << row.name;
  }
  const Command* listaddresses = find_command("listaddresses");
  // Comparing whole vectors fixes the order of the options as well as their names.
  EXPECT_EQ(listaddresses->options, (std::vector<std::string>{"receiving", "change", "labels", "frozen", "unused",
                                                               "funded", "balance", "wallet"}));
  // The wallet option is left out of this loop, since it names a wallet and is not a switch that
  // starts out false.
  for (const char* o : {"receiving", "change", "labels", "frozen", "unused", "funded", "balance"}) {
    EXPECT_EQ(listaddresses->default_of(o), false) << o;
  }
  const Command* create = find_command("create");
  EXPECT_EQ(create->options,
            (std::vector<std::string>{"passphrase", "password", "encrypt_file", "seed_type", "wallet_path"}));
  // Encryption is on unless it is turned off, which is why tests that give a password and then
  // read the file directly pass encrypt_file as false.
  EXPECT_EQ(create->default_of("encrypt_file"), true);
  EXPECT_EQ(find_command("changegaplimit")->default_of("iknowwhatimdoing"), false);
}

// ---------------------------------------------------------------------------
// Configuration

TEST_F(WalletCommands, SetconfigNormalisesValuesAndReportsRefusal) {
  struct Case {
    const char* key;
    json value;
    json stored;
  };
  // Text is parsed where it can be: "7777" becomes a number, "True" and "false" become booleans,
  // "'abc'" loses its quotes and "[1, 2]" becomes a list. Text that does not parse, such as abc,
  // is stored as it is. For rpcuser the text is kept untouched, so its quotes survive.
  const std::vector<Case> cases = {
      {"rpcport", "7777", 7777},
      {"rpcport", 7777, 7777},
      {"use_rbf", "True", true},
      {"use_rbf", "false", false},
      {"some_text", "'abc'", "abc"},
      {"some_text", "abc", "abc"},
      {"some_list", "[1, 2]", json::array({1, 2})},
      {"rpcuser", "'quoted'", "'quoted'"},
  };
  for (const auto& c : cases) {
    // The cases share one configuration and reuse keys, so each value is read back straight after
    // its own write, before a later case overwrites it.
    EXPECT_EQ(call("setconfig", {{"key", c.key}, {"value", c.value}}), true) << c.key;
    EXPECT_EQ(call("getconfig", {{"key", c.key}}), c.stored) << c.key << " " << c.value.dump();
  }
  // A key given on the command line is refused: nothing changes, false.
  WalletTestConfig pinned(json{{"rpcport", 1234}});
  // The fixture's runner is bound to env_, which has nothing pinned, so this case needs a runner
  // over its own configuration.
  Commands runner({.config = &pinned.config()});
  EXPECT_EQ(run_now(runner.call("setconfig", {.values = {{"key", "rpcport"}, {"value", "7777"}}})), false);
  EXPECT_EQ(pinned.config().get("rpcport"), 1234);
}

TEST_F(WalletCommands, GetinfoWithoutNetwork) {
  // With no network in the runner the command still answers: the server is null, and the heights
  // and the node count are zero. The path and default wallet come from the configuration.
  json info = call("getinfo");
  EXPECT_EQ(info["path"], env_.config().path());
  EXPECT_TRUE(info["server"].is_null());
  EXPECT_EQ(info["blockchain_height"], 0);
  EXPECT_EQ(info["server_height"], 0);
  EXPECT_EQ(info["spv_nodes"], 0);
  EXPECT_EQ(info["connected"], false);
  EXPECT_EQ(info["version"], VANTOREL_VERSION);
  EXPECT_EQ(info["default_wallet"], env_.config().get_wallet_path());
  EXPECT_EQ(info["fee_per_kb"], 10000);
  EXPECT_TRUE(info["auto_connect"].is_boolean());
}

TEST_F(WalletCommands, GetSslDomain) {
  // With neither a key file nor a certificate file configured there is no domain to report, and
  // the answer is null instead of an error.
  EXPECT_TRUE(call("get_ssl_domain").is_null());
  env_.config().set_key("ssl_keyfile", "/nonexistent/key.pem", false);
  EXPECT_TRUE(call("get_ssl_domain").is_null());  // only one of the two
  env_.config().set_key("ssl_certfile", "/nonexistent/cert.pem", false);
  // Once both settings are present the files are really used, so paths that do not exist raise an
  // error where a half-finished setup gave null.
  EXPECT_NE(error_of("get_ssl_domain"), "<no exception>");

  // A real key and chain: the leaf's name without its "*." (the chain is
  // checked against the test root).
  vantorel::test::Bip70Pki pki;
  // The CA file is set through a free function and not through env_, so it does not go away with
  // the fixture. The last line of the test sets it back for the tests that follow.
  set_payment_request_ca_file(pki.bundle().string());
  env_.config().set_key("ssl_keyfile", pki.leaf().key.string(), false);
  env_.config().set_key("ssl_certfile", pki.leaf_chain().string(), false);
  EXPECT_EQ(call("get_ssl_domain"), "merchant.test");
  // A key that is not the leaf's.
  env_.config().set_key("ssl_keyfile", pki.intermediate().key.string(), false);
  EXPECT_NE(error_of("get_ssl_domain"), "<no exception>");
  set_payment_request_ca_file("");
}

TEST_F(WalletCommands, MakeSeed) {
  json seed = call("make_seed");
  ASSERT_TRUE(seed.is_string());
  // Counts words as spaces plus one, which holds because the phrase has single spaces between
  // words and none at the ends.
  auto words = [](const std::string& s) { return std::count(s.begin(), s.end(), ' ') + 1; };
  EXPECT_EQ(words(seed.get<std::string>()), 12);
  // At 11 bits a word, 264 bits make 264 / 11 = 24 words, twice the default length.
  json longer = call("make_seed", {{"nbits", 264}, {"seed_type", "standard"}});
  EXPECT_EQ(words(longer.get<std::string>()), 24);
}

// ---------------------------------------------------------------------------
// Daemon commands

TEST_F(WalletCommands, DaemonCommandsNeedADaemon) {
  // getinfo carries the same network flag in the table but is not in this list, because it answers
  // without a daemon.
  for (const char* name : {"stop", "list_wallets", "load_wallet", "close_wallet"}) {
    EXPECT_EQ(error_of(name), "this command needs a running daemon") << name;
  }
  // A daemon that implements none of them answers the same.
  struct Bare : CommandDaemon {
    std::shared_ptr<Abstract_Wallet> get_wallet(const std::string&) override { return nullptr; }
  } bare;
  // Here a daemon is present, so the error comes from the daemon base class, whose stop is not
  // overridden, and not from a missing pointer.
  Commands runner({.config = &env_.config(), .daemon = &bare});
  EXPECT_EQ(error_text([&] { run_now(runner.call("stop", {})); }), "this command needs a running daemon");
}

TEST_F(WalletCommands, DaemonCommandsCallTheDaemon) {
  FakeDaemon daemon;
  Commands runner({.config = &env_.config(), .daemon = &daemon});
  // Goes through the runner that holds the fake daemon. The fixture's call() would use the runner
  // without one.
  auto run = [&](const std::string& name, json values = json::object()) {
    return run_now(runner.call(name, {.values = std::move(values)}));
  };
  // No wallet is open yet, and the answer is an empty list and not null.
  EXPECT_EQ(run("list_wallets"), json::array());
  // Nothing to open.
  EXPECT_EQ(run("load_wallet", {{"wallet_path", "/w/a"}, {"password", "pw"}}), false);
  auto wallet = seed_wallet();
  // From here on each load succeeds and hands out this one wallet, whatever the path.
  daemon.loadable = wallet;
  EXPECT_EQ(run("load_wallet", {{"wallet_path", "/w/a"}}), true);
  // Without a path the configured one is used.
  EXPECT_EQ(run("load_wallet"), true);
  const std::string configured = env_.config().get_wallet_path();
  // Three loads were made, and the failed first one is included. Leaving out the password shows as
  // "-", and the last entry proves that the configured path was filled in. The list_wallets call
  // leaves no trace.
  EXPECT_EQ(daemon.calls, (std::vector<std::string>{"load /w/a pw false", "load /w/a - false",
                                                     "load " + configured + " - false"}));
  json listed = run("list_wallets");
  // The same wallet is open under two paths, /w/a and the configured one. The size is asserted
  // first because the entries are indexed below.
  ASSERT_EQ(listed.size(), 2u);
  // The list follows the daemon's map order. Which of the two paths sorts first depends on the
  // configured path, so it is compared with the map and not with a literal.
  EXPECT_EQ(listed[0]["path"], daemon.wallets.begin()->first);
  EXPECT_TRUE(listed[0]["synchronized"].is_boolean());
  // Wallet commands reach an open wallet by its path.
  const std::string first = wallet->get_receiving_addresses()[0];
  EXPECT_EQ(run("ismine", {{"wallet", "/w/a"}, {"address", first}}), true);
  // The fake daemon returns null for this path, and the command refuses with the same text as when
  // no wallet is given at all.
  EXPECT_EQ(error_text([&] { run("ismine", {{"wallet", "/w/other"}, {"address", first}}); }), "wallet not loaded");
  // The first close removes the entry and the second finds nothing, so true is followed by false.
  EXPECT_EQ(run("close_wallet", {{"wallet_path", "/w/a"}}), true);
  EXPECT_EQ(run("close_wallet", {{"wallet_path", "/w/a"}}), false);
  EXPECT_EQ(run("stop"), "Daemon stopped");
  EXPECT_EQ(daemon.calls.back(), "stop");
}

// ---------------------------------------------------------------------------
// Wallet files

TEST_F(WalletCommands, CreateAndRestoreThroughTheCommands) {
  TempDir files;
  const std::string path = (files.path() / "created").string();
  // No password is given, so the file is written in plaintext even though encrypt_file defaults to
  // true. The open lambda below depends on that, as it reads without decrypting.
  json created = call("create", {{"wallet_path", path}, {"seed_type", "standard"}});
  EXPECT_EQ(created["path"], path);
  EXPECT_FALSE(created["msg"].get<std::string>().empty());
  EXPECT_TRUE(fs::exists(path));
  const std::string seed = created["seed"];
  // Eleven spaces separate twelve words.
  EXPECT_EQ(std::count(seed.begin(), seed.end(), ' '), 11);
  // The file exists now.
  EXPECT_NE(error_of("create", {{"wallet_path", path}}), "<no exception>");

  const std::string restored_path = (files.path() / "restored").string();
  // Only the phrase is passed, without the seed type used to create it. restore has to recognise
  // the type from the text, and the address comparison below would show a wrong choice.
  json restored = call("restore", {{"text", seed}, {"wallet_path", restored_path}});
  EXPECT_EQ(restored["path"], restored_path);
  EXPECT_FALSE(restored.contains("seed"));
  // Builds a wallet from what is on disk, so the comparison covers what the commands saved and not
  // what they held in memory.
  auto open = [&](const std::string& p) {
    auto storage = std::make_shared<WalletStorage>(p);
    auto db = std::make_shared<WalletDB>(storage->read(), false);
    return Wallet(db, storage, env_.config());
  };
  EXPECT_EQ(open(path)->get_receiving_addresses(), open(restored_path)->get_receiving_addresses());

  // A password with file encryption gives an encrypted file.
  const std::string enc_path = (files.path() / "encrypted").string();
  // encrypt_file is not passed here. The password alone is enough to have the whole file
  // encrypted.
  call("restore", {{"text", seed}, {"wallet_path", enc_path}, {"password", "pw"}});
  EXPECT_TRUE(WalletStorage(enc_path).is_encrypted());
}

TEST_F(WalletCommands, RestoreFromBip32VectorMasterKeys) {
  // BIP32 test vector 2: the master key and the public key of m/0.
  const std::string xprv =
      "xprv9s21ZrQH143K31xYSDQpPDxsXRTUcvj2iNHm5NUtrGiGG5e2DtALGdso3pGz6ssrdK4PFmM8NSpSBHNqPqm55Qn3LqFtT2emdEXVYsCzC2U";
  const std::string xpub =
      "xpub661MyMwAqRbcFW31YEwpkMuc5THy2PSt5bDMsktWQcFF8syAmRUapSCGu8ED9W6oDMSgv6Zz8idoc4a6mr8BDzTJY47LJhkJ8UB7WEGuduB";
  const std::string m0_xpub =
      "xpub69H7F5d8KSRgmmdJg2KhpAK8SR3DjMwAdkxj3ZuxV27CprR9LgpeyGmXUbC6wb7ERfvrnKZjXoUmmDznezpbZb7ap6r1D3tgFxHmwMkQTPH";
  // Receiving addresses are m/0/i: derived here from the vector's m/0.
  const BIP32Node m0 = BIP32Node::from_xkey(m0_xpub);
  std::vector<std::string> expected;
  // Public derivation is enough because the last step is not hardened: m/0 gives m/0/0, m/0/1 and
  // m/0/2 without a private key. The addresses are p2pkh, the type the plain xprv and xpub
  // prefixes stand for.
  for (int i = 0; i < 3; ++i) {
    expected.push_back(public_key_to_p2pkh(
        m0.subkey_at_public_derivation(std::vector<std::uint32_t>{std::uint32_t(i)}).eckey().get_public_key_bytes()));
  }
  TempDir files;
  // The private and the public master key describe the same wallet, so both passes must give the
  // same addresses and the same master public key. They differ only in what can be signed or
  // exported.
  for (const std::string& key : {xprv, xpub}) {
    // The first four characters, xprv or xpub, name the file. The two passes therefore never meet
    // an existing wallet file, which would make restore fail.
    const std::string path = (files.path() / key.substr(0, 4)).string();
    call("restore", {{"text", key}, {"wallet_path", path}});
    auto storage = std::make_shared<WalletStorage>(path);
    auto wallet = Wallet(std::make_shared<WalletDB>(storage->read(), false), storage, env_.config());
    // The range is half open: indices 0, 1 and 2, matching the three derived above.
    auto addresses = wallet->get_receiving_addresses(0, 3);
    EXPECT_EQ(addresses, expected) << key;
    EXPECT_EQ(call("getmpk", {}, wallet), xpub);
    // expected[1] is the address at m/0/1, so the key must be the child of m/0 at index 1.
    EXPECT_EQ(call("getpubkeys", {{"address", expected[1]}}, wallet),
              json::array({m0.subkey_at_public_derivation(std::vector<std::uint32_t>{1}).eckey().get_public_key_hex()}));
    // The wallet restored from the xpub has no master private key to return, so this is checked
    // for the xprv pass alone.
    if (key == xprv) {
      EXPECT_EQ(call("getmasterprivate", {}, wallet), xprv);
    }
  }
}

TEST_F(WalletCommands, PasswordChangesAndKeepsFileEncryption) {
  TempDir files;
  const std::string path = (files.path() / "w").string();
  call("create", {{"wallet_path", path}});
  // Works for both kinds of file. An encrypted one has to be decrypted before read(), and a
  // plaintext one ignores the password.
  auto open = [&](const std::optional<std::string>& pw) {
    auto storage = std::make_shared<WalletStorage>(path);
    if (storage->is_encrypted()) storage->decrypt(pw.value_or(""));
    return Wallet(std::make_shared<WalletDB>(storage->read(), false), storage, env_.config());
  };
  auto wallet = open(std::nullopt);
  // The returned flag tells whether the wallet has a password after the call, not whether the call
  // worked; failures raise an error instead.
  EXPECT_EQ(call("password", {{"new_password", "one"}}, wallet), (json{{"password", true}}));
  // A plaintext file stays plaintext; the keystore is encrypted.
  EXPECT_FALSE(WalletStorage(path).is_encrypted());
  // The password is now "one", so each change needs it. Neither failed attempt alters anything, as
  // the next call still succeeds with "one".
  EXPECT_EQ(error_of("password", {{"new_password", "two"}}, wallet), "Password required");
  EXPECT_EQ(error_of("password", {{"password", "wrong"}, {"new_password", "two"}}, wallet), "Incorrect password");
  // Leaving out the new password removes the old one, and the flag therefore comes back false.
  EXPECT_EQ(call("password", {{"password", "one"}}, wallet), (json{{"password", false}}));

  // An encrypted file stays encrypted under the new password.
  EXPECT_EQ(call("password", {{"new_password", "one"}}, wallet), (json{{"password", true}}));
  // Keeps the password and turns file encryption on. The command itself leaves the file's state as
  // it is, so the change is made on the wallet directly.
  wallet->update_password("one", "one", true);
  ASSERT_TRUE(WalletStorage(path).is_encrypted());
  // Loads from disk again, so the next change starts from a wallet that was opened from an
  // encrypted file.
  auto reopened = open("one");
  EXPECT_EQ(call("password", {{"password", "one"}, {"new_password", "three"}}, reopened), (json{{"password", true}}));
  EXPECT_TRUE(WalletStorage(path).is_encrypted());
  // The file is decrypted with "three" here, which shows it was rewritten under the new password
  // and not left under the old one.
  EXPECT_NO_THROW(open("three"));
}

TEST_F(WalletCommands, PasswordOnDeviceEncryptedFile) {
  TempDir files;
  const std::string path = (files.path() / "w").string();
  // The keystore holds its secrets under the same password as the file.
  call("create", {{"wallet_path", path}, {"password", "device secret"}, {"encrypt_file", false}});
  auto storage = std::make_shared<WalletStorage>(path);
  // The database is read while the file is still plaintext, before the next line changes the
  // storage's encryption.
  auto db = std::make_shared<WalletDB>(storage->read(), false);
  // Puts the storage into the state of a device-encrypted file without any device, by choosing the
  // encryption version directly.
  storage->set_password("device secret", StorageEncryptionVersion::XPUB_PASSWORD);
  auto wallet = Wallet(db, storage, env_.config());
  ASSERT_TRUE(storage->is_encrypted_with_hw_device());
  // The old password is correct, so the refusal comes from the kind of file encryption and not
  // from a password check.
  EXPECT_EQ(error_of("password", {{"password", "device secret"}, {"new_password", "new"}}, wallet),
            "Can't change the password of a wallet encrypted with a hw device.");
  // Without a new password the command runs.
  EXPECT_EQ(error_of("password", {{"password", "device secret"}}, wallet), "<no exception>");
}

TEST_F(WalletCommands, GetReadsTheWalletDatabase) {
  auto wallet = seed_wallet();
  EXPECT_EQ(call("get", {{"key", "wallet_type"}}, wallet), "standard");
  // An unknown key gives null and not an error, so a caller cannot tell it from a stored null.
  EXPECT_TRUE(call("get", {{"key", "no_such_key"}}, wallet).is_null());
}

// ---------------------------------------------------------------------------
// Addresses

TEST_F(WalletCommands, ListaddressesFiltersAndShapes) {
  auto wallet = seed_wallet();
  const auto receiving = wallet->get_receiving_addresses();
  const auto change = wallet->get_change_addresses();
  ASSERT_GE(receiving.size(), 3u);
  ASSERT_GE(change.size(), 1u);
  // The apostrophe is deliberate test data: it changes the quotes around the label in the shaped
  // output further down.
  wallet->set_label(receiving[0], std::string("it's mine"));
  wallet->set_frozen_state_of_addresses({receiving[2]}, true);
  // One output pays 150000000 base units to the second address, which is 1.5 coins at 100000000
  // units each. The input's transaction id is 64 letters a and refers to nothing in the wallet.
  const Transaction funding = make_test_tx({std::string(64, 'a') + ":0"}, {{receiving[1], 150000000}});
  deliver_tx(*wallet, funding, 0);

  auto list = [&](json options) { return call("listaddresses", std::move(options), wallet); };
  json all = list(json::object());
  // Without filters both kinds are listed, receiving addresses before change addresses.
  EXPECT_EQ(all.size(), receiving.size() + change.size());
  EXPECT_EQ(all[0], receiving[0]);

  struct Case {
    const char* what;
    json options;
    json expected;
  };
  // The expected lists follow the wallet's own order, so the cases check the order of the answer
  // as well as its content.
  json only_receiving = json::array();
  for (const auto& a : receiving) only_receiving.push_back(a);
  json only_change = json::array();
  for (const auto& a : change) only_change.push_back(a);
  // Only the address that received coins counts as used. The labelled and the frozen one stay in
  // the list, so neither a label nor freezing is a use.
  json unused = json::array();
  for (const auto& a : all)
    if (a != receiving[1]) unused.push_back(a);
  // Filters combine by narrowing: receiving with change leaves nothing, as no address is both.
  // Without balance or labels an entry is a plain string; with them it is an array of the address,
  // then the balance, then the label. An empty label still appears, as two single quotes.
  const std::vector<Case> cases = {
      {"receiving", {{"receiving", true}}, only_receiving},
      {"change", {{"change", true}}, only_change},
      {"receiving and change", {{"receiving", true}, {"change", true}}, json::array()},
      {"frozen", {{"frozen", true}}, json::array({receiving[2]})},
      {"funded", {{"funded", true}}, json::array({receiving[1]})},
      {"unused", {{"unused", true}}, unused},
      {"funded with balance", {{"funded", true}, {"balance", true}}, json::array({json::array({receiving[1], "1.5"})})},
      {"funded with labels", {{"funded", true}, {"labels", true}}, json::array({json::array({receiving[1], "''"})})},
      {"frozen -b -l", {{"frozen", true}, {"balance", true}, {"labels", true}},
       json::array({json::array({receiving[2], "0", "''"})})},
  };
  for (const auto& c : cases) EXPECT_EQ(list(c.options), c.expected) << c.what;

  json shaped = list({{"balance", true}, {"labels", true}});
  // Shaping changes the form of the entries and not their number. The assertion also protects the
  // indexing below.
  ASSERT_EQ(shaped.size(), all.size());
  // Labels are printed quoted, in single quotes as a rule. A label that holds an apostrophe is put
  // in double quotes, so it's mine becomes "it's mine" with the quotes as part of the text.
  EXPECT_EQ(shaped[0], json::array({receiving[0], "0", "\"it's mine\""}));
  EXPECT_EQ(shaped[1], json::array({receiving[1], "1.5", "''"}));
}

TEST_F(WalletCommands, AddressQueries) {
  auto wallet = seed_wallet();
  const auto receiving = wallet->get_receiving_addresses();
  // Different bytes give a wallet with other keys. Its address is well formed but not ours, which
  // separates ismine from validateaddress.
  auto other = make_standard_wallet(Bytes(32, 9), "p2wpkh", env_.config());
  const std::string foreign = other->get_receiving_addresses()[0];

  EXPECT_EQ(call("ismine", {{"address", receiving[0]}}, wallet), true);
  EXPECT_EQ(call("ismine", {{"address", foreign}}, wallet), false);
  // validateaddress runs without a wallet and answers false for whatever is not an address. Even
  // the number 42 gives false and no type error.
  for (const auto& [text, valid] : std::vector<std::pair<json, bool>>{
           {receiving[0], true}, {foreign, true}, {"not an address", false}, {"", false}, {42, false}}) {
    EXPECT_EQ(call("validateaddress", {{"address", text}}), valid) << text.dump();
  }
  EXPECT_EQ(call("getpubkeys", {{"address", receiving[0]}}, wallet), json(wallet->get_public_keys(receiving[0])));
  EXPECT_EQ(call("getmpk", {}, wallet), *wallet->get_master_public_key());
  // The first unused address is reported, and asking does not use it up. The steps below use up
  // index 0 and then index 1, so the answer moves to index 1 and then to index 2.
  EXPECT_EQ(call("getunusedaddress", {}, wallet), receiving[0]);
  deliver_tx(*wallet, make_test_tx({std::string(64, 'b') + ":0"}, {{receiving[0], 1000}}), 0);
  EXPECT_EQ(call("getunusedaddress", {}, wallet), receiving[1]);
  // An address held by an open payment request counts as used.
  wallet->add_payment_request(wallet->make_payment_request(receiving[1], 5000, "held", 3600));
  EXPECT_EQ(call("getunusedaddress", {}, wallet), receiving[2]);

  // The new address is appended at the end, which is why it is compared with back(). The copy in
  // receiving stays valid for its old indices.
  const std::size_t before = wallet->get_receiving_addresses().size();
  json fresh = call("createnewaddress", {}, wallet);
  EXPECT_EQ(wallet->get_receiving_addresses().size(), before + 1);
  EXPECT_EQ(fresh, wallet->get_receiving_addresses().back());

  EXPECT_EQ(call("freeze", {{"address", receiving[3]}}, wallet), true);
  EXPECT_TRUE(wallet->is_frozen_address(receiving[3]));
  EXPECT_EQ(call("unfreeze", {{"address", receiving[3]}}, wallet), true);
  EXPECT_FALSE(wallet->is_frozen_address(receiving[3]));

  // A null answer means there is nothing to report; the label itself is read back from the wallet.
  EXPECT_TRUE(call("setlabel", {{"key", receiving[3]}, {"label", "shop"}}, wallet).is_null());
  EXPECT_EQ(wallet->get_label(receiving[3]), "shop");
  // Commands that need a wallet refuse to run without one.
  EXPECT_EQ(error_of("ismine", {{"address", receiving[0]}}), "wallet not loaded");
}

TEST_F(WalletCommands, GapLimit) {
  auto wallet = seed_wallet();
  const std::string warning =
      "WARNING: Are you SURE you want to change the gap limit?\n"
      "It makes recovering your wallet from seed difficult!\n"
      "Please do your research and make sure you understand the implications.\n"
      "Typically only merchants and power users might want to do this.\n"
      "To proceed, try again, with the --iknowwhatimdoing option.";
  // The full text is compared because it tells the user which option to add. The limit is read
  // afterwards to show that the refusal changed nothing.
  EXPECT_EQ(error_of("changegaplimit", {{"new_limit", 30}}, wallet), warning);
  EXPECT_EQ(wallet->gap_limit(), 20);
  EXPECT_EQ(call("changegaplimit", {{"new_limit", 30}, {"iknowwhatimdoing", true}}, wallet), true);
  EXPECT_EQ(wallet->gap_limit(), 30);
  // The limit may arrive as text, as it does from a command line. This call also lowers it, from
  // 30 to 25, on a wallet with no used addresses.
  EXPECT_EQ(call("changegaplimit", {{"new_limit", "25"}, {"iknowwhatimdoing", true}}, wallet), true);
  EXPECT_EQ(wallet->gap_limit(), 25);

  // An imported wallet holds a fixed set of addresses and derives none, so a gap limit has no
  // meaning for it. The confirming option is passed so that the wallet type is the reason for the
  // refusal.
  auto imported = make_imported_wallet({}, env_.config(), {wallet->get_receiving_addresses()[0]});
  EXPECT_EQ(error_of("changegaplimit", {{"new_limit", 30}, {"iknowwhatimdoing", true}}, imported),
            "This wallet is not deterministic.");
  EXPECT_EQ(error_of("getminacceptablegap", {}, imported), "This wallet is not deterministic.");
  // An offline wallet never finished a synchronisation.
  EXPECT_EQ(error_of("getminacceptablegap", {}, wallet), "Wallet not fully synchronized.");
  // Sets by hand what a finished synchronisation would set. The command then returns the same
  // value as the direct call.
  wallet->set_up_to_date(true);
  EXPECT_EQ(call("getminacceptablegap", {}, wallet), wallet->min_acceptable_gap());
}

// ---------------------------------------------------------------------------
// Keys

TEST_F(WalletCommands, GetprivatekeysForOneAddressAndForAList) {
  auto wallet = seed_wallet();
  const auto receiving = wallet->get_receiving_addresses();
  const std::string key0 = wallet->export_private_key(receiving[0], std::nullopt);
  const std::string key1 = wallet->export_private_key(receiving[1], std::nullopt);
  // rfind with position 0 can match only at the start, so a result of 0 means the text begins with
  // this prefix. The prefix names the script type of the key.
  EXPECT_EQ(key0.rfind("p2wpkh:", 0), 0u);
  // Blanks and line ends around the address are dropped. One address gives one string, while a
  // list gives a list in the same order, as the next check shows.
  EXPECT_EQ(call("getprivatekeys", {{"address", "  " + receiving[0] + "\n"}}, wallet), key0);
  const json both = json::array({key0, key1});
  EXPECT_EQ(call("getprivatekeys", {{"address", json::array({receiving[0], receiving[1]})}}, wallet), both);
  // As piped in from listaddresses: the list as JSON text.
  EXPECT_EQ(call("getprivatekeys", {{"address", json::array({receiving[0], receiving[1]}).dump()}}, wallet), both);
  auto other = make_standard_wallet(Bytes(32, 9), "p2wpkh", env_.config());
  const std::string foreign = other->get_receiving_addresses()[0];
  // A valid address of another wallet gets its own message that names the address. For text that
  // is no address at all, the next check asks only for some error.
  EXPECT_EQ(error_of("getprivatekeys", {{"address", foreign}}, wallet), "Address not in wallet. " + foreign);
  EXPECT_NE(error_of("getprivatekeys", {{"address", "garbage"}}, wallet), "<no exception>");

  // With a password, the key needs it.
  auto locked = make_standard_wallet(Bytes(32, 7), "p2wpkh", env_.config(), std::string("pw"));
  // A missing password and a wrong one give different messages, so a caller can tell when to ask
  // for one.
  EXPECT_EQ(error_of("getprivatekeys", {{"address", receiving[0]}}, locked), "Password required");
  EXPECT_EQ(error_of("getprivatekeys", {{"address", receiving[0]}, {"password", "bad"}}, locked),
            "Incorrect password");
  // The locked wallet comes from the same bytes as the open one, so the exported key must be
  // identical once the password is right.
  EXPECT_EQ(call("getprivatekeys", {{"address", receiving[0]}, {"password", "pw"}}, locked), key0);
}

TEST_F(WalletCommands, KeysForPathSeedAndMasterKey) {
  auto wallet = seed_wallet();
  const auto receiving = wallet->get_receiving_addresses();
  const auto change = wallet->get_change_addresses();
  // Paths are relative to the wallet's master key. The first step picks the branch, 0 for
  // receiving and 1 for change, and the second the index, so m/0/2 is receiving[2] and 1, 0 is
  // change[0].
  EXPECT_EQ(call("getprivatekeyforpath", {{"path", "m/0/2"}}, wallet),
            wallet->export_private_key(receiving[2], std::nullopt));
  EXPECT_EQ(call("getprivatekeyforpath", {{"path", json::array({1, 0})}}, wallet),
            wallet->export_private_key(change[0], std::nullopt));
  // The same path form as a list, but as JSON text.
  EXPECT_EQ(call("getprivatekeyforpath", {{"path", "[0, 1]"}}, wallet),
            wallet->export_private_key(receiving[1], std::nullopt));

  // A wallet made from a seed phrase.
  TempDir files;
  const std::string path = (files.path() / "w").string();
  // The password protects the secrets inside the wallet while the file stays plaintext, so it can
  // be read below without decrypting it.
  json created = call("create", {{"wallet_path", path}, {"password", "pw"}, {"encrypt_file", false}});
  auto storage = std::make_shared<WalletStorage>(path);
  auto from_seed = Wallet(std::make_shared<WalletDB>(storage->read(), false), storage, env_.config());
  EXPECT_EQ(error_of("getseed", {}, from_seed), "Password required");
  EXPECT_EQ(error_of("getseed", {{"password", "nope"}}, from_seed), "Incorrect password");
  // The seed reported at creation is the reference here, so the phrase must survive being
  // encrypted, saved and loaded.
  EXPECT_EQ(call("getseed", {{"password", "pw"}}, from_seed), created["seed"]);
  json xprv = call("getmasterprivate", {{"password", "pw"}}, from_seed);
  // The private key has no separate expected value, so it is checked by turning it into its public
  // half and comparing that with the wallet's.
  EXPECT_EQ(xpub_from_xprv(xprv.get<std::string>()), *from_seed->get_master_public_key());
  EXPECT_EQ(error_of("getmasterprivate", {{"password", "nope"}}, from_seed), "Incorrect password");
}

TEST_F(WalletCommands, ImportprivkeyNeverRaises) {
  auto wallet = seed_wallet();
  const std::string key = wallet->export_private_key(wallet->get_receiving_addresses()[0], std::nullopt);
  // The refusal is the command's return value, not an exception; a thrown error would escape from
  // call() and fail the test.
  EXPECT_EQ(call("importprivkey", {{"privkey", key}}, wallet),
            "Error: This type of wallet cannot import private keys. Try to create a new wallet with that key.");

  // This wallet already holds one private key, which is what lets it take more. The watching-only
  // wallet below is built from an address alone and refuses.
  auto imported = make_imported_wallet({serialize_privkey(Bytes(32, 3), true, "p2wpkh")}, env_.config());
  // The exported key carries its script type as a prefix, so the imported wallet arrives at the
  // same p2wpkh address as the wallet it came from.
  EXPECT_EQ(call("importprivkey", {{"privkey", key}}, imported),
            "Keypair imported: " + wallet->get_receiving_addresses()[0]);
  EXPECT_TRUE(imported->is_mine(wallet->get_receiving_addresses()[0]));
  json bad = call("importprivkey", {{"privkey", "not a key"}}, imported);
  ASSERT_TRUE(bad.is_string());
  // Callers recognise a failed import by this prefix at the start of the returned text. The
  // bracket looked for next belongs to the error detail that follows.
  EXPECT_EQ(bad.get<std::string>().rfind("Error: ", 0), 0u) << bad;
  EXPECT_NE(bad.get<std::string>().find("("), std::string::npos) << bad;
  // A watching-only imported wallet cannot take keys either.
  auto watching = make_imported_wallet({}, env_.config(), {wallet->get_receiving_addresses()[1]});
  EXPECT_EQ(call("importprivkey", {{"privkey", key}}, watching),
            "Error: This type of wallet cannot import private keys. Try to create a new wallet with that key.");
}

TEST_F(WalletCommands, DumpprivkeysIsDeprecated) {
  // Called with no wallet and no password, in line with its empty flags in the table. The notice
  // is an ordinary answer, not an error.
  EXPECT_EQ(call("dumpprivkeys"),
            "This command is deprecated. Use a pipe instead: 'vantorel-ltc listaddresses | vantorel-ltc "
            "getprivatekeys - '");
}

TEST_F(WalletCommands, ConvertXkey) {
  // BIP32 test vector 1, chain m/0H.
  const std::string xpub =
      "xpub68Gmy5EdvgibQVfPdqkBBCHxA5htiqg55crXYuXoQRKfDBFA1WEjWgP6LHhwBZeNK1VTsfTFUHCdrfp1bgwQ9xv5ski8PX9rL2dZXvgGDnw";
  const std::string xprv =
      "xprv9uHRZZhk6KAJC1avXpDAp4MDc3sQKNxDiPvvkX8Br5ngLNv1TxvUxt4cV1rGL5hj6KCesnDYUhd7oWgT11eZG7XnxHrnYeSvkzY7d2bhkJ7";
  struct Case {
    std::string key;
    const char* xtype;
    const char* prefix;
    std::uint32_t version;
  };
  // The version bytes depend on two things, the script type and whether the key is public or
  // private, and they decide the first letters of the encoded text. For a p2wpkh public key,
  // 0x04b24746 gives zpub.
  const std::vector<Case> cases = {
      {xpub, "p2wpkh", "zpub", 0x04b24746},      {xpub, "p2wpkh-p2sh", "ypub", 0x049d7cb2},
      {xprv, "p2wpkh", "zprv", 0x04b2430c},      {xprv, "p2wpkh-p2sh", "yprv", 0x049d7878},
      {xpub, "p2wsh", "Zpub", 0x02aa7ed3},       {xprv, "p2wsh", "Zprv", 0x02aa7a99},
  };
  for (const auto& c : cases) {
    json out = call("convert_xkey", {{"xkey", c.key}, {"xtype", c.xtype}});
    const std::string text = out.get<std::string>();
    EXPECT_EQ(text.substr(0, 4), c.prefix) << c.xtype;
    // Only the four version bytes differ.
    Bytes raw = DecodeBase58Check(text);
    Bytes original = DecodeBase58Check(c.key);
    // An extended key decodes to 78 bytes, 4 of version and 74 of key data. The length is asserted
    // first because the bytes are indexed below.
    ASSERT_EQ(raw.size(), 78u);
    // Joins the first four bytes with the highest first: 04 b2 47 46 becomes 0x04b24746. The first
    // byte is widened before its shift by 24, since a value of 0x80 or more would not fit a signed
    // int.
    EXPECT_EQ((std::uint32_t(raw[0]) << 24) | (raw[1] << 16) | (raw[2] << 8) | raw[3], c.version) << c.xtype;
    EXPECT_TRUE(std::equal(raw.begin() + 4, raw.end(), original.begin() + 4)) << c.xtype;
    // Converting back to the standard type must restore the exact input, which also shows that the
    // command accepts keys that were already converted.
    EXPECT_EQ(call("convert_xkey", {{"xkey", text}, {"xtype", "standard"}}), c.key) << c.xtype;
  }
  // A bare prefix, an empty string and ordinary text all end in one message, so decoding details
  // do not reach the user.
  for (const char* bad : {"xpub", "", "not a key"}) {
    EXPECT_EQ(error_of("convert_xkey", {{"xkey", bad}, {"xtype", "p2wpkh"}}),
              "xkey should be a master public/private key")
        << bad;
  }
}

// ---------------------------------------------------------------------------
// Contacts

TEST_F(WalletCommands, ContactsListSearchAndResolve) {
  auto wallet = seed_wallet();
  // An empty book is an empty object and not null, so callers can treat it like a filled one.
  EXPECT_EQ(call("listcontacts", {}, wallet), json::object());
  EXPECT_EQ(call("searchcontacts", {{"query", "ABC"}}, wallet), json::object());

  const auto addresses = wallet->get_receiving_addresses();
  ASSERT_GE(addresses.size(), 2u);
  // The book is keyed by address; searching ignores case on the key.
  const std::string mixed = addresses[1];
  // An entry holds a type and a name, and comes back from the commands as an array in that order
  // under its key.
  wallet->contacts().set(addresses[0], ContactEntry{"address", "Alice"});
  wallet->contacts().set(mixed, ContactEntry{"address", "Bob"});
  wallet->contacts().set("shop@example.test", ContactEntry{"openalias", "Shop"});
  const json listed = call("listcontacts", {}, wallet);
  EXPECT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed.at(addresses[0]), json::array({"address", "Alice"}));
  EXPECT_EQ(listed.at("shop@example.test"), json::array({"openalias", "Shop"}));

  // Takes ten characters from inside the address and turns them to upper case. Bech32 addresses
  // are lower case, so a match needs both a search within the key and one that ignores case.
  std::string upper = mixed.substr(3, 10);
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char may hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const json found = call("searchcontacts", {{"query", upper}}, wallet);
  // Asserted so that at() below has a key to find; the whole result is printed if it does not.
  ASSERT_TRUE(found.contains(mixed)) << found.dump();
  EXPECT_EQ(found.at(mixed), json::array({"address", "Bob"}));
  EXPECT_EQ(call("searchcontacts", {{"query", "EXAMPLE.TEST"}}, wallet).size(), 1u);

  // An address resolves to itself and a book key to its entry, without DNS.
  EXPECT_EQ(call("getalias", {{"key", addresses[0]}}, wallet),
            json({{"address", addresses[0]}, {"type", "address"}}));
  EXPECT_EQ(call("getalias", {{"key", mixed}}, wallet), json({{"address", mixed}, {"type", "address"}}));
}

// ---------------------------------------------------------------------------
// Messages

TEST_F(WalletCommands, SignAndVerifyMessages) {
  // The same round trip runs for three script types. Signing needs the wallet, verifying takes
  // only the address, the signature and the message.
  for (const char* type : {"p2pkh", "p2wpkh", "p2wpkh-p2sh"}) {
    auto wallet = seed_wallet(type);
    const std::string address = wallet->get_receiving_addresses()[0];
    // The escapes are the UTF-8 bytes of two non-ASCII characters, so the message must pass
    // through signing and verifying byte for byte.
    const std::string message = "Hello, world! \xc3\xa9\xe2\x82\xac";
    json sig = call("signmessage", {{"address", address}, {"message", message}}, wallet);
    ASSERT_TRUE(sig.is_string());
    // A signature from which the key can be recovered is 65 bytes: one header byte and two numbers
    // of 32 bytes each.
    EXPECT_EQ(base64_decode(sig.get<std::string>()).size(), 65u);
    EXPECT_EQ(call("verifymessage", {{"address", address}, {"signature", sig}, {"message", message}}), true) << type;
    // A well-formed signature that does not fit the message, or below the address, gives false and
    // does not raise an error.
    EXPECT_EQ(call("verifymessage", {{"address", address}, {"signature", sig}, {"message", message + "!"}}), false);
    const std::string other = wallet->get_receiving_addresses()[1];
    EXPECT_EQ(call("verifymessage", {{"address", other}, {"signature", sig}, {"message", message}}), false);
  }
  // A single character cannot be base64, so decoding fails and raises an error. The address is not
  // valid either, but the signature's error is the one reported.
  EXPECT_EQ(error_of("verifymessage", {{"address", "x"}, {"signature", "a"}, {"message", "m"}}), "Incorrect padding");
}

TEST_F(WalletCommands, EncryptAndDecryptMessages) {
  auto wallet = seed_wallet();
  const std::string address = wallet->get_receiving_addresses()[0];
  const std::string pubkey = wallet->get_public_keys(address)[0];
  const std::string message = "secret \xe2\x82\xac text";
  // Encrypting needs the recipient's public key alone, so no wallet is passed. Decrypting below
  // needs the wallet that holds the matching private key.
  json encrypted = call("encrypt", {{"pubkey", pubkey}, {"message", message}});
  ASSERT_TRUE(encrypted.is_string());
  const Bytes envelope = base64_decode(encrypted.get<std::string>());
  // Asserted so that the first four bytes can be cut out; they mark the format of the envelope.
  ASSERT_GT(envelope.size(), 4u);
  EXPECT_EQ(Bytes(envelope.begin(), envelope.begin() + 4), to_bytes("BIE1"));
  EXPECT_EQ(call("decrypt", {{"pubkey", pubkey}, {"encrypted", encrypted}}, wallet), message);
  EXPECT_NE(call("encrypt", {{"pubkey", pubkey}, {"message", message}}), encrypted);  // fresh ephemeral key

  struct Case {
    const char* what;
    const char* command;
    json values;
    std::string error;
  };
  // Each message quotes the bad value as it was given: text in single quotes, numbers bare, null
  // as None and a list in brackets. The text zz is a string but not hex, so it fails the same
  // check as the number 12.
  const std::vector<Case> cases = {
      {"pubkey not hex", "encrypt", {{"pubkey", "zz"}, {"message", "m"}}, "pubkey must be a hex string instead of 'zz'"},
      {"pubkey a number", "encrypt", {{"pubkey", 12}, {"message", "m"}}, "pubkey must be a hex string instead of 12"},
      {"message a number", "encrypt", {{"pubkey", pubkey}, {"message", 5}},
       "message must be a string-like object instead of 5"},
      {"message none", "encrypt", {{"pubkey", pubkey}, {"message", nullptr}},
       "message must be a string-like object instead of None"},
      {"decrypt pubkey", "decrypt", {{"pubkey", "xyz"}, {"encrypted", encrypted}},
       "pubkey must be a hex string instead of 'xyz'"},
      {"encrypted a list", "decrypt", {{"pubkey", pubkey}, {"encrypted", json::array({1})}},
       "encrypted must be a string-like object instead of [1]"},
  };
  for (const auto& c : cases) {
    // Only decrypt is given the wallet, which it requires. Without it the call would stop at the
    // missing wallet before looking at its arguments.
    EXPECT_EQ(error_of(c.command, c.values, std::string(c.command) == "decrypt" ? wallet : nullptr), c.error)
        << c.what;
  }
  // A key of another wallet.
  auto other = make_standard_wallet(Bytes(32, 9), "p2wpkh", env_.config());
  const std::string foreign = other->get_public_keys(other->get_receiving_addresses()[0])[0];
  // The public key is well formed but its private half is not in this wallet, so there is nothing
  // to decrypt with.
  EXPECT_NE(error_of("decrypt", {{"pubkey", foreign}, {"encrypted", encrypted}}, wallet), "<no exception>");
}

TEST_F(WalletCommands, Createmultisig) {
  auto wallet = seed_wallet();
  const auto addresses = wallet->get_receiving_addresses(0, 3);
  const std::string k1 = wallet->get_public_keys(addresses[0])[0];
  const std::string k2 = wallet->get_public_keys(addresses[1])[0];
  const std::string k3 = wallet->get_public_keys(addresses[2])[0];
  json out = call("createmultisig", {{"num", 2}, {"pubkeys", json::array({k1, k2, k3})}});
  const std::string script = out["redeemScript"];
  // The script spelled out in hex: 52 asks for two signatures, each 21 announces a key of 33
  // bytes, 53 says there are three keys and ae checks the signatures. The keys stand in the order
  // they were passed.
  EXPECT_EQ(script, "52" "21" + k1 + "21" + k2 + "21" + k3 + "53ae");
  const std::string address = out["address"];
  // The address is taken apart to show that it commits to the script: its type must be P2SH, and
  // its hash must be the hash160 of the script's raw bytes, not of the hex text.
  auto [type, hash] = b58_address_to_hash160(address);
  EXPECT_EQ(type, net().ADDRTYPE_P2SH);
  EXPECT_EQ(hash, hash_160(bfh(script)));
  // Keys given as JSON text come to the same.
  EXPECT_EQ(call("createmultisig", {{"num", 2}, {"pubkeys", json::array({k1, k2, k3}).dump()}}), out);
  EXPECT_EQ(error_of("createmultisig", {{"num", 2}, {"pubkeys", "not a list"}}),
            "pubkeys must be a list instead of 'not a list'");
  // Four signatures cannot be asked of three keys.
  EXPECT_NE(error_of("createmultisig", {{"num", 4}, {"pubkeys", json::array({k1, k2, k3})}}), "<no exception>");
}

// ---------------------------------------------------------------------------
// Interoperation with a real node

TEST_F(WalletCommands, MessagesInteroperateWithLitecoind) {
  // A machine without the node binary skips this test and does not fail it.
  if (!test::LitecoindNode::available()) GTEST_SKIP() << test::LitecoindNode::kMissingMessage;
  // Has to come before the wallet is made, because addresses and exported keys are encoded for the
  // network in force.
  NetScope regtest(set_regtest);
  test::LitecoindNode& node = test::LitecoindNode::shared();
  // A configuration and runner of its own, since the fixture's were built without the regtest
  // setting.
  WalletTestConfig env(json{{"regtest", true}});
  Commands runner({.config = &env.config()});
  auto run = [&](const std::string& name, json values, std::shared_ptr<Abstract_Wallet> wallet = {}) {
    return run_now(runner.call(name, {.values = std::move(values), .wallet = std::move(wallet)}));
  };
  // The node verifies messages only for addresses that stand for a plain key hash, so a p2pkh
  // wallet is used here and not the default type.
  auto wallet = make_standard_wallet(Bytes(32, 5), "p2pkh", env.config());
  const std::string address = wallet->get_receiving_addresses()[0];
  const std::string message = "Vantorel and litecoind agree";

  // Our signature verifies in the node.
  json sig = run("signmessage", {{"address", address}, {"message", message}}, wallet);
  EXPECT_EQ(node.rpc("verifymessage", json::array({address, sig, message})), true);
  EXPECT_EQ(node.rpc("verifymessage", json::array({address, sig, message + "."})), false);

  // The node's signature with our key verifies here.
  std::string key = run("getprivatekeys", {{"address", address}}, wallet);
  // The node expects the bare key. The prefix "p2pkh:" is six characters long, so substr(6) below
  // removes exactly that, and the assertion makes sure it is there to remove.
  ASSERT_EQ(key.rfind("p2pkh:", 0), 0u);
  json node_sig = node.rpc("signmessagewithprivkey", json::array({key.substr(6), message}));
  EXPECT_EQ(run("verifymessage", {{"address", address}, {"signature", node_sig}, {"message", message}}), true);
}
