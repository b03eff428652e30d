// The Lightning commands through the command runner, over wallet files whose
// node is the wallet's own LNWallet: the node id, the channel list and its
// rounding, peer and channel-point errors, backups, the developer commands
// and the fee estimates injected with text or integer keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <tuple>
#include <type_traits>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/cmdline_parser.h"
#include "app/commands.h"
#include "core/asyncio.h"
#include "core/callback_mgr.h"
#include "core/crypto.h"
#include "core/decimal.h"
#include "core/segwit_addr.h"
#include "core/bytes.h"
#include "core/simple_config.h"
#include "core/transaction.h"
#include "lightning/ln_commands.h"
#include "lightning/ln_services.h"
#include "network/lightning_services.h"
#include "lightning/lnaddr.h"
#include "lightning/lnchannel.h"
#include "lightning/lnrater.h"
#include "lightning/lnutil.h"
#include "lightning/lnwallet.h"
#include "tests/lightning/ln_channel_fixture.h"
#include "tests/lightning/ln_watch_harness.h"
#include "tests/support/ln_daemon_net.h"
#include "tests/support/loop_scope.h"
#include "tests/support/ln_test_wallet.h"
#include "tests/support/test_util.h"
#include "tests/support/wallet_test_util.h"
#include "wallet/wallet.h"
#include "wallet/wallet_db.h"
#include "wallet/wallet_services.h"

namespace vantorel::ln {
namespace {

using test_support::TempDir;
using test_support::TestLNWallet;

json run_now(boost::asio::awaitable<json> task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return future.get();
}

// An event loop for the callbacks a command fires.
using test_support::LoopScope;

using FactoryScope = test_support::LightningFactoryScope;

class LnCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    register_lightning_commands();
    // A wallet file with one channel in it, opened with its node.
    path = (files / "wallet").string();
    {
      auto w = TestLNWallet::open_wallet_file(path, cfg.config());
      testing::ChannelPairOptions o;
      o.alice_msat = 5'000'001'999;  // shows as 5000001
      o.alice_sweep_address = w->get_receiving_address();
      pair = testing::make_channel_pair(o, w->db().get());
      w->save_db();
    }
    factories.emplace();
    wallet = TestLNWallet::open_wallet_file(path, cfg.config());
    node = std::dynamic_pointer_cast<LNWallet>(wallet->lnworker());
    ASSERT_NE(node, nullptr);
    chan = node->get_channel_by_id(pair.alice->channel_id());
    ASSERT_NE(chan, nullptr);
    chan->add_or_update_peer_addr(LNPeerAddr("127.0.0.1", 9735, chan->node_id()));
    wallet->save_db();
    point = chan->funding_outpoint().to_str();
  }
  void TearDown() override {
    chan.reset();
    node.reset();
    wallet.reset();
    factories.reset();
  }

  json call(const std::string& name, json values = json::object(), std::shared_ptr<Abstract_Wallet> w = {}) {
    return run_now(runner.call(name, CommandArgs{.values = std::move(values), .wallet = w ? w : wallet}));
  }
  std::string error_of(const std::string& name, json values = json::object(),
                       std::shared_ptr<Abstract_Wallet> w = {}) {
    return test_support::error_text([&] { call(name, std::move(values), std::move(w)); });
  }
  // A fresh wallet file of its own seed, with a node.
  std::shared_ptr<Abstract_Wallet> other_wallet(const std::string& name) {
    return TestLNWallet::open_wallet_file((files / name).string(), cfg.config());
  }

  test_support::WalletTestConfig cfg;
  TempDir files;
  std::string path;
  std::optional<FactoryScope> factories;
  std::shared_ptr<Abstract_Wallet> wallet;
  std::shared_ptr<LNWallet> node;
  testing::ChannelPair pair;
  std::shared_ptr<Channel> chan;
  std::string point;
  Commands runner{{.config = &cfg.config()}};
};

TEST_F(LnCommands, NodeidIsTheNodeKeyWithNoAddressTheNodeDoesNotListenOn) {
  const std::string key = bh2u(node->node_keypair().pubkey);
  ASSERT_EQ(key.size(), 66u);
  EXPECT_EQ(call("nodeid"), key);
  // Set, but nothing listens there: a peer given it would reach whatever
  // else holds the port.
  cfg.config().set_key("lightning_listen", "127.0.0.1:9735", /*save=*/false);
  EXPECT_FALSE(node->listening_address());
  EXPECT_EQ(call("nodeid"), key);
}

TEST_F(LnCommands, ListChannelsShowsEachChannelInWholeBaseUnits) {
  const json list = call("list_channels");
  ASSERT_EQ(list.size(), 1u);
  const json& c = list[0];
  EXPECT_EQ(c["short_channel_id"], chan->short_channel_id() ? json(format_short_channel_id(chan->short_channel_id()))
                                                           : json(nullptr));
  EXPECT_EQ(c["channel_id"], bh2u(chan->channel_id()));
  EXPECT_EQ(c["channel_point"], point);
  EXPECT_EQ(c["state"], "OPEN");
  EXPECT_EQ(c["peer_state"], "DISCONNECTED");
  EXPECT_EQ(c["remote_pubkey"], bh2u(chan->node_id()));
  // 5,000,001,999 msat and the 4,999,998,001 left of 10,000,000 sat: both
  // rounded down.
  EXPECT_EQ(c["local_balance"], 5'000'001);
  EXPECT_EQ(c["remote_balance"], 4'999'998);
  EXPECT_EQ(c["local_reserve"], chan->remote_config().reserve_sat());
  EXPECT_EQ(c["remote_reserve"], chan->local_config().reserve_sat());
  EXPECT_EQ(c["local_unsettled_sent"], 0);
  EXPECT_EQ(c["remote_unsettled_sent"], 0);

  // A wallet without channels lists none.
  EXPECT_EQ(call("list_channels", json::object(), other_wallet("empty")), json::array());
}

TEST_F(LnCommands, AWalletWithoutANodeIsRefusedByEveryNodeCommand) {
  factories.reset();
  auto bare = other_wallet("bare");
  ASSERT_EQ(bare->lnworker(), nullptr);
  const char* kNoNode = "Lightning is not available for this wallet.";
  const std::vector<std::pair<std::string, json>> cases = {
      {"nodeid", json::object()},
      {"list_channels", json::object()},
      {"list_peers", json::object()},
      {"add_peer", {{"connection_string", std::string(66, '2')}}},
      {"close_channel", {{"channel_point", point}}},
      {"export_channel_backup", {{"channel_point", point}}},
      {"import_channel_backup", {{"encrypted", "channel_backup:abc"}}},
      {"enable_htlc_settle", {{"b", true}}},
      {"get_channel_ctx", {{"channel_point", point}, {"iknowwhatimdoing", true}}},
      {"lnpay", {{"invoice", "lnbcrt1"}}},
  };
  for (const auto& [name, values] : cases) EXPECT_EQ(error_of(name, values, bare), kNoNode) << name;
  // Its balance has no Lightning part.
  EXPECT_FALSE(call("getbalance", json::object(), bare).contains("lightning"));
}

TEST_F(LnCommands, PeerAndChannelPointErrorsReachTheCaller) {
  const std::string unknown_node = "02" + std::string(64, '1');
  const std::string unknown_point = std::string(64, 'a') + ":0";
  const std::vector<std::tuple<std::string, json, std::string>> cases = {
      {"add_peer", {{"connection_string", "nonsense"}}, "Invalid node ID, must be 33 bytes and hexadecimal"},
      {"add_peer", {{"connection_string", unknown_node}}, "Don't know any addresses for node: " + unknown_node},
      {"add_peer", {{"connection_string", unknown_node + "@"}},
       "At least a hostname must be supplied after the at symbol."},
      {"add_peer", {{"connection_string", unknown_node}, {"gossip", true}},
       "This command needs the network; the daemon runs offline."},
      {"close_channel", {{"channel_point", unknown_point}}, "Channel not found"},
      {"close_channel", {{"channel_point", unknown_point}, {"force", true}}, "Channel not found"},
      {"close_channel", {{"channel_point", "abc"}}, "invalid channel point: 'abc'"},
      {"close_channel", {{"channel_point", std::string(64, 'a') + ":x"}},
       "invalid channel point: '" + std::string(64, 'a') + ":x'"},
      {"export_channel_backup", {{"channel_point", unknown_point}}, "Channel not found"},
      {"get_channel_ctx", {{"channel_point", point}},
       "WARNING: this command is potentially unsafe.\nTo proceed, try again, with the --iknowwhatimdoing option."},
      {"get_channel_ctx", {{"channel_point", unknown_point}, {"iknowwhatimdoing", true}}, "Channel not found"},
      {"get_watchtower_ctn", {{"channel_point", point}}, "This command needs the network; the daemon runs offline."},
      {"dumpgraph", json::object(), "This command needs the network; the daemon runs offline."},
      {"import_channel_backup", {{"encrypted", "not a backup"}}, "not a channel backup"},
  };
  for (const auto& [name, values, expected] : cases) EXPECT_EQ(error_of(name, values), expected) << name << values;
  // Nothing was connected.
  EXPECT_TRUE(node->peers().empty());
}

// A payable invoice of a made-up payee: `age` seconds old, of `amount_sat`
// (none: no amount).
std::string invoice_text(std::optional<std::int64_t> amount_sat, std::int64_t age = 0) {
  LnAddr addr;
  addr.paymenthash = Bytes(32, 7);
  addr.payment_secret = Bytes(32, 9);
  if (amount_sat) addr.amount = Decimal(*amount_sat) / Decimal(100000000);
  addr.date = static_cast<std::int64_t>(std::time(nullptr)) - age;
  addr.tags.push_back(LnTag{'d', std::string("coffee")});
  addr.tags.push_back(LnTag{'x', std::int64_t{3600}});
  return lnencode(addr, Bytes(32, 0x42));
}

// The Lightning part is our side of the open channels, thousandths
// included, and only when there is one.
TEST_F(LnCommands, GetbalanceShowsTheChannelsInThousandths) {
  const json balance = call("getbalance");
  EXPECT_EQ(balance["confirmed"], "0");
  EXPECT_EQ(balance["lightning"], "0.05000001999");
  EXPECT_FALSE(call("getbalance", json::object(), other_wallet("no_channels")).contains("lightning"));
}

TEST_F(LnCommands, OpenChannelChecksItsAmountsBeforeAnyConnection) {
  const std::string peer = "02" + std::string(64, '1') + "@127.0.0.1:9735";
  const std::vector<std::tuple<json, std::string>> cases = {
      {{{"connection_string", peer}, {"amount", "-1"}}, "Invalid amount for amount: '-1'"},
      {{{"connection_string", peer}, {"amount", "0.01"}, {"push_amount", "!"}}, "Invalid amount for push_amount: '!'"},
      {{{"connection_string", peer}, {"amount", "0.01"}, {"push_amount", "-0.001"}},
       "Invalid amount for push_amount: '-0.001'"},
  };
  for (const auto& [values, expected] : cases) EXPECT_EQ(error_of("open_channel", values), expected) << values;
  // The wallet has no coins: no funding transaction.
  EXPECT_NE(error_of("open_channel", {{"connection_string", peer}, {"amount", "0.01"}}), "<no exception>");
  EXPECT_NE(error_of("open_channel", {{"connection_string", peer}}), "<no exception>");  // no amount
  EXPECT_TRUE(node->channels().size() == 1u);
}

TEST_F(LnCommands, ABackupComesBackIntoAWalletOfTheSameSeedOnly) {
  const json text = call("export_channel_backup", {{"channel_point", point}});
  ASSERT_TRUE(text.is_string());
  ASSERT_EQ(text.get<std::string>().rfind("channel_backup:", 0), 0u);
  // The wallet that has the channel refuses it; another seed cannot read it.
  EXPECT_EQ(error_of("import_channel_backup", {{"encrypted", text}}), "Channel already in wallet");
  auto other = other_wallet("other");
  EXPECT_NE(error_of("import_channel_backup", {{"encrypted", text}}, other), "<no exception>");
}

TEST_F(LnCommands, ExportingABackupAsksForTheWalletsPassword) {
  wallet->update_password(std::nullopt, std::string("correct horse"), /*encrypt_storage=*/false);
  EXPECT_EQ(error_of("export_channel_backup", {{"channel_point", point}}), "Password required");
  const json text = call("export_channel_backup", {{"channel_point", point}, {"password", "correct horse"}});
  EXPECT_EQ(text.get<std::string>().rfind("channel_backup:", 0), 0u);
}

TEST_F(LnCommands, GetChannelCtxGivesTheCommitmentThatSpendsTheFunding) {
  const json hex = call("get_channel_ctx", {{"channel_point", point}, {"iknowwhatimdoing", "true"}});
  ASSERT_TRUE(hex.is_string());
  EXPECT_EQ(hex, chan->force_close_tx().serialize());
  Transaction tx(hex.get<std::string>());
  ASSERT_EQ(tx.inputs().size(), 1u);
  EXPECT_EQ(tx.inputs()[0].prevout.to_str(), point);
}

TEST_F(LnCommands, TheSettleSwitchFollowsItsArgument) {
  call("enable_htlc_settle", {{"b", false}});
  EXPECT_FALSE(node->enable_htlc_settle().is_set());
  call("enable_htlc_settle", {{"b", "true"}});
  EXPECT_TRUE(node->enable_htlc_settle().is_set());
  call("enable_htlc_settle", {{"b", "false"}});
  EXPECT_FALSE(node->enable_htlc_settle().is_set());
}

TEST_F(LnCommands, InjectedFeesReplaceTheEstimatesWithIntegerTargets) {
  LoopScope loop;  // the event "fee"
  const FeeEstimates expected = {{2, 5000}, {25, 1000}};
  const std::vector<json> forms = {
      json{{"25", 1000}, {"2", 5000}},  // what the daemon's JSON decoder gives
      json("{25: 1000, 2: 5000}"),      // a literal with integer keys
      json("{\"25\": 1000, \"2\": 5000}"),
  };
  for (const json& fees : forms) {
    cfg.config().update_fee_estimates(5, 7777);
    EXPECT_EQ(call("inject_fees", {{"fees", fees}}), json(nullptr));
    auto got = cfg.config().fee_estimates();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected) << fees;  // target 5 is gone
  }
  const std::vector<json> bad = {json{{"x", 1}}, json{{"2", "a lot"}}, json{{"-1", 5}}, json("[1, 2]"), json(7)};
  for (const json& fees : bad) {
    EXPECT_NE(error_of("inject_fees", {{"fees", fees}}), "<no exception>") << fees;
    auto got = cfg.config().fee_estimates();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected) << fees;  // unchanged
  }
}

TEST_F(LnCommands, ALightningRequestIsAnInvoiceOfTheNodeSavedInTheWallet) {
  register_invoice_payee_decoder();  // as at start: the wallet reads invoice texts
  const json out = call("add_lightning_request", json{{"amount", "0.0001"}, {"memo", "coffee"}});
  ASSERT_TRUE(out.is_object()) << out.dump();
  EXPECT_EQ(out.value("is_lightning", false), true);
  EXPECT_EQ(out.value("amount_msat", 0), 10'000'000);
  EXPECT_EQ(out.value("message", ""), "coffee");
  EXPECT_EQ(out.value("expiration", 0), 3600);
  EXPECT_EQ(out.value("status", -1), PR_UNPAID) << out.dump();
  EXPECT_EQ(out.value("status_str", ""), "Expires in about 1 hour");
  const std::string hash = out.value("rhash", "");
  const LnAddr decoded = lndecode(out.value("invoice", ""));
  EXPECT_EQ(bh2u(decoded.paymenthash), hash);
  EXPECT_EQ(bh2u(decoded.pubkey_bytes()), bh2u(node->node_keypair().pubkey));
  // Filed in the wallet under its hash, and known to the node as unpaid.
  ASSERT_NE(wallet->get_request(hash), nullptr);
  EXPECT_EQ(wallet->get_request_status(hash), PR_UNPAID);
}

// Every command of the table, on-chain ones too, has a help line, and each
// of its positionals and options a text of its own.  Argument names that
// mean different things in different commands are listed with the words
// their text must hold in each command that takes them, so that a command
// which borrows the text written for another meaning fails here.
TEST_F(LnCommands, EveryCommandAndArgumentHasItsOwnHelp) {
  ASSERT_GT(known_commands().size(), 90u);
  const std::string general = get_parser().format_help();
  for (const auto& [name, command] : known_commands()) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(command.help.has_value());
    EXPECT_FALSE(strip(*command.help).empty());
    // The general help lists it with that line.
    EXPECT_NE(general.find(*command.help), std::string::npos);
    for (const ArgumentHelp& arg : command_argument_help(command))
      EXPECT_FALSE(strip(arg.help).empty()) << (arg.positional ? "positional " : "option --") << arg.name;
  }
  struct Meaning {
    const char* command;
    const char* argument;
    const char* words;
  };
  const std::vector<Meaning> meanings = {
      {"close_channel", "force", "unilaterally"},
      {"add_request", "force", "beyond gap limit"},
      {"payto", "amount", "to be sent"},
      {"open_channel", "amount", "Capacity of the channel"},
      {"add_request", "amount", "Requested amount"},
      {"add_lightning_request", "amount", "Requested amount"},
      {"decrypt", "encrypted", "Encrypted message"},
      {"import_channel_backup", "encrypted", "channel backup"},
      {"getconfig", "key", "Variable name"},
      {"setconfig", "key", "Variable name"},
      {"get", "key", "wallet file"},
      {"getalias", "key", "alias"},
      {"getrequest", "key", "Key of the request"},
      {"setlabel", "key", "to label"},
      {"lnpay", "timeout", "payment"},
      {"add_peer", "timeout", "connection"},
      {"add_peer", "connection_string", "<node id>@<host>:<port>"},
      {"open_channel", "connection_string", "<node id>@<host>:<port>"},
  };
  std::set<std::string> checked_names;
  for (const Meaning& m : meanings) {
    SCOPED_TRACE(std::string(m.command) + " " + m.argument);
    checked_names.insert(m.argument);
    const Command* command = find_command(m.command);
    ASSERT_NE(command, nullptr);
    std::optional<std::string> text;
    for (const ArgumentHelp& arg : command_argument_help(*command))
      if (arg.name == m.argument) text = arg.help;
    ASSERT_TRUE(text.has_value()) << "no such argument";
    EXPECT_NE(text->find(m.words), std::string::npos) << *text;
  }
  // Every command that takes one of those names is in the list.
  for (const auto& [name, command] : known_commands())
    for (const ArgumentHelp& arg : command_argument_help(command)) {
      if (!checked_names.count(arg.name)) continue;
      const bool listed = std::any_of(meanings.begin(), meanings.end(), [&](const Meaning& m) {
        return m.command == name && m.argument == arg.name;
      });
      EXPECT_TRUE(listed) << name << " takes " << arg.name << " (\"" << arg.help
                          << "\"): say what it means there and list it above";
    }

  EXPECT_NE(find_command("export_channel_backup")->help->find("as secret as the seed"), std::string::npos);
  EXPECT_TRUE(find_command("open_channel")->requires_password);
  EXPECT_EQ(find_command("add_peer")->default_of("timeout"), 20);
}

TEST_F(LnCommands, CloseChannelHelpDescribesItsOwnForce) {
  std::string text;
  try {
    get_parser().parse_args({"close_channel", "-h"});
  } catch (const HelpRequested& help) {
    text = help.text();
  }
  ASSERT_NE(text.find("--force"), std::string::npos) << text;
  EXPECT_NE(text.find("Close unilaterally"), std::string::npos) << text;
  EXPECT_EQ(text.find("gap limit"), std::string::npos) << text;
  EXPECT_NE(text.find("<funding txid>:<output index>"), std::string::npos) << text;  // channel_point
}

// An amount of zero is no amount: an invoice for "0m" is refused by the
// decoder and by lnpay, and nothing is stored; an invoice without amount
// paid with an amount of zero is refused too.
TEST_F(LnCommands, AnInvoiceOfZeroIsRefusedBeforeAnythingIsPaid) {
  register_invoice_payee_decoder();  // the wallet's invoice records decode with lndecode
  const auto parts = segwit_addr::bech32_decode(invoice_text(100000), /*ignore_long_length=*/true);
  ASSERT_TRUE(parts.has_value());
  ASSERT_EQ(parts->hrp.substr(parts->hrp.size() - 2), "1m");
  const std::string zero = segwit_addr::bech32_encode(
      segwit_addr::Encoding::BECH32, parts->hrp.substr(0, parts->hrp.size() - 2) + "0m", parts->data);
  const std::string refused = "Invalid amount '0m': an invoice amount must be greater than zero";
  EXPECT_EQ(error_of("decode_invoice", {{"invoice", zero}}), "Cannot decode Lightning invoice: " + refused);
  EXPECT_EQ(error_of("lnpay", {{"invoice", zero}}), refused);
  EXPECT_TRUE(call("list_invoices").empty());
  EXPECT_EQ(test_support::error_text([&] { node->_check_invoice(invoice_text(std::nullopt), 0); }),
            "Cannot pay an amount of zero");
  EXPECT_EQ(node->_check_invoice(invoice_text(std::nullopt), 1).get_amount_msat(), 1);
}

// Malformed connection strings are refused whole, before a connection is
// looked up or made and before open_channel chooses coins: the error is
// the connection string's.
TEST_F(LnCommands, MalformedConnectionStringsAreRefusedBeforeAnyConnection) {
  const std::string id = bh2u(chan->node_id());
  const std::string format_error = "Connection strings must be in <node_pubkey>@<host>:<port> format";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {id + "@127.0.0.1:9735:extra", format_error},
      {id + "@:9735", format_error},
      {id + "@::1", format_error},
      {id + "@fe80::1:9735", format_error},
      {id + "@127.0.0.1:99999999999999999999", "Port number out of range (1 to 65535): '99999999999999999999'"},
      {id + "@127.0.0.1:0", "Port number out of range (1 to 65535): '0'"},
      {id + "@127.0.0.1:nine", "Port number must be decimal: 'nine'"},
      {id + "@no_such host:9735", "Invalid host: not a host name or IP address: 'no_such host'"},
      {id.substr(2) + "@127.0.0.1:9735", "Invalid node ID, must be 33 bytes and hexadecimal"},
      {"zz" + id.substr(2) + "@127.0.0.1:9735", "Invalid node ID, must be 33 bytes and hexadecimal"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(error_of("add_peer", {{"connection_string", text}}), expected);
    EXPECT_EQ(error_of("open_channel", {{"connection_string", text}, {"amount", "0.01"}}), expected);
  }
  EXPECT_TRUE(node->peers().empty());
  EXPECT_EQ(node->channels().size(), 1u);
}

// ---------------------------------------------------------------------------
// Two wallets on litecoind -regtest: a channel opened, listed, paid through
// and closed by force through the commands.

class LnCommandsRegtest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!chain.ready()) GTEST_SKIP() << chain.skip_reason();
    register_lnutil_stored_converters();
    register_invoice_payee_decoder();
    register_lightning_commands();
    // The gossip store and path finder, as the daemon has them.
    previous_services = lightning_services();
    register_lightning_services();
    chain.network().init_channel_db();
    a = open((files / "wallet_a").string());
    b = open((files / "wallet_b").string());
    chain.fund(a->get_receiving_address(), "0.05");
    chain.mine(1);
    ASSERT_TRUE(chain.wait([&] { return on_loop([&] { return a->get_balance().confirmed == 5'000'000; }); }));
  }
  void TearDown() override {
    for (auto* w : {&a, &b})
      if (*w) (*w)->stop();
    set_lightning_services(previous_services);
  }
  std::shared_ptr<Abstract_Wallet> open(const std::string& p) {
    auto w = TestLNWallet::open_wallet_file(p, chain.config());
    w->start_network(std::shared_ptr<WalletNetwork>(&chain.network(), [](WalletNetwork*) {}));
    return w;
  }
  static LNWallet& ln(Abstract_Wallet& w) { return dynamic_cast<LNWallet&>(*w.lnworker()); }
  template <typename F>
  std::invoke_result_t<F> on_loop(F fn) {
    return run_sync(chain.loop(), [](F f) -> Awaitable<decltype(f())> { co_return f(); }(std::move(fn)),
                    std::chrono::seconds(20));
  }
  json call(const std::string& name, json values, std::shared_ptr<Abstract_Wallet> w) {
    return run_sync(chain.loop(), runner.call(name, CommandArgs{.values = std::move(values), .wallet = std::move(w)}),
                    std::chrono::seconds(60));
  }

  FactoryScope factories;
  std::shared_ptr<LightningServices> previous_services;
  watch_test::RegtestWatchHarness chain{json{{"lightning_listen", "127.0.0.1:0"}}};
  TempDir files;
  std::shared_ptr<Abstract_Wallet> a, b;
  Commands runner{{.config = &chain.config(), .network = &chain.network()}};
};

TEST_F(LnCommandsRegtest, OpenPayListAndForceCloseThroughTheCommands) {
  ASSERT_TRUE(chain.wait([&] { return ln(*b).listening_port().has_value(); }));
  // Each node has its rater over the network's gossip store; an empty
  // graph suggests nobody.
  ASSERT_NE(ln(*a).lnrater(), nullptr);
  EXPECT_FALSE(ln(*a).lnrater()->suggest_peer().has_value());
  const std::string b_id = bh2u(ln(*b).node_keypair().pubkey);
  const std::string connect = b_id + "@127.0.0.1:" + std::to_string(*ln(*b).listening_port());

  EXPECT_EQ(call("add_peer", {{"connection_string", connect}}, a), true);
  ASSERT_TRUE(chain.wait([&] {
    const json peers = call("list_peers", json::object(), a);
    return peers.size() == 1 && peers[0]["node_id"] == b_id && peers[0]["initialized"] == true;
  }));

  const json point = call("open_channel", {{"connection_string", connect}, {"amount", "0.003"}}, a);
  ASSERT_TRUE(point.is_string());
  const std::string funding_txid = point.get<std::string>().substr(0, 64);
  ASSERT_TRUE(chain.wait([&] { return chain.in_node_mempool(funding_txid); }));
  chain.mine(3);
  ASSERT_TRUE(chain.wait([&] {
    const json list = call("list_channels", json::object(), a);
    return list.size() == 1 && list[0]["state"] == "OPEN" && list[0]["peer_state"] == "GOOD";
  }));
  const json list = call("list_channels", json::object(), a);
  EXPECT_EQ(list[0]["channel_point"], point);
  EXPECT_EQ(list[0]["remote_pubkey"], b_id);
  // All ours, less the commitment fee the funder pays.
  EXPECT_GT(list[0]["local_balance"].get<std::int64_t>(), 250'000);
  EXPECT_LE(list[0]["local_balance"].get<std::int64_t>(), 300'000);
  EXPECT_EQ(list[0]["remote_balance"], 0);
  EXPECT_TRUE(list[0]["short_channel_id"].is_string());

  // Refused before anything is stored or sent: bad invoices and arguments.
  {
    const std::string fine = invoice_text(10000);
    const std::vector<std::tuple<std::string, json, std::string>> cases = {
        {"expired", {{"invoice", invoice_text(10000, 7200)}}, "This invoice has expired"},
        {"no amount", {{"invoice", invoice_text(std::nullopt)}}, "Missing amount"},
        {"no attempt", {{"invoice", fine}, {"attempts", 0}}, "attempts must be a whole number from 1 to 1000: 0"},
        {"attempts text", {{"invoice", fine}, {"attempts", "two"}},
         "attempts must be a whole number from 1 to 1000: 'two'"},
        {"timeout", {{"invoice", fine}, {"timeout", -1}}, "timeout must be a positive number of seconds: -1"},
    };
    for (const auto& [name, values, expected] : cases)
      EXPECT_EQ(test_support::error_text([&] { call("lnpay", values, a); }), expected) << name;
    EXPECT_TRUE(call("list_invoices", json::object(), a).empty());
  }

  // B asks for 0.0001 over the channel; A pays it.
  const json request = call("add_lightning_request", {{"amount", "0.0001"}, {"memo", "tea"}}, b);
  ASSERT_TRUE(request.is_object()) << request.dump();
  const std::string invoice = request.value("invoice", "");
  const json paid = call("lnpay", {{"invoice", invoice}}, a);
  ASSERT_EQ(paid["success"], true) << paid.dump();
  EXPECT_EQ(paid["payment_hash"], request["rhash"]);
  ASSERT_TRUE(paid["preimage"].is_string());
  EXPECT_EQ(bh2u(sha256(bfh(paid["preimage"].get<std::string>()))), paid["payment_hash"]);
  ASSERT_EQ(paid["log"].size(), 1u) << paid.dump();
  EXPECT_EQ(paid["log"][0][0], "1");  // a route of one channel
  // Filed in A's wallet, paid once only.
  EXPECT_EQ(call("list_invoices", json::object(), a).size(), 1u);
  EXPECT_EQ(test_support::error_text([&] { call("lnpay", {{"invoice", invoice}}, a); }),
            "This invoice has been paid already");
  ASSERT_TRUE(chain.wait([&] { return call("getbalance", json::object(), b).value("lightning", "") == "0.0001"; }));
  const json a_channels = call("list_channels", json::object(), a);
  EXPECT_EQ(a_channels[0]["remote_balance"], 10'000);
  EXPECT_EQ(call("getbalance", json::object(), a)["lightning"],
            commands::format_satoshis(a_channels[0]["local_balance"].get<std::int64_t>()));

  const json closing_txid = call("close_channel", {{"channel_point", point}, {"force", true}}, a);
  ASSERT_TRUE(closing_txid.is_string());
  ASSERT_TRUE(chain.wait([&] { return chain.in_node_mempool(closing_txid.get<std::string>()); }));
  EXPECT_EQ(call("list_channels", json::object(), a)[0]["state"], "FORCE_CLOSING");
}

// ---------------------------------------------------------------------------
// Two daemons of the real binary with a channel between them: connection
// strings given to a node that is already connected, and what each logs
// when its gossip node meets the other.

class LnCommandsDaemons : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    net_ = new test_support::LnDaemonNet;
    if (!net_->ready()) return;
    a_ = &net_->add("a");
    b_ = &net_->add("b");
    if (::testing::Test::HasFailure()) return;
    net_->fund(*a_, "0.01");
    point_ = net_->open(*a_, *b_, 200'000);
  }
  static void TearDownTestSuite() {
    delete net_;
    net_ = nullptr;
  }
  void SetUp() override {
    if (!net_ || !net_->ready()) GTEST_SKIP() << (net_ ? net_->skip_reason() : "no network");
    ASSERT_FALSE(point_.empty()) << "the channel of the suite did not open";
    for (test_support::LnDaemon* d : {a_, b_})
      if (!d->running()) net_->start(*d);
  }

  // The node ids of a daemon's peers.
  static std::vector<std::string> peer_ids(const test_support::LnDaemon& d) {
    std::vector<std::string> ids;
    for (const json& p : d.run_json({"list_peers"})) ids.push_back(p.value("node_id", ""));
    return ids;
  }

  static test_support::LnDaemonNet* net_;
  static test_support::LnDaemon* a_;
  static test_support::LnDaemon* b_;
  static std::string point_;
};

test_support::LnDaemonNet* LnCommandsDaemons::net_ = nullptr;
test_support::LnDaemon* LnCommandsDaemons::a_ = nullptr;
test_support::LnDaemon* LnCommandsDaemons::b_ = nullptr;
std::string LnCommandsDaemons::point_;

// A is connected to B: a malformed string naming B is still refused with
// its own error, and opens nothing over the connection that exists.
TEST_F(LnCommandsDaemons, MalformedConnectionStringsAreRefusedEvenForAConnectedNode) {
  test_support::LnDaemon& a = *a_;
  const test_support::LnDaemon& b = *b_;
  ASSERT_TRUE(test_support::LnDaemonNet::wait([&] { return peer_ids(a) == std::vector<std::string>{b.node_id}; }))
      << a.ok({"list_peers"});
  const std::string id = b.node_id;
  const std::string port = std::to_string(b.ln_port);
  const std::string format_error = "Connection strings must be in <node_pubkey>@<host>:<port> format";
  const std::vector<std::pair<std::string, std::string>> malformed = {
      {id + "@127.0.0.1:" + port + ":extra", format_error},
      {id + "@:" + port, format_error},
      {id + "@127.0.0.1:", format_error},
      {id + "@::1", format_error},
      {id + "@::1:" + port, format_error},
      {id + "@", "At least a hostname must be supplied after the at symbol."},
      {id + "@127.0.0.1:99999999999999999999", "Port number out of range (1 to 65535): '99999999999999999999'"},
      {id + "@127.0.0.1:65536", "Port number out of range (1 to 65535): '65536'"},
      {id + "@127.0.0.1:x" + port, "Port number must be decimal: 'x" + port + "'"},
      {id + "@bad_host!:" + port, "Invalid host: not a host name or IP address: 'bad_host!'"},
      {id.substr(0, 64) + "@127.0.0.1:" + port, "Invalid node ID, must be 33 bytes and hexadecimal"},
      {id + "ab@127.0.0.1:" + port, "Invalid node ID, must be 33 bytes and hexadecimal"},
      {"xy" + id.substr(2) + "@127.0.0.1:" + port, "Invalid node ID, must be 33 bytes and hexadecimal"},
  };
  for (const auto& [text, expected] : malformed) {
    SCOPED_TRACE(text);
    EXPECT_NE(a.refusal({"open_channel", text, "0.001"}).find(expected), std::string::npos);
    EXPECT_NE(a.refusal({"add_peer", text}).find(expected), std::string::npos);
    EXPECT_NE(a.refusal({"add_peer", text, "--gossip"}).find(expected), std::string::npos);
  }
  // Nothing was opened, connected or funded.
  const json channels = a.run_json({"list_channels"});
  ASSERT_EQ(channels.size(), 1u) << channels.dump();
  EXPECT_EQ(channels[0].value("channel_point", ""), point_);
  EXPECT_EQ(peer_ids(a), std::vector<std::string>{b.node_id});
  // Well-formed strings for the connected node use its connection.
  for (const std::string& text : {b.connect_string(), id, id + "@localhost:" + port})
    EXPECT_EQ(a.ok({"add_peer", text}), "true") << text;
  EXPECT_EQ(peer_ids(a), std::vector<std::string>{b.node_id});
}

// The gossip node asks for gossip queries, which our wallet nodes do not
// offer: when it meets one of them, both sides drop the connection as a
// graceful disconnect, logged as such and never as an error.
TEST_F(LnCommandsDaemons, GossipNodeMeetingOurNodesDisconnectsQuietly) {
  // How often a log tells of such a disconnect.
  const auto meetings = [](const test_support::LnDaemon& d) {
    std::istringstream lines(d.home->log_text());
    int n = 0;
    for (std::string line; std::getline(lines, line);)
      if (line.find("Disconnecting:") != std::string::npos && line.find("GOSSIP_QUERIES_REQ") != std::string::npos) ++n;
    return n;
  };
  // Opening the channel started A's gossip node, which met B.
  EXPECT_TRUE(test_support::LnDaemonNet::wait([&] { return meetings(*a_) > 0 && meetings(*b_) > 0; },
                                              std::chrono::seconds(90)))
      << "A:\n" << a_->home->log_text() << "\nB:\n" << b_->home->log_text();
  // After a restart the wallet has its channel from the start: its gossip
  // node meets the peer its wallet reconnects to, again.
  const int before = meetings(*a_) + meetings(*b_);
  net_->stop(*a_);
  net_->start(*a_);
  EXPECT_TRUE(test_support::LnDaemonNet::wait([&] { return meetings(*a_) + meetings(*b_) > before; },
                                              std::chrono::seconds(90)))
      << "A:\n" << a_->home->log_text();
  for (const test_support::LnDaemon* d : {a_, b_}) {
    std::istringstream lines(d->home->log_text());
    for (std::string line; std::getline(lines, line);) {
      EXPECT_EQ(line.find("Task exception was never retrieved"), std::string::npos) << d->name << ": " << line;
      if (line.find("GOSSIP_QUERIES_REQ") != std::string::npos) {
        EXPECT_EQ(line.find("ERROR"), std::string::npos) << d->name << ": " << line;
      }
    }
  }
}

}  // namespace
}  // namespace vantorel::ln
