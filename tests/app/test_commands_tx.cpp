// The transaction commands: building raw transactions from a description
// and reading them back in-process, then payments, signing, sweeping,
// broadcasting and the wallet's local transactions through the real binary
// and its daemon, against the test wallet server over a regtest node that
// must accept every transaction the wallet builds.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "app/daemon_rpc.h"
#include "core/asyncio.h"
#include "core/bitcoin.h"
#include "core/constants.h"
#include "core/crypto.h"
#include "core/decimal.h"
#include "core/ecc.h"
#include "core/json.h"
#include "core/util.h"
#include "tests/support/litecoind_node.h"
#include "tests/support/program_runner.h"
#include "tests/support/regtest_home.h"
#include "tests/support/test_util.h"
#include "tests/support/wallet_server.h"
#include "tests/support/wallet_test_util.h"

namespace fs = std::filesystem;

namespace vantorel {
namespace {

using test::LitecoindNode;
using test::WalletServer;
using test_support::error_text;
using test_support::NetScope;
using test_support::Outcome;
using test_support::RegtestHome;
using test_support::run_program;
using test_support::Stdin;
using test_support::TempDir;
using namespace std::chrono_literals;

json run_now(boost::asio::awaitable<json> task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return future.get();
}

// Base units of an exact node amount.
std::int64_t to_sats(const json& amount) {
  const Decimal d = amount.is_string() ? Decimal::from_string(amount.get<std::string>()) : json_to_decimal(amount);
  return (d * Decimal::from_int(100000000)).to_integral().to_int64();
}

// A fresh key: (type-prefixed WIF, address).
std::pair<std::string, std::string> new_key(const std::string& txin_type) {
  Bytes secret(32);
  random_bytes(secret);
  const ECPrivkey key(secret);
  return {serialize_privkey(secret, true, txin_type), pubkey_to_address(txin_type, key.get_public_key_hex(true))};
}

// ---------------------------------------------------------------------------
// serialize and deserialize, in-process

class RawTxCommands : public ::testing::Test {
 protected:
  void SetUp() override { init_command_table(); }
  json call(const std::string& name, json values) {
    return run_now(runner_.call(name, CommandArgs{.values = std::move(values)}));
  }

  NetScope regtest_{set_regtest};
  test_support::WalletTestConfig env_{json{{"regtest", true}}};
  Commands runner_{{.config = &env_.config()}};
};

TEST_F(RawTxCommands, SerializeSignsAndDeserializeReadsItBack) {
  const auto [wif, address] = new_key("p2wpkh");
  const auto [other_wif, destination] = new_key("p2wpkh");
  const std::string prev = std::string(63, 'a') + "1";
  const json description = {
      {"inputs", json::array({json{{"prevout_hash", prev}, {"prevout_n", 3}, {"value", 50000}, {"privkey", wif},
                                   {"nsequence", 4294967293LL}}})},
      {"outputs", json::array({json{{"address", destination}, {"value", 40000}}})},
      {"lockTime", 1234}};
  const json signed_hex = call("serialize", {{"jsontx", description}});
  ASSERT_TRUE(signed_hex.is_string());
  ASSERT_TRUE(is_hex_str(signed_hex.get<std::string>())) << signed_hex;  // complete: raw hex

  const json tx = call("deserialize", {{"tx", signed_hex}});
  EXPECT_EQ(tx["locktime"], 1234);
  ASSERT_EQ(tx["inputs"].size(), 1u);
  EXPECT_EQ(tx["inputs"][0]["prevout_hash"], prev);
  EXPECT_EQ(tx["inputs"][0]["prevout_n"], 3);
  EXPECT_EQ(tx["inputs"][0]["nsequence"], 4294967293LL);
  EXPECT_TRUE(tx["inputs"][0].contains("witness"));
  ASSERT_EQ(tx["outputs"].size(), 1u);
  EXPECT_EQ(tx["outputs"][0]["address"], destination);
  EXPECT_EQ(tx["outputs"][0]["value_sats"], 40000);

  // Without a key the result is a partial transaction.
  json unsigned_description = description;
  unsigned_description["inputs"][0].erase("privkey");
  unsigned_description["inputs"][0].erase("prevout_hash");
  unsigned_description["inputs"][0].erase("prevout_n");
  unsigned_description["inputs"][0]["output"] = prev + ":3";
  const json psbt = call("serialize", {{"jsontx", unsigned_description}});
  ASSERT_TRUE(psbt.is_string());
  EXPECT_EQ(psbt.get<std::string>().rfind("cHNidP", 0), 0u) << psbt;
  const json partial = call("deserialize", {{"tx", psbt}});
  EXPECT_EQ(partial["inputs"][0]["prevout_hash"], prev);
  EXPECT_EQ(partial["outputs"][0]["value_sats"], 40000);
}

TEST_F(RawTxCommands, BadDescriptionsAndTextsAreRefusedClearly) {
  const auto [segwit_wif, address] = new_key("p2wpkh");
  const auto [legacy_wif, legacy_address] = new_key("p2pkh");
  const std::string prev = std::string(64, 'b');
  const json good_output = json::array({json{{"address", address}, {"value", 1000}}});
  auto with_input = [&](json input) {
    return json{{"inputs", json::array({std::move(input)})}, {"outputs", good_output}};
  };
  struct Case {
    const char* what;
    json description;
    const char* expected;  // a part of the error text
  };
  const std::vector<Case> cases = {
      {"no prevout", with_input({{"value", 5000}}), "missing prevout for txin"},
      {"half a prevout", with_input({{"prevout_hash", prev}, {"value", 5000}}), "missing prevout for txin"},
      {"segwit key without value", with_input({{"prevout_hash", prev}, {"prevout_n", 0}, {"privkey", segwit_wif}}),
       "missing value for txin"},
      {"legacy key without the previous transaction",
       with_input({{"prevout_hash", prev}, {"prevout_n", 0}, {"value", 5000}, {"privkey", legacy_wif}}),
       "previous transaction is missing"},
      {"fractional value", with_input({{"output", prev + ":0"}, {"value", "0.5"}}), "value must be an integer"},
      {"negative value", with_input({{"output", prev + ":0"}, {"value", -1}}), "value must not be negative"},
      {"prevout hash not a txid", with_input({{"prevout_hash", "zz"}, {"prevout_n", 0}}),
       "prevout_hash must be a txid"},
      {"outpoint text without index", with_input({{"output", prev}}), ""},
      {"bad key", with_input({{"output", prev + ":0"}, {"value", 5000}, {"privkey", "notakey"}}), ""},
      {"no inputs", json{{"outputs", good_output}}, "jsontx needs a list of inputs"},
      {"bad output address",
       json{{"inputs", json::array({json{{"output", prev + ":0"}}})},
            {"outputs", json::array({json{{"address", "nowhere"}, {"value", 1}}})}},
       "invalid bitcoin address"},
      {"description not a map", json::array({1, 2}), "jsontx must be a map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string error = error_text([&] { call("serialize", {{"jsontx", c.description}}); });
    EXPECT_NE(error, "<no exception>");
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
  }
  for (const char* text : {"", "zz", "cHNidPgarbage", "0200000000"}) {
    SCOPED_TRACE(text);
    EXPECT_NE(error_text([&] { call("deserialize", {{"tx", text}}); }), "<no exception>");
  }
}

// ---------------------------------------------------------------------------
// Through the binary and its daemon

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}


class TxCommandsDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!WalletServer::available()) GTEST_SKIP() << WalletServer::kMissingMessage;
    node_ = &LitecoindNode::shared();
    node_->create_wallet("payer");
    if (to_sats(node_->rpc("getbalance", json::array(), "payer")) < 20 * 100000000LL)
      node_->generate_to_address(101, miner());
    if (!node_->rpc("getrawmempool").empty()) node_->generate_to_address(1, miner());
    server_ = std::make_unique<WalletServer>(*node_);
    server_->start();
  }

  void TearDown() override {
    if (node_ && !node_->rpc("getrawmempool").empty()) node_->generate_to_address(1, miner());
  }

  const std::string& miner() {
    if (miner_.empty()) miner_ = node_->get_new_address("bech32", "payer");
    return miner_;
  }
  std::string node_address() { return node_->get_new_address("bech32", "payer"); }
  std::string pay(const std::string& address, const std::string& coins) {
    return node_->rpc("sendtoaddress", json::array({address, coins}), "payer").get<std::string>();
  }
  void mine(int n = 1) {
    node_->generate_to_address(n, miner());
    server_->wait_synced();
  }
  int node_height() { return node_->rpc("getblockcount").get<int>(); }
  json decode(const std::string& hex) { return node_->rpc("decoderawtransaction", json::array({hex})); }
  // The node's verdict on a transaction: allowed, with its fee and size.
  json accept(const std::string& hex) {
    const json r = node_->rpc("testmempoolaccept", json::array({json::array({hex})}));
    EXPECT_TRUE(r.at(0).value("allowed", false)) << r.dump() << "\n" << hex;
    return r.at(0);
  }
  // Outputs of a decoded transaction: address -> base units.
  static std::map<std::string, std::int64_t> outputs_of(const json& decoded) {
    std::map<std::string, std::int64_t> out;
    for (const auto& vout : decoded.at("vout")) {
      const json& spk = vout.at("scriptPubKey");
      std::string address;
      if (spk.contains("address")) address = spk["address"].get<std::string>();
      else if (spk.contains("addresses")) address = spk["addresses"].at(0).get<std::string>();
      out[address] += to_sats(vout.at("value"));
    }
    return out;
  }
  // The index of the output of `txid` that pays `address`.
  int vout_to(const std::string& txid, const std::string& address) {
    const json decoded = node_->rpc("getrawtransaction", json::array({txid, true}));
    for (const auto& vout : decoded.at("vout")) {
      const json& spk = vout.at("scriptPubKey");
      if (spk.value("address", "") == address ||
          (spk.contains("addresses") && spk["addresses"].at(0) == address))
        return vout.at("n").get<int>();
    }
    ADD_FAILURE() << "no output to " << address << " in " << txid;
    return -1;
  }

  // A fresh wallet file made offline; its first receiving addresses.
  std::vector<std::string> make_wallet(const std::string& path) {
    const json created = home_.run_decoded({"--offline", "create", "-w", path});
    EXPECT_EQ(created.value("path", std::string()), path) << created.dump();
    const json receiving = home_.run_decoded({"--offline", "listaddresses", "--receiving", "-w", path});
    std::vector<std::string> out;
    for (const auto& a : receiving) out.push_back(a.get<std::string>());
    return out;
  }
  void start_daemon_with(const std::string& path) {
    home_.start_daemon({"--server", server_->server_string('t'), "--oneserver"});
    ASSERT_EQ(home_.run_ok({"load_wallet", "-w", path}), "true");
  }
  // Waits for the wallet's view of `txid`: the server may tell it of the
  // transaction only after the block, so until then it is not in the wallet.
  bool wait_tx_status(const std::string& path, const std::string& txid, const json& expected) {
    std::string last;
    const bool ok = test_support::wait_until(
        [&] {
          const auto r = home_.run({"get_tx_status", txid, "-w", path});
          last = r.out + r.err;
          if (r.status != 0) return false;
          try {
            return json::parse(r.out) == expected;
          } catch (const std::exception&) {
            return false;
          }
        },
        60s, 200ms);
    EXPECT_TRUE(ok) << last << " != " << expected.dump();
    return ok;
  }
  bool wait_balance(const std::string& path, std::int64_t sats) {
    json balance;
    const bool ok = test_support::wait_until(
        [&] {
          balance = home_.run_decoded({"getbalance", "-w", path});
          return balance.is_object() && balance.size() == 1 && balance.contains("confirmed") &&
                 to_sats(balance["confirmed"]) == sats;
        },
        60s, 200ms);
    EXPECT_TRUE(ok) << balance.dump() << " != " << sats;
    return ok;
  }

  LitecoindNode* node_ = nullptr;
  std::unique_ptr<WalletServer> server_;
  RegtestHome home_;
  std::string miner_;
};

TEST_F(TxCommandsDaemon, PaymentsAreAcceptedByTheNodeAndMatchItsFigures) {
  const std::string path = home_.wallet_path("payer_wallet");
  const std::vector<std::string> addresses = make_wallet(path);
  ASSERT_GE(addresses.size(), 2u);
  pay(addresses[0], "2");
  pay(addresses[1], "1");
  mine();
  // A contact the wallet knows by name only.
  const std::string shop = node_address();
  {
    json file = json::parse(read_text(path));
    file["contacts"] = json{{shop, json::array({"address", "shop"})}};
    std::ofstream(path) << file.dump(4);
  }
  start_daemon_with(path);
  ASSERT_TRUE(wait_balance(path, 300000000));

  // One output at an exact fee rate: the node takes it and the fee matches
  // the rate for its size.
  const std::string to1 = node_address();
  const std::string hex1 = home_.run_ok({"payto", to1, "0.5", "--feerate", "2.5", "-w", path});
  const json verdict1 = accept(hex1);
  const std::int64_t fee1 = to_sats(verdict1["fees"]["base"]);
  const std::int64_t vsize1 = verdict1.at("vsize").get<std::int64_t>();
  // At least the rate for the real size; the wallet estimates a little
  // above it (placeholder signatures, the change output it plans for).
  EXPECT_GE(fee1 * 10, 25 * vsize1);
  EXPECT_LE(fee1 * 10, 25 * (vsize1 + 40));
  const auto outputs1 = outputs_of(decode(hex1));
  EXPECT_EQ(outputs1.at(to1), 50000000);
  EXPECT_EQ(outputs1.size(), 2u);  // and the change
  EXPECT_NE(home_.run_error({"payto", to1, "0.5", "--feerate", "abc", "-w", path}).find("Invalid fee rate"),
            std::string::npos);

  // A contact name is no destination for payto, but paytomany resolves it.
  EXPECT_NE(home_.run_error({"payto", "shop", "0.1", "-w", path}).find("shop"), std::string::npos);
  const std::string to2 = node_address();
  const std::string outputs = json::array({json::array({"shop", "0.1"}), json::array({to2, 0.2})}).dump();
  const std::string hex2 = home_.run_ok({"paytomany", outputs, "--fee", "0.001", "-w", path});
  EXPECT_EQ(to_sats(accept(hex2)["fees"]["base"]), 100000);
  const auto outputs2 = outputs_of(decode(hex2));
  EXPECT_EQ(outputs2.at(shop), 10000000);
  EXPECT_EQ(outputs2.at(to2), 20000000);
  // Two outputs cannot both take everything.
  const std::string two_max = json::array({json::array({to1, "!"}), json::array({to2, "!"})}).dump();
  EXPECT_EQ(home_.run_error({"paytomany", two_max, "-w", path}), "At most one output can be set to spend max\n");

  // Broadcast reaches the node's mempool; the confirmations follow the chain.
  const std::string txid1 = home_.run_ok({"broadcast", hex1});
  EXPECT_EQ(txid1, decode(hex1)["txid"].get<std::string>());
  EXPECT_TRUE(node_->rpc("getrawmempool").get<std::vector<std::string>>() == std::vector<std::string>{txid1});
  mine();
  wait_tx_status(path, txid1, json{{"confirmations", 1}});
  mine();
  wait_tx_status(path, txid1, json{{"confirmations", 2}});
  ASSERT_TRUE(wait_balance(path, 300000000 - 50000000 - fee1));

  // gettransaction: the wallet's copy, and the server's for a transaction
  // the wallet has nothing to do with.
  EXPECT_EQ(home_.run_ok({"gettransaction", txid1, "-w", path}), hex1);
  const std::string foreign = pay(node_address(), "0.01");
  server_->wait_synced();
  EXPECT_EQ(home_.run_ok({"gettransaction", foreign}),
            node_->rpc("getrawtransaction", json::array({foreign})).get<std::string>());
  // A server answering with another transaction is not believed: it is
  // dropped and the transaction asked for again on a new connection.
  const json sessions_before = server_->control("sessions");
  ASSERT_EQ(sessions_before.size(), 1u) << sessions_before.dump();
  server_->control("misbehave", {{"mode", "wrong_tx"}, {"times", 1}});
  EXPECT_EQ(home_.run_ok({"gettransaction", foreign}),
            node_->rpc("getrawtransaction", json::array({foreign})).get<std::string>());
  const json sessions_after = server_->control("sessions");
  ASSERT_EQ(sessions_after.size(), 1u) << sessions_after.dump();
  EXPECT_NE(sessions_after[0]["id"], sessions_before[0]["id"]);
  mine();

  // Local transactions: added, counted, and removed with what depends on
  // them; confirmed ones stay.
  const std::string hex3 = home_.run_ok({"payto", to1, "0.3", "-w", path});
  const std::string txid3 = home_.run_ok({"addtransaction", hex3, "-w", path});
  EXPECT_EQ(txid3, decode(hex3)["txid"].get<std::string>());
  EXPECT_EQ(home_.run_decoded({"get_tx_status", txid3, "-w", path}), (json{{"confirmations", 0}}));
  const std::string hex4 = home_.run_ok({"payto", to2, "!", "-w", path, "--addtransaction"});
  const json decoded4 = decode(hex4);
  const std::string txid4 = decoded4["txid"].get<std::string>();
  bool spends_local = false;
  for (const auto& vin : decoded4["vin"]) spends_local = spends_local || vin["txid"] == txid3;
  EXPECT_TRUE(spends_local) << decoded4.dump();
  EXPECT_EQ(home_.run_decoded({"get_tx_status", txid4, "-w", path}), (json{{"confirmations", 0}}));
  EXPECT_EQ(home_.run_ok({"removelocaltx", txid3, "-w", path}), "");
  for (const auto& txid : {txid3, txid4})
    EXPECT_EQ(home_.run_error({"get_tx_status", txid, "-w", path}), "Transaction not in wallet.\n");
  EXPECT_EQ(home_.run_error({"removelocaltx", txid1, "-w", path}),
            "Only local transactions can be removed. This tx has height: " + std::to_string(node_height() - 2) +
                " != -2\n");
  EXPECT_EQ(home_.run_error({"removelocaltx", "abc", "-w", path}), "'abc' is not a txid\n");
  EXPECT_EQ(home_.run_error({"removelocaltx", std::string(64, 'c'), "-w", path}), "Transaction not in wallet.\n");

  // Spend everything: one output of all the coins less the fee.
  const std::int64_t balance = 300000000 - 50000000 - fee1;
  const std::string hex5 = home_.run_ok({"payto", to2, "!", "-w", path});
  const json verdict5 = accept(hex5);
  const auto outputs5 = outputs_of(decode(hex5));
  ASSERT_EQ(outputs5.size(), 1u);
  EXPECT_EQ(outputs5.at(to2), balance - to_sats(verdict5["fees"]["base"]));
  EXPECT_FALSE(home_.run_ok({"broadcast", hex5}).empty());
  mine();
  wait_balance(path, 0);
}

TEST_F(TxCommandsDaemon, PsbtsAreSignedAndKeysSwept) {
  NetScope regtest(set_regtest);
  const std::string path = home_.wallet_path("signer_wallet");
  const std::vector<std::string> addresses = make_wallet(path);
  ASSERT_GE(addresses.size(), 1u);
  const auto [segwit_wif, segwit_address] = new_key("p2wpkh");
  const auto [legacy_wif, legacy_address] = new_key("p2pkh");
  const std::string wallet_coin = pay(addresses[0], "1");
  const std::string segwit_coin = pay(segwit_address, "0.4");
  const std::string legacy_coin = pay(legacy_address, "0.2");
  mine();
  start_daemon_with(path);
  ASSERT_TRUE(wait_balance(path, 100000000));
  const std::string dest = node_address();

  // A PSBT the node made, spending the wallet's coin: the wallet signs it.
  const json psbt = node_->rpc(
      "createpsbt", json::array({json::array({json{{"txid", wallet_coin}, {"vout", vout_to(wallet_coin, addresses[0])}}}),
                                 json::array({json{{dest, "0.9999"}}})}));
  const std::string signed_by_wallet = home_.run_ok({"signtransaction", psbt.get<std::string>(), "-w", path});
  EXPECT_EQ(to_sats(accept(signed_by_wallet)["fees"]["base"]), 10000);

  // One spending the key's coin, signed with that key alone, offline and
  // without any wallet file.  Carrying only the output it spends, it is
  // refused; with the previous transaction (which the node's wallet adds)
  // it is signed.
  const json spent_output_psbt = node_->rpc(
      "utxoupdatepsbt",
      json::array({node_->rpc("createpsbt",
                              json::array({json::array({json{{"txid", segwit_coin},
                                                             {"vout", vout_to(segwit_coin, segwit_address)}}}),
                                           json::array({json{{dest, "0.3999"}}})}))}));
  RegtestHome bare;
  EXPECT_NE(bare.run_error({"--offline", "signtransaction", spent_output_psbt.get<std::string>(), "--privkey",
                            segwit_wif})
                .find("its previous transaction is missing, so the amount it spends cannot be verified"),
            std::string::npos);
  const json key_psbt =
      node_->rpc("walletprocesspsbt", json::array({spent_output_psbt, false}), "payer").at("psbt");
  const std::string signed_by_key =
      bare.run_ok({"--offline", "signtransaction", key_psbt.get<std::string>(), "--privkey", segwit_wif});
  EXPECT_EQ(to_sats(accept(signed_by_key)["fees"]["base"]), 10000);

  // serialize builds and signs a spend of the same coin from a description.
  const json description = {
      {"inputs", json::array({json{{"prevout_hash", segwit_coin},
                                   {"prevout_n", vout_to(segwit_coin, segwit_address)},
                                   {"value", 40000000},
                                   {"privkey", segwit_wif}}})},
      {"outputs", json::array({json{{"address", dest}, {"value", 39990000}}})}};
  const std::string serialized = bare.run_ok({"--offline", "serialize", description.dump()});
  EXPECT_EQ(to_sats(accept(serialized)["fees"]["base"]), 10000);
  EXPECT_EQ(outputs_of(decode(serialized)).at(dest), 39990000);

  // sweep gathers both keys' coins into one output, less the fee.
  const std::string swept = home_.run_ok({"sweep", segwit_wif + " " + legacy_wif, dest, "--fee", "0.0002"});
  EXPECT_EQ(to_sats(accept(swept)["fees"]["base"]), 20000);
  const json decoded = decode(swept);
  EXPECT_EQ(decoded["vin"].size(), 2u);
  EXPECT_EQ(outputs_of(decoded).at(dest), 60000000 - 20000);
  const std::string txid = home_.run_ok({"broadcast", swept});
  EXPECT_EQ(txid, decoded["txid"].get<std::string>());
  const auto mempool = node_->rpc("getrawmempool").get<std::vector<std::string>>();
  EXPECT_NE(std::find(mempool.begin(), mempool.end(), txid), mempool.end());
  (void)legacy_coin;
}

// Through the daemon, an unsigned payment from a password wallet needs no
// password, and a PSBT signed with its own key needs no wallet at all; a
// signed payment still asks for the password.
TEST_F(TxCommandsDaemon, UnsignedPaymentsAndKeySigningNeedNoPassword) {
  NetScope regtest(set_regtest);
  const std::string path = home_.wallet_path("locked_wallet");
  // Keys under the password, the file itself readable without it.
  ASSERT_EQ(home_.run({"--offline", "create", "-w", path, "-W", "pw", "--encrypt_file", "false"}).status, 0);
  const json receiving = home_.run_decoded({"--offline", "listaddresses", "--receiving", "-w", path});
  ASSERT_TRUE(receiving.is_array() && !receiving.empty()) << receiving.dump();
  const auto [wif, key_address] = new_key("p2wpkh");
  pay(receiving.at(0).get<std::string>(), "1");
  const std::string key_coin = pay(key_address, "0.2");
  mine();
  home_.start_daemon({"--server", server_->server_string('t'), "--oneserver"});
  ASSERT_EQ(home_.run_ok({"load_wallet", "-w", path, "-W", "pw"}), "true");
  ASSERT_TRUE(wait_balance(path, 100000000));
  const std::string dest = node_address();

  const std::string unsigned_tx = home_.run_ok({"payto", dest, "0.1", "-u", "-w", path});
  EXPECT_EQ(unsigned_tx.rfind("cHNidP", 0), 0u) << unsigned_tx;  // a PSBT, not a signed hex
  const std::string many = json::array({json::array({dest, "0.2"})}).dump();
  EXPECT_EQ(home_.run_ok({"paytomany", many, "-u", "-w", path}).rfind("cHNidP", 0), 0u);
  EXPECT_NE(home_.run_error({"payto", dest, "0.1", "-w", path}).find("assword"), std::string::npos);
  // The wallet signs the unsigned one when given its password.
  const std::string signed_tx = home_.run_ok({"signtransaction", unsigned_tx, "-w", path, "-W", "pw"});
  accept(signed_tx);

  // The previous transaction comes from the node's wallet, which paid the key.
  const json key_psbt =
      node_->rpc("walletprocesspsbt",
                 json::array({node_->rpc("createpsbt", json::array({json::array({json{{"txid", key_coin},
                                                                                   {"vout", vout_to(key_coin,
                                                                                                    key_address)}}}),
                                                                    json::array({json{{dest, "0.1999"}}})})),
                              false}),
                 "payer")
          .at("psbt");
  const std::string by_key = home_.run_ok({"signtransaction", key_psbt.get<std::string>(), "--privkey", wif});
  EXPECT_EQ(to_sats(accept(by_key)["fees"]["base"]), 10000);
}

}  // namespace
}  // namespace vantorel
